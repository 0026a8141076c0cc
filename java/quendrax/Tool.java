package quendrax;

import java.io.IOException;
import java.io.InputStream;
import java.io.PrintStream;
import java.lang.reflect.InvocationTargetException;
import java.net.URISyntaxException;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Collections;
import java.util.HashSet;
import java.util.List;
import java.util.Locale;
import java.util.Properties;
import java.util.Set;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The command behind {@code java -jar quendrax-api.jar} (with quendrax.jar
 * beside it, or on the class path with {@code java -cp ... quendrax.Tool}):
 * what a technician at a till needs before any application is involved.
 *
 * <pre>
 * java -jar quendrax-api.jar devices                       the HID devices, their IDs, whether this user may open them
 * java -jar quendrax-api.jar diagnose PRODUCT VENDOR       why a reader with these IDs is found or not
 * java -jar quendrax-api.jar diagnose VVVV:PPPP            the same, the IDs as lsusb prints them
 * java -jar quendrax-api.jar read PRODUCT VENDOR [SECONDS] read cards (default 60 s) and print them masked
 * java -jar quendrax-api.jar read VVVV:PPPP [SECONDS]      the same
 * java -jar quendrax-api.jar version                       the jars', the library's and Java's versions
 * </pre>
 *
 * IDs are decimal or 0x-prefixed hexadecimal, the product ID first (as
 * {@code OpenMSRUsb} takes them), or one word {@code VVVV:PPPP}, hexadecimal
 * and the vendor first, as {@code lsusb} prints them ({@link UsbId}).
 */
public final class Tool {
    private static final Pattern HID_ID = Pattern.compile("^HID_ID=([0-9A-Fa-f]+):([0-9A-Fa-f]+):([0-9A-Fa-f]+)$",
            Pattern.MULTILINE);
    private static final Pattern HID_NAME = Pattern.compile("^HID_NAME=(.*)$", Pattern.MULTILINE);
    private static final String USAGE = "usage: java -jar quendrax-api.jar devices | diagnose IDS"
            + " | read IDS [SECONDS] | version\n"
            + "  (IDS: PRODUCT VENDOR, decimal or 0x-prefixed hexadecimal, the product ID first; or VVVV:PPPP,"
            + " hexadecimal, the vendor first, as lsusb prints them; quendrax.jar beside this jar)";

    private Tool() {}

    /**
     * Runs one command and exits with its status: 0 done, 1 the reader
     * was not found or could not be used, 2 a wrong command line.
     *
     * @param args the command and its arguments
     */
    public static void main(String[] args) {
        if (!nativesReachable()) {
            runWithTheNativesBeside(args);
            return;
        }
        int status;
        try {
            status = run(args, System.out);
        } catch (IllegalArgumentException e) {
            System.err.println(e.getMessage());
            System.err.println(USAGE);
            status = 2;
        } catch (InterruptedException e) {
            status = 1;
        }
        System.exit(status);
    }

    private static boolean nativesReachable() {
        try {
            Class.forName("Quendrax", false, Tool.class.getClassLoader());
            return true;
        } catch (ClassNotFoundException e) {
            return false;
        }
    }

