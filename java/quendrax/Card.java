package quendrax;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * One swiped card as the reader delivered it: its three tracks and, when
 * parsing is on ({@link CardReader.Options#withParsing}), the fields of
 * track 1 (ISO/IEC 7813 format B).
 *
 * <p>Track data are bytes as they stand on the card, without the start and
 * end sentinels unless {@link CardReader.Options#withSentinels} keeps them;
 * decode them as ASCII. A track the card lacks, or that
 * {@link CardReader.Options#withTracks} did not select, is empty.
 *
 * <p>What the card says, as a till wants it (the account number masked
 * and with its check digit tested, the expiration month, the service code
 * and whether the card has a chip, the name's parts), is {@link #fields()},
 * read from track 1 or, when track 1 does not hold it, from track 2.
 *
 * <p>Card data is sensitive: the card keeps it in arrays of its own, which
 * {@link #clear()} wipes once the application is done with the card. Every
 * accessor returns a new {@code byte[]} or {@code char[]} copy, which is the
 * caller's to wipe ({@code Arrays.fill(a, (byte) 0)}) when done. No accessor
 * returns card data as a {@code String}, which cannot be wiped: only
 * {@link #toString()} returns one, and it holds the track lengths and the
 * account number masked to its last four digits, nothing else, so a card
 * may be logged.
 *
 * <p>A card is safe to use from several threads; {@link #clear()} is
 * seen at once by all of them.
 */
public final class Card {
    /** {@link #parseResult()}: track 1 was parsed in full; every field is this card's. */
    public static final int PARSED = 0;
    /** {@link #parseResult()}: parsing was off, or the card was cleared. */
    public static final int NOT_PARSED = 1;
    /** {@link #parseResult()}: track 1 is not format B (no 'B' first, or no field separator). */
    public static final int NOT_FORMAT_B = -1;
    /** {@link #parseResult()}: the account number has 19 characters or more (the library takes 18 at most). */
    public static final int ACCOUNT_TOO_LONG = -2;
    /** {@link #parseResult()}: the name field is missing, too long or not closed. */
    public static final int BAD_NAME = -3;
    /**
     * {@link #parseResult()}: too few characters after the name for the
     * expiration date, service code and discretionary data (a card whose
     * track 1 ends after the date or service code is one).
     */
    public static final int SHORT_FIELDS = -4;

    /**
     * The result of parsing track 1 as an enum, {@link #parseOutcome()}:
     * one constant for each of the {@code int} constants of the same name,
     * which {@link #parseResult()} returns.
     */
    public enum ParseResult {
        /** Track 1 was parsed in full: {@link Card#PARSED}. */
        PARSED(Card.PARSED),
        /** Parsing was off, or the card was cleared: {@link Card#NOT_PARSED}. */
        NOT_PARSED(Card.NOT_PARSED),
        /** Track 1 is not format B: {@link Card#NOT_FORMAT_B}. */
        NOT_FORMAT_B(Card.NOT_FORMAT_B),
        /** The account number has 19 characters or more: {@link Card#ACCOUNT_TOO_LONG}. */
        ACCOUNT_TOO_LONG(Card.ACCOUNT_TOO_LONG),
        /** The name field is missing, too long or not closed: {@link Card#BAD_NAME}. */
        BAD_NAME(Card.BAD_NAME),
        /** Too few characters after the name: {@link Card#SHORT_FIELDS}. */
        SHORT_FIELDS(Card.SHORT_FIELDS);

        private final int code;

        ParseResult(int code) {
            this.code = code;
        }

        /**
         * The {@code int} constant of the same name.
         *
         * @return for example {@link Card#SHORT_FIELDS} for {@link #SHORT_FIELDS}
         */
        public int code() {
            return code;
        }

        /**
         * The constant for a value of {@link Card#parseResult()}.
         *
         * @param code one of the {@code int} constants of {@link Card}
         * @return the constant of the same name
         * @throws IllegalArgumentException for any other value
         */
        public static ParseResult of(int code) {
            for (ParseResult r : values()) {
                if (r.code == code) return r;
            }
            throw new IllegalArgumentException("not a parse result: " + code);
        }
    }

    private static final byte[] NONE = new byte[0];

    private int dataEventStatus;
    private int parseResult;
    private boolean cleared;
    private final boolean sentinels;
    private final List<CardFields> fieldsHandedOut = new ArrayList<CardFields>(1);
    private byte[] track1;
    private byte[] track2;
    private byte[] track3;
    private byte[] accountNumber;
    private byte[] name;
    private byte[] expirationDate;
    private byte[] serviceCode;
    private byte[] discretionaryData;

    /** Keeps copies of the arrays: the caller wipes its own. */
    private Card(int dataEventStatus, boolean sentinels, int parseResult, byte[] track1, byte[] track2, byte[] track3,
            byte[] accountNumber, byte[] name, byte[] expirationDate, byte[] serviceCode, byte[] discretionaryData) {
        this.dataEventStatus = dataEventStatus;
        this.sentinels = sentinels;
        this.parseResult = parseResult;
        this.track1 = own(track1);
        this.track2 = own(track2);
        this.track3 = own(track3);
        this.accountNumber = own(accountNumber);
        this.name = own(name);
        this.expirationDate = own(expirationDate);
        this.serviceCode = own(serviceCode);
        this.discretionaryData = own(discretionaryData);
    }

    private static byte[] own(byte[] b) {
        return b.length == 0 ? NONE : b.clone();
    }

    /**
     * A card without parsed fields (parsing off); {@code sentinels} says
     * whether its tracks kept their start and end sentinels.
     */
    static Card unparsed(int dataEventStatus, boolean sentinels, byte[] track1, byte[] track2, byte[] track3) {
        return new Card(dataEventStatus, sentinels, NOT_PARSED, track1, track2, track3, NONE, NONE, NONE, NONE, NONE);
    }

    /**
     * A card with the parsed fields the natives hold after its take, and
     * the parse's result. The natives leave a field as an earlier card had
     * it when track 1 stops parsing before that field; so the fields are
     * kept only when the parse went through and track 1 holds all of them
     * in their places ({@link #fieldsStandIn}), else the card carries none
     * rather than another card's.
     */
    static Card parsed(int dataEventStatus, boolean sentinels, int parseResult, byte[] track1, byte[] track2,
            byte[] track3, byte[] accountNumber, byte[] name, byte[] expirationDate, byte[] serviceCode,
            byte[] discretionaryData) {
        if (parseResult != PARSED
                || !fieldsStandIn(track1, accountNumber, name, expirationDate, serviceCode, discretionaryData)) {
            return new Card(dataEventStatus, sentinels, parseResult == PARSED ? NOT_FORMAT_B : parseResult, track1,
                    track2, track3, NONE, NONE, NONE, NONE, NONE);
        }
        return new Card(dataEventStatus, sentinels, PARSED, track1, track2, track3, accountNumber, name,
                expirationDate, serviceCode, discretionaryData);
    }

    /**
     * Whether {@code track} holds the run 'B', account, '^', name, '^',
     * date, service code, discretionary data, ended by the end sentinel '?'
     * or by the end of the track (when the sentinels were stripped): the
     * layout a complete parse reads the fields from.
     */
    static boolean fieldsStandIn(byte[] track, byte[] account, byte[] name, byte[] date, byte[] serviceCode,
            byte[] discretionary) {
        byte[][] run = {{'B'}, account, {'^'}, name, {'^'}, date, serviceCode, discretionary};
        int length = 0;
        for (byte[] piece : run) length += piece.length;
        for (int start = 0; start + length <= track.length; start++) {
            int at = start;
            boolean match = true;
            for (int p = 0; p < run.length && match; p++) {
                byte[] piece = run[p];
                for (int i = 0; i < piece.length && match; i++) match = track[at + i] == piece[i];
                at += piece.length;
            }
            if (match && (at == track.length || track[at] == '?')) return true;
        }
        return false;
    }

    /**
     * What the card says: account number, expiration month, service code
     * and the name's parts, read in Java from this card's own tracks, from
     * track 1 (format B) when it holds at least the account number and the
     * name, else from track 2. It does not depend on the library's parsing
     * ({@link CardReader.Options#withParsing}): a track 1 that the library
     * stops parsing early, because it lacks the discretionary data or the
     * service code, still gives what it holds. It needs decoded data (not
     * {@link CardReader.Options#withRawData}), and reads the tracks with or
     * without their sentinels as the reader delivered them
     * ({@link CardReader.Options#withSentinels}).
     *
     * <p>Each call makes new fields; {@link #clear()} wipes every one this
     * card handed out, and so may the caller, with {@link CardFields#clear()}.
     *
     * @return the fields; null when neither track holds an account number
     *     in its format, and once the card is cleared
     */
    public synchronized CardFields fields() {
        if (cleared) return null;
        CardFields fields = TrackParser.parse(track1, track2, sentinels);
        if (fields != null) fieldsHandedOut.add(fields);
        return fields;
    }

    /**
     * Wipes the card's data: every array it keeps is overwritten with zeros
     * and let go, and every {@link CardFields} that {@link #fields()} handed
     * out is cleared. Afterwards every accessor returns an empty value
     * (empty arrays, 0, {@link #NOT_PARSED}, no fields) and
     * {@link #toString()} says the card was cleared. The copies the
     * accessors returned before are the caller's and stay as they are.
     * Calling it again does nothing.
     */
    public synchronized void clear() {
        if (cleared) return;
        for (CardFields f : fieldsHandedOut) f.clear();
        fieldsHandedOut.clear();
        for (byte[] b : new byte[][] {track1, track2, track3, accountNumber, name, expirationDate, serviceCode,
                discretionaryData}) {
            Arrays.fill(b, (byte) 0);
        }
        track1 = track2 = track3 = accountNumber = name = expirationDate = serviceCode = discretionaryData = NONE;
        dataEventStatus = 0;
        parseResult = NOT_PARSED;
        cleared = true;
    }

    /**
     * Whether {@link #clear()} was called.
     *
     * @return true once the card is cleared
     */
    public synchronized boolean isCleared() {
        return cleared;
    }

    /**
     * Track 1.
     *
     * @return a copy of its bytes
     */
    public synchronized byte[] track1() {
        return track1.clone();
    }

    /**
     * Track 2.
     *
     * @return a copy of its bytes
     */
    public synchronized byte[] track2() {
        return track2.clone();
    }

    /**
     * Track 3.
     *
     * @return a copy of its bytes
     */
    public synchronized byte[] track3() {
        return track3.clone();
    }

    /**
     * Track 1 as characters (each byte as its ASCII character).
     *
     * @return a new array, the caller's to wipe
     */
    public synchronized char[] track1Chars() {
        return chars(track1);
    }

    /**
     * Track 2 as characters (each byte as its ASCII character).
     *
     * @return a new array, the caller's to wipe
     */
    public synchronized char[] track2Chars() {
        return chars(track2);
    }

    /**
     * Track 3 as characters (each byte as its ASCII character).
     *
     * @return a new array, the caller's to wipe
     */
    public synchronized char[] track3Chars() {
        return chars(track3);
    }

    /**
     * The account number of track 1.
     *
     * @return a copy of its bytes; empty unless {@link #track1Parsed()}
     */
    public synchronized byte[] accountNumber() {
        return accountNumber.clone();
    }

    /**
     * The account number of track 1 as characters.
     *
     * @return a new array, the caller's to wipe; empty unless
     *     {@link #track1Parsed()}
     */
    public synchronized char[] accountNumberChars() {
        return chars(accountNumber);
    }

    /**
     * The whole name field of track 1 (for example {@code DOE/JOHN A}).
     *
     * @return a copy of its bytes; empty unless {@link #track1Parsed()}
     */
    public synchronized byte[] name() {
        return name.clone();
    }

    /**
     * The expiration date of track 1, four characters YYMM.
     *
     * @return a copy of its bytes; empty unless {@link #track1Parsed()}
     */
    public synchronized byte[] expirationDate() {
        return expirationDate.clone();
    }

    /**
     * The service code of track 1, three characters.
     *
     * @return a copy of its bytes; empty unless {@link #track1Parsed()}
     */
    public synchronized byte[] serviceCode() {
        return serviceCode.clone();
    }

    /**
     * The discretionary data of track 1: what follows the service code up
     * to the end sentinel.
     *
     * @return a copy of its bytes; empty unless {@link #track1Parsed()}
     */
    public synchronized byte[] discretionaryData() {
        return discretionaryData.clone();
    }

    /**
     * Whether track 1 was parsed in full, so that the parsed fields are
     * this card's ({@link #parseResult()} is {@link #PARSED}). An empty
     * name then is the card's own; when this is false every parsed field is
     * empty, and {@link #parseResult()} says why.
     *
     * @return true when parsing was on and track 1 is a complete format-B track
     */
    public synchronized boolean track1Parsed() {
        return parseResult == PARSED;
    }

    /**
     * The result of parsing track 1: {@link #PARSED}; {@link #NOT_PARSED}
     * when parsing was off; or where the parse stopped:
     * {@link #NOT_FORMAT_B}, {@link #ACCOUNT_TOO_LONG}, {@link #BAD_NAME},
     * {@link #SHORT_FIELDS}.
     *
     * @return one of the constants above
     */
    public synchronized int parseResult() {
        return parseResult;
    }

    /**
     * The result of parsing track 1, as {@link #parseResult()} gives it,
     * as an enum (for a {@code switch}).
     *
     * @return the {@link ParseResult} of the same name as {@link #parseResult()}'s constant
     */
    public synchronized ParseResult parseOutcome() {
        return ParseResult.of(parseResult);
    }

    /**
     * The track lengths packed as the JavaPOS DataEvent status packs them:
     * {@code (track3 << 16) | (track2 << 8) | track1}, the value the
     * native {@code getNewCard} returned for this card.
     *
     * @return the packed lengths; 0 once cleared
     */
    public synchronized int dataEventStatus() {
        return dataEventStatus;
    }

    /**
     * The track lengths and the masked account number, never track data.
     *
     * @return for example {@code Card[tracks 76/37/0 bytes, account ************1111]},
     *     or {@code Card[cleared]}
     */
    @Override
    public synchronized String toString() {
        if (cleared) return "Card[cleared]";
        StringBuilder s = new StringBuilder("Card[tracks ")
                .append(track1.length).append('/').append(track2.length).append('/').append(track3.length)
                .append(" bytes");
        if (accountNumber.length > 0) s.append(", account ").append(masked(accountNumber));
        return s.append(']').toString();
    }

    private static char[] chars(byte[] b) {
        char[] c = new char[b.length];
        for (int i = 0; i < b.length; i++) c[i] = (char) (b[i] & 0xFF);
        return c;
    }

    /** All but the last four characters replaced by '*'; all of them when there are no more than four. */
    static String masked(byte[] account) {
        char[] out = new char[account.length];
        Arrays.fill(out, '*');
        if (account.length > 4) {
            for (int i = account.length - 4; i < account.length; i++) {
                int c = account[i] & 0xFF;
                out[i] = c >= 0x20 && c < 0x7F ? (char) c : '?';
            }
        }
        return new String(out);
    }
}
