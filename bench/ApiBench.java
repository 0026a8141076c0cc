import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.lang.reflect.Method;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Random;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.locks.LockSupport;
import java.util.function.LongUnaryOperator;
import quendrax.Card;
import quendrax.CardFields;
import quendrax.CardListener;
import quendrax.CardReader;
import quendrax.testkit.EmulatedReader;

/**
 * What one card costs through the event-style API against the natives of
 * Quendrax called directly. Prints "key value" lines.
 *
 *   java -cp quendrax.jar:quendrax-api.jar:quendrax-testkit.jar:BENCH ApiBench [runs [ms per run [swipes [cpu seconds [close cycles]]]]]
 *
 * 1. The Java side of one card: the take and the eight getters the API
 *    calls (three tracks, five parsed fields), made into a Card by the API
 *    (method handles held in static finals, the parse result from the
 *    API's own native, the check that the parsed fields are the card's,
 *    the Card's copies and the wipe of every fetched array), against the
 *    same nine natives called directly, and through
 *    java.lang.reflect.Method for comparison; then the take and the three
 *    tracks alone (parsing off), where the API adds its handles, the
 *    Card's copies and the wipe.
 *    The take runs on an empty queue (no card to copy), so the figures are
 *    the call path's own; a real take adds the library's copy and parse to
 *    both. Under run-with-reader the current card is first filled with a
 *    swiped card, so that the getters copy real tracks.
 * 1b. What Card.fields() costs per card: a Card made of the tracks above
 *    (sentinels stripped), its fields() (track 1 parsed, or with track 1
 *    empty, track 2), the masked number taken, and the card cleared
 *    (which clears the fields), against the same card made and cleared
 *    without fields(); the difference is the fields' cost.
 * 2. Under run-with-reader only, each of the following twice in this
 *    run, before (the card thread as it was: a look at the queues every
 *    20 ms, stood in for here by a thread that does just that around the
 *    API's own take) and after (CardReader as it is: the card thread waits
 *    in the library):
 *    - the time from a card being queued to the listener having it, p50
 *      and p99: a watcher thread spins on getDataCount and notes when the
 *      count rises, the listener notes when it has the card;
 *    - the swipe to card in hand, as the application sees it (median);
 *    - the card thread's CPU while no card comes;
 *    - open/close cycles with a card swiped every second cycle shortly
 *      before close(): the cards kept (queued, for the next reader) and
 *      the ones the emulator was told to discard; before is close() as it
 *      was, disabling the reader before stopping the loop.
 */
public final class ApiBench {
    static final String TRACK1 = "%B4111111111111111^CARDHOLDER/JANE Q^2812101000000000000000000000000000000?";
    static final String TRACK2 = ";4111111111111111=28121010000000000000?";
    static final String TRACK3 = ";011234567890123445=724724100000000000030300XXXX040400099010=************************==1=0000000000000000?";
    static final int NATIVES_PER_CARD = 9;

    static Object sink;

    static long direct(long cards) {
        long bytes = 0;
        for (long i = 0; i < cards; i++) {
            bytes += Quendrax.getNewCard();
            bytes += Quendrax.getTrack1Data().length;
            bytes += Quendrax.getTrack2Data().length;
            bytes += Quendrax.getTrack3Data().length;
            bytes += Quendrax.getAccountNumber().length;
            bytes += Quendrax.getFirstName().length;
            bytes += Quendrax.getExpirationDate().length;
            bytes += Quendrax.getServiceCode().length;
            bytes += Quendrax.getTrack1DiscretionaryData().length;
        }
        return bytes;
    }

    /** The take and the three tracks alone: the API's path for a card when parsing is off. */
    static long directTracks(long cards) {
        long bytes = 0;
        for (long i = 0; i < cards; i++) {
            bytes += Quendrax.getNewCard();
            bytes += Quendrax.getTrack1Data().length;
            bytes += Quendrax.getTrack2Data().length;
            bytes += Quendrax.getTrack3Data().length;
        }
        return bytes;
    }

    /** The API's own take (package-private): what its card thread runs for each card. */
    static final MethodHandle TAKE_CARD = takeCard();

    static MethodHandle takeCard() {
        try {
            java.lang.reflect.Method take = CardReader.class.getDeclaredMethod("takeCard", boolean.class, boolean.class);
            take.setAccessible(true);
            return MethodHandles.lookup().unreflect(take);
        } catch (ReflectiveOperationException e) {
            throw new IllegalStateException(e);
        }
    }