    /**
     * Started with {@code java -jar quendrax-api.jar}: quendrax.jar is not on
     * the class path (the jar names none, so that compilers do not warn of
     * a missing entry wherever the jar lies). Runs the command in a class
     * loader of this jar and the quendrax.jar beside it: quendrax.jar or
     * quendrax-VERSION.jar in the same folder (the release's, Debian's
     * /usr/share/java), or the quendrax artifact of the same version in a
     * Maven repository.
     */
    private static void runWithTheNativesBeside(String[] args) {
        String version = Tool.class.getPackage().getImplementationVersion();
        Path self;
        try {
            self = Paths.get(Tool.class.getProtectionDomain().getCodeSource().getLocation().toURI());
        } catch (URISyntaxException | RuntimeException e) {
            self = null;
        }
        List<Path> candidates = new ArrayList<Path>();
        if (self != null && self.getParent() != null) {
            Path folder = self.getParent();
            candidates.add(folder.resolve("quendrax.jar"));
            if (version != null) {
                candidates.add(folder.resolve("quendrax-" + version + ".jar"));
                // REPOSITORY/GROUP/quendrax-api/VERSION/quendrax-api-VERSION.jar
                Path group = folder.getParent() == null ? null : folder.getParent().getParent();
                if (group != null) {
                    candidates.add(group.resolve("quendrax").resolve(version).resolve("quendrax-" + version + ".jar"));
                }
            }
        }
        for (Path natives : candidates) {
            if (!Files.isRegularFile(natives)) continue;
            try {
                URLClassLoader loader = new URLClassLoader(new URL[] {natives.toUri().toURL(), self.toUri().toURL()},
                        ClassLoader.getSystemClassLoader().getParent());
                Thread.currentThread().setContextClassLoader(loader);
                loader.loadClass(Tool.class.getName()).getMethod("main", String[].class).invoke(null, (Object) args);
                return;
            } catch (InvocationTargetException e) {
                Throwable cause = e.getCause();
                if (cause instanceof RuntimeException) throw (RuntimeException) cause;
                if (cause instanceof Error) throw (Error) cause;
                throw new IllegalStateException(cause);
            } catch (ReflectiveOperationException | IOException e) {
                throw new IllegalStateException("cannot run with " + natives, e);
            }
        }
        System.err.println("quendrax.jar is neither on the class path nor beside " + (self == null ? "this jar" : self)
                + ": put it there, or run java -cp quendrax.jar:quendrax-api.jar quendrax.Tool ...");
        System.exit(1);
    }

    static int run(String[] args, PrintStream out) throws InterruptedException {
        String command = args.length == 0 ? "" : args[0];
        switch (command) {
            case "devices":
                expect(args, 1, 1);
                devices(out);
                return 0;
            case "diagnose": {
                int next = afterIds(args);
                expect(args, next, next);
                out.println(CardReader.diagnose(ids(args)));
                return 0;
            }
            case "read": {
                int next = afterIds(args);
                expect(args, next, next + 1);
                UsbId ids = ids(args);
                return read(ids.productId(), ids.vendorId(), args.length > next ? seconds(args[next]) : 60, out);
            }
            case "version":
                expect(args, 1, 1);
                versions(out);
                return 0;
            default:
                throw new IllegalArgumentException(command.isEmpty() ? "no command given" : "unknown command " + command);
        }
    }

    private static void expect(String[] args, int least, int most) {
        if (args.length < least || args.length > most) {
            throw new IllegalArgumentException(args[0] + ": wrong number of arguments");
        }
    }

    /** Where the arguments after the IDs begin: one word VVVV:PPPP, or PRODUCT VENDOR. */
    private static int afterIds(String[] args) {
        return args.length > 1 && args[1].indexOf(':') >= 0 ? 2 : 3;
    }

    /** The IDs of a command line whose count {@link #afterIds} has been checked against. */
    static UsbId ids(String[] args) {
        if (afterIds(args) == 2) return UsbId.parse(args[1]);
        return UsbId.of(id(args[2]), id(args[1]));
    }

    static int id(String text) {
        try {
            int id = Integer.decode(text);
            if (id < 0 || id > 0xFFFF) throw new IllegalArgumentException("not a 16-bit USB ID: " + text);
            return id;
        } catch (NumberFormatException e) {
            throw new IllegalArgumentException("not an ID (decimal or 0x-prefixed hexadecimal): " + text);
        }
    }

    private static int seconds(String text) {
        try {
            int seconds = Integer.parseInt(text);
            if (seconds > 0) return seconds;
        } catch (NumberFormatException e) {
            // below
        }
        throw new IllegalArgumentException("not a number of seconds: " + text);
    }

    /** Each hidraw node: IDs, name, owner, group, mode and whether this user may read and write it. */
    private static void devices(PrintStream out) {
        if (!System.getProperty("os.name", "").startsWith("Linux")) {
            out.println("Listing the HID devices is done on Linux; on Windows, `diagnose PRODUCT VENDOR` lists the"
                    + " HID devices with those IDs.");
            return;
        }
        out.print(listing(Paths.get("/"), System.getProperty("user.name", "?")));
    }

