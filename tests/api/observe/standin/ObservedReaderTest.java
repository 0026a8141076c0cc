package standin;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import capture.CapturingLoggerFinder;
import java.lang.management.ManagementFactory;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import javax.management.MBeanAttributeInfo;
import javax.management.MBeanServer;
import javax.management.ObjectName;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import quendrax.Card;
import quendrax.CardListener;
import quendrax.CardReader;
import quendrax.CardReaderMXBean;

/**
 * What an open reader tells operations, over the stand-in library: the
 * records of the logger quendrax (caught by a System.LoggerFinder of the
 * tests' own, as an application routes them) and the platform MXBean.
 * Neither ever holds card data.
 */
class ObservedReaderTest extends StandinReaderTest {
    static final String TRACK1 = "B4111111111111111^DOE/JOHN A^2812101123456789";
    static final String ACCOUNT = "4111111111111111";
    static final MBeanServer SERVER = ManagementFactory.getPlatformMBeanServer();

    final ObjectName name;
    ObservedReaderTest() throws Exception {
        name = new ObjectName(CardReaderMXBean.OBJECT_NAME);
    }

    @BeforeEach
    void noRecordsYet() {
        CapturingLoggerFinder.clear();
    }

    /** What the listener heard: "card", "track4", "lost", "back"; it throws at the calls named in {@code throwAt}. */
    static class Heard implements CardListener {
        final BlockingQueue<String> events = new LinkedBlockingQueue<String>();
        final List<String> throwAt;

        Heard(String... throwAt) {
            this.throwAt = java.util.Arrays.asList(throwAt);
        }

        private void heard(String what) {
            events.add(what);
            // A message with card data in it, as a careless listener's may be: never logged.
            if (throwAt.contains(what)) throw new IllegalStateException("declined " + ACCOUNT);
        }

        @Override
        public void onCard(Card card) {
            card.clear();
            heard("card");
        }

        @Override
        public void onTrack4(byte[] data) {
            heard("track4");
        }

        @Override
        public void onConnectionLost() {
            heard("lost");
        }

        @Override
        public void onConnectionBack() {
            heard("back");
        }

        void expect(String what) throws InterruptedException {
            assertEquals(what, events.poll(10, TimeUnit.SECONDS));
        }
    }

    static void swipe() {
        Library.swipe(Card.PARSED, TRACK1, ACCOUNT + "=28121011234567890", "", ACCOUNT, "DOE/JOHN A", "2812", "101",
                "123456789");
    }

    static void assertNoCardData(List<String> texts) {
        for (String t : texts) {
            assertFalse(t.contains("4111") || t.contains("DOE") || t.contains("2812"), t);
        }
    }

    // Opened, lost, back and closed, at INFO, in order; the counts at the
    // close; nothing of the card.
    @Test
    void aReadersLifeIsLoggedAtInfoWithoutCardData() throws Exception {
        Heard heard = new Heard();
        open = CardReader.open(0x0001, 0x1209, CardReader.Options.defaults().withParsing(true), heard);
        swipe();
        heard.expect("card");
        Library.unplug();
        heard.expect("lost");
        Library.plug();
        heard.expect("back");
        open.close();
        List<String> records = CapturingLoggerFinder.records("quendrax");
        assertEquals(4, records.size(), records.toString());
        assertTrue(records.get(0).startsWith("INFO quendrax: opened the card reader 1209:0001 (Options[sentinels=false,"
                + " parsing=true"), records.toString());
        assertEquals("INFO quendrax: the card reader 1209:0001 is gone; the library looks for it by its IDs",
                records.get(1));
        assertEquals("INFO quendrax: the card reader 1209:0001 is back", records.get(2));
        assertEquals("INFO quendrax: closed the card reader 1209:0001 (1 cards and 0 track-4 records delivered,"
                + " 0 listener calls that threw)", records.get(3));
    }

