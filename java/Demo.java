import java.util.Arrays;

/**
 * Reads cards from a reader through libQuendrax and prints each one.
 *
 *   java -Djava.library.path=DIR Demo [productId vendorId [seconds [cards]]]
 *
 * IDs are decimal or 0x-prefixed hexadecimal. It stops after `seconds`
 * (default 30), or once `cards` cards have been read.
 *
 * Card data stays in the byte arrays the natives return and in one char
 * array per printed line, never in a String, and each is wiped once
 * printed. The account number is shown masked, here and in track 2; the
 * name, expiry and service code of the demo's test cards are shown as
 * they are.
 */
public final class Demo {
    public static void main(String[] args) throws InterruptedException {
        int productId = args.length > 0 ? Integer.decode(args[0]) : 0x0001;
        int vendorId = args.length > 1 ? Integer.decode(args[1]) : 0x1209;
        long seconds = args.length > 2 ? Long.parseLong(args[2]) : 30;
        int wanted = args.length > 3 ? Integer.parseInt(args[3]) : Integer.MAX_VALUE;

        if (Quendrax.OpenMSRUsb(productId, vendorId) != 0) {
            System.out.printf("No card reader with product ID 0x%04X and vendor ID 0x%04X was found%n"
                    + "(is it plugged in, and may this user open its /dev/hidraw node?).%n", productId, vendorId);
            System.exit(2);
        }
        Quendrax.setParseDecodeData(true);
        Quendrax.setDeviceEnable(true);
        System.out.printf("Reader 0x%04X:0x%04X open. Swipe cards (%d s).%n%n", productId, vendorId, seconds);
        System.out.printf("%-3s %-9s %-19s %-26s %-6s %-4s %s%n", "#", "tracks", "account", "name", "expiry", "svc", "track 2");

        int read = 0;
        long deadline = System.nanoTime() + seconds * 1_000_000_000L;
        while (read < wanted && System.nanoTime() < deadline) {
            if (Quendrax.getDataCount() == 0) {
                Thread.sleep(20);
                continue;
            }
            int lengths = Quendrax.getNewCard();
            read++;
            byte[] account = Quendrax.getAccountNumber();
            byte[] name = Quendrax.getFirstName();
            byte[] expiry = Quendrax.getExpirationDate();
            byte[] service = Quendrax.getServiceCode();
            byte[] track2 = Quendrax.getTrack2Data();
            Line line = new Line(256);
            try {
                line.text(String.valueOf(read), 4);
                line.text((lengths & 0xFF) + "/" + (lengths >> 8 & 0xFF) + "/" + (lengths >> 16 & 0xFF), 10);
                int from = line.length;
                line.masked(account, 0, length(account));
                line.pad(from + 20);
                from = line.length;
                line.plain(name, 0, length(name));
                line.pad(from + 27);
                from = line.length;
                if (length(expiry) == 4) {  // YYMM as MM/YY
                    line.plain(expiry, 2, 4).text("/", 0).plain(expiry, 0, 2);
                } else {
                    line.plain(expiry, 0, length(expiry));
                }
                line.pad(from + 7);
                from = line.length;
                line.plain(service, 0, length(service));
                line.pad(from + 5);
                track2(line, track2);
                char[] printed = line.chars();
                System.out.println(printed);
                Arrays.fill(printed, '\0');
            } finally {
                line.wipe();
                for (byte[] field : new byte[][] {account, name, expiry, service, track2}) {
                    if (field != null) Arrays.fill(field, (byte) 0);
                }
            }
        }
        while (Quendrax.getT4DataCount() > 0) {
            int length = Quendrax.getT4NewCard() >>> 24;
            System.out.printf("track 4: %d bytes%n", length);
        }
        Quendrax.CloseMSRUsb();
        System.out.printf("%n%d card%s read.%n", read, read == 1 ? "" : "s");
    }

    private static int length(byte[] bytes) {
        return bytes == null ? 0 : bytes.length;
    }

    /**
     * Track 2 holds the account number too: it is shown masked, then the
     * separator and the four digits of the expiry after it.
     */
    private static void track2(Line line, byte[] track2) {
        int n = length(track2);
        int separator = 0;
        while (separator < n && track2[separator] != '=') separator++;
        if (separator == n) {
            if (n > 0) line.text("(" + n + " bytes)", 0);
            return;
        }
        line.masked(track2, 0, separator).plain(track2, separator, Math.min(n, separator + 5)).text("...", 0);
    }

    /** One printed line in a char array of its own, wiped after use. */
    static final class Line {
        private final char[] buffer;
        int length;

        Line(int capacity) {
            buffer = new char[capacity];
        }

        /** Text that is no card data (a number, a label), then spaces up to width. */
        Line text(String text, int width) {
            int from = length;
            for (int i = 0; i < text.length() && length < buffer.length; i++) buffer[length++] = text.charAt(i);
            return pad(from + width);
        }

        /** The bytes from..to of a field as ASCII. */
        Line plain(byte[] bytes, int from, int to) {
            for (int i = from; i < to && length < buffer.length; i++) buffer[length++] = (char) (bytes[i] & 0x7F);
            return this;
        }

        /** An account number: all but its last four digits as '*'. */
        Line masked(byte[] bytes, int from, int to) {
            for (int i = from; i < to && length < buffer.length; i++) {
                buffer[length++] = i < to - 4 ? '*' : (char) (bytes[i] & 0x7F);
            }
            return this;
        }

        Line pad(int column) {
            while (length < column && length < buffer.length) buffer[length++] = ' ';
            return this;
        }

        /** The line's characters, in an array the caller wipes once printed. */
        char[] chars() {
            return Arrays.copyOf(buffer, length);
        }

        void wipe() {
            Arrays.fill(buffer, '\0');
        }
    }
}
