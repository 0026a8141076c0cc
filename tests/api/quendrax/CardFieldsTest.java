package quendrax;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.time.YearMonth;
import java.util.Arrays;
import java.util.List;
import java.util.function.Function;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** What a card says, read from its tracks: the table of cards, then the fields as values. */
class CardFieldsTest {
    static final String T1 = "%B4111111111111111^DOE/JOHN A.MR^2812101123456789?";
    static final String T2 = ";4111111111111111=28121011234567890?";

    static byte[] b(String s) {
        return s.getBytes(StandardCharsets.US_ASCII);
    }

    static Card card(boolean sentinels, String track1, String track2) {
        return Card.unparsed(0, sentinels, b(track1), b(track2), new byte[0]);
    }

    static String s(char[] c) {
        return new String(c);
    }

    /** Every field in one line: source account luhn expiration service-code chip discretionary |surname|first|middle|title|suffix|. */
    static String describe(CardFields f) {
        if (f == null) return "none";
        ServiceCode code = f.serviceCode();
        return f.source() + " " + s(f.accountNumber()) + " " + (f.luhnValid() ? "luhn" : "bad-check-digit") + " "
                + f.expiration() + " " + (code == null ? "no-code" : code.digits() + (code.chipAvailable() ? " chip" : ""))
                + " [" + s(f.discretionaryData()) + "] |" + s(f.surname()) + "|" + s(f.firstName()) + "|"
                + s(f.middleInitial()) + "|" + s(f.title()) + "|" + s(f.suffix()) + "|";
    }

