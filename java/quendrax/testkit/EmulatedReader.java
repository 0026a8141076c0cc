package quendrax.testkit;

import java.io.BufferedReader;
import java.io.Closeable;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.lang.reflect.InvocationTargetException;
import java.net.SocketAddress;
import java.nio.channels.Channels;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.HashSet;
import java.util.List;
import java.util.Locale;
import java.util.Set;

/**
 * The emulated card reader, driven from an application's own tests: swipe
 * cards and track-4 records, unplug and plug the reader, make it go silent,
 * and read back the commands it received. The reader itself is the
 * project's {@code reader-emulator}, started around the test command by
 * {@code run-with-reader}:
 *
 * <pre>
 * /opt/quendrax/run-with-reader -- mvn test                        (the release's; a FUSE node, no root)
 * /opt/quendrax/run-with-reader -- gradle --no-daemon test
 * /opt/quendrax/run-with-reader --transport uhid -- mvn test        (a kernel hidraw node, as root)
 * </pre>
 *
 * <p>The release folder holds {@code run-with-reader} and the emulator for
 * Linux x86-64 and arm64 ({@code linux-x86-64/reader-emulator},
 * {@code linux-aarch64/reader-emulator}) beside this kit's jar; a build
 * tree has them in {@code BUILD/tools/reader-emulator/}.
 * {@link #findRunner()} says where the kit finds them.
 *
 * <p>The runner gives the command the environment variables this class
 * reads ({@value #CONTROL_VARIABLE}, {@value #EMULATOR_VARIABLE}); the
 * library then finds the emulated reader as it finds a real one, by its IDs
 * ({@link #vendorId()}, {@link #productId()}; 0x1209 and 0x0001 unless the
 * runner was told otherwise).
 *
 * <pre>{@code
 * try (EmulatedReader reader = EmulatedReader.fromEnvironment()) {
 *     reader.swipe("%B4111111111111111^DOE/JOHN^2812101123?", ";4111111111111111=2812101123?", "");
 * }
 * }</pre>
 *
 * <p>A swipe is answered at the reader's next poll, so a card reaches the
 * application some 200 ms later; tests wait for it with a time limit of
 * seconds. Methods are safe to call from several threads (one command at a
 * time). Exceptions never carry track data.
 *
 * <p>On Java 16 and later this class talks to the emulator's control socket
 * itself; on older JVMs it runs the emulator binary's own client
 * ({@code reader-emulator --send}) for the purpose.
 */
public final class EmulatedReader implements AutoCloseable {
    /** The environment variable naming the emulator's control socket. */
    public static final String CONTROL_VARIABLE = "QUENDRAX_EMULATOR_CONTROL";
    /** The environment variable naming the emulator binary (also its own control client). */
    public static final String EMULATOR_VARIABLE = "QUENDRAX_EMULATOR";
    /** The longest track the reader sends, in bytes. */
    public static final int MAX_TRACK = 255;

    private final BufferedReader in;
    private final Writer out;
    private final Closeable connection;
    private final int vendorId;
    private final int productId;

    private EmulatedReader(BufferedReader in, Writer out, Closeable connection) throws IOException {
        this.in = in;
        this.out = out;
        this.connection = connection;
        int vendor = -1, product = -1;
        try {
            for (String word : ok("config").split(" ")) {
                if (word.startsWith("vendor=")) vendor = Integer.decode(word.substring(7));
                if (word.startsWith("product=")) product = Integer.decode(word.substring(8));
            }
        } catch (IOException | RuntimeException e) {
            connection.close();
            throw e;
        }
        this.vendorId = vendor;
        this.productId = product;
    }

    /**
     * The system property naming where {@code run-with-reader} and the
     * emulator are: the release folder that holds them, or the runner
     * itself. Without it the kit looks beside its own jar (as in the release
     * folder), then on {@code PATH}; {@link #findRunner()} says where.
     */
    public static final String RUNNER_PROPERTY = "quendrax.testkit.emulator";

