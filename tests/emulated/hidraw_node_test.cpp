// The emulated reader's node as a hidraw client sees it: the hidraw
// ioctls, one output report per write(), one input report per read(), the
// reader's answers, poll() readiness, the per-file queue, parked and
// interrupted reads, unplugging, and what the control socket reports back.
// Runs under run-with-reader on either transport: the FUSE node (at
// /dev/hidraw0 in a sandbox) or the uhid device, whose node the kernel
// makes; QUENDRAX_EMULATOR_NODE names it. The same cases hold on both, so
// the FUSE node is checked against the kernel; the few a transport cannot
// show are skipped with the reason. The CTest entries choose the
// emulator's options per test group (see CMakeLists.txt).
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_control.h"
#include "tests/support/golden_frames.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using emulated::emulatorCommand;
using emulated::emulatorCounter;
using emulated::fromHex;

constexpr int kReportBytes = 64;  // input report as hidraw returns it without a report ID

// ------------------------------------------------------------ transport

using emulated::nodePath;
using emulated::onUhid;

// A figure of the control socket's counters or status; -1 where this
// transport cannot know it (the kernel keeps the per-file queues).
std::int64_t figure(const char* command, const char* name) {
    return emulated::replyField(emulatorCommand(command), name);
}

// Returns once a read of another thread is most likely blocked in the
// node: the FUSE node counts parked reads; the kernel gives no sign, so
// there a pause stands in.
void awaitParkedRead() {
    if (onUhid()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return;
    }
    ASSERT_EQ(emulatorCommand("wait parked 1 5000"), "ok parked=1");
}

bool awaitFlag(const std::atomic<bool>& flag, int ms) {
    for (int i = 0; i < ms / 5 && !flag; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return flag;
}

// ------------------------------------------------------------ descriptor

// Each top-level collection of a report descriptor, read independently of
// how the emulator builds it.
struct Collection {
    unsigned usagePage = 0, usage = 0;
    unsigned inputBits = 0, outputBits = 0;
    unsigned reportId = 0;
};

std::vector<Collection> parseCollections(const Bytes& d) {
    std::vector<Collection> out;
    unsigned usagePage = 0, usage = 0, reportSize = 0, reportCount = 0, reportId = 0;
    int depth = 0;
    for (std::size_t i = 0; i < d.size();) {
        std::uint8_t prefix = d[i];
        std::size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        unsigned value = 0;
        for (std::size_t k = 0; k < size && i + 1 + k < d.size(); ++k) value |= unsigned(d[i + 1 + k]) << (8 * k);
        unsigned type = (prefix >> 2) & 3, tag = prefix >> 4;
        i += 1 + size;
        if (type == 1) {
            if (tag == 0) usagePage = value;
            if (tag == 7) reportSize = value;
            if (tag == 8) reportId = value;
            if (tag == 9) reportCount = value;
        } else if (type == 2 && tag == 0) {
            usage = value;
        } else if (type == 0) {
            if (tag == 10) {
                if (depth++ == 0) {
                    out.push_back(Collection{usagePage, usage, 0, 0, 0});
                }
            } else if (tag == 12) {
                --depth;
            } else if ((tag == 8 || tag == 9) && !out.empty()) {
                (tag == 8 ? out.back().inputBits : out.back().outputBits) += reportSize * reportCount;
                out.back().reportId = reportId;
            }
        }
    }
    return out;
}

// ------------------------------------------------------------ node access

int openNode(int extraFlags = 0) { return ::open(nodePath().c_str(), O_RDWR | O_CLOEXEC | extraFlags); }

Bytes readDescriptor(int fd) {
    int size = 0;
    if (::ioctl(fd, HIDIOCGRDESCSIZE, &size) != 0) return {};
    hidraw_report_descriptor desc;
    std::memset(&desc, 0, sizeof desc);
    desc.size = static_cast<__u32>(size);
    if (::ioctl(fd, HIDIOCGRDESC, &desc) != 0) return {};
    return Bytes(desc.value, desc.value + size);
}

// A command as the exchange sends it: report ID 0, then the four bytes.
Bytes outputReport(std::uint8_t code, std::uint8_t param, std::size_t length) {
    Bytes r(length, 0);
    r[1] = 0x00;
    r[2] = 0x02;
    r[3] = code;
    r[4] = param;
    return r;
}

bool writeCommand(int fd, std::uint8_t code, std::uint8_t param, std::size_t length = 65) {
    Bytes r = outputReport(code, param, length);
    return ::write(fd, r.data(), r.size()) == static_cast<ssize_t>(r.size());
}
// The same for a command of the golden frames, by its name.
Bytes outputReport(const std::string& command, std::size_t length) { return golden::report(command, length); }
bool writeCommand(int fd, const std::string& command, std::size_t length = 65) {
    Bytes r = outputReport(command, length);
    return ::write(fd, r.data(), r.size()) == static_cast<ssize_t>(r.size());
}
// An answer of the golden frames as hex.
std::string answer(const std::string& name) {
    const Bytes f = golden::frame(name);
    return emulated::toHex(f.data(), f.size());
}

// Waits at most `ms` for POLLIN; then reads one report.
Bytes readReport(int fd, int ms = 2000) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1 || !(p.revents & POLLIN)) return {};
    Bytes buf(256);
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) return {};
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

