package quendrax;

import java.util.Arrays;

/**
 * An open card reader that hands each swiped card to a {@link CardListener}:
 * the event-style way to use the natives of the class {@code Quendrax}.
 *
 * <pre>{@code
 * try (CardReader reader = CardReader.open(0x0001, 0x1209,    // product ID first, then vendor ID
 *         CardReader.Options.defaults().withParsing(true),
 *         card -> System.out.println(card))) {               // on the thread quendrax-cards
 *     ...                                                    // cards arrive until close()
 * } catch (ReaderNotFoundException e) {
 *     System.err.println(e.getMessage());                    // which devices, which rights, what to do
 * }
 * }</pre>
 *
 * <p>The library's state (the reader, its settings, the queues of swiped
 * cards) exists once per process, so only one {@code CardReader} can be
 * open at a time; while it is open, leave the natives of {@code Quendrax}
 * alone, or the cards it delivers are no longer whole. Cards still queued
 * when it is closed stay in the library's queue and reach the listener of
 * the next reader opened.
 *
 * <p>The thread {@code quendrax-cards} sleeps in the library until a card
 * or a track-4 record is queued or the reader's connection changes, and
 * takes the card at once: it adds well under a millisecond to the 150 ms
 * at least that the reader's own exchange of a card takes, and uses no CPU
 * while no card comes. The thread is a daemon: it does not keep the JVM
 * alive.
 *
 * <p>When the reader is unplugged, the library looks for it again by its
 * IDs and goes on with it when it is back; {@link #isConnected()} says
 * whether it is there now, and the listener hears of each loss and return
 * ({@link CardListener#onConnectionLost()},
 * {@link CardListener#onConnectionBack()}) on the card thread, in order
 * with the cards. A listener that falls behind (it blocks, or cards come
 * faster than it takes them) still hears them in that order, however far
 * behind: the library keeps each change for as long as a card queued after
 * it waits, and changes with no card between them cost it nothing more.
 * Only when someone else empties the queue behind the listener's back
 * ({@code Quendrax.ClearInput}) may it hear the changes it missed after the
 * cards, as the losses and returns that lead to the reader's state now.
 *
 * <p>While it is open the reader is the platform MXBean
 * {@value CardReaderMXBean#OBJECT_NAME} ({@link CardReaderMXBean}: its IDs,
 * the connection, counts of what it delivered, the library's version and
 * file), and its opening, losses, returns and close, and each listener
 * call that threw, go to the logger {@code quendrax}; neither holds card
 * data.
 */
public final class CardReader implements AutoCloseable {
    /** The name of the thread that calls the listener. */
    public static final String THREAD_NAME = "quendrax-cards";
    /**
     * The longest wait of the card thread for the library's next event
     * (every card and connection change ends the wait at once): only a
     * bound, for a library closed behind the reader's back.
     */
    static final int EVENT_WAIT_MILLIS = 2000;
    /** How long {@link #close} waits for a listener call in progress. */
    static final long LISTENER_WAIT_MILLIS = 1000;
    /**
     * Between two looks for a reader that is not there yet
     * ({@link Options#withWaitForReader}): the library's own pace when it
     * looks for a reader that is gone.
     */
    static final long SEARCH_INTERVAL_MILLIS = 500;

    private static final Object OPENING = new Object();
    private static CardReader current;  // guarded by OPENING

    private final int productId;
    private final int vendorId;
    private final boolean parsing;
    private final boolean sentinels;
    private final boolean waiting;
    private final CardListener listener;
    private final Thread thread;
    private final Object takeLock = new Object();
    private boolean closed;  // guarded by takeLock: no take begins once it is set
    // Held by the card thread while it tries to open a reader that was not
    // there yet; close() waits for it, so no open outlives the close.
    private final Object searchLock = new Object();

    // The card thread's own: the connection as the listener last heard of
    // it, and the cards queued (in the library's count) up to the last one
    // taken, so that a change is told after the cards queued before it.
    private boolean connected = true;
    private long reconnects;
    private long changesSeen;
    private long cardsTaken;
    // For the MXBean and the logger: written by the card thread alone.
    volatile long cardsDelivered;
    volatile long track4Delivered;
    volatile long listenerFailures;
    private long reconnectsAtOpen;
    private ReaderBean bean;  // guarded by OPENING

