package golden;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Collections;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * The golden frames of tests/support/golden_frames.txt (its header gives
 * the line format), for the Java tests. The file's path comes in the
 * system property {@value #PROPERTY}, which CMake sets; a missing file, a
 * malformed line or an unknown name throws, failing the test that asked.
 */
public final class GoldenFrames {
    /** The system property naming the table. */
    public static final String PROPERTY = "quendrax.test.golden";

    /** One frame line: its name, its bytes and what they are. */
    public static final class Frame {
        /** The frame's name in the table. */
        public final String name;
        /** "command" or "answer". */
        public final String role;
        /** The command it is or answers: init, poll, discard. */
        public final String code;
        /** An answer's meaning (accepted, no-card, card, ...); empty for a command. */
        public final String meaning;
        private final byte[] bytes;
        private final Map<String, String> fields;

        Frame(String name, byte[] bytes, String role, String code, String meaning, Map<String, String> fields) {
            this.name = name;
            this.bytes = bytes;
            this.role = role;
            this.code = code;
            this.meaning = meaning;
            this.fields = fields;
        }

        /** @return a copy of the frame's bytes as they travel, without the report-ID byte */
        public byte[] bytes() {
            return bytes.clone();
        }

        /**
         * @param key a key of the line's key=value words
         * @return its value
         */
        public String field(String key) {
            String v = fields.get(key);
            if (v == null) throw new IllegalStateException("frame " + name + " has no " + key + "=");
            return v;
        }
    }

    private static List<Frame> frames;
    private static Map<String, Integer> sizes;

    private GoldenFrames() {}

    /** @return every frame of the table, in its order */
    public static synchronized List<Frame> frames() {
        if (frames == null) load();
        return frames;
    }

    /**
     * @param name a frame's name
     * @return that frame
     */
    public static Frame entry(String name) {
        for (Frame f : frames()) {
            if (f.name.equals(name)) return f;
        }
        throw new IllegalStateException("no frame named " + name + " in " + path());
    }

    /**
     * @param name a frame's name
     * @return a copy of its bytes
     */
    public static byte[] frame(String name) {
        return entry(name).bytes();
    }

    /**
     * @param name a size's name
     * @return the size in bytes
     */
    public static synchronized int size(String name) {
        if (sizes == null) load();
        Integer v = sizes.get(name);
        if (v == null) throw new IllegalStateException("no size named " + name + " in " + path());
        return v;
    }

    private static String path() {
        String p = System.getProperty(PROPERTY);
        if (p == null || p.isEmpty()) throw new IllegalStateException("the system property " + PROPERTY + " names no table");
        return p;
    }

    private static void load() {
        List<String> lines;
        try {
            lines = Files.readAllLines(Paths.get(path()), StandardCharsets.UTF_8);
        } catch (IOException e) {
            throw new IllegalStateException(path() + " cannot be read", e);
        }
        List<Frame> f = new ArrayList<Frame>();
        Map<String, Integer> s = new HashMap<String, Integer>();
        for (int i = 0; i < lines.size(); i++) {
            String[] w = lines.get(i).trim().split("\\s+");
            if (w[0].isEmpty() || w[0].startsWith("#")) continue;
            String where = path() + " line " + (i + 1);
            if (w[0].equals("size") && w.length == 3) {
                s.put(w[1], Integer.valueOf(w[2]));
                continue;
            }
            boolean answer = w.length >= 6 && w[3].equals("answer");
            if (!w[0].equals("frame") || w.length < 5 || !(answer || w[3].equals("command"))) {
                throw new IllegalStateException(where + ": not a frame or size line");
            }
            Map<String, String> fields = new HashMap<String, String>();
            for (int k = answer ? 6 : 5; k < w.length; k++) {
                int eq = w[k].indexOf('=');
                if (eq < 0) throw new IllegalStateException(where + ": " + w[k] + " is no key=value");
                fields.put(w[k].substring(0, eq), w[k].substring(eq + 1));
            }
            f.add(new Frame(w[1], hex(w[2], where), w[3], w[4], answer ? w[5] : "", fields));
        }
        frames = Collections.unmodifiableList(f);
        sizes = s;
    }

    private static byte[] hex(String text, String where) {
        if (text.length() % 2 != 0) throw new IllegalStateException(where + ": odd hex " + text);
        byte[] b = new byte[text.length() / 2];
        for (int i = 0; i < b.length; i++) b[i] = (byte) Integer.parseInt(text.substring(2 * i, 2 * i + 2), 16);
        return b;
    }
}