// Reads reports until the frame they carry is complete, by its length bytes.
Bytes readFrame(int fd, std::size_t* reports = nullptr) {
    Bytes frame;
    std::size_t count = 0, expected = 0;
    do {
        Bytes r = readReport(fd);
        if (r.empty()) return {};
        ++count;
        frame.insert(frame.end(), r.begin(), r.end());
        if (count == 1) expected = frame[0] * 256u + frame[1] + 2;
    } while (frame.size() < expected);
    if (reports) *reports = count;
    frame.resize(expected);
    return frame;
}

bool isZero(const Bytes& b, std::size_t from) {
    for (std::size_t i = from; i < b.size(); ++i) {
        if (b[i] != 0) return false;
    }
    return true;
}

// Waits until the emulator has taken `count` output reports since the
// reset: a uhid write returns before the device reads the report.
void awaitWrites(int count) {
    const std::string n = std::to_string(count);
    ASSERT_EQ(emulatorCommand("wait writes " + n), "ok writes=" + n);
}

void ignoreSignal(int) {}

// Hands the node one input report of `length` bytes (ID byte included
// when `id` is not 0), then a full-length marker report of the reader's
// collection; true when the first one arrived before the marker.
struct InputCase {
    unsigned id;
    std::size_t length;
    bool passes;
};

bool reportPasses(int fd, unsigned id, std::size_t length, unsigned markerId) {
    const std::size_t idByte = id != 0 ? 1 : 0;
    std::string hex;
    for (std::size_t i = idByte; i < length; ++i) hex += "5a";
    std::string reply = emulatorCommand("report-hex " + std::to_string(id) + " " + hex);
    if (reply.rfind("ok", 0) != 0) {
        ADD_FAILURE() << reply;
        return false;
    }
    std::string marker(2 * kReportBytes, '0');
    marker[1] = '1';
    reply = emulatorCommand("report-hex " + std::to_string(markerId) + " " + marker);
    Bytes first = readReport(fd);
    const bool passed = first.size() == length && first[idByte] == 0x5a;
    if (passed) readReport(fd);  // the marker
    return passed;
}

// ------------------------------------------------------------ fixture

class Node : public ::testing::Test {
protected:
    void SetUp() override {
        if (!emulated::emulatorPresent()) GTEST_SKIP() << "not running under run-with-reader";
        ASSERT_EQ(emulatorCommand("reset"), "ok reset");
        fd_ = openNode();
        ASSERT_GE(fd_, 0) << std::strerror(errno);
    }
    void TearDown() override {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd_ = -1;
};

// The default group runs with --vendor 0x8001 --product 0x0a17: a vendor
// ID past 0x7fff shows whether the signed ioctl fields come through whole.
TEST_F(Node, IoctlsDescribeAUsbVendorDefinedDevice) {
    hidraw_devinfo info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(::ioctl(fd_, HIDIOCGRAWINFO, &info), 0) << std::strerror(errno);
    EXPECT_EQ(info.bustype, 3u);  // BUS_USB
    EXPECT_EQ(static_cast<std::uint16_t>(info.vendor), 0x8001);
    EXPECT_EQ(static_cast<std::uint16_t>(info.product), 0x0a17);

    Bytes desc = readDescriptor(fd_);
    ASSERT_FALSE(desc.empty());
    std::vector<Collection> c = parseCollections(desc);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].usagePage, 0xFF00u);
    EXPECT_EQ(c[0].inputBits, 64u * 8);
    EXPECT_EQ(c[0].outputBits, 64u * 8);
    EXPECT_EQ(c[0].reportId, 0u);

    // The name strings: the length copied, counting the NUL, is the result.
    for (unsigned long request : {HIDIOCGRAWNAME(64), HIDIOCGRAWPHYS(64), HIDIOCGRAWUNIQ(64)}) {
        char text[64];
        std::memset(text, 'x', sizeof text);
        int n = ::ioctl(fd_, request, text);
        ASSERT_GT(n, 1) << std::hex << request;
        EXPECT_EQ(std::strlen(text) + 1, static_cast<std::size_t>(n)) << std::hex << request;
    }
    char cut[4];
    EXPECT_EQ(::ioctl(fd_, HIDIOCGRAWNAME(sizeof cut), cut), 4);  // cut to the caller's size, no NUL

    // What hidraw says to ioctls it does not have.
    struct Case {
        unsigned long request;
        int error;
    } unknown[] = {
        {_IOR('Q', 0x01, int), EINVAL},  // another driver's type
        {_IOR('H', 0x30, int), ENOTTY},  // a read ioctl hidraw lacks
        {_IOW('H', 0x30, int), EINVAL},  // any other direction
    };
    for (const Case& c : unknown) {
        int dummy = 0;
        EXPECT_EQ(::ioctl(fd_, c.request, &dummy), -1) << std::hex << c.request;
        EXPECT_EQ(errno, c.error) << std::hex << c.request;
    }
}

