// What the reader loop costs while it waits, and how long closing takes,
// in a native program that links the library's logic and the Linux port
// (no JVM threads to blur the figures). Runs under run-with-reader, which
// serves the emulated reader at /dev/hidraw0. Prints "key value" lines.
//
//   bench_reader_cpu cpu nocard|silent|unplugged SECONDS
//       CPU time of the whole process over SECONDS while the loop polls a
//       reader that answers "no card", stays silent, or is unplugged, as a
//       percentage of one core; with the emulator's poll count.
//   bench_reader_cpu close answering|silent SAMPLES
//       closeMSRUsb times, each after a random part of an exchange.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "emulator_link.h"
#include "native/reader_control.h"

namespace {

using Clock = std::chrono::steady_clock;
using quendrax::bench::EmulatorLink;

// CPU time of all threads of the process, user and system, as the
// scheduler accounts it (finer than getrusage's tick-based figures).
double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double msSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void sleepMs(double ms) { std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms)); }

bool openReader(EmulatorLink& emulator) {
    const std::string config = emulator.send("config");
    const long vendor = EmulatorLink::field(config, "vendor");
    const long product = EmulatorLink::field(config, "product");
    if (vendor < 0 || product < 0) return false;
    return quendrax::openMSRUsb(static_cast<std::int32_t>(product), static_cast<std::int32_t>(vendor)) == 0;
}

bool ok(const std::string& reply) { return reply.compare(0, 2, "ok") == 0; }

int fail(const char* why) {
    std::fprintf(stderr, "bench_reader_cpu: %s\n", why);
    return 1;
}

int cpuMode(EmulatorLink& emulator, const std::string& reader, double seconds) {
    if (!openReader(emulator)) return fail("the reader did not open");
    if (reader == "silent" && !ok(emulator.send("silent"))) return fail("emulator refused silent");
    if (reader == "unplugged" && !ok(emulator.send("unplug"))) return fail("emulator refused unplug");
    sleepMs(1000);  // let the exchange that was under way when the reader changed end

    const long polls0 = EmulatorLink::field(emulator.send("counters"), "polls");
    const double cpu0 = cpuSeconds();
    const Clock::time_point t0 = Clock::now();
    sleepMs(seconds * 1000);
    const double cpu = cpuSeconds() - cpu0;
    const double wall = msSince(t0) / 1000;
    const long polls = EmulatorLink::field(emulator.send("counters"), "polls") - polls0;

    const Clock::time_point c0 = Clock::now();
    const int closed = quendrax::closeMSRUsb();
    const double closeMs = msSince(c0);

    std::printf("reader %s\n", reader.c_str());
    std::printf("wall_s %.3f\n", wall);
    std::printf("cpu_s %.6f\n", cpu);
    std::printf("cpu_percent %.4f\n", 100 * cpu / wall);
    std::printf("polls %ld\n", polls);
    if (polls > 0) std::printf("poll_cycle_ms %.2f\n", wall * 1000 / static_cast<double>(polls));
    std::printf("close_ms %.1f\n", closeMs);
    std::printf("close_result %d\n", closed);
    return 0;
}

int closeMode(EmulatorLink& emulator, const std::string& reader, int samples) {
    std::mt19937 random(12345);
    // A random point within one exchange: an answering reader's cycle is
    // about 150 ms, a silent reader's about 3150 ms.
    std::uniform_real_distribution<double> phase(0, reader == "silent" ? 3200 : 200);
    std::vector<double> times;
    for (int i = 0; i < samples; ++i) {
        if (!ok(emulator.send("speak"))) return fail("emulator refused speak");
        if (!openReader(emulator)) return fail("the reader did not open");
        if (reader == "silent") {
            sleepMs(200);  // at least one answered poll first
            if (!ok(emulator.send("silent"))) return fail("emulator refused silent");
        }
        sleepMs(phase(random));
        const Clock::time_point t0 = Clock::now();
        const int closed = quendrax::closeMSRUsb();
        times.push_back(msSince(t0));
        if (closed != 1) return fail("closeMSRUsb did not report a stopped thread");
    }
    emulator.send("speak");
    std::sort(times.begin(), times.end());
    std::printf("reader %s\n", reader.c_str());
    std::printf("samples %d\n", samples);
    std::printf("close_median_ms %.1f\n", times[times.size() / 2]);
    std::printf("close_max_ms %.1f\n", times.back());
    std::printf("close_min_ms %.1f\n", times.front());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return fail("usage: bench_reader_cpu cpu nocard|silent|unplugged SECONDS | close answering|silent SAMPLES");
    EmulatorLink emulator;
    if (!emulator.ok()) return fail("no emulator control socket (run under run-with-reader)");
    const std::string mode = argv[1], reader = argv[2];
    if (mode == "cpu" && (reader == "nocard" || reader == "silent" || reader == "unplugged"))
        return cpuMode(emulator, reader, std::atof(argv[3]));
    if (mode == "close" && (reader == "answering" || reader == "silent"))
        return closeMode(emulator, reader, std::max(1, std::atoi(argv[3])));
    return fail("unknown mode");
}
