#include "port/linux/report_descriptor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace quendrax {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Building blocks, named after the items they encode.
const Bytes kEnd = {0xC0};
Bytes usagePage(std::uint16_t page) {
    return {0x06, static_cast<std::uint8_t>(page), static_cast<std::uint8_t>(page >> 8)};
}
Bytes usage(std::uint8_t u) { return {0x09, u}; }
Bytes application() { return {0xA1, 0x01}; }
Bytes reportSize(std::uint8_t bits) { return {0x75, bits}; }
Bytes reportCount(std::uint8_t n) { return {0x95, n}; }
Bytes reportId(std::uint8_t id) { return {0x85, id}; }
const Bytes kInput = {0x81, 0x02};
const Bytes kOutput = {0x91, 0x02};
const Bytes kFeature = {0xB1, 0x02};
const Bytes kPush = {0xA4};
const Bytes kPop = {0xB4};

// n bytes of input or output.
Bytes inputBytes(std::uint8_t n) { return reportSize(8) + reportCount(n) + usage(1) + kInput; }
Bytes outputBytes(std::uint8_t n) { return reportSize(8) + reportCount(n) + usage(1) + kOutput; }

Bytes vendorReader(std::uint8_t in, std::uint8_t out) {
    return usagePage(0xFF00) + usage(1) + application() + inputBytes(in) + outputBytes(out) + kEnd;
}

Bytes keyboard() {
    // 8 bytes in (modifiers, reserved, 6 keys), 5 LED bits + 3 padding out.
    return usagePage(0x01) + usage(0x06) + application() + inputBytes(8) + reportSize(1) + reportCount(5) + kOutput +
           reportSize(3) + reportCount(1) + Bytes{0x91, 0x01} + kEnd;
}

Bytes mouse() {
    return usagePage(0x01) + usage(0x02) + application() + usage(0x01) + Bytes{0xA1, 0x00} + reportSize(1) +
           reportCount(3) + kInput + reportSize(5) + reportCount(1) + Bytes{0x81, 0x01} + reportSize(8) +
           reportCount(2) + kInput + kEnd + kEnd;
}

Bytes consumerControl() {
    return usagePage(0x0C) + usage(0x01) + application() + Bytes{0x75, 0x10} + reportCount(1) + kInput + kEnd;
}

struct Expected {
    std::uint16_t usagePage;
    std::uint16_t usage;
    std::uint16_t input;
    std::uint16_t output;
};

struct WellFormedCase {
    std::string name;
    Bytes descriptor;
    std::vector<Expected> collections;
    bool numbered;
    int reader;  // index of the reader's collection, -1 for none
};

// Test names and listings show the case's name, never its bytes.
void PrintTo(const WellFormedCase& c, std::ostream* os) { *os << c.name; }

class WellFormed : public ::testing::TestWithParam<WellFormedCase> {};

TEST_P(WellFormed, YieldsCollectionsLengthsAndReader) {
    const WellFormedCase& c = GetParam();
    ReportDescriptorSummary s;
    ASSERT_TRUE(parseReportDescriptor(c.descriptor.data(), c.descriptor.size(), s));
    ASSERT_EQ(s.collectionCount, c.collections.size());
    for (std::size_t i = 0; i < c.collections.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(s.collections[i].usagePage, c.collections[i].usagePage);
        EXPECT_EQ(s.collections[i].usage, c.collections[i].usage);
        EXPECT_EQ(s.collections[i].inputLength, c.collections[i].input);
        EXPECT_EQ(s.collections[i].outputLength, c.collections[i].output);
    }
    EXPECT_EQ(s.numberedReports, c.numbered);
    const TopLevelCollection* r = readerCollection(s);
    if (c.reader < 0) {
        EXPECT_EQ(r, nullptr);
    } else {
        EXPECT_EQ(r, &s.collections[c.reader]);
    }
}

