import java.io.BufferedReader;
import java.io.IOException;
import java.io.Writer;
import java.net.UnixDomainSocketAddress;
import java.nio.channels.Channels;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;

/** The reader emulator's control socket (QUENDRAX_EMULATOR_CONTROL under run-with-reader): one command line out, one reply line back. */
final class EmulatorLink implements AutoCloseable {
    private final SocketChannel channel;
    private final BufferedReader in;
    private final Writer out;

    private EmulatorLink(SocketChannel channel) {
        this.channel = channel;
        this.in = new BufferedReader(Channels.newReader(channel, StandardCharsets.UTF_8));
        this.out = Channels.newWriter(channel, StandardCharsets.UTF_8);
    }

    /** The emulator run-with-reader started for this process, or null when there is none. */
    static EmulatorLink fromEnvironment() throws IOException {
        String path = System.getenv("QUENDRAX_EMULATOR_CONTROL");
        return path == null || path.isEmpty() ? null : connect();
    }

    static EmulatorLink connect() throws IOException {
        String path = System.getenv("QUENDRAX_EMULATOR_CONTROL");
        if (path == null || path.isEmpty()) {
            throw new IOException("QUENDRAX_EMULATOR_CONTROL is not set: run under tools/reader-emulator/run-with-reader");
        }
        return new EmulatorLink(SocketChannel.open(UnixDomainSocketAddress.of(path)));
    }

    /** The reply line, "ok ..." or "error ...". */
    String send(String command) throws IOException {
        out.write(command);
        out.write('\n');
        out.flush();
        String reply = in.readLine();
        if (reply == null) throw new IOException("emulator closed the control socket");
        return reply;
    }

    /** Sends a command that must succeed. */
    String ok(String command) throws IOException {
        String reply = send(command);
        if (!reply.startsWith("ok")) throw new IOException(command + " -> " + reply);
        return reply;
    }

    /** The value of name= in a reply line, -1 when absent. */
    static long field(String reply, String name) {
        for (String word : reply.split(" ")) {
            if (word.startsWith(name + "=")) return Long.parseLong(word.substring(name.length() + 1));
        }
        return -1;
    }

    long counter(String name) throws IOException {
        return field(ok("counters"), name);
    }

    /** Every output report the emulator received since the last clear, as lowercase hex. */
    String[] log() throws IOException {
        String[] words = ok("log").split(" ");
        return java.util.Arrays.copyOfRange(words, 2, words.length);  // after "ok total=N"
    }

    long status(String name) throws IOException {
        return field(ok("status"), name);
    }

    @Override
    public void close() throws IOException {
        channel.close();
    }
}
