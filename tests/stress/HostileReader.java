import java.util.Arrays;
import java.util.Random;
import java.util.TreeMap;
import quendrax.testkit.EmulatedReader;

/**
 * A hostile reader: for a bounded time the emulated reader answers the reader loop's polls with random and
 * malformed frames (declared lengths up to 0xFFFF, lengths that disagree with the reports, frames that never end,
 * track-4 and card kinds in both layouts with lying track lengths) while the settings change under it and cards are
 * taken and cleared, another thread calls every getter all the while, and every 10 s the reader is closed in the
 * middle of whatever frame is on its way and opened again. Then one normal card: the process must still be alive, the card must arrive intact and
 * CloseMSRUsb must return within its bound.
 *
 * <pre>HostileReader [seconds [seed]]</pre>
 *
 * Every frame costs the loop at least 150 ms plus 50 ms per further report, and one that stops short holds it for a
 * 3000 ms read wait, so the mix keeps such frames few; a frame declaring 0xFFFF and sent whole (1025 reports, about a
 * minute) is only sent in runs of 300 s or more. Exit status 0 when every check held.
 */
public final class HostileReader {
    private static final int PER_REPORT = 64;  // the emulator's default 65-byte input reports
    private static final long CLOSE_BOUND_MS = 8000;  // 3000 ms wait, the abandon, and seconds of margin
    private static final long REOPEN_EVERY_NS = 10_000_000_000L;
    private static final boolean STRICT = Boolean.getBoolean("quendrax.hostile.strict");

    private final Random random;
    private final EmulatedReader emulator;
    private final TreeMap<String, Integer> sent = new TreeMap<>();
    private int failures;
    private long cardsTaken;
    private long track4Taken;
    private long clears;
    private int reopens;
    private int phantomCards;
    private String lastKind = "";

    private HostileReader(long seed, EmulatedReader emulator) {
        this.random = new Random(seed);
        this.emulator = emulator;
    }

    public static void main(String[] args) throws Exception {
        int seconds = args.length > 0 ? Integer.parseInt(args[0]) : 30;
        long seed = args.length > 1 ? Long.parseLong(args[1]) : System.nanoTime();
        int vendor = Integer.decode(System.getProperty("quendrax.vendor", "0x1209"));
        int product = Integer.decode(System.getProperty("quendrax.product", "0x0001"));
        System.out.println("hostile reader: " + seconds + " s, seed " + seed);
        try (EmulatedReader emulator = EmulatedReader.fromEnvironment()) {
            HostileReader test = new HostileReader(seed, emulator);
            test.run(seconds, product, vendor);
            System.exit(test.failures == 0 ? 0 : 1);
        }
    }

    private void check(boolean ok, String what) {
        if (!ok) {
            ++failures;
            System.out.println("FAILED: " + what);
        }
    }