    static String listing(Path root, String user) {
        Path classDir = root.resolve("sys/class/hidraw");
        List<Path> entries = new ArrayList<Path>();
        try (DirectoryStream<Path> dir = Files.newDirectoryStream(classDir, "hidraw*")) {
            for (Path p : dir) entries.add(p);
        } catch (IOException e) {
            return "No /sys/class/hidraw: this kernel has no hidraw driver, or /sys is not mounted.\n";
        }
        Collections.sort(entries, (a, b) -> a.getFileName().toString().length() != b.getFileName().toString().length()
                ? a.getFileName().toString().length() - b.getFileName().toString().length()
                : a.getFileName().compareTo(b.getFileName()));
        StringBuilder s = new StringBuilder();
        List<String> listed = new ArrayList<String>();
        for (Path entry : entries) {
            String uevent;
            try {
                uevent = new String(Files.readAllBytes(entry.resolve("device/uevent")), StandardCharsets.UTF_8);
            } catch (IOException e) {
                continue;
            }
            Matcher id = HID_ID.matcher(uevent);
            if (!id.find()) continue;
            Matcher name = HID_NAME.matcher(uevent);
            int vendor = (int) (Long.parseLong(id.group(2), 16) & 0xFFFF);
            int product = (int) (Long.parseLong(id.group(3), 16) & 0xFFFF);
            Path node = root.resolve("dev").resolve(entry.getFileName().toString());
            listed.add(entry.getFileName().toString());
            LinuxDiagnosis.Access access = LinuxDiagnosis.accessOf(node);
            s.append(String.format(Locale.ROOT, "/dev/%s  vendor 0x%04X product 0x%04X (USB %04x:%04x)  %s%n",
                    entry.getFileName(), vendor, product, vendor, product, name.find() ? name.group(1).trim() : ""));
            s.append(String.format(Locale.ROOT, "    owner %s, group %s, mode %s: %s%n", access.owner, access.group,
                    access.mode, access.readWrite ? user + " may open it" : user + " may NOT open it"));
        }
        // Nodes sysfs does not describe (an emulated reader's FUSE node): the
        // library asks them for their IDs itself, which Java cannot.
        List<Path> unlisted = new ArrayList<Path>();
        try (DirectoryStream<Path> dir = Files.newDirectoryStream(root.resolve("dev"), "hidraw*")) {
            for (Path p : dir) {
                if (!listed.contains(p.getFileName().toString())) unlisted.add(p);
            }
        } catch (IOException e) {
            // no /dev to look at
        }
        Collections.sort(unlisted);
        for (Path node : unlisted) {
            LinuxDiagnosis.Access access = LinuxDiagnosis.accessOf(node);
            s.append(String.format(Locale.ROOT, "/dev/%s  IDs not in /sys/class/hidraw (an emulated reader's node?)%n",
                    node.getFileName()));
            s.append(String.format(Locale.ROOT, "    owner %s, group %s, mode %s: %s%n", access.owner, access.group,
                    access.mode, access.readWrite ? user + " may open it" : user + " may NOT open it"));
        }
        if (s.length() == 0) s.append("No HID devices (no hidraw node).\n");
        if (s.indexOf(" may NOT open it") >= 0) {
            s.append("The project's udev rule gives a reader's node to group ").append(LinuxDiagnosis.GROUP)
                    .append(" (mode 0660): a member may open it, and so read every card swiped. Add only the till's"
                            + " account: SupplementaryGroups=").append(LinuxDiagnosis.GROUP)
                    .append(" in its systemd unit, or `sudo usermod -aG ").append(LinuxDiagnosis.GROUP)
                    .append(" USER` and a new login; `diagnose PRODUCT VENDOR` says more.\n");
        }
        return s.toString();
    }

    private static int read(int productId, int vendorId, int seconds, PrintStream out) throws InterruptedException {
        CardListener listener = new CardListener() {
            @Override
            public void onCard(Card card) {
                out.println(card);  // lengths and the account's last four digits only
            }

            @Override
            public void onTrack4(byte[] record) {
                out.println("track 4: " + record.length + " bytes");
            }
        };
        CardReader reader;
        try {
            reader = CardReader.open(productId, vendorId, CardReader.Options.defaults().withParsing(true), listener);
        } catch (ReaderNotFoundException e) {
            out.println(e.getMessage());
            return 1;
        }
        try {
            out.printf(Locale.ROOT, "Reading cards for %d s; swipe a card.%n", seconds);
            Thread.sleep(seconds * 1000L);
            return 0;
        } finally {
            reader.close();
        }
    }

