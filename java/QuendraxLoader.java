import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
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
import java.nio.file.attribute.AclEntry;
import java.nio.file.attribute.AclEntryFlag;
import java.nio.file.attribute.AclEntryPermission;
import java.nio.file.attribute.AclEntryType;
import java.nio.file.attribute.AclFileAttributeView;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.FileOwnerAttributeView;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.nio.file.attribute.UserPrincipalLookupService;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.EnumSet;
import java.util.HashSet;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Properties;
import java.util.Set;

/**
 * Loads the native library of {@link Quendrax}, from the first of: the file
 * the system property {@code quendrax.library.path} names (the operator's
 * choice: a regular file owned by root or this user and writable by no one
 * else, in a folder of the same kind; it may be a build of its own); the
 * absolute folders of {@code java.library.path} and (on Linux) the system's
 * JNI folders {@code /usr/lib/<multiarch>/jni} and {@code /usr/lib/jni},
 * each only when no one but root or this user may write to it, and a
 * library there only when its SHA-256 is one of this release's builds
 * (the jar carries the list); else the copy this jar carries for the
 * running system, extracted into a per-user, per-version folder under
 * {@code java.io.tmpdir} and, where that fails (a temporary folder that is
 * not writable, or mounted noexec), under the user's cache folder. A
 * library whose built-in version differs from this jar's is skipped before
 * it is loaded (a loaded library stays for the life of the process). A JVM
 * holds one copy: when another class loader has loaded it, this one fails
 * with that reason rather than load a second copy. The decisions go to the
 * logger {@code quendrax} ({@link QuendraxLog}): each place
 * searched and skipped at DEBUG, the choice at INFO.
 */
final class QuendraxLoader {
    static final String PATH_PROPERTY = "quendrax.library.path";
    static final String VERSION_RESOURCE = "/quendrax/version.properties";
    /** The SHA-256 of each native this release built, one per line before its name (sha256sum's format). */
    static final String DIGESTS_RESOURCE = "/quendrax/natives.sha256";
    /** What the library's file holds before its version and a zero byte. */
    static final String VERSION_MARKER = "quendrax-library-version=";
    /** No library comes near this; a file past it (or a device that never ends) is not read further. */
    static final long MAX_LIBRARY_BYTES = 64L << 20;
    /** What the JVM says when a library is bound to another class loader. */
    static final String OTHER_CLASS_LOADER = "already loaded in another classloader";

    /**
     * Linux: os.arch, the jar's folder suffix, the multiarch name of
     * /usr/lib/&lt;multiarch&gt;/jni.
     */
    static final String[][] LINUX_ARCHES = {
        {"amd64", "x86-64", "x86_64-linux-gnu"},
        {"x86_64", "x86-64", "x86_64-linux-gnu"},
        {"aarch64", "aarch64", "aarch64-linux-gnu"},
    };
    /** Windows: os.arch and the jar's folder suffix. */
    static final String[][] WINDOWS_ARCHES = {
        {"amd64", "x86-64"},
    };

    private QuendraxLoader() {}

