// The overlapped transfer code of the Windows port (write, read, time-out,
// cancel, stop), driven with a message-mode named pipe in place of a HID
// device: the test holds the server end and plays the reader, the code
// under test works on the client end, opened overlapped like a device.
// One message is one report. What a pipe cannot stand in for is how the
// HID class driver itself completes and cancels report transfers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "port/windows/overlapped_transfer_windows.h"

namespace quendrax::port::win {
namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

using Bytes = std::vector<std::uint8_t>;

class PipeTransfer : public ::testing::Test {
protected:
    // The server's in-buffer holds one 9-byte message; a second write
    // stays pending until the server reads.
    static constexpr DWORD kServerBuffer = 16;

    void SetUp() override {
        static std::atomic<int> counter{0};
        const std::wstring name = L"\\\\.\\pipe\\quendrax-transfer-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(counter++);
        server_ = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, kServerBuffer,
                                   kServerBuffer, 0, nullptr);
        ASSERT_NE(server_, INVALID_HANDLE_VALUE);
        client_ = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(client_, INVALID_HANDLE_VALUE);
        DWORD mode = PIPE_READMODE_MESSAGE;
        ASSERT_TRUE(SetNamedPipeHandleState(client_, &mode, nullptr, nullptr));
        stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(stop_, nullptr);
        openChannel(channel_, client_, stop_);
        ASSERT_NE(channel_.event, nullptr);
    }

    void TearDown() override {
        closeChannel(channel_);
        if (client_ != INVALID_HANDLE_VALUE) CloseHandle(client_);
        if (server_ != INVALID_HANDLE_VALUE) CloseHandle(server_);
        if (stop_ != nullptr) CloseHandle(stop_);
    }

    // The reader's side: one message, waited for at most `ms`.
    Bytes serverRead(DWORD ms) {
        Bytes buffer(256);
        OVERLAPPED ov{};
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD n = 0;
        bool ok = ReadFile(server_, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &ov) ||
                  GetLastError() == ERROR_IO_PENDING;
        if (ok && WaitForSingleObject(ov.hEvent, ms) == WAIT_OBJECT_0) {
            ok = GetOverlappedResult(server_, &ov, &n, FALSE);
        } else {
            CancelIo(server_);
            GetOverlappedResult(server_, &ov, &n, TRUE);
            ok = false;
        }
        CloseHandle(ov.hEvent);
        if (!ok) return {};
        buffer.resize(n);
        return buffer;
    }

    void serverWrite(const Bytes& message) {
        OVERLAPPED ov{};
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD n = 0;
        if (!WriteFile(server_, message.data(), static_cast<DWORD>(message.size()), nullptr, &ov)) {
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        }
        ASSERT_TRUE(GetOverlappedResult(server_, &ov, &n, TRUE));
        EXPECT_EQ(n, message.size());
        CloseHandle(ov.hEvent);
    }

    HANDLE server_ = INVALID_HANDLE_VALUE;
    HANDLE client_ = INVALID_HANDLE_VALUE;
    HANDLE stop_ = nullptr;
    OverlappedChannel channel_;
};

const Bytes kReport{0x00, 0x00, 0x02, 0x41, 0x00, 0, 0, 0, 0};

TEST_F(PipeTransfer, WriteCompletesAndTheReaderGetsTheReport) {
    EXPECT_EQ(writeOverlapped(channel_, kReport.data(), 9, 3000), TransferStatus::Done);
    EXPECT_EQ(serverRead(1000), kReport);
}

TEST_F(PipeTransfer, ReadCompletesWithTheCountTransferredAndKeepsTheRest) {
    serverWrite({0x00, 0x00, 0x01, 'Y'});
    std::uint8_t buffer[16];
    std::memset(buffer, 0xEE, sizeof buffer);
    DWORD transferred = 0;
    EXPECT_EQ(readOverlapped(channel_, buffer, sizeof buffer, 3000, transferred), TransferStatus::Done);
    EXPECT_EQ(transferred, 4u);
    EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{0x00, 0x00, 0x01, 'Y'}));
    EXPECT_EQ(Bytes(buffer + 4, buffer + 16), Bytes(12, 0xEE));
}

