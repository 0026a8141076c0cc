package quendrax.testkit;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import quendrax.Card;
import quendrax.CardReader;

/** The kit's two ways to the emulator, and what it refuses. Under run-with-reader. */
class EmulatedReaderClientTest {
    @Test
    void theEmulatorsOwnClientServesAsTheSocketDoes() throws Exception {
        try (EmulatedReader socket = EmulatedReader.fromEnvironment();
                EmulatedReader client = EmulatedReader.throughClient(System.getenv(EmulatedReader.EMULATOR_VARIABLE),
                        System.getenv(EmulatedReader.CONTROL_VARIABLE))) {
            socket.reset();
            assertEquals(socket.vendorId() + ":" + socket.productId(), client.vendorId() + ":" + client.productId());
            LinkedBlockingQueue<Card> cards = new LinkedBlockingQueue<Card>();
            try (CardReader reader = CardReader.open(client.productId(), client.vendorId(),
                    CardReader.Options.defaults().withSentinels(true), cards::add)) {
                assertTrue(reader.isEnabled());
                client.swipe("%B1^X^2812101?", "", "");
                Card card = cards.poll(10, TimeUnit.SECONDS);
                assertNotNull(card);
                assertEquals("%B1^X^2812101?", new String(card.track1(), StandardCharsets.US_ASCII));
                assertTrue(client.awaitCounter("polls", client.counter("polls") + 1, 5000));
            }
            assertEquals(socket.commandsReceived().toString(), client.commandsReceived().toString());
            assertEquals(EmulatedReader.Command.Kind.INIT, client.commandsReceived().get(0).kind());
        }
    }

    @Test
    void aTrackTooLongIsRefusedWithoutItsData() throws Exception {
        try (EmulatedReader reader = EmulatedReader.fromEnvironment()) {
            reader.reset();
            byte[] longest = new byte[EmulatedReader.MAX_TRACK];
            Arrays.fill(longest, (byte) '7');
            reader.swipe(longest, null, null);
            byte[] tooLong = Arrays.copyOf(longest, longest.length + 1);
            IllegalArgumentException e = assertThrows(IllegalArgumentException.class, () -> reader.swipe(null, tooLong, null));
            assertEquals("track 2 has 256 bytes; the reader sends at most 255", e.getMessage());
            assertThrows(IllegalArgumentException.class, () -> reader.swipeTrack4(tooLong));
            assertFalse(reader.send("no-such-command").startsWith("ok"));
            // A refused command names itself and the reply, but not a card's data.
            IOException refused = assertThrows(IOException.class,
                    () -> reader.sendOk("card %B4111111111111111^A/B^2812101?|;4111111111111111=2812?||;9?"));
            assertEquals("card: the emulator answered error", refused.getMessage());
            refused = assertThrows(IOException.class, () -> reader.sendOk("wait polls 999999999 1"));
            assertTrue(refused.getMessage().startsWith("wait polls 999999999 1: the emulator answered error timeout polls="),
                    refused.getMessage());
            reader.reset();
        }
    }
}
