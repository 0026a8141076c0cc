package example.till;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import quendrax.testkit.EmulatedReader;

/** Runs under run-with-reader, which starts the emulated reader for the build. */
class TillTest {
    @Test
    void aSwipedCardShowsMaskedAndAnUnplugIsShown() throws Exception {
        // Skips outside the runner; fails instead where CI is set.
        assumeTrue(EmulatedReader.isAvailable(), "run under run-with-reader");
        try (EmulatedReader reader = EmulatedReader.fromEnvironment()) {
            BlockingQueue<String> shown = new LinkedBlockingQueue<>();
            try (Till till = new Till(reader.productId(), reader.vendorId(), shown::add)) {
                reader.swipe("%B4111111111111111^DOE/JOHN^2812101123?", ";4111111111111111=2812101123?", "");
                assertEquals("************1111", shown.poll(10, TimeUnit.SECONDS));
                reader.unplug();
                assertEquals("card reader unplugged", shown.poll(10, TimeUnit.SECONDS));
                reader.plug();
                assertEquals("card reader back", shown.poll(10, TimeUnit.SECONDS));
            }
        }
    }
}