    private void run(int seconds, int product, int vendor) throws Exception {
        check(Quendrax.OpenMSRUsb(product, vendor) == 0, "OpenMSRUsb finds the emulated reader");
        Quendrax.setDeviceEnable(true);
        Quendrax.setAutoDisable(false);

        final long started = System.nanoTime();
        final long deadline = started + seconds * 1_000_000_000L;
        final boolean wholeFfff = seconds >= 300;
        Reading reading = new Reading();
        Thread readingThread = new Thread(reading, "hostile-getters");
        readingThread.start();
        long nextReopen = started + REOPEN_EVERY_NS;
        while (System.nanoTime() < deadline) {
            // Two items ahead of the loop at most, so the run ends close to its bound.
            if (emulator.status("queued") < 2) {
                emulator.sendOk(nextFrame(wholeFfff));
                // A whole 0xFFFF frame takes about a minute to read: no reopen cuts it short.
                if (lastKind.equals("whole-ffff")) nextReopen = System.nanoTime() + 4 * REOPEN_EVERY_NS + 60_000_000_000L;
            } else {
                Thread.sleep(20);
            }
            if (random.nextInt(4) == 0) changeSettings();
            takeWhatArrived();
            if (System.nanoTime() > nextReopen) {
                // Closed in the middle of whatever frame is on its way, and opened again.
                reopen(product, vendor);
                nextReopen = System.nanoTime() + REOPEN_EVERY_NS;
            }
        }
        final double hostileSeconds = (System.nanoTime() - started) / 1e9;
        reading.stop = true;
        readingThread.join();
        check(reading.failure == null, "getters on another thread: " + reading.failure);

        // Reports that no frame declared, and answers that came after a read gave up, are dropped
        // before the next command is written, so at most the answer to the poll under way is
        // waiting. Without that drop they would stay queued ahead of later answers, every exchange
        // would read an earlier poll's answer, and the backlog would never shrink (each poll adds an
        // answer as it reads one): the wait below gives such a backlog time to turn into one-report
        // "no card" answers, so a lenient run still sees the normal card whole.
        long until = System.nanoTime() + 120_000_000_000L;
        while (emulator.status("queued") > 0 && System.nanoTime() < until) Thread.sleep(20);
        check(emulator.status("queued") == 0, "the loop polls for every scripted answer");
        long backlog = emulator.status("pending-reports");
        long polls = emulator.counter("polls");
        String inStep = emulator.send("wait polls " + (polls + backlog + 2) + " " + (backlog + 10) * 4000);
        check(inStep.startsWith("ok"), "the loop polls on after the hostile frames (" + inStep + ")");
        takeWhatArrived();

        long behind = emulator.status("pending-reports");
        if (STRICT) check(behind <= 1, behind + " input reports waiting, more than the answer to one poll");
        normalCard(behind);

        long before = System.nanoTime();
        int closed = Quendrax.CloseMSRUsb();
        long closeMs = (System.nanoTime() - before) / 1_000_000;
        check(closed == 1, "CloseMSRUsb stops the reader thread (got " + closed + ")");
        check(closeMs < CLOSE_BOUND_MS, "CloseMSRUsb returns within " + CLOSE_BOUND_MS + " ms (took " + closeMs + ")");

        String counters = emulator.sendOk("counters");
        System.out.printf("hostile phase %.1f s: %d frames sent %s%n", hostileSeconds,
                sent.values().stream().mapToInt(Integer::intValue).sum(), sent);
        System.out.println("getters on another thread: " + reading.calls + " calls; reports the loop was behind "
                + "at the normal card: " + behind + "; phantom cards before it: " + phantomCards);
        System.out.println("taken: " + cardsTaken + " cards, " + track4Taken + " track-4 records; " + clears
                + " clears; " + reopens + " reopens mid-stream; close took " + closeMs + " ms; emulator "
                + counters.substring(3));
        System.out.println(failures == 0 ? "hostile reader: passed" : "hostile reader: " + failures + " checks FAILED");
    }

    private void reopen(int product, int vendor) {
        long before = System.nanoTime();
        int closed = Quendrax.CloseMSRUsb();
        long closeMs = (System.nanoTime() - before) / 1_000_000;
        check(closed == 1, "CloseMSRUsb mid-stream stops the reader thread (got " + closed + ")");
        check(closeMs < CLOSE_BOUND_MS, "CloseMSRUsb mid-stream returns within its bound (took " + closeMs + " ms)");
        check(Quendrax.OpenMSRUsb(product, vendor) == 0, "OpenMSRUsb again after closing mid-stream");
        ++reopens;
    }

    /**
     * Another Java thread reading all the while: every getter and count, never a take, so the main thread's checks
     * of what it took still hold. Arrays must always come back, within the track and text sizes.
     */
    private static final class Reading implements Runnable {
        volatile boolean stop;
        volatile String failure;
        long calls;

        @Override
        public void run() {
            while (!stop && failure == null) {
                byte[][] arrays = {Quendrax.getTrack1Data(), Quendrax.getTrack2Data(), Quendrax.getTrack3Data(),
                    Quendrax.getTrack4Data(), Quendrax.getTrack1DiscretionaryData(),
                    Quendrax.getTrack2DiscretionaryData(), Quendrax.getAccountNumber(), Quendrax.getExpirationDate(),
                    Quendrax.getTitle(), Quendrax.getFirstName(), Quendrax.getMiddleInitial(), Quendrax.getSurname(),
                    Quendrax.getSuffix(), Quendrax.getServiceCode()};
                for (int i = 0; i < arrays.length; ++i) {
                    if (arrays[i] == null || arrays[i].length > 255 || (i >= 6 && arrays[i].length > 127)) {
                        failure = "getter " + i + " returned " + (arrays[i] == null ? "null" : arrays[i].length + " bytes");
                    }
                }
                if (Quendrax.getDataCount() < 0 || Quendrax.getT4DataCount() < 0) failure = "a negative count";
                calls += arrays.length + 2;
                // A thousand rounds a second: contention enough, without taking a core from the rest of CI.
                try {
                    Thread.sleep(1);
                } catch (InterruptedException e) {
                    return;
                }
            }
        }
    }

