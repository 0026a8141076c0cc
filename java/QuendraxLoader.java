import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.channels.FileChannel;
import java.nio.channels.FileLock;
import java.nio.channels.OverlappingFileLockException;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.FileSystems;
import java.nio.file.InvalidPathException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.Map;
import java.util.Properties;
import java.util.Set;

/**
 * Loads the native library of {@link Quendrax} when {@code System.loadLibrary}
 * did not find it: from the path in the system property
 * {@code quendrax.library.path}, else from the copy this jar carries for the
 * running system, extracted into a per-user, per-version folder under
 * {@code java.io.tmpdir} and, where that fails (a temporary folder that is
 * not writable, or mounted noexec), under the user's cache folder.
 */
final class QuendraxLoader {
    static final String PATH_PROPERTY = "quendrax.library.path";
    static final String VERSION_RESOURCE = "/quendrax/version.properties";

    private QuendraxLoader() {}

    /**
     * Loads the library or throws one UnsatisfiedLinkError that names every
     * place tried and why each failed.
     */
    static void load(UnsatisfiedLinkError notOnLibraryPath) {
        List<String> tried = new ArrayList<String>();
        tried.add("System.loadLibrary(\"Quendrax\") with java.library.path="
                + System.getProperty("java.library.path") + ": " + notOnLibraryPath.getMessage());

        Choice choice = choose(System.getProperty("os.name"), System.getProperty("os.arch"), version(),
                System.getProperty("user.name"), System.getProperty("java.io.tmpdir"),
                System.getProperty("user.home"), System.getenv());
        String given = System.getProperty(PATH_PROPERTY);
        if (given == null || given.isEmpty()) {
            tried.add(PATH_PROPERTY + ": not set");
        } else {
            // A folder holding the library, or the library's file itself.
            try {
                Path path = Paths.get(given);
                if (Files.isDirectory(path) && choice.fileName != null) {
                    path = path.resolve(choice.fileName);
                }
                if (loadFile(path, PATH_PROPERTY + "=" + given, tried)) {
                    return;
                }
            } catch (InvalidPathException e) {
                tried.add(PATH_PROPERTY + "=" + given + ": " + e.getMessage());
            }
        }

        if (choice.resource == null) {
            tried.add("the jar: " + choice.unsupported);
        } else {
            byte[] jarCopy = null;
            try {
                jarCopy = readResource("/" + choice.resource);
                if (jarCopy == null) {
                    tried.add("the jar: holds no " + choice.resource);
                }
            } catch (IOException e) {
                tried.add("the jar's " + choice.resource + ": " + describe(e));
            }
            if (jarCopy != null && choice.places.isEmpty()) {
                tried.add("extracting: no folder to put it in (java.io.tmpdir and user.home are empty)");
            }
            for (int i = 0; jarCopy != null && i < choice.places.size(); i++) {
                Place place = choice.places.get(i);
                String target = place.folder + File.separator + choice.fileName;
                Path extracted;
                try {
                    extracted = extract(jarCopy, Paths.get(place.owned), Paths.get(place.folder), choice.fileName);
                } catch (IOException e) {
                    tried.add(target + ": " + describe(e));
                    continue;
                } catch (InvalidPathException e) {
                    tried.add(target + ": " + e.getMessage());
                    continue;
                }
                if (loadFile(extracted, extracted.toString(), tried)) {
                    return;
                }
            }
        }
        StringBuilder message = new StringBuilder("The Quendrax native library could not be loaded. Tried:");
        for (String place : tried) {
            message.append("\n  ").append(place);
        }
        throw new UnsatisfiedLinkError(message.toString());
    }

    private static boolean loadFile(Path path, String label, List<String> tried) {
        try {
            System.load(path.toAbsolutePath().toString());
            return true;
        } catch (UnsatisfiedLinkError e) {
            tried.add(label + ": " + e.getMessage());
            return false;
        }
    }

    /** One folder the native may be extracted to, and the folder of this user's own that holds it. */
    static final class Place {
        /** The folder created for this user alone (mode 0700 where the file system has modes). */
        final String owned;
        /** The version's folder inside it, where the file goes. */
        final String folder;

        Place(String owned, String folder) {
            this.owned = owned;
            this.folder = folder;
        }

        @Override
        public String toString() {
            return folder;
        }
    }

    /** Where this system's native lies in the jar, its file name, and the folders to extract it to, in order. */
    static final class Choice {
        /** The resource's name in the jar, or null when the jar has none for this system. */
        final String resource;
        final String fileName;
        final List<Place> places;
        /** Why resource is null. */
        final String unsupported;

        Choice(String resource, String fileName, List<Place> places, String unsupported) {
            this.resource = resource;
            this.fileName = fileName;
            this.places = places;
            this.unsupported = unsupported;
        }
    }