    /**
     * The system property that makes the emulated reader required: {@code true}
     * fails a test that cannot have it, {@code false} lets it skip even on a
     * CI machine.
     */
    public static final String REQUIRED_PROPERTY = "quendrax.testkit.required";

    /**
     * Whether the emulated reader is required, so that a test that cannot
     * have it fails rather than skips: the system property
     * {@value #REQUIRED_PROPERTY} when set ({@code true} or {@code false}),
     * else whether the environment variable {@code CI} is set (to anything
     * but {@code false} or {@code 0}), as CI services set it.
     *
     * @return true when a missing emulated reader is a failure
     */
    public static boolean isRequired() {
        String property = System.getProperty(REQUIRED_PROPERTY);
        if (property != null && !property.trim().isEmpty()) {
            return Boolean.parseBoolean(property.trim());
        }
        String ci = System.getenv("CI");
        return ci != null && !ci.isEmpty() && !ci.equalsIgnoreCase("false") && !ci.equals("0");
    }

    /**
     * Whether this process runs beside an emulated reader (under
     * {@code run-with-reader}): a test can skip itself when not, with
     * {@code assumeTrue(EmulatedReader.isAvailable())}. Where the reader is
     * required ({@link #isRequired()}: on a CI machine, or with
     * {@value #REQUIRED_PROPERTY}{@code =true}) it does not return false but
     * throws, so that a CI run that tested nothing does not pass.
     *
     * @return true when {@value #CONTROL_VARIABLE} is set; false when it is
     *     not and the reader is not required
     * @throws AssertionError when the reader is required and not there, with
     *     the reason
     */
    public static boolean isAvailable() {
        String path = System.getenv(CONTROL_VARIABLE);
        if (path != null && !path.isEmpty()) {
            return true;
        }
        if (isRequired()) {
            throw new AssertionError("The emulated card reader is required here (" + requiredBecause()
                    + ") but this test does not run beside one: " + CONTROL_VARIABLE + " is not set. "
                    + RunnerLookup.here().advice() + " (the runner says why it cannot start the emulator and exits"
                    + " with 77 then), or set -D" + REQUIRED_PROPERTY + "=false to let such tests skip.");
        }
        return false;
    }

    private static String requiredBecause() {
        String property = System.getProperty(REQUIRED_PROPERTY);
        return property != null && !property.trim().isEmpty() ? REQUIRED_PROPERTY + "=" + property.trim()
                : "the environment variable CI is set";
    }

    /**
     * Connects to the emulated reader that {@code run-with-reader} started
     * for this process.
     *
     * @return the connected reader; close it when done (the reader stays)
     * @throws IOException when there is none ({@value #CONTROL_VARIABLE}
     *     unset) or it cannot be reached
     */
    public static EmulatedReader fromEnvironment() throws IOException {
        String control = System.getenv(CONTROL_VARIABLE);
        if (control == null || control.isEmpty()) {
            throw new IOException(CONTROL_VARIABLE + " is not set: this process does not run under run-with-reader. "
                    + RunnerLookup.here().advice() + ".");
        }
        return connect(System.getenv(CONTROL_VARIABLE));
    }

    /**
     * Connects to an emulated reader's control socket.
     *
     * @param controlSocket the socket's path
     * @return the connected reader
     * @throws IOException when it cannot be reached, or, on a JVM older than
     *     16, when {@value #EMULATOR_VARIABLE} does not name the emulator
     *     binary to reach it with
     */
    public static EmulatedReader connect(String controlSocket) throws IOException {
        SocketAddress address = unixAddress(controlSocket);
        if (address == null) {
            String emulator = System.getenv(EMULATOR_VARIABLE);
            if (emulator == null || emulator.isEmpty()) {
                RunnerLookup lookup = RunnerLookup.here();
                Path found = lookup.emulator(System.getProperty("os.arch", ""));
                if (found == null) {
                    throw new IOException("this JVM has no Unix-domain sockets (Java 16 and later have them), "
                            + EMULATOR_VARIABLE + " does not name the emulator binary to reach the reader through,"
                            + " and none was found beside run-with-reader: "
                            + (lookup.runner == null ? "tried " + String.join(", ", lookup.tried) : "found " + lookup.runner));
                }
                emulator = found.toString();
            }
            return throughClient(emulator, controlSocket);
        }
        SocketChannel channel = SocketChannel.open(address);
        return new EmulatedReader(new BufferedReader(Channels.newReader(channel, "UTF-8")),
                Channels.newWriter(channel, "UTF-8"), channel);
    }

