import quendrax.CardReader;
import quendrax.ReaderNotFoundException;

/**
 * The API as the named module quendrax (quendrax-api.jar on the module
 * path) reaching Quendrax on the class path, its native extracted from
 * quendrax.jar. Prints what it found; exits 1 on anything else.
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
    }
}