    /** Cards taken by the API, with its parsed fields or (parsing off) the tracks alone. */
    static long apiCards(long cards, boolean parsed) {
        long bytes = 0;
        try {
            for (long i = 0; i < cards; i++) {
                Card card = (Card) TAKE_CARD.invokeExact(parsed, false);
                sink = card;
                bytes += card.dataEventStatus();
            }
        } catch (Throwable t) {
            throw new IllegalStateException(t);
        }
        return bytes;
    }

    /** Card.unparsed (package-private): a card of these tracks, as the take makes it with parsing off. */
    static final MethodHandle UNPARSED = unparsed();

    static MethodHandle unparsed() {
        try {
            Method make = Card.class.getDeclaredMethod("unparsed", int.class, boolean.class, byte[].class,
                    byte[].class, byte[].class);
            make.setAccessible(true);
            return MethodHandles.lookup().unreflect(make);
        } catch (ReflectiveOperationException e) {
            throw new IllegalStateException(e);
        }
    }

    static byte[] stripped(String track) {
        return track.substring(1, track.length() - 1).getBytes(java.nio.charset.StandardCharsets.US_ASCII);
    }

    static final byte[] T1 = stripped(TRACK1), T2 = stripped(TRACK2), T3 = stripped(TRACK3), NONE = new byte[0];

    /** Cards made and cleared; with fields() read from track 1, or (track 1 empty) track 2, and its masked number. */
    static long cardsWithFields(long cards, int fields) {
        long n = 0;
        try {
            for (long i = 0; i < cards; i++) {
                byte[] track1 = fields == 2 ? NONE : T1;
                Card card = (Card) UNPARSED.invokeExact(0, false, track1, T2, T3);
                if (fields > 0) {
                    CardFields f = card.fields();
                    n += f.maskedAccountNumber().length;
                }
                card.clear();
                n += card.dataEventStatus();
            }
        } catch (Throwable t) {
            throw new IllegalStateException(t);
        }
        return n;
    }

    static void fieldsCost(int runs, long ms) {
        LongUnaryOperator[] paths = {c -> cardsWithFields(c, 0), c -> cardsWithFields(c, 1), c -> cardsWithFields(c, 2)};
        double[] ns = nsPerCard(paths, runs, ms);
        System.out.printf("card_made_and_cleared_ns %.1f%n", ns[0]);
        System.out.printf("fields_track1_ns_per_card %.1f%n", ns[1] - ns[0]);
        System.out.printf("fields_track2_ns_per_card %.1f%n", ns[2] - ns[0]);
    }

    static final Method[] REFLECTED = reflected();

    static Method[] reflected() {
        try {
            Class<?> q = Class.forName("Quendrax");
            String[] names = {"getNewCard", "getTrack1Data", "getTrack2Data", "getTrack3Data", "getAccountNumber",
                "getFirstName", "getExpirationDate", "getServiceCode", "getTrack1DiscretionaryData"};
            Method[] m = new Method[names.length];
            for (int i = 0; i < names.length; i++) m[i] = q.getMethod(names[i]);
            return m;
        } catch (ReflectiveOperationException e) {
            throw new IllegalStateException(e);
        }
    }

    static long reflection(long cards) {
        long bytes = 0;
        try {
            for (long i = 0; i < cards; i++) {
                bytes += (Integer) REFLECTED[0].invoke(null);
                for (int k = 1; k < REFLECTED.length; k++) bytes += ((byte[]) REFLECTED[k].invoke(null)).length;
            }
        } catch (ReflectiveOperationException e) {
            throw new IllegalStateException(e);
        }
        return bytes;
    }


    /**
     * Each path's median nanoseconds per card: every path calibrated to
     * about ms per run, warmed, then run in turn, runs times, interleaved so
     * that all paths meet the same noise.
     */
    static double[] nsPerCard(LongUnaryOperator[] paths, int runs, long ms) {
        long[] perRun = new long[paths.length];
        for (int p = 0; p < paths.length; p++) perRun[p] = Calibration.calibrate(paths[p], ms);
        for (int w = 0; w < 3; w++) {
            for (int p = 0; p < paths.length; p++) paths[p].applyAsLong(perRun[p]);
        }
        List<List<Double>> ns = new ArrayList<List<Double>>();
        for (int p = 0; p < paths.length; p++) ns.add(new ArrayList<Double>());
        for (int r = 0; r < runs; r++) {
            for (int p = 0; p < paths.length; p++) {
                long t0 = System.nanoTime();
                paths[p].applyAsLong(perRun[p]);
                ns.get(p).add((System.nanoTime() - t0) / (double) perRun[p]);
            }
        }
        double[] medians = new double[paths.length];
        for (int p = 0; p < paths.length; p++) medians[p] = median(ns.get(p));
        return medians;
    }

