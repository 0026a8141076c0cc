import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;

import java.util.function.Supplier;
import org.junit.jupiter.api.Test;

/** The natives as Java sees them, with no reader attached. */
class SurfaceTest {
    @Test
    void booleanSettingsRoundTrip() {
        for (boolean v : new boolean[] {true, false, true}) {
            Quendrax.setTransmitSentinels(v);
            assertEquals(v, Quendrax.getTransmitSentinels());
            Quendrax.setParseDecodeData(v);
            assertEquals(v, Quendrax.getParseDecodeData());
            Quendrax.setDeviceEnable(v);
            assertEquals(v, Quendrax.getDeviceEnable());
            Quendrax.setDecodeData(v);
            assertEquals(v, Quendrax.getDecodeData());
            Quendrax.setAutoDisable(v);
        }
        Quendrax.setDecodeData(true);
    }

    @Test
    void tracksToReadRoundTrips() {
        for (int mask : new int[] {0, 1, 5, 8, -1, 7}) {
            Quendrax.setTracksToRead(mask);
            assertEquals(mask, Quendrax.getTracksToRead());
        }
    }

    @Test
    void emptyQueuesAndAnEmptyCurrentCard() {
        assertEquals(0, Quendrax.getDataCount());
        assertEquals(0, Quendrax.getT4DataCount());
        assertEquals(0, Quendrax.ClearInput());
        assertEquals(0, Quendrax.getNewCard());
        assertEquals(0, Quendrax.getT4NewCard());
        assertEquals(0, Quendrax.getDataCount());
        java.util.List<Supplier<byte[]>> getters = java.util.List.of(
            Quendrax::getTrack1Data, Quendrax::getTrack2Data, Quendrax::getTrack3Data, Quendrax::getTrack4Data,
            Quendrax::getTrack1DiscretionaryData, Quendrax::getTrack2DiscretionaryData,
            Quendrax::getAccountNumber, Quendrax::getExpirationDate, Quendrax::getTitle, Quendrax::getFirstName,
            Quendrax::getMiddleInitial, Quendrax::getSurname, Quendrax::getSuffix, Quendrax::getServiceCode);
        assertEquals(14, getters.size());
        for (Supplier<byte[]> g : getters) {
            byte[] a = g.get();
            assertNotNull(a);
            assertArrayEquals(new byte[0], a);
        }
    }

    @Test
    void openingWithIdsThatCannotMatchFails() {
        assertEquals(1, Quendrax.OpenMSRUsb(0, 0x0801));
        assertEquals(1, Quendrax.OpenMSRUsb(0x0002, -1));
        assertEquals(0, Quendrax.CloseMSRUsb());
        assertEquals(0, Quendrax.CloseMSRUsb());
    }
}