    /**
     * Where {@code run-with-reader} is, as the kit finds it: through
     * {@value #RUNNER_PROPERTY}, beside {@code quendrax-testkit.jar} (the
     * release folder holds both), or on {@code PATH}, the first that has it.
     *
     * @return the runner's path
     * @throws java.io.FileNotFoundException when none of them has it; the
     *     message names each place tried and why it did not serve
     */
    public static Path findRunner() throws java.io.FileNotFoundException {
        RunnerLookup lookup = RunnerLookup.here();
        if (lookup.runner == null) {
            throw new java.io.FileNotFoundException(RunnerLookup.RUNNER + " not found: tried " + String.join(", ", lookup.tried));
        }
        return lookup.runner;
    }

    /** {@code java.net.UnixDomainSocketAddress.of(path)}, or null on a JVM without it (before 16). */
    private static SocketAddress unixAddress(String path) throws IOException {
        try {
            Class<?> type = Class.forName("java.net.UnixDomainSocketAddress");
            return (SocketAddress) type.getMethod("of", String.class).invoke(null, path);
        } catch (ClassNotFoundException e) {
            return null;
        } catch (InvocationTargetException e) {
            throw new IOException("not a socket path: " + path, e.getCause());
        } catch (ReflectiveOperationException e) {
            throw new IOException("cannot make a Unix-domain socket address", e);
        }
    }

    /** Through {@code emulator --send SOCKET}, which relays one command per line and prints each reply. */
    static EmulatedReader throughClient(String emulator, String controlSocket) throws IOException {
        final Process client = new ProcessBuilder(emulator, "--send", controlSocket)
                .redirectError(ProcessBuilder.Redirect.INHERIT).start();
        Closeable end = () -> {
            client.getOutputStream().close();  // the client ends at the end of its input
            try {
                client.waitFor();
            } catch (InterruptedException e) {
                client.destroy();
                Thread.currentThread().interrupt();
            }
        };
        return new EmulatedReader(
                new BufferedReader(new InputStreamReader(client.getInputStream(), StandardCharsets.UTF_8)),
                new OutputStreamWriter(client.getOutputStream(), StandardCharsets.UTF_8), end);
    }

    /**
     * The vendor ID the emulated reader presents.
     *
     * @return the ID to open it with
     */
    public int vendorId() {
        return vendorId;
    }

    /**
     * The product ID the emulated reader presents.
     *
     * @return the ID to open it with
     */
    public int productId() {
        return productId;
    }

    /**
     * The emulator's node: with uhid the kernel's {@code /dev/hidrawN} (a
     * new number after a {@link #plug()} while the old one is still held
     * open); with FUSE the file the sandbox shows at {@code /dev/hidraw0}.
     *
     * @return its path, or null while the reader is unplugged
     * @throws IOException when the emulator cannot be reached
     */
    public String node() throws IOException {
        String path = ok("node").substring(3);
        return path.equals("null") ? null : path;
    }

