package golden;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * The golden frames of tests/support/golden_frames.txt (its header gives the line format), for the
 * Java tests. Its path is the system property {@value #PROPERTY}, set by CMake; a missing file, a
 * malformed line or an unknown name throws, failing the test that asked.
 */
public final class GoldenFrames {
    public static final String PROPERTY = "quendrax.test.golden";

    /** One frame line. role: command or answer; code: the command it is or answers; meaning: an answer's. */
    public static final class Frame {
        public final String name, role, code, meaning;
        private final byte[] bytes;
        private final Map<String, String> fields = new HashMap<String, String>();

        Frame(String[] w, String where) {
            boolean answer = w.length >= 6 && w[3].equals("answer");
            if (!w[0].equals("frame") || w.length < 5 || !(answer || w[3].equals("command")) || w[2].length() % 2 != 0) {
                throw new IllegalStateException(where + ": not a frame or size line");
            }
            name = w[1];
            role = w[3];
            code = w[4];
            meaning = answer ? w[5] : "";
            bytes = new byte[w[2].length() / 2];
            for (int i = 0; i < bytes.length; i++) bytes[i] = (byte) Integer.parseInt(w[2].substring(2 * i, 2 * i + 2), 16);
            for (int k = answer ? 6 : 5; k < w.length; k++) {
                int eq = w[k].indexOf('=');
                if (eq < 0) throw new IllegalStateException(where + ": " + w[k] + " is no key=value");
                fields.put(w[k].substring(0, eq), w[k].substring(eq + 1));
            }
        }

        /** The frame as it travels, without the report-ID byte (a copy). */
        public byte[] bytes() {
            return bytes.clone();
        }

        public String field(String key) {
            String v = fields.get(key);
            if (v == null) throw new IllegalStateException("frame " + name + " has no " + key + "=");
            return v;
        }
    }

    private static final List<Frame> FRAMES = new ArrayList<Frame>();
    private static final Map<String, Integer> SIZES = new HashMap<String, Integer>();

    static {
        String path = System.getProperty(PROPERTY, "");
        List<String> lines;
        try {
            lines = Files.readAllLines(Paths.get(path), StandardCharsets.UTF_8);
        } catch (IOException e) {
            throw new UncheckedIOException("golden frames (" + PROPERTY + "=" + path + ") cannot be read", e);
        }
        for (int i = 0; i < lines.size(); i++) {
            String[] w = lines.get(i).trim().split("\\s+");
            if (w[0].isEmpty() || w[0].startsWith("#")) continue;
            if (w[0].equals("size") && w.length == 3) {
                SIZES.put(w[1], Integer.valueOf(w[2]));
            } else {
                FRAMES.add(new Frame(w, path + " line " + (i + 1)));
            }
        }
    }

    private GoldenFrames() {}

    public static List<Frame> frames() {
        return new ArrayList<Frame>(FRAMES);
    }

    public static Frame entry(String name) {
        for (Frame f : FRAMES) {
            if (f.name.equals(name)) return f;
        }
        throw new IllegalStateException("no golden frame named " + name);
    }

    public static byte[] frame(String name) {
        return entry(name).bytes();
    }

    public static int size(String name) {
        Integer v = SIZES.get(name);
        if (v == null) throw new IllegalStateException("no golden size named " + name);
        return v;
    }
}
