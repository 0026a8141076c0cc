package quendrax;

import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

/**
 * The text of {@link CardReader#diagnose}: the parts every system shares
 * (the heading, what is said when no device carries the IDs), with the
 * systems' own findings from {@link LinuxDiagnosis} and
 * {@link WindowsDiagnosis}. No track data ever reaches it.
 */
final class Diagnosis {
    private Diagnosis() {}

    /** A HID device as the system lists it. */
    static final class Device {
        final int vendor;
        final int product;
        /** Where it is: a hidraw node's name, a Windows instance ID. */
        final String where;
        /** What the system calls it; may be empty. */
        final String name;

        Device(int vendor, int product, String where, String name) {
            this.vendor = vendor;
            this.product = product;
            this.where = where;
            this.name = name;
        }

        boolean carries(int productId, int vendorId) {
            return vendor == (vendorId & 0xFFFF) && product == (productId & 0xFFFF);
        }

        String ids() {
            return hex(vendor) + ":" + hex(product);
        }
    }

    /** A diagnosis: its text, and whether a device that may be the reader is there for this user to open. */
    static final class Report {
        final String text;
        final boolean openable;

        Report(String text, boolean openable) {
            this.text = text;
            this.openable = openable;
        }
    }

    static String forThisSystem(int productId, int vendorId) {
        return reportForThisSystem(productId, vendorId).text;
    }

    static Report reportForThisSystem(int productId, int vendorId) {
        String os = System.getProperty("os.name", "");
        if (os.startsWith("Linux")) return LinuxDiagnosis.forThisMachine().report(productId, vendorId);
        if (os.startsWith("Windows")) return WindowsDiagnosis.report(productId, vendorId);
        return new Report(heading(productId, vendorId) + "\nNo diagnosis on " + os
                + ": the library runs on Linux and Windows.", false);
    }

    static String hex(int id) {
        return String.format(Locale.ROOT, "%04x", id & 0xFFFF);
    }

    static String heading(int productId, int vendorId) {
        return String.format(Locale.ROOT, "Card reader with vendor ID 0x%04X and product ID 0x%04X (USB %s:%s):",
                vendorId & 0xFFFF, productId & 0xFFFF, hex(vendorId), hex(productId));
    }

    /** IDs outside 16 bits never match anything: said first, since nothing else will help. */
    static String outOfRange(int productId, int vendorId) {
        List<String> wrong = new ArrayList<String>();
        if ((productId & ~0xFFFF) != 0) wrong.add("product ID " + productId);
        if ((vendorId & ~0xFFFF) != 0) wrong.add("vendor ID " + vendorId);
        if (wrong.isEmpty()) return "";
        return "\n- " + String.join(" and ", wrong) + " is not a 16-bit USB ID; only the low 16 bits are compared.";
    }

    /**
     * What to say when no device carries the IDs: the IDs the other way
     * round when a device carries those (the natives take the product ID
     * first), then every device present.
     */
    static String noneCarries(List<Device> present, int productId, int vendorId, String kind) {
        StringBuilder s = new StringBuilder();
        s.append("\n- No ").append(kind).append(" carries these IDs.");
        for (Device d : present) {
            if (d.carries(vendorId, productId) && !d.carries(productId, vendorId)) {
                s.append("\n- ").append(d.where).append(" is ").append(d.ids())
                        .append(": the IDs the other way round. The product ID comes first:")
                        .append(String.format(Locale.ROOT, " open(0x%04X, 0x%04X, ...).", vendorId & 0xFFFF,
                                productId & 0xFFFF));
            }
        }
        if (present.isEmpty()) {
            s.append("\n- There is no ").append(kind).append(" at all: is the reader plugged in"
                    + " (and presenting itself as a HID device)?");
        } else {
            s.append("\n- Present (vendor:product):");
            for (Device d : present) {
                s.append("\n    ").append(d.ids()).append("  ").append(d.where);
                if (!d.name.isEmpty()) s.append("  ").append(d.name);
            }
        }
        return s.toString();
    }
}
