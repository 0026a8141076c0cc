// What a libQuendrax.so's reader loop costs while it waits, and how long
// closing takes, in a native program that loads the library given (this
// tree's, or an older build's for a before-and-after figure) and calls
// its OpenMSRUsb and CloseMSRUsb exports, which use neither the JNI
// environment nor the class; no JVM threads blur the figures. Runs under
// run-with-reader, which serves the emulated reader at /dev/hidraw0.
// Prints "key value" lines.
//
//   bench_reader_cpu LIBRARY cpu nocard|silent|unplugged SECONDS WINDOWS
//       CPU of the library's threads (all but the main one) over WINDOWS
//       windows of SECONDS while the loop polls a reader that answers
//       "no card", stays silent, or is unplugged (emulator_probe.h), then
//       the time CloseMSRUsb takes.
//   bench_reader_cpu LIBRARY close answering|silent SAMPLES
//       CloseMSRUsb times, each after a random part of an exchange.
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "emulator_probe.h"

namespace {

using Open = std::int32_t (*)(void*, void*, std::int32_t, std::int32_t);
using Close = std::int32_t (*)(void*, void*);

Open openExport = nullptr;
Close closeExport = nullptr;
int control = -1;

int fail(const char* why) {
    std::fprintf(stderr, "bench_reader_cpu: %s\n", why);
    return 1;
}

std::string send(const char* command) {
    char reply[4096];
    return probe_send(control, command, reply, sizeof reply) == 0 ? std::string(reply) : std::string();
}

bool ok(const std::string& reply) { return reply.compare(0, 2, "ok") == 0; }

bool openReader() {
    const std::string config = send("config");
    const long vendor = probe_field(config.c_str(), "vendor");
    const long product = probe_field(config.c_str(), "product");
    if (vendor < 0 || product < 0) return false;
    return openExport(nullptr, nullptr, static_cast<std::int32_t>(product), static_cast<std::int32_t>(vendor)) == 0;
}

// Closes, and says how long that took.
double timedClose(int& result) {
    const double t0 = probe_now_ms();
    result = closeExport(nullptr, nullptr);
    return probe_now_ms() - t0;
}

int cpuMode(const std::string& reader, double seconds, int windows) {
    if (!openReader()) return fail("the reader did not open");
    if (reader == "silent" && !ok(send("silent"))) return fail("emulator refused silent");
    if (reader == "unplugged" && !ok(send("unplug"))) return fail("emulator refused unplug");
    probe_sleep_ms(reader == "nocard" ? 1000 : 3500);  // the exchange under way when the reader changed ends

    std::printf("reader %s\n", reader.c_str());
    if (probe_measure(control, seconds, windows, reader == "nocard") != 0) return fail("the emulator saw no polls");
    int closed = 0;
    std::printf("close_ms %.1f\n", timedClose(closed));
    std::printf("close_result %d\n", closed);
    if (reader == "unplugged") send("plug");
    return 0;
}

int closeMode(const std::string& reader, int samples) {
    std::mt19937 random(12345);
    // A random point within one exchange: an answering reader's cycle is
    // about 150 ms, a silent reader's about 3150 ms.
    std::uniform_real_distribution<double> phase(0, reader == "silent" ? 3200 : 200);
    std::vector<double> times;
    for (int i = 0; i < samples; ++i) {
        if (!ok(send("speak"))) return fail("emulator refused speak");
        if (!openReader()) return fail("the reader did not open");
        if (reader == "silent") {
            probe_sleep_ms(200);  // at least one answered poll first
            if (!ok(send("silent"))) return fail("emulator refused silent");
        }
        probe_sleep_ms(phase(random));
        int closed = 0;
        times.push_back(timedClose(closed));
        if (closed != 1) return fail("CloseMSRUsb did not report a stopped thread");
    }
    send("speak");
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
    if (argc < 5)
        return fail("usage: bench_reader_cpu LIBRARY cpu nocard|silent|unplugged SECONDS WINDOWS | "
                    "LIBRARY close answering|silent SAMPLES");
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return fail(dlerror());
    openExport = reinterpret_cast<Open>(dlsym(library, "Java_Quendrax_OpenMSRUsb"));
    closeExport = reinterpret_cast<Close>(dlsym(library, "Java_Quendrax_CloseMSRUsb"));
    if (openExport == nullptr || closeExport == nullptr) return fail("the library lacks OpenMSRUsb or CloseMSRUsb");
    control = probe_connect();
    if (control < 0) return fail("no emulator control socket (run under run-with-reader)");
    const std::string mode = argv[2], reader = argv[3];
    if (mode == "cpu" && argc == 6 && (reader == "nocard" || reader == "silent" || reader == "unplugged"))
        return cpuMode(reader, std::atof(argv[4]), std::max(1, std::atoi(argv[5])));
    if (mode == "close" && (reader == "answering" || reader == "silent"))
        return closeMode(reader, std::max(1, std::atoi(argv[4])));
    return fail("unknown mode");
}