    private static void versions(PrintStream out) {
        out.println("quendrax-api.jar " + orUnknown(Tool.class.getPackage().getImplementationVersion()));
        Class<?> natives;
        try {
            natives = Class.forName("Quendrax", false, Tool.class.getClassLoader());
        } catch (ClassNotFoundException e) {
            out.println("quendrax.jar: not on the class path (put it beside quendrax-api.jar)");
            return;
        }
        out.println("quendrax.jar " + orUnknown(jarVersion(natives)));
        try {
            Class.forName("Quendrax", true, Tool.class.getClassLoader());
            out.println("library " + loadedLibrary(natives));
        } catch (ClassNotFoundException | LinkageError e) {
            out.println("library: not loaded: " + e.getMessage());
        }
        out.println("Java " + System.getProperty("java.version") + " (" + System.getProperty("java.vm.name") + "), "
                + System.getProperty("os.name") + " " + System.getProperty("os.arch"));
    }

    private static String jarVersion(Class<?> natives) {
        try (InputStream in = natives.getResourceAsStream("/quendrax/version.properties")) {
            if (in == null) return null;
            Properties properties = new Properties();
            properties.load(in);
            return properties.getProperty("version");
        } catch (IOException e) {
            return null;
        }
    }

    /**
     * The loaded library's file and the version built into it (Linux: from
     * /proc/self/maps), and whether it is one of this release's builds (its
     * SHA-256 among those quendrax.jar lists) or, chosen with
     * -Dquendrax.library.path, a build of its own.
     */
    private static String loadedLibrary(Class<?> natives) {
        Path maps = Paths.get("/proc/self/maps");
        if (!Files.isReadable(maps)) return "loaded";
        try {
            for (String line : Files.readAllLines(maps, StandardCharsets.UTF_8)) {
                int at = line.indexOf('/');
                if (at >= 0 && line.endsWith("/libQuendrax.so")) {
                    Path file = Paths.get(line.substring(at));
                    byte[] bytes = Files.readAllBytes(file);
                    String what = orUnknown(builtInVersion(bytes)) + " from " + file;
                    return releaseDigests(natives).contains(sha256(bytes)) ? what
                            : what + " (a build of its own, not one of this release's: chosen by quendrax.library.path)";
                }
            }
        } catch (IOException | java.security.NoSuchAlgorithmException e) {
            // below
        }
        return "loaded";
    }

    /** The SHA-256 of each native of the release, as quendrax.jar lists them (quendrax/natives.sha256). */
    private static Set<String> releaseDigests(Class<?> natives) throws IOException {
        Set<String> digests = new HashSet<>();
        try (InputStream in = natives.getResourceAsStream("/quendrax/natives.sha256")) {
            if (in == null) return digests;
            java.io.ByteArrayOutputStream list = new java.io.ByteArrayOutputStream();
            byte[] buffer = new byte[4096];
            for (int n; (n = in.read(buffer)) > 0; ) list.write(buffer, 0, n);
            for (String line : new String(list.toByteArray(), StandardCharsets.US_ASCII).split("\n")) {
                String[] fields = line.trim().split("\\s+");
                if (fields[0].matches("[0-9a-f]{64}")) digests.add(fields[0]);
            }
        }
        return digests;
    }

    private static String sha256(byte[] bytes) throws java.security.NoSuchAlgorithmException {
        StringBuilder hex = new StringBuilder();
        for (byte b : java.security.MessageDigest.getInstance("SHA-256").digest(bytes)) hex.append(String.format("%02x", b & 0xFF));
        return hex.toString();
    }

    static String builtInVersion(byte[] bytes) {
        String text = new String(bytes, StandardCharsets.ISO_8859_1);
        Matcher m = Pattern.compile("quendrax-library-version=([\\x21-\\x7e]{1,64})\u0000").matcher(text);
        return m.find() ? m.group(1) : null;
    }

    private static String orUnknown(String version) {
        return version == null ? "(version unknown)" : version;
    }
}
