import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.function.IntSupplier;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import golden.GoldenFrames;
import quendrax.testkit.EmulatedReader;

/**
 * The production library against the emulated reader at /dev/hidraw0, as a
 * point-of-sale application sees it. Run under run-with-reader with its
 * default IDs and 65-byte output reports.
 */
class EmulatedReaderTest {
    static final int PRODUCT = 0x0001;
    static final int VENDOR = 0x1209;
    // The commands as the log shows them: the report-ID byte 0, then the
    // command's frame from the golden frames.
    static final String INIT = "00" + hex(GoldenFrames.frame("init-command"));
    static final String POLL_DECODED = "00" + hex(GoldenFrames.frame("poll-decoded"));
    static final String POLL_RAW = "00" + hex(GoldenFrames.frame("poll-raw"));
    static final String DISCARD = "00" + hex(GoldenFrames.frame("discard-command"));

    static EmulatedReader reader;

    static final String TRACK1 = "%B4111111111111111^DOE/JOHN A^2812101123456789?";
    static final String TRACK2 = ";4111111111111111=28121011234567890?";
    static final String TRACK3 = ";0114111111111111111=2812?";

    @BeforeAll
    static void connect() throws Exception {
        reader = EmulatedReader.fromEnvironment();
    }

    @AfterAll
    static void disconnect() throws Exception {
        reader.close();
    }

    @BeforeEach
    void freshReader() throws Exception {
        Quendrax.CloseMSRUsb();
        reader.sendOk("reset");
        Quendrax.ClearInput();
        while (Quendrax.getT4DataCount() > 0) Quendrax.getT4NewCard();
        Quendrax.setDeviceEnable(false);
        Quendrax.setAutoDisable(false);
        Quendrax.setTransmitSentinels(false);
        Quendrax.setParseDecodeData(false);
        Quendrax.setDecodeData(true);
        Quendrax.setTracksToRead(7);
        assertEquals(0, Quendrax.OpenMSRUsb(PRODUCT, VENDOR));
    }

    @AfterEach
    void close() {
        Quendrax.CloseMSRUsb();
    }

    static String ascii(byte[] b) {
        return new String(b, StandardCharsets.US_ASCII);
    }

    static String strip(String track) {
        return track.substring(1, track.length() - 1);
    }

    /** Waits (10 s at most) until the count reaches `n`. */
    static void awaitCount(IntSupplier count, int n) throws InterruptedException {
        long deadline = System.nanoTime() + 10_000_000_000L;
        while (count.getAsInt() < n && System.nanoTime() < deadline) Thread.sleep(5);
        assertEquals(n, count.getAsInt());
    }

    static String hex(byte[] bytes) {
        StringBuilder hex = new StringBuilder();
        for (byte b : bytes) hex.append(String.format("%02x", b & 0xFF));
        return hex.toString();
    }

    /** Each output report the emulator logged, in hex: the report-ID byte, then the frame and its padding. */
    static String[] log(EmulatedReader emulator) throws Exception {
        List<String> out = new ArrayList<>();
        for (EmulatedReader.Command command : emulator.commandsReceived()) out.add(hex(command.report()));
        return out.toArray(new String[0]);
    }

    /** The command bytes of each logged output report (after the report-ID byte). */
    static List<String> commands() throws Exception {
        List<String> out = new ArrayList<>();
        for (String report : log(reader)) out.add(report.substring(0, 10));
        return out;
    }

    @Test
    void openSendsTheInitCommandInOneFullOutputReport() throws Exception {
        String first = log(reader)[0];
        assertEquals(INIT + "00".repeat(60), first);
        assertEquals(1, reader.counter("inits"));
        reader.sendOk("wait polls 1");
        assertEquals(POLL_DECODED, commands().get(1));
    }

    @Test
    void aSwipeWhileDisabledIsDiscardedWithOneDiscardCommand() throws Exception {
        reader.sendOk("card " + TRACK1 + "|" + TRACK2 + "|");
        reader.sendOk("wait discards 1");
        reader.sendOk("wait polls " + (reader.counter("polls") + 2));
        List<String> c = commands();
        int discard = c.indexOf(DISCARD);
        assertTrue(discard > 1, c.toString());
        assertEquals(POLL_DECODED, c.get(discard - 1));
        assertEquals(1, c.stream().filter(DISCARD::equals).count(), c.toString());
        assertEquals(POLL_DECODED, c.get(discard + 1));
        assertEquals(0, Quendrax.getDataCount());
    }

