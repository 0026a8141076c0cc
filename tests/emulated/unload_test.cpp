// The JNI library unloaded while a reader thread it let go still runs: a
// close lets the thread go when its write is held in the kernel (the
// emulator stalls writes), then the library is closed as Java does when
// the class loader goes away. The thread must find its code still mapped
// when the write comes back, end, and let the library go after it: a load
// after that starts from the initial settings, not the old copy's. Also:
// the pages that held a queued and the current card are gone with the
// library, and loads without end in one process each start fresh.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_control.h"

namespace {

using emulated::emulatorCommand;

using OpenFn = int (*)(void*, void*, int, int);
using CloseFn = int (*)(void*, void*);
using SetIntFn = void (*)(void*, void*, int);
using GetIntFn = int (*)(void*, void*);
using TakeFn = int (*)(void*, void*);
using SetBoolFn = void (*)(void*, void*, unsigned char);

const char* libraryPath() { return std::getenv("QUENDRAX_LIBRARY"); }

std::size_t threadCount() {
    std::size_t n = 0;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) n = std::stoul(line.substr(8));
    }
    return n;
}

bool mapped(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(path) != std::string::npos) return true;
    }
    return false;
}

template <typename F>
bool waitFor(F condition, int ms) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The library's entry points, resolved from one load.
struct Loaded {
    void* library = nullptr;
    OpenFn open = nullptr;
    CloseFn close = nullptr;
    SetIntFn setTracks = nullptr;
    GetIntFn getTracks = nullptr;
    TakeFn getNewCard = nullptr;
    GetIntFn dataCount = nullptr;
    SetBoolFn setEnable = nullptr;
};

Loaded load(const std::string& path) {
    Loaded l;
    l.library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (l.library == nullptr) return l;
    l.open = reinterpret_cast<OpenFn>(dlsym(l.library, "Java_Quendrax_OpenMSRUsb"));
    l.close = reinterpret_cast<CloseFn>(dlsym(l.library, "Java_Quendrax_CloseMSRUsb"));
    l.setTracks = reinterpret_cast<SetIntFn>(dlsym(l.library, "Java_Quendrax_setTracksToRead"));
    l.getTracks = reinterpret_cast<GetIntFn>(dlsym(l.library, "Java_Quendrax_getTracksToRead"));
    l.getNewCard = reinterpret_cast<TakeFn>(dlsym(l.library, "Java_Quendrax_getNewCard"));
    l.dataCount = reinterpret_cast<GetIntFn>(dlsym(l.library, "Java_Quendrax_getDataCount"));
    l.setEnable = reinterpret_cast<SetBoolFn>(dlsym(l.library, "Java_Quendrax_setDeviceEnable"));
    return l;
}

std::string resolvedLibrary() {
    char resolved[4096];
    if (libraryPath() == nullptr || realpath(libraryPath(), resolved) == nullptr) return "";
    return resolved;
}

// The readable private anonymous mappings whose VmFlags say "dd" (left
// out of core dumps): where the library keeps its card records.
constexpr std::uintptr_t kLargestScanned = 256u << 20;
std::vector<std::pair<std::uintptr_t, std::uintptr_t>> excludedMappings() {
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> found;
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    std::uintptr_t begin = 0, end = 0;
    bool candidate = false;
    while (std::getline(smaps, line)) {
        std::istringstream head(line);
        std::string range, perms, offset, device, inode, name;
        if (line.find(':') > line.find(' ') && head >> range >> perms >> offset >> device >> inode) {
            head >> name;
            const std::size_t dash = range.find('-');
            begin = std::stoull(range.substr(0, dash), nullptr, 16);
            end = std::stoull(range.substr(dash + 1), nullptr, 16);
            candidate = perms[0] == 'r' && inode == "0" && name.empty();
            continue;
        }
        // The pool's chunks are 64 KiB each; a sanitizer's shadow memory,
        // also left out of dumps, is far larger.
        if (candidate && line.rfind("VmFlags:", 0) == 0 && line.find(" dd") != std::string::npos &&
            end - begin <= kLargestScanned) {
            found.emplace_back(begin, end);
        }
    }
    return found;
}

