import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.FileInputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Assumptions;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import quendrax.testkit.EmulatedReader;

/**
 * The production library in a JVM against the kernel's own hidraw node of
 * the uhid reader (in the QEMU guest): the reader found by IDs above 0x7FFF,
 * which hidraw reports as negative shorts; the reader thread's CPU, read from
 * the scheduler's statistics, while it polls and while the reader is
 * unplugged; and a reader plugged in again while a descriptor of the old
 * device is still open, so that the kernel gives it another node. Run under
 * run-with-reader --transport uhid (CMakeLists.txt adds --keyboard: a
 * keyboard collection ahead of the reader's, so numbered reports, and the
 * kernel's keyboard handler holding the device open); the IDs are the
 * emulator's.
 */
class KernelReaderTest {
    static final String TRACK1 = "%B4111111111111111^DOE/JOHN A^2812101123456789?";
    static final String TRACK2 = ";4111111111111111=28121011234567890?";

    static EmulatedReader reader;
    static int vendor;
    static int product;

    @BeforeAll
    static void connect() throws Exception {
        reader = EmulatedReader.fromEnvironment();
        String config = reader.sendOk("config");
        Assumptions.assumeTrue(config.contains(" transport=uhid"), "needs the kernel's node: run-with-reader --transport uhid");
        vendor = configured(config, "vendor");
        product = configured(config, "product");
    }

    @AfterAll
    static void disconnect() throws Exception {
        if (reader != null) reader.close();
    }

    @BeforeEach
    void freshReader() throws Exception {
        Quendrax.CloseMSRUsb();
        reader.sendOk("reset");
        Quendrax.ClearInput();
        Quendrax.setDeviceEnable(true);
        Quendrax.setTransmitSentinels(true);
        Quendrax.setParseDecodeData(true);
    }

    @AfterEach
    void close() {
        Quendrax.CloseMSRUsb();
    }

    // ------------------------------------------------------------ helpers

    static String ascii(byte[] b) {
        return new String(b, StandardCharsets.US_ASCII);
    }

    /** A value of the emulator's config line, decimal or 0x-prefixed. */
    static int configured(String config, String name) {
        for (String word : config.split(" ")) {
            if (word.startsWith(name + "=")) return Integer.decode(word.substring(name.length() + 1));
        }
        throw new IllegalArgumentException("no " + name + " in " + config);
    }

    static String node() throws IOException {
        return reader.sendOk("node").substring(3);
    }

    /** Waits (at most `ms`) for `n` cards; the milliseconds it took. */
    static long awaitCards(int n, long ms) throws InterruptedException {
        long start = System.nanoTime();
        while (Quendrax.getDataCount() < n && System.nanoTime() - start < ms * 1_000_000L) Thread.sleep(2);
        assertEquals(n, Quendrax.getDataCount());
        return (System.nanoTime() - start) / 1_000_000L;
    }

    static Set<String> threads() throws IOException {
        try (Stream<Path> s = Files.list(Paths.get("/proc/self/task"))) {
            Set<String> ids = new HashSet<>();
            s.forEach(p -> ids.add(p.getFileName().toString()));
            return ids;
        }
    }

    static String threadName(String id) throws IOException {
        return Files.readString(Paths.get("/proc/self/task", id, "comm")).trim();
    }

    /**
     * Opens the reader and returns the ID of the thread the open started: a
     * new thread bearing this thread's name, which a thread started with
     * pthread_create inherits (the JVM names its own threads).
     */
    static String openReader() throws IOException {
        String own = Files.readString(Paths.get("/proc/thread-self/comm")).trim();
        Set<String> before = threads();
        assertEquals(0, Quendrax.OpenMSRUsb(product, vendor));
        List<String> started = new ArrayList<>();
        for (String id : threads()) {
            if (!before.contains(id) && threadName(id).equals(own)) started.add(id);
        }
        assertEquals(1, started.size(), "threads started by the open: " + started);
        return started.get(0);
    }

    /** The nanoseconds a thread of this process has run, from the scheduler's statistics. */
    static long cpuNanos(String thread) throws IOException {
        return Long.parseLong(Files.readString(Paths.get("/proc/self/task", thread, "schedstat")).split(" ")[0]);
    }

    /** The share of one core the thread uses over the next `ms`. */
    static double cpuShare(String thread, long ms) throws Exception {
        long cpu = cpuNanos(thread);
        long start = System.nanoTime();
        Thread.sleep(ms);
        return (double) (cpuNanos(thread) - cpu) / (System.nanoTime() - start);
    }

