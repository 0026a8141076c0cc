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
    void theLibraryPathAndThePropertyComeBeforeTheJar() throws Exception {
        Path mine = Files.createDirectory(tmp.resolve("mine"));
        Files.write(mine.resolve("libQuendrax.so"), jarLibrary);
        // The property: a folder, or the file itself.
        assertEquals(mine.resolve("libQuendrax.so"), run("-Dquendrax.library.path=" + mine).loaded());
        assertEquals(mine.resolve("libQuendrax.so"), run("-Dquendrax.library.path=" + mine.resolve("libQuendrax.so")).loaded());
        // java.library.path before the property.
        Path other = Files.createDirectory(tmp.resolve("other"));
        Files.write(other.resolve("libQuendrax.so"), jarLibrary);
        assertEquals(other.resolve("libQuendrax.so"),
                run("-Djava.library.path=" + other, "-Dquendrax.library.path=" + mine).loaded());
        assertFalse(Files.exists(inTmp().getParent()), "extracted although a library was given");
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
        for (String place : List.of("System.loadLibrary(\"Quendrax\") with java.library.path=" + noLibraries,
                "quendrax.library.path=/nonexistent/libQuendrax.so: ", inTmp() + ": ", inCache() + ": ")) {
            assertTrue(err.contains("\n  " + place), "missing " + place + " in\n" + err);
        }
    }
}
