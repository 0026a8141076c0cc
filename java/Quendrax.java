/**
 * The hardware half of a magnetic-stripe-reader device service: the native
 * methods of libQuendrax (Quendrax.dll on Windows). All natives are static;
 * the library keeps one reader, its settings, the queues of swiped cards and
 * one current card per process.
 *
 * <p>Typical use: {@code OpenMSRUsb(productId, vendorId)},
 * {@code setDeviceEnable(true)}, then whenever {@code getDataCount() > 0}:
 * {@code getNewCard()} and the byte-array getters. A take and the getters
 * that follow it are separate calls: call them from one thread, or hold a
 * lock of your own around them.
 *
 * <p>Card data: every byte-array getter returns a new array holding the
 * current card's bytes, and that array belongs to the caller; the library
 * keeps no reference to it and cannot clear it. Clear it when done, with
 * {@code java.util.Arrays.fill(array, (byte) 0)}. The library wipes
 * its own copies: a card's bytes stay only in its queue until it is taken,
 * cleared or dropped, and in the current card until the next take
 * replaces it, on memory kept out of core and crash dumps.
 *
 * <p>The class loads its library when first used: from the file the
 * system property {@code quendrax.library.path} names (a regular file that
 * only root or this user may change), else from an absolute folder of
 * {@code java.library.path} or the system's JNI folders when the library
 * there is one this release built (its SHA-256 is among those the jar
 * lists), else the copy inside this jar, extracted into a per-user,
 * per-version folder. The logger {@code quendrax} records each choice.
 *
 * <p>For a new application, the event-style API of quendrax-api.jar does
 * the polling, the takes and the diagnosis of a reader not found: see
 * {@link quendrax.CardReader}.
 */
public final class Quendrax {
    static {
        QuendraxLoader.load();
    }

    private Quendrax() {}

    /**
     * Finds the reader by its USB IDs, sends it the init command and starts
     * polling it on a thread of the library's own. Opening while a reader is
     * open closes that one first.
     *
     * @param productId the reader's USB product ID (0 never matches)
     * @param vendorId the reader's USB vendor ID
     * @return 0 when the reader was opened, 1 when no such reader was found
     */
    public static native int OpenMSRUsb(int productId, int vendorId);
    /**
     * Stops the polling thread: waits up to 3 s for the current exchange to
     * end, then abandons it and waits up to 0.5 s more, so a reader whose
     * exchanges are held costs up to 3.5 s; normally it returns within the
     * poll in progress, and at once while the thread is looking for an
     * unplugged reader. Queued cards, the current card and the settings
     * stay.
     *
     * @return 1 when a polling thread was stopped, 0 when none ran
     */
    public static native int CloseMSRUsb();
    /**
     * Does nothing.
     *
     * @return always 0
     */
    public static native int SetDecodeMode();

    /**
     * The number of cards (tracks 1 to 3) waiting to be taken.
     *
     * @return the length of the card queue
     */
    public static native int getDataCount();
    /**
     * The number of track-4 records waiting to be taken.
     *
     * @return the length of the track-4 queue
     */
    public static native int getT4DataCount();
    /**
     * Discards every queued card (tracks 1 to 3); track-4 records stay.
     *
     * @return always 0
     */
    public static native int ClearInput();
    /**
     * Takes the next card and makes it the current card, stripping the
     * sentinels unless {@link #setTransmitSentinels} is on, splitting track 1
     * when {@link #setParseDecodeData} is on, and disabling the device when
     * {@link #setAutoDisable} is on.
     *
     * @return the card's track lengths packed as
     *     {@code (track3 << 16) | (track2 << 8) | track1}; on an empty queue
     *     the previous card's lengths
     */
    public static native int getNewCard();
    /**
     * Takes the next track-4 record and makes it the current track 4.
     *
     * @return the record's full length shifted left by 24 (negative from 128
     *     bytes on: read it with {@code >>> 24}); on an empty queue the
     *     previous record's
     */
    public static native int getT4NewCard();

