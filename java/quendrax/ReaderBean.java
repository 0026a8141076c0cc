package quendrax;

import java.lang.management.ManagementFactory;
import javax.management.ObjectName;

/**
 * The platform MXBean of an open {@link CardReader}: registered by
 * {@link #register}, removed by {@link #unregister}. Kept apart from
 * CardReader so that a runtime without java.management fails here alone,
 * with a LinkageError that is caught, and the reader reads without it.
 */
final class ReaderBean implements CardReaderMXBean {
    private final CardReader reader;
    private volatile String libraryVersion;
    private volatile String libraryFile;

    private ReaderBean(CardReader reader) {
        this.reader = reader;
    }

    /** Registers the reader's MXBean; null when there is no platform MBean server to register with. */
    static ReaderBean register(CardReader reader) {
        try {
            ReaderBean bean = new ReaderBean(reader);
            ManagementFactory.getPlatformMBeanServer().registerMBean(bean, new ObjectName(OBJECT_NAME));
            return bean;
        } catch (Exception | LinkageError e) {
            // no java.management, a server that refuses it, or another class loader's reader under that name
            Log.info("no MXBean " + OBJECT_NAME + " for this reader: " + e.getClass().getName());
            return null;
        }
    }

    void unregister() {
        try {
            ObjectName name = new ObjectName(OBJECT_NAME);
            javax.management.MBeanServer server = ManagementFactory.getPlatformMBeanServer();
            if (server.isRegistered(name)) server.unregisterMBean(name);
        } catch (Exception | LinkageError e) {
            // gone already
        }
    }

    @Override
    public String getUsbId() {
        return reader.usbId().toString();
    }

    @Override
    public int getVendorId() {
        return reader.vendorId();
    }

    @Override
    public int getProductId() {
        return reader.productId();
    }

    @Override
    public boolean isConnected() {
        return reader.isConnected();
    }

    @Override
    public long getReconnects() {
        return reader.reconnectsSinceOpen();
    }

    @Override
    public long getCardsDelivered() {
        return reader.cardsDelivered;
    }

    @Override
    public long getTrack4RecordsDelivered() {
        return reader.track4Delivered;
    }

    @Override
    public long getListenerFailures() {
        return reader.listenerFailures;
    }

    @Override
    public String getLibraryVersion() {
        String v = libraryVersion;
        if (v == null) {
            try {
                libraryVersion = v = Version.library();
            } catch (LinkageError | RuntimeException e) {
                return "unknown";
            }
        }
        return v;
    }

    @Override
    public String getLibraryFile() {
        String f = libraryFile;
        if (f == null) {
            java.nio.file.Path file = Version.libraryFile();
            libraryFile = f = file == null ? "unknown" : file.toString();
        }
        return f;
    }
}
