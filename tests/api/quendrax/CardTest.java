package quendrax;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.List;
import java.util.function.Function;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;

class CardTest {
    static byte[] b(String s) {
        return s.getBytes(StandardCharsets.US_ASCII);
    }

    static String s(byte[] b) {
        return new String(b, StandardCharsets.US_ASCII);
    }

    static final String TRACK1 = "%B4111111111111111^DOE/JOHN A^2812101123456789?";
    static final String TRACK2 = ";4111111111111111=28121011234567890?";

    /** A card as the take reads it, with the fields the natives hold after it. */
    static Card card(String track1, String account, String name, String date, String serviceCode, String discretionary) {
        return Card.parsed(0x00_24_2F, true, Card.PARSED, b(track1), b(TRACK2), new byte[0], b(account), b(name), b(date),
                b(serviceCode), b(discretionary));
    }

    static Card wellFormed() {
        return card(TRACK1, "4111111111111111", "DOE/JOHN A", "2812", "101", "123456789");
    }

    @ParameterizedTest
    @CsvSource({
        "4111111111111111, ************1111",
        "12345, *2345",
        "1234, ****",  // nothing shown of an account too short to hide
        "'', ''",
    })
    void theAccountIsMaskedToItsLastFourCharacters(String account, String shown) {
        assertEquals(shown, Card.masked(b(account)));
    }

    @Test
    void toStringShowsLengthsAndTheMaskedAccountButNoTrackData() {
        String shown = wellFormed().toString();
        assertEquals("Card[tracks " + TRACK1.length() + "/" + TRACK2.length() + "/0 bytes, account ************1111]", shown);
        Card unparsed = Card.unparsed(0, true, b(TRACK1), b(TRACK2), new byte[0]);
        assertFalse(unparsed.toString().contains("4111"), unparsed.toString());
    }

    @Test
    void everyAccessorHandsOutACopy() {
        Card card = wellFormed();
        List<Function<Card, byte[]>> accessors = Arrays.asList(Card::track1, Card::track2, Card::track3,
                Card::accountNumber, Card::name, Card::expirationDate, Card::serviceCode, Card::discretionaryData);
        for (Function<Card, byte[]> get : accessors) {
            byte[] first = get.apply(card);
            byte[] kept = first.clone();
            Arrays.fill(first, (byte) 'X');
            assertArrayEquals(kept, get.apply(card));
        }
    }

