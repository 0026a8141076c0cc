// Lifecycle soak: many OpenMSRUsb/CloseMSRUsb cycles against the emulated
// reader (run under tools/reader-emulator/run-with-reader), with the real
// Linux port. Most cycles open a reader that answers, take a card and
// close; every 20th the reader stays silent (the init and every poll run
// out, and closing has to abandon a pending read); every 20th, offset by
// 10, the reader is unplugged while open, an open while it is away must
// fail, and it is plugged back in and opened again; every 20th, offset by
// 15, the reader stops taking output reports, so closing has to let a
// thread stuck in a write go.
//
// File descriptors, threads and resident memory are measured after a
// warm-up and again at the end: descriptors and threads must be back to
// exactly where they were, and memory may not grow by more than a small
// allowance (not checked in sanitizer builds, whose allocators keep freed
// memory in quarantine; there the leak checker watches instead).
//
//   lifecycle_soak [cycles]     default 40, about 45 s
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "acquisition/card_queue.h"
#include "delivery/current_card.h"
#include "emulator_control.h"
#include "common/reader_settings.h"
#include "native/reader_control.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUENDRAX_SOAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUENDRAX_SOAK_SANITIZED 1
#endif
#endif
#ifndef QUENDRAX_SOAK_SANITIZED
#define QUENDRAX_SOAK_SANITIZED 0
#endif

