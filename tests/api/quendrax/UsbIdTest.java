package quendrax;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.ValueSource;

class UsbIdTest {
    // Vendor first, as lsusb prints it; the form comes back from toString().
    @ParameterizedTest
    @CsvSource({
        "1209:0001, 4617, 1, 1209:0001",
        "FFFF:fffe, 65535, 65534, ffff:fffe",
        "1:2, 1, 2, 0001:0002",
        "0000:0000, 0, 0, 0000:0000",
    })
    void theVendorComesFirst(String text, int vendor, int product, String shown) {
        UsbId id = UsbId.parse(text);
        assertEquals(vendor + ":" + product, id.vendorId() + ":" + id.productId());
        assertEquals(shown, id.toString());
        assertEquals(id, UsbId.parse(id.toString()));
        assertEquals(id, UsbId.of(vendor, product));
        assertEquals(id.hashCode(), UsbId.of(vendor, product).hashCode());
    }

    @Test
    void theOrderMatters() {
        assertNotEquals(UsbId.of(0x1209, 0x0001), UsbId.of(0x0001, 0x1209));
        assertNotEquals(UsbId.of(0x1209, 0x0001), null);
    }

    @ParameterizedTest
    @ValueSource(strings = {"", "1209", "1209:", ":0001", "1209:0001:2", "12090:0001", "1209:00010", "0x1209:0x0001",
        "1209-0001", "12g9:0001", " 1209:0001", "1209:000\u0661"})
    void anythingElseIsRefused(String text) {
        IllegalArgumentException e = assertThrows(IllegalArgumentException.class, () -> UsbId.parse(text));
        assertEquals("not USB IDs of the form VVVV:PPPP (hexadecimal, vendor first): " + text, e.getMessage());
    }

    @Test
    void anIdIsSixteenBits() {
        assertThrows(IllegalArgumentException.class, () -> UsbId.of(0x10000, 1));
        assertThrows(IllegalArgumentException.class, () -> UsbId.of(1, -1));
        assertThrows(NullPointerException.class, () -> UsbId.parse(null));
    }

    // The reader is opened by the IDs in the order the natives take them.
    @Test
    void openAndDiagnoseTakeTheIds() {
        UsbId id = UsbId.of(0xFFF2, 0xFFF1);
        assertEquals(CardReader.diagnose(0xFFF1, 0xFFF2), CardReader.diagnose(id));
        ReaderNotFoundException e = assertThrows(ReaderNotFoundException.class,
                () -> CardReader.open(id, CardReader.Options.defaults(), card -> {}));
        assertEquals(0xFFF1 + " " + 0xFFF2, e.productId() + " " + e.vendorId());
    }
}
