/* What the native benchmarks share: the reader emulator's control socket
 * (set by run-with-reader in QUENDRAX_EMULATOR_CONTROL: one command line
 * out, one reply line back), the CPU of every thread but the calling one,
 * and the measuring windows that put the two together. Callable from C,
 * so that the floor programs are plain C and the library's harness uses the
 * very same measurement; the socket goes through the emulator's own client. */
#ifndef QUENDRAX_BENCH_EMULATOR_PROBE_H
#define QUENDRAX_BENCH_EMULATOR_PROBE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The control socket, or -1 when there is none or it cannot be reached. */
int probe_connect(void);

/* Sends one command and reads its reply line (without the newline) into
 * `reply`; 0 on success, -1 when the socket failed. */
int probe_send(int control, const char* command, char* reply, size_t size);

/* The number after "name=" in a reply, or -1. */
long probe_field(const char* reply, const char* name);

/* The emulator's poll counter, or -1. */
long probe_polls(int control);

/* CPU time, in nanoseconds, of every thread of this process but the one
 * calling, as the scheduler accounts it (/proc/self/task/N/schedstat),
 * so the thread that measures and talks to the emulator does not count. */
double probe_other_threads_cpu_ns(void);

/* Measures `windows` windows of `seconds` each (when `polling`, each from
 * one poll's arrival to another's, so whole cycles) while other threads work
 * and prints "key value" lines: each window's figures, then polls (over
 * all windows), polls_total (the emulator's count since it started) and
 * the median share of one core, cpu_percent, and, when `polling`,
 * cycle_ms over all windows and cpu_us_per_cycle, the median share times
 * the cycle. Returns 0, or -1 when the
 * emulator cannot be asked or, when `polling`, a window saw no poll. */
int probe_measure(int control, double seconds, int windows, int polling);

/* Sleeps `ms` milliseconds. */
void probe_sleep_ms(double ms);

/* Monotonic time in milliseconds. */
double probe_now_ms(void);

#ifdef __cplusplus
}
#endif

#endif
