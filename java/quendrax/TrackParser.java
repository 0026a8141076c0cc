package quendrax;

import java.time.YearMonth;

/**
 * Reads a card's fields from its track bytes, without a String at any
 * step: track 1 in format B ({@code B PAN ^ NAME ^ YYMM SSS DATA}), else
 * track 2 ({@code PAN = YYMM SSS DATA}), each with or without its start
 * and end sentinels as the reader delivered them.
 *
 * <p>Where track 1 stops short (no discretionary data, no service code),
 * what it holds is still read, as far as the format allows: the date and
 * the service code each take their characters when there are enough of
 * them, and a field separator in place of either marks it absent.
 */
final class TrackParser {
    /** The longest account number, in digits. */
    static final int MAX_ACCOUNT = 19;
    /** The longest name field. */
    static final int MAX_NAME = 26;

    private static final char[] NONE = new char[0];
    private static final char[][] NO_NAME = {NONE, NONE, NONE, NONE, NONE, NONE};
    private static final byte[][] SUFFIXES = {
        {'J', 'R'}, {'S', 'R'}, {'I', 'I'}, {'I', 'I', 'I'}, {'I', 'V'}, {'V', 'I'}, {'V', 'I', 'I'}, {'V', 'I', 'I', 'I'}};

    private TrackParser() {}

    /** The fields of track 1 when it holds them, else of track 2; null when neither does. */
    static CardFields parse(byte[] track1, byte[] track2, boolean sentinels) {
        CardFields fields = track1(track1, sentinels);
        return fields != null ? fields : track2(track2, sentinels);
    }

    static CardFields track1(byte[] t, boolean sentinels) {
        int[] span = span(t, '%', sentinels);
        if (span == null) return null;
        int start = span[0], end = span[1];
        if (start >= end || t[start] != 'B') return null;
        int pan = start + 1;
        int separator = indexOf(t, '^', pan, end);
        if (!isAccount(t, pan, separator)) return null;
        int nameStart = separator + 1;
        int nameEnd = indexOf(t, '^', nameStart, end);
        if (nameEnd < 0 || nameEnd == nameStart || nameEnd - nameStart > MAX_NAME) return null;
        return tail(CardFields.Source.TRACK1, t, pan, separator, splitName(t, nameStart, nameEnd), nameEnd + 1, end, '^');
    }

    static CardFields track2(byte[] t, boolean sentinels) {
        int[] span = span(t, ';', sentinels);
        if (span == null) return null;
        int start = span[0], end = span[1];
        int separator = indexOf(t, '=', start, end);
        if (!isAccount(t, start, separator)) return null;
        return tail(CardFields.Source.TRACK2, t, start, separator, NO_NAME, separator + 1, end, '=');
    }

    /**
     * The data between the sentinels: with them, after the last start
     * sentinel (bytes before it are skipped, as the library's parse does)
     * up to the last end sentinel after it; without them, the whole track.
     */
    private static int[] span(byte[] t, char startSentinel, boolean sentinels) {
        if (!sentinels) return new int[] {0, t.length};
        int start = lastIndexOf(t, startSentinel, 0);
        if (start < 0) return null;
        int end = lastIndexOf(t, '?', start + 1);
        return end < 0 ? null : new int[] {start + 1, end};
    }

    private static boolean isAccount(byte[] t, int from, int to) {
        if (to < 0 || to - from < 1 || to - from > MAX_ACCOUNT) return false;
        for (int i = from; i < to; i++) {
            if (t[i] < '0' || t[i] > '9') return false;
        }
        return true;
    }

    /** Date, service code and discretionary data from {@code at}, then the fields. */
    private static CardFields tail(CardFields.Source source, byte[] t, int pan, int panEnd, char[][] name, int at, int end,
            char separator) {
        YearMonth expiration = null;
        if (at < end && t[at] == separator) {
            at++;
        } else if (end - at >= 4) {
            expiration = yearMonth(t, at);
            at += 4;
        }
        ServiceCode serviceCode = null;
        if (at < end && t[at] == separator) {
            at++;
        } else if (end - at >= 3) {
            serviceCode = ServiceCode.of(t, at);
            at += 3;
        }
        return new CardFields(source, chars(t, pan, panEnd), name, expiration, serviceCode, chars(t, at, end));
    }

