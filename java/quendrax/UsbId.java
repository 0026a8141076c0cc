package quendrax;

import java.util.Locale;

/**
 * A USB device's IDs as people read them: vendor first, as {@code lsusb}
 * and every USB tool print them ({@code 1209:0001}). The natives take the
 * product ID first; {@link CardReader#open(UsbId, CardReader.Options, CardListener)}
 * takes this instead, so the order cannot be mixed up.
 *
 * <p>A value: two IDs with the same vendor and product are equal, and
 * {@link #toString()} gives the form {@link #parse} reads.
 */
public final class UsbId {
    private final int vendorId;
    private final int productId;

    private UsbId(int vendorId, int productId) {
        this.vendorId = vendorId;
        this.productId = productId;
    }

    /**
     * The IDs of a device.
     *
     * @param vendorId the USB vendor ID, 0 to 0xFFFF
     * @param productId the USB product ID, 0 to 0xFFFF
     * @return the IDs
     * @throws IllegalArgumentException for an ID outside 16 bits
     */
    public static UsbId of(int vendorId, int productId) {
        if (vendorId < 0 || vendorId > 0xFFFF || productId < 0 || productId > 0xFFFF) {
            throw new IllegalArgumentException(String.format(Locale.ROOT,
                    "a USB ID is 16 bits: vendor 0x%X, product 0x%X", vendorId, productId));
        }
        return new UsbId(vendorId, productId);
    }

    /**
     * Reads {@code VVVV:PPPP}: the vendor ID, a colon, the product ID, each
     * 1 to 4 hexadecimal digits (either case), as {@code lsusb} prints them.
     *
     * @param text for example {@code "1209:0001"}
     * @return the IDs
     * @throws IllegalArgumentException when the text is not of that form
     */
    public static UsbId parse(CharSequence text) {
        if (text == null) throw new NullPointerException("no USB IDs given");
        int colon = -1;
        for (int i = 0; i < text.length(); i++) {
            if (text.charAt(i) == ':') {
                if (colon >= 0) colon = -2;
                else if (colon == -1) colon = i;
            }
        }
        int vendor = colon < 0 ? -1 : hex(text, 0, colon);
        int product = colon < 0 ? -1 : hex(text, colon + 1, text.length());
        if (vendor < 0 || product < 0) {
            throw new IllegalArgumentException("not USB IDs of the form VVVV:PPPP (hexadecimal, vendor first): " + text);
        }
        return new UsbId(vendor, product);
    }

    /** The value of 1 to 4 hexadecimal digits, or -1. */
    private static int hex(CharSequence text, int from, int to) {
        if (to - from < 1 || to - from > 4) return -1;
        int value = 0;
        for (int i = from; i < to; i++) {
            int digit = Character.digit(text.charAt(i), 16);
            if (digit < 0 || text.charAt(i) > 'f') return -1;  // ASCII digits only
            value = value << 4 | digit;
        }
        return value;
    }

    /**
     * The vendor ID.
     *
     * @return 0 to 0xFFFF
     */
    public int vendorId() {
        return vendorId;
    }

    /**
     * The product ID.
     *
     * @return 0 to 0xFFFF
     */
    public int productId() {
        return productId;
    }

    @Override
    public boolean equals(Object other) {
        return other instanceof UsbId && ((UsbId) other).vendorId == vendorId && ((UsbId) other).productId == productId;
    }

    @Override
    public int hashCode() {
        return vendorId << 16 | productId;
    }

    /**
     * The IDs as {@link #parse} reads them.
     *
     * @return four lower-case hexadecimal digits each, vendor first: {@code 1209:0001}
     */
    @Override
    public String toString() {
        return String.format(Locale.ROOT, "%04x:%04x", vendorId, productId);
    }
}
