import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import quendrax.testkit.EmulatedReader;

/**
 * The test kit in an application's CI: where the emulated reader is
 * required (CI set, or quendrax.testkit.required=true), a test that has
 * none fails with the reason instead of skipping. Each case in a JVM of its
 * own, with its own environment.
 */
class TestkitRequiredTest {
    static final String JAVA = Paths.get(System.getProperty("java.home"), "bin", "java").toString();

    /** What isAvailable() answers in a JVM with this environment and property. */
    public static void main(String[] args) {
        try {
            System.out.print(EmulatedReader.isAvailable() ? "available" : "skip");
        } catch (AssertionError e) {
            System.out.print("fails: " + e.getMessage());
        }
    }

    static String jarOf(Class<?> type) {
        try {
            return Paths.get(type.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
        } catch (java.net.URISyntaxException e) {
            throw new AssertionError(e);
        }
    }

    static Stream<Arguments> environments() {
        return Stream.of(
            Arguments.of("a developer's machine", null, null, null, "skip"),
            Arguments.of("CI set", "true", null, null, "fails: "),
            Arguments.of("CI set to anything", "1", null, null, "fails: "),
            Arguments.of("CI=false", "false", null, null, "skip"),
            Arguments.of("the property", null, "true", null, "fails: "),
            Arguments.of("the property turns CI's requirement off", "true", "false", null, "skip"),
            Arguments.of("under the runner, required", "true", "true", "/run/emulator.sock", "available"),
            Arguments.of("under the runner", null, null, "/run/emulator.sock", "available"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("environments")
    void aRequiredReaderThatIsMissingFailsWithTheReason(String name, String ci, String property, String control,
            String expected) throws IOException, InterruptedException {
        List<String> command = new ArrayList<>(List.of(JAVA, "-cp", jarOf(TestkitRequiredTest.class) + ":" + jarOf(EmulatedReader.class)));
        if (property != null) command.add("-Dquendrax.testkit.required=" + property);
        command.add("TestkitRequiredTest");
        ProcessBuilder builder = new ProcessBuilder(command).redirectErrorStream(true);
        Map<String, String> env = builder.environment();
        env.remove("CI");
        env.remove(EmulatedReader.CONTROL_VARIABLE);
        if (ci != null) env.put("CI", ci);
        if (control != null) env.put(EmulatedReader.CONTROL_VARIABLE, control);
        Process jvm = builder.start();
        String out = new String(jvm.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertTrue(jvm.waitFor(60, TimeUnit.SECONDS));
        if (expected.startsWith("fails")) {
            assertTrue(out.startsWith("fails: The emulated card reader is required here ("
                    + (property != null ? "quendrax.testkit.required=true" : "the environment variable CI is set")), out);
            assertTrue(out.contains("QUENDRAX_EMULATOR_CONTROL is not set") && out.contains("run-with-reader"), out);
        } else {
            assertEquals(expected, out);
        }
    }
}