// HIDIOCGRDESC copies as many bytes as the caller's size field asks (at
// most the descriptor), refuses more than 4095, and never writes the field.
TEST_F(Node, DescriptorRequestHonoursTheCallersSize) {
    int size = 0;
    ASSERT_EQ(::ioctl(fd_, HIDIOCGRDESCSIZE, &size), 0);
    const Bytes whole = readDescriptor(fd_);
    ASSERT_EQ(whole.size(), static_cast<std::size_t>(size));
    const std::uint32_t asks[] = {0, 5, static_cast<std::uint32_t>(size), 4095};
    for (std::uint32_t asked : asks) {
        SCOPED_TRACE(asked);
        hidraw_report_descriptor desc;
        std::memset(&desc, 0xAA, sizeof desc);
        desc.size = asked;
        ASSERT_EQ(::ioctl(fd_, HIDIOCGRDESC, &desc), 0) << std::strerror(errno);
        EXPECT_EQ(desc.size, asked);
        const std::size_t copied = std::min<std::size_t>(asked, whole.size());
        EXPECT_EQ(Bytes(desc.value, desc.value + copied), Bytes(whole.begin(), whole.begin() + copied));
        EXPECT_EQ(desc.value[copied], 0xAA) << "written past the size asked";
    }
    hidraw_report_descriptor desc;
    desc.size = 4096;
    EXPECT_EQ(::ioctl(fd_, HIDIOCGRDESC, &desc), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(desc.size, 4096u);
}

// Feature, input and output report transfers end at once: the kernel
// would wait 5 s for a uhid device that does not answer them. A USB
// reader stalls them (EPIPE); uhid can only fail them with EIO.
TEST_F(Node, ReportTransfersOtherThanOutputFailAtOnce) {
    const int expected = onUhid() ? EIO : EPIPE;
    const unsigned long requests[] = {HIDIOCGFEATURE(65), HIDIOCSFEATURE(65), HIDIOCGINPUT(65), HIDIOCSINPUT(65),
                                      HIDIOCGOUTPUT(65)};
    const auto start = std::chrono::steady_clock::now();
    for (unsigned long request : requests) {
        Bytes buf(65, 0);
        EXPECT_EQ(::ioctl(fd_, request, buf.data()), -1) << std::hex << request;
        EXPECT_EQ(errno, expected) << std::hex << request;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // HIDIOCSOUTPUT is an output report like write().
    Bytes init = outputReport("init-command", 65);
    EXPECT_EQ(::ioctl(fd_, HIDIOCSOUTPUT(65), init.data()), 65) << std::strerror(errno);
    EXPECT_EQ(emulated::toHex(readReport(fd_).data(), 4), answer("init-accepted"));
    EXPECT_EQ(emulatorCounter("inits"), 1);
}

TEST_F(Node, InitIsAnsweredWithOneZeroPaddedReport) {
    ASSERT_TRUE(writeCommand(fd_, "init-command"));
    Bytes r = readReport(fd_);
    ASSERT_EQ(r.size(), static_cast<std::size_t>(kReportBytes));
    EXPECT_EQ(emulated::toHex(r.data(), 4), answer("init-accepted"));
    EXPECT_TRUE(isZero(r, 4));
    EXPECT_EQ(emulatorCounter("inits"), 1);
}

TEST_F(Node, PollAnswersTheQueuedCardInTheLayoutAsked) {
    struct Case {
        std::uint8_t param;
        const char* frame;
    } cases[] = {
        // decoded: 4 unused bytes, then status, length, data per track
        {0, "0014"
            "4159"
            "00000000"
            "0004"
            "2541423f"
            "0004"
            "3b31323f"
            "0000"},
        // raw: length and data per track
        {1, "000d"
            "4159"
            "04"
            "2541423f"
            "04"
            "3b31323f"
            "00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.param);
        ASSERT_EQ(emulatorCommand("card %AB?|;12?|"), "ok queued=1");
        ASSERT_TRUE(writeCommand(fd_, 0x41, c.param));
        Bytes r = readReport(fd_);
        ASSERT_EQ(r.size(), static_cast<std::size_t>(kReportBytes));
        std::string expected = c.frame;
        EXPECT_EQ(emulated::toHex(r.data(), expected.size() / 2), expected);
        EXPECT_TRUE(isZero(r, expected.size() / 2));
    }
    // Nothing queued: no card.
    ASSERT_TRUE(writeCommand(fd_, "poll-decoded"));
    Bytes r = readReport(fd_);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(emulated::toHex(r.data(), 4), answer("no-card"));
    EXPECT_EQ(emulatorCounter("polls-raw"), 1);
    EXPECT_EQ(emulatorCounter("no-cards"), 1);
}

TEST_F(Node, TrackFourRecordsOfBothKinds) {
    ASSERT_EQ(emulatorCommand("track4 a 123"), "ok queued=1");
    ASSERT_EQ(emulatorCommand("track4-hex b 0102"), "ok queued=2");
    ASSERT_TRUE(writeCommand(fd_, "poll-decoded"));
    EXPECT_EQ(emulated::toHex(readFrame(fd_).data(), 8), "0006615900313233");
    ASSERT_TRUE(writeCommand(fd_, "poll-raw"));
    Bytes f = readFrame(fd_);
    EXPECT_EQ(emulated::toHex(f.data(), f.size()), "00056259000102");
}

TEST_F(Node, LongResponsesSpanSeveralReports) {
    // Track 1 of 79 bytes and track 2 of 40: a decoded frame of 133 bytes.
    std::string t1 = "%B4111111111111111^CARDHOLDER/TEST A^2512101000000000000000000000000000000000?";
    t1.resize(79, '0');
    std::string t2(40, '5');
    ASSERT_EQ(emulatorCommand("card " + t1 + "|" + t2 + "|"), "ok queued=1");
    ASSERT_TRUE(writeCommand(fd_, "poll-decoded"));
    std::size_t reports = 0;
    Bytes f = readFrame(fd_, &reports);
    ASSERT_EQ(f.size(), 2u + 2 + 4 + 2 + 79 + 2 + 40 + 2);
    EXPECT_EQ(reports, 3u);
    EXPECT_EQ(std::string(f.begin() + 10, f.begin() + 89), t1);
    EXPECT_EQ(f[90], 40);
    EXPECT_EQ(std::string(f.begin() + 91, f.begin() + 131), t2);
    if (onUhid()) {
        EXPECT_EQ(emulatorCommand("status"), "ok plugged=1 silent=0 queued=0 open=1");
    } else {
        EXPECT_EQ(emulatorCommand("status"),
                  "ok plugged=1 silent=0 stall-writes=0 queued=0 open=1 parked=0 stalled=0 pending-reports=0");
    }
}

TEST_F(Node, HostileFramesArriveAsScripted) {
    struct Case {
        const char* hex;
        const char* options;
        std::size_t reports;
        std::uint8_t fill;
    } cases[] = {
        {"ffff4159", "reports=3", 3, 0x00},            // declared length far past the data
        {"000a4159000000000050", "fill=ee", 1, 0xee},  // track 1 length past the frame's end
        {"04004159", "reports=60 fill=33", 60, 0x33},  // a long frame, as many reports as a file keeps
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        ASSERT_EQ(emulatorCommand(std::string("frame ") + c.hex + " " + c.options), "ok queued=1");
        ASSERT_TRUE(writeCommand(fd_, "poll-decoded"));
        const std::string hex = c.hex;
        for (std::size_t i = 0; i < c.reports; ++i) {
            Bytes r = readReport(fd_);
            ASSERT_EQ(r.size(), static_cast<std::size_t>(kReportBytes)) << "report " << i;
            std::size_t given = i == 0 ? hex.size() / 2 : 0;
            if (i == 0) {
                EXPECT_EQ(emulated::toHex(r.data(), given), hex);
            }
            for (std::size_t k = given; k < r.size(); ++k) ASSERT_EQ(r[k], c.fill) << "report " << i << " byte " << k;
        }
        pollfd p{fd_, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 0) << "more reports than scripted";
    }
}

TEST_F(Node, NonBlockingReadWithNothingQueuedGivesEagain) {
    int nb = openNode(O_NONBLOCK);
    ASSERT_GE(nb, 0);
    Bytes buf(64);
    EXPECT_EQ(::read(nb, buf.data(), buf.size()), -1);
    EXPECT_EQ(errno, EAGAIN);
    // Set later with fcntl, as a library may do on an open descriptor.
    ASSERT_EQ(::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK), 0);
    EXPECT_EQ(::read(fd_, buf.data(), buf.size()), -1);
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_TRUE(writeCommand(fd_, "init-command"));
    // Both descriptors get the answer, as every reader of a hidraw node does.
    EXPECT_EQ(readReport(nb).size(), static_cast<std::size_t>(kReportBytes));
    EXPECT_EQ(::read(fd_, buf.data(), buf.size()), kReportBytes);
    ::close(nb);
}

TEST_F(Node, PollReportsReadinessAndWakesAWaiter) {
    pollfd p{fd_, POLLIN | POLLOUT, 0};
    ASSERT_EQ(::poll(&p, 1, 0), 1);
    EXPECT_EQ(p.revents, POLLOUT);

    std::atomic<int> woke{0};
    std::thread waiter([&] {
        pollfd q{fd_, POLLIN, 0};
        woke = (::poll(&q, 1, 10000) == 1 && (q.revents & POLLIN)) ? 1 : -1;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int other = openNode();
    ASSERT_GE(other, 0);
    ASSERT_TRUE(writeCommand(other, "poll-decoded"));
    waiter.join();
    EXPECT_EQ(woke.load(), 1);
    ::close(other);
}

TEST_F(Node, BlockingReadIsParkedThenAnswered) {
    Bytes got;
    std::thread reader([&] {
        Bytes buf(64);
        ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n > 0) got.assign(buf.begin(), buf.begin() + n);
    });
    awaitParkedRead();
    int other = openNode();
    ASSERT_GE(other, 0);
    ASSERT_TRUE(writeCommand(other, 0x3E, 0x00));
    reader.join();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kReportBytes));
    EXPECT_EQ(emulated::toHex(got.data(), 4), answer("discard-done"));
    ::close(other);
}

TEST_F(Node, ASignalEndsAParkedReadWithEintr) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = ignoreSignal;  // no SA_RESTART
    struct sigaction old;
    ASSERT_EQ(::sigaction(SIGUSR2, &sa, &old), 0);
    std::atomic<int> err{0};
    std::atomic<ssize_t> result{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        Bytes buf(64);
        result = ::read(fd_, buf.data(), buf.size());
        err = errno;
        done = true;
    });
    awaitParkedRead();
    ::pthread_kill(reader.native_handle(), SIGUSR2);
    bool ended = awaitFlag(done, 5000);
    if (!ended) emulatorCommand("unplug");  // frees the stuck read so the test can end
    reader.join();
    ASSERT_TRUE(ended) << "the signal did not end the read";
    ::sigaction(SIGUSR2, &old, nullptr);
    EXPECT_EQ(result.load(), -1);
    EXPECT_EQ(err.load(), EINTR);
    if (!onUhid()) {
        EXPECT_EQ(emulatorCounter("interrupted"), 1);
        EXPECT_EQ(figure("status", "parked"), 0);
    }
}

