#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "delivery/track1_parser.h"

namespace quendrax {
namespace {

constexpr const char* kOld = "OLD";

// Fields as an earlier card left them, so a test sees which ones a parse
// wrote and which it left alone.
Track1Fields earlierCard() {
    Track1Fields f;
    for (char* field : {f.accountNumber, f.firstName, f.expirationDate, f.serviceCode}) std::strcpy(field, kOld);
    std::memcpy(f.track1Discretionary, kOld, 3);
    f.track1DiscretionaryLength = 3;
    return f;
}

struct Parsed {
    int result;
    Track1Fields fields;
};

Parsed parse(const std::string& track) {
    std::uint8_t buffer[256] = {};
    std::memcpy(buffer, track.data(), std::min<std::size_t>(track.size(), sizeof buffer));
    Parsed p{0, earlierCard()};
    p.result = parseTrack1(buffer, track.size(), sizeof buffer, p.fields);
    return p;
}

std::string discretionary(const Track1Fields& f) {
    return std::string(reinterpret_cast<const char*>(f.track1Discretionary), f.track1DiscretionaryLength);
}

struct Case {
    const char* name;
    std::string track;
    int result;
    // Expected fields; kOld means "kept the earlier card's value".
    std::string account, name_, date, service, disc;
};

const std::string k16 = "4111111111111111";
const std::string k18 = "411111111111111111";
const std::string k19 = "4111111111111111111";

// Test names and listings show the case's name, never its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Track1Cases : public ::testing::TestWithParam<Case> {};

TEST_P(Track1Cases, StopsWhereTheTrackEnds) {
    const Case& c = GetParam();
    const Parsed p = parse(c.track);
    EXPECT_EQ(p.result, c.result);
    EXPECT_EQ(p.fields.accountNumber, c.account);
    EXPECT_EQ(p.fields.firstName, c.name_);
    EXPECT_EQ(p.fields.expirationDate, c.date);
    EXPECT_EQ(p.fields.serviceCode, c.service);
    EXPECT_EQ(discretionary(p.fields), c.disc);
}

INSTANTIATE_TEST_SUITE_P(
    Parser, Track1Cases,
    ::testing::Values(
        Case{"well_formed", "%B" + k16 + "^DOE/JOHN A^2512101123456789?", 0, k16, "DOE/JOHN A", "2512", "101",
             "123456789"},
        Case{"format_code_A", "%A" + k16 + "^DOE/JOHN^2512101123?", -1, kOld, kOld, kOld, kOld, kOld},
        Case{"empty_track", "", -1, kOld, kOld, kOld, kOld, kOld},
        Case{"single_byte", "%", -1, kOld, kOld, kOld, kOld, kOld},
        Case{"no_caret", "%B" + k16 + "2512101?", -3, kOld, kOld, kOld, kOld, kOld},
        Case{"account_19_digits", "%B" + k19 + "^DOE/JOHN^2512101123?", -2, k19, kOld, kOld, kOld, kOld},
        Case{"account_18_digits", "%B" + k18 + "^DOE/JOHN^2512101123?", 0, k18, "DOE/JOHN", "2512", "101", "123"},
        Case{"empty_name", "%B" + k16 + "^^2512101123?", -3, k16, "", kOld, kOld, kOld},
        Case{"name_25_chars", "%B" + k16 + "^" + std::string(25, 'N') + "^2512101123?", 0, k16, std::string(25, 'N'),
             "2512", "101", "123"},
        Case{"name_26_chars", "%B" + k16 + "^" + std::string(26, 'N') + "^2512101123?", -3, k16, std::string(26, 'N'),
             kOld, kOld, kOld},
        Case{"one_caret_only", "%B" + k16 + "^DOE/JOHN 2512101123?", -3, k16, kOld, kOld, kOld, kOld},
        Case{"no_end_sentinel", "%B" + k16 + "^DOE/JOHN^2512101123", -3, kOld, kOld, kOld, kOld, kOld},
        Case{"four_after_name", "%B" + k16 + "^DOE/JOHN^2512?", -4, k16, "DOE/JOHN", kOld, kOld, kOld},
        Case{"seven_after_name", "%B" + k16 + "^DOE/JOHN^2512101?", -4, k16, "DOE/JOHN", "2512", kOld, kOld},
        Case{"eight_after_name", "%B" + k16 + "^DOE/JOHN^25121019?", 0, k16, "DOE/JOHN", "2512", "101", "9"},
        Case{"last_percent_starts", "junk%A%B" + k16 + "^DOE/JOHN^2512101123?", 0, k16, "DOE/JOHN", "2512", "101",
             "123"},
        Case{"last_question_mark_ends", "%B" + k16 + "^DOE/JOHN^2512101123?LRC?", 0, k16, "DOE/JOHN", "2512", "101",
             "123?LRC"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Track1Parser, LongFieldsAreCutTo127Characters) {
    // A 200-character name passes the '^' search but fails the name-length
    // check; it is stored cut to 127 characters and zero-terminated.
    const std::string name(200, 'Z');
    const Parsed p = parse("%B1^" + name + "^2512101123?");
    EXPECT_EQ(p.result, -3);
    EXPECT_EQ(std::string(p.fields.firstName), name.substr(0, 127));
}

TEST(Track1Parser, FormatCodePastTheLengthReadsAsZero) {
    // The last '%' is the track's last byte: the format code would be the
    // first byte past the track, which reads as zero even if the buffer
    // holds something there.
    std::uint8_t buffer[256] = {};
    std::memcpy(buffer, "AAA%B", 5);
    Track1Fields f = earlierCard();
    EXPECT_EQ(parseTrack1(buffer, 4, sizeof buffer, f), -1);
}

TEST(Track1Parser, FullBufferDoesNotReadPastIt) {
    // 256 bytes with the last '%' at the very end.
    std::uint8_t buffer[256];
    std::memset(buffer, 'x', sizeof buffer);
    buffer[255] = '%';
    Track1Fields f = earlierCard();
    EXPECT_EQ(parseTrack1(buffer, sizeof buffer, sizeof buffer, f), -1);

    // And a maximal well-formed track: 255-byte track with long discretionary data.
    std::string t = "%B" + k16 + "^DOE/JOHN^2512101";
    t += std::string(255 - t.size() - 1, '7') + "?";
    ASSERT_EQ(t.size(), 255u);
    const Parsed p = parse(t);
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.fields.track1DiscretionaryLength, 255 - 1 - (2 + 16 + 1 + 8 + 1 + 7));
}

}  // namespace
}  // namespace quendrax
