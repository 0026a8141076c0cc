// What the event-style API's wait hears: every card appended and every
// change of the reader's connection (open, gone, found again, close)
// counts one event and wakes a waiter; the connection is closed,
// connected or searching, with its reconnects and the cards queued before
// its last change. Also the parse result the last take records.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "acquisition/card_queue.h"
#include "common/reader_events.h"
#include "common/reader_settings.h"
#include "common/reader_state.h"
#include "delivery/current_card.h"
#include "native/reader_control.h"
#include "tests/acquisition/replug_readers.h"
#include "tests/fake_port/fake_port_test.h"
#include "tests/native/reader_fixture.h"
#include "tests/support/poll_frames.h"

namespace quendrax {
namespace {

using test::Bytes;

using replug::kCardA;
using replug::kCardB;
using replug::kInitAccepted;
using replug::kProduct;
using replug::kVendor;
using replug::reader;

class ReaderEvents : public OpenReaderTest {};

// Open, unplug after card A, back at the fourth search with card B, close:
// each change of the connection once, in this order, each an event.
TEST_F(ReaderEvents, TheConnectionFollowsOpenUnplugReturnAndClose) {
    fake::addDevice(reader());
    const int back = fake::addDevice(reader(4));
    fake::pushFrame(kInitAccepted, back);
    fake::pushFrame(kCardB, back);
    fake::pushFrame(kInitAccepted, 0);
    fake::pushFrame(kCardA, 0);
    fake::pushRead(fake::gone(), 0);

    const ConnectionSnapshot before = connectionSnapshot();
    const std::uint64_t cardsBefore = cardsAppended();
    const std::uint64_t events = readerEventCount();
    EXPECT_EQ(before.state, Connection::Closed);

    ASSERT_EQ(openMSRUsb(kProduct, kVendor), 0);
    ASSERT_TRUE(fake::waitUntil([] { return cardQueueSize() == 2; }));
    const ConnectionSnapshot during = connectionSnapshot();
    EXPECT_EQ(during.state, Connection::Connected);
    EXPECT_EQ(during.reconnects, before.reconnects + 1);
    // The last change (the return) came after card A and before card B.
    EXPECT_EQ(during.cardsBeforeChange, cardsBefore + 1);
    EXPECT_EQ(cardsAppended(), cardsBefore + 2);
    // Opened, gone, back, and two cards.
    EXPECT_EQ(readerEventCount(), events + 5);
    // Each change, with the cards before it.
    ASSERT_EQ(during.changes, before.changes + 3);
    const Connection states[] = {Connection::Connected, Connection::Searching, Connection::Connected};
    const std::uint64_t cards[] = {cardsBefore, cardsBefore + 1, cardsBefore + 1};
    for (std::uint64_t i = 0; i < 3; ++i) {
        ConnectionChange c;
        ASSERT_TRUE(connectionChange(before.changes + 1 + i, c));
        EXPECT_EQ(c.state, states[i]);
        EXPECT_EQ(c.cardsBefore, cards[i]);
    }

    EXPECT_EQ(closeMSRUsb(), 1);
    EXPECT_EQ(connectionSnapshot().state, Connection::Closed);
    EXPECT_EQ(readerEventCount(), events + 6);
    port::closeDevice(storedDeviceHandle());
    storeDeviceHandle(0);
}

// The loop's notes change nothing once the reader is closed: a loop that
// is still ending cannot make a closed reader look searching or back.
TEST_F(ReaderEvents, AClosedReaderStaysClosed) {
    noteReaderRunning(false, false);
    const std::uint64_t events = readerEventCount();
    const std::uint64_t reconnects = connectionSnapshot().reconnects;
    noteReaderGone();
    noteReaderFound();
    EXPECT_EQ(connectionSnapshot().state, Connection::Closed);
    EXPECT_EQ(connectionSnapshot().reconnects, reconnects);
    EXPECT_EQ(readerEventCount(), events);

    noteReaderRunning(true, false);  // opened while its handle was dropped already
    EXPECT_EQ(connectionSnapshot().state, Connection::Searching);
    noteReaderFound();
    EXPECT_EQ(connectionSnapshot().state, Connection::Connected);
    EXPECT_EQ(connectionSnapshot().reconnects, reconnects + 1);
    noteReaderRunning(false, true);
}

// A listener held while the reader comes and goes 12 times, a card before
// each loss: every change stays known with the cards before it as long as
// those cards wait in the queue; once they are taken only the last 16 are
// kept. An unknown change (0, one to come) is never known.
TEST_F(ReaderEvents, ChangesAreKeptWhileTheCardsBeforeThemWait) {
    clearCardQueue();
    noteReaderRunning(true, true);
    const std::uint64_t first = connectionSnapshot().changes + 1;
    const std::uint64_t cards = cardsAppended();
    constexpr int kCycles = 12;
    for (int i = 0; i < kCycles; ++i) {
        ASSERT_TRUE(appendCard(std::unique_ptr<CardRecord>(new CardRecord())));
        noteReaderGone();
        noteReaderFound();
    }
    // Three flaps with no card between them, then one more card.
    for (int i = 0; i < 3; ++i) {
        noteReaderGone();
        noteReaderFound();
    }
    ASSERT_TRUE(appendCard(std::unique_ptr<CardRecord>(new CardRecord())));
    const std::uint64_t last = connectionSnapshot().changes;
    ASSERT_EQ(last, first + 2 * kCycles + 6 - 1);
    for (std::uint64_t serial = first; serial <= last; ++serial) {
        SCOPED_TRACE(serial);
        const std::uint64_t n = serial - first;
        ConnectionChange c;
        ASSERT_TRUE(connectionChange(serial, c));
        EXPECT_EQ(c.state, n % 2 == 0 ? Connection::Searching : Connection::Connected);
        EXPECT_EQ(c.cardsBefore, cards + std::min<std::uint64_t>(n / 2 + 1, kCycles));
    }
    ConnectionChange c;
    EXPECT_FALSE(connectionChange(last + 1, c));
    EXPECT_FALSE(connectionChange(0, c));

    while (cardQueueSize() > 0) removeFrontCard();
    EXPECT_FALSE(connectionChange(first, c));
    EXPECT_FALSE(connectionChange(last - kConnectionChangesKept, c));
    EXPECT_TRUE(connectionChange(last - kConnectionChangesKept + 1, c));
    ASSERT_TRUE(connectionChange(last, c));
    EXPECT_EQ(c.state, Connection::Connected);
    noteReaderRunning(false, false);
}

// The wait: at once when the count has moved on from what the caller saw,
// else until the next event, whichever thread gives it; a track-4 record
// wakes it as a card does, but only a card counts as appended. (Real
// time: a missed wake-up would run the whole 30 s limit and return the
// count the waiter saw.)
TEST(ReaderEventWait, EndsAtOnceOrAtTheNextEventAndOtherwiseAtItsLimit) {
    const std::uint64_t seen = readerEventCount();
    EXPECT_EQ(awaitReaderEvent(seen - 1, 30000), seen);
    EXPECT_EQ(awaitReaderEvent(seen, 10), seen);  // nothing happened: the limit

    for (bool card : {true, false}) {
        SCOPED_TRACE(card ? "card" : "track 4");
        const std::uint64_t now = readerEventCount();
        const std::uint64_t cards = cardsAppended();
        std::atomic<std::uint64_t> woke{0};
        std::thread waiter([&] { woke = awaitReaderEvent(now, 30000); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (card) {
            ASSERT_TRUE(appendCard(std::unique_ptr<CardRecord>(new CardRecord())));
        } else {
            ASSERT_TRUE(appendTrack4(std::unique_ptr<Track4Record>(new Track4Record())));
        }
        const auto t0 = std::chrono::steady_clock::now();
        waiter.join();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
        EXPECT_EQ(woke.load(), now + 1);
        EXPECT_EQ(cardsAppended(), cards + (card ? 1 : 0));
    }
    clearCardQueue();
    while (removeFrontTrack4()) {
    }
}

// The take records the parser's result, or "not parsed" with parsing off;
// a take from an empty queue leaves the current card's.
TEST(LastParseResult, IsTheParsersForTheCardTaken) {
    struct Case {
        const char* track1;
        bool parsing;
        int result;
    };
    const Case cases[] = {
        {"%B4111111111111111^DOE/JOHN A^2812101123456789?", true, kTrack1Parsed},
        {"%B4111111111111111^DOE/JOHN A^2812101123456789?", false, kTrack1NotParsed},
        {"%B5555555555554444^ROE/JANE^2812?", true, kTrack1ShortFields},
        {"%A1234?", true, kTrack1NotFormatB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.track1);
        std::unique_ptr<CardRecord> record(new CardRecord());
        record->tracks[0].length = static_cast<std::int32_t>(std::strlen(c.track1));
        std::memcpy(record->tracks[0].data, c.track1, std::strlen(c.track1));
        ASSERT_TRUE(appendCard(std::move(record)));
        setParseDecodeData(c.parsing ? 1 : 0);
        getNewCard();
        EXPECT_EQ(lastParseResult(), c.result);
        getNewCard();  // the queue is empty: the current card stays
        EXPECT_EQ(lastParseResult(), c.result);
    }
    setParseDecodeData(0);
}

}  // namespace
}  // namespace quendrax