// With SA_RESTART the kernel restarts the read, which then takes the next
// report.
TEST_F(Node, ASignalWithSaRestartLeavesTheReadWaiting) {
    if (!onUhid()) GTEST_SKIP() << "a FUSE server can only end an interrupted request with EINTR";
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = ignoreSignal;
    sa.sa_flags = SA_RESTART;
    struct sigaction old;
    ASSERT_EQ(::sigaction(SIGUSR2, &sa, &old), 0);
    std::atomic<ssize_t> result{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        Bytes buf(64);
        result = ::read(fd_, buf.data(), buf.size());
        done = true;
    });
    awaitParkedRead();
    ::pthread_kill(reader.native_handle(), SIGUSR2);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done.load()) << "the signal ended the read";
    int other = openNode();
    ASSERT_GE(other, 0);
    ASSERT_TRUE(writeCommand(other, "init-command"));
    bool ended = awaitFlag(done, 5000);
    if (!ended) emulatorCommand("unplug");
    reader.join();
    ::sigaction(SIGUSR2, &old, nullptr);
    ::close(other);
    EXPECT_TRUE(ended);
    EXPECT_EQ(result.load(), kReportBytes);
}

// A process killed while it waits in read() must end (a JVM exiting with
// its reader thread inside a read).
TEST_F(Node, AProcessKilledDuringAReadEnds) {
    const std::string path = nodePath();  // the child must not share the control connection
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        char buf[64];
        (void)!::read(fd, buf, sizeof buf);
        ::_exit(0);
    }
    awaitParkedRead();
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 500 && done == 0; ++i) {
        done = ::waitpid(child, &status, WNOHANG);
        if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(done, child) << "the killed reader hangs in the kernel";
    EXPECT_TRUE(WIFSIGNALED(status));
    if (!onUhid()) {
        EXPECT_EQ(emulatorCommand("wait parked =0 5000"), "ok parked=0");
    }
}