    /**
     * Whether taken tracks keep their first and last byte (the start and end
     * sentinels). Default false.
     *
     * @param value true to keep them
     */
    public static native void setTransmitSentinels(boolean value);
    /**
     * The setting of {@link #setTransmitSentinels}.
     *
     * @return true when the sentinels are kept
     */
    public static native boolean getTransmitSentinels();
    /**
     * Whether the reader decodes the tracks; false asks it for raw track
     * data from the next poll on. Default true.
     *
     * @param value false for raw track data
     */
    public static native void setDecodeData(boolean value);
    /**
     * The setting of {@link #setDecodeData}.
     *
     * @return true when the reader decodes the tracks
     */
    public static native boolean getDecodeData();
    /**
     * Whether each take splits track 1 into account number, name, expiration
     * date, service code and discretionary data. Default false.
     *
     * @param value true to split track 1
     */
    public static native void setParseDecodeData(boolean value);
    /**
     * The setting of {@link #setParseDecodeData}.
     *
     * @return true when track 1 is split at each take
     */
    public static native boolean getParseDecodeData();
    /**
     * Whether swiped cards are queued. While disabled (the default) cards
     * are discarded and the reader is told so.
     *
     * @param value true to queue swiped cards
     */
    public static native void setDeviceEnable(boolean value);
    /**
     * The setting of {@link #setDeviceEnable}; a take clears it when
     * {@link #setAutoDisable} is on.
     *
     * @return true when swiped cards are queued
     */
    public static native boolean getDeviceEnable();
    /**
     * Whether each take disables the device again. Default false; there is
     * no getter.
     *
     * @param value true to disable the device at each take
     */
    public static native void setAutoDisable(boolean value);
    /**
     * Which tracks of a swiped card are kept. Default 7 (all three).
     *
     * @param mask 1 track 1, 2 track 2, 4 track 3; other bits are ignored
     */
    public static native void setTracksToRead(int mask);
    /**
     * The setting of {@link #setTracksToRead}.
     *
     * @return the mask of tracks kept
     */
    public static native int getTracksToRead();

    /**
     * The bytes of track 1 of the current card, as they stand on the card (decode them as ASCII).
     *
     * @return a new array each call; null only when the JVM cannot allocate it
     */
    public static native byte[] getTrack1Data();
    /**
     * The bytes of track 2 of the current card, as they stand on the card (decode them as ASCII).
     *
     * @return a new array each call; null only when the JVM cannot allocate it
     */
    public static native byte[] getTrack2Data();
    /**
     * The bytes of track 3 of the current card, as they stand on the card (decode them as ASCII).
     *
     * @return a new array each call; null only when the JVM cannot allocate it
     */
    public static native byte[] getTrack3Data();
    /**
     * The current track 4: the record's bytes after its first, followed by one
     * zero byte, as many bytes as {@link #getT4NewCard} reports (none for an
     * empty record).
     *
     * @return a new array each call; null only when the JVM cannot allocate it
     */
    public static native byte[] getTrack4Data();
    /**
     * The bytes of the discretionary data of the current card's track 1 (split by a take with {@link #setParseDecodeData} on), as they stand on the card (decode them as ASCII).
     *
     * @return a new array each call; null only when the JVM cannot allocate it
     */
    public static native byte[] getTrack1DiscretionaryData();
    /**
     * Not read from the card.
     *
     * @return always an empty array (null only when the JVM cannot allocate it)
     */
    public static native byte[] getTrack2DiscretionaryData();
    /**
     * The bytes of the account number of the current card's track 1 (split by a take with {@link #setParseDecodeData} on), as they stand on the card (decode them as ASCII).
     *
     * @return a new array each call; null only when the JVM cannot allocate it
     */
    public static native byte[] getAccountNumber();
    /**
     * The bytes of the expiration date (YYMM) of the current card's track 1 (split by a take with {@link #setParseDecodeData} on), as they stand on the card (decode them as ASCII).
     *
     * @return a new array each call; null only when the JVM cannot allocate it
     */
    public static native byte[] getExpirationDate();
    /**
     * Not read from the card.
     *
     * @return always an empty array (null only when the JVM cannot allocate it)
     */
    public static native byte[] getTitle();
    /**
     * The bytes of the whole name field of the current card's track 1 (split by a take with {@link #setParseDecodeData} on), as they stand on the card (decode them as ASCII).
     *
     * @return a new array each call; null only when the JVM cannot allocate it
     */
    public static native byte[] getFirstName();
    /**
     * Not read from the card.
     *
     * @return always an empty array (null only when the JVM cannot allocate it)
     */
    public static native byte[] getMiddleInitial();
    /**
     * Not read from the card.
     *
     * @return always an empty array (null only when the JVM cannot allocate it)
     */
    public static native byte[] getSurname();
    /**
     * Not read from the card.
     *
     * @return always an empty array (null only when the JVM cannot allocate it)
     */
    public static native byte[] getSuffix();
    /**
     * The bytes of the service code of the current card's track 1 (split by a take with {@link #setParseDecodeData} on), as they stand on the card (decode them as ASCII).
     *
     * @return a new array each call; null only when the JVM cannot allocate it
     */
    public static native byte[] getServiceCode();
}