TEST_F(PipeTransfer, ReadWaitsForAReportThatArrivesWithinTheLimit) {
    std::thread reader([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        serverWrite({0x00, 0x05});
    });
    std::uint8_t buffer[16] = {};
    DWORD transferred = 0;
    EXPECT_EQ(readOverlapped(channel_, buffer, sizeof buffer, 5000, transferred), TransferStatus::Done);
    reader.join();
    EXPECT_EQ(transferred, 2u);
    EXPECT_EQ(buffer[1], 0x05);
}

TEST_F(PipeTransfer, ReadTimeOutCancelsTheTransferBeforeReturning) {
    std::uint8_t buffer[16];
    std::memset(buffer, 0xEE, sizeof buffer);
    DWORD transferred = 7;
    const auto start = Clock::now();
    EXPECT_EQ(readOverlapped(channel_, buffer, sizeof buffer, 300, transferred), TransferStatus::TimedOut);
    EXPECT_GE(msSince(start), 250);
    EXPECT_EQ(transferred, 0u);

    // Had the read still been pending, this report would land in the old
    // buffer and the next read would miss it.
    serverWrite({0x00, 0x01, 'Z'});
    EXPECT_EQ(Bytes(buffer, buffer + 16), Bytes(16, 0xEE));
    std::uint8_t next[16] = {};
    EXPECT_EQ(readOverlapped(channel_, next, sizeof next, 3000, transferred), TransferStatus::Done);
    EXPECT_EQ(Bytes(next, next + transferred), (Bytes{0x00, 0x01, 'Z'}));
}

TEST_F(PipeTransfer, WriteTimeOutCancelsTheTransferBeforeReturning) {
    // The first report fills the reader's buffer; the second cannot be
    // taken until the reader reads, which it does only after the limit.
    const Bytes second{0x00, 0x00, 0x02, 0x3E, 0x00, 0, 0, 0, 0};
    ASSERT_EQ(writeOverlapped(channel_, kReport.data(), 9, 3000), TransferStatus::Done);
    const auto start = Clock::now();
    EXPECT_EQ(writeOverlapped(channel_, second.data(), 9, 300), TransferStatus::TimedOut);
    EXPECT_GE(msSince(start), 250);
    // Only the first report ever reaches the reader.
    EXPECT_EQ(serverRead(1000), kReport);
    EXPECT_EQ(serverRead(300), Bytes{});
}

TEST_F(PipeTransfer, StopEventEndsAPendingReadAtOnce) {
    std::thread closer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        SetEvent(stop_);
    });
    std::uint8_t buffer[16] = {};
    DWORD transferred = 0;
    const auto start = Clock::now();
    EXPECT_EQ(readOverlapped(channel_, buffer, sizeof buffer, 30000, transferred), TransferStatus::TimedOut);
    closer.join();
    EXPECT_LT(msSince(start), 10000);

    // The abandoned read is gone: a report sent now is there for the next read.
    serverWrite({0x00, 0x00});
    ResetEvent(stop_);
    EXPECT_EQ(readOverlapped(channel_, buffer, sizeof buffer, 3000, transferred), TransferStatus::Done);
    EXPECT_EQ(transferred, 2u);
}

TEST_F(PipeTransfer, StopEventAlreadySetStartsNoTransfer) {
    SetEvent(stop_);
    const auto start = Clock::now();
    EXPECT_EQ(writeOverlapped(channel_, kReport.data(), 9, 30000), TransferStatus::TimedOut);
    std::uint8_t buffer[16] = {};
    DWORD transferred = 0;
    serverWrite({0x00, 0x00});
    EXPECT_EQ(readOverlapped(channel_, buffer, sizeof buffer, 30000, transferred), TransferStatus::TimedOut);
    EXPECT_LT(msSince(start), 10000);
    // Neither transfer happened: nothing was written, the report is unread.
    EXPECT_EQ(serverRead(300), Bytes{});
    ResetEvent(stop_);
    EXPECT_EQ(readOverlapped(channel_, buffer, sizeof buffer, 3000, transferred), TransferStatus::Done);
}

