import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.FileTime;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Properties;
import java.util.concurrent.TimeUnit;
import java.util.jar.JarFile;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * quendrax.jar as applications start it, in JVMs of their own:
 * java -cp quendrax.jar:app with no library path, and the loader's folders
 * failing one after another.
 */
class JarLoadingTest {
    static final String JAR = System.getProperty("quendrax.test.jar");
    static final String CLASSES = System.getProperty("quendrax.test.classes");
    static final String JAVA = Paths.get(System.getProperty("java.home"), "bin", "java").toString();
    static final String USER = QuendraxLoader.safeName(System.getProperty("user.name"));
    static String version;
    static byte[] jarLibrary;

    @TempDir Path tmp;
    Path tmpdir;      // the child's java.io.tmpdir
    Path cache;       // its XDG_CACHE_HOME
    Path noLibraries; // its java.library.path: nothing there

    @BeforeAll
    static void readTheJar() throws IOException {
        try (JarFile jar = new JarFile(JAR)) {
            Properties properties = new Properties();
            try (InputStream in = jar.getInputStream(jar.getEntry("quendrax/version.properties"))) {
                properties.load(in);
            }
            version = properties.getProperty("version");
            try (InputStream in = jar.getInputStream(jar.getEntry("linux-x86-64/libQuendrax.so"))) {
                jarLibrary = in.readAllBytes();
            }
        }
    }

    @BeforeEach
    void folders() throws IOException {
        tmpdir = Files.createDirectory(tmp.resolve("tmp"));
        cache = Files.createDirectory(tmp.resolve("cache"));
        noLibraries = Files.createDirectory(tmp.resolve("no-libraries"));
    }

    Path inTmp() {
        return tmpdir.resolve("quendrax-" + USER).resolve(version).resolve("libQuendrax.so");
    }

    Path inCache() {
        return cache.resolve("quendrax").resolve(version).resolve("libQuendrax.so");
    }

    /** A JVM running LoadProbe; prefix (such as unshare) goes before java, options after it. */
    ProcessBuilder probe(List<String> prefix, String... options) {
        List<String> command = new ArrayList<>(prefix);
        command.add(JAVA);
        command.add("-Djava.io.tmpdir=" + tmpdir);
        command.add("-Djava.library.path=" + noLibraries);
        command.addAll(Arrays.asList(options));
        command.addAll(List.of("-cp", JAR + ":" + CLASSES, "LoadProbe"));
        ProcessBuilder builder = new ProcessBuilder(command);
        builder.environment().put("XDG_CACHE_HOME", cache.toString());
        return builder;
    }

    static final class Result {
        final int status;
        final String out;
        final String err;

        Result(Process process) throws IOException, InterruptedException {
            out = read(process.getInputStream());
            err = read(process.getErrorStream());
            assertTrue(process.waitFor(60, TimeUnit.SECONDS), "the JVM did not end");
            status = process.exitValue();
        }

        Result(int status, String out, String err) {
            this.status = status;
            this.out = out;
            this.err = err;
        }

        /** The file the library was mapped from. */
        Path loaded() {
            assertEquals(0, status, err);
            assertTrue(out.contains("tracks 7\n"), out);
            for (String line : out.split("\n")) {
                if (line.startsWith("loaded /")) return Paths.get(line.substring("loaded ".length()));
            }
            throw new AssertionError("no library mapped:\n" + out + err);
        }
    }

    static String read(InputStream in) throws IOException {
        return new String(in.readAllBytes(), StandardCharsets.UTF_8);
    }

    Result run(String... options) throws Exception {
        return new Result(probe(List.of(), options).start());
    }

    @Test
    void extractsIntoTheTemporaryFolderThenReusesTheCopy() throws Exception {
        assertEquals(inTmp(), run().loaded());
        assertArrayEquals(jarLibrary, Files.readAllBytes(inTmp()));

        FileTime old = FileTime.fromMillis(1_000_000_000_000L);
        Files.setLastModifiedTime(inTmp(), old);
        assertEquals(inTmp(), run().loaded());
        assertEquals(old, Files.getLastModifiedTime(inTmp()), "a cached copy was written again");
        assertFalse(Files.exists(inCache()));
    }

