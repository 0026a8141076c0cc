import java.util.Arrays;
import quendrax.testkit.EmulatedReader;

/**
 * The byte-array getter path: each of the fourteen getters called again
 * and again from one thread, beside its JNI floor (floor0 to floor13,
 * natives of the benchmark's own in jni_floor.c, loaded from the path in
 * the system property quendrax.bench.floor: each only creates an array of
 * the getter's length and fills it, as any getter must), in batches taken in
 * turn so that both see the same noise; medians of the runs. Also, for
 * information, the same fourteen arrays copied in plain Java (no native
 * can come near a JIT-inlined copy). Prints "key value" lines.
 *
 * Under run-with-reader the current card is first filled with one card and
 * one track-4 record swiped on the emulated reader; otherwise the getters
 * run on the empty card the library starts with.
 *
 *   java -Djava.library.path=BUILD/native -Dquendrax.bench.floor=BUILD/bench/libquendrax_jni_floor.so \
 *       -cp CLASSES GetterBench [runs] [ms per batch]
 */
public final class GetterBench {
    static final String[] GETTERS = {
        "getTrack1Data",
        "getTrack2Data",
        "getTrack3Data",
        "getTrack4Data",
        "getTrack1DiscretionaryData",
        "getTrack2DiscretionaryData",
        "getAccountNumber",
        "getExpirationDate",
        "getTitle",
        "getFirstName",
        "getMiddleInitial",
        "getSurname",
        "getSuffix",
        "getServiceCode"
    };
    static final int COUNT = GETTERS.length;

    static final String TRACK1 = "%B4111111111111111^CARDHOLDER/JANE Q^2812101000000000000000000000000000000?";
    static final String TRACK2 = ";4111111111111111=28121010000000000000?";
    static final String TRACK3 = ";011234567890123445=724724100000000000030300XXXX040400099010=************************==1=0000000000000000?";
    static final String TRACK4 = "0123456789ABCDEF0123456789";

    /** Where every result goes, so that no array can be optimised away. */
    static byte[] sink;

    static {
        System.load(System.getProperty("quendrax.bench.floor"));
    }

    /** The floor natives return a new array holding the bytes given here. */
    static native void holdFloor(int field, byte[] bytes);

    static native byte[] floor0();
    static native byte[] floor1();
    static native byte[] floor2();
    static native byte[] floor3();
    static native byte[] floor4();
    static native byte[] floor5();
    static native byte[] floor6();
    static native byte[] floor7();
    static native byte[] floor8();
    static native byte[] floor9();
    static native byte[] floor10();
    static native byte[] floor11();
    static native byte[] floor12();
    static native byte[] floor13();

    /** n calls of getter i; the bytes they returned. */
    static long getter(int i, long n) {
        long b = 0;
        switch (i) {
            case 0: for (long r = 0; r < n; r++) b += (sink = Quendrax.getTrack1Data()).length; break;
            case 1: for (long r = 0; r < n; r++) b += (sink = Quendrax.getTrack2Data()).length; break;
            case 2: for (long r = 0; r < n; r++) b += (sink = Quendrax.getTrack3Data()).length; break;
            case 3: for (long r = 0; r < n; r++) b += (sink = Quendrax.getTrack4Data()).length; break;
            case 4: for (long r = 0; r < n; r++) b += (sink = Quendrax.getTrack1DiscretionaryData()).length; break;
            case 5: for (long r = 0; r < n; r++) b += (sink = Quendrax.getTrack2DiscretionaryData()).length; break;
            case 6: for (long r = 0; r < n; r++) b += (sink = Quendrax.getAccountNumber()).length; break;
            case 7: for (long r = 0; r < n; r++) b += (sink = Quendrax.getExpirationDate()).length; break;
            case 8: for (long r = 0; r < n; r++) b += (sink = Quendrax.getTitle()).length; break;
            case 9: for (long r = 0; r < n; r++) b += (sink = Quendrax.getFirstName()).length; break;
            case 10: for (long r = 0; r < n; r++) b += (sink = Quendrax.getMiddleInitial()).length; break;
            case 11: for (long r = 0; r < n; r++) b += (sink = Quendrax.getSurname()).length; break;
            case 12: for (long r = 0; r < n; r++) b += (sink = Quendrax.getSuffix()).length; break;
            case 13: for (long r = 0; r < n; r++) b += (sink = Quendrax.getServiceCode()).length; break;
            default: throw new IllegalArgumentException();
        }
        return b;
    }

