// The emulated reader's node as a hidraw client sees it: the three hidraw
// ioctls, one output report per write(), one input report per read(), the
// reader's answers, poll() readiness, parked and interrupted reads,
// unplugging, and what the control socket reports back. Runs inside
// run-with-reader, which puts the node at /dev/hidraw0; the CTest entries
// choose the emulator's options per test group (see CMakeLists.txt).
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_control.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using emulated::emulatorCommand;
using emulated::emulatorCounter;
using emulated::fromHex;

constexpr const char* kNode = "/dev/hidraw0";
constexpr int kReportBytes = 64;  // input report as hidraw returns it without a report ID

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

int openNode(int extraFlags = 0) { return ::open(kNode, O_RDWR | O_CLOEXEC | extraFlags); }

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

void ignoreSignal(int) {}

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

    char name[64] = {};
    EXPECT_GT(::ioctl(fd_, HIDIOCGRAWNAME(sizeof name), name), 0);
    EXPECT_GT(std::strlen(name), 0u);
    int dummy = 0;
    EXPECT_EQ(::ioctl(fd_, _IOR('Q', 0x01, int), &dummy), -1);  // not a hidraw ioctl
    EXPECT_EQ(errno, ENOTTY);
}

TEST_F(Node, InitIsAnsweredWithOneZeroPaddedReport) {
    ASSERT_TRUE(writeCommand(fd_, 0x31, 0x01));
    Bytes r = readReport(fd_);
    ASSERT_EQ(r.size(), static_cast<std::size_t>(kReportBytes));
    EXPECT_EQ(emulated::toHex(r.data(), 4), "00023159");
    EXPECT_TRUE(isZero(r, 4));
    EXPECT_EQ(emulatorCounter("inits"), 1);
}

TEST_F(Node, PollAnswersTheQueuedCardInTheLayoutAsked) {
    struct Case {
        std::uint8_t param;
        const char* frame;
    } cases[] = {
        // decoded: 4 unused bytes, then status, length, data per track
        {0, "0014" "4159" "00000000" "0004" "2541423f" "0004" "3b31323f" "0000"},
        // raw: length and data per track
        {1, "000d" "4159" "04" "2541423f" "04" "3b31323f" "00"},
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
    ASSERT_TRUE(writeCommand(fd_, 0x41, 0x00));
    Bytes r = readReport(fd_);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(emulated::toHex(r.data(), 4), "0002414e");
    EXPECT_EQ(emulatorCounter("polls-raw"), 1);
    EXPECT_EQ(emulatorCounter("no-cards"), 1);
}

TEST_F(Node, TrackFourRecordsOfBothKinds) {
    ASSERT_EQ(emulatorCommand("track4 a 123"), "ok queued=1");
    ASSERT_EQ(emulatorCommand("track4-hex b 0102"), "ok queued=2");
    ASSERT_TRUE(writeCommand(fd_, 0x41, 0x00));
    EXPECT_EQ(emulated::toHex(readFrame(fd_).data(), 8), "0006615900313233");
    ASSERT_TRUE(writeCommand(fd_, 0x41, 0x01));
    Bytes f = readFrame(fd_);
    EXPECT_EQ(emulated::toHex(f.data(), f.size()), "00056259000102");
}

TEST_F(Node, LongResponsesSpanSeveralReports) {
    // Track 1 of 79 bytes and track 2 of 40: a decoded frame of 133 bytes.
    std::string t1 = "%B4111111111111111^CARDHOLDER/TEST A^2512101000000000000000000000000000000000?";
    t1.resize(79, '0');
    std::string t2(40, '5');
    ASSERT_EQ(emulatorCommand("card " + t1 + "|" + t2 + "|"), "ok queued=1");
    ASSERT_TRUE(writeCommand(fd_, 0x41, 0x00));
    std::size_t reports = 0;
    Bytes f = readFrame(fd_, &reports);
    ASSERT_EQ(f.size(), 2u + 2 + 4 + 2 + 79 + 2 + 40 + 2);
    EXPECT_EQ(reports, 3u);
    EXPECT_EQ(std::string(f.begin() + 10, f.begin() + 89), t1);
    EXPECT_EQ(f[90], 40);
    EXPECT_EQ(std::string(f.begin() + 91, f.begin() + 131), t2);
    EXPECT_EQ(emulatorCommand("status"), "ok plugged=1 silent=0 stall-writes=0 queued=0 open=1 parked=0 stalled=0 pending-reports=0");
}

TEST_F(Node, HostileFramesArriveAsScripted) {
    struct Case {
        const char* hex;
        const char* options;
        std::size_t reports;
        std::uint8_t fill;
    } cases[] = {
        {"ffff4159", "reports=3", 3, 0x00},                 // declared length far past the data
        {"000a4159000000000050", "fill=ee", 1, 0xee},       // track 1 length past the frame's end
        {"04004159", "reports=1100 fill=33", 1100, 0x33},   // a very long frame
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        ASSERT_EQ(emulatorCommand(std::string("frame ") + c.hex + " " + c.options), "ok queued=1");
        ASSERT_TRUE(writeCommand(fd_, 0x41, 0x00));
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
    ASSERT_TRUE(writeCommand(fd_, 0x31, 0x01));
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
    ASSERT_TRUE(writeCommand(other, 0x41, 0x00));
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
    ASSERT_EQ(emulatorCommand("wait parked 1 5000"), "ok parked=1");
    int other = openNode();
    ASSERT_GE(other, 0);
    ASSERT_TRUE(writeCommand(other, 0x3E, 0x00));
    reader.join();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kReportBytes));
    EXPECT_EQ(emulated::toHex(got.data(), 4), "00023e59");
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
    std::thread reader([&] {
        Bytes buf(64);
        result = ::read(fd_, buf.data(), buf.size());
        err = errno;
    });
    ASSERT_EQ(emulatorCommand("wait parked 1 5000"), "ok parked=1");
    ::pthread_kill(reader.native_handle(), SIGUSR2);
    bool ended = emulatorCommand("wait parked =0 5000") == "ok parked=0";
    if (!ended) emulatorCommand("unplug");  // frees the stuck read so the test can end
    reader.join();
    ASSERT_TRUE(ended) << "the signal did not end the read";
    ::sigaction(SIGUSR2, &old, nullptr);
    EXPECT_EQ(result.load(), -1);
    EXPECT_EQ(err.load(), EINTR);
    EXPECT_EQ(emulatorCounter("interrupted"), 1);
    EXPECT_EQ(emulated::replyField(emulatorCommand("status"), "parked"), 0);
}

