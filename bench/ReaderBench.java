import java.io.File;
import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.Random;
import java.util.concurrent.locks.LockSupport;
import quendrax.testkit.EmulatedReader;

/**
 * The reader as Java sees it, through the real library and the emulated
 * reader of run-with-reader. Prints "key value" lines.
 *
 *   ReaderBench latency SWIPES LONG_SWIPES
 *       Swipe-to-queue: from the moment the emulator is told to swipe (it
 *       takes the control command) to the getDataCount increase. SWIPES one-report cards at swipe moments
 *       spread evenly over the poll cycle (p50, p99); then LONG_SWIPES
 *       cards of one, two and three input reports, each swiped at the same
 *       point of the cycle, for the cost of every further report.
 *   ReaderBench cpu SECONDS
 *       Process CPU over SECONDS while the library polls a reader that
 *       answers "no card".
 *   ReaderBench idle SECONDS
 *       The same figure for a JVM that has loaded the library and does
 *       nothing: the reference to run beside it.
 */
public final class ReaderBench {
    // With 65-byte input reports each report carries 64 frame bytes; the
    // decoded layout adds 14 bytes of header to the tracks.
    static final String ONE_REPORT = "|;4111111111111111=28121010000000000000?|";  // 53-byte frame
    static final String TWO_REPORTS = "%B4111111111111111^CARDHOLDER/JANE Q^2812101000000000000000000000000000000?"
            + "|;4111111111111111=28121010000000000000?|";  // 128-byte frame
    static final String THREE_REPORTS = TWO_REPORTS + ";0112345678901234456789012345678901234567890123456789012345678?";  // 188

    static double ms(long nanos) {
        return nanos / 1e6;
    }

    static double percentile(List<Double> values, double p) {
        List<Double> s = new ArrayList<>(values);
        Collections.sort(s);
        int i = (int) Math.ceil(p / 100.0 * s.size()) - 1;
        return s.get(Math.max(0, Math.min(s.size() - 1, i)));
    }

    /** The emulated reader run-with-reader started for this process, or null when there is none. */
    static EmulatedReader emulator() throws IOException {
        String path = System.getenv(EmulatedReader.CONTROL_VARIABLE);
        return path == null || path.isEmpty() ? null : EmulatedReader.fromEnvironment();
    }

    static long counter(EmulatedReader c, String name) throws Exception {
        for (String f : c.sendOk("counters").split("\\s+"))
            if (f.startsWith(name + "=")) return Long.parseLong(f.substring(name.length() + 1));
        throw new IllegalStateException("no counter " + name);
    }

    /** Returns right after the reader loop has written its next poll, with the emulator's poll count. */
    static long waitForNextPoll(EmulatedReader c) throws Exception {
        long polls = counter(c, "polls");
        String reply = c.sendOk("wait polls " + (polls + 1) + " 10000");
        return Long.parseLong(reply.substring(reply.indexOf("polls=") + 6).trim());
    }

    static void open(EmulatedReader c) throws Exception {
        int vendor = 0, product = 0;
        for (String f : c.sendOk("config").split("\\s+")) {
            if (f.startsWith("vendor=")) vendor = Integer.decode(f.substring(7));
            if (f.startsWith("product=")) product = Integer.decode(f.substring(8));
        }
        if (Quendrax.OpenMSRUsb(product, vendor) != 0) throw new IllegalStateException("the reader did not open");
    }

    /** Round trips of the "card" commands, for the report. */
    static final List<Double> commandTrips = new ArrayList<>();

    /**
     * One swipe: the time from the moment the emulator takes the swipe (the
     * middle of the control command's round trip) until Java sees one more
     * queued card.
     */
    static double swipe(EmulatedReader c, String tracks) throws Exception {
        int before = Quendrax.getDataCount();
        long t0 = System.nanoTime();
        c.sendOk("card " + tracks);
        long t1 = System.nanoTime();
        long told = t0 + (t1 - t0) / 2;
        long deadline = t0 + 10_000_000_000L;
        while (Quendrax.getDataCount() <= before) {
            if (System.nanoTime() > deadline) throw new IllegalStateException("the card never arrived");
            LockSupport.parkNanos(50_000);
        }
        double took = ms(System.nanoTime() - told);
        commandTrips.add(ms(t1 - t0));
        Quendrax.ClearInput();
        return took;
    }