const WellFormedCase kWellFormedCases[] = {
    {"VendorReader64", vendorReader(64, 64), {{0xFF00, 1, 65, 65}}, false, 0},
    {"VendorReader8Out64In", vendorReader(64, 8), {{0xFF00, 1, 65, 9}}, false, 0},
    {"InputOnly", usagePage(0xFF00) + usage(1) + application() + inputBytes(64) + kEnd, {{0xFF00, 1, 65, 0}}, false, 0},
    {"FeatureReportsNotCounted",
     usagePage(0xFF00) + usage(1) + application() + inputBytes(8) + reportCount(200) + kFeature + kEnd,
     {{0xFF00, 1, 9, 0}},
     false,
     0},
    // Sizes that are no whole bytes round up.
    {"BitsRoundUp",
     usagePage(0xFF00) + usage(1) + application() + reportSize(1) + reportCount(9) + kInput + reportSize(3) +
         reportCount(1) + kOutput + kEnd,
     {{0xFF00, 1, 3, 2}},
     false,
     0},
    // The largest report of each kind; the ID byte is counted once.
    {"NumberedReports",
     usagePage(0xFF00) + usage(1) + application() + reportId(1) + inputBytes(8) + outputBytes(8) + reportId(2) +
         inputBytes(32) + reportId(3) + outputBytes(4) + kEnd,
     {{0xFF00, 1, 33, 9}},
     true,
     0},
    // One report's data items may be spread over the collection.
    {"ReportSplitAcrossItems",
     usagePage(0xFF00) + usage(1) + application() + reportId(1) + inputBytes(10) + reportId(2) + inputBytes(12) +
         reportId(1) + inputBytes(10) + kEnd,
     {{0xFF00, 1, 21, 0}},
     true,
     0},
    {"KeyboardAndVendor", keyboard() + vendorReader(64, 64), {{0x01, 0x06, 9, 2}, {0xFF00, 1, 65, 65}}, false, 1},
    {"KeyboardAndMouseOnly", keyboard() + mouse(), {{0x01, 0x06, 9, 2}, {0x01, 0x02, 4, 0}}, false, -1},
    {"VendorPreferredOverEarlierOther",
     mouse() + consumerControl() + vendorReader(64, 8),
     {{0x01, 0x02, 4, 0}, {0x0C, 1, 3, 0}, {0xFF00, 1, 65, 9}},
     false,
     2},
    {"FirstNonKeyboardWithoutVendor", mouse() + consumerControl(), {{0x01, 0x02, 4, 0}, {0x0C, 1, 3, 0}}, false, 1},
    {"Empty", {}, {}, false, -1},
    // Each collection counts only its own reports, even under the same ID.
    {"LengthsPerCollection",
     usagePage(0xFF00) + usage(1) + application() + reportId(1) + inputBytes(64) + kEnd + usagePage(0xFF01) + usage(2) +
         application() + reportId(1) + inputBytes(8) + outputBytes(16) + kEnd,
     {{0xFF00, 1, 65, 0}, {0xFF01, 2, 9, 17}},
     true,
     0},
    // Push saves size, count, page and report ID; Pop brings them back.
    {"PushPop",
     usagePage(0xFF00) + reportSize(8) + reportCount(64) + kPush + usagePage(0x01) + reportSize(1) + reportCount(3) +
         reportId(7) + kPop + usage(1) + application() + kInput + kPush + reportSize(1) + reportCount(4) + kOutput +
         kPop + kOutput + kEnd,
     {{0xFF00, 1, 65, 66}},
     true,
     0},
    // Long items are skipped whole, whatever their bytes look like.
    {"LongItemsSkipped",
     Bytes{0xFE, 0x04, 0x10, 0xA1, 0x01, 0xC0, 0x85} + vendorReader(64, 64) + Bytes{0xFE, 0x00, 0x11},
     {{0xFF00, 1, 65, 65}},
     false,
     0},
    // The page in force at the main item applies to a short usage...
    {"UsagePageAfterUsage",
     usage(1) + usagePage(0xFF00) + application() + inputBytes(64) + kEnd,
     {{0xFF00, 1, 65, 0}},
     false,
     0},
    // ...while a 4-byte usage carries its own page: this is a keyboard.
    {"ExtendedUsage",
     usagePage(0xFF00) + Bytes{0x0B, 0x06, 0x00, 0x01, 0x00} + application() + inputBytes(8) + kEnd,
     {{0x01, 0x06, 9, 0}},
     false,
     -1},
    // Only the first usage names the collection; nested ones do not.
    {"NestedCollectionsBelongToTopLevel",
     usagePage(0xFF00) + usage(1) + usage(2) + application() + usage(3) + Bytes{0xA1, 0x02} + inputBytes(20) + kEnd +
         usage(4) + Bytes{0xA1, 0x02} + outputBytes(30) + kEnd + kEnd,
     {{0xFF00, 1, 21, 31}},
     false,
     0},
    // Data items outside any collection are counted nowhere.
    {"ItemsOutsideCollections",
     inputBytes(100) + vendorReader(64, 64) + outputBytes(100),
     {{0xFF00, 1, 65, 65}},
     false,
     0},
    // Report Count 0 declares no data.
    {"ZeroCount",
     usagePage(0xFF00) + usage(1) + application() + reportSize(8) + reportCount(0) + kInput + kEnd,
     {{0xFF00, 1, 0, 0}},
     false,
     0},
    // A 4-byte size with count 0 is harmless.
    {"HugeSizeZeroCount",
     usagePage(0xFF00) + usage(1) + application() + Bytes{0x77, 0xFF, 0xFF, 0xFF, 0xFF} + reportCount(0) + kInput +
         kEnd,
     {{0xFF00, 1, 0, 0}},
     false,
     0},
    // Exactly the largest report accepted: 16384 bytes.
    {"LargestReport",
     usagePage(0xFF00) + usage(1) + application() + reportSize(8) + Bytes{0x96, 0x00, 0x40} + kInput + kEnd,
     {{0xFF00, 1, 16385, 0}},
     false,
     0},
    // Reserved item types (3) are skipped with their data.
    {"ReservedItemTypeSkipped", Bytes{0x0E, 0xA1, 0x01} + vendorReader(8, 8), {{0xFF00, 1, 9, 9}}, false, 0},
};

