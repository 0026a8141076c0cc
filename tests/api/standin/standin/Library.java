package standin;

import java.nio.charset.StandardCharsets;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Deque;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * A stand-in for the native library, behind the stand-ins of Quendrax and
 * quendrax.ApiNatives that come first on the class path of the tests that
 * use it (CTest api_stand_in): two queues, a current card, the connection
 * and the event count with a real wait, as the library keeps them; and
 * what a test wants to see: every array the getters handed out, a getter
 * that throws at its n-th call, the waits the API made.
 */
public final class Library {
    /** A getter's field in a card: tracks 1 to 3, then the parsed fields. */
    static final String[] GETTERS = {"getTrack1Data", "getTrack2Data", "getTrack3Data", "getAccountNumber",
        "getFirstName", "getExpirationDate", "getServiceCode", "getTrack1DiscretionaryData"};

    private static final Deque<byte[][]> cards = new ArrayDeque<byte[][]>();
    private static final Deque<Integer> parseResults = new ArrayDeque<Integer>();
    private static final Deque<byte[]> track4 = new ArrayDeque<byte[]>();
    private static byte[][] current = new byte[GETTERS.length][0];
    private static int currentParse = 1;
    private static byte[] currentTrack4 = new byte[0];
    private static long events, appended, reconnects, cardsBeforeChange;
    private static final List<long[]> changes = new ArrayList<long[]>();  // {state, cards before}; serial = index + 1
    private static int state;  // 0 closed, 1 connected, 2 searching
    private static boolean enabled;
    private static final List<byte[]> handedOut = new ArrayList<byte[]>();
    private static final Map<String, Integer> calls = new HashMap<String, Integer>();
    private static String failing;
    private static int failingCall;
    private static int waits;
    private static int opens, openFailures;

    private Library() {}

    static byte[] ascii(String s) {
        return s.getBytes(StandardCharsets.US_ASCII);
    }

    private static void event() {
        events++;
        Library.class.notifyAll();
    }

    public static synchronized void reset() {
        cards.clear();
        parseResults.clear();
        track4.clear();
        handedOut.clear();
        calls.clear();
        failing = null;
        waits = 0;
        opens = 0;
        openFailures = 0;
    }

    /** The next n opens find no reader. */
    public static synchronized void failOpens(int n) {
        openFailures = n;
    }

    /** The opens tried since the reset. */
    public static synchronized int opens() {
        return opens;
    }

    /** Queues a card: tracks 1 to 3, then the fields the take leaves (account, name, date, service code, discretionary). */
    public static synchronized void swipe(int parseResult, String... fields) {
        byte[][] card = new byte[GETTERS.length][0];
        for (int i = 0; i < fields.length; i++) card[i] = ascii(fields[i]);
        cards.add(card);
        parseResults.add(parseResult);
        appended++;
        event();
    }

    /** Queues a track-4 record as the natives give it: its bytes, then a zero byte. */
    public static synchronized void swipeTrack4(String data) {
        track4.add(Arrays.copyOf(ascii(data), data.length() + 1));
        event();
    }

    private static void change(int to) {
        state = to;
        cardsBeforeChange = appended;
        changes.add(new long[] {to, appended});
        event();
    }

    public static synchronized void unplug() {
        if (state == 1) change(2);
    }

    public static synchronized void plug() {
        if (state != 2) return;
        reconnects++;
        change(1);
    }

    /** The getter's n-th call from now (1 the next) throws an OutOfMemoryError, as a failed NewByteArray leaves one. */
    public static synchronized void failAt(String getter, int nth) {
        failing = getter;
        failingCall = (calls.containsKey(getter) ? calls.get(getter) : 0) + nth;
    }

    /** Every array the getters returned, as they are now. */
    public static synchronized List<byte[]> handedOut() {
        return new ArrayList<byte[]>(handedOut);
    }

    /** How many waits for an event the API began. */
    public static synchronized int waits() {
        return waits;
    }

    public static synchronized boolean enabled() {
        return enabled;
    }

    // ------------------------------------------------------------- Quendrax

    public static synchronized int open() {
        opens++;
        if (openFailures > 0) {
            openFailures--;
            return 1;
        }
        change(1);
        return 0;
    }

    /** As the library: a close with no reader open changes nothing. */
    public static synchronized int close() {
        if (state == 0) return 0;
        change(0);
        return 1;
    }

    public static synchronized void setEnabled(boolean value) {
        enabled = value;
    }

    public static synchronized int dataCount() {
        return cards.size();
    }

    public static synchronized int track4Count() {
        return track4.size();
    }

    public static synchronized int newCard() {
        if (!cards.isEmpty()) {
            current = cards.poll();
            currentParse = parseResults.poll();
        }
        return current[0].length | current[1].length << 8 | current[2].length << 16;
    }

    public static synchronized int newTrack4() {
        if (!track4.isEmpty()) currentTrack4 = track4.poll();
        return currentTrack4.length << 24;
    }

    private static byte[] handOut(String getter, byte[] data) {
        int n = (calls.containsKey(getter) ? calls.get(getter) : 0) + 1;
        calls.put(getter, n);
        if (getter.equals(failing) && n == failingCall) throw new OutOfMemoryError("stand-in: " + getter + " fails");
        byte[] copy = data.clone();
        handedOut.add(copy);
        return copy;
    }

    public static synchronized byte[] field(String getter) {
        return handOut(getter, current[Arrays.asList(GETTERS).indexOf(getter)]);
    }

    public static synchronized byte[] track4() {
        return handOut("getTrack4Data", currentTrack4);
    }

    // ------------------------------------------------------ quendrax.ApiNatives

    public static synchronized long eventCount() {
        return events;
    }

    public static synchronized long awaitEvent(long seen, int timeoutMillis) {
        waits++;
        long deadline = System.nanoTime() + timeoutMillis * 1_000_000L;
        try {
            for (long left; events == seen && (left = deadline - System.nanoTime()) > 0;) {
                Library.class.wait(Math.max(1, left / 1_000_000L));
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        return events;
    }

    public static synchronized void connection(long[] out) {
        out[0] = state;
        out[1] = reconnects;
        out[2] = cardsBeforeChange;
        out[3] = changes.size();
    }

    /**
     * Only the last 16 changes are kept, as in the library once the cards
     * queued after the older ones have left its queue: the card thread's
     * way for changes no longer kept.
     */
    public static synchronized boolean change(long serial, long[] out) {
        if (serial < 1 || serial > changes.size() || serial <= changes.size() - 16) return false;
        System.arraycopy(changes.get((int) serial - 1), 0, out, 0, 2);
        return true;
    }

    public static synchronized long cardsAppended() {
        return appended;
    }

    public static synchronized int parseResult() {
        return currentParse;
    }
}