    static double median(List<Double> v) {
        List<Double> s = new ArrayList<Double>(v);
        Collections.sort(s);
        int n = s.size();
        return n % 2 == 1 ? s.get(n / 2) : (s.get(n / 2 - 1) + s.get(n / 2)) / 2;
    }

    static void callPath(int runs, long ms) {
        LongUnaryOperator[] paths = {ApiBench::direct, c -> apiCards(c, true), ApiBench::reflection,
            ApiBench::directTracks, c -> apiCards(c, false)};
        String[] names = {"direct", "api", "reflection", "direct_tracks_only", "api_tracks_only"};
        double[] ns = nsPerCard(paths, runs, ms);
        System.out.printf("card_bytes %d%n", Quendrax.getTrack1Data().length + Quendrax.getTrack2Data().length
                + Quendrax.getTrack3Data().length);
        for (int p = 0; p < paths.length; p++) {
            System.out.printf("%s_ns_per_card %.1f%n", names[p], ns[p]);
        }
        System.out.printf("api_to_direct %.2f%n", ns[1] / ns[0]);
        System.out.printf("reflection_to_direct %.2f%n", ns[2] / ns[0]);
        System.out.printf("api_to_direct_tracks_only %.2f%n", ns[4] / ns[3]);
        System.out.printf("natives_per_card %d%n", NATIVES_PER_CARD);
    }

    static void fillCurrentCard(EmulatedReader reader) throws Exception {
        if (Quendrax.OpenMSRUsb(reader.productId(), reader.vendorId()) != 0) throw new IllegalStateException("no reader");
        try {
            Quendrax.setParseDecodeData(true);
            Quendrax.setDeviceEnable(true);
            reader.swipe(TRACK1, TRACK2, TRACK3);
            long deadline = System.nanoTime() + 10_000_000_000L;
            while (Quendrax.getDataCount() == 0) {
                if (System.nanoTime() > deadline) throw new IllegalStateException("the card never arrived");
                Thread.sleep(5);
            }
            Quendrax.getNewCard();
        } finally {
            Quendrax.setDeviceEnable(false);
            Quendrax.CloseMSRUsb();
        }
    }

    /** Returns right after the reader loop has sent its next poll. */
    static void afterNextPoll(EmulatedReader reader) throws Exception {
        if (!reader.awaitCounter("polls", reader.counter("polls") + 1, 10000)) throw new IllegalStateException("no poll");
    }

    /** Swipe to card in hand, in ms, each swipe 20 ms after a poll went out. */
    static List<Double> directSwipes(EmulatedReader reader, int swipes) throws Exception {
        List<Double> ms = new ArrayList<Double>();
        if (Quendrax.OpenMSRUsb(reader.productId(), reader.vendorId()) != 0) throw new IllegalStateException("no reader");
        try {
            Quendrax.setDeviceEnable(true);
            for (int i = 0; i < swipes; i++) {
                afterNextPoll(reader);
                LockSupport.parkNanos(20_000_000L);
                long t0 = System.nanoTime();
                reader.swipe("", TRACK2, "");
                while (Quendrax.getDataCount() == 0) LockSupport.parkNanos(50_000);
                Quendrax.getNewCard();
                Quendrax.getTrack2Data();
                ms.add((System.nanoTime() - t0) / 1e6);
            }
        } finally {
            Quendrax.setDeviceEnable(false);
            Quendrax.CloseMSRUsb();
        }
        return ms;
    }

    /** A started reader with a listener: CardReader itself, or the card thread as it was. */
    interface Delivery extends AutoCloseable {
        @Override
        void close();
    }

