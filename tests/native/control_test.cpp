#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/card_queue.h"
#include "common/reader_settings.h"
#include "common/reader_state.h"
#include "link/reader_init.h"
#include "link/reader_protocol.h"
#include "native/reader_control.h"
#include "tests/fake_port/fake_port_test.h"
#include "tests/native/reader_fixture.h"
#include "tests/support/golden_frames.h"

namespace quendrax {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kVendor = 0x0801;
constexpr int kProduct = 0x0002;
const Bytes kInitAccepted = golden::frame("init-accepted");
const Bytes kInitRefused = golden::frame("init-refused");
const Bytes kInitReport = golden::report("init-command", 9);
const Bytes kPollReport = golden::report("poll-decoded", 9);

fake::Device reader() {
    fake::Device d;
    d.vendorId = kVendor;
    d.productId = kProduct;
    return d;
}

// The open waits this long for the reader thread's init exchange: the
// write's limit, the two pauses and the read's limit.
constexpr std::uint32_t kInitWaitMs = 3000 + 100 + 50 + 3000;

// The notice waits of closes (3000 ms, then 500 after the abandon) and of
// opens waiting for a loop let go (3000 ms), without the opens' waits for
// the init and for a loop still held after that (in 100 ms steps).
std::vector<fake::Call> closeWaits() {
    std::vector<fake::Call> out;
    for (const fake::Call& c : fake::calls(fake::Op::WaitNotice)) {
        if (c.ms == 3000 || c.ms == 500) out.push_back(c);
    }
    return out;
}

std::vector<fake::Op> opsFrom(std::size_t first) {
    std::vector<fake::Op> out;
    const auto log = fake::calls();
    for (std::size_t i = first; i < log.size(); ++i) out.push_back(log[i].op);
    return out;
}

class ReaderControl : public OpenReaderTest {
protected:
    void SetUp() override {
        OpenReaderTest::SetUp();
        fake::addDevice(reader());
    }

