package quendrax;

import java.time.YearMonth;
import java.util.Arrays;

/**
 * What a card says, for a till: the account number (masked for a receipt,
 * with its check digit tested), the expiration month, the service code
 * with its chip rule, and the cardholder's name in its parts. Read from
 * track 1 (ISO/IEC 7813 format B) when it holds the account and the name,
 * else from track 2 ({@link #source()}); {@link Card#fields()} gives it.
 *
 * <p>Card data is sensitive: every accessor returns a new {@code char[]},
 * the caller's to wipe ({@code Arrays.fill(a, '\0')}); nothing is ever a
 * {@code String}, and {@link #toString()} masks the account number.
 * {@link #clear()} wipes the fields, and so does {@link Card#clear()} for
 * every {@code CardFields} the card handed out. Safe to use from several
 * threads.
 */
public final class CardFields {
    /** Which track the fields were read from. */
    public enum Source {
        /** Track 1, format B: account, name, date, service code, discretionary data. */
        TRACK1,
        /** Track 2: account, date, service code, discretionary data; no name. */
        TRACK2
    }

    private static final char[] NONE = new char[0];

    private final Source source;
    private boolean cleared;
    private char[] account;
    private char[] name;
    private char[] surname;
    private char[] firstName;
    private char[] middleInitial;
    private char[] title;
    private char[] suffix;
    private char[] discretionaryData;
    private YearMonth expiration;
    private ServiceCode serviceCode;

    /** Takes the arrays as they are (the parser made them for this object alone). */
    CardFields(Source source, char[] account, char[][] name, YearMonth expiration, ServiceCode serviceCode,
            char[] discretionaryData) {
        this.source = source;
        this.account = account;
        this.name = name[0];
        this.surname = name[1];
        this.firstName = name[2];
        this.middleInitial = name[3];
        this.title = name[4];
        this.suffix = name[5];
        this.expiration = expiration;
        this.serviceCode = serviceCode;
        this.discretionaryData = discretionaryData;
    }

    /**
     * Which track the fields come from.
     *
     * @return {@link Source#TRACK1} when track 1 held them, else {@link Source#TRACK2}
     */
    public Source source() {
        return source;
    }

    /**
     * The primary account number, its digits as on the card.
     *
     * @return a new array, the caller's to wipe; empty once cleared
     */
    public synchronized char[] accountNumber() {
        return account.clone();
    }

    /**
     * The account number as a receipt prints it: every character but the
     * last four replaced by {@code '*'} ({@code ************1111}); all of
     * them when the number has no more than four.
     *
     * @return a new array; empty once cleared
     */
    public synchronized char[] maskedAccountNumber() {
        char[] masked = account.clone();
        for (int i = 0; i < masked.length; i++) {
            if (i < masked.length - 4 || masked.length <= 4) masked[i] = '*';
        }
        return masked;
    }

    /**
     * Whether the account number's last digit is its check digit
     * (ISO/IEC 7812, the Luhn formula). A false answer is a misread or a
     * made-up number; a true one proves nothing more.
     *
     * @return false also for an empty number, and once cleared
     */
    public synchronized boolean luhnValid() {
        if (account.length == 0) return false;
        int sum = 0;
        for (int i = account.length - 1, doubled = 0; i >= 0; i--, doubled ^= 1) {
            int digit = account[i] - '0';
            if (digit < 0 || digit > 9) return false;
            if (doubled == 1) digit = digit * 2 > 9 ? digit * 2 - 9 : digit * 2;
            sum += digit;
        }
        return sum % 10 == 0;
    }

    /**
     * The month the card expires, from its YYMM date (the year taken as
     * 20YY).
     *
     * @return the month; null when the card has no date, or the date is not
     *     a valid month (not four digits, or a month outside 01 to 12), and
     *     once cleared
     */
    public synchronized YearMonth expiration() {
        return expiration;
    }

