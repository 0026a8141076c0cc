// Quendrax.dll under Wine in the QEMU guest, against card readers that are
// kernel HID devices (the emulator's uhid transport), which Wine's winebus
// serves from their hidraw nodes to SetupAPI and the HID class calls: the
// Windows port's discovery by IDs (SetupAPI, HidD_GetAttributes), its
// report lengths (HidP_GetCaps), whole report exchanges, cards read through
// the natives and the JNI stand-in, closing on a silent reader, and the
// reader thread while the reader is unplugged.
//
// Two readers are present at once, so that one Wine start (10 to 17 s in
// the guest) serves every case: "A" with 65-byte output reports and IDs
// above 0x7FFF, "B" with 9-byte output reports.
//
// The emulators' control sockets are Unix sockets, which Wine 8.0's Winsock
// cannot open (socket(AF_UNIX) fails with WSAEAFNOSUPPORT), so the guest
// script around Wine (tests/guest/windows-readers) carries the commands:
// this program writes "@emulator READER COMMAND" on standard output and
// reads the reply line on standard input. Without that script
// (QUENDRAX_EMULATOR_BRIDGE unset) every test is skipped.
//
// Not built into the cross build's CTest: tests/guest/windows-in-guest runs
// it from the Linux build.
#include <gtest/gtest.h>

#include <jni.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/windows/hid_listing.h"
#include "tests/windows/jni_stand_in.h"

namespace {

using Clock = std::chrono::steady_clock;
using quendrax::testing::arrayText;

long long msSince(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// ------------------------------------------------------------ the emulators

bool bridged() { return std::getenv("QUENDRAX_EMULATOR_BRIDGE") != nullptr; }

// One control command to reader `name`; its reply line ("ok ..." or "error ...").
std::string emulator(const std::string& name, const std::string& command) {
    std::printf("@emulator %s %s\n", name.c_str(), command.c_str());
    std::fflush(stdout);
    char line[16384];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return "error no bridge";
    std::string reply(line);
    while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.pop_back();
    return reply;
}

// The value of `key=` in a reply line (decimal or 0x-prefixed); -1 when absent.
long field(const std::string& reply, const std::string& key) {
    std::istringstream in(reply);
    std::string word;
    while (in >> word) {
        if (word.rfind(key + "=", 0) == 0) return std::strtol(word.c_str() + key.size() + 1, nullptr, 0);
    }
    return -1;
}

std::vector<std::string> emulatorLog(const std::string& name) {
    std::istringstream in(emulator(name, "log"));
    std::vector<std::string> reports;
    std::string word;
    in >> word >> word;  // ok total=N
    while (in >> word) reports.push_back(word);
    return reports;
}

struct Reader {
    std::string name;
    int vendor = 0, product = 0, outputLength = 0;
};

Reader readerConfig(const std::string& name) {
    const std::string config = emulator(name, "config");
    return Reader{name, static_cast<int>(field(config, "vendor")), static_cast<int>(field(config, "product")),
                  static_cast<int>(field(config, "output-length"))};
}

// ------------------------------------------------------------ threads' CPU

std::set<DWORD> threadIds() {
    std::set<DWORD> ids;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return ids;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ids.insert(entry.th32ThreadID);
    }
    CloseHandle(snapshot);
    return ids;
}

// Kernel and user time of a thread, in 100 ns units; -1 on failure.
long long threadCpu(HANDLE thread) {
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(thread, &created, &exited, &kernel, &user)) return -1;
    auto ticks = [](const FILETIME& t) {
        return static_cast<long long>((static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    };
    return ticks(kernel) + ticks(user);
}

// The share of one core `thread` uses over the next `ms`.
double cpuShare(HANDLE thread, DWORD ms) {
    const long long cpu0 = threadCpu(thread);
    const auto t0 = Clock::now();
    Sleep(ms);
    const long long cpu = threadCpu(thread) - cpu0;
    return static_cast<double>(cpu) * 100 / (static_cast<double>(msSince(t0)) * 1e6);
}

// ------------------------------------------------------------------ the DLL

std::wstring dllPath() { return quendrax::testing::dllBesideThisProgram(); }

std::wstring lower(std::wstring s) {
    std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
    return s;
}

std::wstring idsInPath(int vendor, int product) {
    wchar_t text[32];
    std::swprintf(text, 32, L"vid_%04x&pid_%04x", static_cast<unsigned>(vendor), static_cast<unsigned>(product));
    return text;
}

constexpr const char* kTrack1 = "%B4111111111111111^DOE/JOHN A^2812101123456789?";
constexpr const char* kTrack2 = ";4111111111111111=28121011234567890?";
constexpr const char* kTrack3 = ";0114111111111111111=2812?";

// One process, one DLL: its process-wide state stays between the tests,
// and each test puts back the settings it relies on.
class GuestReaders : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!bridged()) return;
        module_ = LoadLibraryW(dllPath().c_str());
        a_ = readerConfig("A");
        b_ = readerConfig("B");
    }

    void SetUp() override {
        if (!bridged()) GTEST_SKIP() << "run by tests/guest/windows-readers in the guest, which carries the emulator commands";
        ASSERT_NE(module_, nullptr) << "LoadLibraryW failed";
        ASSERT_GT(a_.vendor, 0) << "no reader A";
        ASSERT_GT(b_.vendor, 0) << "no reader B";
        quendrax::testing::standInJvm = &jvm_;
        close();
        for (const Reader* r : {&a_, &b_}) ASSERT_EQ(emulator(r->name, "reset"), "ok reset");
        call("ClearInput");
        setBool("setDeviceEnable", true);
        setBool("setTransmitSentinels", true);
        setBool("setParseDecodeData", true);
        setBool("setDecodeData", true);
        native<void(JNICALL*)(JNIEnv*, jclass, jint)>("setTracksToRead")(env(), nullptr, 7);
    }

    void TearDown() override {
        if (module_ != nullptr) close();
        quendrax::testing::standInJvm = nullptr;
    }

    template <typename F>
    F native(const char* method) {
        const std::string name = std::string("Java_Quendrax_") + method;
        return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module_, name.c_str())));
    }
    JNIEnv* env() { return &env_.env; }
    jint call(const char* method) { return native<jint(JNICALL*)(JNIEnv*, jclass)>(method)(env(), nullptr); }
    void setBool(const char* method, bool value) {
        native<void(JNICALL*)(JNIEnv*, jclass, jboolean)>(method)(env(), nullptr, value ? JNI_TRUE : JNI_FALSE);
    }
    std::string bytes(const char* getter) {
        return arrayText(native<jbyteArray(JNICALL*)(JNIEnv*, jclass)>(getter)(env(), nullptr));
    }
    jint open(int product, int vendor) {
        return native<jint(JNICALL*)(JNIEnv*, jclass, jint, jint)>("OpenMSRUsb")(env(), nullptr, product, vendor);
    }
    jint close() { return call("CloseMSRUsb"); }

    // Waits (`ms` at most) until `n` cards are queued.
    bool awaitCards(int n, int ms = 10000) {
        for (int i = 0; i < ms / 5 && call("getDataCount") < n; ++i) Sleep(5);
        return call("getDataCount") >= n;
    }

    static HMODULE module_;
    static Reader a_, b_;
    quendrax::testing::FakeJvm jvm_;
    quendrax::testing::FakeEnv env_;
};

