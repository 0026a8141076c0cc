/*
 * Measures what the process's other threads cost in CPU time while an emulator counts polls.
 * probe_measure takes a poll count, the summed thread times and the clock at both ends of each
 * window, and prints figures from the differences. The counts come through probe_send and
 * probe_field over a control connection the caller opens first with probe_connect. The calling
 * thread is left out of the CPU sum, so its own asking and sleeping do not distort the result.
 */
#include "emulator_probe.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "control_client.h"

int probe_connect(void) {
    const char* path = getenv("QUENDRAX_EMULATOR_CONTROL");
    return path == NULL ? -1 : emulator::connectControl(path);
}

int probe_send(int control, const char* command, char* reply, size_t size) {
    if (control < 0 || size == 0) return -1;
    std::string line;
    if (!emulator::exchangeControl(control, command, line)) return -1;
    // A reply longer than the buffer is cut to size - 1 bytes and still counts as success.
    const size_t got = std::min(line.size(), size - 1);
    memcpy(reply, line.data(), got);
    reply[got] = '\0';
    return 0;
}

long probe_field(const char* reply, const char* name) {
    char key[64];
    snprintf(key, sizeof key, " %s=", name);
    const char* at = strstr(reply, key);
    return at == NULL ? -1 : strtol(at + strlen(key), NULL, 0);
}

long probe_polls(int control) {
    char reply[1024];
    if (probe_send(control, "counters", reply, sizeof reply) != 0) return -1;
    return probe_field(reply, "polls");
}

double probe_other_threads_cpu_ns(void) {
    const long self = syscall(SYS_gettid);
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == NULL) return 0;
    double ns = 0;
    struct dirent* e;
    while ((e = readdir(tasks)) != NULL) {
        if (e->d_name[0] == '.' || atol(e->d_name) == self) continue;
        char path[300];
        snprintf(path, sizeof path, "/proc/self/task/%s/schedstat", e->d_name);
        FILE* f = fopen(path, "r");
        if (f == NULL) continue; /* a thread that ended meanwhile */
        unsigned long long run = 0;
        // The first number in schedstat is the thread's time on a CPU. A thread that ends takes
        // its share out of the sum, so differences hold only while the same threads live.
        if (fscanf(f, "%llu", &run) == 1) ns += (double)run;
        fclose(f);
    }
    closedir(tasks);
    return ns;
}

void probe_sleep_ms(double ms) {
    struct timespec t;
    t.tv_sec = (time_t)(ms / 1000);
    t.tv_nsec = (long)((ms - (double)t.tv_sec * 1000) * 1e6);
    // When a signal interrupts the sleep, nanosleep leaves the remaining time in t, so the next
    // call sleeps only the rest.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

double probe_now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1000 + (double)t.tv_nsec / 1e6;
}

/* Waits for the next poll to come in and returns the poll count then, or
 * -1: a window that starts and ends so spans whole cycles. */
namespace {

long next_poll(int control) {
    const long now = probe_polls(control);
    if (now < 0) return -1;
    char command[64], reply[256];
    // Waiting for now + 1 makes the call return on a fresh poll, not on one already counted.
    snprintf(command, sizeof command, "wait polls %ld 5000", now + 1);
    if (probe_send(control, command, reply, sizeof reply) != 0 || strncmp(reply, "ok", 2) != 0) return -1;
    return probe_field(reply, "polls");
}

int compare_doubles(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    // Returning x - y as an int would turn a difference such as 0.4 into 0, that is, equal.
    return x < y ? -1 : x > y;
}

double median(double* v, int n) {
    // Sorts the caller's array in place and needs n of at least 1. For 1, 2, 3, 10 the result is
    // 2.5.
    qsort(v, (size_t)n, sizeof *v, compare_doubles);
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int probe_measure(int control, double seconds, int windows, int polling) {
    if (windows < 1) windows = 1;
    std::vector<double> percent(static_cast<size_t>(windows));
    long allPolls = 0;
    double allMs = 0;
    for (int w = 0; w < windows; ++w) {
        /* A polling window starts and ends as a poll comes in. */
        const long p0 = polling ? next_poll(control) : probe_polls(control);
        const double c0 = probe_other_threads_cpu_ns(), t0 = probe_now_ms();
        probe_sleep_ms(seconds * 1000);
        const long p1 = polling ? next_poll(control) : probe_polls(control);
        const double c1 = probe_other_threads_cpu_ns(), t1 = probe_now_ms();
        const long polls = p1 - p0;
        // When polling, a failed second count (-1) makes polls negative, so this test catches it
        // as well.
        if (p0 < 0 || (polling && polls <= 0)) return -1;
        allPolls += polls;
        allMs += t1 - t0;
        // Divides by the time that really passed, since waiting for a poll stretches the window:
        // 20 ms of CPU in 2000 ms is 1 percent. Several busy threads can exceed 100.
        percent[w] = (c1 - c0) / 1e6 / (t1 - t0) * 100;
        printf("window %d polls %ld cpu_percent %.4f\n", w, polls, percent[w]);
    }
    printf("polls_total %ld\n", probe_polls(control));
    printf("windows %d\n", windows);
    printf("window_s %.1f\n", seconds);
    printf("polls %ld\n", allPolls);
    const double cpu = median(percent.data(), windows);
    printf("cpu_percent %.4f\n", cpu);
    if (polling) {
        /* The cycle over all windows, and the CPU per cycle from the median
         * share of a core. */
        const double cycle = allMs / (double)allPolls;
        printf("cycle_ms %.3f\n", cycle);
        // With 1 percent of a core and a 10 ms cycle this prints 100 us.
        printf("cpu_us_per_cycle %.2f\n", cpu / 100 * cycle * 1000);
    }
    return 0;
}