    /** n calls of getter i's floor. */
    static long floor(int i, long n) {
        long b = 0;
        switch (i) {
            case 0: for (long r = 0; r < n; r++) b += (sink = floor0()).length; break;
            case 1: for (long r = 0; r < n; r++) b += (sink = floor1()).length; break;
            case 2: for (long r = 0; r < n; r++) b += (sink = floor2()).length; break;
            case 3: for (long r = 0; r < n; r++) b += (sink = floor3()).length; break;
            case 4: for (long r = 0; r < n; r++) b += (sink = floor4()).length; break;
            case 5: for (long r = 0; r < n; r++) b += (sink = floor5()).length; break;
            case 6: for (long r = 0; r < n; r++) b += (sink = floor6()).length; break;
            case 7: for (long r = 0; r < n; r++) b += (sink = floor7()).length; break;
            case 8: for (long r = 0; r < n; r++) b += (sink = floor8()).length; break;
            case 9: for (long r = 0; r < n; r++) b += (sink = floor9()).length; break;
            case 10: for (long r = 0; r < n; r++) b += (sink = floor10()).length; break;
            case 11: for (long r = 0; r < n; r++) b += (sink = floor11()).length; break;
            case 12: for (long r = 0; r < n; r++) b += (sink = floor12()).length; break;
            case 13: for (long r = 0; r < n; r++) b += (sink = floor13()).length; break;
            default: throw new IllegalArgumentException();
        }
        return b;
    }

    static byte[] call(int i) {
        getter(i, 1);
        return sink;
    }

    /** The card held in Java: fixed buffers and lengths, as the library keeps it. */
    static final class JavaCard {
        final byte[][] buffers = new byte[COUNT][];
        final int[] lengths = new int[COUNT];

        JavaCard(byte[][] contents) {
            for (int i = 0; i < COUNT; i++) {
                buffers[i] = Arrays.copyOf(contents[i], i < 6 ? 256 : 128);
                lengths[i] = contents[i].length;
            }
        }
    }

    static long javaRounds(JavaCard card, long rounds) {
        long bytes = 0;
        for (long r = 0; r < rounds; r++) {
            for (int i = 0; i < COUNT; i++) bytes += (sink = Arrays.copyOf(card.buffers[i], card.lengths[i])).length;
        }
        return bytes;
    }