// A process killed while it waits in read() must end (a JVM exiting with
// its reader thread inside a read).
TEST_F(Node, AProcessKilledDuringAReadEnds) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = openNode();
        char buf[64];
        (void)!::read(fd, buf, sizeof buf);
        ::_exit(0);
    }
    ASSERT_EQ(emulatorCommand("wait parked 1 5000"), "ok parked=1");
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 500 && done == 0; ++i) {
        done = ::waitpid(child, &status, WNOHANG);
        if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(done, child) << "the killed reader hangs in the kernel";
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(emulatorCommand("wait parked =0 5000"), "ok parked=0");
}

TEST_F(Node, UnplugFailsLikeAVanishedDeviceAndPlugMakesANewOne) {
    std::atomic<ssize_t> parkedResult{0};
    std::atomic<int> parkedErr{0};
    std::thread reader([&] {
        Bytes buf(64);
        parkedResult = ::read(fd_, buf.data(), buf.size());
        parkedErr = errno;
    });
    ASSERT_EQ(emulatorCommand("wait parked 1 5000"), "ok parked=1");
    ASSERT_EQ(emulatorCommand("unplug"), "ok unplugged");
    reader.join();
    EXPECT_EQ(parkedResult.load(), -1);
    EXPECT_EQ(parkedErr.load(), EIO);

    pollfd p{fd_, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 1000), 1);
    EXPECT_EQ(p.revents & (POLLHUP | POLLERR), POLLHUP | POLLERR);
    Bytes r = outputReport(0x41, 0, 65);
    EXPECT_EQ(::write(fd_, r.data(), r.size()), -1);
    EXPECT_EQ(errno, ENODEV);
    Bytes buf(64);
    EXPECT_EQ(::read(fd_, buf.data(), buf.size()), -1);
    EXPECT_EQ(errno, EIO);
    hidraw_devinfo info;
    EXPECT_EQ(::ioctl(fd_, HIDIOCGRAWINFO, &info), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(openNode(), -1);
    EXPECT_EQ(errno, ENODEV);

    ASSERT_EQ(emulatorCommand("plug"), "ok plugged");
    // The old descriptor belongs to the device that went away.
    EXPECT_EQ(::write(fd_, r.data(), r.size()), -1);
    EXPECT_EQ(errno, ENODEV);
    int fresh = openNode();
    ASSERT_GE(fresh, 0);
    ASSERT_TRUE(writeCommand(fresh, 0x31, 0x01));
    EXPECT_EQ(emulated::toHex(readFrame(fresh).data(), 4), "00023159");
    ::close(fresh);
}

