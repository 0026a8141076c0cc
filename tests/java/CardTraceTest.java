import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.BufferedReader;
import java.io.File;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.SecureRandom;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.function.Supplier;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import quendrax.testkit.EmulatedReader;

/**
 * What is left of a card in this process's memory once it has served.
 * Cards with random account numbers and names are swiped through the
 * emulated reader, and a child process (memory-scan, the system property
 * quendrax.test.scanner) counts their copies in this process's memory, or
 * in a core dump of it taken with gdb's gcore.
 *
 * This process never holds a card's plain bytes itself, or the scan would
 * find its own copies: each marker is kept XOR-ed with a random key, the
 * emulator is handed the tracks in hex, the arrays the getters return are
 * compared byte by byte against the XOR-ed form (no String is made of
 * them) and wiped right after. Each test runs in a JVM of its own.
 */
class CardTraceTest {
    static final int PRODUCT = 0x0001;
    static final int VENDOR = 0x1209;
    static final SecureRandom RANDOM = new SecureRandom();

    static EmulatedReader reader;

    /** Bytes held only XOR-ed with a key of the same length. */
    static final class Marker {
        final byte[] key;
        final byte[] xored;

        Marker(byte[] key, byte[] xored) {
            this.key = key;
            this.xored = xored;
        }

        /** `length` characters drawn from `alphabet`. */
        static Marker random(String alphabet, int length) {
            byte[] key = new byte[length];
            RANDOM.nextBytes(key);
            byte[] xored = new byte[length];
            for (int i = 0; i < length; ++i) {
                xored[i] = (byte) (alphabet.charAt(RANDOM.nextInt(alphabet.length())) ^ key[i]);
            }
            return new Marker(key, xored);
        }

        String hex() {
            StringBuilder out = new StringBuilder();
            for (int i = 0; i < key.length; ++i) out.append(String.format("%02x", (xored[i] ^ key[i]) & 0xFF));
            return out.toString();
        }

        /** What memory-scan takes: the XOR-ed bytes and the key, both in hex. */
        String scanArgument() {
            return toHex(xored) + ":" + toHex(key);
        }

        /** Whether `bytes` holds exactly this marker. */
        boolean sameAs(byte[] bytes) {
            if (bytes == null || bytes.length != key.length) return false;
            int differ = 0;
            for (int i = 0; i < key.length; ++i) differ |= (bytes[i] ^ key[i]) ^ xored[i];
            return differ == 0;
        }

        /** Whether `bytes` holds this marker at `offset`. */
        boolean at(byte[] bytes, int offset) {
            if (bytes == null || offset < 0 || bytes.length < offset + key.length) return false;
            int differ = 0;
            for (int i = 0; i < key.length; ++i) differ |= (bytes[offset + i] ^ key[i]) ^ xored[i];
            return differ == 0;
        }
    }

    static String toHex(byte[] bytes) {
        StringBuilder out = new StringBuilder();
        for (byte b : bytes) out.append(String.format("%02x", b & 0xFF));
        return out.toString();
    }

    static String hex(String ascii) {
        return toHex(ascii.getBytes(StandardCharsets.US_ASCII));
    }

    /**
     * A card whose account number (18 digits, starting 00: no issuer's)
     * and name are markers, in track 1 (format B) and track 2.
     */
    static final class MarkedCard {
        final Marker account = Marker.random("0123456789", 16);
        final Marker name = Marker.random("ABCDEFGHIJKLMNOPQRSTUVWXYZ", 20);

        /** The card-hex command: track 1 and 2, track 3 empty. */
        String swipeCommand() {
            String pan = hex("00") + account.hex();
            String track1 = hex("%B") + pan + hex("^") + name.hex() + hex("^2812101123456789?");
            String track2 = hex(";") + pan + hex("=28121011234567890?");
            return "card-hex " + track1 + " " + track2 + " -";
        }

        List<Marker> markers() {
            return Arrays.asList(account, name);
        }
    }

    @BeforeAll
    static void connect() throws Exception {
        reader = EmulatedReader.fromEnvironment();
        reader.sendOk("reset");
        Quendrax.setParseDecodeData(true);
        Quendrax.setTransmitSentinels(false);
        assertEquals(0, Quendrax.OpenMSRUsb(PRODUCT, VENDOR));
        Quendrax.setDeviceEnable(true);
    }

