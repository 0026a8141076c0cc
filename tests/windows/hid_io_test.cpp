// The port's exchange primitives on a real HID handle: a device Wine
// presents, opened by findReader. Wine's mouse and keyboard take no output
// reports and stay silent headless, so what can be shown here is the
// capabilities, the output report preparation, reads that time out and are
// cancelled, a refused write, the stop signal ending a pending read, and
// exchangeCommand refusing such a device before it writes. A completed
// report exchange needs the reader; the transfer code that completes one
// is the same as in overlapped_transfer_test.cpp, driven by named pipes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "link/device_discovery.h"
#include "port/hid_port.h"
#include "link/report_exchange.h"
#include "tests/windows/hid_listing.h"

namespace quendrax {
namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class WindowsHidIo : public ::testing::Test {
protected:
    void SetUp() override {
        const std::vector<testing::ListedInterface> devices = testing::openableHidInterfaces();
        ASSERT_FALSE(devices.empty()) << testing::kNoDevicesHint;
        device_ = devices.front();
        handle_ = findReader(device_.productId, device_.vendorId);
        ASSERT_TRUE(port::isValidHandle(handle_));
    }
    void TearDown() override {
        port::closeDevice(handle_);
        port::destroyStopSignal(stop_);
    }

    port::ExchangeIo* begin(port::ReportLengths& lengths) {
        port::ExchangeIo* io = nullptr;
        EXPECT_EQ(port::beginExchange(handle_, stop_, io, lengths), port::BeginStatus::Ok);
        return io;
    }

    testing::ListedInterface device_;
    port::DeviceHandle handle_ = port::kInvalidHandle;
    port::StopSignal* stop_ = nullptr;
};

TEST_F(WindowsHidIo, BeginExchangeGivesTheCapabilitiesLengths) {
    port::ReportLengths lengths;
    port::ExchangeIo* io = begin(lengths);
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(lengths.input, device_.inputLength);
    EXPECT_EQ(lengths.output, device_.outputLength);
    // An empty usage list on the generic desktop page: accepted by the HID
    // parser for any buffer it can hold a report in.
    std::uint8_t report[kLongReportLength] = {};
    EXPECT_TRUE(port::prepareOutputReport(io, report, sizeof report));
    port::endExchange(io);
    port::endExchange(nullptr);
}

TEST_F(WindowsHidIo, BeginExchangeOnAHandleThatIsNoHidDeviceFails) {
    // A pipe handle: the HID class driver has no preparsed data for it.
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    port::ExchangeIo* io = reinterpret_cast<port::ExchangeIo*>(1);
    port::ReportLengths lengths;
    EXPECT_EQ(port::beginExchange(reinterpret_cast<port::DeviceHandle>(readEnd), nullptr, io, lengths),
              port::BeginStatus::PreparsedFailed);
    EXPECT_EQ(io, nullptr);
    EXPECT_EQ(port::beginExchange(port::kInvalidHandle, nullptr, io, lengths), port::BeginStatus::PreparsedFailed);
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
}

TEST_F(WindowsHidIo, ReadOfASilentDeviceTimesOutAndCanBeRepeated) {
    port::ReportLengths lengths;
    port::ExchangeIo* io = begin(lengths);
    ASSERT_NE(io, nullptr);
    std::vector<std::uint8_t> buffer(128, 0xA5);
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        // Flushing the driver's report queue, as each exchange does before
        // it writes, never waits, and the read after it is the same.
        const auto flushStart = Clock::now();
        port::discardPendingInput(io);
        EXPECT_LT(msSince(flushStart), 2000);
        std::size_t transferred = 99;
        const auto start = Clock::now();
        EXPECT_EQ(port::readReport(io, buffer.data(), lengths.input, 300, transferred), port::WaitStatus::TimedOut);
        EXPECT_GE(msSince(start), 250);
        EXPECT_EQ(transferred, 0u);
    }
    // The cancelled reads wrote nothing into the buffer.
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(128, 0xA5));
    port::endExchange(io);
}

TEST_F(WindowsHidIo, RefusedWriteTakesTheWholeLimit) {
    // Wine's virtual devices have no output reports and fail WriteFile at
    // once; as for a reader that takes no output report, the wait runs out.
    if (device_.outputLength != 0) GTEST_SKIP() << "device takes output reports";
    port::ReportLengths lengths;
    port::ExchangeIo* io = begin(lengths);
    ASSERT_NE(io, nullptr);
    const std::uint8_t report[kShortReportLength] = {0, 0, 2, 'I', 0};
    const auto start = Clock::now();
    EXPECT_EQ(port::writeReport(io, report, sizeof report, 300), port::WaitStatus::TimedOut);
    EXPECT_GE(msSince(start), 250);
    port::endExchange(io);
}

TEST_F(WindowsHidIo, StopSignalEndsAPendingReadAndEveryLaterWait) {
    stop_ = port::createStopSignal();
    ASSERT_NE(stop_, nullptr);
    port::ReportLengths lengths;
    port::ExchangeIo* io = begin(lengths);
    ASSERT_NE(io, nullptr);
    std::uint8_t buffer[128] = {};
    std::size_t transferred = 0;

    std::thread closer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        port::raiseStopSignal(stop_);
    });
    auto start = Clock::now();
    EXPECT_EQ(port::readReport(io, buffer, lengths.input, 30000, transferred), port::WaitStatus::TimedOut);
    closer.join();
    EXPECT_LT(msSince(start), 10000);

    // Raised: the next read and pause end at once, without a transfer.
    start = Clock::now();
    EXPECT_EQ(port::readReport(io, buffer, lengths.input, 30000, transferred), port::WaitStatus::TimedOut);
    port::pause(30000, stop_);
    EXPECT_LT(msSince(start), 10000);
    port::endExchange(io);
}

TEST_F(WindowsHidIo, ExchangeCommandRefusesTheDeviceBeforeWriting) {
    // Wine's mouse (2-byte input reports) and keyboard (no output reports)
    // are not readers: the exchange refuses them from their capabilities,
    // without the 3000 ms write wait.
    for (const testing::ListedInterface& device : testing::openableHidInterfaces()) {
        SCOPED_TRACE(::testing::Message() << device.vendorId << ":" << device.productId);
        const port::DeviceHandle h = findReader(device.productId, device.vendorId);
        ASSERT_TRUE(port::isValidHandle(h));
        std::uint8_t response[30] = {};
        std::size_t length = 1234;
        const auto start = Clock::now();
        const int result = exchangeCommand(h, kInitCommand, response, sizeof response, length, nullptr);
        EXPECT_TRUE(result == kExchangeCapsFailed || result == kExchangePrepareFailed) << result;
        EXPECT_LT(msSince(start), 2000);
        EXPECT_EQ(length, 1234u);
        port::closeDevice(h);
    }
}

}  // namespace
}  // namespace quendrax