    // ------------------------------------------------------------------ the normal card

    /**
     * One well-formed card after the hostile frames. A loop that read each answer one or more polls late (see
     * run()) would read the answer to a discard command (00 02 3E 'Y') in a poll and take it for a card with three
     * empty tracks: such phantom cards are counted, and fail the run with -Dquendrax.hostile.strict=true (as CI runs
     * it). Any other card but the normal one fails it.
     */
    private void normalCard(long behind) throws Exception {
        Quendrax.setDecodeData(true);
        Quendrax.setTracksToRead(7);
        Quendrax.setTransmitSentinels(true);
        Quendrax.setParseDecodeData(true);
        Quendrax.setDeviceEnable(true);
        Quendrax.ClearInput();
        while (Quendrax.getT4DataCount() > 0) Quendrax.getT4NewCard();

        String t1 = "%B4111111111111111^HOSTILE/READER^2512101000123?";
        String t2 = ";4111111111111111=25121010000123?";
        String t3 = ";0123456789012345=1234?";
        final int lengths = t3.length() << 16 | t2.length() << 8 | t1.length();
        emulator.sendOk("card " + t1 + "|" + t2 + "|" + t3);
        // Each report the loop is behind delays the card by one poll.
        long until = System.nanoTime() + (10 + behind) * 1_000_000_000L;
        boolean found = false;
        while (!found && System.nanoTime() < until) {
            if (Quendrax.getDataCount() == 0) {
                Thread.sleep(10);
                continue;
            }
            int packed = Quendrax.getNewCard();
            if (packed == 0) {
                ++phantomCards;
                continue;
            }
            found = true;
            check(packed == lengths, String.format("the normal card's lengths (0x%06x; track 1 %s)", packed,
                    new String(Quendrax.getTrack1Data(), java.nio.charset.StandardCharsets.ISO_8859_1)));
        }
        check(found, "the normal card arrives");
        check(Arrays.equals(Quendrax.getTrack1Data(), bytes(t1)), "track 1 intact");
        check(Arrays.equals(Quendrax.getTrack2Data(), bytes(t2)), "track 2 intact");
        check(Arrays.equals(Quendrax.getTrack3Data(), bytes(t3)), "track 3 intact");
        check(Arrays.equals(Quendrax.getAccountNumber(), bytes("4111111111111111")), "account number parsed");
        check(Arrays.equals(Quendrax.getFirstName(), bytes("HOSTILE/READER")), "name parsed");
        check(Arrays.equals(Quendrax.getExpirationDate(), bytes("2512")), "expiration date parsed");
        check(Arrays.equals(Quendrax.getServiceCode(), bytes("101")), "service code parsed");
        if (STRICT) {
            check(phantomCards == 0, phantomCards + " phantom cards (empty) before the normal card");
        }
    }

    private static byte[] bytes(String s) {
        return s.getBytes(java.nio.charset.StandardCharsets.ISO_8859_1);
    }

    // ------------------------------------------------------------------ taking and settings

