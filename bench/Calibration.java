import java.util.function.LongUnaryOperator;

/** Sizing a benchmark's runs, shared by the Java benchmarks. */
final class Calibration {
    private Calibration() {}

    /** How many iterations of `run` take about `ms` milliseconds, found by doubling. */
    static long calibrate(LongUnaryOperator run, long ms) {
        long n = 1000;
        while (true) {
            long t0 = System.nanoTime();
            run.applyAsLong(n);
            long took = System.nanoTime() - t0;
            if (took > ms * 1_000_000L / 4) return Math.max(1, n * ms * 1_000_000L / took);
            n *= 2;
        }
    }
}
