import standin.Library;

/** The stand-in of the natives' class: what quendrax.Natives looks up, answered by standin.Library. */
public final class Quendrax {
    private Quendrax() {}

    public static int OpenMSRUsb(int productId, int vendorId) { return Library.open(); }
    public static int CloseMSRUsb() { return Library.close(); }
    public static int getDataCount() { return Library.dataCount(); }
    public static int getT4DataCount() { return Library.track4Count(); }
    public static int getNewCard() { return Library.newCard(); }
    public static int getT4NewCard() { return Library.newTrack4(); }
    public static byte[] getTrack1Data() { return Library.field("getTrack1Data"); }
    public static byte[] getTrack2Data() { return Library.field("getTrack2Data"); }
    public static byte[] getTrack3Data() { return Library.field("getTrack3Data"); }
    public static byte[] getTrack4Data() { return Library.track4(); }
    public static byte[] getAccountNumber() { return Library.field("getAccountNumber"); }
    public static byte[] getFirstName() { return Library.field("getFirstName"); }
    public static byte[] getExpirationDate() { return Library.field("getExpirationDate"); }
    public static byte[] getServiceCode() { return Library.field("getServiceCode"); }
    public static byte[] getTrack1DiscretionaryData() { return Library.field("getTrack1DiscretionaryData"); }
    public static void setTransmitSentinels(boolean value) {}
    public static void setParseDecodeData(boolean value) {}
    public static void setDecodeData(boolean value) {}
    public static void setTracksToRead(int mask) {}
    public static void setAutoDisable(boolean value) {}
    public static void setDeviceEnable(boolean value) { Library.setEnabled(value); }
    public static boolean getDeviceEnable() { return Library.enabled(); }
}