    // Opens with an accepting reader and waits until the loop polls.
    port::DeviceHandle openRunning() {
        fake::pushFrame(kInitAccepted);
        EXPECT_EQ(openMSRUsb(kProduct, kVendor), 0);
        EXPECT_TRUE(fake::waitUntilParked());
        return storedDeviceHandle();
    }
};

TEST_F(ReaderControl, CloseWithoutAThreadReturnsZero) {
    EXPECT_EQ(closeMSRUsb(), 0);
    EXPECT_TRUE(fake::calls().empty());
}

TEST_F(ReaderControl, OpenWithBadIdsTouchesNoDevice) {
    for (const auto& ids : {std::pair<int, int>{0, kVendor}, {kProduct, -1}}) {
        storeDeviceHandle(0);
        EXPECT_EQ(openMSRUsb(ids.first, ids.second), 1);
        EXPECT_EQ(storedDeviceHandle(), port::kInvalidHandle);
        EXPECT_EQ(runningFlag(), 0);
        EXPECT_EQ(closeMSRUsb(), 0);
    }
    EXPECT_TRUE(fake::calls().empty());
}

TEST_F(ReaderControl, OpenWithoutAMatchingReader) {
    EXPECT_EQ(openMSRUsb(kProduct + 1, kVendor), 1);
    EXPECT_EQ(storedDeviceHandle(), port::kInvalidHandle);
    EXPECT_EQ(fake::openHandleCount(), 0u);
    EXPECT_TRUE(fake::calls(fake::Op::Write).empty());
    EXPECT_EQ(closeMSRUsb(), 0);
}

TEST_F(ReaderControl, OpenSendsInitThenPollsAndCloseEndsTheLoopInTime) {
    const port::DeviceHandle h = openRunning();
    EXPECT_EQ(runningFlag(), 1);
    EXPECT_EQ(fake::deviceOf(h), 0);
    EXPECT_EQ(fake::writtenReports(), (std::vector<Bytes>{kInitReport, kPollReport}));

    const std::uint64_t start = fake::now();
    EXPECT_EQ(closeMSRUsb(), 1);
    EXPECT_EQ(runningFlag(), 0);
    // The pending poll ran out within the 3000 ms wait: no abandon.
    const auto waits = closeWaits();
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_TRUE(waits[0].ok);
    EXPECT_EQ(waits[0].ms, 3000u);
    // Only the close's signal to the pauses between searches was raised.
    EXPECT_EQ(fake::calls(fake::Op::RaiseStop).size(), 1u);
    EXPECT_LE(fake::now() - start, 3000u);
    // After the loop ended nothing touched the device; it stays open and
    // stored.
    EXPECT_EQ(fake::writtenReports().size(), 2u);
    EXPECT_EQ(fake::calls().back().op, fake::Op::DestroyStop);
    EXPECT_EQ(storedDeviceHandle(), h);
    EXPECT_EQ(fake::openHandleCount(), 1u);
    EXPECT_EQ(closeMSRUsb(), 0);  // twice in a row
}

TEST_F(ReaderControl, ReaderThatDoesNotAnswerInitIsUsedAllTheSame) {
    struct Case {
        const char* name;
        std::function<void()> script;
        std::uint64_t initTakes;
    };
    const Case cases[] = {
        {"silent", [] {}, 3150},
        {"takes no output report", [] { fake::pushWrite(fake::WriteOutcome::NeverCompletes); }, 3000},
        {"answers without Y", [] { fake::pushFrame(kInitRefused); }, 150},
    };
    for (const Case& c : cases) {
        fake::reset();
        fake::setIdleReads(fake::IdleReads::Park);
        fake::addDevice(reader());
        storeDeviceHandle(0);
        c.script();

        EXPECT_EQ(openMSRUsb(kProduct, kVendor), 0) << c.name;
        ASSERT_TRUE(fake::waitUntilParked()) << c.name;
        const auto writes = fake::calls(fake::Op::Write);
        ASSERT_EQ(writes.size(), 2u) << c.name;
        EXPECT_EQ(writes[1].bytes, kPollReport) << c.name;
        EXPECT_EQ(writes[1].at, c.initTakes) << c.name;
        EXPECT_EQ(closeMSRUsb(), 1) << c.name;
    }
}

TEST_F(ReaderControl, CloseAbandonsALoopStuckInASilentRead) {
    fake::pushFrame(kInitAccepted);
    fake::pushRead(fake::block());
    ASSERT_EQ(openMSRUsb(kProduct, kVendor), 0);
    ASSERT_TRUE(fake::waitUntil([] { return fake::parkedBlocks() == 1; }));

    const std::size_t before = fake::calls().size();
    const std::uint64_t start = fake::now();
    EXPECT_EQ(closeMSRUsb(), 1);
    // 3000 ms for the notice, then the abandon ends the read at once.
    EXPECT_EQ(fake::now() - start, 3000u);
    const auto waits = closeWaits();
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_FALSE(waits[0].ok);
    EXPECT_EQ(waits[0].ms, 3000u);
    EXPECT_TRUE(waits[1].ok);
    EXPECT_EQ(waits[1].ms, 500u);
    // The closer's second wait may be logged anywhere among the loop's
    // last calls; leave the waits out.
    std::vector<fake::Op> after;
    for (fake::Op op : opsFrom(before)) {
        if (op != fake::Op::WaitNotice) after.push_back(op);
    }
    EXPECT_EQ(after, (std::vector<fake::Op>{fake::Op::RaiseStop, fake::Op::RaiseStop, fake::Op::Cancel,
                                            fake::Op::EndExchange, fake::Op::GiveNotice, fake::Op::DestroyNotice,
                                            fake::Op::DestroyNotice, fake::Op::DestroyStop, fake::Op::DestroyStop}));
    EXPECT_EQ(fake::liveStopSignals(), 0u);  // the thread was joined and its state released
}

// A write stuck in the kernel does not even end on the abandon: the thread
// is let go, and it must not act after the next open.
TEST_F(ReaderControl, ThreadThatCannotEndIsLetGoAndNeverActsAgain) {
    fake::pushFrame(kInitAccepted);
    fake::pushWrite(fake::WriteOutcome::Done);               // init
    fake::pushWrite(fake::WriteOutcome::BlockIgnoringStop);  // first poll
    ASSERT_EQ(openMSRUsb(kProduct, kVendor), 0);
    ASSERT_TRUE(fake::waitUntil([] { return fake::parkedBlocks() == 1; }));
    const port::DeviceHandle first = storedDeviceHandle();

    const std::uint64_t start = fake::now();
    EXPECT_EQ(closeMSRUsb(), 1);
    EXPECT_EQ(fake::now() - start, 3500u);
    EXPECT_EQ(fake::parkedBlocks(), 1u);
    EXPECT_EQ(runningFlag(), 0);

    // A new open waits 3000 ms for it, then runs a new loop while the old
    // thread is still stuck; the handle that thread may still be using is
    // not closed under it.
    fake::pushFrame(kInitAccepted);
    const std::uint64_t opening = fake::now();
    ASSERT_EQ(openMSRUsb(kProduct, kVendor), 0);
    const auto waits = closeWaits();
    ASSERT_EQ(waits.size(), 3u);
    EXPECT_EQ(waits[2].at, opening);
    EXPECT_EQ(waits[2].ms, 3000u);
    EXPECT_FALSE(waits[2].ok);
    const port::DeviceHandle second = storedDeviceHandle();
    ASSERT_NE(second, first);
    ASSERT_TRUE(fake::waitUntilParked());
    EXPECT_EQ(fake::deviceOf(first), 0);

    const std::size_t released = fake::calls().size();
    fake::releaseBlocked();
    // The old loop ends: its write is abandoned, and then the replaced
    // handle is closed for it. Nothing else happens on the old handle.
    ASSERT_TRUE(fake::waitUntil([] { return fake::liveStopSignals() == 2; }));
    const auto log = fake::calls();
    std::vector<fake::Op> afterRelease;
    for (std::size_t i = released; i < log.size(); ++i) {
        if (log[i].handle == first) afterRelease.push_back(log[i].op);
    }
    EXPECT_EQ(afterRelease, (std::vector<fake::Op>{fake::Op::Cancel, fake::Op::EndExchange, fake::Op::CloseDevice}));
    EXPECT_EQ(fake::deviceOf(first), -1);
    EXPECT_EQ(fake::openHandleCount(), 1u);

    // The new loop is the one reading the reader.
    fake::pushFrame({0x00, 0x02, 'x', 'Y'});
    ASSERT_TRUE(fake::waitUntil([] { return cardQueueSize() == 1; }));
    EXPECT_EQ(closeMSRUsb(), 1);
}

// A write the kernel holds for 5 s outlasts the close (3000 + 500 ms); the
// next open waits for that thread to end before it looks for the reader,
// so the reader's answer to the old write cannot reach the new loop.
TEST_F(ReaderControl, OpenWaitsForALoopThatWasLetGo) {
    fake::pushFrame(kInitAccepted);
    fake::pushWrite(fake::WriteOutcome::Done);  // init
    fake::pushStuckWrite(5000);                 // first poll
    ASSERT_EQ(openMSRUsb(kProduct, kVendor), 0);
    ASSERT_TRUE(fake::waitUntil([] { return fake::parkedBlocks() == 1; }));
    const port::DeviceHandle first = storedDeviceHandle();
    const std::uint64_t stuckAt = fake::calls(fake::Op::Write).back().at;

    EXPECT_EQ(closeMSRUsb(), 1);
    EXPECT_EQ(fake::now() - stuckAt, 3500u);
    EXPECT_EQ(fake::parkedBlocks(), 1u);

    fake::pushFrame(kInitAccepted);
    ASSERT_EQ(openMSRUsb(kProduct, kVendor), 0);
    ASSERT_TRUE(fake::waitUntilParked());

    // The old loop's write ended at 5000 ms, the loop ended, and only then
    // was the reader looked for again.
    const auto log = fake::calls();
    std::size_t oldEnded = 0, search = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].op == fake::Op::GiveNotice && oldEnded == 0) oldEnded = i;
        if (log[i].op == fake::Op::BeginEnumeration) search = i;
    }
    ASSERT_GT(oldEnded, 0u);
    EXPECT_LT(oldEnded, search);
    EXPECT_EQ(log[search].at, stuckAt + 5000);
    const auto waits = closeWaits();
    ASSERT_EQ(waits.size(), 3u);
    EXPECT_TRUE(waits[2].ok);
    // The old handle is closed (by the open or by the old thread, whichever
    // came last) and the new loop alone polls.
    ASSERT_TRUE(fake::waitUntil([&] { return fake::deviceOf(first) == -1; }));
    EXPECT_EQ(fake::openHandleCount(), 1u);
    ASSERT_TRUE(fake::waitUntil([] { return fake::liveStopSignals() == 2; }));
    EXPECT_EQ(closeMSRUsb(), 1);
}