TEST_F(PipeTransfer, TransferRefusedAtOnceStillTakesTheWholeLimit) {
    // The reader is gone: the pipe's transfers fail at once. Returning
    // early would let a caller that retries spin on a dead device.
    CloseHandle(server_);
    server_ = INVALID_HANDLE_VALUE;
    std::uint8_t buffer[16] = {};
    DWORD transferred = 0;
    auto start = Clock::now();
    EXPECT_EQ(readOverlapped(channel_, buffer, sizeof buffer, 300, transferred), TransferStatus::TimedOut);
    EXPECT_GE(msSince(start), 250);
    start = Clock::now();
    EXPECT_EQ(writeOverlapped(channel_, kReport.data(), 9, 300), TransferStatus::TimedOut);
    EXPECT_GE(msSince(start), 250);

    // ... but the stop event still ends that wait.
    std::thread closer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        SetEvent(stop_);
    });
    start = Clock::now();
    EXPECT_EQ(readOverlapped(channel_, buffer, sizeof buffer, 30000, transferred), TransferStatus::TimedOut);
    closer.join();
    EXPECT_LT(msSince(start), 10000);
}

TEST_F(PipeTransfer, TransferThatCompletesWithAnErrorIsNoReport) {
    // The reader goes away while a read is pending: the read completes,
    // with an error. Its buffer holds no report, and the wait still runs
    // to the limit rather than letting a retrying caller spin.
    std::thread unplug([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        CloseHandle(server_);
        server_ = INVALID_HANDLE_VALUE;
    });
    std::uint8_t buffer[16] = {};
    DWORD transferred = 7;
    const auto start = Clock::now();
    EXPECT_EQ(readOverlapped(channel_, buffer, sizeof buffer, 1000, transferred), TransferStatus::TimedOut);
    unplug.join();
    EXPECT_GE(msSince(start), 900);
    EXPECT_EQ(transferred, 0u);
}

TEST_F(PipeTransfer, ChannelWithoutAnEventEndsAtOnce) {
    OverlappedChannel broken;
    broken.file = client_;
    const auto start = Clock::now();
    EXPECT_EQ(writeOverlapped(broken, kReport.data(), 9, 30000), TransferStatus::TimedOut);
    EXPECT_LT(msSince(start), 10000);
    EXPECT_EQ(serverRead(300), Bytes{});
}

TEST(OverlappedChannel, EventIsManualResetSignalledAndUnshared) {
    // Named with the empty string, each channel still gets an event of its
    // own: an empty name is no name.
    OverlappedChannel a, b;
    openChannel(a, INVALID_HANDLE_VALUE, nullptr);
    openChannel(b, INVALID_HANDLE_VALUE, nullptr);
    ASSERT_NE(a.event, nullptr);
    ASSERT_NE(b.event, nullptr);
    EXPECT_EQ(a.overlapped.hEvent, a.event);
    EXPECT_EQ(a.overlapped.Offset, 0u);
    EXPECT_EQ(a.overlapped.OffsetHigh, 0u);
    EXPECT_EQ(WaitForSingleObject(a.event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(a.event, 0), WAIT_OBJECT_0);  // manual reset: stays set
    ResetEvent(a.event);
    EXPECT_EQ(WaitForSingleObject(a.event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(b.event, 0), WAIT_OBJECT_0);
    closeChannel(a);
    closeChannel(b);
    EXPECT_EQ(a.event, nullptr);
}

TEST(OverlappedPause, EndsEarlyOnlyOnTheStopEvent) {
    auto start = Clock::now();
    EXPECT_FALSE(pauseUnlessStopped(200, nullptr));
    EXPECT_GE(msSince(start), 150);

    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(stop, nullptr);
    start = Clock::now();
    EXPECT_FALSE(pauseUnlessStopped(200, stop));
    EXPECT_GE(msSince(start), 150);

    std::thread closer([stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        SetEvent(stop);
    });
    start = Clock::now();
    EXPECT_TRUE(pauseUnlessStopped(30000, stop));
    closer.join();
    EXPECT_LT(msSince(start), 10000);
    CloseHandle(stop);
}

}  // namespace
}  // namespace quendrax::port::win
