package quendrax;

import java.io.IOException;
import java.io.InputStream;
import java.net.JarURLConnection;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.net.URL;
import java.net.URLConnection;
import java.util.Properties;
import java.util.jar.Manifest;

/**
 * The versions in use: of {@code quendrax.jar} (the class {@code Quendrax}
 * and its loader), of this API's jar, and of the native library that is
 * loaded. All three are one release's when the installation is whole.
 */
public final class Version {
    private static final String UNKNOWN = "unknown";

    private Version() {}

    /**
     * The version of {@code quendrax.jar}, from its
     * {@code quendrax/version.properties}. Loads nothing native.
     *
     * @return for example {@code 1.2.0}; {@code unknown} when the jar
     *     carries no version
     */
    public static String jar() {
        try {
            Class<?> quendrax = Class.forName("Quendrax", false, Version.class.getClassLoader());
            try (InputStream in = quendrax.getResourceAsStream("/quendrax/version.properties")) {
                if (in == null) return UNKNOWN;
                Properties p = new Properties();
                p.load(in);
                String v = p.getProperty("version");
                return v == null || v.isEmpty() ? UNKNOWN : v;
            }
        } catch (ClassNotFoundException | IOException | RuntimeException e) {
            return UNKNOWN;
        }
    }

    /**
     * The version of this API's jar ({@code quendrax-api.jar}), from its
     * manifest.
     *
     * @return for example {@code 1.2.0}; {@code unknown} when the classes
     *     do not come from the jar
     */
    public static String api() {
        // The manifest of the jar this class comes from: the package's
        // version would be that of whichever jar of the package came first.
        try {
            URL self = Version.class.getResource("Version.class");
            URLConnection c = self == null ? null : self.openConnection();
            if (!(c instanceof JarURLConnection)) return UNKNOWN;
            c.setUseCaches(false);
            Manifest m = ((JarURLConnection) c).getManifest();
            String v = m == null ? null : m.getMainAttributes().getValue("Implementation-Version");
            return v == null || v.isEmpty() ? UNKNOWN : v;
        } catch (IOException | RuntimeException e) {
            return UNKNOWN;
        }
    }

    /**
     * The version built into the native library, which this loads if it
     * is not loaded yet.
     *
     * @return for example {@code 1.2.0}
     * @throws UnsatisfiedLinkError when the library cannot be loaded, or
     *     is older than the API and lacks its natives
     */
    public static String library() {
        ApiNatives.check();
        String v = ApiNatives.libraryVersion();
        if (v == null) throw new OutOfMemoryError("the library's version could not be made into a String");
        return v;
    }

    /**
     * The native library's file as the system maps it into this process
     * (Linux: {@code /proc/self/maps}); null where the system does not say
     * (Windows), or before the library is loaded.
     */
    static Path libraryFile() {
        Path maps = Paths.get("/proc/self/maps");
        if (!Files.isReadable(maps)) return null;
        try {
            for (String line : Files.readAllLines(maps, StandardCharsets.UTF_8)) {
                int at = line.indexOf('/');
                if (at >= 0 && line.endsWith("/libQuendrax.so")) return Paths.get(line.substring(at));
            }
        } catch (IOException | RuntimeException e) {
            // below
        }
        return null;
    }
}