// A poll write held past the close (3500 ms) and the open's wait for it
// (3000 ms more), as a kernel may hold it: the open waits it out within
// its wait for the init, and the reader's answer to that poll (which the
// new handle receives too) is read and its card queued before the new
// init, which would otherwise take it for its own answer.
TEST_F(ReaderControl, ACardAnsweredToTheHeldPollOfALoopLetGoIsQueued) {
    fake::pushFrame(kInitAccepted);
    fake::pushWrite(fake::WriteOutcome::Done);  // init
    fake::pushStuckWrite(8000);                 // first poll
    ASSERT_EQ(openMSRUsb(kProduct, kVendor), 0);
    ASSERT_TRUE(fake::waitUntil([] { return fake::parkedBlocks() == 1; }));
    const std::uint64_t stuckAt = fake::calls(fake::Op::Write).back().at;
    EXPECT_EQ(closeMSRUsb(), 1);
    EXPECT_EQ(fake::parkedBlocks(), 1u);

    // What the reader says once the held poll reaches it, then its answer
    // to the new init.
    fake::pushFrame(golden::frame("card-decoded"));
    fake::pushFrame(kInitAccepted);
    const std::uint64_t opening = fake::now();
    ASSERT_EQ(openMSRUsb(kProduct, kVendor), 0);
    EXPECT_LE(fake::now() - opening, 3000u + kInitWaitMs) << "the open's bound";
    ASSERT_TRUE(fake::waitUntilParked());
    // The new init went out after the held write had ended.
    const auto writes = fake::calls(fake::Op::Write);
    ASSERT_GE(writes.size(), 3u);
    EXPECT_GE(writes[2].at, stuckAt + 8000);
    EXPECT_EQ(fake::writtenReports()[2], kInitReport);
    ASSERT_EQ(cardQueueSize(), 1u);
    std::unique_ptr<CardRecord> card = removeFrontCard();
    const std::string track2 = ";4111111111111111=2512101?";
    ASSERT_EQ(card->tracks[1].length, static_cast<std::int32_t>(track2.size()))
        << "not the card answered to the held poll";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(card->tracks[1].data), track2.size()), track2);
    EXPECT_EQ(closeMSRUsb(), 1);
    clearCardQueue();
}