    static void latency(int swipes, int longSwipes) throws Exception {
        try (EmulatedReader c = emulator()) {
            if (c == null) throw new IllegalStateException("run under run-with-reader");
            open(c);
            Quendrax.setDeviceEnable(true);
            Quendrax.setParseDecodeData(true);
            try {
                // The poll cycle, measured over ten polls of "no card" (after
                // one that warms up this path of the JVM).
                waitForNextPoll(c);
                long p0 = waitForNextPoll(c), t0 = System.nanoTime();
                for (int i = 0; i < 9; i++) waitForNextPoll(c);
                long p1 = waitForNextPoll(c);
                double cycle = ms(System.nanoTime() - t0) / (p1 - p0);

                // Swipe moments spread evenly over one cycle, in random order.
                // The cycle is re-estimated from the polls seen so far (the
                // moments right after a poll went out), so the spread follows
                // the cycle the swipes actually meet.
                List<Double> fractions = new ArrayList<>();
                for (int i = 0; i < swipes; i++) fractions.add((i + 0.5) / swipes);
                Collections.shuffle(fractions, new Random(7));
                List<Double> lat = new ArrayList<>();
                StringBuilder samples = new StringBuilder();
                long firstPoll = -1, firstAt = 0, lastPoll = 0, lastAt = 0;
                double estimate = cycle;
                for (double fraction : fractions) {
                    long poll = waitForNextPoll(c);
                    long polled = System.nanoTime();
                    if (firstPoll < 0) {
                        firstPoll = poll;
                        firstAt = polled;
                    } else if (poll > firstPoll) {
                        estimate = ms(polled - firstAt) / (poll - firstPoll);
                    }
                    lastPoll = poll;
                    lastAt = polled;
                    LockSupport.parkNanos((long) (fraction * estimate * 1e6));
                    double phase = ms(System.nanoTime() - polled);
                    double took = swipe(c, ONE_REPORT);
                    lat.add(took);
                    samples.append(String.format("%.2f %.2f%n", phase, took));
                }
                String samplesFile = System.getenv("QUENDRAX_BENCH_SAMPLES");
                if (samplesFile != null)
                    Files.write(new File(samplesFile).toPath(), samples.toString().getBytes(StandardCharsets.US_ASCII));
                double sweepCycle = lastPoll > firstPoll ? ms(lastAt - firstAt) / (lastPoll - firstPoll) : cycle;

                // Long cards, swiped 20 ms after a poll went out, so each
                // waits the same part of a cycle and only the reports differ.
                String[] cards = {ONE_REPORT, TWO_REPORTS, THREE_REPORTS};
                double[] byReports = new double[cards.length];
                for (int k = 0; k < cards.length; k++) {
                    List<Double> l = new ArrayList<>();
                    for (int i = 0; i < longSwipes; i++) {
                        waitForNextPoll(c);
                        LockSupport.parkNanos(20_000_000L);
                        l.add(swipe(c, cards[k]));
                    }
                    byReports[k] = percentile(l, 50);
                }

                System.out.printf("poll_cycle_ms %.2f%n", cycle);
                System.out.printf("poll_cycle_during_swipes_ms %.2f%n", sweepCycle);
                System.out.printf("swipes %d%n", swipes);
                System.out.printf("latency_p50_ms %.1f%n", percentile(lat, 50));
                System.out.printf("latency_p99_ms %.1f%n", percentile(lat, 99));
                System.out.printf("latency_max_ms %.1f%n", percentile(lat, 100));
                System.out.printf("latency_min_ms %.1f%n", percentile(lat, 0));
                System.out.printf("swipe_command_round_trip_ms %.2f%n", percentile(commandTrips, 50));
                for (int k = 0; k < cards.length; k++)
                    System.out.printf("synced_latency_%d_reports_ms %.1f%n", k + 1, byReports[k]);
                System.out.printf("extra_per_report_ms %.1f%n", (byReports[2] - byReports[0]) / 2);
                System.out.printf("extra_second_report_ms %.1f%n", byReports[1] - byReports[0]);
                System.out.printf("extra_third_report_ms %.1f%n", byReports[2] - byReports[1]);
            } finally {
                Quendrax.CloseMSRUsb();
            }
        }
    }

    /**
     * CPU time of all live threads of this process, from the scheduler's
     * nanosecond accounting (/proc/self/task/N/schedstat); the JVM's own
     * process CPU figure counts whole 10 ms ticks, too coarse for 0.1 %.
     */
    static double processCpuMs() {
        File[] tasks = new File("/proc/self/task").listFiles();
        if (tasks == null)
            return ((com.sun.management.OperatingSystemMXBean) ManagementFactory.getOperatingSystemMXBean())
                    .getProcessCpuTime() / 1e6;
        long ns = 0;
        for (File t : tasks) {
            try {
                String s = new String(Files.readAllBytes(new File(t, "schedstat").toPath()), StandardCharsets.US_ASCII);
                ns += Long.parseLong(s.trim().split("\\s+")[0]);
            } catch (IOException | RuntimeException gone) {
                // a thread that ended between the listing and the read
            }
        }
        return ns / 1e6;
    }

    static void cpu(double seconds, boolean poll) throws Exception {
        EmulatedReader c = poll ? emulator() : null;
        if (poll) {
            if (c == null) throw new IllegalStateException("run under run-with-reader");
            open(c);
        } else {
            Quendrax.getDataCount();  // the library loaded, nothing opened
        }
        processCpuMs();
        Thread.sleep(2000);  // start-up work of the JVM out of the window
        double cpu0 = processCpuMs();
        long t0 = System.nanoTime();
        Thread.sleep((long) (seconds * 1000));
        double cpu = processCpuMs() - cpu0;
        double wall = ms(System.nanoTime() - t0);
        if (poll) {
            Quendrax.CloseMSRUsb();
            c.close();
        }
        System.out.printf("jvm %s%n", poll ? "polling" : "idle");
        System.out.printf("cpu_percent %.4f%n", 100 * cpu / wall);
    }

    public static void main(String[] args) throws Exception {
        String mode = args.length > 0 ? args[0] : "";
        switch (mode) {
            case "latency":
                latency(Integer.parseInt(args[1]), Integer.parseInt(args[2]));
                break;
            case "cpu":
                cpu(Double.parseDouble(args[1]), true);
                break;
            case "idle":
                cpu(Double.parseDouble(args[1]), false);
                break;
            default:
                System.err.println("usage: ReaderBench latency SWIPES LONG_SWIPES | cpu SECONDS | idle SECONDS");
                System.exit(2);
        }
    }
}