    @Test
    void theRoadOfOneSwipeWithAndWithoutSentinelsAndParsing() throws Exception {
        Quendrax.setDeviceEnable(true);
        byte[] accountBefore = Quendrax.getAccountNumber();
        reader.sendOk("card " + TRACK1 + "|" + TRACK2 + "|" + TRACK3);
        awaitCount(Quendrax::getDataCount, 1);
        int packed = Quendrax.getNewCard();
        assertEquals(TRACK1.length() - 2 | (TRACK2.length() - 2) << 8 | (TRACK3.length() - 2) << 16, packed);
        assertEquals(0, Quendrax.getDataCount());
        assertEquals(strip(TRACK1), ascii(Quendrax.getTrack1Data()));
        assertEquals(strip(TRACK2), ascii(Quendrax.getTrack2Data()));
        assertEquals(strip(TRACK3), ascii(Quendrax.getTrack3Data()));
        assertArrayEquals(accountBefore, Quendrax.getAccountNumber());  // not parsed

        Quendrax.setTransmitSentinels(true);
        Quendrax.setParseDecodeData(true);
        reader.sendOk("card " + TRACK1 + "|" + TRACK2 + "|");
        awaitCount(Quendrax::getDataCount, 1);
        packed = Quendrax.getNewCard();
        assertEquals(TRACK1.length() | TRACK2.length() << 8, packed);
        assertEquals(TRACK1, ascii(Quendrax.getTrack1Data()));
        assertEquals("", ascii(Quendrax.getTrack3Data()));
        assertEquals("4111111111111111", ascii(Quendrax.getAccountNumber()));
        assertEquals("DOE/JOHN A", ascii(Quendrax.getFirstName()));
        assertEquals("2812", ascii(Quendrax.getExpirationDate()));
        assertEquals("101", ascii(Quendrax.getServiceCode()));
        assertEquals("123456789", ascii(Quendrax.getTrack1DiscretionaryData()));
        assertEquals(0, Quendrax.getSurname().length);
    }

    @Test
    void tracksToReadEmptiesTheTracksNotSelected() throws Exception {
        Quendrax.setDeviceEnable(true);
        Quendrax.setTransmitSentinels(true);
        Quendrax.setTracksToRead(5);
        reader.sendOk("card " + TRACK1 + "|" + TRACK2 + "|" + TRACK3);
        Quendrax.setTracksToRead(5);
        awaitCount(Quendrax::getDataCount, 1);
        assertEquals(TRACK1.length() | TRACK3.length() << 16, Quendrax.getNewCard());
        assertEquals(0, Quendrax.getTrack2Data().length);

        Quendrax.setTracksToRead(8);  // no track selected: the card still arrives, empty
        reader.sendOk("card " + TRACK1 + "|" + TRACK2 + "|" + TRACK3);
        awaitCount(Quendrax::getDataCount, 1);
        assertEquals(0, Quendrax.getNewCard());
    }

    @Test
    void decodingOffAsksForRawDataAndReadsTheRawLayout() throws Exception {
        Quendrax.setDeviceEnable(true);
        Quendrax.setTransmitSentinels(true);
        Quendrax.setDecodeData(false);
        reader.sendOk("wait polls-raw 1");
        reader.sendOk("card " + TRACK1 + "|" + TRACK2 + "|");
        awaitCount(Quendrax::getDataCount, 1);
        Quendrax.getNewCard();
        assertEquals(TRACK1, ascii(Quendrax.getTrack1Data()));
        assertEquals(TRACK2, ascii(Quendrax.getTrack2Data()));
        assertTrue(commands().contains(POLL_RAW));
        Quendrax.setDecodeData(true);
    }

    @Test
    void track4IsQueuedWhateverTheSettings() throws Exception {
        Quendrax.setTracksToRead(0);
        reader.sendOk("track4 a ;9876543210?");
        reader.sendOk("track4 b XY");
        awaitCount(Quendrax::getT4DataCount, 2);
        assertEquals(0, Quendrax.getDataCount());
        // The record's full length; its bytes after the first, then a zero
        // byte: as many bytes as that length.
        assertEquals(12 << 24, Quendrax.getT4NewCard());
        assertEquals("9876543210?\0", ascii(Quendrax.getTrack4Data()));
        assertEquals(2 << 24, Quendrax.getT4NewCard());
        assertEquals("Y\0", ascii(Quendrax.getTrack4Data()));
    }