    static double median(double[] v) {
        double[] s = v.clone();
        Arrays.sort(s);
        return s.length % 2 == 1 ? s[s.length / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
    }

    static double nsPerCall(java.util.function.LongUnaryOperator run, long n, long expectBytes) {
        long t0 = System.nanoTime();
        long b = run.applyAsLong(n);
        long t1 = System.nanoTime();
        if (b != expectBytes) throw new IllegalStateException("a getter or its floor returned another length");
        return (double) (t1 - t0) / n;
    }

    /** Fills the current card through the emulated reader; false when there is no emulator or no card came. */
    static boolean fillFromEmulator() throws Exception {
        try (EmulatedReader control = ReaderBench.emulator()) {
            if (control == null) return false;
            String[] config = control.sendOk("config").split("\\s+");
            int vendor = 0x1209, product = 0x0001;
            for (String c : config) {
                if (c.startsWith("vendor=")) vendor = Integer.decode(c.substring(7));
                if (c.startsWith("product=")) product = Integer.decode(c.substring(8));
            }
            if (Quendrax.OpenMSRUsb(product, vendor) != 0) return false;
            try {
                Quendrax.setParseDecodeData(true);
                Quendrax.setDeviceEnable(true);
                control.sendOk("card " + TRACK1 + "|" + TRACK2 + "|" + TRACK3);
                control.sendOk("track4 a " + TRACK4);
                long deadline = System.nanoTime() + 10_000_000_000L;
                while ((Quendrax.getDataCount() == 0 || Quendrax.getT4DataCount() == 0) && System.nanoTime() < deadline)
                    Thread.sleep(5);
                if (Quendrax.getDataCount() == 0 || Quendrax.getT4DataCount() == 0) return false;
                Quendrax.getNewCard();
                Quendrax.getT4NewCard();
                return true;
            } finally {
                Quendrax.CloseMSRUsb();
            }
        }
    }

    public static void main(String[] args) throws Exception {
        int runs = args.length > 0 ? Integer.parseInt(args[0]) : 9;
        long ms = args.length > 1 ? Long.parseLong(args[1]) : 20;

        boolean filled = fillFromEmulator();
        byte[][] contents = new byte[COUNT][];
        long cardBytes = 0;
        for (int i = 0; i < COUNT; i++) {
            contents[i] = call(i).clone();
            holdFloor(i, contents[i]);
            cardBytes += contents[i].length;
        }

        // Warm-up in many short calls first, so that the JIT compiles getter()
        // and floor() whole, as methods, before any batch is timed (a long
        // first call would leave each loop to on-stack replacement).
        for (int w = 0; w < 3000; w++)
            for (int i = 0; i < COUNT; i++) {
                getter(i, 100);
                floor(i, 100);
            }
        long[] n = new long[COUNT];
        for (int i = 0; i < COUNT; i++) {
            final int k = i;
            n[i] = Math.max(Calibration.calibrate(c -> getter(k, c), ms), Calibration.calibrate(c -> floor(k, c), ms));
        }
        // The runs: each getter's batch beside its floor's, the order turned
        // round every other run.
        double[][] g = new double[COUNT][runs];
        double[][] f = new double[COUNT][runs];
        for (int r = 0; r < runs; r++) {
            for (int i = 0; i < COUNT; i++) {
                final int k = i;
                long expect = n[i] * contents[i].length;
                if (r % 2 == 0) {
                    g[i][r] = nsPerCall(c -> getter(k, c), n[i], expect);
                    f[i][r] = nsPerCall(c -> floor(k, c), n[i], expect);
                } else {
                    f[i][r] = nsPerCall(c -> floor(k, c), n[i], expect);
                    g[i][r] = nsPerCall(c -> getter(k, c), n[i], expect);
                }
            }
        }

        JavaCard held = new JavaCard(contents);
        long javaRounds = Calibration.calibrate(c -> javaRounds(held, c), ms * 5);
        double[] javaNs = new double[runs];
        for (int r = 0; r < runs; r++) {
            long t0 = System.nanoTime();
            javaRounds(held, javaRounds);
            javaNs[r] = (double) (System.nanoTime() - t0) / (javaRounds * COUNT);
        }

        System.out.printf("card %s%n", filled ? "filled" : "empty");
        System.out.printf("card_bytes %d%n", cardBytes);
        double sumG = 0, sumF = 0, worst = 0;
        String worstName = "";
        for (int i = 0; i < COUNT; i++) {
            double mg = median(g[i]), mf = median(f[i]);
            sumG += mg;
            sumF += mf;
            System.out.printf("bytes_%s %d%n", GETTERS[i], contents[i].length);
            System.out.printf("ns_%s %.2f%n", GETTERS[i], mg);
            System.out.printf("floor_ns_%s %.2f%n", GETTERS[i], mf);
            System.out.printf("ratio_%s %.3f%n", GETTERS[i], mg / mf);
            if (mg / mf > worst) {
                worst = mg / mf;
                worstName = GETTERS[i];
            }
        }
        System.out.printf("ns_all %.1f%n", sumG);
        System.out.printf("floor_ns_all %.1f%n", sumF);
        System.out.printf("ratio_all %.3f%n", sumG / sumF);
        System.out.printf("ratio_worst %.3f%n", worst);
        System.out.printf("worst_getter %s%n", worstName);
        System.out.printf("getters_per_s %.0f%n", COUNT * 1e9 / sumG);
        System.out.printf("java_ns_per_copy %.2f%n", median(javaNs));
        System.out.printf("ratio_jni_to_java %.2f%n", sumG / COUNT / median(javaNs));
        System.out.printf("floor_to_java %.2f%n", sumF / COUNT / median(javaNs));
    }
}
