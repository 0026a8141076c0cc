package standin;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;
import quendrax.Card;
import quendrax.CardListener;
import quendrax.CardReader;

/**
 * The card thread of CardReader over the stand-in library: what it does
 * when a take fails, how it tells the connection's changes among the
 * cards, that it wipes what it fetched, and that it waits rather than looks.
 */
class CardThreadTest extends StandinReaderTest {
    static final String TRACK1 = "B4111111111111111^DOE/JOHN A^2812101123456789";
    static final String[] PARSED = {TRACK1, "4111111111111111=28121011234567890", "", "4111111111111111",
        "DOE/JOHN A", "2812", "101", "123456789"};

    /** Everything the listener heard, in order: "card N" (the account's last digit, or track 1's length), "track4 X", "lost", "back". */
    static class Heard implements CardListener {
        final BlockingQueue<String> events = new LinkedBlockingQueue<String>();
        final BlockingQueue<Card> cards = new LinkedBlockingQueue<Card>();

        @Override
        public void onCard(Card card) {
            cards.add(card);
            events.add("card " + new String(card.track2(), StandardCharsets.US_ASCII));
        }

        @Override
        public void onTrack4(byte[] data) {
            events.add("track4 " + new String(data, StandardCharsets.US_ASCII));
        }

        @Override
        public void onConnectionLost() {
            events.add("lost");
        }

        @Override
        public void onConnectionBack() {
            events.add("back");
        }

        String next() throws InterruptedException {
            String e = events.poll(10, TimeUnit.SECONDS);
            assertNotNull(e, "nothing heard within 10 s");
            return e;
        }
    }

    // Holds the card thread in each onCard until the latch opens, so that
    // what comes meanwhile waits behind it.
    static class HeldAfterEachCard extends Heard {
        private final CountDownLatch latch;

        HeldAfterEachCard(CountDownLatch latch) {
            this.latch = latch;
        }

