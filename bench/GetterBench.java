import java.util.Arrays;

/**
 * The byte-array getter path: all fourteen getters on the current card,
 * called again and again from one thread, against the same fourteen arrays
 * copied in plain Java from a card held in Java. Prints "key value" lines.
 *
 * Under run-with-reader the current card is first filled with one card and
 * one track-4 record swiped on the emulated reader; otherwise the getters
 * run on the empty card the library starts with.
 *
 *   java -Djava.library.path=BUILD/native -cp CLASSES GetterBench [runs] [ms per run]
 */
public final class GetterBench {
    static final int GETTERS = 14;

    static final String TRACK1 = "%B4111111111111111^CARDHOLDER/JANE Q^2812101000000000000000000000000000000?";
    static final String TRACK2 = ";4111111111111111=28121010000000000000?";
    static final String TRACK3 = ";011234567890123445=724724100000000000030300XXXX040400099010=************************==1=0000000000000000?";
    static final String TRACK4 = "0123456789ABCDEF0123456789";

    /** Where every result goes, so that no array can be optimised away. */
    static final byte[][] sink = new byte[GETTERS][];

    /** The card held in Java: fixed buffers and lengths, as the library keeps it. */
    static final class JavaCard {
        final byte[][] buffers = new byte[GETTERS][];
        final int[] lengths = new int[GETTERS];

        JavaCard(byte[][] contents) {
            for (int i = 0; i < GETTERS; i++) {
                buffers[i] = Arrays.copyOf(contents[i], i < 6 ? 256 : 128);
                lengths[i] = contents[i].length;
            }
        }
    }

    static byte[][] nativeArrays() {
        return new byte[][] {
            Quendrax.getTrack1Data(), Quendrax.getTrack2Data(), Quendrax.getTrack3Data(), Quendrax.getTrack4Data(),
            Quendrax.getTrack1DiscretionaryData(), Quendrax.getTrack2DiscretionaryData(),
            Quendrax.getAccountNumber(), Quendrax.getExpirationDate(), Quendrax.getTitle(), Quendrax.getFirstName(),
            Quendrax.getMiddleInitial(), Quendrax.getSurname(), Quendrax.getSuffix(), Quendrax.getServiceCode(),
        };
    }

    static long jniRounds(long rounds) {
        long bytes = 0;
        for (long r = 0; r < rounds; r++) {
            byte[][] s = sink;
            bytes += (s[0] = Quendrax.getTrack1Data()).length;
            bytes += (s[1] = Quendrax.getTrack2Data()).length;
            bytes += (s[2] = Quendrax.getTrack3Data()).length;
            bytes += (s[3] = Quendrax.getTrack4Data()).length;
            bytes += (s[4] = Quendrax.getTrack1DiscretionaryData()).length;
            bytes += (s[5] = Quendrax.getTrack2DiscretionaryData()).length;
            bytes += (s[6] = Quendrax.getAccountNumber()).length;
            bytes += (s[7] = Quendrax.getExpirationDate()).length;
            bytes += (s[8] = Quendrax.getTitle()).length;
            bytes += (s[9] = Quendrax.getFirstName()).length;
            bytes += (s[10] = Quendrax.getMiddleInitial()).length;
            bytes += (s[11] = Quendrax.getSurname()).length;
            bytes += (s[12] = Quendrax.getSuffix()).length;
            bytes += (s[13] = Quendrax.getServiceCode()).length;
        }
        return bytes;
    }

    static long javaRounds(JavaCard card, long rounds) {
        long bytes = 0;
        for (long r = 0; r < rounds; r++) {
            byte[][] s = sink;
            for (int i = 0; i < GETTERS; i++) bytes += (s[i] = Arrays.copyOf(card.buffers[i], card.lengths[i])).length;
        }
        return bytes;
    }

    /** Rounds that take about `ms` milliseconds, found by doubling. */
    static long calibrate(java.util.function.LongUnaryOperator run, long ms) {
        long rounds = 1000;
        while (true) {
            long t0 = System.nanoTime();
            run.applyAsLong(rounds);
            long took = System.nanoTime() - t0;
            if (took > ms * 1_000_000L / 4) return Math.max(1, rounds * ms * 1_000_000L / took);
            rounds *= 2;
        }
    }

    static double median(double[] v) {
        double[] s = v.clone();
        Arrays.sort(s);
        return s.length % 2 == 1 ? s[s.length / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
    }

    /** Fills the current card through the emulated reader; false when there is no emulator or no card came. */
    static boolean fillFromEmulator() throws Exception {
        try (EmulatorLink control = EmulatorLink.fromEnvironment()) {
            if (control == null) return false;
            String[] config = control.ok("config").split("\\s+");
            int vendor = 0x1209, product = 0x0001;
            for (String c : config) {
                if (c.startsWith("vendor=")) vendor = Integer.decode(c.substring(7));
                if (c.startsWith("product=")) product = Integer.decode(c.substring(8));
            }
            if (Quendrax.OpenMSRUsb(product, vendor) != 0) return false;
            try {
                Quendrax.setParseDecodeData(true);
                Quendrax.setDeviceEnable(true);
                control.ok("card " + TRACK1 + "|" + TRACK2 + "|" + TRACK3);
                control.ok("track4 a " + TRACK4);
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
        int runs = args.length > 0 ? Integer.parseInt(args[0]) : 7;
        long ms = args.length > 1 ? Long.parseLong(args[1]) : 200;

        boolean filled = fillFromEmulator();
        byte[][] contents = nativeArrays();
        long cardBytes = 0;
        for (byte[] a : contents) cardBytes += a.length;
        JavaCard held = new JavaCard(contents);

        long jniPerRun = calibrate(GetterBench::jniRounds, ms);
        long javaPerRun = calibrate(r -> javaRounds(held, r), ms);
        // Warm-up, then the runs interleaved so both paths see the same noise.
        for (int i = 0; i < 3; i++) {
            jniRounds(jniPerRun);
            javaRounds(held, javaPerRun);
        }
        double[] jniRate = new double[runs];
        double[] javaRate = new double[runs];
        long check = 0;
        for (int i = 0; i < runs; i++) {
            long t0 = System.nanoTime();
            check += jniRounds(jniPerRun);
            long t1 = System.nanoTime();
            check += javaRounds(held, javaPerRun);
            long t2 = System.nanoTime();
            jniRate[i] = jniPerRun * GETTERS * 1e9 / (t1 - t0);
            javaRate[i] = javaPerRun * GETTERS * 1e9 / (t2 - t1);
        }
        if (check != cardBytes * (jniPerRun + javaPerRun) * runs) throw new IllegalStateException("getters returned other lengths");
        double jni = median(jniRate), java = median(javaRate);
        System.out.printf("card %s%n", filled ? "filled" : "empty");
        System.out.printf("card_bytes %d%n", cardBytes);
        System.out.printf("jni_getters_per_s %.0f%n", jni);
        System.out.printf("java_copies_per_s %.0f%n", java);
        System.out.printf("jni_ns_per_getter %.1f%n", 1e9 / jni);
        System.out.printf("java_ns_per_copy %.1f%n", 1e9 / java);
        System.out.printf("ratio_jni_to_java %.2f%n", java / jni);
    }
}