TEST_F(ReaderControl, OpenWhileRunningClosesTheLoopFirst) {
    const port::DeviceHandle first = openRunning();
    fake::pushFrame(kInitAccepted);
    EXPECT_EQ(openMSRUsb(kProduct, kVendor), 0);
    ASSERT_TRUE(fake::waitUntilParked());
    const port::DeviceHandle second = storedDeviceHandle();

    // The first loop had ended (its notice given) before the reader was
    // looked for again, and its handle was closed when replaced.
    const auto log = fake::calls();
    std::size_t given = 0, secondSearch = 0, enumerations = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].op == fake::Op::GiveNotice && given == 0) given = i;
        if (log[i].op == fake::Op::BeginEnumeration && ++enumerations == 2) secondSearch = i;
    }
    EXPECT_GT(given, 0u);
    EXPECT_LT(given, secondSearch);
    EXPECT_NE(first, second);
    EXPECT_EQ(fake::deviceOf(first), -1);
    EXPECT_EQ(fake::openHandleCount(), 1u);
    EXPECT_EQ(fake::liveStopSignals(), 2u);  // one loop: its stop and closing signals
    EXPECT_EQ(closeMSRUsb(), 1);
}

TEST_F(ReaderControl, ReplacedHandleIsClosedOnTheNextOpen) {
    const port::DeviceHandle first = openRunning();
    EXPECT_EQ(closeMSRUsb(), 1);
    EXPECT_EQ(fake::deviceOf(first), 0);  // still open after close

    fake::pushFrame(kInitAccepted);
    EXPECT_EQ(openMSRUsb(kProduct, kVendor), 0);
    EXPECT_EQ(fake::deviceOf(first), -1);
    EXPECT_EQ(fake::openHandleCount(), 1u);
    EXPECT_EQ(closeMSRUsb(), 1);

    // A reopen that finds nothing stores the invalid handle and closes the
    // one it replaces.
    const port::DeviceHandle second = storedDeviceHandle();
    EXPECT_EQ(openMSRUsb(kProduct, kVendor + 1), 1);
    EXPECT_EQ(storedDeviceHandle(), port::kInvalidHandle);
    EXPECT_EQ(fake::deviceOf(second), -1);
    EXPECT_EQ(fake::openHandleCount(), 0u);
}

TEST_F(ReaderControl, QueuedCardsSurviveClose) {
    openRunning();
    fake::pushFrame({0x00, 0x02, 'x', 'Y'});
    fake::pushFrame({0x00, 0x02, 'x', 'Y'});
    ASSERT_TRUE(fake::waitUntilParked());
    ASSERT_EQ(closeMSRUsb(), 1);
    EXPECT_EQ(cardQueueSize(), 2u);
    EXPECT_EQ(deviceEnable(), 1);
    EXPECT_TRUE(removeFrontCard() != nullptr);
}