// After an unplug the node is gone for new opens, while descriptors
// opened before read what was queued, then EIO, and write ENODEV; they
// stay dead after the next plug-in.
TEST_F(Node, UnplugFailsLikeAVanishedDeviceAndPlugMakesANewOne) {
    const std::string oldNode = nodePath();
    int held = openNode();
    ASSERT_GE(held, 0);
    ASSERT_TRUE(writeCommand(held, "init-command"));  // one answer queued on both files
    ASSERT_EQ(readReport(fd_).size(), static_cast<std::size_t>(kReportBytes));

    std::atomic<ssize_t> parkedResult{0};
    std::atomic<int> parkedErr{0};
    std::thread reader([&] {
        Bytes buf(64);
        parkedResult = ::read(fd_, buf.data(), buf.size());
        parkedErr = errno;
    });
    awaitParkedRead();
    ASSERT_EQ(emulatorCommand("unplug"), "ok unplugged");
    reader.join();
    EXPECT_EQ(parkedResult.load(), -1);
    EXPECT_EQ(parkedErr.load(), EIO);
    EXPECT_EQ(emulatorCommand("node"), "ok null");

    pollfd p{held, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 1000), 1);
    EXPECT_EQ(p.revents, POLLIN | POLLERR | POLLHUP);
    Bytes buf(64);
    EXPECT_EQ(::read(held, buf.data(), buf.size()), kReportBytes) << "the report queued before the unplug";
    EXPECT_EQ(emulated::toHex(buf.data(), 4), answer("init-accepted"));
    EXPECT_EQ(::read(held, buf.data(), buf.size()), -1);
    EXPECT_EQ(errno, EIO);

    p = pollfd{fd_, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 1000), 1);
    EXPECT_EQ(p.revents, POLLERR | POLLHUP);
    Bytes r = outputReport("poll-decoded", 65);
    EXPECT_EQ(::write(fd_, r.data(), r.size()), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(::read(fd_, buf.data(), buf.size()), -1);
    EXPECT_EQ(errno, EIO);
    hidraw_devinfo info;
    EXPECT_EQ(::ioctl(fd_, HIDIOCGRAWINFO, &info), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(::open(oldNode.c_str(), O_RDWR | O_CLOEXEC), -1);
    EXPECT_EQ(errno, ENOENT);

    ASSERT_EQ(emulatorCommand("plug"), "ok plugged");
    // The old descriptors belong to the device that went away.
    EXPECT_EQ(::write(fd_, r.data(), r.size()), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(::read(held, buf.data(), buf.size()), -1);
    EXPECT_EQ(errno, EIO);
    // The kernel numbers the new device by the lowest free minor, and the
    // old one's is still taken while a descriptor holds it.
    if (onUhid()) {
        EXPECT_NE(nodePath(), oldNode);
    }
    int fresh = openNode();
    ASSERT_GE(fresh, 0) << std::strerror(errno);
    ASSERT_TRUE(writeCommand(fresh, "init-command"));
    EXPECT_EQ(emulated::toHex(readFrame(fresh).data(), 4), answer("init-accepted"));
    ::close(fresh);
    ::close(held);
}

TEST_F(Node, LogAndCountersRecordEveryOutputReportInOrder) {
    ASSERT_TRUE(writeCommand(fd_, "init-command"));
    ASSERT_TRUE(writeCommand(fd_, "poll-decoded"));
    ASSERT_TRUE(writeCommand(fd_, "poll-raw"));
    ASSERT_TRUE(writeCommand(fd_, 0x3E, 0x00));
    Bytes odd{0x00, 0x00, 0x02, 0x99, 0x00, 0x00, 0x00, 0x00, 0x00};
    ASSERT_EQ(::write(fd_, odd.data(), odd.size()), 9);
    awaitWrites(5);
    std::vector<std::string> log = emulated::emulatorLog();
    ASSERT_EQ(log.size(), 5u);
    std::string pad(60 * 2, '0');
    EXPECT_EQ(log[0], "0000023101" + pad);
    EXPECT_EQ(log[1], "0000024100" + pad);
    EXPECT_EQ(log[2], "0000024101" + pad);
    EXPECT_EQ(log[3], "0000023e00" + pad);
    EXPECT_EQ(log[4], "000002990000000000");
    EXPECT_EQ(emulated::emulatorLog(3).size(), 2u);
    std::string counters = emulatorCommand("counters");
    EXPECT_EQ(emulated::replyField(counters, "writes"), 5);
    EXPECT_EQ(emulated::replyField(counters, "inits"), 1);
    EXPECT_EQ(emulated::replyField(counters, "polls"), 2);
    EXPECT_EQ(emulated::replyField(counters, "polls-raw"), 1);
    EXPECT_EQ(emulated::replyField(counters, "discards"), 1);
    EXPECT_EQ(emulated::replyField(counters, "unknown"), 1);
}

// hidraw takes writes of 2 to 4096 bytes (uhid's limit), whatever the
// output report's length, and passes them on as written, report-ID byte
// and all.
TEST_F(Node, WritesOf2To4096BytesPassThroughUnchanged) {
    struct Case {
        std::size_t size;
        bool accepted;
    } cases[] = {{0, false}, {1, false}, {2, true}, {9, true}, {4096, true}, {4097, false}, {16385, false}};
    std::size_t logged = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        if (c.size == 0 && !onUhid()) continue;  // FUSE answers an empty write itself, with 0
        Bytes report(c.size);
        for (std::size_t i = 0; i < c.size; ++i) report[i] = static_cast<std::uint8_t>(i * 7 + 3);
        ssize_t n = ::write(fd_, c.size == 0 ? "" : reinterpret_cast<const char*>(report.data()), report.size());
        if (!c.accepted) {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(errno, EINVAL);
            continue;
        }
        ASSERT_EQ(n, static_cast<ssize_t>(c.size)) << std::strerror(errno);
        awaitWrites(static_cast<int>(logged) + 1);
        std::vector<std::string> log = emulated::emulatorLog(logged++);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0], emulated::toHex(report.data(), report.size()));
    }
    EXPECT_EQ(emulatorCounter("unknown"), static_cast<std::int64_t>(logged));
}

