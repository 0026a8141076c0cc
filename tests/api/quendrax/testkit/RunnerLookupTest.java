package quendrax.testkit;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Where the kit finds run-with-reader and its emulator, and what it says when it does not. No emulator needed. */
class RunnerLookupTest {
    @TempDir
    Path dir;

    private Path file(String relative, String mode) throws IOException {
        Path p = dir.resolve(relative);
        Files.createDirectories(p.getParent());
        Files.write(p, "#!/bin/sh\n".getBytes());
        Files.setPosixFilePermissions(p, PosixFilePermissions.fromString(mode));
        return p;
    }

    private Path folder(String name) throws IOException {
        return Files.createDirectories(dir.resolve(name));
    }

    @Test
    void thePropertyThenBesideTheJarThenPath() throws IOException {
        Path release = file("release/run-with-reader", "rwxr-xr-x").getParent();
        Path jar = file("jar/run-with-reader", "rwxr-xr-x").getParent();
        Path onPath = file("bin2/run-with-reader", "rwxr-xr-x").getParent();
        Path plain = file("plain/run-with-reader", "rw-r--r--").getParent();
        Path empty = folder("empty");
        String path = folder("bin1") + File.pathSeparator + onPath;
        Object[][] cases = {
            // property, jar folder, PATH, found, a note each place tried says
            {release.toString(), jar, path, release.resolve("run-with-reader"), new String[0]},
            {release.resolve("run-with-reader").toString(), jar, path, release.resolve("run-with-reader"), new String[0]},
            {null, jar, path, jar.resolve("run-with-reader"), new String[] {"(not set)"}},
            {"  ", empty, path, onPath.resolve("run-with-reader"),
                new String[] {"(not set)", "beside quendrax-testkit.jar (no " + empty.resolve("run-with-reader") + ")"}},
            {empty.toString(), null, path, onPath.resolve("run-with-reader"),
                new String[] {"=" + empty + " (no ", "its location is unknown"}},
            {plain.toString(), plain, null, null,
                new String[] {"is not an executable file", "is not an executable file", "on PATH (empty: none)"}},
            {null, empty, empty + File.pathSeparator + File.pathSeparator + plain, null,
                new String[] {"(not set)", "(no ", "on PATH (" + empty + File.pathSeparator + plain + ": none)"}},
        };
        for (Object[] c : cases) {
            RunnerLookup lookup = RunnerLookup.of((String) c[0], (Path) c[1], (String) c[2]);
            String label = Arrays.toString(c);
            assertEquals(c[3], lookup.runner, label);
            String[] notes = (String[]) c[4];
            assertEquals(notes.length, lookup.tried.size(), label + " tried " + lookup.tried);
            for (int i = 0; i < notes.length; i++) {
                assertTrue(lookup.tried.get(i).contains(notes[i]), label + ": " + lookup.tried.get(i));
            }
        }
    }

    @Test
    void theAdviceGivesTheCommandOrEveryPlaceTried() throws IOException {
        Path release = file("release/run-with-reader", "rwxr-xr-x");
        assertTrue(RunnerLookup.of(release.toString(), null, null).advice().contains(release + " -- mvn test"));
        Path empty = folder("empty");
        String advice = RunnerLookup.of(null, empty, empty.toString()).advice();
        for (String place : new String[] {"-Dquendrax.testkit.emulator (not set)", "beside quendrax-testkit.jar", "on PATH (" + empty}) {
            assertTrue(advice.contains(place), advice);
        }
    }

    @Test
    void theEmulatorBesideTheRunnerOrInTheReleasesFolderForThisArchitecture() throws IOException {
        Path release = file("release/run-with-reader", "rwxr-xr-x");
        Path x86 = file("release/linux-x86-64/reader-emulator", "rwxr-xr-x");
        file("release/linux-aarch64/reader-emulator", "rw-r--r--");  // not executable: not taken
        RunnerLookup lookup = RunnerLookup.of(release.toString(), null, null);
        List<String[]> arches = Arrays.asList(new String[] {"amd64", x86.toString()}, new String[] {"x86_64", x86.toString()},
                new String[] {"aarch64", null}, new String[] {"ppc64le", null});
        for (String[] a : arches) {
            Path found = lookup.emulator(a[0]);
            assertEquals(a[1], found == null ? null : found.toString(), a[0]);
        }
        Path beside = file("release/reader-emulator", "rwxr-xr-x");  // a build tree's: next to the runner, first
        assertEquals(beside, lookup.emulator("amd64"));
        assertNull(RunnerLookup.of(null, folder("none"), null).emulator("amd64"));
    }
}
