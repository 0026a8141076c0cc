// The Linux hidraw port, and the exchange and reader loop above it,
// against the emulated reader's node: enumeration and ID matching, report
// lengths and report IDs from the descriptor, the 3000 ms limits,
// abandoning a wait from another thread, and an unplugged reader. Runs on
// either transport of run-with-reader: the FUSE node at /dev/hidraw0, or
// the uhid device whose node the kernel makes (in the QEMU guest). The
// checks hold on both: what the port's own descriptor was handed is seen
// through a second descriptor on the node, as hidraw gives every open file
// each input report, since the kernel's queues are not visible through the
// control socket. Each fixture runs under its own emulator options
// (CMakeLists.txt). Time bounds have margins of seconds: exact timing is
// the unit tests' job.
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_control.h"
#include "link/device_discovery.h"
#include "port/hid_port.h"
#include "link/reader_protocol.h"
#include "link/report_exchange.h"
#include "native/reader_control.h"
#include "acquisition/card_queue.h"
#include "common/reader_settings.h"
#include "common/reader_state.h"
#include "tests/support/golden_frames.h"

namespace {

using namespace quendrax;
using emulated::emulatorCommand;
using emulated::emulatorCounter;
using emulated::replyField;
using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

long long cpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

using golden::Bytes;

std::string hex(const std::uint8_t* p, std::size_t n) { return emulated::toHex(p, n); }
// An answer of the golden frames as hex.
std::string answer(const std::string& name) {
    const Bytes f = golden::frame(name);
    return hex(f.data(), f.size());
}

// The threads of this process.
std::set<int> taskIds() {
    std::set<int> ids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        ids.insert(std::atoi(entry.path().filename().c_str()));
    }
    return ids;
}

// The one thread started since `before`; -1 when there is not exactly one.
int newTask(const std::set<int>& before) {
    int found = -1, count = 0;
    for (int id : taskIds()) {
        if (before.count(id) == 0) {
            found = id;
            ++count;
        }
    }
    return count == 1 ? found : -1;
}

// The time a thread of this process has run on a CPU, from the scheduler's
// statistics (in nanoseconds, finer than the clock ticks of /proc/.../stat).
long long threadCpuNs(int tid) {
    std::FILE* f = std::fopen(("/proc/self/task/" + std::to_string(tid) + "/schedstat").c_str(), "r");
    if (f == nullptr) return -1;
    long long ns = -1;
    if (std::fscanf(f, "%lld", &ns) != 1) ns = -1;
    std::fclose(f);
    return ns;
}

using emulated::nodePath;
using emulated::onUhid;

// The descriptors of this process open on a hidraw node (a node gone with
// its device reads "/dev/hidrawN (deleted)").
int hidrawDescriptors() {
    int count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkError;
        const std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
        if (!linkError && target.rfind("/dev/hidraw", 0) == 0) ++count;
    }
    return count;
}

// A descriptor of the test's own on the node. It is handed every input
// report the device sends, as the port's descriptors are: once it has read
// a report, the port's descriptor holds that report too.
class Witness {
public:
    Witness() : fd_(::open(nodePath().c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK)) {}
    ~Witness() {
        if (fd_ >= 0) ::close(fd_);
    }
    Witness(const Witness&) = delete;
    Witness& operator=(const Witness&) = delete;
    bool isOpen() const { return fd_ >= 0; }

    // The next input report as read() gives it; empty when none comes
    // within `ms`.
    std::vector<std::uint8_t> next(int ms = 3000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1 || !(p.revents & POLLIN)) return {};
        std::vector<std::uint8_t> report(256);
        const ssize_t n = ::read(fd_, report.data(), report.size());
        report.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return report;
    }
    // Reads `count` reports; false when one does not come.
    bool skip(int count) {
        for (int i = 0; i < count; ++i) {
            if (next().empty()) return false;
        }
        return true;
    }
    // How many reports arrive within `ms` of quiet.
    int drain(int ms = 300) {
        int n = 0;
        while (!next(ms).empty()) ++n;
        return n;
    }
    // An output report the reader does not know: logged, counted, not
    // answered. Once the emulator has it, every write before it has arrived
    // (uhid returns from a write before the emulator sees the report).
    bool writeMarker() {
        const std::uint8_t marker[9] = {0x00, 0x00, 0x02, 0x99};
        return ::write(fd_, marker, sizeof marker) == static_cast<ssize_t>(sizeof marker);
    }

private:
    int fd_;
};

constexpr const char* kMarkerHex = "000002990000000000";

struct Ids {
    int vendor = 0, product = 0;
};

Ids emulatorIds() {
    std::string config = emulatorCommand("config");
    return Ids{static_cast<int>(replyField(config, "vendor")), static_cast<int>(replyField(config, "product"))};
}