    @AfterAll
    static void disconnect() throws Exception {
        Quendrax.CloseMSRUsb();
        reader.close();
    }

    static void awaitCount(Supplier<Long> count, long n) throws InterruptedException {
        long deadline = System.nanoTime() + 10_000_000_000L;
        while (count.get() < n && System.nanoTime() < deadline) Thread.sleep(5);
        assertEquals(n, (long) count.get());
    }

    static void swipeAndQueue(MarkedCard card) throws Exception {
        int before = Quendrax.getDataCount();
        reader.sendOk(card.swipeCommand());
        awaitCount(() -> (long) Quendrax.getDataCount(), before + 1);
    }

    /** Takes the front card, checks it is `card` and wipes what the getters gave. */
    static void takeAndCheck(MarkedCard card) {
        Quendrax.getNewCard();
        byte[] track1 = Quendrax.getTrack1Data();
        byte[] track2 = Quendrax.getTrack2Data();
        byte[] account = Quendrax.getAccountNumber();
        byte[] name = Quendrax.getFirstName();
        boolean ok = card.account.at(track1, 3) && card.name.at(track1, 3 + 16 + 1) && card.account.at(track2, 2)
                && account.length == 18 && card.account.at(account, 2) && card.name.sameAs(name);
        Arrays.fill(track1, (byte) 0);
        Arrays.fill(track2, (byte) 0);
        Arrays.fill(account, (byte) 0);
        Arrays.fill(name, (byte) 0);
        assertTrue(ok, "the taken card is not the one swiped");
    }