namespace {

using Clock = std::chrono::steady_clock;
using quendrax::closeMSRUsb;
using quendrax::openMSRUsb;

constexpr std::int32_t kVendor = 0x1209;  // the emulator's defaults
constexpr std::int32_t kProduct = 0x0001;
constexpr long kCloseBoundMs = 8000;  // 3000 ms wait, the abandon, and seconds of margin
constexpr long kRssAllowanceKb = 2048;

int failures = 0;

void check(bool ok, const std::string& what) {
    if (ok) return;
    ++failures;
    std::printf("FAILED: %s\n", what.c_str());
}

long countEntries(const char* dir) {
    DIR* d = ::opendir(dir);
    if (d == nullptr) return -1;
    long n = 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n - (std::strcmp(dir, "/proc/self/fd") == 0 ? 1 : 0);  // the directory's own descriptor
}

long rssKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

struct Figures {
    long fds, threads, rss;
};

Figures measure() { return {countEntries("/proc/self/fd"), countEntries("/proc/self/task"), rssKb()}; }

// A reader thread that was abandoned ends within its short bound; give the
// counts a moment to settle before reading them.
Figures settledAt(const Figures& base) {
    Figures f = measure();
    for (int i = 0; i < 100 && (f.fds != base.fds || f.threads != base.threads); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        f = measure();
    }
    return f;
}

std::string command(const std::string& line) {
    const std::string reply = emulated::emulatorCommand(line);
    check(reply.rfind("ok", 0) == 0, line + " -> " + reply);
    return reply;
}

long long elapsedMs(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// The longest CloseMSRUsb of each kind of cycle, and the most threads
// seen while one was let go.
long long longestClose[4] = {};
const char* const kKinds[4] = {"answering", "silent", "unplugged", "stalled write"};
long threadsWhileLetGo = 0;

void closeInTime(int cycle, int kind) {
    const auto started = Clock::now();
    const int closed = closeMSRUsb();
    const long long ms = elapsedMs(started);
    longestClose[kind] = std::max(longestClose[kind], ms);
    check(closed == 1, "cycle " + std::to_string(cycle) + ": CloseMSRUsb returned " + std::to_string(closed));
    check(ms < kCloseBoundMs, "cycle " + std::to_string(cycle) + ": CloseMSRUsb took " + std::to_string(ms) + " ms");
}

// The loop is running when the reader sees a poll after the open.
void waitForPoll(int cycle) {
    const std::int64_t polls = emulated::emulatorCounter("polls");
    const std::string reply = emulated::emulatorCommand("wait polls " + std::to_string(polls + 1) + " 10000");
    check(reply.rfind("ok", 0) == 0, "cycle " + std::to_string(cycle) + ": no poll after open (" + reply + ")");
}

void normalCycle(int cycle) {
    check(openMSRUsb(kProduct, kVendor) == 0, "cycle " + std::to_string(cycle) + ": OpenMSRUsb");
    if (cycle % 4 == 0) {
        command("card %B4111111111111111^SOAK/CYCLE^2512101" + std::to_string(cycle) + "?|;4111=2512?|");
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (quendrax::cardQueueSize() == 0 && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        check(quendrax::cardQueueSize() == 1, "cycle " + std::to_string(cycle) + ": the card arrives");
        quendrax::getNewCard();
    } else {
        waitForPoll(cycle);
    }
    closeInTime(cycle, 0);
}

void silentCycle(int cycle) {
    command("silent");
    check(openMSRUsb(kProduct, kVendor) == 0, "cycle " + std::to_string(cycle) + ": OpenMSRUsb of a silent reader");
    // The loop is now inside a poll whose read waits for an answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    closeInTime(cycle, 1);
    command("speak");
}

void unplugCycle(int cycle) {
    check(openMSRUsb(kProduct, kVendor) == 0, "cycle " + std::to_string(cycle) + ": OpenMSRUsb");
    waitForPoll(cycle);
    command("unplug");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    closeInTime(cycle, 2);
    check(openMSRUsb(kProduct, kVendor) == 1, "cycle " + std::to_string(cycle) + ": OpenMSRUsb while unplugged");
    check(closeMSRUsb() == 0, "cycle " + std::to_string(cycle) + ": CloseMSRUsb after a failed open");
    command("plug");
    check(openMSRUsb(kProduct, kVendor) == 0, "cycle " + std::to_string(cycle) + ": OpenMSRUsb after plugging in");
    waitForPoll(cycle);
    closeInTime(cycle, 0);
}

// A write stuck in the kernel (the reader never takes the output report)
// cannot be abandoned: closing lets that thread go. The next open runs
// while it is still stuck, its own init write stalls too, and only then
// are the writes let through: the thread let go must end by itself and
// close the handle the new open replaced.
void stalledWriteCycle(int cycle) {
    check(openMSRUsb(kProduct, kVendor) == 0, "cycle " + std::to_string(cycle) + ": OpenMSRUsb");
    waitForPoll(cycle);
    command("stall-writes");
    const std::string stalled = emulated::emulatorCommand("wait stalled 1 10000");
    check(stalled.rfind("ok", 0) == 0,
          "cycle " + std::to_string(cycle) + ": the loop's write stalls (" + stalled + ")");
    const long threads = measure().threads;
    closeInTime(cycle, 3);
    // Still stuck in its write: let go, not joined.
    check(measure().threads == threads, "cycle " + std::to_string(cycle) + ": the stuck thread was let go");
    threadsWhileLetGo = std::max(threadsWhileLetGo, measure().threads);

    std::thread release([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        command("release-writes");
    });
    check(openMSRUsb(kProduct, kVendor) == 0,
          "cycle " + std::to_string(cycle) + ": OpenMSRUsb while a thread let go is stuck");
    release.join();
    waitForPoll(cycle);
    closeInTime(cycle, 0);
}

void runCycle(int cycle) {
    if (cycle % 20 == 19) {
        silentCycle(cycle);
    } else if (cycle % 20 == 9) {
        unplugCycle(cycle);
    } else if (cycle % 20 == 14) {
        stalledWriteCycle(cycle);
    } else {
        normalCycle(cycle);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows as it happens
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 40;
    if (!emulated::emulatorPresent()) {
        std::printf("lifecycle soak: needs the emulated reader (run under run-with-reader)\n");
        return 77;
    }
    quendrax::setDeviceEnable(1);
    quendrax::setParseDecodeData(1);
    command("reset");

    // Warm-up: the first cycles of each kind create what stays for the
    // process (the control connection, the allocator's thread caches).
    const auto started = Clock::now();
    normalCycle(-4);
    unplugCycle(-1);
    const Figures before = settledAt(measure());
    std::printf("lifecycle soak: %d cycles; before: %ld fds, %ld threads, %ld kB resident\n", cycles, before.fds,
                before.threads, before.rss);

    Figures peak = before;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        runCycle(cycle);
        const Figures f = measure();
        peak = {std::max(peak.fds, f.fds), std::max(peak.threads, f.threads), std::max(peak.rss, f.rss)};
        if ((cycle + 1) % 10 == 0 || cycle + 1 == cycles)
            std::printf("  after %4d cycles: %ld fds, %ld threads, %ld kB resident (%.0f s)\n", cycle + 1, f.fds,
                        f.threads, f.rss, elapsedMs(started) / 1000.0);
    }
    command("clear-log");

    const Figures after = settledAt(before);
    for (int kind = 0; kind < 4; ++kind)
        std::printf("  longest CloseMSRUsb, %s reader: %lld ms\n", kKinds[kind], longestClose[kind]);
    std::printf("  threads while a stuck thread was let go: %ld\n", threadsWhileLetGo);
    std::printf("lifecycle soak: after: %ld fds, %ld threads, %ld kB resident; peak between cycles: %ld fds, "
                "%ld threads, %ld kB\n",
                after.fds, after.threads, after.rss, peak.fds, peak.threads, peak.rss);
    check(after.fds == before.fds,
          "file descriptors went from " + std::to_string(before.fds) + " to " + std::to_string(after.fds));
    check(after.threads == before.threads,
          "threads went from " + std::to_string(before.threads) + " to " + std::to_string(after.threads));
    if (QUENDRAX_SOAK_SANITIZED) {
        std::printf("lifecycle soak: resident memory not checked in a sanitizer build\n");
    } else {
        check(after.rss - before.rss <= kRssAllowanceKb,
              "resident memory grew by " + std::to_string(after.rss - before.rss) + " kB");
    }
    std::printf("lifecycle soak: %s (%.0f s)\n", failures == 0 ? "passed" : "FAILED", elapsedMs(started) / 1000.0);
    return failures == 0 ? 0 : 1;
}