// Each open file keeps at most 63 input reports; newer ones are lost.
TEST_F(Node, AFileKeepsTheOldest63UnreadReports) {
    for (int i = 0; i < 70; ++i) {
        char line[16];
        std::snprintf(line, sizeof line, "%02x", i);
        ASSERT_EQ(emulatorCommand(std::string("report-hex 0 ") + line + std::string(126, '0')).rfind("ok", 0), 0u);
    }
    ASSERT_EQ(::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK), 0);
    Bytes buf(64);
    int n = 0;
    while (::read(fd_, buf.data(), buf.size()) == kReportBytes) {
        EXPECT_EQ(buf[0], n) << "reports out of order or an older one lost";
        ++n;
    }
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(n, 63);
    if (!onUhid()) {
        EXPECT_EQ(emulatorCounter("dropped"), 70 - 63);
    }
}

// The HID core passes on an input report only when it is at least as long
// as the descriptor says; a longer one comes whole.
TEST_F(Node, InputReportsShorterThanDeclaredAreDropped) {
    const InputCase cases[] = {{0, 1, false}, {0, 63, false}, {0, 64, true}, {0, 65, true}, {0, 200, true}};
    for (const InputCase& c : cases) {
        EXPECT_EQ(reportPasses(fd_, c.id, c.length, 0), c.passes) << c.length << " bytes";
    }
}

