// The JNI library unloaded while a reader thread it let go still runs: a
// close lets the thread go when its write is held in the kernel (the
// emulator stalls writes), then the library is closed as Java does when
// the class loader goes away. The thread must find its code still mapped
// when the write comes back, end, and let the library go after it: a load
// after that starts from the initial settings, not the old copy's.
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "emulator_control.h"

namespace {

using emulated::emulatorCommand;

using OpenFn = int (*)(void*, void*, int, int);
using CloseFn = int (*)(void*, void*);
using SetIntFn = void (*)(void*, void*, int);
using GetIntFn = int (*)(void*, void*);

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

}  // namespace