// A found reader, closed at the end of the test.
struct Reader {
    port::DeviceHandle h = port::kInvalidHandle;
    explicit Reader(const Ids& ids) : h(findReader(ids.product, ids.vendor)) {}
    ~Reader() { port::closeDevice(h); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
};

// The report lengths an exchange on `h` learns from the descriptor.
port::ReportLengths exchangeLengths(port::DeviceHandle h) {
    port::ExchangeIo* io = nullptr;
    port::ReportLengths lengths;
    EXPECT_EQ(port::beginExchange(h, nullptr, io, lengths), port::BeginStatus::Ok);
    if (io != nullptr) port::endExchange(io);
    return lengths;
}

struct Exchange {
    int result = 1;
    std::size_t length = 0;
    std::uint8_t area[kPollResponseCapacity] = {};
};

Exchange runExchange(port::DeviceHandle h, const Command& c, port::StopSignal* stop = nullptr) {
    Exchange e;
    e.result = exchangeCommand(h, c, e.area, sizeof e.area, e.length, stop);
    return e;
}

class Port : public ::testing::Test {
protected:
    void SetUp() override {
        if (!emulated::emulatorPresent()) GTEST_SKIP() << "not running under run-with-reader";
        ASSERT_EQ(emulatorCommand("reset"), "ok reset");
        ids_ = emulatorIds();
        ASSERT_GT(ids_.vendor, 0);
    }
    void TearDown() override {
        // Every interface opened and not kept is closed again. Asked of this
        // process, not of the device: with a keyboard collection the
        // kernel's keyboard handler keeps a uhid device open.
        if (checkAllClosed_) {
            EXPECT_EQ(hidrawDescriptors(), 0);
        }
    }
    Ids ids_;
    bool checkAllClosed_ = true;
};

// ---------------------------------------------------- default device shape
// Run with --vendor 0x8001 --product 0x0a17: a vendor ID past 0x7fff shows
// whether the signed hidraw fields are read whole.

TEST_F(Port, EnumerationFindsTheNodeAndItsIds) {
    port::Enumeration* e = port::beginEnumeration();
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(port::nextInterface(e, 0), port::EnumStatus::Found);
    port::DeviceHandle h = port::openCurrentInterface(e);
    ASSERT_TRUE(port::isValidHandle(h));
    std::uint16_t vendor = 0, product = 0;
    ASSERT_TRUE(port::readDeviceIds(h, vendor, product));
    EXPECT_EQ(vendor, 0x8001);
    EXPECT_EQ(product, 0x0a17);
    port::closeDevice(h);
    EXPECT_EQ(port::nextInterface(e, 1), port::EnumStatus::NoMore);
    port::endEnumeration(e);
}

TEST_F(Port, FindReaderMatchesBothIdsProductFirst) {
    struct Case {
        int product, vendor;
        bool found;
    } cases[] = {
        {0x0a17, 0x8001, true},   {0x8001, 0x0a17, false},  // swapped
        {0x0a17, 0x8002, false},                            // other vendor
        {0x0a16, 0x8001, false},                            // other product
        {0x10a17, 0x8001, false},                           // above 65535 never matches
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.product << "/" << c.vendor);
        port::DeviceHandle h = findReader(c.product, c.vendor);
        EXPECT_EQ(port::isValidHandle(h), c.found);
        port::closeDevice(h);
    }
    // Bad IDs touch no device. A marker's open and write before and after
    // them: once the emulator has the marker, it has counted every open
    // before it (uhid tells it of opens after the fact, and only of the
    // first of several at once, so nothing else may be open meanwhile).
    auto markerOpen = [](int writes) {
        Witness w;
        ASSERT_TRUE(w.writeMarker());
        const std::string n = std::to_string(writes);
        ASSERT_EQ(emulatorCommand("wait writes " + n), "ok writes=" + n);
    };
    markerOpen(1);
    const std::int64_t opens = emulatorCounter("opens");
    EXPECT_EQ(findReader(0, 0x8001), port::kInvalidHandle);
    EXPECT_EQ(findReader(0x0a17, -1), port::kInvalidHandle);
    markerOpen(2);
    EXPECT_EQ(emulatorCounter("opens"), opens + 1);
}

TEST_F(Port, ReportLengthsComeFromTheDescriptor) {
    Reader r(ids_);
    ASSERT_TRUE(port::isValidHandle(r.h));
    const port::ReportLengths lengths = exchangeLengths(r.h);
    EXPECT_EQ(lengths.input, 65);
    EXPECT_EQ(lengths.output, 65);
}

TEST_F(Port, ReadsPutBackTheReportIdHidrawDrops) {
    Reader r(ids_);
    ASSERT_TRUE(port::isValidHandle(r.h));
    port::ExchangeIo* io = nullptr;
    port::ReportLengths lengths;
    ASSERT_EQ(port::beginExchange(r.h, nullptr, io, lengths), port::BeginStatus::Ok);
    const Bytes out = golden::report("init-command", 65);
    ASSERT_EQ(port::writeReport(io, out.data(), out.size(), 3000), port::WaitStatus::Done);
    std::uint8_t in[128];
    std::memset(in, 0xAA, sizeof in);
    std::size_t transferred = 0;
    ASSERT_EQ(port::readReport(io, in, 65, 3000, transferred), port::WaitStatus::Done);
    EXPECT_EQ(transferred, 65u);
    EXPECT_EQ(hex(in, 5), "0000023159");
    EXPECT_EQ(in[65], 0xAA) << "written past the report";
    port::endExchange(io);
}

