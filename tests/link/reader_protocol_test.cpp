#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/reader_protocol.h"
#include "tests/support/golden_frames.h"
#include "tests/support/poll_frames.h"

namespace quendrax {
namespace {

using test::Bytes;
using test::decodedBody;
using test::frame;
using test::rawBody;
using test::text;

// Decodes `f` as the reader loop does: in a zero-filled 1024-byte area.
PollResult decode(const Bytes& f, std::uint32_t raw, std::size_t frameLength = SIZE_MAX) {
    std::vector<std::uint8_t> area(kPollResponseCapacity, 0);
    std::copy(f.begin(), f.begin() + std::min(f.size(), area.size()), area.begin());
    return decodePollResponse(area.data(), area.size(), frameLength == SIZE_MAX ? f.size() : frameLength, raw);
}

Bytes track(const PollResult& r, int t) { return Bytes(r.trackData[t], r.trackData[t] + r.trackLength[t]); }
Bytes track4(const PollResult& r) { return Bytes(r.track4Data, r.track4Data + r.track4Length); }

TEST(Commands, HaveTheReaderBytes) {
    EXPECT_EQ(kInitCommand, golden::command("init-command"));
    EXPECT_EQ(kDiscardCommand, golden::command("discard-command"));
    EXPECT_EQ(pollCommand(0), golden::command("poll-decoded"));
    EXPECT_EQ(pollCommand(1), golden::command("poll-raw"));
}

// Every answer to a poll in the golden table decodes to what the table
// says, in the layout of its raw= (decoded when it has none).
TEST(DecodePollResponse, TheGoldenAnswersDecodeAsTheTableSays) {
    std::size_t polls = 0;
    for (const golden::Frame& g : golden::frames()) {
        if (g.role != "answer" || g.code != "poll") continue;
        SCOPED_TRACE(g.name);
        ++polls;
        // The length bytes count the payload.
        ASSERT_EQ(g.bytes.size(), 2u + g.bytes[0] * 256u + g.bytes[1]);
        const std::uint32_t raw = g.has("raw") ? static_cast<std::uint32_t>(std::stoul(g.field("raw"))) : 0;
        const PollResult r = decode(g.bytes, raw);
        if (g.meaning == "no-card") {
            EXPECT_EQ(r.kind, PollKind::NoCard);
        } else if (g.meaning == "card") {
            EXPECT_EQ(r.kind, PollKind::Tracks);
            EXPECT_EQ(track(r, 0), g.text("track1"));
            EXPECT_EQ(track(r, 1), g.text("track2"));
            EXPECT_EQ(track(r, 2), g.text("track3"));
        } else if (g.meaning == "track4") {
            EXPECT_EQ(r.kind, PollKind::Track4);
            EXPECT_EQ(g.bytes[2], g.field("kind").at(0));
            EXPECT_EQ(track4(r), g.text("data"));
        } else {
            ADD_FAILURE() << "an answer to a poll the test does not know: " << g.meaning;
        }
    }
    EXPECT_GE(polls, 4u);
}

// The tests' own builders (poll_frames.h) make the golden frames where
// their layouts are the reader's byte for byte (their decoded layout puts
// a status the decoder ignores where the reader's has zeros).
TEST(PollFrames, BuildTheGoldenFrames) {
    const golden::Frame& raw = golden::entry("card-raw");
    EXPECT_EQ(test::rawCard(raw.text("track1"), raw.text("track2"), raw.text("track3")), raw.bytes);
    for (const char* name : {"track4", "track4-empty"}) {
        const golden::Frame& t4 = golden::entry(name);
        EXPECT_EQ(test::track4(static_cast<std::uint8_t>(t4.field("kind").at(0)), t4.text("data")), t4.bytes) << name;
    }
}

TEST(DecodePollResponse, NoCardUnlessByte3IsY) {
    const Bytes noCard = golden::frame("no-card");
    EXPECT_EQ(decode(noCard, 0).kind, PollKind::NoCard);
    EXPECT_EQ(decode(frame('a', 'N', {1, 2, 3}), 0).kind, PollKind::NoCard);
    // A 'Y' that lies beyond the declared frame is not part of it.
    EXPECT_EQ(decode(frame('x', 'Y', {}), 0, 3).kind, PollKind::NoCard);
    EXPECT_EQ(decode({}, 0, 0).kind, PollKind::NoCard);
}

TEST(DecodePollResponse, ThreeTracksInBothLayouts) {
    const Bytes t1 = text("%B4111111111111111^DOE/JOHN^2512101123456789?");
    const Bytes t2 = text(";4111111111111111=2512101?");
    const Bytes t3 = text(";0123456789?");
    struct Case {
        const char* name;
        std::uint32_t raw;
        Bytes body;
        Bytes t1, t2, t3;
    };
    const Case cases[] = {
        {"decoded, all three", 0, decodedBody(t1, t2, t3), t1, t2, t3},
        {"raw, all three", 1, rawBody(t1, t2, t3), t1, t2, t3},
        {"decoded, only track 2", 0, decodedBody({}, text("12345"), {}), {}, text("12345"), {}},
        {"raw, only track 3", 1, rawBody({}, {}, t3), {}, {}, t3},
    };
    for (const Case& c : cases) {
        const PollResult r = decode(frame('1', 'Y', c.body), c.raw);
        EXPECT_EQ(r.kind, PollKind::Tracks) << c.name;
        EXPECT_EQ(track(r, 0), c.t1) << c.name;
        EXPECT_EQ(track(r, 1), c.t2) << c.name;
        EXPECT_EQ(track(r, 2), c.t3) << c.name;
    }
}

TEST(DecodePollResponse, TheLayoutFollowsTheRawModeGiven) {
    // The same decoded-layout bytes read as raw give other tracks.
    const Bytes body = decodedBody(text("%AB?"), {}, {});
    EXPECT_EQ(track(decode(frame('1', 'Y', body), 0), 0), text("%AB?"));
    EXPECT_NE(track(decode(frame('1', 'Y', body), 1), 0), text("%AB?"));
}

TEST(DecodePollResponse, BytesPastTheFrameReadAsZero) {
    // Raw frame ending right after track 1: tracks 2 and 3 are empty.
    const Bytes t1 = text("%B1^X^12345678?");
    Bytes body{static_cast<std::uint8_t>(t1.size())};
    body.insert(body.end(), t1.begin(), t1.end());
    PollResult r = decode(frame('1', 'Y', body), 1);
    EXPECT_EQ(track(r, 0), t1);
    EXPECT_EQ(r.trackLength[1], 0);
    EXPECT_EQ(r.trackLength[2], 0);

    // A 'Y' frame of exactly four bytes: three empty tracks.
    r = decode(frame('1', 'Y', {}), 0);
    EXPECT_EQ(r.kind, PollKind::Tracks);
    EXPECT_EQ(r.trackLength[0] + r.trackLength[1] + r.trackLength[2], 0);

    // Bytes the area holds beyond the declared frame length are ignored,
    // even when the area is not zero there.
    Bytes full = frame('1', 'Y', rawBody(text("AAAA"), text("BB"), {}));
    r = decode(full, 1, 4 + 1 + 4);  // the frame ends after track 1
    EXPECT_EQ(track(r, 0), text("AAAA"));
    EXPECT_EQ(r.trackLength[1], 0);

    // A length byte that claims more than the frame holds: the missing
    // bytes read as zeros, and nothing is read past the buffers.
    r = decode(frame('1', 'Y', Bytes{200, 'A', 'B'}), 1);
    ASSERT_EQ(r.trackLength[0], 200);
    EXPECT_EQ(r.trackData[0][0], 'A');
    EXPECT_EQ(r.trackData[0][1], 'B');
    EXPECT_EQ(r.trackData[0][2], 0);
    EXPECT_EQ(r.trackData[0][199], 0);
}

TEST(DecodePollResponse, Track4Frames) {
    struct Case {
        const char* name;
        std::uint8_t kind;
        std::size_t dataBytes;  // after the unused byte at offset 4
        std::size_t expected;
    };
    const Case cases[] = {
        {"kind b, N = 12", 'b', 7, 7},
        {"kind a, N = 5", 'a', 0, 0},
        {"255 data bytes", 'a', 255, 255},
        {"more than 255 data bytes keep the first 255", 'b', 400, 255},
    };
    for (const Case& c : cases) {
        Bytes data;
        for (std::size_t i = 0; i < c.dataBytes; ++i) data.push_back(static_cast<std::uint8_t>(i + 1));
        Bytes body{0xEE};
        body.insert(body.end(), data.begin(), data.end());
        const PollResult r = decode(frame(c.kind, 'Y', body), 0);
        EXPECT_EQ(r.kind, PollKind::Track4) << c.name;
        EXPECT_EQ(track4(r), Bytes(data.begin(), data.begin() + c.expected)) << c.name;
    }
    // N = 4 (no unused byte at all): track 4, empty, not 255 bytes of zeros.
    const PollResult r = decode(frame('a', 'Y', {}), 0);
    EXPECT_EQ(r.kind, PollKind::Track4);
    EXPECT_EQ(r.track4Length, 0);
}

TEST(DecodePollResponse, FrameLongerThanTheArea) {
    // A frame length beyond the area is read only as far as the area goes.
    std::vector<std::uint8_t> area(kPollResponseCapacity, 0xAB);
    area[2] = 'a';
    area[3] = 'Y';
    PollResult r = decodePollResponse(area.data(), area.size(), 65537, 0);
    EXPECT_EQ(r.kind, PollKind::Track4);
    EXPECT_EQ(r.track4Length, 255);
    area[2] = '1';
    r = decodePollResponse(area.data(), area.size(), 65537, 1);
    EXPECT_EQ(r.kind, PollKind::Tracks);
    for (int t = 0; t < 3; ++t) EXPECT_EQ(r.trackLength[t], 0xAB);
}

}  // namespace
}  // namespace quendrax
