// The fake port's call counts and log trimming, as a reader loop kept
// across many runs uses them: counts that survive clearLog(), and a read
// parked on another thread while its log entry is dropped.
#include <gtest/gtest.h>

#include <thread>

#include "tests/fake_port/fake_port.h"
#include "tests/fake_port/fake_port_test.h"

namespace quendrax::fake {
namespace {

class FakePortLog : public FakePortTest {};

port::ExchangeIo* begin(port::DeviceHandle h) {
    port::ExchangeIo* io = nullptr;
    port::ReportLengths lengths;
    EXPECT_EQ(port::beginExchange(h, nullptr, io, lengths), port::BeginStatus::Ok);
    return io;
}

TEST_F(FakePortLog, CountsGoOnAcrossClearLogWhileTheLogStartsAgain) {
    addDevice(Device{});
    const port::DeviceHandle h = openDirect(0);
    pushFrame({0x00, 0x02, 0x41, 0x4E});
    port::ExchangeIo* io = begin(h);
    const std::uint8_t report[9] = {0x00, 0x00, 0x02, 0x41};
    std::uint8_t in[65] = {};
    std::size_t got = 0;
    EXPECT_EQ(port::writeReport(io, report, sizeof report, 3000), port::WaitStatus::Done);
    EXPECT_EQ(port::readReport(io, in, sizeof in, 3000, got), port::WaitStatus::Done);
    EXPECT_EQ(callCount(Op::Write), 1u);
    EXPECT_EQ(callCount(Op::Read), 1u);

    clearLog();
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(port::readReport(io, in, sizeof in, 3000, got), port::WaitStatus::TimedOut);  // the script is empty
    port::endExchange(io);

    EXPECT_EQ(callCount(Op::Write), 1u);
    EXPECT_EQ(callCount(Op::Read), 2u);
    EXPECT_EQ(callCount(Op::Cancel), 1u);  // the timed-out read's
    const std::vector<Call> log = calls();
    ASSERT_EQ(log.size(), 3u);  // read, its cancel, end of the exchange
    EXPECT_EQ(log[0].op, Op::Read);
    EXPECT_FALSE(log[0].ok);
    EXPECT_EQ(log[1].op, Op::Cancel);

    reset();
    EXPECT_EQ(callCount(Op::Read), 0u);
}

// The parked read's entry is dropped under it: its end must not be written
// into the log's later entries (or past its end, which ASan would see).
TEST_F(FakePortLog, AReadParkedWhileItsEntryIsDroppedEndsUnlogged) {
    addDevice(Device{});
    setIdleReads(IdleReads::Park);
    const port::DeviceHandle h = openDirect(0);
    std::size_t got = 0;
    port::WaitStatus status = port::WaitStatus::TimedOut;
    std::thread reader([&] {
        port::ExchangeIo* io = nullptr;
        port::ReportLengths lengths;
        port::beginExchange(h, nullptr, io, lengths);
        std::uint8_t in[65] = {};
        status = port::readReport(io, in, sizeof in, 3000, got);
        port::endExchange(io);
    });
    ASSERT_TRUE(waitUntilParked(1));
    clearLog();
    port::pause(7, nullptr);  // one entry after the drop, which the read's end must leave alone
    pushRead(report({0x00, 0x02, 0x41, 0x4E}));
    reader.join();

    EXPECT_EQ(status, port::WaitStatus::Done);
    EXPECT_EQ(got, 4u);
    const std::vector<Call> log = calls();
    ASSERT_EQ(log.size(), 2u);  // the pause, then the end of the exchange
    EXPECT_EQ(log[0].op, Op::Pause);
    EXPECT_EQ(log[0].ms, 7u);
    EXPECT_TRUE(log[0].ok);
    EXPECT_EQ(log[1].op, Op::EndExchange);
    EXPECT_EQ(callCount(Op::Read), 1u);
}

}  // namespace
}  // namespace quendrax::fake