HMODULE GuestReaders::module_ = nullptr;
Reader GuestReaders::a_;
Reader GuestReaders::b_;

TEST_F(GuestReaders, SetupApiOffersEachReaderWithItsReportLengths) {
    const auto listed = quendrax::testing::listHidInterfaces();
    for (const Reader* r : {&a_, &b_}) {
        SCOPED_TRACE(r->name);
        const quendrax::testing::ListedInterface* found = nullptr;
        for (const auto& entry : listed) {
            if (entry.opened && entry.vendorId == r->vendor && entry.productId == r->product) found = &entry;
        }
        ASSERT_NE(found, nullptr) << "no interface with the reader's IDs among " << listed.size();
        EXPECT_NE(lower(found->path).find(idsInPath(r->vendor, r->product)), std::wstring::npos);
        EXPECT_EQ(found->inputLength, 65);
        EXPECT_EQ(found->outputLength, r->outputLength);
    }
}

// Found by both IDs, product first; the init command reaches that reader
// alone, in one output report of its length.
TEST_F(GuestReaders, OpenFindsAReaderByItsIdsAndSendsItsInit) {
    struct Case {
        int product, vendor;
        const Reader* opened;
    } cases[] = {
        {a_.product, a_.vendor, &a_},
        {b_.product, b_.vendor, &b_},
        {a_.vendor, a_.product, nullptr},  // swapped
        {a_.product, b_.vendor, nullptr},  // one reader's product, the other's vendor
        {a_.product | 0x10000, a_.vendor, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.product << "/" << c.vendor);
        for (const Reader* r : {&a_, &b_}) ASSERT_EQ(emulator(r->name, "clear-log").rfind("ok", 0), 0u);
        EXPECT_EQ(open(c.product, c.vendor), c.opened != nullptr ? 0 : 1);
        close();
        for (const Reader* r : {&a_, &b_}) {
            const std::vector<std::string> log = emulatorLog(r->name);
            if (r != c.opened) {
                EXPECT_TRUE(log.empty()) << r->name << " got " << log.size() << " reports";
                continue;
            }
            ASSERT_FALSE(log.empty()) << r->name;
            EXPECT_EQ(log[0], "0000023101" + std::string(2 * (r->outputLength - 5), '0')) << r->name;
        }
    }
}