    /** YYMM as a month of 20YY, or null when not four digits with a month of 01 to 12. */
    static YearMonth yearMonth(byte[] t, int at) {
        for (int i = at; i < at + 4; i++) {
            if (t[i] < '0' || t[i] > '9') return null;
        }
        int year = 2000 + (t[at] - '0') * 10 + (t[at + 1] - '0');
        int month = (t[at + 2] - '0') * 10 + (t[at + 3] - '0');
        return month >= 1 && month <= 12 ? YearMonth.of(year, month) : null;
    }

    /**
     * The name field and its parts: {whole, surname, first name, middle,
     * title, suffix}. {@code SURNAME/FIRST MIDDLE.TITLE}, where the '/' and
     * all after it may be missing, a '.' sets off the title, a suffix may
     * end the surname or the first names, and spaces around any part (the
     * field's padding) are dropped.
     */
    static char[][] splitName(byte[] t, int from, int to) {
        int[] whole = trim(t, from, to);
        from = whole[0];
        to = whole[1];
        int slash = indexOf(t, '/', from, to);
        int surnameEnd = slash < 0 ? to : slash;
        int restFrom = slash < 0 ? to : slash + 1;
        int dot = indexOf(t, '.', restFrom, to);
        int restTo = dot < 0 ? to : dot;
        int[] titlePart = dot < 0 ? new int[] {to, to} : trim(t, dot + 1, to);

        int[] surname = trim(t, from, surnameEnd);
        int[] suffix = {to, to};
        int lastWord = lastWordStart(t, surname[0], surname[1]);
        if (lastWord > surname[0] && isSuffix(t, lastWord, surname[1])) {
            suffix = new int[] {lastWord, surname[1]};
            surname = trim(t, surname[0], lastWord);
        }

        int[] rest = trim(t, restFrom, restTo);
        int firstEnd = indexOf(t, ' ', rest[0], rest[1]);
        if (firstEnd < 0) firstEnd = rest[1];
        int middleTo = rest[1];
        lastWord = lastWordStart(t, rest[0], rest[1]);
        if (suffix[0] == suffix[1] && lastWord > rest[0] && isSuffix(t, lastWord, rest[1])) {
            suffix = new int[] {lastWord, rest[1]};
            middleTo = lastWord;
        }
        int[] middle = firstEnd < middleTo ? trim(t, firstEnd, middleTo) : new int[] {middleTo, middleTo};
        return new char[][] {chars(t, from, to), chars(t, surname[0], surname[1]), chars(t, rest[0], firstEnd),
            chars(t, middle[0], middle[1]), chars(t, titlePart[0], titlePart[1]), chars(t, suffix[0], suffix[1])};
    }

    /** Where the last space-separated word of [from, to) begins (from when there is one word). */
    private static int lastWordStart(byte[] t, int from, int to) {
        int space = lastIndexOf(t, ' ', from, to);
        return space < 0 ? from : space + 1;
    }

    private static boolean isSuffix(byte[] t, int from, int to) {
        if (to - from > 1 && t[to - 1] == '.') to--;
        for (byte[] suffix : SUFFIXES) {
            if (suffix.length != to - from) continue;
            boolean same = true;
            for (int i = 0; i < suffix.length && same; i++) same = t[from + i] == suffix[i];
            if (same) return true;
        }
        return false;
    }

    private static int[] trim(byte[] t, int from, int to) {
        while (from < to && t[from] == ' ') from++;
        while (to > from && t[to - 1] == ' ') to--;
        return new int[] {from, to};
    }

    private static int indexOf(byte[] t, char c, int from, int to) {
        for (int i = from; i < to; i++) {
            if (t[i] == c) return i;
        }
        return -1;
    }

    private static int lastIndexOf(byte[] t, char c, int from) {
        return lastIndexOf(t, c, from, t.length);
    }

    private static int lastIndexOf(byte[] t, char c, int from, int to) {
        for (int i = to - 1; i >= from; i--) {
            if (t[i] == c) return i;
        }
        return -1;
    }

    /** Each byte of [from, to) as its ASCII character. */
    static char[] chars(byte[] t, int from, int to) {
        if (to <= from) return NONE;
        char[] c = new char[to - from];
        for (int i = 0; i < c.length; i++) c[i] = (char) (t[from + i] & 0xFF);
        return c;
    }
}