    private CardReader(int productId, int vendorId, Options options, CardListener listener) {
        this.productId = productId;
        this.vendorId = vendorId;
        this.parsing = options.parsing;
        this.sentinels = options.sentinels;
        this.waiting = options.waitForReader;
        this.listener = listener;
        this.thread = new Thread(waiting ? this::awaitReaderThenDeliver : this::deliverCards, THREAD_NAME);
        this.thread.setDaemon(true);
    }

    /**
     * Opens the reader with these USB IDs, as
     * {@link #open(int, int, Options, CardListener)} does.
     *
     * @param id the reader's USB IDs, for example {@code UsbId.parse("1209:0001")}
     * @param options the settings to read cards with
     * @param listener receives the cards, on the thread {@value #THREAD_NAME}
     * @return the open reader; close it to stop reading
     * @throws ReaderNotFoundException when no reader with these IDs could be
     *     opened (never with {@link Options#withWaitForReader})
     * @throws IllegalStateException when a reader is open already in this
     *     process (close it first)
     */
    public static CardReader open(UsbId id, Options options, CardListener listener) throws ReaderNotFoundException {
        if (id == null) throw new NullPointerException("the reader's IDs are required");
        return open(id.productId(), id.vendorId(), options, listener);
    }

    /**
     * Opens the reader with these USB IDs, applies the options and enables
     * it: from now on each swiped card goes to the listener. With
     * {@link Options#withWaitForReader} it returns at once, whether the
     * reader is there or not, and the card thread opens it once it is.
     *
     * @param productId the reader's USB product ID
     * @param vendorId the reader's USB vendor ID
     * @param options the settings to read cards with
     * @param listener receives the cards, on the thread {@value #THREAD_NAME}
     * @return the open reader; close it to stop reading
     * @throws ReaderNotFoundException when no reader with these IDs could be
     *     opened; its message says why ({@link #diagnose}); never with
     *     {@link Options#withWaitForReader}
     * @throws IllegalStateException when a reader is open already in this
     *     process (close it first)
     */
    public static CardReader open(int productId, int vendorId, Options options, CardListener listener)
            throws ReaderNotFoundException {
        if (options == null || listener == null) throw new NullPointerException("options and listener are required");
        synchronized (OPENING) {
            if (current != null) {
                throw new IllegalStateException(String.format(
                        "a CardReader is open already (0x%04X:0x%04X): the library keeps one reader per process",
                        current.vendorId, current.productId));
            }
            Natives.setTransmitSentinels(options.sentinels);
            Natives.setParseDecodeData(options.parsing);
            Natives.setDecodeData(!options.rawData);
            Natives.setTracksToRead(options.tracks);
            Natives.setAutoDisable(options.autoDisable);
            ApiNatives.check();
            // The card thread starts from the library's state before the
            // open: cards left from an earlier reader come first, and every
            // change from the open on is its to tell (a reader lost at once
            // is heard of).
            long cardsTaken = ApiNatives.cardsAppended() - Natives.dataCount();
            long[] connection = new long[4];
            ApiNatives.connection(connection);
            if (options.waitForReader || Natives.open(productId, vendorId) == 0) {
                CardReader reader = new CardReader(productId, vendorId, options, listener);
                reader.reconnects = connection[1];
                reader.reconnectsAtOpen = connection[1];
                reader.changesSeen = connection[3];
                reader.cardsTaken = cardsTaken;
                // Waiting, the listener hears the first connection as a return.
                reader.connected = !options.waitForReader;
                try {
                    reader.thread.start();
                } catch (Throwable e) {  // no thread to be had: leave nothing running
                    if (!options.waitForReader) Natives.close();
                    throw e;
                }
                Natives.setDeviceEnable(true);
                current = reader;
                Log.info((options.waitForReader ? "waiting for the card reader " : "opened the card reader ")
                        + reader.usbId() + " (" + options + ")");
                try {
                    reader.bean = ReaderBean.register(reader);
                } catch (LinkageError e) {  // a runtime without java.management: no MXBean, the reader reads
                }
                return reader;
            }
        }
        throw new ReaderNotFoundException(productId, vendorId, diagnose(productId, vendorId));
    }

