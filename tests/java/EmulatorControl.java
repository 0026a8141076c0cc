import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.UncheckedIOException;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.Channels;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;

/** Line commands to the emulated reader through its control socket (run-with-reader sets the path). */
final class EmulatorControl implements AutoCloseable {
    private final SocketChannel channel;
    private final BufferedReader replies;

    EmulatorControl() {
        String path = System.getenv("QUENDRAX_EMULATOR_CONTROL");
        if (path == null) throw new IllegalStateException("not run under run-with-reader: QUENDRAX_EMULATOR_CONTROL unset");
        try {
            channel = SocketChannel.open(UnixDomainSocketAddress.of(path));
            replies = new BufferedReader(new InputStreamReader(Channels.newInputStream(channel), StandardCharsets.US_ASCII));
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /** Sends one command and returns its reply; a reply other than "ok ..." fails the test. */
    String send(String command) {
        String reply = sendAllowingError(command);
        if (!reply.startsWith("ok")) throw new AssertionError("emulator: '" + command + "' -> " + reply);
        return reply;
    }

    String sendAllowingError(String command) {
        try {
            ByteBuffer out = ByteBuffer.wrap((command + "\n").getBytes(StandardCharsets.US_ASCII));
            while (out.hasRemaining()) channel.write(out);
            String reply = replies.readLine();
            if (reply == null) throw new AssertionError("emulator closed the control socket");
            return reply;
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /** Every output report received since the last clear, as lowercase hex. */
    String[] log() {
        String[] words = send("log").split(" ");
        String[] reports = new String[words.length - 2];  // "ok total=N" first
        System.arraycopy(words, 2, reports, 0, reports.length);
        return reports;
    }

    long counter(String name) {
        for (String w : send("counters").split(" ")) {
            if (w.startsWith(name + "=")) return Long.parseLong(w.substring(name.length() + 1));
        }
        throw new AssertionError("no counter " + name);
    }

    @Override
    public void close() throws IOException {
        channel.close();
    }
}