TEST_F(Node, SilentReaderAnswersNothingAndKeepsItsCards) {
    ASSERT_EQ(emulatorCommand("card %A?||"), "ok queued=1");
    ASSERT_EQ(emulatorCommand("silent"), "ok silent");
    ASSERT_TRUE(writeCommand(fd_, "init-command"));
    ASSERT_TRUE(writeCommand(fd_, "poll-decoded"));
    pollfd p{fd_, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 200), 0);
    ASSERT_EQ(emulatorCommand("speak"), "ok speaking");
    ASSERT_TRUE(writeCommand(fd_, "poll-decoded"));
    Bytes f = readFrame(fd_);
    ASSERT_GE(f.size(), 4u);
    EXPECT_EQ(f[3], 'Y');
    EXPECT_EQ(emulatorCounter("polls"), 2);
}

TEST_F(Node, StalledWritesWaitUntilReleased) {
    if (onUhid()) GTEST_SKIP() << "uhid completes a hidraw write at once";
    ASSERT_EQ(emulatorCommand("stall-writes"), "ok stalling");
    std::atomic<ssize_t> written{0};
    std::thread writer([&] { written = ::write(fd_, outputReport("init-command", 65).data(), 65); });
    ASSERT_EQ(emulatorCommand("wait stalled 1 5000"), "ok stalled=1");
    EXPECT_EQ(emulatorCounter("writes"), 0);
    ASSERT_EQ(emulatorCommand("release-writes"), "ok released=1");
    writer.join();
    EXPECT_EQ(written.load(), 65);
    EXPECT_EQ(emulatorCounter("inits"), 1);
    EXPECT_EQ(readReport(fd_).size(), static_cast<std::size_t>(kReportBytes));
}

