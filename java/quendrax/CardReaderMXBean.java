package quendrax;

/**
 * What an open {@link CardReader} shows through JMX (jconsole, or a JMX
 * exporter that operations already run): the platform MXBean
 * {@value #OBJECT_NAME}, registered while the reader is open and
 * unregistered when it is closed. It holds counts, IDs and the library's
 * version and file, never card data. Where the JVM has no platform MBean
 * server to register with (a runtime without {@code java.management}, or
 * one that refuses it), the reader reads as ever without it.
 */
public interface CardReaderMXBean {
    /** The object name the open reader is registered under. */
    String OBJECT_NAME = "io.github.quendrax:type=CardReader";

    /**
     * The IDs the reader was opened with, vendor first.
     *
     * @return for example {@code 1209:0001}
     */
    String getUsbId();

    /**
     * The vendor ID the reader was opened with.
     *
     * @return 0 to 0xFFFF
     */
    int getVendorId();

    /**
     * The product ID the reader was opened with.
     *
     * @return 0 to 0xFFFF
     */
    int getProductId();

    /**
     * Whether the reader is there now, as {@link CardReader#isConnected()}.
     *
     * @return false while it is unplugged, and until a reader waited for is first found
     */
    boolean isConnected();

    /**
     * How often the reader came back after it was lost, since it was opened.
     *
     * @return the returns after an unplug (a reader waited for and found is not one)
     */
    long getReconnects();

    /**
     * The cards handed to the listener since the reader was opened.
     *
     * @return the count of {@link CardListener#onCard} calls
     */
    long getCardsDelivered();

    /**
     * The track-4 records handed to the listener since the reader was opened.
     *
     * @return the count of {@link CardListener#onTrack4} calls
     */
    long getTrack4RecordsDelivered();

    /**
     * The listener calls that threw (each also went to the card thread's
     * uncaught-exception handler and to the logger {@code quendrax}).
     *
     * @return the count of calls of any of the listener's methods that threw
     */
    long getListenerFailures();

    /**
     * The version built into the native library, as {@link Version#library()}.
     *
     * @return for example {@code 1.0.0}
     */
    String getLibraryVersion();

    /**
     * The native library's file, where the system tells it (Linux: the
     * file mapped into this process).
     *
     * @return the absolute path, or {@code unknown}
     */
    String getLibraryFile();
}