    /**
     * Why a reader with these IDs is or is not there to be opened, for a
     * person to read. On Linux: the hidraw nodes that carry the IDs (from
     * {@code /sys/class/hidraw}), whether this user may read and write each,
     * and if not, the udev rule to install and the group to join; when no
     * node carries them, the IDs that are present. On Windows: the HID
     * devices with those IDs that the system lists, and their state. Looks
     * only; opens nothing and needs no open reader.
     *
     * @param productId the reader's USB product ID
     * @param vendorId the reader's USB vendor ID
     * @return several lines of text, without a final line break
     */
    public static String diagnose(int productId, int vendorId) {
        return Diagnosis.forThisSystem(productId, vendorId);
    }

    /**
     * Why a reader with these IDs is or is not there to be opened, as
     * {@link #diagnose(int, int)} says it.
     *
     * @param id the reader's USB IDs
     * @return several lines of text, without a final line break
     */
    public static String diagnose(UsbId id) {
        return diagnose(id.productId(), id.vendorId());
    }

    /**
     * Enables or disables the reader. It is enabled at {@link #open}; while
     * disabled, swiped cards are discarded (and the reader told so). With
     * {@link Options#withAutoDisable} each card disables it, and this
     * enables it for the next.
     *
     * @param enabled true to accept cards
     * @throws IllegalStateException when the reader has been closed
     */
    public void setEnabled(boolean enabled) {
        synchronized (takeLock) {
            if (closed) throw new IllegalStateException("the CardReader is closed");
            Natives.setDeviceEnable(enabled);
        }
    }

    /**
     * Whether swiped cards are accepted now.
     *
     * @return false after a card when auto-disable is on, or after
     *     {@code setEnabled(false)} or {@link #close}
     */
    public boolean isEnabled() {
        return Natives.deviceEnable();
    }

    /**
     * Whether the reader is there now. After an unplug the library looks
     * for it again by its IDs (every half second) and goes on with it when
     * it is back; the listener hears of both.
     *
     * @return false while the reader is gone, until a reader opened with
     *     {@link Options#withWaitForReader} is first found, and after
     *     {@link #close}
     */
    public boolean isConnected() {
        synchronized (takeLock) {
            if (closed) return false;
        }
        long[] connection = new long[4];
        ApiNatives.connection(connection);
        return connection[0] == ApiNatives.CONNECTED;
    }

    /**
     * The IDs this reader was opened with.
     *
     * @return the vendor and product ID given to {@link #open}
     */
    public UsbId usbId() {
        return UsbId.of(vendorId, productId);
    }

    /**
     * The product ID this reader was opened with.
     *
     * @return the ID given to {@link #open}
     */
    public int productId() {
        return productId;
    }

    /**
     * The vendor ID this reader was opened with.
     *
     * @return the ID given to {@link #open}
     */
    public int vendorId() {
        return vendorId;
    }