    /**
     * Swipes a card: the reader answers its next poll with these tracks.
     * Give them as they stand on the card, sentinels included (track 1
     * {@code %B...?}, tracks 2 and 3 {@code ;...?}); null or empty for a
     * track the card lacks.
     *
     * @param track1 track 1, ASCII
     * @param track2 track 2, ASCII
     * @param track3 track 3, ASCII
     * @throws IllegalArgumentException for a track longer than {@value #MAX_TRACK} bytes
     * @throws IOException when the emulator cannot be reached
     */
    public void swipe(String track1, String track2, String track3) throws IOException {
        swipe(ascii(track1), ascii(track2), ascii(track3));
    }

    /**
     * Swipes a card given as bytes (see {@link #swipe(String, String, String)}).
     *
     * @param track1 track 1, or null
     * @param track2 track 2, or null
     * @param track3 track 3, or null
     * @throws IllegalArgumentException for a track longer than {@value #MAX_TRACK} bytes
     * @throws IOException when the emulator cannot be reached
     */
    public void swipe(byte[] track1, byte[] track2, byte[] track3) throws IOException {
        StringBuilder command = new StringBuilder("card-hex");
        byte[][] tracks = {track1, track2, track3};
        for (int i = 0; i < 3; i++) command.append(' ').append(hexOrDash(tracks[i], "track " + (i + 1)));
        ok(command.toString(), "card-hex");
    }

    /**
     * Swipes a track-4 record: the reader answers its next poll with it.
     * The library keeps the record's bytes after the first.
     *
     * @param data the record, ASCII
     * @throws IllegalArgumentException for a record longer than {@value #MAX_TRACK} bytes
     * @throws IOException when the emulator cannot be reached
     */
    public void swipeTrack4(String data) throws IOException {
        swipeTrack4(ascii(data));
    }

    /**
     * Swipes a track-4 record given as bytes (see {@link #swipeTrack4(String)}).
     *
     * @param data the record
     * @throws IllegalArgumentException for a record longer than {@value #MAX_TRACK} bytes
     * @throws IOException when the emulator cannot be reached
     */
    public void swipeTrack4(byte[] data) throws IOException {
        ok("track4-hex a " + hex(data == null ? new byte[0] : data, "track 4"), "track4-hex");
    }

    /**
     * Unplugs the reader: its node goes away, as when the cable is pulled.
     * The library notices and looks for it again every 500 ms.
     *
     * @throws IOException when the emulator cannot be reached
     */
    public void unplug() throws IOException {
        ok("unplug");
    }

    /**
     * Plugs the reader in again (a new device, as the kernel makes one).
     *
     * @throws IOException when the emulator cannot be reached
     */
    public void plug() throws IOException {
        ok("plug");
    }

    /**
     * The reader stops answering (commands are still received and logged;
     * swiped cards wait): the library's exchanges then run out after 3 s.
     *
     * @throws IOException when the emulator cannot be reached
     */
    public void silent() throws IOException {
        ok("silent");
    }

    /**
     * The reader answers again after {@link #silent()}.
     *
     * @throws IOException when the emulator cannot be reached
     */
    public void speak() throws IOException {
        ok("speak");
    }

    /**
     * Back to the start: plugged in, answering, nothing waiting to be
     * swiped, no commands logged, counters at zero.
     *
     * @throws IOException when the emulator cannot be reached
     */
    public void reset() throws IOException {
        ok("reset");
    }

    /**
     * The commands the reader received, oldest first, since it started or
     * since {@link #clearCommands()} or {@link #reset()}.
     *
     * @return the commands, one per output report
     * @throws IOException when the emulator cannot be reached
     */
    public List<Command> commandsReceived() throws IOException {
        String[] words = ok("log").split(" ");
        List<Command> commands = new ArrayList<Command>();
        for (int i = 2; i < words.length; i++) commands.add(Command.fromReport(words[i]));  // after "ok total=N"
        return Collections.unmodifiableList(commands);
    }

    /**
     * Forgets the commands received so far.
     *
     * @throws IOException when the emulator cannot be reached
     */
    public void clearCommands() throws IOException {
        ok("clear-log");
    }