    /** Takes every queued card and track-4 record and checks that what the getters return agrees with the take. */
    private void takeWhatArrived() {
        if (random.nextInt(20) == 0) {
            check(Quendrax.ClearInput() == 0, "ClearInput returns 0");
            ++clears;
        }
        while (Quendrax.getDataCount() > 0) {
            int packed = Quendrax.getNewCard();
            ++cardsTaken;
            byte[][] tracks = {Quendrax.getTrack1Data(), Quendrax.getTrack2Data(), Quendrax.getTrack3Data()};
            for (int t = 0; t < 3; ++t) {
                check(tracks[t] != null && tracks[t].length == ((packed >>> (8 * t)) & 0xFF),
                        "track " + (t + 1) + " length agrees with getNewCard");
            }
            check((packed >>> 24) == 0, "getNewCard leaves byte 3 clear");
            for (byte[] text : new byte[][] {Quendrax.getAccountNumber(), Quendrax.getFirstName(),
                         Quendrax.getExpirationDate(), Quendrax.getServiceCode()}) {
                check(text != null && text.length <= 127, "parsed text within 127 bytes");
            }
            byte[] d = Quendrax.getTrack1DiscretionaryData();
            check(d != null && d.length <= 255, "discretionary data within 255 bytes");
            for (byte[] empty : new byte[][] {Quendrax.getTitle(), Quendrax.getSurname(), Quendrax.getMiddleInitial(),
                         Quendrax.getSuffix(), Quendrax.getTrack2DiscretionaryData()}) {
                check(empty != null && empty.length == 0, "never-parsed fields stay empty");
            }
        }
        while (Quendrax.getT4DataCount() > 0) {
            int shifted = Quendrax.getT4NewCard();
            ++track4Taken;
            byte[] t4 = Quendrax.getTrack4Data();
            check(t4 != null && t4.length == (shifted >>> 24), "track-4 length agrees with getT4NewCard");
        }
    }

    private void changeSettings() {
        switch (random.nextInt(5)) {
            case 0 -> Quendrax.setDecodeData(random.nextBoolean());
            case 1 -> Quendrax.setTracksToRead(random.nextInt(8));
            case 2 -> Quendrax.setTransmitSentinels(random.nextBoolean());
            case 3 -> Quendrax.setParseDecodeData(random.nextBoolean());
            default -> Quendrax.setDeviceEnable(random.nextInt(5) != 0);
        }
    }

    // ------------------------------------------------------------------ frames

    private String nextFrame(boolean wholeFfff) {
        int r = random.nextInt(100);
        if (wholeFfff && r == 0) return frame("whole-ffff", declared(0xFFFF, (0xFFFF + 2 + PER_REPORT - 1) / PER_REPORT * PER_REPORT), 0, 0);
        if (r < 20) return randomCard();
        if (r < 32) return lyingCard();
        if (r < 44) return track4();
        if (r < 54) return randomBytes();
        if (r < 66) return extraReports();
        if (r < 74) return oversized();
        if (r < 80) return noCard();
        if (r < 85) return zeroLength();
        if (r < 89) return endless();
        if (r < 92) return ffffShort();
        return validCardWithOddTrack1();
    }

    private String frame(String kind, byte[] bytes, int reports, int fill) {
        sent.merge(kind, 1, Integer::sum);
        lastKind = kind;
        StringBuilder s = new StringBuilder(16 + bytes.length * 2).append("frame ");
        for (byte b : bytes) s.append(String.format("%02x", b & 0xFF));
        if (bytes.length == 0) s.append("00");
        if (reports > 0) s.append(" reports=").append(reports);
        if (fill != 0) s.append(String.format(" fill=%02x", fill));
        return s.toString();
    }

    /** `size` bytes whose first two declare a payload of `payload` bytes; the rest random. */
    private byte[] declared(int payload, int size) {
        byte[] b = new byte[Math.max(size, 2)];
        random.nextBytes(b);
        b[0] = (byte) (payload >> 8);
        b[1] = (byte) payload;
        return b;
    }

    /** A frame whose declared length matches what is sent. */
    private byte[] sized(int frameLength) {
        return declared(frameLength - 2, frameLength);
    }

    private String randomCard() {
        // Kind and 'Y', then a random body in either layout; the declared length is the real one.
        byte[] b = sized(4 + random.nextInt(300));
        b[2] = (byte) (random.nextBoolean() ? 0x41 : random.nextInt(256));
        if (b[2] == 'a' || b[2] == 'b') b[2] = 0x41;
        b[3] = 'Y';
        return frame("random-card", b, 0, 0);
    }

    private String lyingCard() {
        // Track lengths of 255 (or random) in a frame that ends well before them.
        int n = 4 + random.nextInt(40);
        byte[] b = sized(n);
        b[2] = 0x41;
        b[3] = 'Y';
        for (int i = 4; i < n; ++i) b[i] = (byte) (random.nextInt(3) == 0 ? 0xFF : b[i]);
        return frame("lying-lengths", b, 0, 0);
    }