    /**
     * Stops delivering cards and closes the reader. A listener call in
     * progress is waited for up to a second (none when called from the
     * listener itself); closing the library's reader then takes what is
     * left of the poll in progress (normally well under 200 ms), nothing
     * more while the reader is unplugged and looked for (the pause between
     * searches ends on the close), and up to 3.5 s against a reader whose
     * exchanges are held (3 s for the exchange, then 0.5 s after it is
     * abandoned). A reader opened {@link Options#withWaitForReader waiting}
     * whose card thread is opening the reader just as the close begins waits
     * for that open to end (normally a fraction of a second, at most the
     * open's own 6.15 s) and closes it. No card is taken after this begins; cards still queued stay
     * in the library's queue, and so does a card the reader is handing over
     * as the close begins. Another reader can be opened once it returns.
     * Does nothing when the reader is closed already.
     */
    @Override
    public void close() {
        synchronized (takeLock) {
            if (closed) return;
            closed = true;
            takeLock.notifyAll();  // ends the card thread's pause between two looks for the reader
        }
        // The loop stops first, so that the poll in progress queues its
        // card while the reader is still enabled; closing wakes the card thread.
        Natives.close();
        if (waiting) {
            // A look for the reader that began before the close may have
            // opened it after the close above: once it is over, close again.
            synchronized (searchLock) {
                Natives.close();
            }
        }
        Natives.setDeviceEnable(false);
        if (Thread.currentThread() != thread) {
            try {
                thread.join(LISTENER_WAIT_MILLIS);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
        synchronized (OPENING) {
            if (current == this) current = null;
            if (bean != null) bean.unregister();
            bean = null;
        }
        Log.info("closed the card reader " + usbId() + " (" + cardsDelivered + " cards and " + track4Delivered
                + " track-4 records delivered, " + listenerFailures + " listener calls that threw)");
    }

    /** The library's returns of the reader after a loss since this reader was opened. */
    long reconnectsSinceOpen() {
        long[] connection = new long[4];
        ApiNatives.connection(connection);
        return Math.max(0, connection[1] - reconnectsAtOpen);
    }

    /** A listener call that threw: counted, logged by its class (its message may hold anything), then reported. */
    private void listenerFailed(String method, Throwable e) {
        listenerFailures++;
        Log.warning("the CardListener's " + method + " threw " + e.getClass().getName()
                + "; it goes to the thread's uncaught-exception handler, and delivery goes on");
        report(e);
    }

    /**
     * The card thread of a reader opened before it was there: looks for it
     * until it is found (then delivers as ever) or the reader is closed.
     * The library's close ends a look in progress at once, and a look
     * that begins after the close is not made.
     */
    private void awaitReaderThenDeliver() {
        while (true) {
            synchronized (searchLock) {
                synchronized (takeLock) {
                    if (closed) return;
                }
                if (Natives.open(productId, vendorId) == 0) {
                    Log.info("opened the card reader " + usbId() + ", which was waited for");
                    break;
                }
            }
            synchronized (takeLock) {
                long deadline = System.nanoTime() + SEARCH_INTERVAL_MILLIS * 1_000_000L;
                for (long left; !closed && (left = deadline - System.nanoTime()) > 0;) {
                    try {
                        takeLock.wait(Math.max(1, left / 1_000_000L));
                    } catch (InterruptedException e) {
                        // the card thread ends only through close()
                    }
                }
            }
        }
        deliverCards();
    }

    /**
     * The card thread: each round takes what the library has, or tells the
     * next change of the connection once the cards queued before it are
     * delivered, or else waits in the library for its next event. The
     * event count is read before the round looks, so an event that comes
     * after the look ends the wait at once.
     */
    private void deliverCards() {
        long[] connection = new long[4];
        long[] change = new long[2];
        while (true) {
            Card card = null;
            byte[] track4 = null;
            Throwable failure = null;
            boolean[] changes = null;
            long seen;
            synchronized (takeLock) {
                if (closed) return;
                seen = ApiNatives.eventCount();
                ApiNatives.connection(connection);
                boolean cardOnly = false;
                if (changesSeen < connection[3]) {
                    // The next change, or (fallen behind the ones kept) what the counts tell of all of them.
                    boolean kept = ApiNatives.change(changesSeen + 1, change);
                    long cardsBefore = kept ? change[1] : connection[2];
                    if (cardsTaken < cardsBefore && Natives.dataCount() > 0) {
                        cardOnly = true;
                    } else {
                        changes = kept ? changeTo(change[0]) : changesTo(connection);
                        changesSeen = kept ? changesSeen + 1 : connection[3];
                        if (changesSeen == connection[3]) reconnects = connection[1];
                    }
                }
                if (changes == null) {
                    try {
                        if (Natives.dataCount() > 0) {
                            cardsTaken++;
                            card = takeCard(parsing, sentinels);
                        }
                    } catch (Throwable e) {
                        failure = e;
                    }
                    if (!cardOnly) {
                        try {
                            if (Natives.track4DataCount() > 0) track4 = takeTrack4();
                        } catch (Throwable e) {
                            failure = failure == null ? e : failure;
                        }
                    }
                }
            }
            if (failure != null) {
                Log.warning("a card could not be taken: " + failure.getClass().getName());
                report(failure);
            }
            if (card != null) {
                cardsDelivered++;
                try {
                    listener.onCard(card);
                } catch (Throwable e) {
                    listenerFailed("onCard", e);
                }
            }
            if (track4 != null) {
                track4Delivered++;
                try {
                    listener.onTrack4(track4);
                } catch (Throwable e) {
                    listenerFailed("onTrack4", e);
                }
            }
            if (changes != null) {
                for (boolean back : changes) {
                    Log.info(back ? "the card reader " + usbId() + " is back"
                            : "the card reader " + usbId() + " is gone; the library looks for it by its IDs");
                    try {
                        if (back) {
                            listener.onConnectionBack();
                        } else {
                            listener.onConnectionLost();
                        }
                    } catch (Throwable e) {
                        listenerFailed(back ? "onConnectionBack" : "onConnectionLost", e);
                    }
                }
            }
            if (card == null && track4 == null && changes == null && failure == null) {
                ApiNatives.awaitEvent(seen, EVENT_WAIT_MILLIS);
            }
        }
    }

    private static final boolean[] NO_CHANGE = {};
    private static final boolean[] LOST = {false};
    private static final boolean[] BACK = {true};

    /** What one change to {@code state} tells the listener: a loss, a return, or nothing (a close, or no change). */
    private boolean[] changeTo(long state) {
        if (state == ApiNatives.SEARCHING && connected) {
            connected = false;
            return LOST;
        }
        if (state == ApiNatives.CONNECTED && !connected) {
            connected = true;
            return BACK;
        }
        return NO_CHANGE;
    }

    /**
     * The losses (false) and returns (true) that lead from what the
     * listener last heard to the library's connection, in their order,
     * from the reconnect count alone (for a listener so far behind that
     * the changes themselves are no longer kept); nothing when closed.
     */
    private boolean[] changesTo(long[] connection) {
        if (connection[0] == ApiNatives.CLOSED) return NO_CHANGE;
        boolean nowConnected = connection[0] == ApiNatives.CONNECTED;
        long returns = Math.max(connection[1] - reconnects, !connected && nowConnected ? 1 : 0);
        boolean[] changes = new boolean[1024];
        int n = 0;
        for (boolean at = connected; n < changes.length && (returns > 0 || at != nowConnected); n++) {
            changes[n] = !at;  // from connected a loss, from searching a return
            if (!at) returns--;
            at = !at;
        }
        connected = nowConnected;
        return Arrays.copyOf(changes, n);
    }

    /** To the thread's uncaught-exception handler; delivery goes on. */
    private static void report(Throwable e) {
        Thread t = Thread.currentThread();
        try {
            t.getUncaughtExceptionHandler().uncaughtException(t, e);
        } catch (Throwable ignored) {
            // a handler that fails itself must not end delivery either
        }
    }

    /**
     * Takes the next card and reads it whole: the take and its getters,
     * with nothing in between. The Card keeps copies; every array the
     * natives gave is wiped before this returns, whatever happens.
     */
    static Card takeCard(boolean parsing, boolean sentinels) {
        int status = Natives.newCard();
        byte[][] fetched = new byte[8][];
        try {
            fetched[0] = Natives.track1();
            fetched[1] = Natives.track2();
            fetched[2] = Natives.track3();
            if (!parsing) return Card.unparsed(status, sentinels, fetched[0], fetched[1], fetched[2]);
            fetched[3] = Natives.accountNumber();
            fetched[4] = Natives.name();
            fetched[5] = Natives.expirationDate();
            fetched[6] = Natives.serviceCode();
            fetched[7] = Natives.discretionaryData();
            return Card.parsed(status, sentinels, ApiNatives.parseResult(), fetched[0], fetched[1], fetched[2], fetched[3],
                    fetched[4], fetched[5], fetched[6], fetched[7]);
        } finally {
            for (byte[] b : fetched) {
                if (b != null) Arrays.fill(b, (byte) 0);
            }
        }
    }

    /**
     * Takes the next track-4 record: the natives give its bytes after the
     * first and then a zero byte, as many as the record's length; the zero
     * is not part of it. The natives' array is wiped.
     */
    static byte[] takeTrack4() {
        Natives.newTrack4();
        byte[] data = Natives.track4();
        try {
            return Arrays.copyOf(data, Math.max(0, data.length - 1));
        } finally {
            Arrays.fill(data, (byte) 0);
        }
    }

    /**
     * How cards are read: immutable; start from {@link #defaults()} and
     * change what differs, each {@code with} method returning a new
     * {@code Options}. The defaults are the library's own.
     */
    public static final class Options {
        final boolean sentinels;
        final boolean parsing;
        final boolean rawData;
        final int tracks;
        final boolean autoDisable;
        final boolean waitForReader;

        private static final Options DEFAULTS = new Options(false, false, false, 7, false, false);

        private Options(boolean sentinels, boolean parsing, boolean rawData, int tracks, boolean autoDisable,
                boolean waitForReader) {
            this.sentinels = sentinels;
            this.parsing = parsing;
            this.rawData = rawData;
            this.tracks = tracks;
            this.autoDisable = autoDisable;
            this.waitForReader = waitForReader;
        }

        /**
         * The library's defaults: sentinels stripped, no parsing, decoded
         * data, all three tracks, no auto-disable.
         *
         * @return the default options
         */
        public static Options defaults() {
            return DEFAULTS;
        }

        /**
         * Whether tracks keep their first and last byte (the start and end
         * sentinels).
         *
         * @param keep true to keep them (default false)
         * @return options that differ from these in this setting only
         */
        public Options withSentinels(boolean keep) {
            return new Options(keep, parsing, rawData, tracks, autoDisable, waitForReader);
        }

        /**
         * Whether track 1 is split into account number, name, expiration
         * date, service code and discretionary data.
         *
         * @param parse true to split it (default false)
         * @return options that differ from these in this setting only
         */
        public Options withParsing(boolean parse) {
            return new Options(sentinels, parse, rawData, tracks, autoDisable, waitForReader);
        }

        /**
         * Whether the reader sends its raw track data instead of decoding
         * the tracks itself.
         *
         * @param raw true for raw data (default false)
         * @return options that differ from these in this setting only
         */
        public Options withRawData(boolean raw) {
            return new Options(sentinels, parsing, raw, tracks, autoDisable, waitForReader);
        }

        /**
         * Which tracks of a card are kept; the others arrive empty.
         *
         * @param mask 1 track 1, 2 track 2, 4 track 3, or a sum of them
         *     (default 7: all three; 0 keeps none, yet each card still arrives)
         * @return options that differ from these in this setting only
         * @throws IllegalArgumentException for a mask outside 0 to 7
         */
        public Options withTracks(int mask) {
            if (mask < 0 || mask > 7) throw new IllegalArgumentException("a track mask is 0 to 7 (1, 2, 4 and their sums): " + mask);
            return new Options(sentinels, parsing, rawData, mask, autoDisable, waitForReader);
        }

        /**
         * Whether each card disables the reader, so that the next one is
         * accepted only after {@link CardReader#setEnabled}{@code (true)}.
         *
         * @param disable true to disable the reader at each card (default false)
         * @return options that differ from these in this setting only
         */
        public Options withAutoDisable(boolean disable) {
            return new Options(sentinels, parsing, rawData, tracks, disable, waitForReader);
        }

        /**
         * Whether {@link CardReader#open} waits for a reader that is not
         * there: it then returns at once whether the reader is there or not,
         * never with a {@link ReaderNotFoundException}, and the card thread
         * looks for the reader by its IDs every half second (the library's
         * own pace for a reader that is gone) until it is found or the
         * reader is closed. Until then {@link CardReader#isConnected()} is
         * false; the listener hears the first connection as
         * {@link CardListener#onConnectionBack()}, and then everything as
         * without this. A look in progress when {@link CardReader#close()}
         * is called ends with it (the library stops its open at once).
         * For a till that starts before its reader is plugged in.
         *
         * @param wait true to wait for the reader (default false: {@code open}
         *     throws when the reader is not there)
         * @return options that differ from these in this setting only
         */
        public Options withWaitForReader(boolean wait) {
            return new Options(sentinels, parsing, rawData, tracks, autoDisable, wait);
        }

        /**
         * The settings, for a log.
         *
         * @return for example {@code Options[sentinels=false, parsing=true, rawData=false, tracks=7,
         *     autoDisable=false, waitForReader=false]}
         */
        @Override
        public String toString() {
            return "Options[sentinels=" + sentinels + ", parsing=" + parsing + ", rawData=" + rawData + ", tracks="
                    + tracks + ", autoDisable=" + autoDisable + ", waitForReader=" + waitForReader + "]";
        }
    }
}