    /**
     * Whether the card has expired by {@code now}: a card is good through
     * the last day of its month.
     *
     * @param now this month, for example {@code YearMonth.now()}
     * @return true when {@code now} is after the card's month, and when the
     *     card has no valid date ({@link #expiration()} is null), which
     *     cannot be shown to be current
     */
    public synchronized boolean isExpired(YearMonth now) {
        if (now == null) throw new NullPointerException("now is required");
        return expiration == null || now.isAfter(expiration);
    }

    /**
     * The service code.
     *
     * @return the code; null when the card has none (or not three digits),
     *     and once cleared
     */
    public synchronized ServiceCode serviceCode() {
        return serviceCode;
    }

    /**
     * The whole name field of track 1, trailing spaces removed (for example
     * {@code DOE/JOHN A.MR}).
     *
     * @return a new array; empty for a track-2 source, and once cleared
     */
    public synchronized char[] name() {
        return name.clone();
    }

    /**
     * The surname: the name field before its {@code '/'}, or the whole
     * field when it has none; without a suffix ({@link #suffix()}).
     *
     * @return a new array; empty for a track-2 source
     */
    public synchronized char[] surname() {
        return surname.clone();
    }

    /**
     * The first name: the first word after the {@code '/'}.
     *
     * @return a new array; empty when the name field has none, and for a
     *     track-2 source
     */
    public synchronized char[] firstName() {
        return firstName.clone();
    }

    /**
     * The middle initial (or the middle names, as the card spells them):
     * the words between the first name and the title or suffix.
     *
     * @return a new array; empty when the name field has none, and for a
     *     track-2 source
     */
    public synchronized char[] middleInitial() {
        return middleInitial.clone();
    }

    /**
     * The title: what follows the {@code '.'} after the first name (for
     * example {@code MR} in {@code DOE/JOHN A.MR}).
     *
     * @return a new array; empty when the name field has none, and for a
     *     track-2 source
     */
    public synchronized char[] title() {
        return title.clone();
    }

    /**
     * The suffix: {@code JR}, {@code SR}, {@code II} to {@code VIII} (with
     * or without a final {@code '.'}) as the last word of the surname
     * ({@code DOE JR/JOHN}) or of the first names ({@code DOE/JOHN A JR}).
     *
     * @return a new array; empty when the name field has none, and for a
     *     track-2 source
     */
    public synchronized char[] suffix() {
        return suffix.clone();
    }

    /**
     * The discretionary data: what follows the service code, up to the end
     * of the track (the end sentinel not included).
     *
     * @return a new array; empty once cleared
     */
    public synchronized char[] discretionaryData() {
        return discretionaryData.clone();
    }

    /**
     * Wipes the fields: every array is overwritten and let go, the date and
     * the service code dropped. Afterwards the accessors give empty arrays,
     * null, and false. Copies handed out before stay as they are (they are
     * the caller's). Calling it again does nothing.
     */
    public synchronized void clear() {
        if (cleared) return;
        for (char[] c : new char[][] {account, name, surname, firstName, middleInitial, title, suffix, discretionaryData}) {
            Arrays.fill(c, '\0');
        }
        account = name = surname = firstName = middleInitial = title = suffix = discretionaryData = NONE;
        expiration = null;
        serviceCode = null;
        cleared = true;
    }

    /**
     * Whether {@link #clear()} was called (by the application, or by
     * {@link Card#clear()}).
     *
     * @return true once cleared
     */
    public synchronized boolean isCleared() {
        return cleared;
    }

    /**
     * The source and the masked account number, nothing else.
     *
     * @return for example {@code CardFields[TRACK1, account ************1111]}, or {@code CardFields[cleared]}
     */
    @Override
    public synchronized String toString() {
        if (cleared) return "CardFields[cleared]";
        char[] masked = maskedAccountNumber();
        for (int i = 0; i < masked.length; i++) {
            if (masked[i] < 0x20 || masked[i] >= 0x7F) masked[i] = '?';
        }
        return "CardFields[" + source + ", account " + new String(masked) + "]";
    }
}