TEST_F(Node, AShortReadTakesOneReportAndDropsItsRest) {
    ASSERT_EQ(emulatorCommand("frame 0080 reports=2 fill=77"), "ok queued=1");
    ASSERT_TRUE(writeCommand(fd_, "poll-decoded"));
    Bytes buf(10);
    pollfd p{fd_, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    EXPECT_EQ(::read(fd_, buf.data(), buf.size()), 10);
    EXPECT_EQ(emulated::toHex(buf.data(), 3), "008077");
    Bytes second = readReport(fd_);
    EXPECT_EQ(second.size(), static_cast<std::size_t>(kReportBytes));
    if (!onUhid()) {
        EXPECT_EQ(figure("status", "pending-reports"), 0);
    }
}

// What the kernel makes for a hidraw device.
TEST_F(Node, TheNodeIsACharacterDeviceOnlyRootMayOpen) {
    if (!onUhid()) GTEST_SKIP() << "a FUSE mount serves regular files only (a device node would bypass it)";
    struct stat st;
    ASSERT_EQ(::stat(nodePath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(Node, ControlCommandsRefuseWhatTheyCannotDo) {
    const char* bad[] = {
        "card a|b|c|d",          // four tracks
        "card \\q",              // unknown escape
        "card-hex zz",           // not hex
        "track4 c 12",           // kind must be a or b
        "frame 123",             // odd number of digits
        "frame",                 // nothing to send
        "wait nosuchcounter 1",  //
        "no-such-command",
    };
    for (const char* c : bad) EXPECT_EQ(emulatorCommand(c).rfind("error", 0), 0u) << c;
    std::string t(256, 'x');
    EXPECT_EQ(emulatorCommand("card " + t).rfind("error", 0), 0u) << "a track past 255 bytes";
    EXPECT_EQ(emulatorCommand("wait polls 1 50"), "error timeout polls=0");
    EXPECT_EQ(emulatorCommand("status").find("queued=0") != std::string::npos, true);
}

// ------------------------------------------------ other device shapes

class NodeShortOutput : public Node {};
class NodeNumbered : public Node {};
class NodeKeyboard : public Node {};

// Run with --output-length 9: the reader takes 8-byte output reports.
TEST_F(NodeShortOutput, DescriptorAndCommands) {
    std::vector<Collection> c = parseCollections(readDescriptor(fd_));
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].inputBits, 64u * 8);
    EXPECT_EQ(c[0].outputBits, 8u * 8);
    ASSERT_TRUE(writeCommand(fd_, "init-command", 9));
    EXPECT_EQ(emulated::toHex(readFrame(fd_).data(), 4), answer("init-accepted"));
    EXPECT_EQ(emulated::emulatorLog(), std::vector<std::string>{"000002310100000000"});
    // A write longer than the output report is taken whole all the same.
    ASSERT_TRUE(writeCommand(fd_, "init-command", 65));
    awaitWrites(2);
    EXPECT_EQ(emulated::emulatorLog(1), std::vector<std::string>{"0000023101" + std::string(120, '0')});
}

// Run with --report-id 3: every input report starts with its report ID.
TEST_F(NodeNumbered, EveryInputReportCarriesItsId) {
    std::vector<Collection> c = parseCollections(readDescriptor(fd_));
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].reportId, 3u);
    Bytes r = outputReport("init-command", 65);
    r[0] = 3;
    ASSERT_EQ(::write(fd_, r.data(), r.size()), 65);
    Bytes in = readReport(fd_);
    ASSERT_EQ(in.size(), static_cast<std::size_t>(kReportBytes + 1));
    EXPECT_EQ(emulated::toHex(in.data(), 5), "0300023159");
}

// Only reports the descriptor declares, with their ID byte counted.
TEST_F(NodeNumbered, InputReportsOfUndeclaredIdsOrTooShortAreDropped) {
    const InputCase cases[] = {{3, 65, true}, {3, 64, false}, {9, 65, false}, {9, 200, false}};
    for (const InputCase& c : cases) {
        EXPECT_EQ(reportPasses(fd_, c.id, c.length, 3), c.passes) << "ID " << c.id << ", " << c.length << " bytes";
    }
}

// Run with --keyboard: a boot keyboard collection comes first, the
// reader's own collection (numbered) after it.
TEST_F(NodeKeyboard, ReaderCollectionFollowsTheKeyboard) {
    std::vector<Collection> c = parseCollections(readDescriptor(fd_));
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].usagePage, 1u);
    EXPECT_EQ(c[0].usage, 6u);
    EXPECT_EQ(c[1].usagePage, 0xFF00u);
    EXPECT_NE(c[1].reportId, 0u);
    EXPECT_NE(c[0].reportId, c[1].reportId);
    EXPECT_EQ(c[1].inputBits, 64u * 8);
    Bytes r = outputReport("init-command", 65);
    r[0] = static_cast<std::uint8_t>(c[1].reportId);
    ASSERT_EQ(::write(fd_, r.data(), r.size()), 65);
    Bytes in = readReport(fd_);
    ASSERT_EQ(in.size(), static_cast<std::size_t>(kReportBytes + 1));
    EXPECT_EQ(in[0], c[1].reportId);

    // The keyboard's 8-byte reports reach the node too, when whole.
    const InputCase cases[] = {{c[0].reportId, 9, true}, {c[0].reportId, 8, false}};
    for (const InputCase& k : cases) {
        EXPECT_EQ(reportPasses(fd_, k.id, k.length, c[1].reportId), k.passes) << k.length << " bytes";
    }
}

}  // namespace
