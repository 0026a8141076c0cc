import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.SecureRandom;
import java.util.Arrays;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import quendrax.Card;
import quendrax.CardReader;
import quendrax.testkit.EmulatedReader;

/**
 * After Card.clear() no copy of the card that the API made is left among
 * the Java heap's live objects: a heap dump (jcmd GC.heap_dump, which
 * collects first) searched for the card's account number, a random
 * marker. The test never holds the marker's plain bytes beyond a moment:
 * it keeps them XOR-ed with a key, hands the emulator hex, and wipes each
 * copy the card gives it, so what the search finds is the API's.
 */
class CardHeapTest {
    static final SecureRandom RANDOM = new SecureRandom();
    static final int DIGITS = 16;

    final byte[] key = new byte[DIGITS];
    final byte[] masked = new byte[DIGITS];  // the marker XOR key

    CardHeapTest() {
        RANDOM.nextBytes(key);
        for (int i = 0; i < DIGITS; i++) masked[i] = (byte) (('0' + (i == 0 ? 4 : RANDOM.nextInt(10))) ^ key[i]);
    }

    /** Hex of the ASCII text with the marker in place of each '#' run, built without the marker's plain bytes. */
    String hex(String before, String after) {
        StringBuilder s = new StringBuilder();
        for (char c : before.toCharArray()) s.append(String.format("%02x", (int) c));
        for (int i = 0; i < DIGITS; i++) s.append(String.format("%02x", (masked[i] ^ key[i]) & 0xFF));
        for (char c : after.toCharArray()) s.append(String.format("%02x", (int) c));
        return s.toString();
    }

    /** Whether `plain` is the marker, wiping it either way. */
    boolean isMarkerWiping(byte[] plain) {
        boolean same = plain.length == DIGITS;
        for (int i = 0; same && i < DIGITS; i++) same = (plain[i] ^ key[i]) == masked[i];
        Arrays.fill(plain, (byte) 0);
        return same;
    }

    /** How often the marker stands in the file. */
    int copiesIn(Path dump) throws IOException {
        int found = 0;
        byte[] buffer = new byte[1 << 20];
        int kept = 0;
        try (InputStream in = Files.newInputStream(dump)) {
            for (int n; (n = in.read(buffer, kept, buffer.length - kept)) > 0;) {
                int end = kept + n;
                int i = 0;
                for (; i + DIGITS <= end; i++) {
                    int j = 0;
                    while (j < DIGITS && (buffer[i + j] ^ key[j]) == masked[j]) j++;
                    if (j == DIGITS) found++;
                }
                kept = end - i;  // a marker may span two reads
                System.arraycopy(buffer, i, buffer, 0, kept);
            }
        }
        Arrays.fill(buffer, (byte) 0);
        return found;
    }

    static File jcmd() {
        return new File(System.getProperty("java.home"), "bin/jcmd");
    }

    Path heapDump(String name) throws Exception {
        Path file = Files.createTempFile("quendrax-heap-", "-" + name + ".hprof");
        Files.delete(file);  // jcmd will not write over a file
        Process p = new ProcessBuilder(jcmd().getPath(), Long.toString(ProcessHandle.current().pid()), "GC.heap_dump",
                file.toString()).redirectErrorStream(true).redirectOutput(ProcessBuilder.Redirect.DISCARD).start();
        assertTrue(p.waitFor(120, TimeUnit.SECONDS), "jcmd did not end");
        assertEquals(0, p.exitValue(), "jcmd GC.heap_dump failed");
        return file;
    }

    @Test
    void aClearedCardLeavesNoCopyInTheHeap() throws Exception {
        assumeTrue(jcmd().canExecute(), "no jcmd beside this JVM (a JRE without the JDK's tools)");
        BlockingQueue<Card> cards = new LinkedBlockingQueue<Card>();
        Card card;
        try (EmulatedReader reader = EmulatedReader.fromEnvironment()) {
            reader.reset();
            CardReader open = CardReader.open(reader.productId(), reader.vendorId(),
                    CardReader.Options.defaults().withParsing(true), cards::add);
            try {
                    String reply = reader.send("card-hex " + hex("%B", "^MARKER/TEST^2812101123456789?") + " "
                        + hex(";", "=28121011234567890?") + " -");
                assertTrue(reply.startsWith("ok"), reply.split(" ")[0]);
                card = cards.poll(10, TimeUnit.SECONDS);
                assertNotNull(card, "no card within 10 s");
            } finally {
                open.close();
            }
        }
        assertTrue(isMarkerWiping(card.accountNumber()), "the card's account number is not the marker");

        Path before = heapDump("before");
        try {
            // Tracks 1 and 2 and the account number: the scan finds the card.
            assertEquals(3, copiesIn(before), "copies of the marker before clear()");
        } finally {
            Files.delete(before);
        }
        card.clear();
        assertEquals("Card[cleared]", card.toString());
        assertEquals(0, card.accountNumber().length + card.track1().length + card.track2().length);
        Path after = heapDump("after");
        try {
            assertEquals(0, copiesIn(after), "copies of the marker after clear()");
        } finally {
            Files.delete(after);
        }
    }
}
