/*
 * Checks the polling loop by what it writes to a scripted fake reader, what it leaves in the card
 * and track 4 queues, and which port calls it makes. A test pushes its answers first, then starts
 * the loop on a second thread and waits until the script is used up or a given call count is
 * reached before it looks at results. Settings, queues, running flag and stored handle are
 * process-wide, so the fixture sets them before each test. Tests that run several rounds reset the
 * fake and add a device again between them, because the call log is compared exactly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/card_queue.h"
#include "acquisition/reader_loop.h"
#include "common/reader_settings.h"
#include "common/reader_state.h"
#include "link/reader_protocol.h"
#include "tests/fake_port/fake_port_test.h"
#include "tests/fake_port/fake_secure_memory.h"
#include "tests/support/golden_frames.h"
#include "tests/support/poll_frames.h"

namespace quendrax {
namespace {

using test::Bytes;
using test::decodedCard;
using test::frame;
using test::rawCard;
using test::text;

// The three tracks are 45, 26 and 12 characters, 83 together, so a card carrying them does not fit
// one 64-byte report.
const Bytes kTrack1 = text("%B4111111111111111^DOE/JOHN^2512101123456789?");
const Bytes kTrack2 = text(";4111111111111111=2512101?");
const Bytes kTrack3 = text(";0123456789?");
const Bytes kNoCard = golden::frame("no-card");
const Bytes kDiscardAnswer = golden::frame("discard-done");

// The expected writes: the decoded poll while DecodeData is 1, the raw poll while it is 0, and the
// discard after a card read with the device disabled.
const Bytes kPollDecoded = golden::report("poll-decoded", 9);
const Bytes kPollRaw = golden::report("poll-raw", 9);
const Bytes kDiscard = golden::report("discard-command", 9);

// Copies just the counted bytes; what lies beyond the length is compared separately where a test
// cares about it.
Bytes slot(const TrackSlot& t) { return Bytes(t.data, t.data + t.length); }

// Runs readerLoop on a thread of its own against the fake reader until it
// has used up its script (it then sits in a read that gets no answer).
class ReaderLoop : public fake::FakePortTest {
protected:
    void SetUp() override {
        FakePortTest::SetUp();
        // Once the script is empty the next read parks, which is the state runScript waits for.
        fake::setIdleReads(fake::IdleReads::Park);
        fake::addDevice(fake::Device{});
        handle_ = fake::openDirect(0);
        // readerLoop takes no handle; it works on the stored one.
        storeDeviceHandle(handle_);
        setDeviceEnable(1);
        setTracksToRead(7);
        setDecodeData(1);
        clearCardQueue();
        // Track 4 records have a queue of their own; removing from it gives null once it is empty,
        // which ends this loop.
        while (removeFrontTrack4()) {
        }
    }

    void TearDown() override {
        // The loop must have ended before the base class takes the fake down, and destroying a
        // joinable std::thread would end the process. Tests that join the thread themselves skip
        // this.
        if (thread_.joinable()) stopLoop();
        storeDeviceHandle(0);
        setRunningFlag(0);
        FakePortTest::TearDown();
    }

    void startLoop() {
        stop_ = port::createStopSignal();
        ended_ = port::createNotice();
        // Set before the thread starts, since the loop returns at once when the flag is not 1.
        setRunningFlag(1);
        thread_ = std::thread([this] { result_ = readerLoop(ids_, stop_, ended_); });
    }

    // Starts the loop and waits until every scripted answer is used.
    void runScript() {
        startLoop();
        ASSERT_TRUE(fake::waitUntilParked());
    }

    // Clearing the flag alone would not wake a loop parked in a read; the stop signal does. The
    // notice and the signal are destroyed after the join because the loop uses them until it ends.
    // The join also makes result_ readable here.
    void stopLoop() {
        setRunningFlag(0);
        port::raiseStopSignal(stop_);
        thread_.join();
        EXPECT_EQ(result_, 0);
        // Counts from the last fake::reset, so a test that stops the loop more than once has to
        // reset in between.
        EXPECT_EQ(fake::calls(fake::Op::GiveNotice).size(), 1u);
        port::destroyNotice(ended_);
        port::destroyStopSignal(stop_);
    }

    ReaderIds ids_;  // none: a gone reader is not found again
    port::DeviceHandle handle_ = port::kInvalidHandle;
    port::StopSignal* stop_ = nullptr;
    port::Notice* ended_ = nullptr;
    std::thread thread_;
    // Starts at -1 so that the 0 expected later can come only from the loop having returned.
    int result_ = -1;
};

TEST_F(ReaderLoop, CardWhileDisabledIsDroppedWithExactlyOneDiscard) {
    // Of the flag's values only 1 enables: 2 and 0xFF drop the card just as 0 does.
    for (std::uint8_t enable : {0, 2, 0xFF}) {
        setDeviceEnable(enable);
        fake::pushFrame(decodedCard(kTrack1, kTrack2, kTrack3));
        fake::pushFrame(kDiscardAnswer);
        runScript();

        // Two scripted answers give three writes: the poll that reads the card, the discard, and
        // the next poll, whose read parks.
        EXPECT_EQ(fake::writtenReports(), (std::vector<Bytes>{kPollDecoded, kDiscard, kPollDecoded})) << int(enable);
        EXPECT_EQ(cardQueueSize(), 0u);
        stopLoop();
        fake::reset();
        fake::setIdleReads(fake::IdleReads::Park);
        fake::addDevice(fake::Device{});
        storeDeviceHandle(fake::openDirect(0));
    }
}

// An unanswered discard is not repeated: the loop goes back to polling, and the card stays
// dropped.
TEST_F(ReaderLoop, DiscardIsSentEvenWhenItsExchangeFails) {
    setDeviceEnable(0);
    fake::pushFrame(decodedCard(kTrack1, {}, {}));
    fake::pushRead(fake::silence());  // the discard gets no answer
    runScript();
    EXPECT_EQ(fake::writtenReports(), (std::vector<Bytes>{kPollDecoded, kDiscard, kPollDecoded}));
    EXPECT_EQ(cardQueueSize(), 0u);
}

TEST_F(ReaderLoop, TracksToReadSelectsTheTracksKept) {
    const std::int32_t masks[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, -1};
    for (std::int32_t mask : masks) {
        setTracksToRead(mask);
        fake::pushFrame(decodedCard(kTrack1, kTrack2, kTrack3));
        runScript();
        stopLoop();

        // The card is queued even when the mask keeps none of its tracks. Removing it below leaves
        // the queue empty for the next mask.
        ASSERT_EQ(cardQueueSize(), 1u) << mask;
        const std::unique_ptr<CardRecord> card = removeFrontCard();
        const Bytes tracks[3] = {kTrack1, kTrack2, kTrack3};
        for (int t = 0; t < 3; ++t) {
            // For mask 5 (binary 101) t = 0 and t = 2 are kept. Mask 8 has none of the three low
            // bits and keeps nothing; -1 has them all.
            const bool kept = (mask & (1 << t)) != 0;
            EXPECT_EQ(slot(card->tracks[t]), kept ? tracks[t] : Bytes{}) << mask << " track " << t + 1;
            // Zero beyond the length, for kept and cleared tracks alike.
            const std::size_t len = static_cast<std::size_t>(card->tracks[t].length);
            EXPECT_EQ(Bytes(card->tracks[t].data + len, card->tracks[t].data + kTrackCapacity),
                      Bytes(kTrackCapacity - len, 0));
        }
        // No discard with DeviceEnable on.
        EXPECT_EQ(fake::writtenReports(), (std::vector<Bytes>{kPollDecoded, kPollDecoded}));
        fake::reset();
        fake::setIdleReads(fake::IdleReads::Park);
        fake::addDevice(fake::Device{});
        storeDeviceHandle(fake::openDirect(0));
    }
}

TEST_F(ReaderLoop, Track4IsQueuedWhateverTheSettings) {
    setDeviceEnable(0);
    setTracksToRead(0);
    const Bytes data = golden::entry("track4").text("data");
    fake::pushFrame(golden::frame("track4"));        // N = 12
    fake::pushFrame(golden::frame("track4-empty"));  // N = 5: empty track 4
    runScript();

    EXPECT_EQ(fake::writtenReports(), (std::vector<Bytes>{kPollDecoded, kPollDecoded, kPollDecoded}));
    ASSERT_EQ(track4QueueSize(), 2u);
    const auto first = removeFrontTrack4();
    EXPECT_EQ(Bytes(first->data, first->data + first->length), data);
    // An empty track 4 frame has N = 5, so N = 12 leaves 12 - 5 = 7 data bytes; the rest of the
    // slot must be zero.
    EXPECT_EQ(Bytes(first->data + first->length, first->data + kTrackCapacity), Bytes(kTrackCapacity - 7, 0));
    EXPECT_EQ(removeFrontTrack4()->length, 0);
    EXPECT_EQ(cardQueueSize(), 0u);
}

TEST_F(ReaderLoop, AnswerWithoutYQueuesAndSendsNothing) {
    // With the device disabled, an answer wrongly taken for a card would show up as a discard
    // among the writes.
    setDeviceEnable(0);
    fake::pushFrame(kNoCard);
    fake::pushFrame(frame('a', 'N', {0x00, 0x41}));
    runScript();
    EXPECT_EQ(fake::writtenReports(), (std::vector<Bytes>{kPollDecoded, kPollDecoded, kPollDecoded}));
    EXPECT_EQ(cardQueueSize(), 0u);
    EXPECT_EQ(track4QueueSize(), 0u);
}

TEST_F(ReaderLoop, FourByteYFrameQueuesAnEmptyCard) {
    // The first two bytes are the length, high byte first: 0x0002 announces the two bytes that
    // follow, so the frame is complete without any track data.
    fake::pushFrame({0x00, 0x02, 'x', 'Y'});
    runScript();
    ASSERT_EQ(cardQueueSize(), 1u);
    const auto card = removeFrontCard();
    for (const TrackSlot& t : card->tracks) {
        EXPECT_EQ(t.length, 0);
        EXPECT_EQ(Bytes(t.data, t.data + kTrackCapacity), Bytes(kTrackCapacity, 0));
    }
}

TEST_F(ReaderLoop, DecodingOffPollsForAndReadsTheRawLayout) {
    // The one setting picks both the poll command and the layout the answer is read by, so the
    // scripted card has to be a raw one.
    setDecodeData(0);
    fake::pushFrame(rawCard(kTrack1, kTrack2, kTrack3));
    runScript();
    EXPECT_EQ(fake::writtenReports(), (std::vector<Bytes>{kPollRaw, kPollRaw}));
    ASSERT_EQ(cardQueueSize(), 1u);
    const auto card = removeFrontCard();
    EXPECT_EQ(slot(card->tracks[0]), kTrack1);
    EXPECT_EQ(slot(card->tracks[1]), kTrack2);
    EXPECT_EQ(slot(card->tracks[2]), kTrack3);
}

TEST_F(ReaderLoop, CardsAreQueuedInTheOrderRead) {
    fake::pushFrame(decodedCard(text("%A1?"), {}, {}));
    fake::pushFrame(kNoCard);
    fake::pushFrame(decodedCard(text("%A2?"), {}, {}));
    // Neither the no-card answer nor a read that runs out may lose or reorder the cards around it.
    fake::pushRead(fake::silence());
    fake::pushFrame(decodedCard(text("%A3?"), {}, {}));
    runScript();
    ASSERT_EQ(cardQueueSize(), 3u);
    for (const char* expected : {"%A1?", "%A2?", "%A3?"}) {
        EXPECT_EQ(slot(removeFrontCard()->tracks[0]), text(expected));
    }
}

TEST_F(ReaderLoop, FailedReadIsFollowedAtOnceByTheNextPoll) {
    fake::pushRead(fake::silence());
    runScript();
    // Second poll's write starts when the first exchange's read ran out:
    // no pause of the loop's own in between.
    const auto writes = fake::calls(fake::Op::Write);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].at, 0u);
    // 3150 ms is the exchange's two pauses, 100 and 50 ms, plus the 3000 ms read limit; the fake's
    // write takes no time.
    EXPECT_EQ(writes[1].at, 3150u);
}

// Without a handle the loop searches for the reader every 500 ms (here it
// has no IDs to find one by); exchanges that fail before writing are
// followed by a 100 ms pause.
TEST_F(ReaderLoop, NoSpinningWithoutADeviceOrWhenExchangesFailBeforeWriting) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::uint32_t pause;
    };
    const Case cases[] = {
        {"invalid handle", [] { storeDeviceHandle(port::kInvalidHandle); }, 500},
        {"null handle", [] { storeDeviceHandle(0); }, 500},
        {"caps", [] { fake::modifyDevice(0, [](fake::Device& d) { d.beginStatus = port::BeginStatus::CapsFailed; }); },
         100},
        {"prepare", [] { fake::modifyDevice(0, [](fake::Device& d) { d.prepareSucceeds = false; }); }, 100},
    };
    for (const Case& c : cases) {
        c.setup();
        startLoop();
        // Three pauses show that the loop keeps retrying and waits between the attempts.
        ASSERT_TRUE(fake::waitUntil([] { return fake::calls(fake::Op::Pause).size() >= 3; })) << c.name;
        stopLoop();
        EXPECT_TRUE(fake::calls(fake::Op::Write).empty()) << c.name;
        for (const fake::Call& p : fake::calls(fake::Op::Pause)) EXPECT_EQ(p.ms, c.pause) << c.name;
        fake::reset();
        fake::setIdleReads(fake::IdleReads::Park);
        fake::addDevice(fake::Device{});
        storeDeviceHandle(fake::openDirect(0));
    }
}

TEST_F(ReaderLoop, EndsAtOnceWhenNotRunningOrStopped) {
    for (std::int32_t flag : {0, 2, -1}) {
        stop_ = port::createStopSignal();
        setRunningFlag(flag);
        // Runs on the test's own thread, so a loop that failed to end would hang here. It is given
        // no notice, which the loop accepts.
        EXPECT_EQ(readerLoop(ReaderIds{}, stop_, nullptr), 0);
        port::destroyStopSignal(stop_);
    }
    stop_ = port::createStopSignal();
    port::raiseStopSignal(stop_);
    setRunningFlag(1);
    EXPECT_EQ(readerLoop(ReaderIds{}, stop_, nullptr), 0);
    port::destroyStopSignal(stop_);
    EXPECT_TRUE(fake::calls(fake::Op::BeginExchange).empty());
    EXPECT_TRUE(fake::calls(fake::Op::Pause).empty());
}

// Once its stop signal is raised the loop queues nothing and touches the
// device no more, even with the running flag still 1: a card whose frame
// was under way is not queued.
TEST_F(ReaderLoop, RaisedStopSignalEndsTheLoopWithoutQueueing) {
    const Bytes card = decodedCard(kTrack1, kTrack2, kTrack3);  // two 64-byte reports
    // Index 0 stays zero, ahead of the 64 frame bytes. The frame's second report is replaced by a
    // blocking read, which holds the loop in the middle of the card.
    Bytes first(65, 0);
    std::copy(card.begin(), card.begin() + 64, first.begin() + 1);
    fake::pushRead(fake::report(first));
    fake::pushRead(fake::block());
    startLoop();
    ASSERT_TRUE(fake::waitUntil([] { return fake::parkedBlocks() == 1; }));

    port::raiseStopSignal(stop_);
    thread_.join();
    EXPECT_EQ(cardQueueSize(), 0u);
    const auto log = fake::calls();
    // The raise above is itself in the log, so the search for it ends.
    std::size_t raised = 0;
    while (log[raised].op != fake::Op::RaiseStop) ++raised;
    std::vector<fake::Op> after;
    for (std::size_t i = raised + 1; i < log.size(); ++i) after.push_back(log[i].op);
    EXPECT_EQ(after, (std::vector<fake::Op>{fake::Op::Cancel, fake::Op::EndExchange, fake::Op::GiveNotice}));
    // The flag was never cleared, so the signal alone ended the loop.
    EXPECT_EQ(runningFlag(), 1);
    port::destroyNotice(ended_);
    port::destroyStopSignal(stop_);
}

TEST_F(ReaderLoop, CardCompletedAsTheStopSignalIsRaisedIsNotQueued) {
    Bytes card(65, 0);
    const Bytes f = decodedCard(text("%A?"), {}, {});
    std::copy(f.begin(), f.end(), card.begin() + 1);
    // The script raises the signal as it delivers the whole frame. The loop then holds a complete
    // card and has to look at the signal before it queues.
    fake::pushRead(fake::reportThenStop(card));
    startLoop();
    thread_.join();

    EXPECT_EQ(cardQueueSize(), 0u);
    EXPECT_EQ(fake::writtenReports().size(), 1u);
    EXPECT_EQ(fake::calls().back().op, fake::Op::GiveNotice);
    port::destroyNotice(ended_);
    port::destroyStopSignal(stop_);
}

TEST_F(ReaderLoop, RecordThatCannotBeAllocatedIsDroppedWhole) {
    fake::pushFrame(decodedCard(text("%LOST?"), {}, {}));
    fake::pushFrame(decodedCard(text("%KEPT?"), {}, {}));
    fake::pushFrame(frame('a', 'Y', {0x00, 'L'}));
    fake::pushFrame(frame('a', 'Y', {0x00, 'K'}));
    // Records come from the seam's dump-excluded storage, which the fake
    // makes fail once for each record size.
    fake::failExcludedAllocations(sizeof(CardRecord), 1);
    // The first card and the first track 4 record each meet one failure, and the second of each
    // kind succeeds. Four frames and the parked poll make the five writes expected below.
    fake::failExcludedAllocations(sizeof(Track4Record), 1);
    runScript();
    EXPECT_EQ(fake::excludedFailuresLeft(sizeof(CardRecord)), 0);
    EXPECT_EQ(fake::excludedFailuresLeft(sizeof(Track4Record)), 0);

    // The loop went on polling after each failure and queued only whole
    // records.
    EXPECT_EQ(fake::calls(fake::Op::Write).size(), 5u);
    ASSERT_EQ(cardQueueSize(), 1u);
    EXPECT_EQ(slot(removeFrontCard()->tracks[0]), text("%KEPT?"));
    ASSERT_EQ(track4QueueSize(), 1u);
    const auto t4 = removeFrontTrack4();
    EXPECT_EQ(Bytes(t4->data, t4->data + t4->length), text("K"));
}

}  // namespace
}  // namespace quendrax
