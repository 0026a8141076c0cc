package quendrax.testkit;

import java.io.File;
import java.net.URISyntaxException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.security.CodeSource;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

/**
 * Finds {@code run-with-reader} and the emulator it starts: through the
 * system property {@value EmulatedReader#RUNNER_PROPERTY} (the runner, or
 * the folder holding it), beside this kit's jar (the release folder), or on
 * {@code PATH}, in that order. Each place tried is noted with why it did
 * not serve, for the message that tells a test's author what to do.
 */
final class RunnerLookup {
    static final String RUNNER = "run-with-reader";
    static final String EMULATOR = "reader-emulator";

    /** The runner found, or null; {@link #tried} says where it was looked for. */
    final Path runner;
    final List<String> tried = new ArrayList<>();

    private RunnerLookup(String property, Path jarFolder, String path) {
        Path found = null;
        if (property == null || property.trim().isEmpty()) {
            tried.add("-D" + EmulatedReader.RUNNER_PROPERTY + " (not set)");
        } else {
            Path given = Paths.get(property.trim());
            found = check(Files.isDirectory(given) ? given.resolve(RUNNER) : given,
                    "-D" + EmulatedReader.RUNNER_PROPERTY + "=" + property.trim());
        }
        if (found == null) {
            if (jarFolder == null) {
                tried.add("beside quendrax-testkit.jar (its location is unknown)");
            } else {
                found = check(jarFolder.resolve(RUNNER), "beside quendrax-testkit.jar");
            }
        }
        if (found == null) {
            List<String> folders = new ArrayList<>();
            if (path != null) {
                for (String folder : path.split(File.pathSeparator)) {
                    if (folder.isEmpty()) continue;
                    Path candidate = Paths.get(folder).resolve(RUNNER);
                    if (Files.isRegularFile(candidate) && Files.isExecutable(candidate)) {
                        found = candidate;
                        break;
                    }
                    folders.add(folder);
                }
            }
            if (found == null) tried.add("on PATH (" + (folders.isEmpty() ? "empty" : String.join(File.pathSeparator, folders)) + ": none)");
        }
        runner = found;
    }

    private Path check(Path candidate, String where) {
        if (!Files.exists(candidate)) {
            tried.add(where + " (no " + candidate + ")");
        } else if (!Files.isRegularFile(candidate) || !Files.isExecutable(candidate)) {
            tried.add(where + " (" + candidate + " is not an executable file)");
        } else {
            return candidate;
        }
        return null;
    }

    static RunnerLookup of(String property, Path jarFolder, String path) {
        return new RunnerLookup(property, jarFolder, path);
    }

    /** This process's: its system property, this class's jar, its PATH. */
    static RunnerLookup here() {
        return of(System.getProperty(EmulatedReader.RUNNER_PROPERTY), jarFolder(), System.getenv("PATH"));
    }

    private static Path jarFolder() {
        try {
            CodeSource source = RunnerLookup.class.getProtectionDomain().getCodeSource();
            if (source == null || source.getLocation() == null) return null;
            Path location = Paths.get(source.getLocation().toURI());
            return Files.isDirectory(location) ? location : location.getParent();
        } catch (URISyntaxException | RuntimeException e) {
            return null;
        }
    }

    /**
     * The emulator beside the runner, as the runner finds it: next to it,
     * or in the release's folder for this machine's architecture.
     */
    Path emulator(String osArch) {
        if (runner == null) return null;
        Path folder = runner.toAbsolutePath().getParent();
        String arch = osArch.toLowerCase(Locale.ROOT);
        String machine = arch.equals("amd64") || arch.equals("x86_64") ? "linux-x86-64"
                : arch.equals("aarch64") || arch.equals("arm64") ? "linux-aarch64" : "linux-" + arch;
        for (Path candidate : new Path[] {folder.resolve(EMULATOR), folder.resolve(machine).resolve(EMULATOR)}) {
            if (Files.isRegularFile(candidate) && Files.isExecutable(candidate)) return candidate;
        }
        return null;
    }

    /** What to do, for a message: the command line with the runner found, or where it was looked for. */
    String advice() {
        if (runner != null) {
            return "Run the build under the emulator: " + runner + " -- mvn test (or -- gradle --no-daemon test)";
        }
        return RUNNER + " (the release's, beside quendrax-testkit.jar there) was not found: tried "
                + String.join(", ", tried) + ". Give -D" + EmulatedReader.RUNNER_PROPERTY
                + "=/path/to/release, or put the release folder on PATH, and run the build under it";
    }
}