    @Test
    void autoDisableDisablesAfterEachTake() throws Exception {
        Quendrax.setDeviceEnable(true);
        Quendrax.setAutoDisable(true);
        reader.sendOk("card " + TRACK1 + "||");
        awaitCount(Quendrax::getDataCount, 1);
        Quendrax.getNewCard();
        assertEquals(false, Quendrax.getDeviceEnable());
        long discards = reader.counter("discards");
        reader.sendOk("card " + TRACK1 + "||");
        reader.sendOk("wait discards " + (discards + 1));
        assertEquals(0, Quendrax.getDataCount());
    }

    @Test
    void clearInputDiscardsCardsButNotTrack4() throws Exception {
        Quendrax.setDeviceEnable(true);
        for (int i = 0; i < 3; i++) reader.sendOk("card %B" + i + "^X^2812101?||");
        reader.sendOk("track4 a 0123");
        reader.sendOk("track4 b 4567");
        awaitCount(Quendrax::getDataCount, 3);
        awaitCount(Quendrax::getT4DataCount, 2);
        assertEquals(0, Quendrax.ClearInput());
        assertEquals(0, Quendrax.getDataCount());
        assertEquals(2, Quendrax.getT4DataCount());
    }

    @Test
    void aResponseSpanningSeveralInputReportsArrivesWhole() throws Exception {
        Quendrax.setDeviceEnable(true);
        Quendrax.setTransmitSentinels(true);
        String t1 = "%B" + "4".repeat(16) + "^" + "LONGNAME/ABCDEFGHIJKLMN" + "^2812101" + "7".repeat(40) + "?";
        String t2 = ";" + "1".repeat(37) + "?";
        String t3 = ";" + "3".repeat(104) + "?";
        reader.sendOk("card " + t1 + "|" + t2 + "|" + t3);  // about 250 bytes: four 64-byte reports
        awaitCount(Quendrax::getDataCount, 1);
        Quendrax.getNewCard();
        assertEquals(t1, ascii(Quendrax.getTrack1Data()));
        assertEquals(t2, ascii(Quendrax.getTrack2Data()));
        assertEquals(t3, ascii(Quendrax.getTrack3Data()));
    }

    @Test
    void aHundredCardsBackToBackArriveCompleteAndInOrder() throws Exception {
        Quendrax.setDeviceEnable(true);
        Quendrax.setTransmitSentinels(true);
        Quendrax.setParseDecodeData(true);
        for (int i = 0; i < 100; i++) {
            reader.sendOk(String.format("card %%B41111111111%05d^CARD/NUMBER %03d^2812101%03d?|;41111111111%05d=2812?|", i, i, i, i));
        }
        long start = System.nanoTime();
        for (int i = 0; i < 100; i++) {
            // The next cards may be queued while one is checked (a slow JVM).
            long deadline = System.nanoTime() + 10_000_000_000L;
            while (Quendrax.getDataCount() == 0 && System.nanoTime() < deadline) Thread.sleep(5);
            assertTrue(Quendrax.getDataCount() > 0, "card " + i + " did not arrive");
            Quendrax.getNewCard();
            assertEquals(String.format("41111111111%05d", i), ascii(Quendrax.getAccountNumber()));
            assertEquals(String.format("CARD/NUMBER %03d", i), ascii(Quendrax.getFirstName()));
            assertEquals(String.format(";41111111111%05d=2812?", i), ascii(Quendrax.getTrack2Data()));
        }
        System.out.printf("100 cards in %.1f s (%.0f ms per card)%n", (System.nanoTime() - start) / 1e9,
                (System.nanoTime() - start) / 1e6 / 100);
        assertEquals(0, Quendrax.getDataCount());
    }

