package quendrax;

/**
 * Receives the cards of an open {@link CardReader}. Every method is called
 * on one thread of the reader's own, named {@code quendrax-cards}: one call
 * at a time, cards in the order they were swiped, track-4 records in theirs,
 * and the reader's losses and returns in order with the cards (the cards
 * swiped before an unplug come before {@link #onConnectionLost}), however
 * far the listener has fallen behind (see {@link CardReader}).
 * A card and its fields have been read before {@link #onCard} is called, so
 * nothing the listener does can mix two cards.
 *
 * <p>A listener that throws does not stop delivery: the exception goes to
 * the thread's uncaught-exception handler (by default printed to standard
 * error) and the next card comes as usual. A listener that blocks holds
 * back the cards after it, which wait in the library's queue.
 *
 * <p>Only {@link #onCard} must be written, so a lambda will do:
 * {@code card -> System.out.println(card)}.
 */
@FunctionalInterface
public interface CardListener {
    /**
     * One card (tracks 1 to 3).
     *
     * @param card the card, taken and read on this thread
     */
    void onCard(Card card);

    /**
     * One track-4 record. Does nothing unless overridden.
     *
     * @param data the record's bytes after its first, as the library keeps
     *     them; a new array, the listener's to keep
     */
    default void onTrack4(byte[] data) {}

    /**
     * The reader is gone (unplugged, or its device removed); the library
     * looks for it again by its IDs. Does nothing unless overridden.
     */
    default void onConnectionLost() {}

    /**
     * The reader is back after {@link #onConnectionLost}: cards swiped from
     * now on arrive as before. A reader opened with
     * {@link CardReader.Options#withWaitForReader} is heard of here when it
     * is first found. Does nothing unless overridden.
     */
    default void onConnectionBack() {}
}
