import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.time.YearMonth;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Set;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicReference;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import quendrax.Card;
import quendrax.CardFields;
import quendrax.CardListener;
import quendrax.CardReader;
import quendrax.testkit.EmulatedReader;
import quendrax.testkit.EmulatedReader.Command;

/**
 * The event-style API and the test kit against each other, as an
 * application's test would use them: under run-with-reader, with the FUSE
 * node here and the kernel's hidraw through uhid in the QEMU guest.
 */
class CardReaderWithEmulatorTest {
    static final String TRACK1 = "%B4111111111111111^DOE/JOHN A^2812101123456789?";
    static final String TRACK2 = ";4111111111111111=28121011234567890?";
    static final String TRACK3 = ";0114111111111111111=2812?";

    static EmulatedReader reader;
    CardReader open;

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
        reader.reset();
        Quendrax.ClearInput();
        while (Quendrax.getT4DataCount() > 0) Quendrax.getT4NewCard();
    }

    @AfterEach
    void closeReader() {
        if (open != null) open.close();
    }

    /** What the listener received, and on which threads. */
    static class Recorder implements CardListener {
        final BlockingQueue<Card> cards = new LinkedBlockingQueue<Card>();
        final BlockingQueue<byte[]> track4 = new LinkedBlockingQueue<byte[]>();
        final BlockingQueue<String> connection = new LinkedBlockingQueue<String>();
        final Set<String> threads = ConcurrentHashMap.newKeySet();

        @Override
        public void onCard(Card card) {
            threads.add(Thread.currentThread().getName());
            cards.add(card);
        }

        @Override
        public void onTrack4(byte[] data) {
            threads.add(Thread.currentThread().getName());
            track4.add(data);
        }

        @Override
        public void onConnectionLost() {
            threads.add(Thread.currentThread().getName());
            connection.add("lost");
        }

        @Override
        public void onConnectionBack() {
            threads.add(Thread.currentThread().getName());
            connection.add("back");
        }

        String nextChange() throws InterruptedException {
            String change = connection.poll(10, TimeUnit.SECONDS);
            assertNotNull(change, "no change of the connection within 10 s");
            return change;
        }

        Card next() throws InterruptedException {
            Card card = cards.poll(10, TimeUnit.SECONDS);
            assertNotNull(card, "no card within 10 s");
            return card;
        }
    }

    CardReader open(CardReader.Options options, CardListener listener) throws Exception {
        open = CardReader.open(reader.productId(), reader.vendorId(), options, listener);
        return open;
    }

    static String ascii(byte[] b) {
        return new String(b, StandardCharsets.US_ASCII);
    }

    static String strip(String track) {
        return track.substring(1, track.length() - 1);
    }

    static Thread cardThread() {
        for (Thread t : Thread.getAllStackTraces().keySet()) {
            if (t.getName().equals(CardReader.THREAD_NAME)) return t;
        }
        return null;
    }

    static void awaitNoCardThread() throws InterruptedException {
        Thread t = cardThread();
        if (t != null) t.join(5000);
        assertNull(cardThread(), "the card thread still runs");
    }

    static Stream<Arguments> optionsAndWhatTheLibraryGets() {
        CardReader.Options d = CardReader.Options.defaults();
        return Stream.of(
                Arguments.of(d, "sentinels=false parse=false decode=true tracks=7", Command.Kind.POLL),
                Arguments.of(d.withSentinels(true).withParsing(true).withRawData(true).withTracks(5).withAutoDisable(true),
                        "sentinels=true parse=true decode=false tracks=5", Command.Kind.RAW_POLL));
    }

    @ParameterizedTest
    @MethodSource("optionsAndWhatTheLibraryGets")
    void openSetsTheLibraryUpAndEnablesTheReader(CardReader.Options options, String settings, Command.Kind poll)
            throws Exception {
        // The opposite of what is expected first, so that nothing left over passes.
        boolean rawExpected = poll == Command.Kind.RAW_POLL;
        Quendrax.setTransmitSentinels(!rawExpected);
        Quendrax.setParseDecodeData(!rawExpected);
        Quendrax.setDecodeData(rawExpected);
        Quendrax.setTracksToRead(3);
        open(options, new Recorder());
        assertEquals(settings, "sentinels=" + Quendrax.getTransmitSentinels() + " parse=" + Quendrax.getParseDecodeData()
                + " decode=" + Quendrax.getDecodeData() + " tracks=" + Quendrax.getTracksToRead());
        assertTrue(open.isEnabled());
        assertTrue(reader.awaitCounter("polls", 2, 5000));
        List<Command> commands = reader.commandsReceived();
        assertEquals(Command.Kind.INIT, commands.get(0).kind(), commands.toString());
        assertEquals(poll, commands.get(1).kind(), commands.toString());
        open.close();
        assertFalse(Quendrax.getDeviceEnable());
        assertThrows(IllegalStateException.class, () -> open.setEnabled(true));
    }

    @Test
    void aCardAndATrack4RecordReachTheListenerWholeOnTheCardThread() throws Exception {
        Recorder got = new Recorder();
        open(CardReader.Options.defaults().withParsing(true), got);
        reader.swipe(TRACK1, TRACK2, TRACK3);
        Card card = got.next();
        assertEquals(strip(TRACK1) + "|" + strip(TRACK2) + "|" + strip(TRACK3),
                ascii(card.track1()) + "|" + ascii(card.track2()) + "|" + ascii(card.track3()));
        assertEquals("4111111111111111|DOE/JOHN A|2812|101|123456789", ascii(card.accountNumber()) + "|" + ascii(card.name())
                + "|" + ascii(card.expirationDate()) + "|" + ascii(card.serviceCode()) + "|" + ascii(card.discretionaryData()));
        assertEquals((TRACK3.length() - 2) << 16 | (TRACK2.length() - 2) << 8 | (TRACK1.length() - 2), card.dataEventStatus());
        CardFields fields = card.fields();  // from the tracks as delivered, sentinels stripped
        assertEquals("TRACK1 ************1111 101 2028-12 DOE/JOHN/A", fields.source() + " "
                + new String(fields.maskedAccountNumber()) + " " + fields.serviceCode().digits() + " "
                + fields.expiration() + " " + new String(fields.surname()) + "/" + new String(fields.firstName()) + "/"
                + new String(fields.middleInitial()));

        reader.swipeTrack4(";9876543210?");
        byte[] track4 = got.track4.poll(10, TimeUnit.SECONDS);
        assertNotNull(track4, "no track-4 record within 10 s");
        assertEquals("9876543210?", ascii(track4));
        assertEquals(Collections.singleton(CardReader.THREAD_NAME), got.threads);
    }

    @Test
    void aCardWhoseTrack1StopsParsingCarriesNoFieldsOfTheCardBefore() throws Exception {
        Recorder got = new Recorder();
        open(CardReader.Options.defaults().withParsing(true).withSentinels(true), got);
        reader.swipe(TRACK1, TRACK2, "");
        String stops = "%B5555555555554444^ROE/JANE^2812?";  // too short after the name for a service code
        reader.swipe(stops, "", "");
        Card first = got.next();
        assertEquals("4111111111111111", ascii(first.accountNumber()));
        assertTrue(first.track1Parsed());
        Card second = got.next();
        assertEquals(stops, ascii(second.track1()));
        assertFalse(second.track1Parsed());
        assertEquals(Card.SHORT_FIELDS, second.parseResult());
        assertEquals("||||", ascii(second.accountNumber()) + "|" + ascii(second.name()) + "|"
                + ascii(second.expirationDate()) + "|" + ascii(second.serviceCode()) + "|" + ascii(second.discretionaryData()));
        // What the card says is read from its own track 1 all the same, as
        // far as it goes (sentinels kept).
        CardFields fields = second.fields();
        assertEquals("TRACK1 5555555555554444 2028-12 null", fields.source() + " "
                + new String(fields.accountNumber()) + " " + fields.expiration() + " " + fields.serviceCode());
        // What the API guards against: the library still holds the first
        // card's service code beside the second card's account number.
        assertEquals("5555555555554444 101", ascii(Quendrax.getAccountNumber()) + " " + ascii(Quendrax.getServiceCode()));
    }

    @Test
    void cardsArriveInOrderAndAListenerThatThrowsDoesNotStopThem() throws Exception {
        List<Throwable> reported = Collections.synchronizedList(new ArrayList<Throwable>());
        Thread.UncaughtExceptionHandler before = Thread.getDefaultUncaughtExceptionHandler();
        Thread.setDefaultUncaughtExceptionHandler((t, e) -> reported.add(e));
        try {
            Recorder got = new Recorder();
            open(CardReader.Options.defaults().withParsing(true), card -> {
                got.onCard(card);
                int n = Integer.parseInt(ascii(card.accountNumber()).substring(12));
                if (n % 3 == 0) throw new IllegalStateException("listener fails at card " + n);
                if (n == 7) throw new AssertionError("listener fails at card 7");
            });
            int cards = 10;
            for (int i = 0; i < cards; i++) {
                reader.swipe(String.format("%%B411111111111%04d^CARD/NUMBER %02d^2812101%03d?", i, i, i), "", "");
            }
            for (int i = 0; i < cards; i++) {
                assertEquals(String.format("411111111111%04d", i), ascii(got.next().accountNumber()));
            }
            // Cards 0, 3, 6, 9 and 7; the last one is reported after the card was recorded.
            long deadline = System.nanoTime() + 5_000_000_000L;
            while (reported.size() < 5 && System.nanoTime() < deadline) Thread.sleep(10);
            assertEquals(5, reported.size(), reported.toString());
        } finally {
            Thread.setDefaultUncaughtExceptionHandler(before);
        }
    }

    @Test
    void onlyOneReaderIsOpenAtATime() throws Exception {
        Recorder first = new Recorder();
        CardReader a = open(CardReader.Options.defaults(), first);
        IllegalStateException refused = assertThrows(IllegalStateException.class,
                () -> CardReader.open(reader.productId(), reader.vendorId(), CardReader.Options.defaults(), new Recorder()));
        assertTrue(refused.getMessage().contains("open already"), refused.getMessage());
        reader.swipe(TRACK1, "", "");
        first.next();  // the first reader was left as it was
        a.close();
        Recorder second = new Recorder();
        open(CardReader.Options.defaults(), second);
        reader.swipe("", TRACK2, "");
        assertEquals(strip(TRACK2), ascii(second.next().track2()));
        assertTrue(first.cards.isEmpty());
    }

    @Test
    void closeIsBoundedWithABlockedListenerAndASilentReaderAndTakesNothingAfter() throws Exception {
        CountDownLatch entered = new CountDownLatch(1);
        CountDownLatch release = new CountDownLatch(1);
        Recorder got = new Recorder();
        open(CardReader.Options.defaults(), card -> {
            got.onCard(card);
            entered.countDown();
            try {
                release.await();
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        });
        reader.swipe(TRACK1, "", "");
        reader.swipe("", TRACK2, "");
        assertTrue(entered.await(10, TimeUnit.SECONDS));
        long deadline = System.nanoTime() + 10_000_000_000L;
        while (Quendrax.getDataCount() < 1 && System.nanoTime() < deadline) Thread.sleep(10);
        assertEquals(1, Quendrax.getDataCount());
        reader.silent();
        assertTrue(reader.awaitCounter("polls", reader.counter("polls") + 1, 5000));

        long t0 = System.nanoTime();
        open.close();
        double seconds = (System.nanoTime() - t0) / 1e9;
        System.out.printf("close with a blocked listener and a silent reader: %.2f s%n", seconds);
        assertTrue(seconds < 1 + 3.5 + 3, "close took " + seconds + " s");  // listener wait + library close + margin
        assertEquals(1, Quendrax.getDataCount(), "a card was taken after close");
        release.countDown();
        awaitNoCardThread();
        assertEquals(1, got.cards.size());
    }

    @Test
    void autoDisableTakesOneCardUntilTheReaderIsEnabledAgain() throws Exception {
        Recorder got = new Recorder();
        open(CardReader.Options.defaults().withAutoDisable(true).withSentinels(true), got);
        reader.swipe(TRACK1, "", "");
        got.next();
        assertFalse(open.isEnabled());
        long discards = reader.counter("discards");
        reader.swipe("", TRACK2, "");
        assertTrue(reader.awaitCounter("discards", discards + 1, 5000));
        List<Command> commands = reader.commandsReceived();
        assertEquals(Command.Kind.DISCARD, commands.get(commands.size() - 1).kind(), commands.toString());
        open.setEnabled(true);
        reader.swipe("", "", TRACK3);
        assertEquals(TRACK3, ascii(got.next().track3()));
        assertTrue(got.cards.isEmpty());
    }

    @Test
    void aListenerMayCloseItsReader() throws Exception {
        AtomicReference<CardReader> self = new AtomicReference<CardReader>();
        CountDownLatch closed = new CountDownLatch(1);
        self.set(open(CardReader.Options.defaults(), card -> {
            self.get().close();
            closed.countDown();
        }));
        reader.swipe(TRACK1, "", "");
        assertTrue(closed.await(10, TimeUnit.SECONDS));
        awaitNoCardThread();
        Recorder next = new Recorder();
        open(CardReader.Options.defaults(), next);
        reader.swipe(TRACK1, "", "");
        next.next();
    }

    @Test
    void theReaderUnpluggedAndPluggedBackGoesOnDeliveringAndTheListenerHearsOfBoth() throws Exception {
        Recorder got = new Recorder();
        open(CardReader.Options.defaults(), got);
        assertNotNull(reader.node());
        assertTrue(open.isConnected());
        long inits = reader.counter("inits");
        reader.swipe("", TRACK2, "");
        got.next();
        reader.unplug();
        assertNull(reader.node());
        assertEquals("lost", got.nextChange());
        assertFalse(open.isConnected());
        reader.plug();
        assertNotNull(reader.node());
        assertEquals("back", got.nextChange());
        assertTrue(open.isConnected());
        assertTrue(reader.awaitCounter("inits", inits + 1, 10000));
        reader.swipe(TRACK1, "", "");
        assertArrayEquals(strip(TRACK1).getBytes(StandardCharsets.US_ASCII), got.next().track1());
        assertTrue(got.connection.isEmpty(), got.connection.toString());
        assertEquals(Collections.singleton(CardReader.THREAD_NAME), got.threads);
        open.close();
        assertFalse(open.isConnected());
    }

    // A listener held on its first card while the reader is unplugged and
    // plugged back 12 times, a card swiped before each unplug: once let go
    // it hears every card and every loss and return in the order they
    // happened, however many changes came while it was held.
    @Test
    void aListenerFarBehindHearsTheChangesInOrderWithTheCards() throws Exception {
        final int cycles = 12;
        List<String> heard = Collections.synchronizedList(new ArrayList<String>());
        CountDownLatch held = new CountDownLatch(1);
        CountDownLatch release = new CountDownLatch(1);
        CardListener listener = new CardListener() {
            @Override
            public void onCard(Card card) {
                String track2 = new String(card.track2(), StandardCharsets.US_ASCII);
                int separator = track2.indexOf('=');
                heard.add("card " + track2.substring(separator + 1, separator + 3));
                held.countDown();
                try {
                    release.await(120, TimeUnit.SECONDS);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }

            @Override
            public void onConnectionLost() {
                heard.add("lost");
            }

            @Override
            public void onConnectionBack() {
                heard.add("back");
            }
        };
        open(CardReader.Options.defaults(), listener);
        List<String> expected = new ArrayList<String>();
        try {
            for (int i = 0; i <= cycles; i++) {
                String n = String.format("%02d", i);
                long cards = Quendrax.getDataCount();
                reader.swipe("", ";4111111111111111=" + n + "121011234567890?", "");
                expected.add("card " + n);
                if (i == 0) {
                    assertTrue(held.await(10, TimeUnit.SECONDS), "the first card did not reach the listener");
                    continue;
                }
                assertTrue(awaitTrue(() -> Quendrax.getDataCount() == cards + 1), "card " + n + " was not queued");
                long inits = reader.counter("inits");
                reader.unplug();
                assertTrue(awaitTrue(() -> !open.isConnected()), "the loss was not seen");
                reader.plug();
                assertTrue(reader.awaitCounter("inits", inits + 1, 10000));
                assertTrue(awaitTrue(() -> open.isConnected()), "the return was not seen");
                expected.add("lost");
                expected.add("back");
            }
        } finally {
            release.countDown();
        }
        assertTrue(awaitTrue(() -> heard.size() >= expected.size()), heard.toString());
        assertEquals(expected, new ArrayList<String>(heard));
    }

    interface Condition {
        boolean holds() throws Exception;
    }

    static boolean awaitTrue(Condition c) throws Exception {
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
        while (!c.holds()) {
            if (System.nanoTime() > end) return false;
            Thread.sleep(10);
        }
        return true;
    }

    // A card the reader hands over while close() runs stays in the
    // library's queue (the loop stops before the reader is disabled), for
    // the next reader opened: swipes at several points of the poll cycle
    // before each close, none discarded, all delivered in order (each to
    // the reader open when it was taken; one listener hears them all).
    @Test
    void aCardSwipedAsTheReaderClosesIsKeptForTheNextReader() throws Exception {
        long discards = reader.counter("discards");
        int cards = 8;
        Recorder got = new Recorder();
        for (int i = 0; i < cards; i++) {
            open(CardReader.Options.defaults(), got);
            assertTrue(reader.awaitCounter("polls", reader.counter("polls") + 1, 5000));
            reader.swipe("", String.format(";%d=2812?", i), "");
            Thread.sleep(25L * i);
            open.close();
            open = null;
        }
        assertEquals(discards, reader.counter("discards"), "cards discarded by close()");
        open(CardReader.Options.defaults(), got);
        for (int i = 0; i < cards; i++) assertEquals(String.format("%d=2812", i), ascii(got.next().track2()));
    }

    // A till that starts before its reader is plugged in: open returns at
    // once, the card thread looks for the reader, and the first connection
    // is heard as a return; then cards as ever.
    @Test
    void aReaderOpenedBeforeItIsPluggedInIsFoundAndReadsCards() throws Exception {
        reader.unplug();
        assertNull(reader.node());
        long inits = reader.counter("inits");
        Recorder got = new Recorder();
        open(CardReader.Options.defaults().withParsing(true).withWaitForReader(true), got);
        assertFalse(open.isConnected());
        Thread.sleep(1200);  // the card thread looks meanwhile, and finds nothing
        assertFalse(open.isConnected());
        assertTrue(got.connection.isEmpty(), got.connection.toString());
        reader.plug();
        assertEquals("back", got.nextChange());
        assertTrue(open.isConnected());
        assertTrue(reader.awaitCounter("inits", inits + 1, 10000));
        reader.swipe(TRACK1, TRACK2, "");
        Card card = got.next();
        CardFields fields = card.fields();
        assertEquals("4111111111111111", new String(fields.accountNumber()));
        assertTrue(fields.luhnValid());
        assertFalse(fields.isExpired(YearMonth.of(2028, 12)));
        assertTrue(got.connection.isEmpty(), got.connection.toString());
        assertEquals(Collections.singleton(CardReader.THREAD_NAME), got.threads);
    }

    @Test
    void aSilentReaderDeliversNothingUntilItSpeaksAgain() throws Exception {
        Recorder got = new Recorder();
        open(CardReader.Options.defaults(), got);
        assertTrue(reader.awaitCounter("polls", 1, 5000));
        reader.silent();
        reader.swipe(TRACK1, "", "");
        assertNull(got.cards.poll(1, TimeUnit.SECONDS));
        reader.speak();
        got.next();  // after the exchange that met the silence has run out (3 s)
    }
}
