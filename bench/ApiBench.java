import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.lang.reflect.Method;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.LockSupport;
import java.util.function.LongUnaryOperator;
import quendrax.Card;
import quendrax.CardReader;
import quendrax.testkit.EmulatedReader;

/**
 * What one card costs through the event-style API against the natives of
 * Quendrax called directly. Prints "key value" lines.
 *
 *   java -cp quendrax.jar:quendrax-api.jar:quendrax-testkit.jar:BENCH ApiBench [runs [ms per run [swipes [cpu seconds]]]]
 *
 * 1. The Java side of one card: the take and the eight getters the API
 *    calls (three tracks, five parsed fields), made into a Card by the API
 *    (method handles held in static finals, and the check that the parsed
 *    fields are the card's), against the same nine natives called
 *    directly, and through java.lang.reflect.Method for comparison; then
 *    the take and the three tracks alone (parsing off), where the API adds
 *    only its handles and the Card.
 *    The take runs on an empty queue (no card to copy), so the figures are
 *    the call path's own; a real take adds the library's copy and parse to
 *    both. Under run-with-reader the current card is first filled with a
 *    swiped card, so that the getters copy real tracks.
 * 2. Under run-with-reader only: the delay the card thread adds, from the
 *    moment a swipe is queued to the moment the application has the card:
 *    swipes made at the same point of the reader's poll cycle, seen by a
 *    direct poll of getDataCount every 50 us and by a CardListener; and the
 *    card thread's CPU while no card comes, beside a thread that only
 *    sleeps as long.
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
            java.lang.reflect.Method take = CardReader.class.getDeclaredMethod("takeCard", boolean.class);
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
                Card card = (Card) TAKE_CARD.invokeExact(parsed);
                sink = card;
                bytes += card.dataEventStatus();
            }
        } catch (Throwable t) {
            throw new IllegalStateException(t);
        }
        return bytes;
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
        long[] perRun = new long[paths.length];
        for (int p = 0; p < paths.length; p++) perRun[p] = Calibration.calibrate(paths[p], ms);
        for (int w = 0; w < 3; w++) {
            for (int p = 0; p < paths.length; p++) paths[p].applyAsLong(perRun[p]);
        }
        List<List<Double>> ns = new ArrayList<List<Double>>();
        for (int p = 0; p < paths.length; p++) ns.add(new ArrayList<Double>());
        for (int r = 0; r < runs; r++) {  // interleaved, so that all paths meet the same noise
            for (int p = 0; p < paths.length; p++) {
                long t0 = System.nanoTime();
                paths[p].applyAsLong(perRun[p]);
                ns.get(p).add((System.nanoTime() - t0) / (double) perRun[p]);
            }
        }
        double direct = median(ns.get(0));
        System.out.printf("card_bytes %d%n", Quendrax.getTrack1Data().length + Quendrax.getTrack2Data().length
                + Quendrax.getTrack3Data().length);
        for (int p = 0; p < paths.length; p++) {
            System.out.printf("%s_ns_per_card %.1f%n", names[p], median(ns.get(p)));
        }
        System.out.printf("api_to_direct %.2f%n", median(ns.get(1)) / direct);
        System.out.printf("reflection_to_direct %.2f%n", median(ns.get(2)) / direct);
        System.out.printf("api_to_direct_tracks_only %.2f%n", median(ns.get(4)) / median(ns.get(3)));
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

    static List<Double> apiSwipes(EmulatedReader reader, int swipes) throws Exception {
        List<Double> ms = new ArrayList<Double>();
        LinkedBlockingQueue<Long> arrivals = new LinkedBlockingQueue<Long>();
        CardReader open = CardReader.open(reader.productId(), reader.vendorId(), CardReader.Options.defaults(),
                card -> arrivals.add(System.nanoTime()));
        try {
            for (int i = 0; i < swipes; i++) {
                afterNextPoll(reader);
                LockSupport.parkNanos(20_000_000L);
                long t0 = System.nanoTime();
                reader.swipe("", TRACK2, "");
                Long at = arrivals.poll(10, TimeUnit.SECONDS);
                if (at == null) throw new IllegalStateException("the card never arrived");
                ms.add((at - t0) / 1e6);
            }
        } finally {
            open.close();
        }
        return ms;
    }

    static Thread cardThread() {
        for (Thread t : Thread.getAllStackTraces().keySet()) {
            if (t.getName().equals(CardReader.THREAD_NAME)) return t;
        }
        throw new IllegalStateException("no card thread");
    }

    /**
     * The card thread's CPU while no card comes, beside a thread that only
     * sleeps as long as the card thread does between looks (the cost of
     * waking up at all, which on a virtual machine is most of it), both
     * measured over the same window.
     */
    static void idleCpu(EmulatedReader reader, double seconds) throws Exception {
        java.lang.reflect.Field idle = CardReader.class.getDeclaredField("IDLE_NANOS");
        idle.setAccessible(true);
        final long idleNanos = idle.getLong(null);
        Thread sleeper = new Thread(() -> {
            while (true) LockSupport.parkNanos(idleNanos);
        }, "sleeper");
        sleeper.setDaemon(true);
        sleeper.start();
        ThreadMXBean threads = ManagementFactory.getThreadMXBean();
        CardReader open = CardReader.open(reader.productId(), reader.vendorId(), CardReader.Options.defaults(), card -> {});
        try {
            Thread.sleep(5000);  // past the interpreter: the card thread's handles are compiled
            @SuppressWarnings("deprecation")  // Thread.threadId() is Java 19 and later
            long card = cardThread().getId(), bare = sleeper.getId();
            long card0 = threads.getThreadCpuTime(card), bare0 = threads.getThreadCpuTime(bare), t0 = System.nanoTime();
            Thread.sleep((long) (seconds * 1000));
            long wall = System.nanoTime() - t0;
            double cardPercent = 100.0 * (threads.getThreadCpuTime(card) - card0) / wall;
            double barePercent = 100.0 * (threads.getThreadCpuTime(bare) - bare0) / wall;
            System.out.printf("card_thread_idle_ms %d%n", idleNanos / 1_000_000);
            System.out.printf("card_thread_idle_cpu_percent %.4f%n", cardPercent);
            System.out.printf("bare_sleeper_cpu_percent %.4f%n", barePercent);
            System.out.printf("card_thread_own_work_percent %.4f%n", cardPercent - barePercent);
            System.out.printf("idle_window_s %.1f%n", wall / 1e9);
        } finally {
            open.close();
        }
    }

    public static void main(String[] args) throws Exception {
        int runs = args.length > 0 ? Integer.parseInt(args[0]) : 9;
        long ms = args.length > 1 ? Long.parseLong(args[1]) : 200;
        int swipes = args.length > 2 ? Integer.parseInt(args[2]) : 30;
        double cpuSeconds = args.length > 3 ? Double.parseDouble(args[3]) : 10;

        EmulatedReader reader = EmulatedReader.isAvailable() ? EmulatedReader.fromEnvironment() : null;
        try {
            if (reader != null) fillCurrentCard(reader);
            System.out.printf("current_card %s%n", reader != null ? "filled" : "empty");
            callPath(runs, ms);
            if (reader == null) return;

            // Blocks of each, alternating, so that a change of machine load meets both.
            List<Double> direct = new ArrayList<Double>(), api = new ArrayList<Double>();
            int block = Math.max(1, swipes / 5);
            while (direct.size() < swipes) {
                direct.addAll(directSwipes(reader, block));
                api.addAll(apiSwipes(reader, block));
            }
            double d = median(direct), a = median(api);
            Collections.sort(direct);
            Collections.sort(api);
            System.out.printf("swipes_each %d%n", direct.size());
            System.out.printf("swipe_to_card_direct_ms median %.1f min %.1f max %.1f%n", d, direct.get(0),
                    direct.get(direct.size() - 1));
            System.out.printf("swipe_to_card_api_ms median %.1f min %.1f max %.1f%n", a, api.get(0), api.get(api.size() - 1));
            System.out.printf("api_added_latency_ms %.1f%n", a - d);
            idleCpu(reader, cpuSeconds);
        } finally {
            if (reader != null) reader.close();
        }
    }
}