        @Override
        public void onCard(Card card) {
            super.onCard(card);
            try {
                latch.await();
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
    }

    CardReader open(CardReader.Options options, CardListener listener) throws Exception {
        open = CardReader.open(1, 2, options, listener);
        return open;
    }

    static void swipe(String name) {
        Library.swipe(Card.NOT_PARSED, "", name, "");
    }

    // A take that throws (a getter's array could not be made) loses that
    // card or record alone: the failure goes to the thread's handler, as a
    // listener's does, and the ones after it arrive.
    @ParameterizedTest
    @ValueSource(strings = {"getTrack2Data", "getServiceCode", "getTrack4Data"})
    void aTakeThatThrowsIsReportedAndDeliveryGoesOn(String getter) throws Exception {
        Heard heard = new Heard();
        open(CardReader.Options.defaults().withParsing(true), heard);
        Library.failAt(getter, 2);
        boolean track4 = getter.equals("getTrack4Data");
        for (String n : new String[] {"1", "2", "3"}) {
            if (track4) {
                Library.swipeTrack4(n);
            } else {
                Library.swipe(Card.PARSED, TRACK1, n, "", "4111111111111111", "DOE/JOHN A", "2812", "101", "123456789");
            }
        }
        String kind = track4 ? "track4 " : "card ";
        assertEquals(kind + "1", heard.next());
        assertEquals(kind + "3", heard.next());
        assertEquals(1, reported.size(), reported.toString());
        assertTrue(reported.get(0) instanceof OutOfMemoryError, reported.toString());
        assertTrue(open.isEnabled());
        // Every array fetched for the failed take was wiped as well.
        for (byte[] b : Library.handedOut()) assertArrayEquals(new byte[b.length], b);
    }

    // Cards swiped before an unplug reach the listener before the loss,
    // however far behind the listener is; the return, then the cards after it.
    @Test
    void theConnectionsChangesComeInOrderWithTheCards() throws Exception {
        CountDownLatch release = new CountDownLatch(1);
        Heard heard = new HeldAfterEachCard(release);
        open(CardReader.Options.defaults(), heard);
        assertTrue(open.isConnected());
        swipe("a");
        assertEquals("card a", heard.next());  // the listener now holds the thread
        swipe("b");
        swipe("c");
        Library.unplug();
        assertFalse(open.isConnected());
        Library.plug();
        release.countDown();
        for (String e : new String[] {"card b", "card c", "lost", "back"}) assertEquals(e, heard.next());
        swipe("d");
        assertEquals("card d", heard.next());
        Library.unplug();
        assertEquals("lost", heard.next());
        assertFalse(open.isConnected());
        Library.plug();
        assertEquals("back", heard.next());
        swipe("e");
        assertEquals("card e", heard.next());
        assertTrue(open.isConnected());

        // Several changes with cards between them while the listener is
        // behind: each card between the changes it came between.
        CountDownLatch hold = new CountDownLatch(1);
        open.close();
        Heard held = new HeldAfterEachCard(hold);
        open(CardReader.Options.defaults(), held);
        swipe("f");
        assertEquals("card f", held.next());
        swipe("g");
        Library.unplug();
        Library.plug();
        swipe("h");
        Library.unplug();
        Library.plug();
        Library.unplug();
        swipe("i");  // (a stand-in may: the library queues no card while the reader is gone)
        hold.countDown();
        for (String e : new String[] {"card g", "lost", "back", "card h", "lost", "back", "lost", "card i"}) {
            assertEquals(e, held.next());
        }
        open.close();
        assertFalse(open.isConnected());
    }

    // The Card keeps copies; every array the natives gave is wiped once the
    // card is built, the parse result comes with it, and clear() wipes the card.
    @Test
    void whatTheApiFetchedIsWipedAndTheCardIsItsOwn() throws Exception {
        Heard heard = new Heard();
        open(CardReader.Options.defaults().withParsing(true), heard);
        Library.swipe(Card.PARSED, PARSED);
        Library.swipe(Card.SHORT_FIELDS, "B5555555555554444^ROE/JANE^2812", "", "", "5555555555554444", "ROE/JANE",
                "2812", "101", "123456789");
        Card whole = heard.cards.poll(10, TimeUnit.SECONDS);
        Card stopped = heard.cards.poll(10, TimeUnit.SECONDS);
        assertNotNull(stopped);
        List<byte[]> fetched = Library.handedOut();
        assertEquals(16, fetched.size());
        for (byte[] b : fetched) assertArrayEquals(new byte[b.length], b);

        assertTrue(whole.track1Parsed());
        assertEquals(Card.PARSED, whole.parseResult());
        assertEquals("4111111111111111", new String(whole.accountNumberChars()));
        assertEquals(TRACK1, new String(whole.track1Chars()));
        assertFalse(stopped.track1Parsed());
        assertEquals(Card.SHORT_FIELDS, stopped.parseResult());
        assertEquals(0, stopped.accountNumber().length + stopped.name().length + stopped.serviceCode().length);
    }

    // A reader opened before it is there: open returns at once, the card
    // thread looks for it until it is found, the listener hears the first
    // connection as a return (after a card an earlier reader left queued),
    // and then the cards as ever.
    @Test
    void aReaderThatIsNotThereYetIsLookedForUntilItIsFound() throws Exception {
        Library.failOpens(2);
        swipe("left");
        Heard heard = new Heard();
        open(CardReader.Options.defaults().withWaitForReader(true), heard);
        assertTrue(open.isEnabled());
        assertEquals("card left", heard.next());
        assertEquals("back", heard.next());
        assertEquals(3, Library.opens());
        assertTrue(open.isConnected());
        swipe("x");
        assertEquals("card x", heard.next());
        Library.unplug();
        assertEquals("lost", heard.next());
    }

    // It looks at the library's pace, not in a spin, and close() ends the
    // looking: no open after it, nothing heard, the card thread gone.
    @Test
    void closeEndsTheLookingForAReaderThatNeverCame() throws Exception {
        Library.failOpens(Integer.MAX_VALUE);
        Heard heard = new Heard();
        open(CardReader.Options.defaults().withWaitForReader(true), heard);
        assertFalse(open.isConnected());
        Thread.sleep(2000);
        int opens = Library.opens();
        assertTrue(opens >= 2 && opens <= 6, "opens tried in 2 s, one each 500 ms: " + opens);
        open.close();
        Thread thread = null;
        for (Thread t : Thread.getAllStackTraces().keySet()) {
            if (t.getName().equals(CardReader.THREAD_NAME)) thread = t;
        }
        if (thread != null) thread.join(5000);
        assertFalse(thread != null && thread.isAlive(), "the card thread still runs");
        int after = Library.opens();
        Thread.sleep(700);
        assertEquals(after, Library.opens());
        assertTrue(heard.events.isEmpty(), heard.events.toString());
        assertFalse(open.isConnected());
        assertFalse(open.isEnabled());
    }

    // Idle, the card thread sleeps in the library's wait (one wait, ended
    // only by its time-out or an event), and a card ends that wait.
    @Test
    void anIdleCardThreadWaitsInTheLibrary() throws Exception {
        Heard heard = new Heard();
        open(CardReader.Options.defaults(), heard);
        Thread.sleep(500);
        int waits = Library.waits();
        assertTrue(waits >= 1 && waits <= 2, "waits while idle for 0.5 s: " + waits);
        swipe("x");
        assertEquals("card x", heard.next());
    }
}
