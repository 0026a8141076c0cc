package quendrax;

import java.io.IOException;
import java.io.InputStream;
import java.io.PrintStream;
import java.lang.reflect.InvocationTargetException;
import java.net.URISyntaxException;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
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
 * what a technician at a till, or a script, needs before any application
 * is involved. {@code --help} lists the commands, {@code help COMMAND}
 * tells one.
 *
 * <p>Exit status: 0 done, 1 not found or cannot be opened (or the library
 * cannot be loaded), 2 a wrong command line. Results go to standard output;
 * errors, and the diagnosis of a command that failed, to standard error;
 * never a stack trace.
 */
public final class Tool {
    private static final String JAR = "java -jar quendrax-api.jar";
    private static final String IDS = "IDS is VVVV:PPPP, hexadecimal, the vendor first, as lsusb prints them"
            + " (1209:0001),\nor PRODUCT VENDOR, each decimal or 0x-prefixed hexadecimal, the product ID first, as"
            + " OpenMSRUsb takes them\n(0x0001 0x1209).";
    /** Each command: its name, its synopsis, one line for the list, and its own help. */
    private static final String[][] COMMANDS = {
        {"devices", "devices", "each HID device (hidraw node): its IDs, access, whether this user may open it",
            "Lists each HID device (hidraw node): its IDs and name, owner, group and mode, and whether\n"
            + "this user may open it; then, on standard error, what to do about a node closed to this user.\n"
            + "Exit status 0 when a device is listed, 1 when there is none."},
        {"diagnose", "diagnose IDS", "why a reader with these IDs is found or not",
            "Says why a reader with these IDs is found or not: the nodes that carry them, whether this\n"
            + "user may open them, and if not the group to join and the udev rule to install. It only\n"
            + "looks, and opens nothing. Exit status 0 when a node that may be the reader is there for\n"
            + "this user to open, 1 otherwise.\n" + IDS},
        {"read", "read IDS [SECONDS]", "reads cards (60 s unless told), prints each masked",
            "Reads cards for SECONDS (default 60) and prints each as it comes, masked (its track\n"
            + "lengths and the account number's last four digits), and the reader's connection lost and\n"
            + "back as they happen. Exit status 0 after the time; 1 when the reader is not found (the\n"
            + "diagnosis on standard error) or the library cannot be loaded.\n" + IDS},
        {"version", "version", "the jars', the loaded library's and Java's versions",
            "Prints the versions of quendrax-api.jar, quendrax.jar, the loaded library (its file, and\n"
            + "whether it is one of this release's builds) and Java. --version does the same. Exit\n"
            + "status 1 when the library cannot be loaded."},
        {"help", "help [COMMAND]", "this list, or what one command does",
            "Prints the list of commands, or what one command does. -h and --help do the same."},
    };

    /** A wrong command line: exit status 2, the message and how to ask for help. */
    static final class UsageException extends IllegalArgumentException {
        private static final long serialVersionUID = 1L;

        UsageException(String message) {
            super(message);
        }
    }

    /** Why quendrax.jar could not be found, when it could not: said when a command needs the library. */
    private static String nativesMissing;

    private Tool() {}

