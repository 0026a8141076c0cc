import java.io.IOException;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;

/** One connection to the reader emulator's control socket: a command line out, a reply line back. */
final class EmulatorControl implements AutoCloseable {
    private final SocketChannel channel;
    private final ByteBuffer in = ByteBuffer.allocate(64 * 1024);

    private EmulatorControl(SocketChannel channel) {
        this.channel = channel;
    }

    /** The emulator run-with-reader started for this process, or null when there is none. */
    static EmulatorControl fromEnvironment() throws IOException {
        String path = System.getenv("QUENDRAX_EMULATOR_CONTROL");
        if (path == null || path.isEmpty()) return null;
        SocketChannel ch = SocketChannel.open(StandardProtocolFamily.UNIX);
        ch.connect(UnixDomainSocketAddress.of(path));
        return new EmulatorControl(ch);
    }

    /** Sends one command and returns its reply line; throws when the reply is not "ok ...". */
    String send(String command) throws IOException {
        ByteBuffer out = ByteBuffer.wrap((command + "\n").getBytes(StandardCharsets.UTF_8));
        while (out.hasRemaining()) channel.write(out);
        while (true) {
            for (int i = 0; i < in.position(); i++) {
                if (in.get(i) == '\n') {
                    String line = new String(in.array(), 0, i, StandardCharsets.UTF_8);
                    in.flip();
                    in.position(i + 1);
                    in.compact();
                    if (!line.startsWith("ok")) throw new IOException(command + ": " + line);
                    return line;
                }
            }
            if (channel.read(in) < 0) throw new IOException("control socket closed");
        }
    }

    @Override
    public void close() throws IOException {
        channel.close();
    }
}