    // Columns: what the card is, sentinels kept, track 1, track 2, its fields.
    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '!', quoteCharacter = '"', value = {
        "both tracks: track 1 wins! true! %B4111111111111111^DOE/JOHN A.MR^2812101123456789?! ;5555555555554444=2812101?!"
            + " TRACK1 4111111111111111 luhn 2028-12 101 [123456789] |DOE|JOHN|A|MR||",
        "track 1 only! true! " + T1 + "! ''! TRACK1 4111111111111111 luhn 2028-12 101 [123456789] |DOE|JOHN|A|MR||",
        "track 2 only! true! ''! " + T2 + "! TRACK2 4111111111111111 luhn 2028-12 101 [1234567890] ||||||",
        "track 1 short of discretionary data (the library: SHORT_FIELDS)! true! %B4111111111111111^DOE/JOHN^2812101?! ''!"
            + " TRACK1 4111111111111111 luhn 2028-12 101 [] |DOE|JOHN||||",
        "track 1 ends after the date! true! %B5555555555554444^ROE/JANE^2812?! ''! TRACK1 5555555555554444 luhn 2028-12 no-code [] |ROE|JANE||||",
        "separators for an absent date and service code! true! %B4111111111111111^DOE/JOHN^^^77?! ;4111111111111111===88?!"
            + " TRACK1 4111111111111111 luhn null no-code [77] |DOE|JOHN||||",
        "track 2's separators for absent fields! true! ''! ;4111111111111111===88?! TRACK2 4111111111111111 luhn null no-code [88] ||||||",
        "bad check digit! true! %B4111111111111112^DOE/JOHN^2812101?! ''! TRACK1 4111111111111112 bad-check-digit 2028-12 101 [] |DOE|JOHN||||",
        "chip card! true! %B4111111111111111^DOE/JOHN^2812201000?! ''! TRACK1 4111111111111111 luhn 2028-12 201 chip [000] |DOE|JOHN||||",
        "national chip card on track 2! true! ''! ;5555555555554444=2812601?! TRACK2 5555555555554444 luhn 2028-12 601 chip [] ||||||",
        "expired! true! %B4111111111111111^DOE/JOHN^1912101?! ''! TRACK1 4111111111111111 luhn 2019-12 101 [] |DOE|JOHN||||",
        "no valid month! true! %B4111111111111111^DOE/JOHN^2813101?! ''! TRACK1 4111111111111111 luhn null 101 [] |DOE|JOHN||||",
        "letters in the date and the service code! true! %B4111111111111111^DOE/JOHN^28A21X1?! ''! TRACK1 4111111111111111 luhn null no-code [] |DOE|JOHN||||",
        // The name field and its variations.
        "no middle initial, a title! true! %B4111111111111111^DOE/JOHN.MR^2812101?! ''! TRACK1 4111111111111111 luhn 2028-12 101 [] |DOE|JOHN||MR||",
        "no '/': a surname alone! true! %B4111111111111111^DOE^2812101?! ''! TRACK1 4111111111111111 luhn 2028-12 101 [] |DOE|||||",
        "suffix after the surname! true! %B4111111111111111^DOE JR/JOHN A^2812101?! ''! TRACK1 4111111111111111 luhn 2028-12 101 [] |DOE|JOHN|A||JR|",
        "suffix after the first names! true! %B4111111111111111^DOE/JOHN A III.DR^2812101?! ''! TRACK1 4111111111111111 luhn 2028-12 101 [] |DOE|JOHN|A|DR|III|",
        "suffix with a period, no middle initial! true! %B4111111111111111^DOE SR./JOHN^2812101?! ''! TRACK1 4111111111111111 luhn 2028-12 101 [] |DOE|JOHN|||SR.|",
        "a surname of several words is no suffix! true! %B4111111111111111^VAN DER BERG/JAN^2812101?! ''! TRACK1 4111111111111111 luhn 2028-12 101 [] |VAN DER BERG|JAN||||",
        "a middle name! true! %B4111111111111111^DOE/JOHN ALAN^2812101?! ''! TRACK1 4111111111111111 luhn 2028-12 101 [] |DOE|JOHN|ALAN|||",
        "trailing spaces (a padded field)! true! %B4111111111111111^DOE/JOHN A               ^2812101?! ''!"
            + " TRACK1 4111111111111111 luhn 2028-12 101 [] |DOE|JOHN|A|||",
        "a name of 27 characters: track 2 then! true! %B4111111111111111^ABCDEFGHIJKLMNOPQRSTU/VWXYZ^2812101?! " + T2 + "!"
            + " TRACK2 4111111111111111 luhn 2028-12 101 [1234567890] ||||||",
        "an empty name: track 2 then! true! %B4111111111111111^^2812101?! " + T2 + "! TRACK2 4111111111111111 luhn 2028-12 101 [1234567890] ||||||",
        // Separators and accounts.
        "track 1 with track 2's separators: track 2 then! true! %B4111111111111111=DOE/JOHN=2812101?! " + T2 + "!"
            + " TRACK2 4111111111111111 luhn 2028-12 101 [1234567890] ||||||",
        "no separator in either track! true! %B4111111111111111 DOE/JOHN 2812101?! ;4111111111111111^2812101?! none",
        "letters in the account number: track 2 then! true! %B41111111A1111111^DOE/JOHN^2812101?! " + T2 + "!"
            + " TRACK2 4111111111111111 luhn 2028-12 101 [1234567890] ||||||",
        "letters in both account numbers! true! %B41111111A1111111^DOE/JOHN^2812101?! ;41111111A1111111=2812101?! none",
        "a 19-digit account (the library stops there)! true! %B4111111111111111110^DOE/JOHN^2812101?! ''!"
            + " TRACK1 4111111111111111110 luhn 2028-12 101 [] |DOE|JOHN||||",
        "a 20-digit account! true! %B41111111111111111115^DOE/JOHN^2812101?! ;41111111111111111115=2812101?! none",
        "a 12-digit account! true! ''! ;500000000009=2812101?! TRACK2 500000000009 luhn 2028-12 101 [] ||||||",
        "not format B! true! %A4111111111111111^DOE/JOHN^2812101?! ''! none",
        // Sentinels as the reader's settings say.
        "sentinels stripped! false! B4111111111111111^DOE/JOHN A.MR^2812101123456789! 4111111111111111=28121011234567890!"
            + " TRACK1 4111111111111111 luhn 2028-12 101 [123456789] |DOE|JOHN|A|MR||",
        "sentinels stripped, track 2 only! false! ''! 4111111111111111=28121011234567890! TRACK2 4111111111111111 luhn 2028-12 101 [1234567890] ||||||",
        "bytes before the start sentinel! true! xx%B4111111111111111^DOE/JOHN^2812101?! ''! TRACK1 4111111111111111 luhn 2028-12 101 [] |DOE|JOHN||||",
        "sentinels said kept, yet stripped! true! B4111111111111111^DOE/JOHN^2812101! 4111111111111111=2812101! none",
        "sentinels said stripped, yet kept! false! " + T1 + "! " + T2 + "! none",
        "no end sentinel! true! %B4111111111111111^DOE/JOHN^2812101! ;4111111111111111=2812101! none",
    })
    void theTableOfCards(String what, boolean sentinels, String track1, String track2, String expected) {
        assertEquals(expected, describe(card(sentinels, track1, track2).fields()), what);
    }

    // The fields are read from the card's own tracks, whatever the
    // library's parse said: off, stopped short, or through.
    @Test
    void theFieldsDoNotDependOnTheLibrarysParse() {
        String shortTrack = "%B4111111111111111^DOE/JOHN^2812101?";
        String expected = "TRACK1 4111111111111111 luhn 2028-12 101 [] |DOE|JOHN||||";
        Card parsingOff = Card.unparsed(0, true, b(shortTrack), new byte[0], new byte[0]);
        Card stoppedShort = Card.parsed(0, true, Card.SHORT_FIELDS, b(shortTrack), new byte[0], new byte[0],
                b("4111111111111111"), b("DOE/JOHN"), b("2812"), new byte[0], new byte[0]);
        assertEquals(expected, describe(parsingOff.fields()));
        assertEquals(expected, describe(stoppedShort.fields()));
        assertEquals(0, stoppedShort.accountNumber().length);  // the library's fields stay as they were
    }

    @ParameterizedTest
    @CsvSource({
        "101, INTERNATIONAL, NORMAL, NO_RESTRICTIONS, false",
        "201, INTERNATIONAL, NORMAL, NO_RESTRICTIONS, true",
        "120, INTERNATIONAL, BY_ISSUER_ONLINE, NO_RESTRICTIONS_PIN_REQUIRED, false",
        "502, NATIONAL, NORMAL, GOODS_AND_SERVICES_ONLY, false",
        "643, NATIONAL, BY_ISSUER_UNLESS_BILATERAL, ATM_ONLY_PIN_REQUIRED, true",
        "704, PRIVATE, NORMAL, CASH_ONLY, false",
        "915, TEST, RESERVED, GOODS_AND_SERVICES_ONLY_PIN_REQUIRED, false",
        "036, RESERVED, RESERVED, NO_RESTRICTIONS_PIN_IF_FEASIBLE, false",
        "397, RESERVED, RESERVED, GOODS_AND_SERVICES_ONLY_PIN_IF_FEASIBLE, false",
        "458, RESERVED, RESERVED, RESERVED, false",
        "889, RESERVED, RESERVED, RESERVED, false",
    })
    void eachDigitOfTheServiceCodeHasItsMeaning(String three, ServiceCode.Interchange interchange,
            ServiceCode.Authorization authorization, ServiceCode.Services services, boolean chip) {
        int digits = Integer.parseInt(three);  // decimal, leading zero and all
        ServiceCode code = ServiceCode.of(digits);
        assertEquals(interchange + " " + authorization + " " + services + " " + chip,
                code.interchange() + " " + code.authorization() + " " + code.services() + " " + code.chipAvailable());
        assertEquals("ServiceCode[" + three + "]", code.toString());
        assertEquals(code, ServiceCode.of(b(three), 0));
        assertEquals(code, ServiceCode.of(digits));
        assertEquals(code.hashCode(), ServiceCode.of(digits).hashCode());
        assertFalse(code.equals(ServiceCode.of((digits + 1) % 1000)));
    }

    @Test
    void aServiceCodeIsThreeDigits() {
        assertThrows(IllegalArgumentException.class, () -> ServiceCode.of(-1));
        assertThrows(IllegalArgumentException.class, () -> ServiceCode.of(1000));
    }

    // A card is good through the last day of its month.
    @ParameterizedTest
    @CsvSource({"2028-11, false", "2028-12, false", "2029-01, true", "2031-05, true"})
    void aCardExpiresAfterItsMonth(String now, boolean expired) {
        CardFields f = card(true, T1, "").fields();
        assertEquals(YearMonth.of(2028, 12), f.expiration());
        assertEquals(expired, f.isExpired(YearMonth.parse(now)));
    }

    @Test
    void aCardWithoutAValidDateCannotBeShownCurrent() {
        CardFields f = card(true, "%B4111111111111111^DOE/JOHN^2813101?", "").fields();
        assertNull(f.expiration());
        assertTrue(f.isExpired(YearMonth.of(2000, 1)));
    }

    @ParameterizedTest
    @CsvSource({
        "4111111111111111, ************1111",
        "500000000009, ********0009",
        "12345, *2345",
        "1234, ****",  // nothing shown of a number too short to hide
    })
    void theMaskShowsTheLastFourDigitsOnly(String account, String masked) {
        CardFields f = card(false, "", account + "=2812101").fields();
        assertEquals(masked, s(f.maskedAccountNumber()));
        assertEquals("CardFields[TRACK2, account " + masked + "]", f.toString());
    }

    @Test
    void everyAccessorHandsOutAFreshCopyAndEachCallFreshFields() {
        Card card = card(true, "%B4111111111111111^DOE JR/JOHN A.MR^2812101123456789?", "");
        CardFields f = card.fields();
        List<Function<CardFields, char[]>> accessors = Arrays.asList(CardFields::accountNumber,
                CardFields::maskedAccountNumber, CardFields::name, CardFields::surname, CardFields::firstName,
                CardFields::middleInitial, CardFields::title, CardFields::suffix, CardFields::discretionaryData);
        for (Function<CardFields, char[]> get : accessors) {
            char[] first = get.apply(f);
            assertTrue(first.length > 0);
            char[] kept = first.clone();
            Arrays.fill(first, 'X');
            assertArrayEquals(kept, get.apply(f));
        }
        assertEquals("DOE JR/JOHN A.MR", s(f.name()));
        CardFields again = card.fields();
        assertNotSame(f, again);
        again.clear();
        assertEquals("4111111111111111", s(f.accountNumber()));  // clearing one leaves the other
    }

    @Test
    void clearingTheCardClearsEveryFieldsItHandedOut() {
        Card card = card(true, T1, T2);
        CardFields a = card.fields(), b = card.fields();
        char[] taken = a.accountNumber();
        card.clear();
        for (CardFields f : new CardFields[] {a, b}) {
            assertTrue(f.isCleared());
            assertEquals("TRACK1  bad-check-digit null no-code [] ||||||", describe(f));
            assertEquals(0, f.name().length);
            assertEquals(0, f.maskedAccountNumber().length);
            assertEquals("CardFields[cleared]", f.toString());
        }
        assertEquals("4111111111111111", s(taken));  // the caller's copy is the caller's
        assertNull(card.fields());
        a.clear();  // again: nothing changes
        assertTrue(a.isCleared());
    }

    @Test
    void toStringShowsNoCardData() {
        CardFields f = card(true, T1, T2).fields();
        String shown = f.toString();
        assertEquals("CardFields[TRACK1, account ************1111]", shown);
        for (String secret : new String[] {"411111", "DOE", "JOHN", "2812", "123456789"}) {
            assertFalse(shown.contains(secret), shown);
        }
        assertNotNull(f.serviceCode());
    }
}
