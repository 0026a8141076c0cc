import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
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
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.FileOwnerAttributeView;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.nio.file.attribute.UserPrincipalLookupService;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.EnumSet;
import java.util.List;
import java.util.Map;
import java.util.Properties;
import java.util.Set;

/**
 * Loads the native library of {@link Quendrax}: from the folders of
 * {@code java.library.path}, then (on Linux) the system's JNI folders
 * {@code /usr/lib/<multiarch>/jni} and {@code /usr/lib/jni}, then the path
 * in the system property {@code quendrax.library.path}, else from the copy
 * this jar carries for the running system, extracted into a per-user,
 * per-version folder under {@code java.io.tmpdir} and, where that fails (a
 * temporary folder that is not writable, or mounted noexec), under the
 * user's cache folder. A library whose built-in version differs from this
 * jar's is skipped before it is loaded (a loaded library stays for the life
 * of the process).
 */
final class QuendraxLoader {
    static final String PATH_PROPERTY = "quendrax.library.path";
    static final String VERSION_RESOURCE = "/quendrax/version.properties";
    /** What the library's file holds before its version and a zero byte. */
    static final String VERSION_MARKER = "quendrax-library-version=";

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
        boolean noexec = false;

        String libraryPath = System.getProperty("java.library.path");
        List<String> searched = new ArrayList<String>();
        if (libraryPath != null && !libraryPath.isEmpty()) {
            searched.addAll(Arrays.asList(libraryPath.split(File.pathSeparator)));
        }
        int onLibraryPath = searched.size();
        searched.addAll(choice.installed);
        boolean foundOnLibraryPath = false;
        List<String> installedLeft = new ArrayList<String>();  // the system's folders not already on the path
        boolean foundInstalled = false;
        for (int i = 0; i < searched.size(); i++) {
            String entry = searched.get(i);
            if (entry.isEmpty() || searched.subList(0, i).contains(entry)) {
                continue;
            }
            if (i >= onLibraryPath) {
                installedLeft.add(entry);
            }
            Path file;
            try {
                file = Paths.get(entry, mapped);
            } catch (InvalidPathException e) {
                continue;
            }
            if (!Files.isRegularFile(file)) {
                continue;  // a folder without it is not worth a line
            }
            foundOnLibraryPath |= i < onLibraryPath;
            foundInstalled |= i >= onLibraryPath;
            Outcome outcome = loadFile(file, version);
            if (outcome == Outcome.LOADED) {
                return;
            }
            noexec |= outcome.noexec;
            tried.add(file + (i < onLibraryPath ? " (java.library.path)" : "") + ": " + outcome.reason);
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
                Outcome outcome = loadFile(path, version);
                if (outcome == Outcome.LOADED) {
                    return;
                }
                noexec |= outcome.noexec;
                tried.add(PATH_PROPERTY + "=" + given + ": " + outcome.reason);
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
                Outcome outcome = loadFile(extracted, version);
                if (outcome == Outcome.LOADED) {
                    return;
                }
                noexec |= outcome.noexec;
                tried.add(extracted + ": " + outcome.reason);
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

    /** How one attempt to load a file ended, and why it failed. */
    static final class Outcome {
        static final Outcome LOADED = new Outcome("loaded", false);
        final String reason;
        /** The file could not be mapped for execution (its file system is mounted noexec). */
        final boolean noexec;

        Outcome(String reason, boolean noexec) {
            this.reason = reason;
            this.noexec = noexec;
        }

        Outcome(String reason) {
            this(reason, false);
        }
    }

    /** Loads the file when its built-in version is the jar's. */
    private static Outcome loadFile(Path path, String version) {
        String found;
        try {
            found = libraryVersion(path);
        } catch (IOException e) {
            return new Outcome(describe(e));
        }
        if (!"unversioned".equals(version)) {
            if (found == null) {
                return new Outcome("skipped: it carries no version (an older library); this jar is " + version);
            }
            if (!found.equals(version)) {
                return new Outcome("skipped: version " + safeName(found) + ", this jar is " + version);
            }
        }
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
            if (why.contains("failed to map segment") || mountedNoexec(path.toAbsolutePath())) {
                return new Outcome("cannot be mapped for execution: its file system is mounted noexec (" + why + ")", true);
            }
            return new Outcome(why);
        }
    }

    /**
     * The version a library carries: the bytes after {@link #VERSION_MARKER}
     * up to the next zero byte, read from the file (never by loading it);
     * null when the file holds no marker.
     */
    static String libraryVersion(Path library) throws IOException {
        byte[] bytes = Files.readAllBytes(library);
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
