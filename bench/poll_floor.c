/* The floors of the reader loop's poll cycle: the same wire traffic as the
 * library's "no card" poll (one output report, one input report, the
 * 100 ms pause after the write and the 50 ms pause before the read) made
 * with the fewest system calls, against the same emulated reader, and
 * measured the same way (emulator_probe.h). Runs under run-with-reader.
 *
 *   poll_floor MODE SECONDS WINDOWS
 *     pauses   4 calls: write; ppoll 100 ms; ppoll 50 ms; read
 *     wait     3 calls: write; one ppoll of 150 ms; read
 *     discard  4 calls: read (drops stale input: EAGAIN); write; one
 *              ppoll of 150 ms; read: the calls the library makes
 *     search   no reader: every 500 ms, list /dev and try to open each
 *              hidraw node, as a loop looking for an unplugged reader must
 *
 * Every wait also watches an eventfd, as the library's waits watch the
 * stop signal, and a read that finds nothing (EAGAIN) waits for POLLIN,
 * at most 3000 ms, and reads again. The cycles run on a thread of their
 * own; the main thread measures it (all threads but itself). Prints the
 * "key value" lines of probe_measure. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include "emulator_probe.h"

enum Mode { kPauses, kWait, kDiscard, kSearch };

static enum Mode mode;
static int node = -1;
static int stopFd = -1;
static size_t outputLength = 65;

/* Waits `ms` on the stop eventfd (and `fd` for POLLIN when >= 0); 1 when
 * the stop was raised. */
static int waitOn(int fd, int ms) {
    struct pollfd fds[2] = {{stopFd, POLLIN, 0}, {fd, POLLIN, 0}};
    const struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
    int r;
    do r = ppoll(fds, fd >= 0 ? 2 : 1, &t, NULL);
    while (r < 0 && errno == EINTR);
    return r > 0 && fds[0].revents != 0;
}

/* One input report, waiting for it only when none is there yet. */
static int readAnswer(void) {
    uint8_t in[256];
    for (;;) {
        const ssize_t n = read(node, in, sizeof in);
        if (n > 0) return 0;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            if (waitOn(node, 3000)) return -1;
            continue;
        }
        return -1;
    }
}

static void dropStaleInput(void) {
    uint8_t sink[64];
    while (read(node, sink, sizeof sink) > 0) {
    }
}

static void searchOnce(void) {
    DIR* dev = opendir("/dev");
    if (dev == NULL) return;
    struct dirent* e;
    while ((e = readdir(dev)) != NULL) {
        if (strncmp(e->d_name, "hidraw", 6) != 0) continue;
        char path[300];
        snprintf(path, sizeof path, "/dev/%s", e->d_name);
        const int fd = open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) close(fd);
    }
    closedir(dev);
}

static void* cycles(void* unused) {
    (void)unused;
    uint8_t poll[65] = {0x00, 0x00, 0x02, 0x41, 0x00}; /* report ID 0, then the poll command */
    for (;;) {
        if (mode == kSearch) {
            searchOnce();
            if (waitOn(-1, 500)) return NULL;
            continue;
        }
        if (mode == kDiscard) dropStaleInput();
        if (write(node, poll, outputLength) != (ssize_t)outputLength) return NULL;
        if (mode == kPauses) {
            if (waitOn(-1, 100) || waitOn(-1, 50)) return NULL;
        } else if (waitOn(-1, 150)) {
            return NULL;
        }
        if (readAnswer() != 0) return NULL;
    }
}

static int fail(const char* why) {
    fprintf(stderr, "poll_floor: %s\n", why);
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 4) return fail("usage: poll_floor pauses|wait|discard|search SECONDS WINDOWS");
    if (strcmp(argv[1], "pauses") == 0) mode = kPauses;
    else if (strcmp(argv[1], "wait") == 0) mode = kWait;
    else if (strcmp(argv[1], "discard") == 0) mode = kDiscard;
    else if (strcmp(argv[1], "search") == 0) mode = kSearch;
    else return fail("unknown mode");
    const int control = probe_connect();
    if (control < 0) return fail("no emulator control socket (run under run-with-reader)");
    char reply[4096];
    if (probe_send(control, "config", reply, sizeof reply) != 0) return fail("the emulator does not answer");
    if (probe_field(reply, "output-length") == 9) outputLength = 9;
    if (mode == kSearch) {
        if (probe_send(control, "unplug", reply, sizeof reply) != 0) return fail("the emulator refused unplug");
    } else {
        const char* path = getenv("QUENDRAX_EMULATOR_NODE");
        node = open(path != NULL ? path : "/dev/hidraw0", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (node < 0) return fail("cannot open the node");
    }
    stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd < 0) return fail("no eventfd");

    pthread_t worker;
    if (pthread_create(&worker, NULL, cycles, NULL) != 0) return fail("no thread");
    probe_sleep_ms(1000); /* the first cycles out of the windows */
    printf("floor %s\n", argv[1]);
    const int measured = probe_measure(control, atof(argv[2]), atoi(argv[3]), mode != kSearch);
    const uint64_t one = 1;
    if (write(stopFd, &one, sizeof one) != sizeof one) return fail("cannot stop the worker");
    pthread_join(worker, NULL);
    if (mode == kSearch) probe_send(control, "plug", reply, sizeof reply);
    return measured == 0 ? 0 : fail("the emulator saw no polls");
}