// Without a loop to read it, the reader is reported as not opened: no
// running flag, no handle kept, nothing left behind.
TEST_F(ReaderControl, LoopThatCannotBeStartedIsReportedAsNotOpened) {
    struct Case {
        const char* name;
        std::function<void(bool)> fail;
    };
    const Case cases[] = {
        {"stop signal", [](bool on) { fake::failStopSignalCreation(on); }},
        {"notice", [](bool on) { fake::failNoticeCreation(on); }},
    };
    for (const Case& c : cases) {
        fake::pushFrame(kInitAccepted);
        c.fail(true);
        EXPECT_EQ(openMSRUsb(kProduct, kVendor), 1) << c.name;
        c.fail(false);
        EXPECT_EQ(runningFlag(), 0) << c.name;
        EXPECT_EQ(storedDeviceHandle(), port::kInvalidHandle) << c.name;
        EXPECT_EQ(fake::openHandleCount(), 0u) << c.name;
        EXPECT_EQ(fake::liveStopSignals(), 0u) << c.name;
        EXPECT_EQ(fake::liveNotices(), 0u) << c.name;
        EXPECT_EQ(closeMSRUsb(), 0) << c.name;
    }
}

// Thread creation fails when the default thread stack cannot be mapped.
TEST_F(ReaderControl, ThreadCreationFailureIsReportedAsNotOpened) {
#if !defined(__GLIBC__)
    GTEST_SKIP() << "needs glibc's default thread attributes";
#else
    pthread_attr_t saved;
    pthread_attr_t huge;
    ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
    ASSERT_EQ(pthread_getattr_default_np(&huge), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&huge, std::size_t{1} << 46), 0);
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);

    fake::pushFrame(kInitAccepted);
    const std::int32_t result = openMSRUsb(kProduct, kVendor);
    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&saved);
    if (result == 0) {
        closeMSRUsb();
        GTEST_SKIP() << "a thread with a 64 TiB stack could be created here";
    }

    EXPECT_EQ(result, 1);
    EXPECT_EQ(runningFlag(), 0);
    EXPECT_EQ(storedDeviceHandle(), port::kInvalidHandle);
    EXPECT_EQ(fake::openHandleCount(), 0u);
    EXPECT_EQ(fake::liveStopSignals(), 0u);
    EXPECT_EQ(closeMSRUsb(), 0);

    // And the next open works.
    openRunning();
    EXPECT_EQ(closeMSRUsb(), 1);
#endif
}

// An open inside a long init exchange (a reader that holds its answer,
// or declares 65535 bytes) does not hold a close up: the close ends the
// exchange at once; the open then starts its loop, which ends at once, and
// the close joins it.
TEST_F(ReaderControl, CloseDuringALongInitEndsItAtOnce) {
    fake::pushRead(fake::block());  // the init's answer never comes
    std::int32_t opened = -1;
    std::thread opener([&opened] { opened = openMSRUsb(kProduct, kVendor); });
    ASSERT_TRUE(fake::waitUntil([] { return fake::parkedBlocks() == 1; }));
    const std::uint64_t start = fake::now();
    EXPECT_EQ(closeMSRUsb(), 1);
    opener.join();
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(runningFlag(), 0);
    EXPECT_LT(fake::now() - start, 3000u);
    // The close's signals, raised once by its stop of the open and once
    // more as it closes.
    EXPECT_EQ(fake::calls(fake::Op::RaiseStop).size(), 3u);
    // No poll was ever written: the loop started stopped.
    EXPECT_EQ(fake::writtenReports(), (std::vector<Bytes>{kInitReport}));
    EXPECT_EQ(fake::liveStopSignals(), 0u);
    EXPECT_EQ(closeMSRUsb(), 0);
}

