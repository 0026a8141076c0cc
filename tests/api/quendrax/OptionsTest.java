package quendrax;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

class OptionsTest {
    static final String DEFAULTS = "Options[sentinels=false, parsing=false, rawData=false, tracks=7, autoDisable=false, waitForReader=false]";

    @Test
    void eachSettingChangesOnlyItselfInANewObject() {
        CardReader.Options d = CardReader.Options.defaults();
        assertEquals(DEFAULTS, d.toString());
        assertEquals("Options[sentinels=true, parsing=false, rawData=false, tracks=7, autoDisable=false, waitForReader=false]", d.withSentinels(true).toString());
        assertEquals("Options[sentinels=false, parsing=true, rawData=false, tracks=7, autoDisable=false, waitForReader=false]", d.withParsing(true).toString());
        assertEquals("Options[sentinels=false, parsing=false, rawData=true, tracks=7, autoDisable=false, waitForReader=false]", d.withRawData(true).toString());
        assertEquals("Options[sentinels=false, parsing=false, rawData=false, tracks=5, autoDisable=false, waitForReader=false]", d.withTracks(5).toString());
        assertEquals("Options[sentinels=false, parsing=false, rawData=false, tracks=7, autoDisable=true, waitForReader=false]", d.withAutoDisable(true).toString());
        assertEquals("Options[sentinels=true, parsing=true, rawData=true, tracks=0, autoDisable=true, waitForReader=false]",
                d.withSentinels(true).withParsing(true).withRawData(true).withTracks(0).withAutoDisable(true).toString());
        assertEquals("Options[sentinels=false, parsing=false, rawData=false, tracks=7, autoDisable=false, waitForReader=true]",
                d.withWaitForReader(true).toString());
        assertEquals("Options[sentinels=false, parsing=false, rawData=false, tracks=7, autoDisable=true, waitForReader=true]",
                d.withWaitForReader(true).withAutoDisable(true).toString());
        assertEquals(DEFAULTS, d.toString());
        assertEquals(DEFAULTS, CardReader.Options.defaults().toString());
    }

    @ParameterizedTest
    @ValueSource(ints = {-1, 8, 15, 0x107})
    void aMaskOutsideTheThreeTracksIsRefused(int mask) {
        assertThrows(IllegalArgumentException.class, () -> CardReader.Options.defaults().withTracks(mask));
    }
}
