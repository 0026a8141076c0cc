package example.till;

import java.util.Arrays;
import java.util.function.Consumer;
import quendrax.Card;
import quendrax.CardFields;
import quendrax.CardListener;
import quendrax.CardReader;
import quendrax.ReaderNotFoundException;

/**
 * A till's card slot: shows each swiped card's account number masked, and
 * when the reader is unplugged and back. The account number never becomes
 * a String; only its masked form does.
 */
public final class Till implements AutoCloseable {
    private final CardReader reader;

    public Till(int productId, int vendorId, Consumer<String> display) throws ReaderNotFoundException {
        CardListener listener = new CardListener() {
            @Override
            public void onCard(Card card) {
                try {
                    display.accept(masked(card));
                } finally {
                    card.clear();  // the card's arrays are ours to wipe
                }
            }

            @Override
            public void onConnectionLost() {
                display.accept("card reader unplugged");
            }

            @Override
            public void onConnectionBack() {
                display.accept("card reader back");
            }
        };
        reader = CardReader.open(productId, vendorId, CardReader.Options.defaults().withParsing(true), listener);
    }

    /** The account number with all but its last four digits as '*' (what a receipt prints). */
    static String masked(Card card) {
        CardFields fields = card.fields();  // track 1 when it parses, else track 2; null when neither
        if (fields == null) return "card not read";
        char[] shown = fields.maskedAccountNumber();
        try {
            return fields.serviceCode() != null && fields.serviceCode().chipAvailable()
                    ? new String(shown) + " (chip card: ask for the chip)"
                    : new String(shown);
        } finally {
            Arrays.fill(shown, '\0');
        }
    }

    @Override
    public void close() {
        reader.close();
    }

    /** Shows the cards swiped on the reader 0x1209:0x0001 for a minute. */
    public static void main(String[] args) throws Exception {
        try (Till till = new Till(0x0001, 0x1209, System.out::println)) {  // product ID first
            Thread.sleep(60_000);
        } catch (ReaderNotFoundException e) {
            System.err.println(e.getMessage());  // which devices carry the IDs, who may open them
        }
    }
}
