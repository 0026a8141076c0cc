import static org.junit.jupiter.api.Assertions.assertEquals;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.stream.Stream;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** The version a library file carries, read from its bytes: the marker, the version, a zero byte. */
class LoaderVersionTest {
    @TempDir Path tmp;

    /** Binary noise around the given pieces (strings as ASCII; "\0" a zero byte). */
    static byte[] file(String... pieces) {
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        for (int i = 0; i < 5000; i++) bytes.write(i * 7 & 0xFF);
        for (String piece : pieces) {
            bytes.writeBytes(piece.getBytes(StandardCharsets.US_ASCII));
            for (int i = 0; i < 300; i++) bytes.write(0x7F ^ (i & 0x3F));
        }
        return bytes.toByteArray();
    }

    static Stream<Arguments> files() {
        return Stream.of(
            Arguments.of("the marker", file("quendrax-library-version=1.0.0\0"), "1.0.0"),
            Arguments.of("another version", file("quendrax-library-version=1.2.0-rc1\0"), "1.2.0-rc1"),
            Arguments.of("no marker (an older library)", file("quendrax-version=1.0.0\0"), null),
            Arguments.of("a marker with no version", file("quendrax-library-version=\0"), null),
            Arguments.of("a marker cut off at the end of the file",
                "xx quendrax-library-version=1.0".getBytes(StandardCharsets.US_ASCII), null),
            Arguments.of("the name in a string first, then the marker",
                file("quendrax-library-version=", "quendrax-library-version=1.0.0\0"), "1.0.0"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("files")
    void readsTheBuiltInVersion(String name, byte[] content, String version) throws IOException {
        Path library = Files.write(tmp.resolve("libQuendrax.so"), content);
        assertEquals(version, QuendraxLoader.libraryVersion(library));
    }
}
