import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.stream.Stream;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** Which native the loader takes from the jar and where it extracts it, per system. */
class LoaderChoiceTest {
    static Map<String, String> env(String... pairs) {
        Map<String, String> env = new HashMap<>();
        for (int i = 0; i < pairs.length; i += 2) env.put(pairs[i], pairs[i + 1]);
        return env;
    }

    static Arguments row(String name, String os, String arch, String user, String tmp, String home,
            Map<String, String> env, String resource, String... folders) {
        return Arguments.of(name, os, arch, user, tmp, home, env, resource, List.of(folders));
    }

    static Stream<Arguments> systems() {
        return Stream.of(
            row("Linux", "Linux", "amd64", "pos", "/tmp", "/home/pos", env(),
                "linux-x86-64/libQuendrax.so", "/tmp/quendrax-pos/1.0.0", "/home/pos/.cache/quendrax/1.0.0"),
            row("Linux with XDG_CACHE_HOME", "Linux", "amd64", "pos", "/var/tmp/", "/home/pos",
                env("XDG_CACHE_HOME", "/srv/cache/"), "linux-x86-64/libQuendrax.so",
                "/var/tmp/quendrax-pos/1.0.0", "/srv/cache/quendrax/1.0.0"),
            row("Linux ignores a relative XDG_CACHE_HOME", "Linux", "x86_64", "pos", "/tmp", "/home/pos",
                env("XDG_CACHE_HOME", "cache"), "linux-x86-64/libQuendrax.so",
                "/tmp/quendrax-pos/1.0.0", "/home/pos/.cache/quendrax/1.0.0"),
            row("Linux user name that is no file name", "Linux", "amd64", "EXAMPLE\\till/x y", "/tmp", "/home/t",
                env(), "linux-x86-64/libQuendrax.so", "/tmp/quendrax-EXAMPLE_till_x_y/1.0.0", "/home/t/.cache/quendrax/1.0.0"),
            row("Windows", "Windows 10", "amd64", "pos", "C:\\Users\\pos\\AppData\\Local\\Temp\\", "C:\\Users\\pos",
                env("LOCALAPPDATA", "C:\\Users\\pos\\AppData\\Local", "XDG_CACHE_HOME", "/ignored"),
                "win32-x86-64/Quendrax.dll",
                "C:\\Users\\pos\\AppData\\Local\\Temp\\quendrax-pos\\1.0.0", "C:\\Users\\pos\\AppData\\Local\\quendrax\\1.0.0"),
            row("Windows without LOCALAPPDATA", "Windows Server 2019", "amd64", "svc", "D:\\tmp", "C:\\Users\\svc",
                env(), "win32-x86-64/Quendrax.dll",
                "D:\\tmp\\quendrax-svc\\1.0.0", "C:\\Users\\svc\\AppData\\Local\\quendrax\\1.0.0"),
            row("Windows with no home and no temp folder", "Windows 11", "amd64", "svc", "", null,
                env(), "win32-x86-64/Quendrax.dll"),
            row("32-bit Windows", "Windows 10", "x86", "pos", "C:\\Temp", "C:\\Users\\pos", env(), null),
            row("Linux on 64-bit ARM", "Linux", "aarch64", "pos", "/tmp", "/home/pos", env(),
                "linux-aarch64/libQuendrax.so", "/tmp/quendrax-pos/1.0.0", "/home/pos/.cache/quendrax/1.0.0"),
            row("Linux on 32-bit ARM", "Linux", "arm", "pos", "/tmp", "/home/pos", env(), null),
            row("Windows on ARM", "Windows 11", "aarch64", "pos", "C:\\Temp", "C:\\Users\\pos", env(), null),
            row("macOS", "Mac OS X", "x86_64", "pos", "/tmp", "/Users/pos", env(), null));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("systems")
    void choosesTheNativeAndFolders(String name, String os, String arch, String user, String tmp, String home,
            Map<String, String> env, String resource, List<String> folders) {
        QuendraxLoader.Choice choice = QuendraxLoader.choose(os, arch, "1.0.0", user, tmp, home, env);
        assertEquals(resource, choice.resource);
        if (resource == null) {
            assertTrue(choice.unsupported.contains(os) && choice.unsupported.contains(arch), choice.unsupported);
            return;
        }
        assertNull(choice.unsupported);
        assertEquals(resource.substring(resource.indexOf('/') + 1), choice.fileName);
        List<String> chosen = new ArrayList<>();
        for (QuendraxLoader.Place place : choice.places) {
            chosen.add(place.folder);
            // The version's folder sits in the user's own folder.
            assertTrue(place.folder.startsWith(place.owned) && place.folder.length() > place.owned.length(), place.folder);
        }
        assertEquals(folders, chosen);
    }
}
