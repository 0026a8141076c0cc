import static org.junit.jupiter.api.Assertions.assertEquals;

import java.nio.charset.StandardCharsets;
import org.junit.jupiter.api.Test;
import quendrax.testkit.EmulatedReader;

/** A reader with 9-byte output reports (run-with-reader --output-length 9). */
class ShortOutputReportTest {
    @Test
    void commandsTravelInNineByteReportsAndCardsArrive() throws Exception {
        try (EmulatedReader reader = EmulatedReader.fromEnvironment()) {
            assertEquals(0, Quendrax.OpenMSRUsb(EmulatedReaderTest.PRODUCT, EmulatedReaderTest.VENDOR));
            Quendrax.setDeviceEnable(true);
            Quendrax.setTransmitSentinels(true);
            reader.sendOk("card %B1^A/B^2812101?||");
            EmulatedReaderTest.awaitCount(Quendrax::getDataCount, 1);
            Quendrax.getNewCard();
            assertEquals("%B1^A/B^2812101?", new String(Quendrax.getTrack1Data(), StandardCharsets.US_ASCII));
            String[] log = EmulatedReaderTest.log(reader);
            assertEquals("000002310100000000", log[0]);
            assertEquals("000002410000000000", log[1]);
            assertEquals(1, Quendrax.CloseMSRUsb());
        }
    }
}