    /**
     * One of the emulator's counters: {@code polls}, {@code polls-raw},
     * {@code inits}, {@code discards}, {@code items} (swipes answered),
     * {@code writes} and others (see the emulator's README).
     *
     * @param name the counter's name
     * @return its value
     * @throws IllegalArgumentException for a counter the emulator does not have
     * @throws IOException when the emulator cannot be reached
     */
    public long counter(String name) throws IOException {
        return field(ok("counters"), name, "counter");
    }

    /**
     * One of the emulator's status figures: {@code plugged} and
     * {@code silent} (1 or 0), {@code queued} (swipes and scripted answers
     * not yet answered to a poll), and, where the emulator's transport has
     * them, {@code open} (the node's open files), {@code pending-reports}
     * (input reports not yet read) and others (see the emulator's README).
     *
     * @param name the figure's name
     * @return its value
     * @throws IllegalArgumentException for a figure the emulator does not have
     * @throws IOException when the emulator cannot be reached
     */
    public long status(String name) throws IOException {
        return field(ok("status"), name, "status figure");
    }

    /**
     * Waits until a counter reaches a value: for example
     * {@code awaitCounter("polls", reader.counter("polls") + 2, 5000)}
     * returns once the library has polled twice more.
     *
     * @param name the counter's name (see {@link #counter})
     * @param atLeast the value to reach
     * @param timeoutMillis how long to wait at most
     * @return true when it was reached, false when the time ran out
     * @throws IOException when the emulator cannot be reached
     */
    public boolean awaitCounter(String name, long atLeast, long timeoutMillis) throws IOException {
        return send("wait " + name + " " + atLeast + " " + timeoutMillis).startsWith("ok");
    }

    /**
     * Waits until every card and record swiped so far has been answered to
     * a poll (the library has them then, or is reading the last one).
     *
     * @param timeoutMillis how long to wait at most
     * @return true when all were answered, false when the time ran out
     * @throws IOException when the emulator cannot be reached
     */
    public boolean awaitAnswered(long timeoutMillis) throws IOException {
        return send("wait-drained " + timeoutMillis).startsWith("ok");
    }

    /**
     * Sends one line of the emulator's control protocol (its README lists
     * the commands: hostile frames, stalled writes and more).
     *
     * @param command the command line, without a line break
     * @return the reply line, starting with {@code ok} or {@code error}
     * @throws IOException when the emulator cannot be reached
     */
    public synchronized String send(String command) throws IOException {
        if (command.indexOf('\n') >= 0 || command.indexOf('\r') >= 0) {
            throw new IllegalArgumentException("one command per call, without line breaks");
        }
        out.write(command);
        out.write('\n');
        out.flush();
        String reply = in.readLine();
        if (reply == null) throw new IOException("the emulator closed its control connection");
        return reply;
    }

    /**
     * Sends one line of the control protocol that must succeed (see
     * {@link #send}): for example {@code sendOk("wait polls 5")}.
     *
     * @param command the command line, without a line break
     * @return the reply line, starting with {@code ok}
     * @throws IOException when the emulator cannot be reached or answers
     *     with an error; the message names the command and the reply, or,
     *     for a command that carries card data ({@code card}, {@code track4},
     *     {@code frame} and the like), only the first word of each
     */
    public String sendOk(String command) throws IOException {
        String verb = command.trim().split("[ \t]", 2)[0];
        return ok(command, CARD_DATA_VERBS.contains(verb) ? verb : command);
    }

    /** Disconnects; the emulated reader itself goes on until its runner ends. */
    @Override
    public void close() throws IOException {
        connection.close();
    }

    private String ok(String command) throws IOException {
        return ok(command, command);
    }

    /** The commands whose text may hold track data, and the replies to them (an echoed hex word). */
    private static final Set<String> CARD_DATA_VERBS = new HashSet<String>(Arrays.asList(
            "card", "card-hex", "track4", "track4-hex", "frame", "report-hex", "stream-report"));

