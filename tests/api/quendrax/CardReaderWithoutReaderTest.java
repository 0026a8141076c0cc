package quendrax;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.Test;

/** The API in a JVM with the real library and no reader with these IDs anywhere. */
class CardReaderWithoutReaderTest {
    static final int PRODUCT = 0xFFF1;
    static final int VENDOR = 0xFFF2;

    @Test
    void aReaderNotFoundIsExplainedAndTakesNoSlot() {
        for (int attempt = 0; attempt < 2; attempt++) {  // a failed open leaves no reader open
            ReaderNotFoundException e = assertThrows(ReaderNotFoundException.class,
                    () -> CardReader.open(PRODUCT, VENDOR, CardReader.Options.defaults(), card -> {}));
            assertEquals(PRODUCT, e.productId());
            assertEquals(VENDOR, e.vendorId());
            assertTrue(e.getMessage().startsWith("Card reader with vendor ID 0xFFF2 and product ID 0xFFF1 (USB fff2:fff1):"),
                    e.getMessage());
            assertEquals(CardReader.diagnose(PRODUCT, VENDOR), e.getMessage());
        }
        assertFalse(Natives.deviceEnable());
    }

    // Waiting for the reader: open returns, takes the slot, and close()
    // frees it and ends the looking; the next plain open throws again.
    @Test
    void aReaderWaitedForIsNotConnectedUntilFoundAndCloseEndsTheWait() throws Exception {
        CardReader waiting = CardReader.open(UsbId.of(VENDOR, PRODUCT),
                CardReader.Options.defaults().withWaitForReader(true), card -> {});
        try {
            assertFalse(waiting.isConnected());
            assertEquals(UsbId.of(VENDOR, PRODUCT), waiting.usbId());
            assertThrows(IllegalStateException.class,
                    () -> CardReader.open(PRODUCT, VENDOR, CardReader.Options.defaults(), card -> {}));
            Thread.sleep(1200);  // a few looks
            assertFalse(waiting.isConnected());
            // Its MXBean names the library this JVM loaded, and says it is not connected.
            javax.management.MBeanServer server = java.lang.management.ManagementFactory.getPlatformMBeanServer();
            javax.management.ObjectName name = new javax.management.ObjectName(CardReaderMXBean.OBJECT_NAME);
            assertEquals(false, server.getAttribute(name, "Connected"));
            assertEquals(Version.jar(), server.getAttribute(name, "LibraryVersion"));
            String file = (String) server.getAttribute(name, "LibraryFile");
            assertTrue(file.endsWith("/libQuendrax.so") && java.nio.file.Files.isRegularFile(java.nio.file.Paths.get(file)),
                    file);
        } finally {
            waiting.close();
        }
        assertThrows(ReaderNotFoundException.class,
                () -> CardReader.open(PRODUCT, VENDOR, CardReader.Options.defaults(), card -> {}));
        assertFalse(Natives.deviceEnable());
    }

    // One release's jar, API jar and library: the versions agree, none unknown.
    @Test
    void theVersionsOfBothJarsAndTheLoadedLibraryAgree() {
        String jar = Version.jar();
        assertTrue(jar.matches("[0-9]+\\.[0-9]+\\.[0-9]+.*"), jar);
        assertEquals(jar, Version.api());
        assertEquals(jar, Version.library());
    }

    @Test
    void optionsAndListenerAreRequired() {
        assertThrows(NullPointerException.class, () -> CardReader.open(PRODUCT, VENDOR, null, card -> {}));
        assertThrows(NullPointerException.class, () -> CardReader.open(PRODUCT, VENDOR, CardReader.Options.defaults(), null));
    }
}