    /**
     * The natives keep the fields of an earlier card where track 1 stops
     * parsing: a card carries its fields only when its track 1 holds all of
     * them in their places.
     */
    static Stream<Arguments> fieldsAgainstTrack1() {
        String account = "4111111111111111", name = "DOE/JOHN A";
        return Stream.of(
                Arguments.of("sentinels kept", TRACK1, account, name, "2812", "101", "123456789", true),
                Arguments.of("sentinels stripped", "B4111111111111111^DOE/JOHN A^2812101123456789", account, name,
                        "2812", "101", "123456789", true),
                Arguments.of("bytes before the start sentinel", "xx%B4111111111111111^DOE/JOHN A^2812101123456789?",
                        account, name, "2812", "101", "123456789", true),
                // Only four characters after the name: date, service code and
                // discretionary data are the earlier card's.
                Arguments.of("stopped after the name", "%B5555555555554444^ROE/JANE^2812?", "5555555555554444",
                        "ROE/JANE", "2812", "101", "123456789", false),
                Arguments.of("not format B: nothing parsed", "%A1234?", account, name, "2812", "101", "123456789", false),
                Arguments.of("discretionary data shorter than this card's", "%B4111111111111111^DOE/JOHN A^2812101123456789999?",
                        account, name, "2812", "101", "123456789", false),
                Arguments.of("empty track 1", "", account, name, "2812", "101", "123456789", false));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("fieldsAgainstTrack1")
    void parsedFieldsAreKeptOnlyWhenTrack1HoldsThem(String why, String track1, String account, String name, String date,
            String serviceCode, String discretionary, boolean kept) {
        Card card = card(track1, account, name, date, serviceCode, discretionary);
        assertEquals(track1, s(card.track1()));
        if (kept) {
            assertEquals(account + "|" + name + "|" + date + "|" + serviceCode + "|" + discretionary,
                    s(card.accountNumber()) + "|" + s(card.name()) + "|" + s(card.expirationDate()) + "|"
                            + s(card.serviceCode()) + "|" + s(card.discretionaryData()));
        } else {
            assertEquals("||||", s(card.accountNumber()) + "|" + s(card.name()) + "|" + s(card.expirationDate()) + "|"
                    + s(card.serviceCode()) + "|" + s(card.discretionaryData()));
        }
        assertTrue(card.toString().contains(kept ? "account" : "bytes]"), card.toString());
    }

    /** Every accessor's value as one text: bytes as ASCII, chars as they are, numbers in decimal. */
    static String everything(Card c) {
        return s(c.track1()) + "|" + s(c.track2()) + "|" + s(c.track3()) + "|" + new String(c.track1Chars()) + "|"
                + new String(c.track2Chars()) + "|" + new String(c.track3Chars()) + "|" + s(c.accountNumber()) + "|"
                + new String(c.accountNumberChars()) + "|" + s(c.name()) + "|" + s(c.expirationDate()) + "|"
                + s(c.serviceCode()) + "|" + s(c.discretionaryData()) + "|" + c.dataEventStatus() + "|"
                + c.parseResult() + "|" + c.track1Parsed();
    }

    @Test
    void clearEmptiesEveryAccessorOnceAndForAll() {
        byte[] track1 = b(TRACK1);
        Card card = Card.parsed(0x00_24_2F, true, Card.PARSED, track1, b(TRACK2), new byte[0], b("4111111111111111"),
                b("DOE/JOHN A"), b("2812"), b("101"), b("123456789"));
        Arrays.fill(track1, (byte) 0);  // the card keeps a copy of its own
        assertEquals(TRACK1 + "|" + TRACK2 + "||" + TRACK1 + "|" + TRACK2 + "||4111111111111111|4111111111111111|"
                + "DOE/JOHN A|2812|101|123456789|" + 0x00_24_2F + "|0|true", everything(card));
        assertFalse(card.isCleared());
        for (int i = 0; i < 2; i++) {  // a second clear() changes nothing
            card.clear();
            assertTrue(card.isCleared());
            assertEquals("||||||||||||0|" + Card.NOT_PARSED + "|false", everything(card));
            assertEquals("Card[cleared]", card.toString());
        }
    }

    // A parse that stopped keeps its result and gives no fields; parsing
    // off is NOT_PARSED.
    @ParameterizedTest
    @CsvSource({
        "0, true, 4111111111111111",
        "-4, false, ''",
        "-1, false, ''",
    })
    void theParseResultDecidesWhetherTheFieldsAreKept(int result, boolean parsed, String account) {
        Card card = Card.parsed(0, true, result, b(TRACK1), b(TRACK2), new byte[0], b("4111111111111111"), b("DOE/JOHN A"),
                b("2812"), b("101"), b("123456789"));
        assertEquals(result + " " + parsed + " " + account, card.parseResult() + " " + card.track1Parsed() + " "
                + s(card.accountNumber()));
        assertEquals(result, card.parseOutcome().code());
        assertEquals(Card.NOT_PARSED, Card.unparsed(0, true, b(TRACK1), b(TRACK2), new byte[0]).parseResult());
        card.clear();
        assertEquals(Card.ParseResult.NOT_PARSED, card.parseOutcome());
    }

    // Each int constant and the enum constant of its name stand for each
    // other; no other value is a parse result.
    @Test
    void theParseResultEnumMatchesTheIntConstantsByName() throws Exception {
        java.util.Set<Integer> codes = new java.util.HashSet<Integer>();
        for (Card.ParseResult r : Card.ParseResult.values()) {
            int code = Card.class.getField(r.name()).getInt(null);
            assertEquals(code, r.code(), r.name());
            assertEquals(r, Card.ParseResult.of(code));
            codes.add(code);
        }
        assertEquals(Card.ParseResult.values().length, codes.size());
        for (int other : new int[] {2, -5, Integer.MIN_VALUE}) {
            org.junit.jupiter.api.Assertions.assertThrows(IllegalArgumentException.class, () -> Card.ParseResult.of(other));
        }
    }
}
