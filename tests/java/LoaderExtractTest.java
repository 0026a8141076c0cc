import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.FileTime;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.Callable;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Putting the jar's native into a folder: reuse, replacement, concurrency and the checks of the user's folder. */
class LoaderExtractTest {
    @TempDir Path tmp;
    Path owned;
    Path folder;
    final byte[] jarCopy = new byte[300_000];

    @BeforeEach
    void paths() {
        for (int i = 0; i < jarCopy.length; i++) jarCopy[i] = (byte) (i * 31 + 7);
        owned = tmp.resolve("quendrax-pos");
        folder = owned.resolve("1.0.0");
    }

    Path extract() throws IOException {
        return QuendraxLoader.extract(jarCopy, owned, folder, "libQuendrax.so");
    }

    List<Path> leftovers() throws IOException {
        try (Stream<Path> files = Files.list(folder)) {
            List<Path> left = new ArrayList<>();
            files.filter(f -> !f.getFileName().toString().equals("libQuendrax.so")).forEach(left::add);
            return left;
        }
    }

    @Test
    void writesTheJarsCopyIntoAFolderOfTheUsersOwn() throws IOException {
        Path target = extract();
        assertEquals(folder.resolve("libQuendrax.so"), target);
        assertArrayEquals(jarCopy, Files.readAllBytes(target));
        assertEquals("rwx------", PosixFilePermissions.toString(Files.getPosixFilePermissions(owned)));
        assertEquals(List.of(), leftovers());
    }

    @Test
    void reusesAnIdenticalCopyWithoutWritingIt() throws IOException {
        Path target = extract();
        FileTime old = FileTime.fromMillis(1_000_000_000_000L);
        Files.setLastModifiedTime(target, old);
        Object inode = Files.readAttributes(target, "unix:ino").get("ino");
        assertEquals(target, extract());
        assertEquals(old, Files.getLastModifiedTime(target));
        assertEquals(inode, Files.readAttributes(target, "unix:ino").get("ino"));
    }

    @Test
    void replacesACorruptOrTruncatedCopy() throws IOException {
        Path target = extract();
        byte[] flipped = jarCopy.clone();
        flipped[flipped.length / 2] ^= 1;
        byte[][] corrupt = {flipped, new byte[100], new byte[0]};
        for (byte[] bad : corrupt) {
            Files.write(target, bad);
            assertEquals(target, extract());
            assertArrayEquals(jarCopy, Files.readAllBytes(target));
        }
        assertEquals(List.of(), leftovers());
    }

    @Test
    void threadsExtractingAtOnceAllGetAWholeCopy() throws Exception {
        int threads = 8;
        CyclicBarrier start = new CyclicBarrier(threads);
        ExecutorService pool = Executors.newFixedThreadPool(threads);
        try {
            List<Future<byte[]>> results = new ArrayList<>();
            for (int i = 0; i < threads; i++) {
                Callable<byte[]> one = () -> {
                    start.await();
                    return Files.readAllBytes(extract());
                };
                results.add(pool.submit(one));
            }
            for (Future<byte[]> result : results) assertArrayEquals(jarCopy, result.get());
        } finally {
            pool.shutdownNow();
        }
        assertEquals(List.of(), leftovers());
    }

    @Test
    void refusesAUsersFolderOthersMayWriteOrThatIsALink() throws IOException {
        Files.createDirectory(owned, PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwxrwxrwx")));
        Files.setPosixFilePermissions(owned, PosixFilePermissions.fromString("rwxrwxrwx"));
        IOException open = assertThrows(IOException.class, this::extract);
        assertTrue(open.getMessage().contains("may be written by other users"), open.getMessage());

        Files.delete(owned);
        Path elsewhere = Files.createDirectory(tmp.resolve("elsewhere"));
        Files.createSymbolicLink(owned, elsewhere);
        IOException link = assertThrows(IOException.class, this::extract);
        assertTrue(link.getMessage().contains("not a directory"), link.getMessage());
        try (Stream<Path> inside = Files.list(elsewhere)) {
            assertEquals(0, inside.count());
        }
    }

    @Test
    void refusesAUsersFolderAnotherUserOwns() throws IOException {
        assumeTrue("root".equals(System.getProperty("user.name")), "only root can give a folder away");
        Files.createDirectory(owned);
        UserPrincipal nobody = tmp.getFileSystem().getUserPrincipalLookupService().lookupPrincipalByName("nobody");
        Files.setOwner(owned, nobody);
        IOException e = assertThrows(IOException.class, this::extract);
        assertTrue(e.getMessage().contains("is owned by nobody"), e.getMessage());
    }
}
