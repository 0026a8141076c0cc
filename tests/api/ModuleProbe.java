import quendrax.CardReader;
import quendrax.ReaderNotFoundException;

/**
 * The API as the named module quendrax (quendrax-api.jar on the module
 * path) reaching Quendrax on the class path, its native extracted from
 * quendrax.jar. Prints what it found; exits 1 on anything else. Then a
 * reader waited for, opened and closed, and whether its MXBean was
 * registered meanwhile: in a runtime without java.management (run with
 * --limit-modules) there is none, and the reader opens and closes all the same.
 */
public final class ModuleProbe {
    public static void main(String[] args) throws Exception {
        Module module = CardReader.class.getModule();
        if (!module.isNamed() || !module.getName().equals("quendrax")) {
            System.out.println("CardReader is in " + module + ", not the module quendrax");
            System.exit(1);
        }
        try {
            CardReader.open(0xFFF1, 0xFFF2, CardReader.Options.defaults(), card -> {}).close();
            System.out.println("a reader opened with IDs no device has");
            System.exit(1);
        } catch (ReaderNotFoundException e) {
            System.out.println("module " + module.getName() + ": " + e.getMessage().split("\n")[0]);
        }
        CardReader waiting = CardReader.open(0xFFF1, 0xFFF2, CardReader.Options.defaults().withWaitForReader(true),
                card -> {});
        String bean = registered() ? "registered" : "none";
        waiting.close();
        System.out.println("a reader waited for, opened and closed; its MXBean: " + bean
                + (registered() ? ", still registered after the close" : ""));
    }

    /** Whether the platform MBean server has the reader's MXBean; false where there is no java.management. */
    static boolean registered() throws Exception {
        if (!ModuleLayer.boot().findModule("java.management").isPresent()) return false;
        Object server = Class.forName("java.lang.management.ManagementFactory").getMethod("getPlatformMBeanServer")
                .invoke(null);
        Class<?> names = Class.forName("javax.management.ObjectName");
        Object name = names.getConstructor(String.class).newInstance("io.github.quendrax:type=CardReader");
        return (Boolean) Class.forName("javax.management.MBeanServer").getMethod("isRegistered", names).invoke(server, name);
    }
}