TEST_F(Port, ExchangeCarriesCommandsAndMultiReportFrames) {
    Reader r(ids_);
    ASSERT_TRUE(port::isValidHandle(r.h));
    Witness w;
    ASSERT_TRUE(w.isOpen());
    Exchange init = runExchange(r.h, kInitCommand);
    ASSERT_EQ(init.result, kExchangeOk);
    EXPECT_EQ(init.length, 4u);
    EXPECT_EQ(hex(init.area, 4), answer("init-accepted"));
    EXPECT_EQ(emulated::emulatorLog(), std::vector<std::string>{"0000023101" + std::string(120, '0')});

    // 79 + 40 + 0 track bytes: a decoded frame of 133 bytes, three reports.
    std::string t1 = "%B4111111111111111^CARDHOLDER/TEST A^25121010000000000000000000000000000000000?";
    std::string t2 = ";4111111111111111=25121010000000000000?";
    t2.resize(40, '0');
    ASSERT_EQ(t1.size(), 79u);
    ASSERT_EQ(emulatorCommand("card " + t1 + "|" + t2 + "|"), "ok queued=1");
    Exchange poll = runExchange(r.h, pollCommand(0));
    ASSERT_EQ(poll.result, kExchangeOk);
    ASSERT_EQ(poll.length, 133u);
    PollResult decoded = decodePollResponse(poll.area, sizeof poll.area, poll.length, 0);
    ASSERT_EQ(decoded.kind, PollKind::Tracks);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded.trackData[0]), decoded.trackLength[0]), t1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded.trackData[1]), decoded.trackLength[1]), t2);
    EXPECT_EQ(decoded.trackLength[2], 0);
    EXPECT_EQ(w.drain(), 1 + 3) << "the init's answer and the frame's three reports";
}

TEST_F(Port, ReportsLeftPendingAreDroppedBeforeTheNextCommand) {
    Reader r(ids_);
    ASSERT_TRUE(port::isValidHandle(r.h));
    Witness w;
    ASSERT_TRUE(w.isOpen());
    port::ExchangeIo* io = nullptr;
    port::ReportLengths lengths;
    ASSERT_EQ(port::beginExchange(r.h, nullptr, io, lengths), port::BeginStatus::Ok);
    // Two answers nobody reads.
    const Bytes out = golden::report("init-command", 65);
    ASSERT_EQ(port::writeReport(io, out.data(), out.size(), 3000), port::WaitStatus::Done);
    ASSERT_EQ(port::writeReport(io, out.data(), out.size(), 3000), port::WaitStatus::Done);
    ASSERT_TRUE(w.skip(2)) << "both answers are queued for the port's descriptor too";
    auto t0 = Clock::now();
    port::discardPendingInput(io);
    EXPECT_LE(msSince(t0), 1000);
    std::uint8_t in[128] = {};
    std::size_t transferred = 0;
    EXPECT_EQ(port::readReport(io, in, 65, 300, transferred), port::WaitStatus::TimedOut);
    port::discardPendingInput(io);  // nothing queued: returns at once
    port::endExchange(io);

    // A frame with two reports more than it declares: the next exchange
    // gets its own answer, not those reports.
    ASSERT_EQ(emulatorCommand("frame 0002414e reports=3 fill=59"), "ok queued=1");
    Exchange poll = runExchange(r.h, pollCommand(0));
    ASSERT_EQ(poll.result, kExchangeOk);
    EXPECT_EQ(hex(poll.area, poll.length), answer("no-card"));
    ASSERT_TRUE(w.skip(3)) << "the two reports past the frame have arrived";
    Exchange init = runExchange(r.h, kInitCommand);
    ASSERT_EQ(init.result, kExchangeOk);
    EXPECT_EQ(hex(init.area, init.length), answer("init-accepted"));
}

// --------------------------------------------------------- other shapes

class PortShortOutput : public Port {};
class PortNumbered : public Port {};
class PortKeyboard : public Port {};
class PortKeyboardOnly : public Port {};
class PortOddLengths : public Port {};

// Run with --output-length 9.
TEST_F(PortShortOutput, NineByteOutputReports) {
    Reader r(ids_);
    ASSERT_TRUE(port::isValidHandle(r.h));
    const port::ReportLengths lengths = exchangeLengths(r.h);
    EXPECT_EQ(lengths.input, 65);
    EXPECT_EQ(lengths.output, 9);
    Exchange init = runExchange(r.h, kInitCommand);
    ASSERT_EQ(init.result, kExchangeOk);
    EXPECT_EQ(hex(init.area, init.length), answer("init-accepted"));
    EXPECT_EQ(emulated::emulatorLog(), std::vector<std::string>{"000002310100000000"});
}