INSTANTIATE_TEST_SUITE_P(Descriptors, WellFormed, ::testing::ValuesIn(kWellFormedCases),
                         [](const auto& info) { return info.param.name; });

// The input report IDs of each collection: what the Linux port keeps of a
// node that carries several collections.
TEST(ReportDescriptor, InputReportIdsPerCollection) {
    struct Case {
        const char* name;
        Bytes descriptor;
        std::vector<std::vector<int>> ids;  // per collection, ascending
    };
    const Bytes numberedKeyboard =
        usagePage(0x01) + usage(0x06) + application() + reportId(2) + inputBytes(8) + outputBytes(1) + kEnd;
    const Bytes numberedReader =
        usagePage(0xFF00) + usage(1) + application() + reportId(1) + inputBytes(64) + outputBytes(64) + kEnd;
    const Case cases[] = {
        {"unnumbered", vendorReader(64, 64), {{0}}},
        {"keyboard and reader", numberedKeyboard + numberedReader, {{2}, {1}}},
        // ID 3 carries output only; ID 2's data come in two items.
        {"several IDs",
         usagePage(0xFF00) + usage(1) + application() + reportId(1) + inputBytes(8) + reportId(2) + inputBytes(4) +
             reportId(3) + outputBytes(4) + reportId(2) + inputBytes(4) + kEnd,
         {{1, 2}}},
        {"the same ID in two collections",
         numberedReader + usagePage(0xFF01) + usage(2) + application() + reportId(1) + inputBytes(8) + kEnd,
         {{1}, {1}}},
        // Pop brings back the ID in force before Push.
        {"ID popped",
         usagePage(0xFF00) + usage(1) + application() + reportId(4) + kPush + reportId(5) + inputBytes(2) + kPop +
             inputBytes(3) + kEnd,
         {{4, 5}}},
        {"no input data",
         usagePage(0xFF00) + usage(1) + application() + reportId(6) + reportSize(8) + reportCount(0) + kInput +
             outputBytes(8) + kEnd,
         {{}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReportDescriptorSummary s;
        ASSERT_TRUE(parseReportDescriptor(c.descriptor.data(), c.descriptor.size(), s));
        ASSERT_EQ(s.collectionCount, c.ids.size());
        for (std::size_t i = 0; i < c.ids.size(); ++i) {
            std::vector<int> got;
            for (int id = 0; id < 256; ++id)
                if (s.collections[i].inputReportIds.test(static_cast<std::size_t>(id))) got.push_back(id);
            EXPECT_EQ(got, c.ids[i]) << "collection " << i;
        }
    }
}

Bytes repeat(const Bytes& b, int n) {
    Bytes out;
    for (int i = 0; i < n; ++i) out = out + b;
    return out;
}

struct MalformedCase {
    std::string name;
    Bytes descriptor;
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class Malformed : public ::testing::TestWithParam<MalformedCase> {};

// The descriptor sits in a heap block of exactly its size, so any read
// past its end is caught under AddressSanitizer.
TEST_P(Malformed, IsRefused) {
    const Bytes& d = GetParam().descriptor;
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[d.size()]);
    std::copy(d.begin(), d.end(), exact.get());
    ReportDescriptorSummary s;
    EXPECT_FALSE(parseReportDescriptor(exact.get(), d.size(), s));
}

const MalformedCase kMalformedCases[] = {
    {"TruncatedShortItem", vendorReader(64, 64) + Bytes{0x26, 0xFF}},
    {"TruncatedFourByteItem", Bytes{0x07, 0x00, 0xFF, 0x00}},
    {"TruncatedLongItemHeader", Bytes{0xFE, 0x05}},
    {"TruncatedLongItemData", Bytes{0xFE, 0x05, 0x10, 0x01, 0x02}},
    {"MissingEndCollection", usagePage(0xFF00) + usage(1) + application() + inputBytes(8)},
    {"EndCollectionWithoutCollection", vendorReader(8, 8) + kEnd},
    {"PopWithoutPush", vendorReader(8, 8) + kPop},
    {"PushStackOverflow", repeat(kPush, 9) + repeat(kPop, 9)},
    {"ReportIdZero", usagePage(0xFF00) + usage(1) + application() + reportId(0) + kEnd},
    {"ReportIdAbove255", usagePage(0xFF00) + usage(1) + application() + Bytes{0x86, 0x00, 0x01} + kEnd},
    // 0xFFFFFFFF x 0xFFFFFFFF bits would wrap any 32-bit product.
    {"AbsurdSizeTimesCount", usagePage(0xFF00) + usage(1) + application() + Bytes{0x77, 0xFF, 0xFF, 0xFF, 0xFF} +
                                 Bytes{0x97, 0xFF, 0xFF, 0xFF, 0xFF} + kInput + kEnd},
    // 2^16 x 2^16 bits is exactly 2^32: zero in 32-bit arithmetic.
    {"ProductWrapsToZero", usagePage(0xFF00) + usage(1) + application() + Bytes{0x77, 0x00, 0x00, 0x01, 0x00} +
                               Bytes{0x97, 0x00, 0x00, 0x01, 0x00} + kInput + kEnd},
    {"OneByteOverLargestReport",
     usagePage(0xFF00) + usage(1) + application() + reportSize(8) + Bytes{0x96, 0x01, 0x40} + kInput + kEnd},
    // Many items that each stay small add up beyond the limit.
    {"SumOverLargestReport",
     usagePage(0xFF00) + usage(1) + application() + reportSize(255) + reportCount(255) + repeat(kOutput, 3) + kEnd},
    {"TooManyCollections", repeat(vendorReader(8, 8), 33)},
};

INSTANTIATE_TEST_SUITE_P(Descriptors, Malformed, ::testing::ValuesIn(kMalformedCases),
                         [](const auto& info) { return info.param.name; });

TEST(ReportDescriptor, MostCollectionsAccepted) {
    const Bytes d = repeat(vendorReader(8, 8), 32);
    ReportDescriptorSummary s;
    ASSERT_TRUE(parseReportDescriptor(d.data(), d.size(), s));
    EXPECT_EQ(s.collectionCount, 32u);
    EXPECT_EQ(s.collections[31].outputLength, 9);
}

TEST(ReportDescriptor, NullWithSizeIsRefused) {
    ReportDescriptorSummary s;
    EXPECT_FALSE(parseReportDescriptor(nullptr, 3, s));
    EXPECT_TRUE(parseReportDescriptor(nullptr, 0, s));
    EXPECT_EQ(s.collectionCount, 0u);
}

// Every prefix of a real descriptor, and random bytes, either parse or are
// refused, never reading outside their exact-size block (ASan) and never
// yielding a length beyond the largest report.
void parseExact(const std::uint8_t* data, std::size_t size) {
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[size == 0 ? 1 : size]);
    std::copy(data, data + size, exact.get());
    ReportDescriptorSummary s;
    if (parseReportDescriptor(exact.get(), size, s)) {
        ASSERT_LE(s.collectionCount, ReportDescriptorSummary::kMaxCollections);
        for (std::size_t i = 0; i < s.collectionCount; ++i) {
            EXPECT_LE(s.collections[i].inputLength, ReportDescriptorSummary::kMaxReportBytes + 1);
            EXPECT_LE(s.collections[i].outputLength, ReportDescriptorSummary::kMaxReportBytes + 1);
        }
    }
}

TEST(ReportDescriptor, EveryPrefixIsSafe) {
    const Bytes d = keyboard() + mouse() + Bytes{0xFE, 0x02, 0x01, 0xAA, 0xBB} + usagePage(0xFF00) + usage(1) +
                    application() + reportId(1) + kPush + inputBytes(64) + kPop + Bytes{0x07, 1, 0, 0, 0} +
                    outputBytes(8) + kEnd;
    ReportDescriptorSummary whole;
    ASSERT_TRUE(parseReportDescriptor(d.data(), d.size(), whole));
    for (std::size_t n = 0; n < d.size(); ++n) {
        SCOPED_TRACE(n);
        parseExact(d.data(), n);
    }
}

TEST(ReportDescriptor, RandomBytesAreSafe) {
    std::mt19937 rng(12345);
    // Bias towards item prefixes the parser acts on, so that random input
    // reaches deep states and not only early refusals.
    const std::uint8_t prefixes[] = {0xA1, 0xC0, 0x81, 0x91, 0xB1, 0x85, 0x75, 0x77,
                                     0x95, 0x97, 0xA4, 0xB4, 0x05, 0x09, 0x0B, 0xFE};
    for (int round = 0; round < 2000; ++round) {
        Bytes d(rng() % 200);
        for (std::uint8_t& b : d)
            b = (rng() % 2) ? prefixes[rng() % sizeof prefixes] : static_cast<std::uint8_t>(rng());
        parseExact(d.data(), d.size());
    }
}

}  // namespace
}  // namespace quendrax
