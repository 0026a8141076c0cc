package example.till;

import java.nio.charset.StandardCharsets;
import java.util.function.Consumer;
import quendrax.Card;
import quendrax.CardReader;
import quendrax.ReaderNotFoundException;

/** A till's card slot: shows each swiped card's account number, masked. */
public final class Till implements AutoCloseable {
    private final CardReader reader;

    public Till(int productId, int vendorId, Consumer<String> display) throws ReaderNotFoundException {
        reader = CardReader.open(productId, vendorId, CardReader.Options.defaults().withParsing(true),
                card -> display.accept(masked(card)));
    }

    static String masked(Card card) {
        String account = new String(card.accountNumber(), StandardCharsets.US_ASCII);
        return account.replaceAll(".(?=.{4})", "*");
    }

    @Override
    public void close() {
        reader.close();
    }
}