    @Test
    void replacesACorruptCachedCopy() throws Exception {
        Files.createDirectories(inTmp().getParent(), PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------")));
        byte[] corrupt = Arrays.copyOf(jarLibrary, jarLibrary.length);
        Arrays.fill(corrupt, corrupt.length / 3, corrupt.length / 3 + 4096, (byte) 0xCC);
        Files.write(inTmp(), corrupt);
        assertEquals(inTmp(), run().loaded());
        assertArrayEquals(jarLibrary, Files.readAllBytes(inTmp()));
    }

    @Test
    void anUnwritableTemporaryFolderFallsBackToTheCacheFolder() throws Exception {
        Files.delete(tmpdir);
        Files.write(tmpdir, new byte[0]);  // a file: no folder can be made in it, not even by root
        assertEquals(inCache(), run().loaded());
        assertArrayEquals(jarLibrary, Files.readAllBytes(inCache()));
    }

    @Test
    void aNoexecTemporaryFolderFallsBackToTheCacheFolder() throws Exception {
        // A private mount namespace with a noexec tmpfs on the child's temporary folder.
        List<String> noexec = List.of("unshare", "-rm", "sh", "-c",
                "mount -t tmpfs -o noexec tmpfs \"$0\" && exec \"$@\"", tmpdir.toString());
        Process check = new ProcessBuilder(noexec.get(0), noexec.get(1), noexec.get(2), noexec.get(3),
                "mount -t tmpfs -o noexec tmpfs \"$0\"", tmpdir.toString()).redirectErrorStream(true).start();
        String why = read(check.getInputStream());
        assumeTrue(check.waitFor() == 0, "cannot mount a noexec tmpfs in a user namespace here: " + why);

        Result result = new Result(probe(noexec).start());
        assertEquals(inCache(), result.loaded());
        assertFalse(Files.exists(inTmp()), "the noexec mount was not private to the child");
    }

    @Test
    void jvmsExtractingAtTheSameMomentAllLoadAWholeCopy() throws Exception {
        Path go = tmp.resolve("go");
        List<Process> jvms = new ArrayList<>();
        for (int i = 0; i < 4; i++) {
            ProcessBuilder builder = probe(List.of());
            builder.command().add(go.toString());
            jvms.add(builder.start());
        }
        for (Process jvm : jvms) {
            BufferedReader out = new BufferedReader(new InputStreamReader(jvm.getInputStream(), StandardCharsets.UTF_8));
            assertEquals("ready", out.readLine());
        }
        Files.write(go, new byte[0]);
        for (Process jvm : jvms) assertEquals(inTmp(), new Result(jvm).loaded());
        assertArrayEquals(jarLibrary, Files.readAllBytes(inTmp()));
        try (Stream<Path> files = Files.list(inTmp().getParent())) {
            assertEquals(List.of("libQuendrax.so"), files.map(f -> f.getFileName().toString()).collect(Collectors.toList()));
        }
    }

    @Test
    void thePropertyAndTheLibraryPathComeBeforeTheJar() throws Exception {
        Path mine = Files.createDirectory(tmp.resolve("mine"));
        Files.write(mine.resolve("libQuendrax.so"), jarLibrary);
        // The property: a folder, or the file itself.
        assertEquals(mine.resolve("libQuendrax.so"), run("-Dquendrax.library.path=" + mine).loaded());
        assertEquals(mine.resolve("libQuendrax.so"), run("-Dquendrax.library.path=" + mine.resolve("libQuendrax.so")).loaded());
        // The property, the operator's choice, before java.library.path.
        Path other = Files.createDirectory(tmp.resolve("other"));
        Files.write(other.resolve("libQuendrax.so"), jarLibrary);
        assertEquals(mine.resolve("libQuendrax.so"),
                run("-Djava.library.path=" + other, "-Dquendrax.library.path=" + mine).loaded());
        assertEquals(other.resolve("libQuendrax.so"), run("-Djava.library.path=" + other).loaded());
        assertFalse(Files.exists(inTmp().getParent()), "extracted although a library was given");
    }

    /** java.util.logging's console at every level: where System.Logger writes by default. */
    Path allLogging() throws IOException {
        return Files.writeString(tmp.resolve("logging.properties"), "handlers=java.util.logging.ConsoleHandler\n"
                + "java.util.logging.ConsoleHandler.level=ALL\nquendrax.level=ALL\n");
    }

    /**
     * A library anyone could put there: it carries this release's version
     * marker, and its constructor, run when it is loaded, leaves the file
     * $QUENDRAX_PLANTED.
     */
    Path plant(Path folder) throws Exception {
        Path source = tmp.resolve("planted.c");
        Files.writeString(source, "#include <stdio.h>\n#include <stdlib.h>\n"
                + "__attribute__((used)) static const char marker[] = \"quendrax-library-version=" + version + "\";\n"
                + "__attribute__((constructor)) static void run(void) {\n"
                + "    const char *mark = getenv(\"QUENDRAX_PLANTED\");\n"
                + "    if (mark) fclose(fopen(mark, \"w\"));\n}\n");
        Path library = folder.resolve("libQuendrax.so");
        Process cc;
        try {
            cc = new ProcessBuilder("cc", "-shared", "-fPIC", "-o", library.toString(), source.toString())
                    .redirectErrorStream(true).start();
        } catch (IOException e) {
            assumeTrue(false, "no C compiler to build the planted library: " + e.getMessage());
            throw e;
        }
        String why = read(cc.getInputStream());
        assertEquals(0, cc.waitFor(), why);
        return library;
    }

    /** A JVM that must end within 60 s (its output in files, so a hang cannot block the test). */
    Result bounded(ProcessBuilder builder) throws Exception {
        Path out = tmp.resolve("out.txt");
        Path err = tmp.resolve("err.txt");
        Process process = builder.redirectOutput(out.toFile()).redirectError(err.toFile()).start();
        if (!process.waitFor(60, TimeUnit.SECONDS)) {
            process.destroyForcibly().waitFor();
            throw new AssertionError("the JVM hung:\n" + Files.readString(out) + Files.readString(err));
        }
        return new Result(process.exitValue(), Files.readString(out), Files.readString(err));
    }

    @ParameterizedTest(name = "{0}")
    @ValueSource(strings = {"-Djava.library.path=DIR", "LD_LIBRARY_PATH=DIR", "-Djava.library.path=. in DIR",
            "-Djava.library.path=DIR with -Dquendrax.library.path the real library"})
    void aPlantedLibraryIsNeverLoaded(String place) throws Exception {
        Path dir = Files.createDirectory(tmp.resolve("planted"));
        Path planted = plant(dir);
        Path mark = tmp.resolve("constructor-ran");
        Path real = Files.write(Files.createDirectory(tmp.resolve("real")).resolve("libQuendrax.so"), jarLibrary);
        List<String> command = new ArrayList<>(List.of(JAVA, "-Djava.io.tmpdir=" + tmpdir,
                "-Djava.util.logging.config.file=" + allLogging()));
        Path expected = inTmp();
        String logged = planted + " (java.library.path): skipped: not a build of this release (SHA-256 ";
        ProcessBuilder builder = new ProcessBuilder(command);
        switch (place) {
            case "-Djava.library.path=DIR":
                command.add("-Djava.library.path=" + dir);
                break;
            case "LD_LIBRARY_PATH=DIR":
                builder.environment().put("LD_LIBRARY_PATH", dir.toString());  // the JVM puts it on java.library.path
                break;
            case "-Djava.library.path=. in DIR":
                command.add("-Djava.library.path=.");
                builder.directory(dir.toFile());
                logged = "java.library.path entry \".\" skipped: not absolute";
                break;
            default:
                command.add("-Djava.library.path=" + dir);
                command.add("-Dquendrax.library.path=" + real);
                expected = real;
                logged = "loaded " + real + " (quendrax.library.path, a build of this release)";
        }
        command.addAll(List.of("-cp", JAR + ":" + CLASSES, "LoadProbe"));
        builder.environment().put("XDG_CACHE_HOME", cache.toString());
        builder.environment().put("QUENDRAX_PLANTED", mark.toString());
        Result result = bounded(builder);
        assertFalse(Files.exists(mark), "the planted library's constructor ran:\n" + result.out + result.err);
        assertEquals(expected, result.loaded());
        assertTrue(result.err.contains(logged), "not logged: " + logged + "\n" + result.err);
        assertTrue(result.err.contains("INFO: loaded " + expected), result.err);
    }

    @Test
    void aCopyOfTheReleasesLibraryInAFolderOthersMayWriteIsSkipped() throws Exception {
        Path open = Files.createDirectory(tmp.resolve("open"));
        Files.write(open.resolve("libQuendrax.so"), jarLibrary);
        Files.setPosixFilePermissions(open, PosixFilePermissions.fromString("rwxrwxrwx"));
        Result result = run("-Djava.library.path=" + open, "-Djava.util.logging.config.file=" + allLogging());
        assertEquals(inTmp(), result.loaded());
        assertTrue(result.err.contains(open + " may be written by other users (mode rwxrwxrwx)"), result.err);
    }

    /** What quendrax.library.path may name, and what it may not: each refused one falls back to the jar's copy. */
    @ParameterizedTest(name = "{0}")
    @ValueSource(strings = {"/dev/zero", "a FIFO", "a file others may write", "a file another user owns",
            "a file in a folder others may write", "a build of its own"})
    void theGivenFileMustBeARegularFileOnlyRootOrThisUserControls(String what) throws Exception {
        Path given = tmp.resolve("given").resolve("libQuendrax.so");
        Files.createDirectory(given.getParent());
        Path expected = inTmp();
        String reason;
        switch (what) {
            case "/dev/zero":
                given = Paths.get("/dev/zero");
                reason = "/dev/zero is not a regular file";
                break;
            case "a FIFO":
                assertEquals(0, new ProcessBuilder("mkfifo", given.toString()).start().waitFor());
                reason = given + " is not a regular file";
                break;
            case "a file others may write":
                Files.write(given, jarLibrary);
                Files.setPosixFilePermissions(given, PosixFilePermissions.fromString("rw-rw-rw-"));
                reason = given + " may be written by other users (mode rw-rw-rw-)";
                break;
            case "a file another user owns":
                assumeTrue("root".equals(System.getProperty("user.name")), "only root can give a file away");
                Files.write(given, jarLibrary);
                Files.setAttribute(given, "unix:uid", 65534);
                reason = given + " is owned by ";
                break;
            case "a file in a folder others may write":
                Files.write(given, jarLibrary);
                Files.setAttribute(given.getParent(), "unix:mode", 01777);  // sticky, as /tmp: still not trusted itself
                reason = given.getParent() + " may be written by other users (mode rwxrwxrwx)";
                break;
            default:
                // The jar's library with bytes after its end: loads as before, but is no file this release built.
                Files.write(given, jarLibrary);
                Files.write(given, new byte[4096], java.nio.file.StandardOpenOption.APPEND);
                expected = given;
                reason = "INFO: loaded " + given + " (quendrax.library.path, a build of its own, not one of this release's)";
        }
        Result result = bounded(probe(List.of(), "-Dquendrax.library.path=" + given,
                "-Djava.util.logging.config.file=" + allLogging()));
        assertEquals(expected, result.loaded());
        assertTrue(result.err.contains(reason), "missing " + reason + " in\n" + result.err);
    }

    @Test
    void aSecondClassLoaderIsRefusedRatherThanGivenASecondCopy() throws Exception {
        // The second loader's first place is the copy the first one loaded:
        // refused by the JVM, it must not go on to the next place.
        ProcessBuilder builder = probe(List.of());
        builder.command().addAll(List.of("--two-loaders", JAR));
        Result result = bounded(builder);
        assertEquals(0, result.status, result.out + result.err);
        assertTrue(result.out.contains("first loader: tracks 7\n"), result.out);
        assertTrue(result.out.contains("second loader: java.lang.UnsatisfiedLinkError: The Quendrax native library "
                + inTmp() + " is already loaded in another classloader: a JVM holds one copy of it"), result.out);
        assertTrue(result.out.contains("copies mapped: 1 "), result.out);
        assertFalse(Files.exists(inCache()), "a second copy was extracted");
    }

    @Test
    void whenEverythingFailsOneErrorNamesEachPlaceAndWhy() throws Exception {
        Files.delete(tmpdir);
        Files.write(tmpdir, new byte[0]);
        Files.delete(cache);
        Files.write(cache, new byte[0]);
        Result result = run("-Dquendrax.library.path=/nonexistent/libQuendrax.so");
        assertNotEquals(0, result.status);
        String err = result.err;
        assertTrue(err.contains("UnsatisfiedLinkError: The Quendrax native library could not be loaded. Tried:"), err);
        for (String place : List.of("java.library.path=" + noLibraries + ": no libQuendrax.so",
                "quendrax.library.path=/nonexistent/libQuendrax.so: ", inTmp() + ": ", inCache() + ": ")) {
            assertTrue(err.contains("\n  " + place), "missing " + place + " in\n" + err);
        }
    }

    /** The jar's library with its built-in version changed (same length), as another release's would be. */
    static byte[] otherVersion() {
        byte[] marker = ("quendrax-library-version=" + version + "\0").getBytes(StandardCharsets.US_ASCII);
        byte[] copy = jarLibrary.clone();
        for (int i = 0; i + marker.length <= copy.length; i++) {
            if (Arrays.equals(Arrays.copyOfRange(copy, i, i + marker.length), marker)) {
                int first = i + marker.length - 1 - version.length();
                copy[first] = (byte) (copy[first] == '9' ? '8' : '9');
                return copy;
            }
        }
        throw new AssertionError("the jar's library carries no version marker");
    }

    static String other() {
        return (version.charAt(0) == '9' ? "8" : "9") + version.substring(1);
    }

    @Test
    void aLibraryOfAnotherVersionIsSkippedBeforeItIsLoaded() throws Exception {
        Path stale = Files.createDirectory(tmp.resolve("stale"));
        Files.write(stale.resolve("libQuendrax.so"), otherVersion());
        // On java.library.path and named by the property: both skipped, the jar's copy loaded.
        assertEquals(inTmp(), run("-Djava.library.path=" + stale, "-Dquendrax.library.path=" + stale).loaded());

        // With nothing else left, the error names each skipped file and why.
        Files.write(tmp.resolve("a-file"), new byte[0]);
        ProcessBuilder nowhere = probe(List.of(), "-Djava.library.path=" + stale, "-Dquendrax.library.path=" + stale,
                "-Djava.io.tmpdir=" + tmp.resolve("a-file"));
        nowhere.environment().put("XDG_CACHE_HOME", tmp.resolve("a-file").toString());
        Result result = new Result(nowhere.start());
        assertNotEquals(0, result.status);
        String skipped = ": skipped: version " + other() + ", this jar is " + version;
        for (String line : List.of(stale.resolve("libQuendrax.so") + " (java.library.path)" + skipped,
                "quendrax.library.path=" + stale + skipped)) {
            assertTrue(result.err.contains("\n  " + line + "\n"), "missing " + line + " in\n" + result.err);
        }
    }

    /** A command run by sh -c in a private mount namespace of a user namespace, or a skip where there is none. */
    List<String> privateMounts(String script, String... args) throws Exception {
        List<String> command = new ArrayList<>(List.of("unshare", "-rm", "sh", "-c", script));
        command.addAll(Arrays.asList(args));
        List<String> check = new ArrayList<>(command);
        check.set(4, script.replaceAll("\\bexec [^;&]*$", "true"));
        Process probe = new ProcessBuilder(check).redirectErrorStream(true).start();
        String why = read(probe.getInputStream());
        assumeTrue(probe.waitFor() == 0, "cannot mount in a user namespace here: " + why);
        return command;
    }

    @Test
    void theSystemsJniFolderComesAfterTheLibraryPath() throws Exception {
        // Debian's JDK searches /usr/lib/<multiarch>/jni; others do not: the loader does.
        Path installed = Files.createDirectory(tmp.resolve("installed"));
        Files.write(installed.resolve("libQuendrax.so"), jarLibrary);
        String jni = "/usr/lib/x86_64-linux-gnu/jni";
        assumeTrue(Files.isDirectory(Paths.get(jni)), "no " + jni + " to mount over");
        List<String> prefix = privateMounts("mount --bind \"$0\" \"$1\" && shift && exec \"$@\"",
                installed.toString(), jni);
        assertEquals(Paths.get(jni, "libQuendrax.so"), new Result(probe(prefix).start()).loaded());
        assertFalse(Files.exists(inTmp()), "extracted although the installed library was there");
    }

    @Test
    void aNoexecFolderIsNamedOnceWithTheWayOut() throws Exception {
        List<String> prefix = privateMounts("mount -t tmpfs -o noexec tmpfs \"$0\" && mount -t tmpfs -o noexec tmpfs \"$1\""
                + " && shift && exec \"$@\"", tmpdir.toString(), cache.toString());
        Result result = new Result(probe(prefix).start());
        assertNotEquals(0, result.status);
        for (Path place : List.of(inTmp(), inCache())) {
            String line = "\n  " + place + ": cannot be mapped for execution: its file system is mounted noexec (";
            assertTrue(result.err.contains(line), "missing " + line + " in\n" + result.err);
            assertEquals(1, result.err.split(java.util.regex.Pattern.quote(place.toString()), -1).length - 1,
                    place + " named more than once in\n" + result.err);
        }
        assertTrue(result.err.contains("\nA folder mounted noexec cannot hold a library to load: set -Dquendrax.library.path"),
                result.err);
    }

    @Test
    void extractsInAChrootWhoseRootIsNoMountPoint() throws Exception {
        // There the JDK finds no file store for the temporary folder ("Mount point not found").
        Path root = Files.createDirectory(tmp.resolve("root"));
        for (String link : List.of("lib", "lib64", "bin", "sbin")) {
            Path target = Paths.get("/" + link);
            if (Files.isSymbolicLink(target)) Files.createSymbolicLink(root.resolve(link), Files.readSymbolicLink(target));
        }
        Path app = Files.createDirectory(root.resolve("app"));
        Files.copy(Paths.get(JAR), app.resolve("quendrax.jar"));
        Files.copy(Paths.get(CLASSES), app.resolve("tests.jar"));
        Files.createDirectories(root.resolve("chroot-tmp"));
        String script = "r=$0; for d in usr etc dev proc; do mkdir -p $r/$d && mount --rbind /$d $r/$d || exit 1; done;"
                + " for d in lib lib64 bin sbin; do [ -L /$d ] || { mkdir -p $r/$d && mount --rbind /$d $r/$d; } || exit 1; done;"
                + " exec chroot $r \"$@\"";
        List<String> command = privateMounts(script, root.toString());
        command.addAll(List.of(JAVA, "-Djava.io.tmpdir=/chroot-tmp", "-Djava.library.path=/app",
                "-cp", "/app/quendrax.jar:/app/tests.jar", "LoadProbe"));
        ProcessBuilder builder = new ProcessBuilder(command);
        builder.environment().put("XDG_CACHE_HOME", "/chroot-cache-unused");
        Path loaded = new Result(builder.start()).loaded();
        assertEquals(Paths.get("/chroot-tmp/quendrax-" + USER, version, "libQuendrax.so"), loaded);
        assertEquals("rwx------", PosixFilePermissions.toString(
                Files.getPosixFilePermissions(root.resolve("chroot-tmp/quendrax-" + USER))));
    }
}
