package quendrax;

import java.io.IOException;

/**
 * {@link CardReader#open} found no reader it could open with the IDs given.
 * The message is {@link CardReader#diagnose}'s account of why: which HID
 * devices carry those IDs, whether this user may open them, and what to do.
 */
public final class ReaderNotFoundException extends IOException {
    private static final long serialVersionUID = 1L;

    /** The product ID asked for. */
    private final int productId;
    /** The vendor ID asked for. */
    private final int vendorId;

    ReaderNotFoundException(int productId, int vendorId, String diagnosis) {
        super(diagnosis);
        this.productId = productId;
        this.vendorId = vendorId;
    }

    /**
     * The product ID that was asked for.
     *
     * @return the ID as given to {@link CardReader#open}
     */
    public int productId() {
        return productId;
    }

    /**
     * The vendor ID that was asked for.
     *
     * @return the ID as given to {@link CardReader#open}
     */
    public int vendorId() {
        return vendorId;
    }
}