    // Each listener method that throws is one WARNING naming the method and
    // the throwable's class, never its message; delivery goes on, and the
    // MXBean counts them.
    @Test
    void aListenerThatThrowsIsAWarningByClassAndCounted() throws Exception {
        Heard heard = new Heard("card", "track4", "lost", "back");
        open = CardReader.open(0x0001, 0x1209, CardReader.Options.defaults().withParsing(true), heard);
        swipe();
        heard.expect("card");
        Library.swipeTrack4("a" + ACCOUNT);
        heard.expect("track4");
        Library.unplug();
        heard.expect("lost");
        Library.plug();
        heard.expect("back");
        swipe();
        heard.expect("card");
        // The listener is heard before it throws: the last failure is counted,
        // logged and reported only once it has returned.
        for (long end = System.nanoTime() + 10_000_000_000L; reported.size() < 5 && System.nanoTime() < end;) {
            Thread.sleep(10);
        }
        assertEquals(5, reported.size(), reported.toString());
        assertEquals(5L, SERVER.getAttribute(name, "ListenerFailures"));
        List<String> warnings = new ArrayList<String>();
        for (String r : CapturingLoggerFinder.records("quendrax")) {
            if (r.startsWith("WARNING ")) warnings.add(r);
        }
        assertEquals(5, warnings.size(), warnings.toString());
        String[] methods = {"onCard", "onTrack4", "onConnectionLost", "onConnectionBack", "onCard"};
        for (int i = 0; i < methods.length; i++) {
            assertEquals("WARNING quendrax: the CardListener's " + methods[i] + " threw java.lang.IllegalStateException;"
                    + " it goes to the thread's uncaught-exception handler, and delivery goes on", warnings.get(i));
        }
        assertNoCardData(CapturingLoggerFinder.records("quendrax"));
    }

    // Registered at the open with its IDs, counts and the library's;
    // connected as the library says; unregistered at the close, and again
    // for the next reader. No attribute holds card data.
    @Test
    void theMXBeanLivesWhileTheReaderIsOpen() throws Exception {
        assertFalse(SERVER.isRegistered(name));
        Heard heard = new Heard();
        open = CardReader.open(0x0001, 0x1209, CardReader.Options.defaults().withParsing(true), heard);
        assertTrue(SERVER.isRegistered(name));
        assertEquals("1209:0001", SERVER.getAttribute(name, "UsbId"));
        assertEquals(0x1209, SERVER.getAttribute(name, "VendorId"));
        assertEquals(0x0001, SERVER.getAttribute(name, "ProductId"));
        assertEquals(true, SERVER.getAttribute(name, "Connected"));
        assertEquals("stand-in", SERVER.getAttribute(name, "LibraryVersion"));
        assertEquals("unknown", SERVER.getAttribute(name, "LibraryFile"));  // no libQuendrax.so mapped
        swipe();
        swipe();
        heard.expect("card");
        heard.expect("card");
        Library.swipeTrack4("a" + ACCOUNT);
        heard.expect("track4");
        Library.unplug();
        heard.expect("lost");
        assertEquals(false, SERVER.getAttribute(name, "Connected"));
        Library.plug();
        heard.expect("back");
        assertEquals(2L, SERVER.getAttribute(name, "CardsDelivered"));
        assertEquals(1L, SERVER.getAttribute(name, "Track4RecordsDelivered"));
        assertEquals(1L, SERVER.getAttribute(name, "Reconnects"));
        assertEquals(0L, SERVER.getAttribute(name, "ListenerFailures"));
        assertEquals(true, SERVER.getAttribute(name, "Connected"));
        List<String> values = new ArrayList<String>();
        for (MBeanAttributeInfo a : SERVER.getMBeanInfo(name).getAttributes()) {
            values.add(a.getName() + "=" + SERVER.getAttribute(name, a.getName()));
        }
        assertEquals(10, values.size(), values.toString());
        assertNoCardData(values);
        open.close();
        open = null;
        assertFalse(SERVER.isRegistered(name));

        // The next reader starts from nothing, though the library's counts go on.
        open = CardReader.open(0x0001, 0x1209, CardReader.Options.defaults(), new Heard());
        assertNotNull(SERVER.getMBeanInfo(name));
        assertEquals(0L, SERVER.getAttribute(name, "CardsDelivered"));
        assertEquals(0L, SERVER.getAttribute(name, "Reconnects"));
    }
}
