package quendrax;

/**
 * The natives the event-style API has of its own, beside the 33 of
 * {@code Quendrax}, in the same library: the wait for the reader's events,
 * the reader's connection, the parse result of the current card and the
 * library's version. The library is loaded by {@code Quendrax} (through
 * {@link Natives}), before any of these is first called.
 */
final class ApiNatives {
    /** {@link #connection}: no reader loop runs. */
    static final int CLOSED = 0;
    /** {@link #connection}: the reader is there. */
    static final int CONNECTED = 1;
    /** {@link #connection}: the reader is gone and looked for by its IDs. */
    static final int SEARCHING = 2;

    static {
        Natives.load();
    }

    private ApiNatives() {}

    /** Fails with a message that says what to do when the library lacks these natives. */
    static void check() {
        try {
            eventCount();
        } catch (UnsatisfiedLinkError e) {
            UnsatisfiedLinkError wrong = new UnsatisfiedLinkError("the native library has no natives for the "
                    + "event-style API: quendrax.jar, quendrax-api.jar and the library are of different versions, "
                    + "or the API was loaded by another class loader than Quendrax");
            wrong.initCause(e);
            throw wrong;
        }
    }

    /** How many events (cards and track-4 records queued, connection changes) there have been. */
    static native long eventCount();

    /**
     * Waits until the count of events differs from {@code seen}, at most
     * {@code timeoutMillis}.
     *
     * @return the count then
     */
    static native long awaitEvent(long seen, int timeoutMillis);

    /**
     * The reader's connection, taken at once: {@code out[0]} the state
     * ({@link #CLOSED}, {@link #CONNECTED}, {@link #SEARCHING}), {@code out[1]}
     * the reconnects so far, {@code out[2]} the cards queued before the last
     * change, {@code out[3]} that change's serial number (1 the first). An
     * array shorter than 4 is left alone.
     */
    static native void connection(long[] out);

    /**
     * One change of the connection, kept while a card queued after it is
     * still in the queue, and always of the last 16: {@code out[0]} the
     * state it led to, {@code out[1]} the cards queued before it.
     *
     * @return false, with {@code out} left alone, when the change has not
     *     happened yet or is no longer kept
     */
    static native boolean change(long serial, long[] out);

    /** How many cards have been queued since the library was loaded. */
    static native long cardsAppended();

    /** The track-1 parse result of the card the last take copied ({@link Card#parseResult}). */
    static native int parseResult();

    /** The version built into the library. */
    static native String libraryVersion();
}