// Run with --report-id 3: hidraw hands numbered reports over with their ID.
TEST_F(PortNumbered, ReportIdsArriveAsTheDeviceSendsThem) {
    Reader r(ids_);
    ASSERT_TRUE(port::isValidHandle(r.h));
    port::ExchangeIo* io = nullptr;
    port::ReportLengths lengths;
    ASSERT_EQ(port::beginExchange(r.h, nullptr, io, lengths), port::BeginStatus::Ok);
    EXPECT_EQ(lengths.input, 65);
    EXPECT_EQ(lengths.output, 65);
    std::uint8_t out[65] = {0x03, 0x00, 0x02, 0x31, 0x01};
    ASSERT_EQ(port::writeReport(io, out, sizeof out, 3000), port::WaitStatus::Done);
    std::uint8_t in[128] = {};
    std::size_t transferred = 0;
    ASSERT_EQ(port::readReport(io, in, 65, 3000, transferred), port::WaitStatus::Done);
    EXPECT_EQ(transferred, 65u);
    EXPECT_EQ(hex(in, 5), "0300023159");
    port::endExchange(io);

    // The exchange skips byte 0 of every report, whatever the ID.
    ASSERT_EQ(emulatorCommand("card %A?|;1?|"), "ok queued=1");
    Exchange poll = runExchange(r.h, pollCommand(1));
    ASSERT_EQ(poll.result, kExchangeOk);
    EXPECT_EQ(hex(poll.area, poll.length), "000b41590325413f033b313f00");
}

// Run with --keyboard: the node also carries a keyboard collection (first).
TEST_F(PortKeyboard, ReaderCollectionIsUsed) {
    Reader r(ids_);
    ASSERT_TRUE(port::isValidHandle(r.h));
    const port::ReportLengths lengths = exchangeLengths(r.h);
    EXPECT_EQ(lengths.input, 65);
    EXPECT_EQ(lengths.output, 65);
    Exchange init = runExchange(r.h, kInitCommand);
    ASSERT_EQ(init.result, kExchangeOk);
    EXPECT_EQ(hex(init.area, init.length), answer("init-accepted"));
}

// The node hands over the keyboard's reports too (ID 2, the reader's are
// 1): a read skips them and waits on for the reader's, and a frame is
// assembled from the reader's reports alone.
TEST_F(PortKeyboard, ReportsOfTheKeyboardCollectionAreSkipped) {
    Reader r(ids_);
    ASSERT_TRUE(port::isValidHandle(r.h));
    Witness w;
    ASSERT_TRUE(w.isOpen());
    const std::string keyPress = "report-hex 2 0000040000000000";
    port::ExchangeIo* io = nullptr;
    port::ReportLengths lengths;
    ASSERT_EQ(port::beginExchange(r.h, nullptr, io, lengths), port::BeginStatus::Ok);
    ASSERT_EQ(emulatorCommand(keyPress).rfind("ok", 0), 0u);
    const std::vector<std::uint8_t> key = w.next();
    ASSERT_EQ(key.size(), 9u) << "the key press did not reach the node";
    EXPECT_EQ(key[0], 2);
    std::uint8_t in[128];
    std::memset(in, 0xAA, sizeof in);
    std::size_t transferred = 0;
    const long long cpu0 = cpuMs();
    EXPECT_EQ(port::readReport(io, in, 65, 500, transferred), port::WaitStatus::TimedOut);
    EXPECT_LT(cpuMs() - cpu0, 300) << "the wait spun";
    EXPECT_EQ(in[0], 0xAA) << "a skipped report reached the buffer";
    port::endExchange(io);

    // A frame of 70 bytes whose second report comes late, after a key
    // press: once the witness has the first report, the port's descriptor
    // holds it ahead of the key press, whether or not it has read it yet.
    std::string first = "0044" + std::string(2 * 62, '7');
    ASSERT_EQ(emulatorCommand("frame " + first), "ok queued=1");
    Exchange poll;
    std::thread exchanger([&] { poll = runExchange(r.h, pollCommand(0)); });
    EXPECT_EQ(emulatorCommand("wait polls 1"), "ok polls=1");
    EXPECT_EQ(w.next().size(), 65u) << "the frame's first report";
    EXPECT_EQ(emulatorCommand(keyPress).rfind("ok", 0), 0u);
    // Whole, as the HID core passes on no report shorter than declared.
    EXPECT_TRUE(emulatorCommand("report-hex 1 888888888888" + std::string(2 * 58, '0')).rfind("ok", 0) == 0);
    exchanger.join();
    ASSERT_EQ(poll.result, kExchangeOk);
    ASSERT_EQ(poll.length, 70u);
    EXPECT_EQ(hex(poll.area, 70), first + "888888888888");
}

