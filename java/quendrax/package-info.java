/**
 * The event-style API of Quendrax: {@link quendrax.CardReader} opens the
 * reader and hands each swiped {@link quendrax.Card} to a
 * {@link quendrax.CardListener} on the thread {@code quendrax-cards};
 * {@link quendrax.Card#fields()} says what the card says
 * ({@link quendrax.CardFields}: the account number, masked or whole, its
 * check digit, the expiration month, the {@link quendrax.ServiceCode} with
 * its chip rule, the name's parts), without a {@code String};
 * {@link quendrax.CardReader#diagnose CardReader.diagnose} and
 * {@link quendrax.ReaderNotFoundException} say why a reader is not found.
 * An open reader reports to the logger {@code quendrax} (System.Logger:
 * opened, lost, back, closed; a listener that threw) and is the platform
 * MXBean {@value quendrax.CardReaderMXBean#OBJECT_NAME}
 * ({@link quendrax.CardReaderMXBean}), neither with card data.
 * It drives the natives of the class {@code Quendrax} in quendrax.jar,
 * which must be on the class path.
 *
 * <p>A till:
 *
 * <pre>{@code
 * CardReader.Options options = CardReader.Options.defaults().withWaitForReader(true);
 * try (CardReader reader = CardReader.open(UsbId.parse("1209:0001"), options, card -> {  // vendor first, as lsusb
 *     CardFields fields = card.fields();          // track 1, else track 2; null when neither holds an account
 *     try {
 *         if (fields == null) {
 *             display("card not read: swipe again");
 *         } else if (fields.serviceCode() != null && fields.serviceCode().chipAvailable()) {
 *             display("this card has a chip: insert it");    // a swipe is only the fallback
 *         } else if (!fields.luhnValid() || fields.isExpired(YearMonth.now())) {
 *             display("card declined");
 *         } else {
 *             char[] masked = fields.maskedAccountNumber();  // ************1111, for the receipt
 *             printReceipt(masked);
 *             Arrays.fill(masked, '\0');                     // the copies are the caller's to wipe
 *         }
 *     } finally {
 *         card.clear();                                   // the card, and the fields it handed out
 *     }
 * })) {
 *     ...                                                 // cards arrive until close()
 * }
 * }</pre>
 */
package quendrax;