// The init goes out on the reader thread, so an open whose init write is
// held in the kernel (12 s here, longer than any limit) returns when the
// init exchange's bounds have run out, and a close then lets that thread
// go as it lets any stuck loop go. The next open waits for it to end.
TEST_F(ReaderControl, OpenReturnsWithinTheInitBoundsWhenItsWriteIsHeld) {
    fake::pushStuckWrite(12000);  // init
    const std::uint64_t start = fake::now();
    EXPECT_EQ(openMSRUsb(kProduct, kVendor), 0);
    EXPECT_EQ(fake::now() - start, kInitWaitMs);
    EXPECT_EQ(runningFlag(), 1);
    EXPECT_EQ(fake::parkedBlocks(), 1u);

    const std::uint64_t closing = fake::now();
    EXPECT_EQ(closeMSRUsb(), 1);
    EXPECT_EQ(fake::now() - closing, 3000u + 500u);
    EXPECT_EQ(fake::parkedBlocks(), 1u) << "the thread was let go";

    // The held write ends at 12 s; the thread, stopped, sends nothing more.
    fake::pushFrame(kInitAccepted);
    ASSERT_EQ(openMSRUsb(kProduct, kVendor), 0);
    ASSERT_TRUE(fake::waitUntilParked());
    EXPECT_EQ(fake::calls(fake::Op::BeginEnumeration).back().at, start + 12000);
    const auto writes = fake::writtenReports();
    EXPECT_EQ(writes, (std::vector<Bytes>{kInitReport, kInitReport, kPollReport}));
    ASSERT_TRUE(fake::waitUntil([] { return fake::liveStopSignals() == 2; }));
    EXPECT_EQ(closeMSRUsb(), 1);
}

// A close while an open waits for an init whose write the kernel holds:
// the open returns at once, and the close lets the thread go within its
// own bound (3000 ms, then 500 after the abandon).
TEST_F(ReaderControl, CloseWhileTheOpenWaitsForAHeldInitReturnsWithinItsBound) {
    fake::pushStuckWrite(12000);  // init
    std::int32_t opened = -1;
    std::thread opener([&opened] { opened = openMSRUsb(kProduct, kVendor); });
    ASSERT_TRUE(fake::waitUntil([] { return fake::parkedBlocks() == 1; }));
    const std::uint64_t start = fake::now();
    EXPECT_EQ(closeMSRUsb(), 1);
    EXPECT_LE(fake::now() - start, 3000u + 500u);
    opener.join();
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(runningFlag(), 0);
    EXPECT_EQ(fake::writtenReports(), (std::vector<Bytes>{kInitReport}));
    // The let-go thread ends when the write comes back, and sends nothing;
    // the next open's loop alone polls.
    fake::releaseBlocked();
    fake::pushFrame(kInitAccepted);
    ASSERT_EQ(openMSRUsb(kProduct, kVendor), 0);
    ASSERT_TRUE(fake::waitUntilParked());
    ASSERT_TRUE(fake::waitUntil([] { return fake::liveStopSignals() == 2; }));
    EXPECT_EQ(fake::writtenReports(), (std::vector<Bytes>{kInitReport, kInitReport, kPollReport}));
    EXPECT_EQ(closeMSRUsb(), 1);
}

TEST_F(ReaderControl, InitReaderResults) {
    EXPECT_EQ(initReader(0, nullptr), -1);
    EXPECT_EQ(initReader(port::kInvalidHandle, nullptr), -1);
    EXPECT_TRUE(fake::calls().empty());

    const port::DeviceHandle h = fake::openDirect(0);
    struct Case {
        const char* name;
        std::function<void()> script;
        int result;
    };
    const Case cases[] = {
        {"accepted", [] { fake::pushFrame(kInitAccepted); }, 0},
        {"refused", [] { fake::pushFrame(kInitRefused); }, -2},
        {"Y elsewhere",
         [] {
             fake::pushFrame({0x00, 0x02, 'Y', 0x00});
         },
         -2},
        {"frame of 2",
         [] {
             fake::pushFrame({0x00, 0x00});
         },
         -2},
        {"silent", [] { fake::pushRead(fake::silence()); }, -8},
        {"no write", [] { fake::pushWrite(fake::WriteOutcome::NeverCompletes); }, -7},
        {"31-byte frame",
         [] {
             fake::pushFrame(Bytes{0x00, 29, 0x31, 'Y', 1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                   13,   14, 15,   16,  17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27});
         },
         -8},
        {"caps", [] { fake::modifyDevice(0, [](fake::Device& d) { d.beginStatus = port::BeginStatus::CapsFailed; }); },
         -5},
    };
    for (const Case& c : cases) {
        c.script();
        EXPECT_EQ(initReader(h, nullptr), c.result) << c.name;
    }
    const auto writes = fake::writtenReports();
    EXPECT_EQ(writes.size(), 7u);
    for (const Bytes& w : writes) EXPECT_EQ(w, kInitReport);
}

}  // namespace
}  // namespace quendrax