TEST_F(Node, LogAndCountersRecordEveryOutputReportInOrder) {
    ASSERT_TRUE(writeCommand(fd_, 0x31, 0x01));
    ASSERT_TRUE(writeCommand(fd_, 0x41, 0x00));
    ASSERT_TRUE(writeCommand(fd_, 0x41, 0x01));
    ASSERT_TRUE(writeCommand(fd_, 0x3E, 0x00));
    Bytes odd{0x00, 0x00, 0x02, 0x99, 0x00, 0x00, 0x00, 0x00, 0x00};
    ASSERT_EQ(::write(fd_, odd.data(), odd.size()), 9);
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
    // hidraw refuses writes of fewer than two bytes.
    EXPECT_EQ(::write(fd_, odd.data(), 1), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(Node, SilentReaderAnswersNothingAndKeepsItsCards) {
    ASSERT_EQ(emulatorCommand("card %A?||"), "ok queued=1");
    ASSERT_EQ(emulatorCommand("silent"), "ok silent");
    ASSERT_TRUE(writeCommand(fd_, 0x31, 0x01));
    ASSERT_TRUE(writeCommand(fd_, 0x41, 0x00));
    pollfd p{fd_, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 200), 0);
    ASSERT_EQ(emulatorCommand("speak"), "ok speaking");
    ASSERT_TRUE(writeCommand(fd_, 0x41, 0x00));
    Bytes f = readFrame(fd_);
    ASSERT_GE(f.size(), 4u);
    EXPECT_EQ(f[3], 'Y');
    EXPECT_EQ(emulatorCounter("polls"), 2);
}

TEST_F(Node, StalledWritesWaitUntilReleased) {
    ASSERT_EQ(emulatorCommand("stall-writes"), "ok stalling");
    std::atomic<ssize_t> written{0};
    std::thread writer([&] { written = ::write(fd_, outputReport(0x31, 1, 65).data(), 65); });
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
    ASSERT_TRUE(writeCommand(fd_, 0x41, 0x00));
    Bytes buf(10);
    pollfd p{fd_, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    EXPECT_EQ(::read(fd_, buf.data(), buf.size()), 10);
    EXPECT_EQ(emulated::toHex(buf.data(), 3), "008077");
    Bytes second = readReport(fd_);
    EXPECT_EQ(second.size(), static_cast<std::size_t>(kReportBytes));
    EXPECT_EQ(emulatorCommand("status").find("pending-reports=0") != std::string::npos, true);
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
    ASSERT_TRUE(writeCommand(fd_, 0x31, 0x01, 9));
    EXPECT_EQ(emulated::toHex(readFrame(fd_).data(), 4), "00023159");
    EXPECT_EQ(emulated::emulatorLog(), std::vector<std::string>{"000002310100000000"});
}

// Run with --report-id 3: every input report starts with its report ID.
TEST_F(NodeNumbered, EveryInputReportCarriesItsId) {
    std::vector<Collection> c = parseCollections(readDescriptor(fd_));
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].reportId, 3u);
    Bytes r = outputReport(0x31, 0x01, 65);
    r[0] = 3;
    ASSERT_EQ(::write(fd_, r.data(), r.size()), 65);
    Bytes in = readReport(fd_);
    ASSERT_EQ(in.size(), static_cast<std::size_t>(kReportBytes + 1));
    EXPECT_EQ(emulated::toHex(in.data(), 5), "0300023159");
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
    Bytes r = outputReport(0x31, 0x01, 65);
    r[0] = static_cast<std::uint8_t>(c[1].reportId);
    ASSERT_EQ(::write(fd_, r.data(), r.size()), 65);
    Bytes in = readReport(fd_);
    ASSERT_EQ(in.size(), static_cast<std::size_t>(kReportBytes + 1));
    EXPECT_EQ(in[0], c[1].reportId);
}

}  // namespace