    private String track4() {
        // Fewer than 5 bytes, a few, or more than 255 data bytes.
        int[] lengths = {2, 3, 4, 5, 6, 12, 255, 260, 261, 300, 1024};
        int n = lengths[random.nextInt(lengths.length)];
        byte[] b = sized(Math.max(n, 4));
        b[2] = (byte) (random.nextBoolean() ? 'a' : 'b');
        b[3] = 'Y';
        if (n < 4) b = declared(n - 2, 4);  // declared shorter than the kind and flag bytes sent
        if (n < 4) {
            b[2] = 'a';
            b[3] = 'Y';
        }
        return frame("track4", b, 0, 0);
    }

    private String randomBytes() {
        // Anything at all, up to three reports, declared length within what is sent.
        int n = 1 + random.nextInt(3 * PER_REPORT);
        byte[] b = new byte[n];
        random.nextBytes(b);
        int declaredPayload = random.nextInt(Math.max(1, n - 1));
        b[0] = (byte) (declaredPayload >> 8);
        if (n > 1) b[1] = (byte) declaredPayload;
        return frame("random-bytes", b, 0, 0);
    }

    private String extraReports() {
        // A short frame followed by reports it does not declare: the next exchanges read them as frames of their
        // own. Fill 00 reads as empty frames; fill 01 as frames of 259 bytes that run past what is there.
        byte[] b = sized(4 + random.nextInt(20));
        b[3] = (byte) (random.nextBoolean() ? 'Y' : 'N');
        int fill = random.nextInt(8) == 0 ? 0x01 : 0x00;
        return frame(fill == 0 ? "extra-reports" : "extra-reports-filled", b, 2 + random.nextInt(3), fill);
    }

    private String oversized() {
        // Declared and sent whole, past the poll's 1024 bytes and sometimes past the 2024-byte assembly area.
        int n = 1025 + random.nextInt(1100);
        byte[] b = sized(n);
        b[2] = 0x41;
        b[3] = 'Y';
        return frame("oversized", b, 0, 0);
    }

    private String noCard() {
        byte[] b = sized(4 + random.nextInt(100));
        b[3] = (byte) ('Y' ^ (1 + random.nextInt(255)));
        return frame("no-card", b, 0, 0);
    }

    private String zeroLength() {
        return frame("zero-length", new byte[] {0, 0}, 0, 0);
    }

    private String endless() {
        // Declares more than is ever sent: the read after the last report runs out.
        int payload = 200 + random.nextInt(2000);
        return frame("endless", declared(payload, PER_REPORT * (1 + random.nextInt(2))), 0, 0);
    }

    private String ffffShort() {
        return frame("ffff-short", declared(0xFFFF, PER_REPORT * (1 + random.nextInt(3))), 0, 0);
    }

    private String validCardWithOddTrack1() {
        // A well-formed frame whose track 1 is near the parser's thresholds.
        String[] t1s = {"%B" + "1".repeat(19) + "^A/B^2512101?", "%B1234^" + "N".repeat(26) + "^2512101?",
                "%B1234^^2512101?", "%A1234^X^2512101?", "%B1234^X^2512?", "%B%B%B%B^^^^????", "%", "?%B",
                "%B" + "9".repeat(18) + "^" + "Z".repeat(25) + "^" + "7".repeat(200) + "?"};
        byte[] t1 = bytes(t1s[random.nextInt(t1s.length)]);
        boolean raw = !Quendrax.getDecodeData();
        byte[] body = new byte[(raw ? 0 : 4) + 3 * (raw ? 1 : 2) + t1.length];
        int at = raw ? 0 : 4;
        if (!raw) body[at++] = 0x30;
        body[at++] = (byte) t1.length;
        System.arraycopy(t1, 0, body, at, t1.length);
        byte[] b = new byte[4 + body.length];
        b[0] = (byte) ((b.length - 2) >> 8);
        b[1] = (byte) (b.length - 2);
        b[2] = 0x41;
        b[3] = 'Y';
        System.arraycopy(body, 0, b, 4, body.length);
        return frame("odd-track1", b, 0, 0);
    }
}