TEST_F(GuestReaders, CardsArriveWithTheirTracksAndFields) {
    const std::string longTrack1 = "%B" + std::string(16, '4') + "^LONGNAME/ABCDEFGHIJKLMN^2812101" + std::string(40, '7') + "?";
    const std::string longTrack3 = ";" + std::string(104, '3') + "?";
    struct Case {
        const Reader* reader;
        bool decoded;
        std::string t1, t2, t3;
    } cases[] = {
        {&a_, true, kTrack1, kTrack2, kTrack3},
        {&a_, false, kTrack1, kTrack2, ""},                    // the raw layout
        {&a_, true, longTrack1, kTrack2, longTrack3},          // about 250 bytes: four input reports
        {&b_, true, kTrack1, kTrack2, kTrack3},                // commands in 9-byte output reports
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reader->name + (c.decoded ? " decoded " : " raw ") + std::to_string(c.t1.size()));
        setBool("setDecodeData", c.decoded);
        ASSERT_EQ(open(c.reader->product, c.reader->vendor), 0);
        if (!c.decoded) {
            EXPECT_EQ(emulator(c.reader->name, "wait polls-raw 1"), "ok polls-raw=1");
        }
        ASSERT_EQ(emulator(c.reader->name, "card " + c.t1 + "|" + c.t2 + "|" + c.t3), "ok queued=1");
        ASSERT_TRUE(awaitCards(1));
        const jint lengths = call("getNewCard");
        EXPECT_EQ(lengths, static_cast<jint>(c.t1.size() | c.t2.size() << 8 | c.t3.size() << 16));
        EXPECT_EQ(bytes("getTrack1Data"), c.t1);
        EXPECT_EQ(bytes("getTrack2Data"), c.t2);
        EXPECT_EQ(bytes("getTrack3Data"), c.t3);
        if (c.t1 == kTrack1) {
            EXPECT_EQ(bytes("getAccountNumber"), "4111111111111111");
            EXPECT_EQ(bytes("getFirstName"), "DOE/JOHN A");
            EXPECT_EQ(bytes("getExpirationDate"), "2812");
            EXPECT_EQ(bytes("getServiceCode"), "101");
            EXPECT_EQ(bytes("getTrack1DiscretionaryData"), "123456789");
        }
        EXPECT_EQ(close(), 1);
    }
    EXPECT_FALSE(jvm_.badRegion);

    // A track-4 record: its bytes after the first, then a zero byte.
    ASSERT_EQ(open(a_.product, a_.vendor), 0);
    ASSERT_EQ(emulator("A", "track4 a ;9876543210?"), "ok queued=1");
    for (int i = 0; i < 2000 && call("getT4DataCount") < 1; ++i) Sleep(5);
    ASSERT_EQ(call("getT4DataCount"), 1);
    EXPECT_EQ(call("getT4NewCard"), 12 << 24);
    EXPECT_EQ(bytes("getTrack4Data"), std::string("9876543210?\0", 12));
}

// Swiped before the open, the cards come one per poll; the time from the
// open to the last one, per card, is printed.
TEST_F(GuestReaders, CardsBackToBackArriveInOrder) {
    constexpr int kCards = 30;
    for (int i = 0; i < kCards; ++i) {
        char card[128];
        std::snprintf(card, sizeof card, "card %%B41111111111%05d^CARD/NUMBER %03d^2812101%03d?|;41111111111%05d=2812?|",
                      i, i, i, i);
        ASSERT_EQ(emulator("A", card).rfind("ok", 0), 0u);
    }
    const auto t0 = Clock::now();
    ASSERT_EQ(open(a_.product, a_.vendor), 0);
    ASSERT_TRUE(awaitCards(kCards, 30000)) << call("getDataCount") << " cards";
    const long long ms = msSince(t0);
    EXPECT_EQ(call("getDataCount"), kCards);
    for (int i = 0; i < kCards; ++i) {
        call("getNewCard");
        char account[32];
        std::snprintf(account, sizeof account, "41111111111%05d", i);
        ASSERT_EQ(bytes("getAccountNumber"), account);
    }
    std::printf("%d cards in %.1f s from the open (%.0f ms per card)\n", kCards, ms / 1000.0,
                static_cast<double>(ms) / kCards);
}