// Where `needle` occurs in those ranges, read through /proc/self/mem
// (a range that is gone reads as nothing). The read buffer is wiped.
std::vector<std::uintptr_t> occurrences(const std::vector<std::pair<std::uintptr_t, std::uintptr_t>>& ranges,
                                        const char* needle, std::size_t n) {
    std::vector<std::uintptr_t> at;
    const int fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return at;
    std::vector<char> buffer;
    for (const auto& r : ranges) {
        buffer.assign(r.second - r.first, 0);
        const ssize_t got = pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(r.first));
        for (ssize_t i = 0; got > 0 && i + static_cast<ssize_t>(n) <= got; ++i) {
            if (std::memcmp(buffer.data() + i, needle, n) == 0) at.push_back(r.first + static_cast<std::uintptr_t>(i));
        }
        std::fill(buffer.begin(), buffer.end(), 0);
    }
    ::close(fd);
    return at;
}

bool holds(std::uintptr_t address, const char* needle, std::size_t n) {
    return !occurrences({{address, address + n}}, needle, n).empty();
}

TEST(Unload, ALetGoThreadKeepsTheLibraryUntilItEnds) {
    if (!emulated::emulatorPresent()) GTEST_SKIP() << "not running under run-with-reader";
    ASSERT_NE(libraryPath(), nullptr) << "QUENDRAX_LIBRARY names the JNI library";
    char resolved[4096];
    ASSERT_NE(realpath(libraryPath(), resolved), nullptr);
    const std::string path = resolved;

    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto open = reinterpret_cast<OpenFn>(dlsym(library, "Java_Quendrax_OpenMSRUsb"));
    auto close = reinterpret_cast<CloseFn>(dlsym(library, "Java_Quendrax_CloseMSRUsb"));
    auto setTracks = reinterpret_cast<SetIntFn>(dlsym(library, "Java_Quendrax_setTracksToRead"));
    ASSERT_TRUE(open != nullptr && close != nullptr && setTracks != nullptr);
    setTracks(nullptr, nullptr, 3);  // a setting the next load must not see

    // The reader loop polls; then its next write is held.
    ASSERT_EQ(open(nullptr, nullptr, 0x0001, 0x1209), 0);
    ASSERT_EQ(emulatorCommand("wait polls 1 5000"), "ok polls=1");
    ASSERT_EQ(emulatorCommand("stall-writes"), "ok stalling");
    ASSERT_EQ(emulatorCommand("wait stalled 1 5000"), "ok stalled=1");
    EXPECT_EQ(close(nullptr, nullptr), 1);  // after 3000 + 500 ms: let go
    EXPECT_EQ(emulatorCommand("status").find(" stalled=1 ") != std::string::npos, true) << "the write is still held";
    // Counted after the close: a sanitizer's own threads may have started
    // before it.
    const std::size_t withTheThread = threadCount();

    // Java lets the library go; the thread still holds it.
    ASSERT_EQ(dlclose(library), 0);
    EXPECT_TRUE(mapped(path)) << "unmapped under a live thread";

    // The write comes back: the thread wakes in its code, ends, and the
    // process goes on.
    ASSERT_EQ(emulatorCommand("release-writes"), "ok released=1");
    EXPECT_TRUE(waitFor([&] { return threadCount() == withTheThread - 1; }, 5000)) << "the let-go thread did not end";

    // With the thread gone the library goes too, and a new load starts
    // fresh.
    EXPECT_TRUE(waitFor([&] { return !mapped(path); }, 5000)) << "the library stayed mapped after its thread ended";
    void* again = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(again, nullptr) << dlerror();
    auto getTracks = reinterpret_cast<GetIntFn>(dlsym(again, "Java_Quendrax_getTracksToRead"));
    ASSERT_NE(getTracks, nullptr);
    EXPECT_EQ(getTracks(nullptr, nullptr), 7) << "the new load kept the old copy's settings";
    ASSERT_EQ(dlclose(again), 0);
}