    /** The number after {@code name=} in a reply line. */
    private static long field(String reply, String name, String what) {
        for (String word : reply.split(" ")) {
            if (word.startsWith(name + "=")) return Long.parseLong(word.substring(name.length() + 1));
        }
        throw new IllegalArgumentException("the emulator has no " + what + " " + name);
    }

    /** A command that must succeed; {@code shown} stands for it in an error (a swipe's data must not appear). */
    private String ok(String command, String shown) throws IOException {
        String reply = send(command);
        if (!reply.startsWith("ok")) {
            throw new IOException(shown + ": the emulator answered "
                    + (shown.equals(command) ? reply : reply.split(" ")[0]));
        }
        return reply;
    }

    private static byte[] ascii(String text) {
        return text == null ? null : text.getBytes(StandardCharsets.ISO_8859_1);
    }

    private static String hexOrDash(byte[] data, String what) {
        return data == null || data.length == 0 ? "-" : hex(data, what);
    }

    private static String hex(byte[] data, String what) {
        if (data.length > MAX_TRACK) {
            throw new IllegalArgumentException(what + " has " + data.length + " bytes; the reader sends at most " + MAX_TRACK);
        }
        StringBuilder s = new StringBuilder(data.length * 2);
        for (byte b : data) s.append(String.format(Locale.ROOT, "%02x", b & 0xFF));
        return s.toString();
    }

    /** One command the reader received: the four bytes of its frame, and what they ask for. */
    public static final class Command {
        /** What a command asks for. */
        public enum Kind {
            /** The init command that opening the reader sends. */
            INIT,
            /** A poll for decoded track data. */
            POLL,
            /** A poll for raw track data ({@code withRawData(true)}). */
            RAW_POLL,
            /** The answer to a card swiped while the reader is disabled: discard it. */
            DISCARD,
            /** Anything else. */
            OTHER
        }

        private final byte[] report;
        private final byte[] frame;
        private final Kind kind;

        private Command(byte[] report) {
            this.report = report;
            this.frame = Arrays.copyOfRange(report, Math.min(1, report.length), Math.min(5, report.length));
            this.kind = kindOf(frame);
        }

        /** From an output report in hex: the report-ID byte, then the frame. */
        static Command fromReport(String hex) {
            byte[] report = new byte[hex.length() / 2];
            for (int i = 0; i < report.length; i++) report[i] = (byte) Integer.parseInt(hex.substring(2 * i, 2 * i + 2), 16);
            return new Command(report);
        }

        private static Kind kindOf(byte[] f) {
            if (f.length < 4 || f[0] != 0 || f[1] != 2) return Kind.OTHER;
            if (f[2] == 0x31 && f[3] == 1) return Kind.INIT;
            if (f[2] == 0x41) return f[3] == 0 ? Kind.POLL : Kind.RAW_POLL;
            if (f[2] == 0x3E && f[3] == 0) return Kind.DISCARD;
            return Kind.OTHER;
        }

        /**
         * What the command asks for.
         *
         * @return its kind
         */
        public Kind kind() {
            return kind;
        }

        /**
         * The command's frame: two length bytes, the command code and its
         * parameter.
         *
         * @return a copy of its (up to) four bytes
         */
        public byte[] frame() {
            return frame.clone();
        }

        /**
         * The whole output report as the reader received it: the report-ID
         * byte (0 on a reader without numbered reports), the frame, and the
         * padding that fills the report to the reader's output length.
         *
         * @return a copy of its bytes
         */
        public byte[] report() {
            return report.clone();
        }

        /**
         * The kind and the frame in hex.
         *
         * @return for example {@code POLL 00024100}
         */
        @Override
        public String toString() {
            StringBuilder s = new StringBuilder(kind.name()).append(' ');
            for (byte b : frame) s.append(String.format(Locale.ROOT, "%02x", b & 0xFF));
            return s.toString();
        }
    }
}
