import static org.junit.jupiter.api.Assertions.assertEquals;

import org.junit.jupiter.api.Test;

/** Runs in a JVM of its own, before anything changes the library's state. */
class DefaultsTest {
    @Test
    void settingsHoldTheirDefaultsAndSetDecodeModeChangesNothing() {
        for (int round = 0; round < 2; round++) {
            assertEquals(7, Quendrax.getTracksToRead());
            assertEquals(true, Quendrax.getDecodeData());
            assertEquals(false, Quendrax.getParseDecodeData());
            assertEquals(false, Quendrax.getTransmitSentinels());
            assertEquals(false, Quendrax.getDeviceEnable());
            assertEquals(0, Quendrax.getDataCount());
            assertEquals(0, Quendrax.getT4DataCount());
            assertEquals(0, Quendrax.SetDecodeMode());
        }
    }
}
