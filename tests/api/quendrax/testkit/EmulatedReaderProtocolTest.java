package quendrax.testkit;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import golden.GoldenFrames;
import java.util.Locale;
import org.junit.jupiter.api.Test;

/** The kit's view of the wire protocol against the golden frames. No emulator needed. */
class EmulatedReaderProtocolTest {
    private static String hex(byte[] b) {
        StringBuilder s = new StringBuilder();
        for (byte x : b) s.append(String.format(Locale.ROOT, "%02x", x & 0xFF));
        return s.toString();
    }

    private static EmulatedReader.Command.Kind expectedKind(GoldenFrames.Frame f) {
        switch (f.code) {
            case "init": return EmulatedReader.Command.Kind.INIT;
            case "discard": return EmulatedReader.Command.Kind.DISCARD;
            case "poll": return f.field("raw").equals("1") ? EmulatedReader.Command.Kind.RAW_POLL : EmulatedReader.Command.Kind.POLL;
            default: throw new AssertionError("a command the test does not know: " + f.code);
        }
    }

    /** Each golden command, in the output report that logs it, is the kind the table says. */
    @Test
    void commandsReceivedAreTheKindsOfTheGoldenCommands() {
        int commands = 0;
        for (GoldenFrames.Frame f : GoldenFrames.frames()) {
            if (!f.role.equals("command")) continue;
            commands++;
            String report = "00" + hex(f.bytes()) + "00".repeat(GoldenFrames.size("output-report-short") - 5);
            EmulatedReader.Command c = EmulatedReader.Command.fromReport(report);
            assertEquals(expectedKind(f), c.kind(), f.name);
            assertArrayEquals(f.bytes(), c.frame(), f.name);
            assertEquals(c.kind().name() + " " + hex(f.bytes()), c.toString(), f.name);
        }
        assertTrue(commands >= 4, "the table has the four commands");
    }

    @Test
    void theLongestTrackIsTheTables() {
        assertEquals(GoldenFrames.size("track-data-max"), EmulatedReader.MAX_TRACK);
    }
}
