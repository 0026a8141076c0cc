package quendrax;

import java.util.Arrays;

/**
 * One swiped card as the reader delivered it: its three tracks and, when
 * parsing is on ({@link CardReader.Options#withParsing}), the fields of
 * track 1 (ISO/IEC 7813 format B). Immutable: every accessor returns a copy.
 *
 * <p>Track data are bytes as they stand on the card, without the start and
 * end sentinels unless {@link CardReader.Options#withSentinels} keeps them;
 * decode them as ASCII. A track the card lacks, or that
 * {@link CardReader.Options#withTracks} did not select, is empty.
 *
 * <p>{@link #toString()} shows the track lengths and the account number
 * masked to its last four digits, nothing else: a card may be logged.
 */
public final class Card {
    private static final byte[] NONE = new byte[0];

    private final int dataEventStatus;
    private final byte[] track1;
    private final byte[] track2;
    private final byte[] track3;
    private final byte[] accountNumber;
    private final byte[] name;
    private final byte[] expirationDate;
    private final byte[] serviceCode;
    private final byte[] discretionaryData;

    /** Takes the arrays as they are (the natives make new ones at each call). */
    private Card(int dataEventStatus, byte[] track1, byte[] track2, byte[] track3, byte[] accountNumber, byte[] name,
            byte[] expirationDate, byte[] serviceCode, byte[] discretionaryData) {
        this.dataEventStatus = dataEventStatus;
        this.track1 = track1;
        this.track2 = track2;
        this.track3 = track3;
        this.accountNumber = accountNumber;
        this.name = name;
        this.expirationDate = expirationDate;
        this.serviceCode = serviceCode;
        this.discretionaryData = discretionaryData;
    }

    /** A card without parsed fields. */
    static Card unparsed(int dataEventStatus, byte[] track1, byte[] track2, byte[] track3) {
        return new Card(dataEventStatus, track1, track2, track3, NONE, NONE, NONE, NONE, NONE);
    }

    /**
     * A card with the parsed fields the natives hold after its take. The
     * natives leave a field as an earlier card had it when track 1 stops
     * parsing before that field; so the fields are kept only when track 1
     * holds all of them in their places ({@link #fieldsStandIn}), else
     * the card carries none rather than another card's.
     */
    static Card parsed(int dataEventStatus, byte[] track1, byte[] track2, byte[] track3, byte[] accountNumber,
            byte[] name, byte[] expirationDate, byte[] serviceCode, byte[] discretionaryData) {
        if (!fieldsStandIn(track1, accountNumber, name, expirationDate, serviceCode, discretionaryData)) {
            return unparsed(dataEventStatus, track1, track2, track3);
        }
        return new Card(dataEventStatus, track1, track2, track3, accountNumber, name, expirationDate, serviceCode,
                discretionaryData);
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
     * Track 1.
     *
     * @return a copy of its bytes
     */
    public byte[] track1() {
        return track1.clone();
    }

    /**
     * Track 2.
     *
     * @return a copy of its bytes
     */
    public byte[] track2() {
        return track2.clone();
    }

    /**
     * Track 3.
     *
     * @return a copy of its bytes
     */
    public byte[] track3() {
        return track3.clone();
    }

    /**
     * The account number of track 1.
     *
     * @return a copy of its bytes; empty when parsing was off or track 1 is
     *     not a complete format-B track
     */
    public byte[] accountNumber() {
        return accountNumber.clone();
    }

    /**
     * The whole name field of track 1 (for example {@code DOE/JOHN A}).
     *
     * @return a copy of its bytes; empty when parsing was off or track 1 is
     *     not a complete format-B track
     */
    public byte[] name() {
        return name.clone();
    }

    /**
     * The expiration date of track 1, four characters YYMM.
     *
     * @return a copy of its bytes; empty when parsing was off or track 1 is
     *     not a complete format-B track
     */
    public byte[] expirationDate() {
        return expirationDate.clone();
    }

    /**
     * The service code of track 1, three characters.
     *
     * @return a copy of its bytes; empty when parsing was off or track 1 is
     *     not a complete format-B track
     */
    public byte[] serviceCode() {
        return serviceCode.clone();
    }

    /**
     * The discretionary data of track 1: what follows the service code up
     * to the end sentinel.
     *
     * @return a copy of its bytes; empty when parsing was off or track 1 is
     *     not a complete format-B track
     */
    public byte[] discretionaryData() {
        return discretionaryData.clone();
    }

    /**
     * The track lengths packed as the JavaPOS DataEvent status packs them:
     * {@code (track3 << 16) | (track2 << 8) | track1}, the value the
     * native {@code getNewCard} returned for this card.
     *
     * @return the packed lengths
     */
    public int dataEventStatus() {
        return dataEventStatus;
    }

    /**
     * The track lengths and the masked account number, never track data.
     *
     * @return for example {@code Card[tracks 76/37/0 bytes, account ************1111]}
     */
    @Override
    public String toString() {
        StringBuilder s = new StringBuilder("Card[tracks ")
                .append(track1.length).append('/').append(track2.length).append('/').append(track3.length)
                .append(" bytes");
        if (accountNumber.length > 0) s.append(", account ").append(masked(accountNumber));
        return s.append(']').toString();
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