    /**
     * Runs one command and exits with its status: 0 done, 1 the reader
     * was not found or could not be used, 2 a wrong command line.
     *
     * @param args the command and its arguments
     */
    public static void main(String[] args) {
        if (!nativesReachable() && runWithTheNativesBeside(args)) return;
        System.exit(run(args, System.out, System.err));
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
     * Maven repository. False when there is none: the commands that need no
     * library (help, devices, diagnose) still run, and the others say why.
     */
    private static boolean runWithTheNativesBeside(String[] args) {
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
            } catch (InvocationTargetException e) {
                System.err.println("quendrax: " + e.getCause());
                System.exit(1);
            } catch (ReflectiveOperationException | IOException e) {
                System.err.println("quendrax: cannot run with " + natives + ": " + e);
                System.exit(1);
            }
            return true;
        }
        nativesMissing = "quendrax.jar is neither on the class path nor beside " + (self == null ? "this jar" : self)
                + ": put it there, or run java -cp quendrax.jar:quendrax-api.jar quendrax.Tool ...";
        return false;
    }

    /**
     * Runs one command line.
     *
     * @return the exit status: 0 done, 1 not found or cannot be opened, 2 a wrong command line
     */
    static int run(String[] args, PrintStream out, PrintStream err) {
        try {
            return command(args, out, err);
        } catch (UsageException e) {
            err.println("quendrax: " + e.getMessage());
            err.println("usage: " + JAR + " devices | diagnose IDS | read IDS [SECONDS] | version | help [COMMAND]"
                    + " (" + JAR + " --help says more)");
            return 2;
        } catch (LinkageError e) {
            // The library could not be loaded: the loader's message names every place it tried.
            err.println("quendrax: cannot load the native library: "
                    + (nativesMissing != null ? nativesMissing : e.getMessage()));
            return 1;
        } catch (InterruptedException e) {
            err.println("quendrax: interrupted");
            return 1;
        } catch (RuntimeException e) {
            err.println("quendrax: " + e);
            return 1;
        }
    }

    private static int command(String[] args, PrintStream out, PrintStream err) throws InterruptedException {
        String command = args.length == 0 ? "" : args[0];
        switch (command) {
            case "-h":
            case "--help":
            case "help":
                expect(args, 1, 2);
                out.println(help(args.length > 1 ? args[1] : null));
                return 0;
            case "--version":
            case "version":
                expect(args, 1, 1);
                return versions(out, err);
            case "devices":
                expect(args, 1, 1);
                return devices(out, err);
            case "diagnose": {
                int next = afterIds(args);
                expect(args, next, next);
                UsbId ids = ids(args);
                Diagnosis.Report report = Diagnosis.reportForThisSystem(ids.productId(), ids.vendorId());
                out.println(report.text);
                return report.openable ? 0 : 1;
            }
            case "read": {
                int next = afterIds(args);
                expect(args, next, next + 1);
                UsbId ids = ids(args);
                return read(ids.productId(), ids.vendorId(), args.length > next ? seconds(args[next]) : 60, out, err);
            }
            default:
                throw new UsageException(command.isEmpty() ? "no command given" : "unknown command " + command);
        }
    }

    /** The list of commands, or one command's text. */
    static String help(String command) {
        if (command != null) {
            for (String[] c : COMMANDS) {
                if (c[0].equals(command)) return "usage: " + JAR + " " + c[1] + "\n" + c[3];
            }
            throw new UsageException("help: unknown command " + command);
        }
        StringBuilder s = new StringBuilder("usage: " + JAR + " COMMAND [ARGUMENTS]\n"
                + "Checks a till's card reader, before any application is involved (quendrax.jar beside this jar).\n\n");
        for (String[] c : COMMANDS) {
            s.append(String.format(Locale.ROOT, "  %-20s %s%n", c[1], c[2]));
        }
        return s.append("\n").append(IDS).append("\n\nExit status: 0 done, 1 not found or cannot be opened, 2 a wrong"
                + " command line.\nResults go to standard output; errors, and the diagnosis of a command that failed,"
                + " to standard error.\n`help COMMAND` tells one command; --version prints the versions.").toString();
    }

    private static void expect(String[] args, int least, int most) {
        if (args.length < least || args.length > most) {
            throw new UsageException(args[0] + ": wrong number of arguments");
        }
    }

    /** Where the arguments after the IDs begin: one word VVVV:PPPP, or PRODUCT VENDOR. */
    private static int afterIds(String[] args) {
        return args.length > 1 && args[1].indexOf(':') >= 0 ? 2 : 3;
    }

    /** The IDs of a command line whose count {@link #afterIds} has been checked against. */
    static UsbId ids(String[] args) {
        if (afterIds(args) == 2) {
            try {
                return UsbId.parse(args[1]);
            } catch (IllegalArgumentException e) {
                throw new UsageException(e.getMessage());
            }
        }
        return UsbId.of(id(args[2]), id(args[1]));
    }

    /**
     * One ID of the PRODUCT VENDOR form: decimal, or 0x-prefixed
     * hexadecimal. A leading zero is refused rather than read as octal
     * (as Integer.decode would: 0010 is not 8), since such an ID is most
     * likely hexadecimal as lsusb prints it.
     */
    static int id(String text) {
        boolean hex = text.startsWith("0x") || text.startsWith("0X");
        String digits = hex ? text.substring(2) : text;
        long id = digits.isEmpty() || digits.length() > 8 ? -1 : 0;
        for (int i = 0; id >= 0 && i < digits.length(); i++) {
            int d = Character.digit(digits.charAt(i), hex ? 16 : 10);
            id = d < 0 || digits.charAt(i) > 'f' ? -1 : id * (hex ? 16 : 10) + d;
        }
        if (id < 0 || !hex && digits.length() > 1 && digits.charAt(0) == '0') {
            throw new UsageException("not an ID (decimal or 0x-prefixed hexadecimal" + (id >= 0 ? "; with a leading"
                    + " zero it reads as neither: 0x" + digits + ", or VVVV:PPPP as lsusb prints them" : "") + "): " + text);
        }
        if (id > 0xFFFF) throw new UsageException("not a 16-bit USB ID: " + text);
        return (int) id;
    }

    private static int seconds(String text) {
        try {
            int seconds = Integer.parseInt(text);
            if (seconds > 0) return seconds;
        } catch (NumberFormatException e) {
            // below
        }
        throw new UsageException("not a number of seconds: " + text);
    }

    /**
     * Each hidraw node: IDs, name, owner, group, mode and whether this user
     * may read and write it (the nodes {@code diagnose} looks at), on
     * standard output; the advice for those closed to this user on
     * standard error.
     */
    private static int devices(PrintStream out, PrintStream err) {
        if (!System.getProperty("os.name", "").startsWith("Linux")) {
            err.println("Listing the HID devices is done on Linux; on Windows, `diagnose IDS` lists the HID devices"
                    + " with those IDs.");
            return 1;
        }
        LinuxDiagnosis linux = LinuxDiagnosis.forThisMachine();
        String listing = linux.devices();
        if (listing.isEmpty()) {
            err.println(Files.isDirectory(Paths.get("/sys/class/hidraw"))
                    ? "No HID devices: no hidraw node, in /sys/class/hidraw or /dev."
                    : "No HID devices: there is no /sys/class/hidraw (this kernel has no hidraw driver, or /sys is"
                            + " not mounted), and no /dev/hidraw* node.");
            return 1;
        }
        out.print(listing);
        String advice = linux.devicesAdvice();
        if (!advice.isEmpty()) err.println(advice);
        return 0;
    }

    private static int read(int productId, int vendorId, int seconds, PrintStream out, PrintStream err)
            throws InterruptedException {
        CardListener listener = new CardListener() {
            @Override
            public void onCard(Card card) {
                try {
                    out.println(card);  // lengths and the account's last four digits only
                } finally {
                    card.clear();
                }
            }

            @Override
            public void onTrack4(byte[] record) {
                out.println("track 4: " + record.length + " bytes");
                Arrays.fill(record, (byte) 0);
            }

            @Override
            public void onConnectionLost() {
                out.println("connection lost: the reader is gone; looking for it by its IDs");
            }

            @Override
            public void onConnectionBack() {
                out.println("connection back: the reader is there again");
            }
        };
        CardReader reader;
        try {
            reader = CardReader.open(productId, vendorId, CardReader.Options.defaults().withParsing(true), listener);
        } catch (ReaderNotFoundException e) {
            err.println(e.getMessage());
            return 1;
        }
        try {
            err.printf(Locale.ROOT, "Reading cards for %d s; swipe a card.%n", seconds);
            Thread.sleep(seconds * 1000L);
            return 0;
        } finally {
            reader.close();
        }
    }

    private static int versions(PrintStream out, PrintStream err) {
        out.println("quendrax-api.jar " + orUnknown(Tool.class.getPackage().getImplementationVersion()));
        Class<?> natives;
        try {
            natives = Class.forName("Quendrax", false, Tool.class.getClassLoader());
        } catch (ClassNotFoundException e) {
            err.println("quendrax.jar: not on the class path (put it beside quendrax-api.jar)");
            return 1;
        }
        out.println("quendrax.jar " + orUnknown(jarVersion(natives)));
        int status = 0;
        try {
            Class.forName("Quendrax", true, Tool.class.getClassLoader());
            out.println("library " + loadedLibrary(natives));
        } catch (ClassNotFoundException | LinkageError e) {
            err.println("library: not loaded: " + e.getMessage());
            status = 1;
        }
        out.println("Java " + System.getProperty("java.version") + " (" + System.getProperty("java.vm.name") + "), "
                + System.getProperty("os.name") + " " + System.getProperty("os.arch"));
        return status;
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
        Path file = Version.libraryFile();
        if (file == null) return "loaded";
        try {
            byte[] bytes = Files.readAllBytes(file);
            String what = orUnknown(builtInVersion(bytes)) + " from " + file;
            return releaseDigests(natives).contains(sha256(bytes)) ? what
                    : what + " (a build of its own, not one of this release's: chosen by quendrax.library.path)";
        } catch (IOException | java.security.NoSuchAlgorithmException e) {
            return "loaded from " + file;
        }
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