    static List<Long> scan(List<Marker> markers, String... where) throws Exception {
        List<String> command = new ArrayList<>();
        command.add(System.getProperty("quendrax.test.scanner"));
        command.addAll(Arrays.asList(where));
        for (Marker m : markers) command.add(m.scanArgument());
        Process scanner = new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.INHERIT).start();
        List<Long> counts = new ArrayList<>();
        try (BufferedReader out = new BufferedReader(new InputStreamReader(scanner.getInputStream(), StandardCharsets.US_ASCII))) {
            for (String line; (line = out.readLine()) != null;) counts.add(Long.parseLong(line.trim()));
        }
        assertTrue(scanner.waitFor(120, TimeUnit.SECONDS), "memory-scan did not end");
        assertEquals(0, scanner.exitValue(), "memory-scan failed");
        assertEquals(markers.size(), counts.size());
        return counts;
    }

    /** Copies of the card's account number and of its name in this process's memory. */
    static String copiesInMemory(MarkedCard card) throws Exception {
        List<Long> counts = scan(card.markers(), "--pid", Long.toString(ProcessHandle.current().pid()));
        return "account " + counts.get(0) + ", name " + counts.get(1);
    }

    static final String NONE = "account 0, name 0";

    /**
     * Each state a card leaves the library's reach in, scanned right
     * after; the current card is the proof that the scan finds a card. All
     * states are scanned before anything is asserted, so a failure shows
     * the copies found in every state.
     */
    @Test
    void noCopyOfACardOutlivesItsUse() throws Exception {
        Map<String, String> found = new LinkedHashMap<>();
        Map<String, String> expected = new LinkedHashMap<>();

        MarkedCard first = new MarkedCard();
        swipeAndQueue(first);
        takeAndCheck(first);
        found.put("current card", copiesInMemory(first));

        MarkedCard second = new MarkedCard();
        swipeAndQueue(second);
        takeAndCheck(second);
        found.put("replaced by the next take", copiesInMemory(first));
        expected.put("replaced by the next take", NONE);

        MarkedCard cleared = new MarkedCard();
        swipeAndQueue(cleared);
        assertEquals(0, Quendrax.ClearInput());
        assertEquals(0, Quendrax.getDataCount());
        found.put("cleared by ClearInput", copiesInMemory(cleared));
        expected.put("cleared by ClearInput", NONE);

        Quendrax.setDeviceEnable(false);
        long discards = reader.counter("discards");
        MarkedCard dropped = new MarkedCard();
        reader.sendOk(dropped.swipeCommand());
        reader.sendOk("wait discards " + (discards + 1) + " 10000");
        // The discard's exchange is over once the emulator answered it.
        reader.sendOk("wait-drained 10000");
        Thread.sleep(50);
        found.put("dropped while disabled", copiesInMemory(dropped));
        expected.put("dropped while disabled", NONE);

        assertEquals(1, Quendrax.CloseMSRUsb());
        found.put("after CloseMSRUsb: the replaced card", copiesInMemory(first));
        found.put("after CloseMSRUsb: the cleared card", copiesInMemory(cleared));
        found.put("after CloseMSRUsb: the dropped card", copiesInMemory(dropped));
        found.put("after CloseMSRUsb: the current card", copiesInMemory(second));
        expected.put("after CloseMSRUsb: the replaced card", NONE);
        expected.put("after CloseMSRUsb: the cleared card", NONE);
        expected.put("after CloseMSRUsb: the dropped card", NONE);

        System.out.println("copies found: " + found);
        String current = found.get("current card");
        assertTrue(!current.contains(" 0"), "the scan did not find the current card: " + current);
        assertTrue(!found.get("after CloseMSRUsb: the current card").contains(" 0"),
                "CloseMSRUsb lost the current card: " + found);
        for (Map.Entry<String, String> e : expected.entrySet()) {
            assertEquals(e.getValue(), found.get(e.getKey()), e.getKey() + "; every state: " + found);
        }
    }

    /**
     * A core dump of a process whose current card and queued card are
     * markers holds neither: their pages are excluded from dumps. The
     * dump does hold this process's heap (the XOR-ed markers, found as
     * they are), so an empty or failed dump cannot pass.
     */
    @Test
    void aCoreDumpHoldsNeitherTheCurrentNorAQueuedCard() throws Exception {
        String gcore = findOnPath("gcore");
        if (gcore == null) throw new AssertionError("gdb's gcore is not installed (tools/install-deps installs gdb)");
        MarkedCard current = new MarkedCard();
        swipeAndQueue(current);
        takeAndCheck(current);
        MarkedCard queued = new MarkedCard();
        swipeAndQueue(queued);
        Quendrax.setDeviceEnable(false);  // nothing more is queued meanwhile
        reader.sendOk("wait-drained 10000");

        List<Marker> markers = new ArrayList<>(current.markers());
        markers.addAll(queued.markers());
        // In memory: the scan would see them if the dump held them.
        for (long c : scan(markers, "--pid", Long.toString(ProcessHandle.current().pid()))) {
            assertTrue(c > 0, "a card is not in this process's memory");
        }

        Path dir = Files.createTempDirectory("quendrax-core");
        try {
            String pid = Long.toString(ProcessHandle.current().pid());
            Path prefix = dir.resolve("core");
            Process dump = new ProcessBuilder(gcore, "-o", prefix.toString(), pid)
                    .redirectErrorStream(true).redirectOutput(dir.resolve("gcore.log").toFile()).start();
            assertTrue(dump.waitFor(180, TimeUnit.SECONDS), "gcore did not end");
            Path core = dir.resolve("core." + pid);
            assertEquals(0, dump.exitValue(), "gcore failed: " + new String(Files.readAllBytes(dir.resolve("gcore.log")), StandardCharsets.UTF_8));
            assertTrue(Files.size(core) > 0);

            List<Marker> withProof = new ArrayList<>(markers);
            // The XOR-ed form of a marker is this process's own, on the Java heap.
            withProof.add(new Marker(new byte[current.account.key.length], current.account.xored));
            List<Long> inDump = scan(withProof, "--file", core.toString());
            System.out.println("copies in the core dump (current account, name, queued account, name, proof): " + inDump);
            assertTrue(inDump.get(4) > 0, "the dump does not hold this process's heap");
            assertEquals(Arrays.asList(0L, 0L, 0L, 0L), inDump.subList(0, 4), "a card is in the core dump");
        } finally {
            for (File f : dir.toFile().listFiles()) f.delete();
            Files.delete(dir);
        }
        Quendrax.ClearInput();
    }

    static String findOnPath(String program) {
        for (String dir : System.getenv().getOrDefault("PATH", "").split(File.pathSeparator)) {
            File f = new File(dir, program);
            if (f.canExecute()) return f.getPath();
        }
        return null;
    }

}
