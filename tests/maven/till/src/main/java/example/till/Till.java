package example.till;

import java.util.Arrays;
import java.util.function.Consumer;
import quendrax.Card;
import quendrax.CardFields;
import quendrax.CardReader;
import quendrax.ReaderNotFoundException;

/** A till's card slot: shows each swiped card's account number, masked. */
public final class Till implements AutoCloseable {
    private final CardReader reader;

    public Till(int productId, int vendorId, Consumer<String> display) throws ReaderNotFoundException {
        reader = CardReader.open(productId, vendorId, CardReader.Options.defaults().withParsing(true),
                card -> display.accept(masked(card)));
    }

    /** Only the masked number becomes a String; the card is wiped once shown. */
    static String masked(Card card) {
        try {
            CardFields fields = card.fields();
            if (fields == null) return "card not read";
            char[] masked = fields.maskedAccountNumber();
            try {
                return new String(masked);
            } finally {
                Arrays.fill(masked, '\0');
            }
        } finally {
            card.clear();
        }
    }

    @Override
    public void close() {
        reader.close();
    }
}