    @Test
    void closingAgainstASilentReaderIsBoundedAndKeepsQueuedCards() throws Exception {
        Quendrax.setDeviceEnable(true);
        Quendrax.setTransmitSentinels(true);
        reader.sendOk("card " + TRACK1 + "||");
        awaitCount(Quendrax::getDataCount, 1);
        reader.sendOk("silent");
        reader.sendOk("wait polls " + (reader.counter("polls") + 1));
        long start = System.nanoTime();
        assertEquals(1, Quendrax.CloseMSRUsb());
        double seconds = (System.nanoTime() - start) / 1e9;
        System.out.printf("close against a silent reader: %.2f s%n", seconds);
        assertTrue(seconds < 3.0 + 3.0, "close took " + seconds + " s");
        assertEquals(0, Quendrax.CloseMSRUsb());
        assertEquals(1, Quendrax.getDataCount());
        assertEquals(TRACK1.length(), Quendrax.getNewCard());
        assertEquals(TRACK1, ascii(Quendrax.getTrack1Data()));
    }

    /**
     * A response carrying one input report more than its frame declares: the
     * extra report must not become the answer to the next command, or every
     * later answer is one behind (the discard's answer read as an empty card).
     */
    @Test
    void aReportNoFrameDeclaredDoesNotPutTheAnswersOutOfStep() throws Exception {
        reader.sendOk("frame 0002414e reports=2");
        reader.sendOk("card %B4111111111111111^A/B^2512101?|;4111=2512?|");
        reader.sendOk("wait polls " + (reader.counter("polls") + 6));
        assertEquals(1, reader.counter("discards"));
        Quendrax.setDeviceEnable(true);
        reader.sendOk("wait polls " + (reader.counter("polls") + 4));
        assertEquals(0, Quendrax.getDataCount());
        assertEquals(1, reader.counter("discards"));

        // The next swipe arrives whole, answered by the poll that asked.
        Quendrax.setTransmitSentinels(true);
        reader.sendOk("card " + TRACK1 + "||");
        awaitCount(Quendrax::getDataCount, 1);
        assertEquals(TRACK1.length(), Quendrax.getNewCard());
        assertEquals(TRACK1, ascii(Quendrax.getTrack1Data()));
    }

    @Test
    void aReaderUnpluggedAndPluggedBackIsReadAgainWithoutReopening() throws Exception {
        Quendrax.setDeviceEnable(true);
        Quendrax.setTransmitSentinels(true);
        reader.sendOk("card " + TRACK1 + "||");
        awaitCount(Quendrax::getDataCount, 1);
        long inits = reader.counter("inits");
        reader.sendOk("unplug");
        // A card swiped while the reader is gone cannot arrive; one after
        // it is back does, after a new init command, with the settings
        // and the queued card as they were.
        Thread.sleep(500);
        reader.sendOk("plug");
        reader.sendOk("card " + TRACK2 + "||");
        reader.sendOk("wait inits " + (inits + 1) + " 10000");
        awaitCount(Quendrax::getDataCount, 2);
        assertTrue(Quendrax.getDeviceEnable());
        Quendrax.getNewCard();
        assertEquals(TRACK1, ascii(Quendrax.getTrack1Data()));
        Quendrax.getNewCard();
        assertEquals(TRACK2, ascii(Quendrax.getTrack1Data()));
        assertEquals(1, Quendrax.CloseMSRUsb());
    }

    @Test
    void hostileFramesLeaveTheLibraryWorking() throws Exception {
        Quendrax.setDeviceEnable(true);
        Quendrax.setTransmitSentinels(true);
        // A frame declaring far more than it carries, one whose track
        // lengths run past its end, and an unknown kind of one byte.
        reader.sendOk("frame 0400 31 59 00000000 00ff 41");
        reader.sendOk("frame 000a 31 59 00000000 00 ff 41 42");
        reader.sendOk("frame 0003 7a 59 01");
        reader.sendOk("card " + TRACK1 + "||");
        long deadline = System.nanoTime() + 20_000_000_000L;
        byte[] last = new byte[0];
        while (System.nanoTime() < deadline) {
            if (Quendrax.getDataCount() > 0) {
                Quendrax.getNewCard();
                last = Quendrax.getTrack1Data();
                if (Arrays.equals(last, TRACK1.getBytes(StandardCharsets.US_ASCII))) break;
            } else {
                Thread.sleep(10);
            }
        }
        assertArrayEquals(TRACK1.getBytes(StandardCharsets.US_ASCII), last);
    }
}