TEST_F(GuestReaders, ClosingOnASilentReaderIsBoundedAndKeepsItsCards) {
    ASSERT_EQ(open(a_.product, a_.vendor), 0);
    ASSERT_EQ(emulator("A", std::string("card ") + kTrack1 + "||"), "ok queued=1");
    ASSERT_TRUE(awaitCards(1));
    ASSERT_EQ(emulator("A", "silent"), "ok silent");
    const long polls = field(emulator("A", "counters"), "polls");
    ASSERT_EQ(emulator("A", "wait polls " + std::to_string(polls + 1)).rfind("ok", 0), 0u);
    const auto t0 = Clock::now();
    EXPECT_EQ(close(), 1);
    const long long ms = msSince(t0);
    std::printf("close on a silent reader: %lld ms\n", ms);
    EXPECT_LT(ms, 3000 + 3000);
    EXPECT_EQ(close(), 0);
    EXPECT_EQ(call("getDataCount"), 1);
    call("getNewCard");
    EXPECT_EQ(bytes("getTrack1Data"), kTrack1);
}

// Unplugged, the reader thread sleeps (its exchange waits out its limit,
// then it searches every 500 ms) and closing stays bounded, also after the
// reader is plugged in again. Wine 8.0's winebus did not offer the device
// created again within 150 s (with udevd off, as in the guest), so a card
// after the plug is read and checked when it comes within 5 s, and
// otherwise only reported. Last: reader A does not come back for Wine.
TEST_F(GuestReaders, UnpluggedTheReaderThreadSleepsAndClosingIsBounded) {
    const std::set<DWORD> before = threadIds();
    ASSERT_EQ(open(a_.product, a_.vendor), 0);
    std::vector<DWORD> started;
    for (DWORD id : threadIds()) {
        if (before.count(id) == 0) started.push_back(id);
    }
    ASSERT_EQ(started.size(), 1u) << "threads started by the open";
    HANDLE loop = OpenThread(THREAD_QUERY_INFORMATION, FALSE, started[0]);
    ASSERT_NE(loop, nullptr);
    ASSERT_GE(threadCpu(loop), 0) << "GetThreadTimes failed, error " << GetLastError();

    ASSERT_EQ(emulator("A", std::string("card ") + kTrack1 + "||"), "ok queued=1");
    ASSERT_TRUE(awaitCards(1));
    call("getNewCard");
    const double polling = cpuShare(loop, 3000);

    ASSERT_EQ(emulator("A", "unplug"), "ok unplugged");
    Sleep(3000 + 1000);  // the exchange that meets the vanished device runs out
    const double gone = cpuShare(loop, 4000);
    std::printf("reader thread: %.2f %% of a core polling, %.2f %% unplugged\n", polling, gone);
    EXPECT_LT(polling, 10.0);
    EXPECT_LT(gone, 2.0);

    ASSERT_EQ(emulator("A", "plug"), "ok plugged");
    ASSERT_EQ(emulator("A", std::string("card ") + kTrack2 + "||"), "ok queued=1");
    const auto plugged = Clock::now();
    bool read = false;
    while (!read && msSince(plugged) < 5000) {
        Sleep(50);
        read = call("getDataCount") > 0;
    }
    if (read) {
        std::printf("after the plug: the card read %lld ms later\n", msSince(plugged));
        call("getNewCard");
        EXPECT_EQ(bytes("getTrack1Data"), kTrack2);
    } else {
        bool listed = false;
        for (const auto& entry : quendrax::testing::openableHidInterfaces()) {
            listed = listed || (entry.vendorId == a_.vendor && entry.productId == a_.product);
        }
        std::printf("after the plug: no card within 5 s; SetupAPI %s the reader\n", listed ? "lists" : "does not list");
    }
    const auto t0 = Clock::now();
    EXPECT_EQ(close(), 1);
    const long long closeMs = msSince(t0);
    std::printf("close after the unplug: %lld ms\n", closeMs);
    EXPECT_LT(closeMs, 3000 + 3000);
    CloseHandle(loop);
}

}  // namespace