    /** Descriptors of this process on `node` (one whose device is gone reads "node (deleted)"). */
    static int descriptorsOn(String node) throws IOException {
        int n = 0;
        try (Stream<Path> s = Files.list(Paths.get("/proc/self/fd"))) {
            for (Path fd : (Iterable<Path>) s::iterator) {
                try {
                    String target = Files.readSymbolicLink(fd).toString();
                    if (target.equals(node) || target.equals(node + " (deleted)")) n++;
                } catch (IOException closedMeanwhile) {
                    // the listing's own descriptor, or one closed since
                }
            }
        }
        return n;
    }

    // -------------------------------------------------------------- tests

    @Test
    void theReaderIsFoundByItsIdsAndItsCardsArrive() throws Exception {
        assertEquals(1, Quendrax.OpenMSRUsb(vendor, product), "swapped IDs");
        assertEquals(0, Quendrax.OpenMSRUsb(product, vendor));
        reader.sendOk("card " + TRACK1 + "|" + TRACK2 + "|");
        awaitCards(1, 10_000);
        assertEquals(TRACK1.length() | TRACK2.length() << 8, Quendrax.getNewCard());
        assertEquals(TRACK1, ascii(Quendrax.getTrack1Data()));
        assertEquals(TRACK2, ascii(Quendrax.getTrack2Data()));
        assertEquals("DOE/JOHN A", ascii(Quendrax.getFirstName()));
        Quendrax.setDecodeData(false);
        reader.sendOk("wait polls-raw 1");
        reader.sendOk("card " + TRACK1 + "||");
        awaitCards(1, 10_000);
        Quendrax.getNewCard();
        assertEquals(TRACK1, ascii(Quendrax.getTrack1Data()));
        Quendrax.setDecodeData(true);
    }

    /**
     * Unplugged: the exchange that meets the vanished device runs out, the
     * loop closes its descriptor and searches, asleep between searches.
     * Plugged in again while this test holds the old node open, the device
     * gets another node, and the next card comes within a second of it (the
     * bound asserted has seconds of margin; the figure is printed).
     */
    @Test
    void aReaderPluggedInAgainOnAnotherNodeIsReadWithoutReopening() throws Exception {
        String loop = openReader();
        reader.sendOk("card " + TRACK1 + "||");
        awaitCards(1, 10_000);
        Quendrax.getNewCard();
        double polling = cpuShare(loop, 3000);

        String oldNode = node();
        try (FileInputStream held = new FileInputStream(oldNode)) {
            assertTrue(held.getFD().valid());
            assertEquals(2, descriptorsOn(oldNode), "the loop's and this test's");
            reader.sendOk("unplug");
            long unplugged = System.nanoTime();
            while (descriptorsOn(oldNode) > 1 && System.nanoTime() - unplugged < 8_000_000_000L) Thread.sleep(20);
            long dropped = (System.nanoTime() - unplugged) / 1_000_000L;
            assertEquals(1, descriptorsOn(oldNode), "the loop kept the dead descriptor");
            double searching = cpuShare(loop, 4000);

            reader.sendOk("plug");
            long plugged = System.nanoTime();  // the reply comes once the new node exists
            reader.sendOk("card " + TRACK2 + "||");
            String newNode = node();
            awaitCards(1, 10_000);
            long toCard = (System.nanoTime() - plugged) / 1_000_000L;
            System.out.printf("reader thread: %.3f %% of a core polling, %.3f %% searching while unplugged; "
                    + "dead node dropped %d ms after the unplug; %s -> %s, first card %d ms after the plug%n",
                    100 * polling, 100 * searching, dropped, oldNode, newNode, toCard);
            assertNotEquals(oldNode, newNode);
            assertTrue(polling < 0.10, "polling took " + 100 * polling + " % of a core");
            assertTrue(searching < 0.02, "searching took " + 100 * searching + " % of a core");
            assertTrue(toCard < 1000 + 2000, "first card " + toCard + " ms after the plug");
        }
        Quendrax.getNewCard();
        assertEquals(TRACK2, ascii(Quendrax.getTrack1Data()));
        assertTrue(Quendrax.getDeviceEnable());
        assertEquals(1, Quendrax.CloseMSRUsb());
    }
}
