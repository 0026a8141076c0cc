// The Linux port's primitives that need no hidraw device: stop signals,
// pauses, notices, enumeration of /dev and the failure paths on nodes that
// are not hidraw. Real hidraw traffic is tested against the emulated reader.
#include "link/report_sizes.h"
#include "port/hid_port.h"
#include "port/linux/hidraw_device_linux.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace quendrax::port {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Upper bounds only show that a wait ended early rather than running its
// full (long) limit; they leave seconds of margin for loaded machines.
constexpr std::uint32_t kLongMs = 60000;
constexpr auto kEndedEarly = std::chrono::seconds(10);

template <typename F>
Clock::duration timed(F&& f) {
    const auto start = Clock::now();
    f();
    return Clock::now() - start;
}

struct SignalGuard {
    StopSignal* s = createStopSignal();
    ~SignalGuard() { destroyStopSignal(s); }
};

TEST(StopSignal, StartsLoweredAndStaysRaised) {
    SignalGuard g;
    ASSERT_NE(g.s, nullptr);
    EXPECT_FALSE(stopRaised(g.s));
    raiseStopSignal(g.s);
    raiseStopSignal(g.s);
    EXPECT_TRUE(stopRaised(g.s));
    // Every later pause ends at once, not only the first.
    const auto elapsed = timed([&] {
        for (int i = 0; i < 3; ++i) pause(kLongMs, g.s);
    });
    EXPECT_LT(elapsed, kEndedEarly);
    EXPECT_TRUE(stopRaised(g.s));
}

TEST(StopSignal, NullIsHarmless) {
    raiseStopSignal(nullptr);
    EXPECT_FALSE(stopRaised(nullptr));
    destroyStopSignal(nullptr);
}

