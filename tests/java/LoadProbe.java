import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Set;
import java.util.TreeSet;

/**
 * A stand-in application for the loading tests: loads Quendrax, calls one
 * native and prints where the library was mapped from.
 *
 *   java -cp quendrax.jar:tests.jar LoadProbe [GO_FILE]
 *   java -cp quendrax.jar:tests.jar LoadProbe --two-loaders quendrax.jar
 *
 * With GO_FILE it prints "ready" and waits until that file exists, so that
 * several JVMs can be made to load at the same moment.
 */
final class LoadProbe {
    public static void main(String[] args) throws Exception {
        if (args.length == 2 && args[0].equals("--two-loaders")) {
            twoLoaders(args[1]);
            return;
        }
        if (args.length > 0) {
            System.out.println("ready");
            System.out.flush();
            Path go = Paths.get(args[0]);
            while (!Files.exists(go)) Thread.sleep(1);
        }
        System.out.println("tracks " + Quendrax.getTracksToRead());
        for (String line : Files.readAllLines(Paths.get("/proc/self/maps"))) {
            int at = line.indexOf('/');
            if (at >= 0 && line.endsWith("libQuendrax.so")) {
                System.out.println("loaded " + line.substring(at));
                return;
            }
        }
        System.out.println("loaded nowhere");
    }

    /** Two class loaders over the jar, each loading Quendrax; how many copies of the library are mapped then. */
    static void twoLoaders(String jar) throws Exception {
        URL[] urls = {Paths.get(jar).toUri().toURL()};
        String[] names = {"first", "second"};
        for (String name : names) {
            ClassLoader loader = new URLClassLoader(urls, null);
            try {
                Class<?> natives = Class.forName("Quendrax", true, loader);
                System.out.println(name + " loader: tracks " + natives.getMethod("getTracksToRead").invoke(null));
            } catch (ExceptionInInitializerError | UnsatisfiedLinkError e) {
                Throwable why = e.getCause() == null ? e : e.getCause();
                System.out.println(name + " loader: " + why);
            }
        }
        Set<String> copies = new TreeSet<>();
        for (String line : Files.readAllLines(Paths.get("/proc/self/maps"))) {
            int at = line.indexOf('/');
            if (at >= 0 && line.endsWith("libQuendrax.so")) copies.add(line.substring(at));
        }
        System.out.println("copies mapped: " + copies.size() + " " + copies);
    }
}
