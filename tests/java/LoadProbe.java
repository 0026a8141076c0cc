import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;

/**
 * A stand-in application for the loading tests: loads Quendrax, calls one
 * native and prints where the library was mapped from.
 *
 *   java -cp quendrax.jar:tests.jar LoadProbe [GO_FILE]
 *
 * With GO_FILE it prints "ready" and waits until that file exists, so that
 * several JVMs can be made to load at the same moment.
 */
final class LoadProbe {
    public static void main(String[] args) throws IOException, InterruptedException {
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
}
