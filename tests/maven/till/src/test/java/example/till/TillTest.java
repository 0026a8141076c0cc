package example.till;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import quendrax.testkit.EmulatedReader;

class TillTest {
    @Test
    void aSwipedCardShowsMasked() throws Exception {
        assumeTrue(EmulatedReader.isAvailable(), "run under run-with-reader");
        try (EmulatedReader reader = EmulatedReader.fromEnvironment()) {
            BlockingQueue<String> shown = new LinkedBlockingQueue<>();
            try (Till till = new Till(reader.productId(), reader.vendorId(), shown::add)) {
                reader.swipe("%B4111111111111111^DOE/JOHN^2812101123?", ";4111111111111111=2812101123?", "");
                assertEquals("************1111", shown.poll(10, TimeUnit.SECONDS));
            }
        }
    }
}
