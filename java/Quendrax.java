/**
 * The hardware half of a magnetic-stripe-reader device service: the native
 * methods of libQuendrax (Quendrax.dll on Windows). All natives are static;
 * the library keeps one reader and one current card per process.
 *
 * Typical use: OpenMSRUsb(productId, vendorId), setDeviceEnable(true),
 * then whenever getDataCount() > 0: getNewCard() and the byte-array getters.
 */
public final class Quendrax {
    static {
        System.loadLibrary("Quendrax");
    }

    private Quendrax() {}

    /** Finds the reader by USB product and vendor ID (product first), sends it the init command and starts polling it. 0 opened, 1 not found. */
    public static native int OpenMSRUsb(int productId, int vendorId);
    /** Stops the polling thread. 1 when a thread was stopped, 0 when none ran. Queued cards and settings stay. */
    public static native int CloseMSRUsb();
    /** Does nothing; always 0. */
    public static native int SetDecodeMode();

    /** Number of queued cards (tracks 1 to 3). */
    public static native int getDataCount();
    /** Number of queued track-4 records. */
    public static native int getT4DataCount();
    /** Discards every queued card (not track 4); always 0. */
    public static native int ClearInput();
    /** Takes the next card; returns its lengths packed as (track3 << 16) | (track2 << 8) | track1. */
    public static native int getNewCard();
    /** Takes the next track-4 record; returns its length shifted left by 24. */
    public static native int getT4NewCard();

    public static native void setTransmitSentinels(boolean value);
    public static native boolean getTransmitSentinels();
    /** false switches the reader to raw track data. */
    public static native void setDecodeData(boolean value);
    public static native boolean getDecodeData();
    /** true splits track 1 into account number, name, expiration date, service code and discretionary data at each take. */
    public static native void setParseDecodeData(boolean value);
    public static native boolean getParseDecodeData();
    /** Cards swiped while disabled are discarded. */
    public static native void setDeviceEnable(boolean value);
    public static native boolean getDeviceEnable();
    /** true disables the device each time a card is taken. */
    public static native void setAutoDisable(boolean value);
    /** Bit mask: 1 track 1, 2 track 2, 4 track 3. */
    public static native void setTracksToRead(int mask);
    public static native int getTracksToRead();

    public static native byte[] getTrack1Data();
    public static native byte[] getTrack2Data();
    public static native byte[] getTrack3Data();
    public static native byte[] getTrack4Data();
    public static native byte[] getTrack1DiscretionaryData();
    public static native byte[] getTrack2DiscretionaryData();
    public static native byte[] getAccountNumber();
    public static native byte[] getExpirationDate();
    public static native byte[] getTitle();
    public static native byte[] getFirstName();
    public static native byte[] getMiddleInitial();
    public static native byte[] getSurname();
    public static native byte[] getSuffix();
    public static native byte[] getServiceCode();
}