    /**
     * The card thread as it was before it waited in the library: a look at
     * the queues every 20 ms, the API's own take when there is a card.
     */
    static Delivery polling(EmulatedReader reader, CardListener listener) {
        if (Quendrax.OpenMSRUsb(reader.productId(), reader.vendorId()) != 0) throw new IllegalStateException("no reader");
        Quendrax.setDeviceEnable(true);
        final boolean[] stop = {false};
        Thread t = new Thread(() -> {
            try {
                while (!stop[0]) {
                    if (Quendrax.getDataCount() > 0) {
                        listener.onCard((Card) TAKE_CARD.invokeExact(false, false));
                    } else {
                        LockSupport.parkNanos(POLL_NANOS);
                    }
                }
            } catch (Throwable e) {
                throw new IllegalStateException(e);
            }
        }, "polling-20ms");
        t.setDaemon(true);
        t.start();
        return new Delivery() {
            @Override
            public void close() {
                stop[0] = true;
                try {
                    t.join();
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
                Quendrax.setDeviceEnable(false);
                Quendrax.CloseMSRUsb();
            }
        };
    }

    static final long POLL_NANOS = 20_000_000L;

    static Delivery open(boolean before, EmulatedReader reader, CardListener listener) throws Exception {
        if (before) return polling(reader, listener);
        CardReader open = CardReader.open(reader.productId(), reader.vendorId(), CardReader.Options.defaults(), listener);
        return open::close;
    }

    /** What one block of swipes measured: queued to listener, and swipe to listener, in ms. */
    static final class Swipes {
        final List<Double> queuedToListener = new ArrayList<Double>();
        final List<Double> swipeToListener = new ArrayList<Double>();
        int missed;  // cards the watcher never saw queued
        // The first card after each open, apart: the card thread's code is
        // still interpreted then (a fresh thread in a fresh JVM's first blocks).
        final List<Double> firstAfterOpen = new ArrayList<Double>();

        void addAll(Swipes o) {
            queuedToListener.addAll(o.queuedToListener);
            swipeToListener.addAll(o.swipeToListener);
            missed += o.missed;
            firstAfterOpen.addAll(o.firstAfterOpen);
        }
    }

    static Swipes deliveredSwipes(boolean before, EmulatedReader reader, int swipes) throws Exception {
        Swipes out = new Swipes();
        LinkedBlockingQueue<Long> arrivals = new LinkedBlockingQueue<Long>();
        AtomicLong queuedAt = new AtomicLong();
        final boolean[] stop = {false};
        Thread watcher = new Thread(() -> {
            boolean was = false;
            while (!stop[0]) {
                boolean queued = Quendrax.getDataCount() > 0;
                if (queued && !was) queuedAt.compareAndSet(0, System.nanoTime());
                was = queued;
                Thread.onSpinWait();
            }
        }, "watcher");
        watcher.setDaemon(true);
        watcher.start();
        Delivery open = open(before, reader, card -> arrivals.add(System.nanoTime()));
        try {
            for (int i = 0; i < swipes; i++) {
                afterNextPoll(reader);
                LockSupport.parkNanos(20_000_000L);
                queuedAt.set(0);
                long t0 = System.nanoTime();
                reader.swipe("", TRACK2, "");
                Long at = arrivals.poll(10, TimeUnit.SECONDS);
                if (at == null) throw new IllegalStateException("the card never arrived");
                long q = queuedAt.get();
                if (q == 0) {
                    out.missed++;
                } else if (i == 0) {
                    out.firstAfterOpen.add((at - q) / 1e6);
                } else {
                    out.queuedToListener.add((at - q) / 1e6);
                }
                out.swipeToListener.add((at - t0) / 1e6);
            }
        } finally {
            open.close();
            stop[0] = true;
            watcher.join();
        }
        return out;
    }

    static double percentile(List<Double> v, double p) {
        List<Double> s = new ArrayList<Double>(v);
        Collections.sort(s);
        return s.get(Math.min(s.size() - 1, (int) Math.ceil(p / 100 * s.size()) - 1));
    }

    static Thread threadNamed(String name) {
        for (Thread t : Thread.getAllStackTraces().keySet()) {
            if (t.getName().equals(name)) return t;
        }
        throw new IllegalStateException("no thread " + name);
    }

    /** The card thread's CPU while no card comes, in % of a core over the window. */
    static double idleCpu(boolean before, EmulatedReader reader, double seconds) throws Exception {
        ThreadMXBean threads = ManagementFactory.getThreadMXBean();
        Delivery open = open(before, reader, card -> {});
        try {
            Thread.sleep(3000);  // past the interpreter
            @SuppressWarnings("deprecation")  // Thread.threadId() is Java 19 and later
            long id = threadNamed(before ? "polling-20ms" : CardReader.THREAD_NAME).getId();
            long cpu0 = threads.getThreadCpuTime(id), t0 = System.nanoTime();
            Thread.sleep((long) (seconds * 1000));
            return 100.0 * (threads.getThreadCpuTime(id) - cpu0) / (System.nanoTime() - t0);
        } finally {
            open.close();
        }
    }

    /**
     * Open/close cycles of CardReader with a card swiped every second cycle
     * 50 to 300 ms before close(); before: close() as it was (the reader
     * disabled first, then the loop stopped). Returns {cards swiped, kept,
     * discarded}; the kept ones are then taken off the queue.
     */
    static long[] closeCycles(boolean before, EmulatedReader reader, int cycles) throws Exception {
        Random random = new Random(7);
        AtomicLong delivered = new AtomicLong();
        long discards = reader.counter("discards");
        Quendrax.ClearInput();
        long swiped = 0;
        for (int i = 0; i < cycles; i++) {
            CardReader open = CardReader.open(reader.productId(), reader.vendorId(), CardReader.Options.defaults(),
                    card -> delivered.incrementAndGet());
            if (i % 2 == 1) {
                afterNextPoll(reader);
                reader.swipe("", TRACK2, "");
                swiped++;
                Thread.sleep(50 + random.nextInt(251));
            }
            if (before) Quendrax.setDeviceEnable(false);
            open.close();
        }
        // A card the reader had not handed over yet comes now: not lost either.
        CardReader last = CardReader.open(reader.productId(), reader.vendorId(), CardReader.Options.defaults(),
                card -> delivered.incrementAndGet());
        Thread.sleep(1000);
        last.close();
        long discarded = reader.counter("discards") - discards;
        long kept = delivered.get() + Quendrax.getDataCount();
        Quendrax.ClearInput();
        return new long[] {swiped, kept, discarded};
    }

    public static void main(String[] args) throws Exception {
        int runs = args.length > 0 ? Integer.parseInt(args[0]) : 9;
        long ms = args.length > 1 ? Long.parseLong(args[1]) : 200;
        int swipes = args.length > 2 ? Integer.parseInt(args[2]) : 30;
        double cpuSeconds = args.length > 3 ? Double.parseDouble(args[3]) : 10;
        int cycles = args.length > 4 ? Integer.parseInt(args[4]) : 100;

        EmulatedReader reader = EmulatedReader.isAvailable() ? EmulatedReader.fromEnvironment() : null;
        try {
            if (reader != null) fillCurrentCard(reader);
            System.out.printf("current_card %s%n", reader != null ? "filled" : "empty");
            callPath(runs, ms);
            fieldsCost(runs, ms);
            if (reader == null) return;

            // Blocks of each, alternating, so that a change of machine load meets all three.
            List<Double> direct = new ArrayList<Double>();
            Swipes[] modes = {new Swipes(), new Swipes()};  // before, after
            int block = Math.max(1, swipes / 5);
            while (direct.size() < swipes) {
                direct.addAll(directSwipes(reader, block));
                for (int m = 0; m < 2; m++) modes[m].addAll(deliveredSwipes(m == 0, reader, block));
            }
            System.out.printf("swipes_each %d%n", direct.size());
            System.out.printf("swipe_to_card_direct_ms median %.1f%n", median(direct));
            String[] names = {"before_polling_20ms", "after_waiting"};
            for (int m = 0; m < 2; m++) {
                Swipes w = modes[m];
                System.out.printf("%s_queued_to_listener_ms p50 %.3f p99 %.3f max %.3f (of %d; %d not seen queued)%n",
                        names[m], percentile(w.queuedToListener, 50), percentile(w.queuedToListener, 99),
                        percentile(w.queuedToListener, 100), w.queuedToListener.size(), w.missed);
                System.out.printf("%s_first_card_after_open_ms median %.3f max %.3f (of %d, not in the above)%n",
                        names[m], median(w.firstAfterOpen), percentile(w.firstAfterOpen, 100), w.firstAfterOpen.size());
                System.out.printf("%s_swipe_to_listener_ms median %.1f (direct +%.1f)%n", names[m],
                        median(w.swipeToListener), median(w.swipeToListener) - median(direct));
            }
            for (int m = 0; m < 2; m++) {
                System.out.printf("%s_card_thread_idle_cpu_percent %.4f (over %.0f s)%n", names[m],
                        idleCpu(m == 0, reader, cpuSeconds), cpuSeconds);
            }
            String[] closes = {"before_disable_then_close", "after_close_then_disable"};
            for (int m = 0; m < 2; m++) {
                long[] c = closeCycles(m == 0, reader, cycles);
                System.out.printf("%s_cycles %d cards %d kept %d discarded %d%n", closes[m], cycles, c[0], c[1], c[2]);
            }
        } finally {
            if (reader != null) reader.close();
        }
    }
}