// A keyboard that streams without pause (the emulator hands its report
// to every read with nothing else queued) holds no read past its limit
// and no exchange past a stop: each skipped report counts against both.
// On the kernel's hidraw the emulator cannot stream; skipped there.
TEST_F(PortKeyboard, AStreamingKeyboardHoldsNoWaitPastItsLimitOrAStop) {
    const std::string streaming = emulatorCommand("stream-report 2 0000040000000000");
    if (streaming.rfind("error not available", 0) == 0)
        GTEST_SKIP() << "the emulator cannot stream here: " << streaming;
    ASSERT_EQ(streaming, "ok streaming");
    Reader r(ids_);
    ASSERT_TRUE(port::isValidHandle(r.h));
    port::StopSignal* stop = port::createStopSignal();
    ASSERT_NE(stop, nullptr);

    // Each wait runs on a thread of its own; one that has not ended long
    // after its bound ends the stream, so that a failure still returns.
    auto bounded = [](auto wait, long long boundMs) {
        std::atomic<long long> took{-1};
        std::thread t([&] {
            const auto t0 = Clock::now();
            wait();
            took = msSince(t0);
        });
        const auto t0 = Clock::now();
        while (took.load() < 0 && msSince(t0) < boundMs + 5000)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const bool ended = took.load() >= 0;
        if (!ended) emulatorCommand("stream-report off");
        t.join();
        if (!ended) emulatorCommand("stream-report 2 0000040000000000");
        return ended ? took.load() : -1;
    };

    port::ExchangeIo* io = nullptr;
    port::ReportLengths lengths;
    ASSERT_EQ(port::beginExchange(r.h, stop, io, lengths), port::BeginStatus::Ok);
    port::WaitStatus read = port::WaitStatus::Done;
    const long long readMs = bounded(
        [&] {
            std::uint8_t in[128];
            std::size_t transferred = 0;
            read = port::readReport(io, in, 65, 500, transferred);
        },
        500);
    std::printf("read of 500 ms beside a streaming keyboard: %lld ms\n", readMs);
    EXPECT_GE(readMs, 0) << "the read ran on past its limit";
    EXPECT_EQ(read, port::WaitStatus::TimedOut);
    port::endExchange(io);

    // A poll exchange whose answer never comes (the reader is silent),
    // ended by its stop signal 200 ms in.
    ASSERT_EQ(emulatorCommand("silent"), "ok silent");
    int result = 0;
    std::thread raiser([stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        port::raiseStopSignal(stop);
    });
    const long long exchangeMs = bounded([&] { result = runExchange(r.h, pollCommand(0), stop).result; }, 3150);
    raiser.join();
    std::printf("exchange stopped 200 ms in beside a streaming keyboard: %lld ms\n", exchangeMs);
    EXPECT_GE(exchangeMs, 0) << "the exchange ran on past its stop";
    EXPECT_LE(exchangeMs, 2000);
    EXPECT_NE(result, kExchangeOk);
    EXPECT_EQ(emulatorCommand("stream-report off"), "ok streaming off");
    port::destroyStopSignal(stop);
}

// Run with --keyboard-only: a keyboard interface with the reader's IDs.
TEST_F(PortKeyboardOnly, IsNeverOffered) {
    port::Enumeration* e = port::beginEnumeration();
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(port::nextInterface(e, 0), port::EnumStatus::Found);
    EXPECT_EQ(port::openCurrentInterface(e), port::kInvalidHandle);
    port::endEnumeration(e);
    EXPECT_EQ(findReader(ids_.product, ids_.vendor), port::kInvalidHandle);
}

// Run three times: --output-length 33, --input-length 2, --input-length 129.
TEST_F(PortOddLengths, AreRefusedBeforeAnythingIsWritten) {
    std::string config = emulatorCommand("config");
    const std::int64_t in = replyField(config, "input-length"), out = replyField(config, "output-length");
    struct Case {
        std::int64_t input, output;
        int result;
    } cases[] = {
        {65, 33, kExchangePrepareFailed},
        {2, 65, kExchangeCapsFailed},    // the first report cannot hold the frame's length
        {129, 65, kExchangeCapsFailed},  // reports longer than the input buffer
    };
    const Case* c = nullptr;
    for (const Case& k : cases) {
        if (k.input == in && k.output == out) c = &k;
    }
    ASSERT_NE(c, nullptr) << "no case for " << config;
    Reader r(ids_);
    ASSERT_TRUE(port::isValidHandle(r.h));
    Exchange init = runExchange(r.h, kInitCommand);
    EXPECT_EQ(init.result, c->result);
    // The marker is the first output report the emulator gets.
    Witness w;
    ASSERT_TRUE(w.writeMarker());
    EXPECT_EQ(emulatorCommand("wait writes 1"), "ok writes=1");
    EXPECT_EQ(emulated::emulatorLog(), std::vector<std::string>{kMarkerHex});
}

// -------------------------------------------------------------- timing

class PortTimeouts : public Port {};

TEST_F(PortTimeouts, ReadRunsOutAfterItsLimit) {
    ASSERT_EQ(emulatorCommand("silent"), "ok silent");
    Reader r(ids_);
    ASSERT_TRUE(port::isValidHandle(r.h));
    port::ExchangeIo* io = nullptr;
    port::ReportLengths lengths;
    ASSERT_EQ(port::beginExchange(r.h, nullptr, io, lengths), port::BeginStatus::Ok);
    std::uint8_t in[128] = {};
    std::size_t transferred = 0;
    auto t0 = Clock::now();
    EXPECT_EQ(port::readReport(io, in, 65, 3000, transferred), port::WaitStatus::TimedOut);
    long long ms = msSince(t0);
    EXPECT_GE(ms, 2900);
    EXPECT_LE(ms, 5000);
    port::endExchange(io);
}

TEST_F(PortTimeouts, SilentReaderExchangeEndsInReadTimeout) {
    ASSERT_EQ(emulatorCommand("silent"), "ok silent");
    Reader r(ids_);
    ASSERT_TRUE(port::isValidHandle(r.h));
    Exchange e;
    e.length = 12345;
    auto t0 = Clock::now();
    e.result = exchangeCommand(r.h, pollCommand(0), e.area, sizeof e.area, e.length, nullptr);
    long long ms = msSince(t0);
    EXPECT_EQ(e.result, kExchangeReadTimedOut);
    EXPECT_EQ(e.length, 12345u);
    EXPECT_GE(ms, 3100);  // 100 + 50 ms of pauses and the 3000 ms wait
    EXPECT_LE(ms, 6000);
    EXPECT_EQ(emulatorCounter("polls"), 1);
}

