// Quendrax.dll under Wine in the QEMU guest, against card readers that are
// kernel HID devices (the emulator's uhid transport), which Wine's winebus
// serves from their hidraw nodes to SetupAPI and the HID class calls: the
// Windows port's discovery by IDs (SetupAPI, HidD_GetAttributes), its
// report lengths (HidP_GetCaps), whole report exchanges, cards read through
// the natives and the JNI stand-in, closing on a silent reader, the copies
// of a card left in the process's memory, and the reader thread while the
// reader is unplugged.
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
#include <random>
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

// ------------------------------------------------------- a card's traces

// Bytes held only XOR-ed with a key of the same length, so that this
// process never holds them plain: the Linux side (windows-readers, with
// memory-scan) counts their copies in this process's memory.
struct Marker {
    std::vector<unsigned char> key, xored;
};

Marker randomMarker(const std::string& alphabet, std::size_t length, std::mt19937& random) {
    Marker m;
    for (std::size_t i = 0; i < length; ++i) {
        const auto k = static_cast<unsigned char>(random());
        m.key.push_back(k);
        m.xored.push_back(static_cast<unsigned char>(alphabet[random() % alphabet.size()] ^ k));
    }
    return m;
}

std::string hexOf(const std::vector<unsigned char>& bytes) {
    std::string out;
    char two[3];
    for (unsigned char b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

// The marker's bytes in hex, as the emulator's card-hex takes them.
std::string plainHex(const Marker& m) {
    std::string out;
    char two[3];
    for (std::size_t i = 0; i < m.key.size(); ++i) {
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned>(m.xored[i] ^ m.key[i]));
        out += two;
    }
    return out;
}

std::string textHex(const std::string& text) { return hexOf(std::vector<unsigned char>(text.begin(), text.end())); }

// Whether the stand-in's array holds the marker at `offset`; then wipes
// the array, as an application clears what a getter gave it.
bool markerAtThenWipe(jbyteArray array, const Marker& m, std::size_t offset, std::size_t length) {
    if (array == nullptr) return false;
    auto& bytes = reinterpret_cast<quendrax::testing::FakeArray*>(array)->bytes;
    bool same = bytes.size() == length && offset + m.key.size() <= bytes.size();
    unsigned differ = 0;
    for (std::size_t i = 0; same && i < m.key.size(); ++i) {
        differ |= static_cast<unsigned char>(bytes[offset + i]) ^ m.key[i] ^ m.xored[i];
    }
    if (!bytes.empty()) SecureZeroMemory(bytes.data(), bytes.size());
    return same && differ == 0;
}

// A card whose account number (18 digits, starting 00: no issuer's) and
// name are markers, in track 1 (format B) and track 2.
struct MarkedCard {
    Marker account, name;
    explicit MarkedCard(std::mt19937& random)
        : account(randomMarker("0123456789", 16, random)),
          name(randomMarker("ABCDEFGHIJKLMNOPQRSTUVWXYZ", 20, random)) {}
    std::size_t track1Length() const { return 2 + 18 + 1 + 20 + 1 + 16 + 1; }
    std::size_t track2Length() const { return 1 + 18 + 19; }
    std::string swipe() const {
        const std::string pan = textHex("00") + plainHex(account);
        return "card-hex " + textHex("%B") + pan + textHex("^") + plainHex(name) + textHex("^2812101123456789?") + " " +
               textHex(";") + pan + textHex("=28121011234567890?") + " -";
    }
};

// "account N, name M": the copies of the card's markers in this process.
std::string copiesInMemory(const MarkedCard& card) {
    std::printf("@scan %s:%s %s:%s\n", hexOf(card.account.xored).c_str(), hexOf(card.account.key).c_str(),
                hexOf(card.name.xored).c_str(), hexOf(card.name.key).c_str());
    std::fflush(stdout);
    char line[1024];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return "error no bridge";
    long account = -1, name = -1;
    if (std::sscanf(line, "ok %ld %ld", &account, &name) != 2) return std::string("scan failed: ") + line;
    return "account " + std::to_string(account) + ", name " + std::to_string(name);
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
        if (!bridged())
            GTEST_SKIP() << "run by tests/guest/windows-readers in the guest, which carries the emulator commands";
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
    const std::string longTrack1 =
        "%B" + std::string(16, '4') + "^LONGNAME/ABCDEFGHIJKLMN^2812101" + std::string(40, '7') + "?";
    const std::string longTrack3 = ";" + std::string(104, '3') + "?";
    struct Case {
        const Reader* reader;
        bool decoded;
        std::string t1, t2, t3;
    } cases[] = {
        {&a_, true, kTrack1, kTrack2, kTrack3},
        {&a_, false, kTrack1, kTrack2, ""},            // the raw layout
        {&a_, true, longTrack1, kTrack2, longTrack3},  // about 250 bytes: four input reports
        {&b_, true, kTrack1, kTrack2, kTrack3},        // commands in 9-byte output reports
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
        std::snprintf(card, sizeof card,
                      "card %%B41111111111%05d^CARD/NUMBER %03d^2812101%03d?|;41111111111%05d=2812?|", i, i, i, i);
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

// What is left of a card in this process's memory once it has served: in
// each state, the copies windows-readers' memory-scan finds from the Linux
// side. The current card is the proof that the scan finds a card. Every
// state is scanned before anything is asserted.
TEST_F(GuestReaders, NoCopyOfACardOutlivesItsUse) {
    if (std::getenv("QUENDRAX_MEMORY_SCAN") == nullptr || *std::getenv("QUENDRAX_MEMORY_SCAN") == 0) {
        GTEST_SKIP() << "no memory-scan given to windows-in-guest (the Linux build's tests/emulated builds it)";
    }
    std::mt19937 random(static_cast<unsigned>(GetTickCount64() ^ GetCurrentProcessId()));
    std::vector<std::pair<std::string, std::string>> found;
    ASSERT_EQ(open(a_.product, a_.vendor), 0);
    auto take = [&](const MarkedCard& card) {
        ASSERT_EQ(emulator("A", card.swipe()), "ok queued=1");
        ASSERT_TRUE(awaitCards(1));
        call("getNewCard");
        auto get = [&](const char* getter) {
            return native<jbyteArray(JNICALL*)(JNIEnv*, jclass)>(getter)(env(), nullptr);
        };
        // Sentinels kept (SetUp): the account follows "%B00" and ";00".
        const jbyteArray track1 = get("getTrack1Data");
        bool ok = markerAtThenWipe(track1, card.account, 4, card.track1Length());
        const jbyteArray track1Again = get("getTrack1Data");
        ok = markerAtThenWipe(track1Again, card.name, 4 + 16 + 1, card.track1Length()) && ok;
        ok = markerAtThenWipe(get("getTrack2Data"), card.account, 3, card.track2Length()) && ok;
        ok = markerAtThenWipe(get("getAccountNumber"), card.account, 2, 18) && ok;
        ok = markerAtThenWipe(get("getFirstName"), card.name, 0, 20) && ok;
        ASSERT_TRUE(ok) << "the taken card is not the one swiped";
    };

    const MarkedCard first(random), second(random), cleared(random), dropped(random);
    take(first);
    found.emplace_back("current card", copiesInMemory(first));
    take(second);
    found.emplace_back("replaced by the next take", copiesInMemory(first));
    ASSERT_EQ(emulator("A", cleared.swipe()), "ok queued=1");
    ASSERT_TRUE(awaitCards(1));
    call("ClearInput");
    ASSERT_EQ(call("getDataCount"), 0);
    found.emplace_back("cleared by ClearInput", copiesInMemory(cleared));
    setBool("setDeviceEnable", false);
    const long discards = field(emulator("A", "counters"), "discards");
    ASSERT_EQ(emulator("A", dropped.swipe()), "ok queued=1");
    ASSERT_EQ(emulator("A", "wait discards " + std::to_string(discards + 1) + " 10000").rfind("ok", 0), 0u);
    Sleep(200);  // the discard's exchange ends
    found.emplace_back("dropped while disabled", copiesInMemory(dropped));
    EXPECT_EQ(close(), 1);
    found.emplace_back("after CloseMSRUsb: the replaced card", copiesInMemory(first));
    found.emplace_back("after CloseMSRUsb: the cleared card", copiesInMemory(cleared));
    found.emplace_back("after CloseMSRUsb: the dropped card", copiesInMemory(dropped));
    found.emplace_back("after CloseMSRUsb: the current card", copiesInMemory(second));

    std::string all;
    for (const auto& f : found) all += f.first + ": " + f.second + "; ";
    std::printf("copies found: %s\n", all.c_str());
    for (const auto& f : found) {
        const bool current = f.first == "current card" || f.first == "after CloseMSRUsb: the current card";
        if (current) {
            EXPECT_EQ(f.second.find(" 0"), std::string::npos) << f.first << " not found; " << all;
        } else {
            EXPECT_EQ(f.second, "account 0, name 0") << f.first << "; " << all;
        }
    }
    EXPECT_FALSE(jvm_.badRegion);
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