    /**
     * Loads the library or throws one UnsatisfiedLinkError that names every
     * place tried and why each failed.
     */
    static void load() {
        List<String> tried = new ArrayList<String>();
        String version = version();
        Choice choice = choose(System.getProperty("os.name"), System.getProperty("os.arch"), version,
                System.getProperty("user.name"), System.getProperty("java.io.tmpdir"),
                System.getProperty("user.home"), System.getenv());
        String mapped = System.mapLibraryName("Quendrax");
        Set<String> digests = releaseDigests();
        Views views = Views.DEFAULT;
        boolean noexec = false;
        QuendraxLog.debug("loading " + mapped + " for version " + version + "; the jar lists " + digests.size()
                + " release builds");

        // One copy per process: a library of this name mapped already (by
        // another class loader) is the one to load, or to fail on.
        Path loaded = mappedCopy(mapped);
        if (loaded != null) {
            QuendraxLog.debug("a copy is mapped in this process already: " + loaded);
            Outcome outcome = systemLoad(loaded);
            if (outcome == Outcome.LOADED) {
                QuendraxLog.info("loaded " + loaded + " (mapped in this process already)");
                return;
            }
            throw new UnsatisfiedLinkError(loaded + " is loaded in this process already, and " + outcome.reason);
        }

        String given = System.getProperty(PATH_PROPERTY);
        if (given == null || given.isEmpty()) {
            tried.add(PATH_PROPERTY + ": not set");
            QuendraxLog.debug(PATH_PROPERTY + " is not set");
        } else {
            // A folder holding the library, or the library's file itself.
            try {
                Path path = Paths.get(given);
                if (Files.isDirectory(path) && choice.fileName != null) {
                    path = path.resolve(choice.fileName);
                }
                Outcome outcome = loadGiven(path, version, digests, views);
                if (outcome.isLoaded()) {
                    QuendraxLog.info("loaded " + outcome.file + " (" + PATH_PROPERTY + ", " + outcome.reason + ")");
                    return;
                }
                noexec |= outcome.noexec;
                tried.add(PATH_PROPERTY + "=" + given + ": " + outcome.reason);
                QuendraxLog.debug(PATH_PROPERTY + "=" + given + ": " + outcome.reason);
            } catch (InvalidPathException e) {
                tried.add(PATH_PROPERTY + "=" + given + ": " + e.getMessage());
                QuendraxLog.debug(PATH_PROPERTY + "=" + given + ": " + e.getMessage());
            }
        }

        String libraryPath = System.getProperty("java.library.path");
        List<String> searched = new ArrayList<String>();
        if (libraryPath != null && !libraryPath.isEmpty()) {
            searched.addAll(Arrays.asList(libraryPath.split(File.pathSeparator, -1)));
        }
        int onLibraryPath = searched.size();
        searched.addAll(choice.installed);
        boolean foundOnLibraryPath = false;
        List<String> installedLeft = new ArrayList<String>();  // the system's folders not already on the path
        boolean foundInstalled = false;
        for (int i = 0; i < searched.size(); i++) {
            String entry = searched.get(i);
            String where = i < onLibraryPath ? " (java.library.path)" : "";
            if (searched.subList(0, i).contains(entry)) {
                continue;
            }
            if (i >= onLibraryPath) {
                installedLeft.add(entry);
            }
            Path file;
            try {
                Path folder = Paths.get(entry);
                if (!folder.isAbsolute()) {
                    // "." and "" are the working folder, wherever the JVM was started.
                    QuendraxLog.debug("java.library.path entry \"" + entry + "\" skipped: not absolute");
                    continue;
                }
                file = folder.resolve(mapped);
            } catch (InvalidPathException e) {
                continue;
            }
            if (!Files.isRegularFile(file)) {
                QuendraxLog.debug(entry + where + ": no " + mapped);
                continue;  // a folder without it is not worth a line
            }
            foundOnLibraryPath |= i < onLibraryPath;
            foundInstalled |= i >= onLibraryPath;
            Outcome outcome = loadListed(file, version, digests, views);
            if (outcome.isLoaded()) {
                QuendraxLog.info("loaded " + file + (i < onLibraryPath ? " (java.library.path" : " (the system's JNI folder")
                        + ", " + outcome.reason + ")");
                return;
            }
            noexec |= outcome.noexec;
            tried.add(file + where + ": " + outcome.reason);
            QuendraxLog.debug(file + where + ": " + outcome.reason);
        }
        if (!foundOnLibraryPath) {
            tried.add("java.library.path=" + libraryPath + ": no " + mapped);
        }
        if (!foundInstalled && !installedLeft.isEmpty()) {
            StringBuilder folders = new StringBuilder();
            for (String folder : installedLeft) {
                folders.append(folders.length() == 0 ? "" : ", ").append(folder);
            }
            tried.add(folders + ": no " + mapped);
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
                    QuendraxLog.debug(target + ": " + describe(e));
                    continue;
                } catch (InvalidPathException e) {
                    tried.add(target + ": " + e.getMessage());
                    continue;
                }
                Outcome outcome = loadFile(extracted, version);
                if (outcome.isLoaded()) {
                    QuendraxLog.info("loaded " + extracted + " (the jar's " + choice.resource + ")");
                    return;
                }
                noexec |= outcome.noexec;
                tried.add(extracted + ": " + outcome.reason);
                QuendraxLog.debug(extracted + ": " + outcome.reason);
            }
        }
        StringBuilder message = new StringBuilder("The Quendrax native library could not be loaded. Tried:");
        for (String place : tried) {
            message.append("\n  ").append(place);
        }
        if (noexec) {
            message.append("\nA folder mounted noexec cannot hold a library to load: set -D").append(PATH_PROPERTY)
                    .append(" to ").append(choice.fileName == null ? "the library" : choice.fileName)
                    .append(", or a folder holding it, on a file system that allows execution.");
        }
        throw new UnsatisfiedLinkError(message.toString());
    }

    /** How one attempt to load a file ended, and why it failed (or, loaded, what it is). */
    static final class Outcome {
        static final Outcome LOADED = new Outcome("loaded", false);
        final String reason;
        /** The file could not be mapped for execution (its file system is mounted noexec). */
        final boolean noexec;
        /** The file loaded, when it was; null otherwise. */
        final Path file;

        Outcome(String reason, boolean noexec) {
            this(reason, noexec, null);
        }

        private Outcome(String reason, boolean noexec, Path file) {
            this.reason = reason;
            this.noexec = noexec;
            this.file = file;
        }

        Outcome(String reason) {
            this(reason, false);
        }

        static Outcome loaded(Path file, String what) {
            return new Outcome(what, false, file);
        }

        boolean isLoaded() {
            return this == LOADED || file != null;
        }
    }

    /**
     * The operator's file: regular, bounded, owned by root or this user,
     * writable by no one else, in a folder of the same kind; any build of
     * this version (a build of its own needs no listed digest).
     */
    static Outcome loadGiven(Path path, String version, Set<String> digests, Views views) {
        Path real;
        try {
            real = path.toRealPath();
        } catch (IOException e) {
            return new Outcome(describe(e));
        }
        String untrusted = untrustedFile(real, views);
        if (untrusted != null) {
            return new Outcome("skipped: " + untrusted);
        }
        Path folder = real.getParent();
        if (folder != null && (untrusted = untrustedFolder(folder, views)) != null) {
            return new Outcome("skipped: " + untrusted);
        }
        Versioned read = readVersioned(real, version);
        if (read.refused != null) {
            return read.refused;
        }
        boolean listed = digests.contains(sha256(read.bytes));
        Outcome outcome = systemLoad(real);
        return outcome == Outcome.LOADED
                ? Outcome.loaded(real, listed ? "a build of this release" : "a build of its own, not one of this release's")
                : outcome;
    }

    /**
     * A library found in a searched folder: the folder and the file
     * trusted as for the operator's file, and its SHA-256 one this release
     * built.
     */
    static Outcome loadListed(Path file, String version, Set<String> digests, Views views) {
        Path real;
        try {
            real = file.toRealPath();
        } catch (IOException e) {
            return new Outcome(describe(e));
        }
        String untrusted = untrustedFolder(file.toAbsolutePath().getParent(), views);
        if (untrusted == null && !real.getParent().equals(file.toAbsolutePath().getParent())) {
            untrusted = untrustedFolder(real.getParent(), views);  // a link into another folder
        }
        if (untrusted == null) {
            untrusted = untrustedFile(real, views);
        }
        if (untrusted != null) {
            return new Outcome("skipped: " + untrusted);
        }
        Versioned read = readVersioned(real, version);
        if (read.refused != null) {
            return read.refused;
        }
        String digest = sha256(read.bytes);
        if (!digests.contains(digest)) {
            return new Outcome("skipped: not a build of this release (SHA-256 " + digest
                    + " is not among the jar's); name a build of your own with -D" + PATH_PROPERTY);
        }
        Outcome outcome = systemLoad(real);
        return outcome == Outcome.LOADED ? Outcome.loaded(real, "a build of this release") : outcome;
    }

    /** Loads the jar's own copy, extracted into the user's checked folder, when its built-in version is the jar's. */
    private static Outcome loadFile(Path path, String version) {
        Versioned read = readVersioned(path, version);
        return read.refused != null ? read.refused : systemLoad(path.toAbsolutePath());
    }

    /** A library's bytes when it reads and its built-in version is the jar's; else why it is skipped. */
    private static final class Versioned {
        final byte[] bytes;
        final Outcome refused;

        Versioned(byte[] bytes, Outcome refused) {
            this.bytes = bytes;
            this.refused = refused;
        }
    }

    private static Versioned readVersioned(Path file, String version) {
        byte[] bytes;
        try {
            bytes = readLibrary(file);
        } catch (IOException e) {
            return new Versioned(null, new Outcome(describe(e)));
        }
        return new Versioned(bytes, checkVersion(bytes, version));
    }

    /** Null when the library's built-in version is the jar's (or the jar has none), else why it is skipped. */
    private static Outcome checkVersion(byte[] bytes, String version) {
        if ("unversioned".equals(version)) {
            return null;
        }
        String found = libraryVersion(bytes);
        if (found == null) {
            return new Outcome("skipped: it carries no version (an older library); this jar is " + version);
        }
        if (!found.equals(version)) {
            return new Outcome("skipped: version " + safeName(found) + ", this jar is " + version);
        }
        return null;
    }

    /**
     * System.load, and the JVM's reason when it refuses. A refusal because
     * another class loader holds the library ends the search: loading a
     * copy from elsewhere would give the process two readers' states.
     */
    private static Outcome systemLoad(Path path) {
        String absolute = path.toAbsolutePath().toString();
        try {
            System.load(absolute);
            return Outcome.LOADED;
        } catch (UnsatisfiedLinkError e) {
            // The JVM's message repeats the path: each place is named once.
            String why = e.getMessage() == null ? "cannot be loaded" : e.getMessage();
            while (why.startsWith(absolute + ": ")) {
                why = why.substring(absolute.length() + 2);
            }
            if (why.contains(OTHER_CLASS_LOADER)) {
                UnsatisfiedLinkError refused = new UnsatisfiedLinkError("The Quendrax native library " + absolute
                        + " is " + OTHER_CLASS_LOADER + ": a JVM holds one copy of it, bound to one class loader."
                        + " Load quendrax.jar from one class loader only (in an application server, its shared"
                        + " lib/ folder).");
                QuendraxLog.debug(absolute + ": " + why);
                throw refused;
            }
            if (why.contains("failed to map segment") || mountedNoexec(path.toAbsolutePath())) {
                return new Outcome("cannot be mapped for execution: its file system is mounted noexec (" + why + ")", true);
            }
            return new Outcome(why);
        }
    }

    /** A file of this name mapped into this process (Linux: /proc/self/maps), or null. */
    static Path mappedCopy(String fileName) {
        Path maps = Paths.get("/proc/self/maps");
        if (!Files.isReadable(maps)) {
            return null;
        }
        try {
            for (String line : Files.readAllLines(maps, StandardCharsets.UTF_8)) {
                int at = line.indexOf('/');
                // A file replaced or removed since it was mapped is still that copy.
                String path = at < 0 ? "" : line.substring(at).replaceFirst(" \\(deleted\\)$", "");
                if (path.endsWith("/" + fileName)) {
                    return Paths.get(path);
                }
            }
        } catch (IOException | InvalidPathException e) {
            // no copy to be found
        }
        return null;
    }

    /** The file's bytes, up to MAX_LIBRARY_BYTES; a regular file only (never a device or a FIFO, which may not end). */
    static byte[] readLibrary(Path file) throws IOException {
        BasicFileAttributes attributes = Files.readAttributes(file, BasicFileAttributes.class);
        if (!attributes.isRegularFile()) {
            throw new IOException(file + " is not a regular file");
        }
        if (attributes.size() > MAX_LIBRARY_BYTES) {
            throw new IOException(file + " is larger than " + (MAX_LIBRARY_BYTES >> 20) + " MiB: no library of ours");
        }
        FileChannel channel = FileChannel.open(file, StandardOpenOption.READ);
        try {
            ByteBuffer buffer = ByteBuffer.allocate((int) attributes.size());
            while (buffer.hasRemaining() && channel.read(buffer) > 0) {
                // until the size read before, which bounds a file that grows meanwhile
            }
            return Arrays.copyOf(buffer.array(), buffer.position());
        } finally {
            channel.close();
        }
    }

    /**
     * Why a file is not to be loaded (not regular, owned by someone other
     * than root or this user, writable by others), or null.
     */
    static String untrustedFile(Path file, Views views) {
        try {
            BasicFileAttributes attributes = Files.readAttributes(file, BasicFileAttributes.class);
            if (!attributes.isRegularFile()) {
                return file + " is not a regular file";
            }
            PosixFileAttributeView posix = views.posix(file);
            if (posix == null) {
                return null;  // where ACLs rule (NTFS), the folder's check covers the file it holds
            }
            return untrustedPosix(file, posix.readAttributes(), views.self(), false);
        } catch (IOException e) {
            return describe(e);
        }
    }

    /**
     * Why a folder's libraries are not to be trusted (it or a folder above
     * it may be changed by someone other than root or this user), or null.
     * A folder above may be writable by all when it is sticky (/tmp): no one
     * can then rename what others own in it. Where ACLs rule instead (NTFS),
     * the folder itself must grant no one but this account, SYSTEM,
     * Administrators and TrustedInstaller a right to change it.
     */
    static String untrustedFolder(Path folder, Views views) {
        try {
            Path real = folder.toRealPath();
            if (views.posix(real) == null) {
                return untrustedAcl(real, views);
            }
            UserPrincipal self = views.self();
            for (Path at = real; at != null; at = at.getParent()) {
                PosixFileAttributeView view = views.posix(at);
                if (view == null) {
                    break;  // above a mount without modes, there is nothing more to read
                }
                String why = untrustedPosix(at, view.readAttributes(), self, at != real && views.sticky(at));
                if (why != null) {
                    return why;
                }
            }
            return null;
        } catch (IOException e) {
            return describe(e);
        }
    }

    private static String untrustedPosix(Path path, PosixFileAttributes attributes, UserPrincipal self, boolean sticky) {
        String owner = attributes.owner().getName();
        if (!"root".equals(owner) && (self == null || !self.equals(attributes.owner()))) {
            return path + " is owned by " + owner + ", neither root nor this user";
        }
        Set<PosixFilePermission> modes = attributes.permissions();
        if (!sticky && (modes.contains(PosixFilePermission.GROUP_WRITE) || modes.contains(PosixFilePermission.OTHERS_WRITE))) {
            return path + " may be written by other users (mode " + PosixFilePermissions.toString(modes) + ")";
        }
        return null;
    }

    private static String untrustedAcl(Path folder, Views views) throws IOException {
        AclFileAttributeView acl = views.acl(folder);
        if (acl == null) {
            return null;  // a file system with neither modes nor ACLs (FAT): nothing to check
        }
        List<UserPrincipal> trusted = new ArrayList<UserPrincipal>();
        UserPrincipal self = views.self();
        if (self != null) {
            trusted.add(self);
        }
        for (UserPrincipal principal : new UserPrincipal[] {views.lookup("NT AUTHORITY\\SYSTEM", false),
                views.lookup("BUILTIN\\Administrators", true), views.lookup("NT SERVICE\\TrustedInstaller", false)}) {
            if (principal != null) {
                trusted.add(principal);
            }
        }
        for (AclEntry entry : acl.getAcl()) {
            if (entry.type() != AclEntryType.ALLOW || entry.flags().contains(AclEntryFlag.INHERIT_ONLY)
                    || trusted.contains(entry.principal())) {
                continue;
            }
            Set<AclEntryPermission> rights = EnumSet.noneOf(AclEntryPermission.class);
            rights.addAll(entry.permissions());
            rights.retainAll(PLANTING_RIGHTS);
            if (!rights.isEmpty()) {
                return folder + " may be changed by " + entry.principal().getName() + " (" + rights + ")";
            }
        }
        return null;
    }

    /** Rights on a folder that let an account put a file into it or replace one. */
    private static final Set<AclEntryPermission> PLANTING_RIGHTS = Collections.unmodifiableSet(EnumSet.of(
            AclEntryPermission.WRITE_DATA, AclEntryPermission.DELETE_CHILD, AclEntryPermission.DELETE,
            AclEntryPermission.WRITE_ACL, AclEntryPermission.WRITE_OWNER));

    /** The digests of the release's natives the jar lists (lower-case hexadecimal); empty when it lists none. */
    static Set<String> releaseDigests() {
        Set<String> digests = new HashSet<String>();
        try {
            byte[] list = readResource(DIGESTS_RESOURCE);
            if (list != null) {
                for (String line : new String(list, StandardCharsets.US_ASCII).split("\n")) {
                    String digest = line.trim().split("\\s+")[0].toLowerCase(Locale.ROOT);
                    if (digest.matches("[0-9a-f]{64}")) {
                        digests.add(digest);
                    }
                }
            }
        } catch (IOException e) {
            // none listed: only the operator's file and the jar's own copy load
        }
        return digests;
    }

    static String sha256(byte[] bytes) {
        try {
            byte[] digest = MessageDigest.getInstance("SHA-256").digest(bytes);
            StringBuilder hex = new StringBuilder();
            for (byte b : digest) {
                hex.append(String.format("%02x", b & 0xFF));
            }
            return hex.toString();
        } catch (NoSuchAlgorithmException e) {
            throw new IllegalStateException("this JVM has no SHA-256", e);  // every Java platform must have it
        }
    }

    /**
     * The version a library carries: the bytes after {@link #VERSION_MARKER}
     * up to the next zero byte, read from the file (never by loading it);
     * null when the file holds no marker.
     */
    static String libraryVersion(Path library) throws IOException {
        return libraryVersion(readLibrary(library));
    }

    static String libraryVersion(byte[] bytes) {
        byte[] marker = VERSION_MARKER.getBytes(StandardCharsets.US_ASCII);
        for (int at = indexOf(bytes, marker, 0); at >= 0; at = indexOf(bytes, marker, at + 1)) {
            int from = at + marker.length;
            int end = from;
            while (end < bytes.length && end - from < 64 && bytes[end] != 0) {
                end++;
            }
            if (end < bytes.length && bytes[end] == 0 && end > from) {
                return new String(bytes, from, end - from, StandardCharsets.US_ASCII);
            }
        }
        return null;
    }

    private static int indexOf(byte[] bytes, byte[] what, int from) {
        outer:
        for (int i = from; i <= bytes.length - what.length; i++) {
            for (int j = 0; j < what.length; j++) {
                if (bytes[i + j] != what[j]) {
                    continue outer;
                }
            }
            return i;
        }
        return -1;
    }

    /** Whether the mount holding path (the longest mount point above it in /proc/self/mounts) is noexec. */
    private static boolean mountedNoexec(Path path) {
        Path mounts = Paths.get("/proc/self/mounts");
        if (!Files.isReadable(mounts)) {
            return false;
        }
        try {
            String best = null;
            boolean noexec = false;
            for (String line : Files.readAllLines(mounts, StandardCharsets.UTF_8)) {
                String[] fields = line.split(" ");
                if (fields.length < 4) {
                    continue;
                }
                String point = fields[1].replace("\\040", " ");
                if ((path.startsWith(point)) && (best == null || point.length() >= best.length())) {
                    best = point;
                    noexec = Arrays.asList(fields[3].split(",")).contains("noexec");
                }
            }
            return noexec;
        } catch (IOException e) {
            return false;
        } catch (InvalidPathException e) {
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

    /** Where this system's native lies in the jar, its file name, and the folders to look in and extract to, in order. */
    static final class Choice {
        /** The resource's name in the jar, or null when the jar has none for this system. */
        final String resource;
        final String fileName;
        final List<Place> places;
        /** The system's own JNI folders, searched after java.library.path (Linux; empty elsewhere). */
        final List<String> installed;
        /** Why resource is null. */
        final String unsupported;

        Choice(String resource, String fileName, List<Place> places, List<String> installed, String unsupported) {
            this.resource = resource;
            this.fileName = fileName;
            this.places = places;
            this.installed = installed;
            this.unsupported = unsupported;
        }
    }

    /** The row of table whose first column is arch, or null. */
    private static String[] row(String[][] table, String arch) {
        for (String[] row : table) {
            if (row[0].equals(arch)) {
                return row;
            }
        }
        return null;
    }

    /** The natives the jar can carry, for a message: linux-x86-64, win32-x86-64, ... */
    private static String carried() {
        List<String> names = new ArrayList<String>();
        for (String[][] table : new String[][][] {LINUX_ARCHES, WINDOWS_ARCHES}) {
            for (String[] row : table) {
                String name = (table == LINUX_ARCHES ? "linux-" : "win32-") + row[1];
                if (!names.contains(name)) {
                    names.add(name);
                }
            }
        }
        StringBuilder text = new StringBuilder();
        for (int i = 0; i < names.size(); i++) {
            text.append(i == 0 ? "" : i == names.size() - 1 ? " and " : ", ").append(names.get(i));
        }
        return text.toString();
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
        String arch = osArch == null ? "" : osArch;
        String folder;
        String fileName;
        String separator;
        String cache;
        String[] known;
        List<String> installed = Collections.<String>emptyList();
        if (os.startsWith("Windows")) {
            known = row(WINDOWS_ARCHES, arch);
            folder = known == null ? null : "win32-" + known[1];
            fileName = "Quendrax.dll";
            separator = "\\";
            cache = nonEmpty(env.get("LOCALAPPDATA"));
            if (cache == null && nonEmpty(userHome) != null) {
                cache = join(separator, userHome, "AppData", "Local");
            }
        } else if (os.equals("Linux")) {
            known = row(LINUX_ARCHES, arch);
            folder = known == null ? null : "linux-" + known[1];
            fileName = "libQuendrax.so";
            separator = "/";
            cache = nonEmpty(env.get("XDG_CACHE_HOME"));
            if (cache != null && !cache.startsWith("/")) {
                cache = null;  // relative values are to be ignored
            }
            if (cache == null && nonEmpty(userHome) != null) {
                cache = join(separator, userHome, ".cache");
            }
            // Where Debian's packages put JNI libraries; Debian's own JDK
            // has them on java.library.path, other JDKs do not.
            installed = known == null ? Collections.singletonList("/usr/lib/jni")
                    : Arrays.asList("/usr/lib/" + known[2] + "/jni", "/usr/lib/jni");
        } else {
            return new Choice(null, null, Collections.<Place>emptyList(), installed,
                    "no native for " + osName + " " + osArch + " (it carries " + carried() + ")");
        }
        if (known == null) {
            return new Choice(null, fileName, Collections.<Place>emptyList(), installed,
                    "no native for " + osName + " " + osArch + " (it carries " + carried() + ")");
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
        return new Choice(folder + "/" + fileName, fileName, places, installed, null);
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
        return extract(jarCopy, owned, folder, fileName, Views.DEFAULT);
    }

    /** As {@link #extract(byte[], Path, Path, String)}, reading the user's folder through views. */
    static Path extract(byte[] jarCopy, Path owned, Path folder, String fileName, Views views) throws IOException {
        List<UserPrincipal> trusted = makeOwnFolder(owned, views);
        Files.createDirectories(folder);
        if (trusted != null) {
            // Made inside the checked folder, unless another account got in
            // before its ACL was set.
            checkAclFolder(folder, views, trusted);
        }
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
     * The attribute views the checks of the user's folder read, and its
     * creation: the file system's own, or a test's stand-in for a file
     * system this machine does not have (NTFS's owners and ACLs).
     */
    static class Views {
        static final Views DEFAULT = new Views();

        /** The folder's POSIX attributes, or null where the file system has none. */
        PosixFileAttributeView posix(Path path) throws IOException {
            Path existing = existingAncestor(path);
            try {
                if (!Files.getFileStore(existing).supportsFileAttributeView(PosixFileAttributeView.class)) {
                    return null;
                }
            } catch (IOException e) {
                // Inside a chroot or a container whose root is no mount
                // point, the JDK cannot find the file store; the view
                // itself still tells whether the file system has modes.
                PosixFileAttributeView view = Files.getFileAttributeView(existing, PosixFileAttributeView.class,
                        LinkOption.NOFOLLOW_LINKS);
                try {
                    if (view == null || view.readAttributes() == null) {
                        return null;
                    }
                } catch (IOException | UnsupportedOperationException notPosix) {
                    return null;
                }
            }
            return Files.getFileAttributeView(path, PosixFileAttributeView.class, LinkOption.NOFOLLOW_LINKS);
        }

        /** Whether a folder has the sticky bit: only the owner of a file in it may rename or remove that file. */
        boolean sticky(Path path) {
            try {
                Object mode = Files.getAttribute(path, "unix:mode", LinkOption.NOFOLLOW_LINKS);
                return mode instanceof Integer && ((Integer) mode & 01000) != 0;
            } catch (IOException | UnsupportedOperationException | IllegalArgumentException e) {
                return false;
            }
        }

        AclFileAttributeView acl(Path path) {
            return Files.getFileAttributeView(path, AclFileAttributeView.class, LinkOption.NOFOLLOW_LINKS);
        }

        FileOwnerAttributeView owner(Path path) {
            return Files.getFileAttributeView(path, FileOwnerAttributeView.class, LinkOption.NOFOLLOW_LINKS);
        }

        boolean isDirectory(Path path) {
            return Files.isDirectory(path, LinkOption.NOFOLLOW_LINKS);
        }

        void createDirectory(Path path, FileAttribute<?>... attributes) throws IOException {
            Files.createDirectory(path, attributes);
        }

        /** The account this process runs as. */
        UserPrincipal self() throws IOException {
            return currentUser();
        }

        /** A well-known account or group by name, or null where this system has none of that name. */
        UserPrincipal lookup(String name, boolean group) {
            try {
                UserPrincipalLookupService lookup = FileSystems.getDefault().getUserPrincipalLookupService();
                return group ? lookup.lookupPrincipalByGroupName(name) : lookup.lookupPrincipalByName(name);
            } catch (IOException | UnsupportedOperationException e) {
                return null;
            }
        }
    }

    /** Rights that let an account change a folder or what it holds. */
    private static final Set<AclEntryPermission> WRITE_RIGHTS = Collections.unmodifiableSet(EnumSet.of(
            AclEntryPermission.WRITE_DATA, AclEntryPermission.APPEND_DATA, AclEntryPermission.WRITE_NAMED_ATTRS,
            AclEntryPermission.DELETE_CHILD, AclEntryPermission.WRITE_ATTRIBUTES, AclEntryPermission.DELETE,
            AclEntryPermission.WRITE_ACL, AclEntryPermission.WRITE_OWNER));

    /**
     * Creates the user's own folder, or accepts an existing one only when it
     * is a directory (not a link) that no other user owns or may write to:
     * the library is loaded from it into this process. Where the file
     * system has owners and ACLs instead of modes (NTFS), the folder is made
     * with an ACL for this account, SYSTEM and Administrators only, and an
     * existing one must be owned by one of them and grant no one else a
     * right to change it.
     *
     * @return on a file system with ACLs, the accounts trusted with the folder; else null
     */
    private static List<UserPrincipal> makeOwnFolder(Path owned, Views views) throws IOException {
        boolean posix = views.posix(owned) != null;
        boolean acl = !posix && views.acl(owned) != null && views.owner(owned) != null;
        if (owned.getParent() != null) {
            Files.createDirectories(owned.getParent());
        }
        UserPrincipal self = posix || acl ? views.self() : null;
        List<UserPrincipal> trusted = new ArrayList<UserPrincipal>();
        if (acl) {
            if (self != null) {
                trusted.add(self);
            }
            for (UserPrincipal principal : new UserPrincipal[] {views.lookup("NT AUTHORITY\\SYSTEM", false),
                    views.lookup("BUILTIN\\Administrators", true)}) {
                if (principal != null && !trusted.contains(principal)) {
                    trusted.add(principal);
                }
            }
        }
        boolean created = false;
        try {
            if (posix) {
                Set<PosixFilePermission> ownerOnly = PosixFilePermissions.fromString("rwx------");
                views.createDirectory(owned, PosixFilePermissions.asFileAttribute(ownerOnly));
            } else if (acl) {
                views.createDirectory(owned, aclAttribute(trustedAcl(trusted)));
            } else {
                views.createDirectory(owned);
            }
            created = true;
        } catch (FileAlreadyExistsException e) {
            // checked below
        }
        if (posix) {
            checkPosixFolder(owned, views.posix(owned).readAttributes(), self);
        } else if (acl) {
            if (created) {
                // Windows adds the parent's inheritable entries to the ACL a
                // folder is created with (C:\Windows\Temp lets Users add
                // to what is made in it); setting it again leaves only ours.
                views.acl(owned).setAcl(trustedAcl(trusted));
            }
            checkAclFolder(owned, views, trusted);
            return trusted;
        } else if (!views.isDirectory(owned)) {
            throw new IOException(owned + " is not a directory");
        }
        return null;
    }

    private static void checkPosixFolder(Path owned, PosixFileAttributes attributes, UserPrincipal self)
            throws IOException {
        if (!attributes.isDirectory()) {
            throw new IOException(owned + " is not a directory");
        }
        if (self != null && !self.equals(attributes.owner())) {
            throw new IOException(owned + " is owned by " + attributes.owner().getName() + ", not " + self.getName());
        }
        Set<PosixFilePermission> modes = attributes.permissions();
        if (modes.contains(PosixFilePermission.GROUP_WRITE) || modes.contains(PosixFilePermission.OTHERS_WRITE)) {
            throw new IOException(owned + " may be written by other users (mode "
                    + PosixFilePermissions.toString(modes) + ")");
        }
    }

    /** Refuses a folder that an untrusted account owns or has a right to change. */
    private static void checkAclFolder(Path owned, Views views, List<UserPrincipal> trusted) throws IOException {
        if (!views.isDirectory(owned)) {
            throw new IOException(owned + " is not a directory");
        }
        FileOwnerAttributeView ownerView = views.owner(owned);
        AclFileAttributeView aclView = views.acl(owned);
        if (ownerView == null || aclView == null) {
            throw new IOException(owned + ": its owner and ACL cannot be read");
        }
        UserPrincipal owner = ownerView.getOwner();
        if (!trusted.contains(owner)) {
            throw new IOException(owned + " is owned by " + owner.getName() + ", not by this account, SYSTEM or Administrators");
        }
        for (AclEntry entry : aclView.getAcl()) {
            if (entry.type() != AclEntryType.ALLOW || entry.flags().contains(AclEntryFlag.INHERIT_ONLY)
                    || trusted.contains(entry.principal())) {
                continue;  // denies, entries only for what is made inside, and the trusted accounts
            }
            Set<AclEntryPermission> rights = EnumSet.noneOf(AclEntryPermission.class);
            rights.addAll(entry.permissions());
            rights.retainAll(WRITE_RIGHTS);
            if (!rights.isEmpty()) {
                throw new IOException(owned + " may be changed by " + entry.principal().getName() + " (" + rights + ")");
            }
        }
    }

    /** Full control for each account, inherited by what is made inside. */
    static List<AclEntry> trustedAcl(List<UserPrincipal> accounts) {
        List<AclEntry> entries = new ArrayList<AclEntry>();
        for (UserPrincipal account : accounts) {
            entries.add(AclEntry.newBuilder().setType(AclEntryType.ALLOW).setPrincipal(account)
                    .setPermissions(EnumSet.allOf(AclEntryPermission.class))
                    .setFlags(AclEntryFlag.FILE_INHERIT, AclEntryFlag.DIRECTORY_INHERIT).build());
        }
        return entries;
    }

    private static FileAttribute<List<AclEntry>> aclAttribute(final List<AclEntry> entries) {
        return new FileAttribute<List<AclEntry>>() {
            @Override
            public String name() {
                return "acl:acl";
            }

            @Override
            public List<AclEntry> value() {
                return entries;
            }
        };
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