TEST_F(PortTimeouts, StopSignalAbandonsAPendingWaitAtOnce) {
    ASSERT_EQ(emulatorCommand("silent"), "ok silent");
    Reader r(ids_);
    ASSERT_TRUE(port::isValidHandle(r.h));
    for (bool wholeExchange : {false, true}) {
        SCOPED_TRACE(wholeExchange ? "exchangeCommand" : "readReport");
        port::StopSignal* stop = port::createStopSignal();
        ASSERT_NE(stop, nullptr);
        std::atomic<long long> took{-1};
        std::atomic<int> result{1};
        std::thread waiter([&] {
            auto t0 = Clock::now();
            if (wholeExchange) {
                result = runExchange(r.h, pollCommand(0), stop).result;
            } else {
                port::ExchangeIo* io = nullptr;
                port::ReportLengths lengths;
                if (port::beginExchange(r.h, stop, io, lengths) == port::BeginStatus::Ok) {
                    std::uint8_t in[128] = {};
                    std::size_t transferred = 0;
                    result = static_cast<int>(port::readReport(io, in, 65, 3000, transferred));
                    port::endExchange(io);
                }
            }
            took = msSince(t0);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        port::raiseStopSignal(stop);
        waiter.join();
        port::destroyStopSignal(stop);
        EXPECT_EQ(result.load(),
                  wholeExchange ? int{kExchangeReadTimedOut} : static_cast<int>(port::WaitStatus::TimedOut));
        EXPECT_GE(took.load(), 250);
        EXPECT_LE(took.load(), 2000);
    }
    // Nothing was left pending: the next exchange gets its own answer.
    ASSERT_EQ(emulatorCommand("speak"), "ok speaking");
    Exchange init = runExchange(r.h, kInitCommand);
    ASSERT_EQ(init.result, kExchangeOk);
    EXPECT_EQ(hex(init.area, init.length), answer("init-accepted"));
}

// ------------------------------------------------------- stalled writes
// The emulator holds every write until released, as the kernel holds a
// hidraw write to a device that does not take it (FUSE only: uhid
// completes writes at once). Open and close over the real port must keep
// their bounds whatever the writes do: the init goes out on the reader
// thread, which a close lets go.

class PortStalledWrites : public Port {
protected:
    void SetUp() override {
        Port::SetUp();
        if (IsSkipped()) return;
        const std::string stalling = emulatorCommand("stall-writes");
        if (stalling.rfind("error not available", 0) == 0) GTEST_SKIP() << stalling;
        ASSERT_EQ(stalling, "ok stalling");
    }
    void TearDown() override {
        emulatorCommand("release-writes");
        // A thread that was let go ends once its write is back; the next
        // open waits for it, and its close leaves the handle stored.
        if (opened_) {
            EXPECT_EQ(openMSRUsb(ids_.product, ids_.vendor), 0);
            EXPECT_EQ(closeMSRUsb(), 1);
            port::closeDevice(storedDeviceHandle());
            storeDeviceHandle(0);
        }
        Port::TearDown();
    }

    // Runs `call` on a thread of its own and returns how long it took, or
    // -1 when it had not returned `limitMs` after it started: the writes
    // are then released, so that it returns and the test can fail.
    template <typename F>
    static long long timedCall(F call, long long limitMs) {
        std::atomic<long long> took{-1};
        std::thread t([&] {
            const auto t0 = Clock::now();
            call();
            took = msSince(t0);
        });
        const auto t0 = Clock::now();
        while (took.load() < 0 && msSince(t0) < limitMs) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const long long result = took.load();
        if (result < 0) emulatorCommand("release-writes");
        t.join();
        return result;
    }

    bool opened_ = false;
};

TEST_F(PortStalledWrites, OpenAndCloseKeepTheirBoundsInEveryPhase) {
    opened_ = true;
    // The init write is held: the open returns when the init exchange's
    // bounds (6150 ms) have run out, the close lets the thread go after
    // 3000 + 500 ms.
    std::int32_t opened = -1;
    const long long openMs = timedCall([&] { opened = openMSRUsb(ids_.product, ids_.vendor); }, 20000);
    EXPECT_EQ(opened, 0);
    ASSERT_EQ(emulatorCommand("wait stalled 1 5000"), "ok stalled=1");
    std::int32_t closed = -1;
    const long long closeMs = timedCall([&] { closed = closeMSRUsb(); }, 20000);
    EXPECT_EQ(closed, 1);

    // A close 500 ms into an open that waits for that thread to end (its
    // write still held): the open goes on stopped, the close returns
    // within the let-go wait and its own short bound.
    long long closeInLetGoWaitMs = -1;
    std::thread opener([&] { opened = openMSRUsb(ids_.product, ids_.vendor); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    closeInLetGoWaitMs = timedCall([&] { closed = closeMSRUsb(); }, 20000);
    opener.join();
    EXPECT_EQ(opened, 0);

    // A close 500 ms into an open whose init write is held.
    ASSERT_EQ(emulatorCommand("release-writes").rfind("ok released=", 0), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the let-go thread ends
    ASSERT_EQ(emulatorCommand("stall-writes"), "ok stalling");
    long long openInInitMs = -1;
    std::thread opener2([&] {
        const auto t0 = Clock::now();
        opened = openMSRUsb(ids_.product, ids_.vendor);
        openInInitMs = msSince(t0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long long closeInInitMs = timedCall([&] { closed = closeMSRUsb(); }, 20000);
    opener2.join();
    EXPECT_EQ(opened, 0);

    std::printf("writes held: open %lld ms, close %lld ms; close 0.5 s into an open waiting for a let-go thread "
                "%lld ms; close 0.5 s into an open in its init %lld ms (the open %lld ms)\n",
                openMs, closeMs, closeInLetGoWaitMs, closeInInitMs, openInInitMs);
    EXPECT_GE(openMs, 0);
    EXPECT_LE(openMs, 6150 + 2000);
    EXPECT_GE(closeMs, 0);
    EXPECT_LE(closeMs, 3500 + 2000);
    EXPECT_GE(closeInLetGoWaitMs, 0);
    EXPECT_LE(closeInLetGoWaitMs, 3500 + 2000);
    EXPECT_GE(closeInInitMs, 0);
    EXPECT_LE(closeInInitMs, 3500 + 2000);
}

// -------------------------------------------------------------- unplug

class PortUnplug : public Port {};

TEST_F(PortUnplug, WaitsOnAVanishedDeviceEndAtOnceAndSayGone) {
    Reader reading(ids_), writing(ids_);
    ASSERT_TRUE(port::isValidHandle(reading.h));
    ASSERT_TRUE(port::isValidHandle(writing.h));
    port::ExchangeIo* readIo = nullptr;
    port::ExchangeIo* writeIo = nullptr;
    port::ReportLengths lengths;
    ASSERT_EQ(port::beginExchange(reading.h, nullptr, readIo, lengths), port::BeginStatus::Ok);
    ASSERT_EQ(port::beginExchange(writing.h, nullptr, writeIo, lengths), port::BeginStatus::Ok);
    ASSERT_EQ(emulatorCommand("unplug"), "ok unplugged");

    const long long cpu0 = cpuMs();
    std::atomic<long long> readTook{-1}, writeTook{-1};
    std::atomic<int> readResult{-1}, writeResult{-1};
    std::thread reader([&] {
        auto t0 = Clock::now();
        std::uint8_t in[128] = {};
        std::size_t transferred = 0;
        readResult = static_cast<int>(port::readReport(readIo, in, 65, 3000, transferred));
        readTook = msSince(t0);
    });
    std::thread writer([&] {
        auto t0 = Clock::now();
        const Bytes out = golden::report("poll-decoded", 65);
        writeResult = static_cast<int>(port::writeReport(writeIo, out.data(), out.size(), 3000));
        writeTook = msSince(t0);
    });
    reader.join();
    writer.join();
    const long long cpu = cpuMs() - cpu0;
    // Told apart from a wait that ran out, and ended at once: a device
    // that is gone cannot answer.
    std::printf("transfers on a vanished device: read %lld ms, write %lld ms\n", readTook.load(), writeTook.load());
    EXPECT_EQ(readResult.load(), static_cast<int>(port::WaitStatus::Gone));
    EXPECT_EQ(writeResult.load(), static_cast<int>(port::WaitStatus::Gone));
    EXPECT_LE(readTook.load(), 2000);
    EXPECT_LE(writeTook.load(), 2000);
    EXPECT_LT(cpu, 500);
    std::uint16_t vendor = 0, product = 0;
    EXPECT_FALSE(port::readDeviceIds(reading.h, vendor, product));
    port::endExchange(readIo);
    port::endExchange(writeIo);
}

TEST_F(PortUnplug, StopSignalEndsAWaitOnAVanishedDevice) {
    Reader r(ids_);
    ASSERT_TRUE(port::isValidHandle(r.h));
    port::StopSignal* stop = port::createStopSignal();
    ASSERT_NE(stop, nullptr);
    port::ExchangeIo* io = nullptr;
    port::ReportLengths lengths;
    ASSERT_EQ(port::beginExchange(r.h, stop, io, lengths), port::BeginStatus::Ok);
    ASSERT_EQ(emulatorCommand("unplug"), "ok unplugged");
    std::atomic<long long> took{-1};
    std::thread waiter([&] {
        auto t0 = Clock::now();
        std::uint8_t in[128] = {};
        std::size_t transferred = 0;
        port::readReport(io, in, 65, 3000, transferred);
        took = msSince(t0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    port::raiseStopSignal(stop);
    waiter.join();
    EXPECT_LE(took.load(), 2000);
    port::endExchange(io);
    port::destroyStopSignal(stop);
}

// Plugged in again while a descriptor of the old device is still open (as
// the reader loop's is until its exchange runs out): the kernel gives the
// new device another node, where discovery finds it, and the old handle
// stays dead.
TEST_F(PortUnplug, APluggedInReaderIsFoundAgain) {
    Reader old(ids_);
    ASSERT_TRUE(port::isValidHandle(old.h));
    const std::string oldNode = nodePath();
    ASSERT_EQ(emulatorCommand("unplug"), "ok unplugged");
    EXPECT_EQ(findReader(ids_.product, ids_.vendor), port::kInvalidHandle);
    ASSERT_EQ(emulatorCommand("plug"), "ok plugged");
    if (onUhid()) {
        EXPECT_NE(nodePath(), oldNode);
    }
    Reader r(ids_);
    ASSERT_TRUE(port::isValidHandle(r.h));
    Exchange init = runExchange(r.h, kInitCommand);
    ASSERT_EQ(init.result, kExchangeOk);
    EXPECT_EQ(hex(init.area, init.length), answer("init-accepted"));
    std::uint16_t vendor = 0, product = 0;
    EXPECT_FALSE(port::readDeviceIds(old.h, vendor, product));
}

// The reader loop over the real port, unplugged: the exchange that meets
// the vanished device ends at once, the loop closes the dead descriptor
// and searches by the IDs every 500 ms, asleep in between, and a close
// then ends it within one search interval. The loop's own thread is the
// one the open started.
TEST_F(PortUnplug, ReaderLoopDoesNotSpinWhileUnplugged) {
    const std::set<int> before = taskIds();
    ASSERT_EQ(openMSRUsb(ids_.product, ids_.vendor), 0);
    const int loop = newTask(before);
    ASSERT_GT(loop, 0) << "no single new thread after the open";
    EXPECT_EQ(emulatorCommand("wait polls 2 5000"), "ok polls=2");
    ASSERT_EQ(emulatorCommand("unplug"), "ok unplugged");

    auto t0 = Clock::now();
    long long cpu0 = threadCpuNs(loop);
    while (hidrawDescriptors() > 0 && msSince(t0) < 3000 + 5000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const long long dropMs = msSince(t0);
    ASSERT_EQ(hidrawDescriptors(), 0) << "the loop kept the dead descriptor";

    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    const double unpluggedShare = static_cast<double>(threadCpuNs(loop) - cpu0) / (msSince(t0) * 1e6);
    std::printf("reader thread unplugged: dropped the node after %lld ms, %.3f %% of a core over %lld ms\n", dropMs,
                100 * unpluggedShare, msSince(t0));
    EXPECT_LE(dropMs, 2000);
    EXPECT_LT(unpluggedShare, 0.02);

    t0 = Clock::now();
    EXPECT_EQ(closeMSRUsb(), 1);
    const long long closeMs = msSince(t0);
    std::printf("close while unplugged: %lld ms\n", closeMs);
    EXPECT_LE(closeMs, 500 + 2000);
}

// The next card after a replug, for unplugs of several lengths: the
// exchange that meets the gone device ends at once, so the reader is
// found at the first search after the node is back (searches come every
// 500 ms). Printed as the time from the plug to the card.
TEST_F(PortUnplug, NextCardSoonAfterTheReaderIsBack) {
    ASSERT_EQ(openMSRUsb(ids_.product, ids_.vendor), 0);
    setDeviceEnable(1);
    for (int unpluggedMs : {0, 100, 600, 3000}) {
        SCOPED_TRACE(unpluggedMs);
        ASSERT_EQ(emulatorCommand("clear-queue").rfind("ok", 0), 0u);
        const std::uint64_t polls = replyField(emulatorCommand("counters"), "polls");
        ASSERT_EQ(emulatorCommand("wait polls " + std::to_string(polls + 1) + " 5000").rfind("ok", 0), 0u);
        ASSERT_EQ(emulatorCommand("unplug"), "ok unplugged");
        std::this_thread::sleep_for(std::chrono::milliseconds(unpluggedMs));
        ASSERT_EQ(emulatorCommand("plug"), "ok plugged");
        const auto plugged = Clock::now();
        const std::size_t before = cardQueueSize();
        ASSERT_EQ(emulatorCommand("card %B4111111111111111^TEST/CARD^2512101?|;4111111111111111=2512101?|"),
                  "ok queued=1");
        while (cardQueueSize() == before && msSince(plugged) < 10000)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const long long cardMs = msSince(plugged);
        std::printf("unplugged %d ms: next card %lld ms after the plug\n", unpluggedMs, cardMs);
        EXPECT_GT(cardQueueSize(), before);
        EXPECT_LE(cardMs, 1000 + 2000);
    }
    // A close soon after an unplug, once the loop has met the gone device
    // (a poll cycle is 150 ms): it ends within one search interval.
    const std::uint64_t polls = replyField(emulatorCommand("counters"), "polls");
    ASSERT_EQ(emulatorCommand("wait polls " + std::to_string(polls + 2) + " 5000").rfind("ok", 0), 0u);
    ASSERT_EQ(emulatorCommand("unplug"), "ok unplugged");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const auto closing = Clock::now();
    EXPECT_EQ(closeMSRUsb(), 1);
    const long long closeMs = msSince(closing);
    std::printf("close 400 ms after an unplug: %lld ms\n", closeMs);
    EXPECT_LE(closeMs, 500 + 2000);
    ASSERT_EQ(emulatorCommand("plug"), "ok plugged");
    clearCardQueue();
    port::closeDevice(storedDeviceHandle());
    storeDeviceHandle(0);
}

}  // namespace