    /**
     * The native and the extraction folders for a system, from its system
     * properties and environment; paths use that system's separator. Linux:
     * {@code <tmpdir>/quendrax-<user>/<version>}, then
     * {@code $XDG_CACHE_HOME} (when absolute) or {@code ~/.cache}, then
     * {@code /quendrax/<version>}. Windows: {@code <tmpdir>\quendrax-<user>\<version>},
     * then {@code %LOCALAPPDATA%} (or {@code <home>\AppData\Local}) {@code \quendrax\<version>}.
     */
    static Choice choose(String osName, String osArch, String version, String userName, String tmpDir,
            String userHome, Map<String, String> env) {
        String os = osName == null ? "" : osName;
        String arch = "amd64".equals(osArch) || "x86_64".equals(osArch) ? "x86-64" : osArch;
        String folder;
        String fileName;
        String separator;
        String cache;
        if (os.startsWith("Windows")) {
            folder = "win32-" + arch;
            fileName = "Quendrax.dll";
            separator = "\\";
            cache = nonEmpty(env.get("LOCALAPPDATA"));
            if (cache == null && nonEmpty(userHome) != null) {
                cache = join(separator, userHome, "AppData", "Local");
            }
        } else if (os.equals("Linux")) {
            folder = "linux-" + arch;
            fileName = "libQuendrax.so";
            separator = "/";
            cache = nonEmpty(env.get("XDG_CACHE_HOME"));
            if (cache != null && !cache.startsWith("/")) {
                cache = null;  // relative values are to be ignored
            }
            if (cache == null && nonEmpty(userHome) != null) {
                cache = join(separator, userHome, ".cache");
            }
        } else {
            return new Choice(null, null, Collections.<Place>emptyList(),
                    "no native for " + osName + " " + osArch + " (it carries linux-x86-64, linux-aarch64 and win32-x86-64)");
        }
        if (!"x86-64".equals(arch) && !("aarch64".equals(arch) && os.equals("Linux"))) {
            return new Choice(null, fileName, Collections.<Place>emptyList(),
                    "no native for " + osName + " " + osArch + " (it carries linux-x86-64, linux-aarch64 and win32-x86-64)");
        }
        List<Place> places = new ArrayList<Place>();
        if (nonEmpty(tmpDir) != null) {
            String owned = join(separator, tmpDir, "quendrax-" + safeName(userName));
            places.add(new Place(owned, join(separator, owned, version)));
        }
        if (cache != null) {
            String owned = join(separator, cache, "quendrax");
            places.add(new Place(owned, join(separator, owned, version)));
        }
        return new Choice(folder + "/" + fileName, fileName, places, null);
    }

    /**
     * Puts the jar's copy into folder (made inside owned, this user's own
     * folder) unless an identical file is already there. A lock file beside
     * the folder lets one process at a time write, so a copy another process
     * has just loaded is found identical rather than replaced; the copy is
     * written under a temporary name and renamed, so a process that reads it
     * without the lock sees either no file or a whole one.
     */
    static Path extract(byte[] jarCopy, Path owned, Path folder, String fileName) throws IOException {
        makeOwnFolder(owned);
        Files.createDirectories(folder);
        Path target = folder.resolve(fileName);
        if (sameContent(target, jarCopy)) {
            return target;
        }
        FileChannel lockFile = FileChannel.open(folder.resolveSibling(folder.getFileName() + ".lock"),
                StandardOpenOption.CREATE, StandardOpenOption.WRITE);
        try {
            FileLock lock = lock(lockFile);
            try {
                if (!sameContent(target, jarCopy)) {
                    write(jarCopy, folder, target);
                }
            } finally {
                if (lock != null) {
                    lock.release();
                }
            }
        } finally {
            lockFile.close();
        }
        if (!sameContent(target, jarCopy)) {
            throw new IOException("differs from the jar's copy after it was written");
        }
        return target;
    }