// A queued card and the current one, then a close and the unload: the
// pages that held their bytes are wiped and handed back.
TEST(Unload, TheCardsPagesGoWithTheLibrary) {
    if (!emulated::emulatorPresent()) GTEST_SKIP() << "not running under run-with-reader";
    const std::string path = resolvedLibrary();
    ASSERT_FALSE(path.empty()) << "QUENDRAX_LIBRARY names the JNI library";
    ASSERT_TRUE(waitFor([&] { return !mapped(path); }, 5000)) << "an earlier load is still mapped";
    static const char kAccount[] = "4111111111111111";  // a test card
    const std::string track2 = ";" + std::string(kAccount) + "=30121010000000000000?";
    const std::string hex = emulated::toHex(reinterpret_cast<const std::uint8_t*>(track2.data()), track2.size());

    Loaded l = load(path);
    ASSERT_NE(l.library, nullptr) << dlerror();
    ASSERT_TRUE(l.open && l.close && l.getNewCard && l.dataCount && l.setEnable);
    ASSERT_EQ(emulatorCommand("reset"), "ok reset");
    ASSERT_EQ(l.open(nullptr, nullptr, 0x0001, 0x1209), 0);
    l.setEnable(nullptr, nullptr, 1);
    ASSERT_EQ(emulatorCommand("card-hex - " + hex).rfind("ok", 0), 0u);
    ASSERT_EQ(emulatorCommand("card-hex - " + hex).rfind("ok", 0), 0u);
    ASSERT_TRUE(waitFor([&] { return l.dataCount(nullptr, nullptr) == 2; }, 5000));
    l.getNewCard(nullptr, nullptr);  // one current, one still queued
    EXPECT_EQ(l.close(nullptr, nullptr), 1);

    const std::vector<std::uintptr_t> before = occurrences(excludedMappings(), kAccount, 16);
    ASSERT_GE(before.size(), 2u) << "the scan does not see the current and the queued card";
    ASSERT_EQ(dlclose(l.library), 0);
    ASSERT_TRUE(waitFor([&] { return !mapped(path); }, 5000)) << "the library stayed mapped";
    for (std::uintptr_t at : before)
        EXPECT_FALSE(holds(at, kAccount, 16)) << "card digits left at 0x" << std::hex << at;
}

// Every load that starts a reader thread takes the thread's pin key; the
// process has some 1,000. With all but a few used up first, loads beyond
// them must still unload and start fresh.
TEST(Unload, LoadsBeyondTheProcesssThreadKeysEachStartFresh) {
    if (!emulated::emulatorPresent()) GTEST_SKIP() << "not running under run-with-reader";
    const std::string path = resolvedLibrary();
    ASSERT_FALSE(path.empty()) << "QUENDRAX_LIBRARY names the JNI library";
    ASSERT_TRUE(waitFor([&] { return !mapped(path); }, 5000)) << "an earlier load is still mapped";
    ASSERT_EQ(emulatorCommand("reset"), "ok reset");

    std::vector<pthread_key_t> taken;
    pthread_key_t key;
    while (pthread_key_create(&key, nullptr) == 0) taken.push_back(key);
    ASSERT_GT(taken.size(), 8u);
    constexpr int kFree = 3;
    for (int i = 0; i < kFree; ++i) {
        pthread_key_delete(taken.back());
        taken.pop_back();
    }

    for (int cycle = 0; cycle < 3 * kFree; ++cycle) {
        Loaded l = load(path);
        ASSERT_NE(l.library, nullptr) << dlerror();
        ASSERT_TRUE(l.open && l.close && l.setTracks && l.getTracks);
        EXPECT_EQ(l.getTracks(nullptr, nullptr), 7) << "cycle " << cycle << " got an old load's state";
        l.setTracks(nullptr, nullptr, 3);
        ASSERT_EQ(l.open(nullptr, nullptr, 0x0001, 0x1209), 0) << cycle;
        EXPECT_EQ(l.close(nullptr, nullptr), 1);
        ASSERT_EQ(dlclose(l.library), 0);
        EXPECT_TRUE(waitFor([&] { return !mapped(path); }, 5000)) << "cycle " << cycle << " stayed mapped";
    }
    for (pthread_key_t k : taken) pthread_key_delete(k);
}

}  // namespace
