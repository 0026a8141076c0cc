import java.nio.charset.StandardCharsets;

/**
 * Reads cards from a reader through libQuendrax and prints each one.
 *
 *   java -Djava.library.path=DIR Demo [productId vendorId [seconds [cards]]]
 *
 * IDs are decimal or 0x-prefixed hexadecimal. It stops after `seconds`
 * (default 30), or once `cards` cards have been read.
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
            System.out.printf("%-3d %-9s %-19s %-26s %-6s %-4s %s%n", read,
                    (lengths & 0xFF) + "/" + (lengths >> 8 & 0xFF) + "/" + (lengths >> 16 & 0xFF),
                    masked(text(Quendrax.getAccountNumber())), text(Quendrax.getFirstName()),
                    expiry(text(Quendrax.getExpirationDate())), text(Quendrax.getServiceCode()),
                    maskedTrack2(text(Quendrax.getTrack2Data())));
        }
        while (Quendrax.getT4DataCount() > 0) {
            int length = Quendrax.getT4NewCard() >>> 24;
            System.out.printf("track 4: %d bytes%n", length);
        }
        Quendrax.CloseMSRUsb();
        System.out.printf("%n%d card%s read.%n", read, read == 1 ? "" : "s");
    }

    private static String text(byte[] bytes) {
        return bytes == null ? "" : new String(bytes, StandardCharsets.US_ASCII);
    }

    /** All but the last four digits hidden. */
    static String masked(String account) {
        if (account.length() <= 4) return account;
        return "*".repeat(account.length() - 4) + account.substring(account.length() - 4);
    }

    /** Track 2 holds the account number too: only its separator and what follows the account are shown. */
    private static String maskedTrack2(String track2) {
        int separator = track2.indexOf('=');
        if (separator < 0) return track2.isEmpty() ? "" : "(" + track2.length() + " bytes)";
        return masked(track2.substring(0, separator)) + track2.substring(separator, Math.min(track2.length(), separator + 5)) + "...";
    }

    private static String expiry(String yymm) {
        return yymm.length() == 4 ? yymm.substring(2) + "/" + yymm.substring(0, 2) : yymm;
    }
}