    private static void write(byte[] jarCopy, Path folder, Path target) throws IOException {
        Path temporary = Files.createTempFile(folder, target.getFileName() + ".", ".tmp");
        try {
            OutputStream out = Files.newOutputStream(temporary);
            try {
                out.write(jarCopy);
            } finally {
                out.close();
            }
            try {
                Files.move(temporary, target, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
            } catch (IOException e) {
                // Windows cannot replace a DLL another process has loaded;
                // that copy is good if it is the jar's.
                if (!sameContent(target, jarCopy)) {
                    throw e;
                }
            }
        } finally {
            Files.deleteIfExists(temporary);
        }
    }

    /**
     * Waits up to 30 s for the lock; null when it cannot be had (a file
     * system without locks, or a holder that does not let go): the rename
     * alone still keeps every copy whole.
     */
    private static FileLock lock(FileChannel channel) {
        for (int attempt = 0; attempt < 3000; attempt++) {
            try {
                FileLock lock = channel.tryLock();
                if (lock != null) {
                    return lock;
                }
            } catch (OverlappingFileLockException e) {
                // held by another thread of this JVM (another class loader's copy of this class)
            } catch (IOException e) {
                return null;
            }
            try {
                Thread.sleep(10);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                return null;
            }
        }
        return null;
    }

    /**
     * Creates the user's own folder, or accepts an existing one only when it
     * is a directory (not a link) that no other user owns or may write to:
     * the library is loaded from it into this process.
     */
    private static void makeOwnFolder(Path owned) throws IOException {
        boolean posix = Files.getFileStore(existingAncestor(owned)).supportsFileAttributeView(PosixFileAttributeView.class);
        if (owned.getParent() != null) {
            Files.createDirectories(owned.getParent());
        }
        try {
            if (posix) {
                Set<PosixFilePermission> ownerOnly = PosixFilePermissions.fromString("rwx------");
                Files.createDirectory(owned, PosixFilePermissions.asFileAttribute(ownerOnly));
            } else {
                Files.createDirectory(owned);
            }
        } catch (FileAlreadyExistsException e) {
            // checked below
        }
        if (!posix) {
            if (!Files.isDirectory(owned, LinkOption.NOFOLLOW_LINKS)) {
                throw new IOException(owned + " is not a directory");
            }
            return;
        }
        PosixFileAttributes attributes = Files.readAttributes(owned, PosixFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
        if (!attributes.isDirectory()) {
            throw new IOException(owned + " is not a directory");
        }
        UserPrincipal self = currentUser();
        if (self != null && !self.equals(attributes.owner())) {
            throw new IOException(owned + " is owned by " + attributes.owner().getName() + ", not " + self.getName());
        }
        Set<PosixFilePermission> modes = attributes.permissions();
        if (modes.contains(PosixFilePermission.GROUP_WRITE) || modes.contains(PosixFilePermission.OTHERS_WRITE)) {
            throw new IOException(owned + " may be written by other users (mode "
                    + PosixFilePermissions.toString(modes) + ")");
        }
    }

    private static Path existingAncestor(Path path) {
        Path at = path.toAbsolutePath();
        while (at != null && !Files.exists(at)) {
            at = at.getParent();
        }
        return at == null ? path.toAbsolutePath().getRoot() : at;
    }

    /** The user this process runs as: the owner of /proc/self on Linux, else the one named by user.name. */
    private static UserPrincipal currentUser() throws IOException {
        Path self = Paths.get("/proc/self");
        if (Files.exists(self)) {
            return Files.getOwner(self);
        }
        String name = System.getProperty("user.name");
        return name == null ? null : FileSystems.getDefault().getUserPrincipalLookupService().lookupPrincipalByName(name);
    }

    private static boolean sameContent(Path file, byte[] expected) throws IOException {
        if (!Files.isRegularFile(file) || Files.size(file) != expected.length) {
            return false;
        }
        return Arrays.equals(Files.readAllBytes(file), expected);
    }

    /** The version of this jar, from its version.properties. */
    static String version() {
        try {
            InputStream in = QuendraxLoader.class.getResourceAsStream(VERSION_RESOURCE);
            if (in != null) {
                try {
                    Properties properties = new Properties();
                    properties.load(in);
                    String version = properties.getProperty("version");
                    if (version != null && !version.isEmpty()) {
                        return safeName(version);
                    }
                } finally {
                    in.close();
                }
            }
        } catch (IOException e) {
            // unversioned, below
        }
        return "unversioned";
    }

    private static byte[] readResource(String name) throws IOException {
        InputStream in = QuendraxLoader.class.getResourceAsStream(name);
        if (in == null) {
            return null;
        }
        try {
            ByteArrayOutputStream bytes = new ByteArrayOutputStream(1 << 20);
            byte[] buffer = new byte[1 << 16];
            for (int n; (n = in.read(buffer)) != -1; ) {
                bytes.write(buffer, 0, n);
            }
            return bytes.toByteArray();
        } finally {
            in.close();
        }
    }

    /** Letters, digits, dot, dash and underscore; anything else becomes an underscore. */
    static String safeName(String name) {
        if (name == null || name.isEmpty()) {
            return "unknown";
        }
        return name.replaceAll("[^A-Za-z0-9._-]", "_");
    }

    private static String join(String separator, String first, String... more) {
        StringBuilder path = new StringBuilder(first);
        for (String part : more) {
            while (path.length() > 1 && path.toString().endsWith(separator)) {
                path.setLength(path.length() - separator.length());
            }
            path.append(separator).append(part);
        }
        return path.toString();
    }

    private static String nonEmpty(String value) {
        return value == null || value.isEmpty() ? null : value;
    }

    private static String describe(IOException e) {
        String what = e.getMessage();
        return e.getClass().getSimpleName() + (what == null ? "" : ": " + what);
    }
}