TEST(StopSignal, RaiseWakesPauseInProgressOnAnotherThread) {
    SignalGuard g;
    ASSERT_NE(g.s, nullptr);
    std::atomic<bool> started{false};
    Clock::duration elapsed{};
    std::thread sleeper([&] {
        started = true;
        elapsed = timed([&] { pause(kLongMs, g.s); });
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(milliseconds(50));
    raiseStopSignal(g.s);
    sleeper.join();
    EXPECT_LT(elapsed, kEndedEarly);
}

TEST(StopSignal, RaisingOneLeavesOthersAlone) {
    SignalGuard raised;
    SignalGuard other;
    ASSERT_NE(raised.s, nullptr);
    ASSERT_NE(other.s, nullptr);
    raiseStopSignal(raised.s);
    EXPECT_FALSE(stopRaised(other.s));
    EXPECT_GE(timed([&] { pause(100, other.s); }), milliseconds(100));
}

TEST(Pause, LastsAtLeastItsLength) {
    SignalGuard g;
    ASSERT_NE(g.s, nullptr);
    for (StopSignal* stop : {static_cast<StopSignal*>(nullptr), g.s}) {
        SCOPED_TRACE(stop == nullptr ? "without signal" : "with signal");
        const auto elapsed = timed([&] { pause(100, stop); });
        EXPECT_GE(elapsed, milliseconds(100));
        EXPECT_LT(elapsed, kEndedEarly);
    }
}

// Signals that interrupt the wait (no SA_RESTART) must not shorten it.
TEST(Pause, SignalsDoNotShortenIt) {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    SignalGuard g;
    ASSERT_NE(g.s, nullptr);
    for (StopSignal* stop : {static_cast<StopSignal*>(nullptr), g.s}) {
        SCOPED_TRACE(stop == nullptr ? "without signal" : "with signal");
        std::atomic<bool> done{false};
        Clock::duration elapsed{};
        std::thread sleeper([&] {
            elapsed = timed([&] { pause(200, stop); });
            done = true;
        });
        const pthread_t target = sleeper.native_handle();
        while (!done) {
            pthread_kill(target, SIGUSR1);
            std::this_thread::sleep_for(milliseconds(5));
        }
        sleeper.join();
        EXPECT_GE(elapsed, milliseconds(200));
    }
    sigaction(SIGUSR1, &previous, nullptr);
}

struct NoticeGuard {
    Notice* n = createNotice();
    ~NoticeGuard() { destroyNotice(n); }
};

TEST(Notice, GivenBeforeTheWaitStaysGiven) {
    NoticeGuard g;
    ASSERT_NE(g.n, nullptr);
    giveNotice(g.n);
    giveNotice(g.n);
    EXPECT_LT(timed([&] { EXPECT_TRUE(waitForNotice(g.n, kLongMs)); }), kEndedEarly);
    EXPECT_TRUE(waitForNotice(g.n, 0));
}

TEST(Notice, NotGivenWaitsItsLimit) {
    NoticeGuard g;
    ASSERT_NE(g.n, nullptr);
    EXPECT_FALSE(waitForNotice(g.n, 0));
    const auto elapsed = timed([&] { EXPECT_FALSE(waitForNotice(g.n, 100)); });
    EXPECT_GE(elapsed, milliseconds(100));
}

TEST(Notice, GivenFromAnotherThreadEndsTheWait) {
    NoticeGuard g;
    ASSERT_NE(g.n, nullptr);
    std::thread giver([&] {
        std::this_thread::sleep_for(milliseconds(50));
        giveNotice(g.n);
    });
    bool given = false;
    const auto elapsed = timed([&] { given = waitForNotice(g.n, kLongMs); });
    giver.join();
    EXPECT_TRUE(given);
    EXPECT_LT(elapsed, kEndedEarly);
}

bool isHidrawName(const std::string& name) {
    if (name.size() <= 6 || name.compare(0, 6, "hidraw") != 0) return false;
    if (name[6] == '0' && name.size() > 7) return false;
    return name.find_first_not_of("0123456789", 6) == std::string::npos;
}

// Shows only what this machine's /dev holds; build machines usually have
// no hidraw nodes, and then this checks that the listing says so.
TEST(Enumeration, RealDevListsItsHidrawNodes) {
    std::size_t nodes = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev", ec))
        if (isHidrawName(entry.path().filename().string())) ++nodes;
    ASSERT_FALSE(ec);

    Enumeration* e = beginEnumeration();
    ASSERT_NE(e, nullptr);
    for (std::uint32_t i = 0; i < nodes; ++i) EXPECT_EQ(nextInterface(e, i), EnumStatus::Found);
    EXPECT_EQ(nextInterface(e, static_cast<std::uint32_t>(nodes)), EnumStatus::NoMore);
    endEnumeration(e);
}

TEST(Enumeration, OpenWithoutFoundPathFails) {
    EXPECT_EQ(openCurrentInterface(nullptr), kInvalidHandle);
    Enumeration* e = beginEnumeration();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(openCurrentInterface(e), kInvalidHandle);
    endEnumeration(e);
    endEnumeration(nullptr);
}

// Which file a handle refers to.
int fdOfHandle(DeviceHandle h) { return linux_hidraw::descriptorOf(h); }

const char* beginName(BeginStatus s) {
    switch (s) {
        case BeginStatus::Ok:
            return "Ok";
        case BeginStatus::PreparsedFailed:
            return "PreparsedFailed";
        case BeginStatus::CapsFailed:
            return "CapsFailed";
        case BeginStatus::Gone:
            return "Gone";
    }
    return "?";
}

const char* enumName(EnumStatus s) {
    switch (s) {
        case EnumStatus::Found:
            return "Found";
        case EnumStatus::NoMore:
            return "NoMore";
        case EnumStatus::Failed:
            return "Failed";
        case EnumStatus::DetailFailed:
            return "DetailFailed";
    }
    return "?";
}

TEST(DevicePrimitives, FailOnDescriptorsThatAreNoHidraw) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const DeviceHandle onPipe = linux_hidraw::adopt(fds[0]);
    ASSERT_TRUE(isValidHandle(onPipe));
    for (DeviceHandle h : {DeviceHandle{0}, kInvalidHandle, onPipe}) {
        SCOPED_TRACE(h);
        std::uint16_t vendor = 0x1111, product = 0x2222;
        EXPECT_FALSE(readDeviceIds(h, vendor, product));
        EXPECT_EQ(vendor, 0x1111);
        EXPECT_EQ(product, 0x2222);
        ExchangeIo* io = reinterpret_cast<ExchangeIo*>(&vendor);
        ReportLengths lengths;
        EXPECT_EQ(beginExchange(h, nullptr, io, lengths), BeginStatus::PreparsedFailed);
        EXPECT_EQ(io, nullptr);
    }
    // Invalid handles close nothing.
    closeDevice(0);
    closeDevice(kInvalidHandle);
    EXPECT_NE(fcntl(fds[0], F_GETFD), -1);
    closeDevice(onPipe);
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    close(fds[1]);
}

// A node that carries a keyboard collection beside the reader's hands
// over the keyboard's reports too; a keyboard that streams must not hold
// a read past its limit. A socket pair keeps one report per message, as a
// hidraw node does, with the descriptor of a numbered keyboard (ID 2) and
// reader (ID 1).
TEST(DevicePrimitives, SkippedReportsOfAnotherCollectionCountAgainstTheLimit) {
    using Bytes = std::vector<std::uint8_t>;
    auto collection = [](std::uint8_t page, std::uint8_t usage, std::uint8_t id, std::uint8_t in, std::uint8_t out) {
        return Bytes{0x06, page,  static_cast<std::uint8_t>(page == 0x00 ? 0xFF : 0x00),
                     0x09, usage, 0xA1,
                     0x01, 0x85,  id,
                     0x75, 8,     0x95,
                     in,   0x09,  1,
                     0x81, 0x02,  0x75,
                     8,    0x95,  out,
                     0x09, 1,     0x91,
                     0x02, 0xC0};
    };
    Bytes descriptor = collection(0x01, 0x06, 2, 8, 1);      // the keyboard
    const Bytes reader = collection(0x00, 0x01, 1, 64, 64);  // usage page 0xFF00
    descriptor.insert(descriptor.end(), reader.begin(), reader.end());

    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    const DeviceHandle h = linux_hidraw::adoptDescribed(fds[0], descriptor.data(), descriptor.size());
    ASSERT_TRUE(isValidHandle(h));
    ExchangeIo* io = nullptr;
    ReportLengths lengths;
    ASSERT_EQ(beginExchange(h, nullptr, io, lengths), BeginStatus::Ok);
    EXPECT_EQ(lengths.input, kLongReportLength);

    // Key presses queued ahead of the reader's report.
    const Bytes key{2, 0, 0, 4, 0, 0, 0, 0, 0};
    Bytes ours(kLongReportLength, 0x77);
    ours[0] = 1;
    constexpr int kKeys = 100;
    for (int i = 0; i < kKeys; ++i) ASSERT_EQ(send(fds[1], key.data(), key.size(), 0), 9);
    ASSERT_EQ(send(fds[1], ours.data(), ours.size(), 0), static_cast<ssize_t>(kLongReportLength));

    // A wait whose limit has run out ends at the first report it skips,
    // though the reader's report is right behind them...
    std::uint8_t in[kLongReportLength] = {};
    std::size_t transferred = 0;
    EXPECT_EQ(readReport(io, in, sizeof in, 0, transferred), WaitStatus::TimedOut);
    EXPECT_EQ(in[0], 0) << "a skipped report reached the buffer";
    // ... and one within its limit reads on past the keyboard's to it.
    EXPECT_EQ(readReport(io, in, sizeof in, 5000, transferred), WaitStatus::Done);
    EXPECT_EQ(transferred, kLongReportLength);
    EXPECT_EQ(in[0], 1);
    EXPECT_EQ(in[kLongReportLength - 1], 0x77);
    endExchange(io);
    closeDevice(h);
    close(fds[1]);
}

// Runs `body` in a child process that has its own mount namespace with an
// empty tmpfs on /dev, and returns what the child wrote, or "SKIP" when
// the machine allows no such namespace.
template <typename F>
std::string inPrivateDev(F body) {
    int out[2];
    if (pipe(out) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        std::string text;
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", "/dev", "tmpfs", 0, "mode=0755") != 0) {
            text = "SKIP";
        } else {
            text = body();
        }
        const ssize_t w = write(out[1], text.data(), text.size());
        _exit(w == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    close(out[1]);
    std::string text;
    char chunk[256];
    ssize_t n;
    while ((n = read(out[0], chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += " [child failed]";
    return text;
}

bool makeFile(const std::string& name) {
    const int fd = open(("/dev/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Which /dev entry an open descriptor is.
std::string nameOf(int fd, const std::vector<std::string>& names) {
    struct stat open {};
    if (fstat(fd, &open) != 0) return "?";
    for (const std::string& name : names) {
        struct stat st {};
        if (stat(("/dev/" + name).c_str(), &st) == 0 && st.st_ino == open.st_ino) return name;
    }
    return "?";
}

// Nodes are taken by name from the /dev listing, in numeric order; names
// that are not "hidraw" + a kernel-style number are left out. The nodes are
// empty regular files: they open (nothing insists on a character device),
// but the hidraw ioctls fail on them.
TEST(PrivateDev, NodesInNumericOrderAndNotHidrawFails) {
    const std::string text = inPrivateDev([] {
        const std::vector<std::string> files = {"hidraw10", "hidraw2",  "hidraw0",  "hidraw",   "hidrawx",
                                                "hidraw1a", "hidraw02", "xhidraw3", "hidraw-1", "hidraw1234567890"};
        for (const std::string& f : files)
            if (!makeFile(f)) return std::string("cannot create ") + f;
        if (mkdir("/dev/hidraw7", 0755) != 0) return std::string("cannot create hidraw7");
        // Descriptor 0 is free, so the first node opens on it.
        close(0);

        std::string log;
        Enumeration* e = beginEnumeration();
        if (e == nullptr) return std::string("no enumeration");
        for (std::uint32_t i = 0; i < 10; ++i) {
            const EnumStatus s = nextInterface(e, i);
            log += enumName(s);
            if (s != EnumStatus::Found) break;
            const DeviceHandle h = openCurrentInterface(e);
            if (!isValidHandle(h)) {
                log += " unopened;";
                continue;
            }
            log += " " + nameOf(fdOfHandle(h), files);
            if (i == 0) log += fdOfHandle(h) == 0 ? " (fd 0)" : " (not fd 0)";
            // The path is released by the open.
            if (openCurrentInterface(e) != kInvalidHandle) log += " reopened";
            std::uint16_t vendor = 0, product = 0;
            if (readDeviceIds(h, vendor, product)) log += " ids";
            ExchangeIo* io = nullptr;
            ReportLengths lengths;
            log += std::string(" ") + beginName(beginExchange(h, nullptr, io, lengths)) + ";";
            if (io != nullptr) endExchange(io);
            closeDevice(h);
        }
        endEnumeration(e);
        return log;
    });
    if (text == "SKIP") GTEST_SKIP() << "needs a private mount namespace";
    EXPECT_EQ(text,
              "Found hidraw0 (fd 0) PreparsedFailed;"
              "Found hidraw2 PreparsedFailed;"
              "Found unopened;"  // hidraw7 is a directory
              "Found hidraw10 PreparsedFailed;"
              "NoMore");
}

TEST(PrivateDev, UnreadableDevFailsOnceThenEnds) {
    const std::string text = inPrivateDev([] {
        if (!makeFile("hidraw0") || chmod("/dev", 0700) != 0) return std::string("setup failed");
        // Without root's override the directory cannot be listed.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return std::string("SKIP");
        Enumeration* e = beginEnumeration();
        if (e == nullptr) return std::string("no enumeration");
        std::string log = enumName(nextInterface(e, 0));
        log += std::string(" ") + enumName(nextInterface(e, 1));
        if (openCurrentInterface(e) != kInvalidHandle) log += " opened";
        endEnumeration(e);
        return log;
    });
    if (text == "SKIP") GTEST_SKIP() << "needs a private mount namespace (and, here, a user switch)";
    EXPECT_EQ(text, "Failed NoMore");
}

}  // namespace
}  // namespace quendrax::port
