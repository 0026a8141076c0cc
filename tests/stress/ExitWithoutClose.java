import quendrax.testkit.EmulatedReader;

/**
 * A JVM that exits while cards arrive, without CloseMSRUsb: the reader
 * thread is still queueing cards as the JVM runs its exit, and the process
 * must end with the status the application gave, not a crash. Run under
 * run-with-reader (and, in the sanitizer build, with AddressSanitizer
 * preloaded, which turns a use after free at exit into a failed run).
 *
 * <pre>ExitWithoutClose</pre>
 */
public final class ExitWithoutClose {
    public static void main(String[] args) throws Exception {
        int vendor = Integer.decode(System.getProperty("quendrax.vendor", "0x1209"));
        int product = Integer.decode(System.getProperty("quendrax.product", "0x0001"));
        try (EmulatedReader emulator = EmulatedReader.fromEnvironment()) {
            Quendrax.setDeviceEnable(true);
            if (Quendrax.OpenMSRUsb(product, vendor) != 0) {
                System.out.println("FAILED: the emulated reader was not found");
                System.exit(2);
            }
            for (int i = 0; i < 50; ++i) emulator.sendOk("card %B4111111111111111^EXIT/TEST^2812101?|;4111=2812?|");
            long deadline = System.nanoTime() + 20_000_000_000L;
            while (Quendrax.getDataCount() < 3 && System.nanoTime() < deadline) Thread.sleep(5);
            if (Quendrax.getDataCount() < 3) {
                System.out.println("FAILED: no cards arrived");
                System.exit(3);
            }
        }
        // Cards keep arriving while the JVM exits.
        System.out.println("exiting with the reader open");
        System.exit(0);
    }
}
