// Stop signals and pauses on Linux. A stop signal is an eventfd written
// once and never read back, so it stays readable and every later poll on
// it ends at once; the flag beside it answers stopRaised() without a
// system call.
#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "link/port/wait_linux.h"

namespace quendrax::port {

struct StopSignal {
    int eventFd = -1;
    std::atomic<bool> raised{false};
};

namespace linux_wait {
namespace {

constexpr Nanos kNanosPerSecond = 1000000000;

timespec toTimespec(Nanos n) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(n / kNanosPerSecond);
    ts.tv_nsec = static_cast<long>(n % kNanosPerSecond);
    return ts;
}

void sleepUntil(Nanos deadline) {
    const timespec ts = toTimespec(deadline);
    while (monotonicNow() < deadline) {
        const int r = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        if (r != 0 && r != EINTR) return;
    }
}

}  // namespace

Nanos monotonicNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Nanos>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

Nanos deadlineAfter(std::uint32_t ms) { return monotonicNow() + static_cast<Nanos>(ms) * kNanosPerMs; }

Readiness waitFor(int fd, short events, const StopSignal* stop, Nanos deadline) {
    for (;;) {
        if (stopRaised(stop)) return Readiness::Stopped;
        const Nanos left = deadline - monotonicNow();
        if (left <= 0) return Readiness::Deadline;

        pollfd fds[2] = {};
        nfds_t count = 0;
        if (fd >= 0) fds[count++] = pollfd{fd, events, 0};
        const nfds_t stopIndex = count;
        if (stop != nullptr) fds[count++] = pollfd{stop->eventFd, POLLIN, 0};
        if (count == 0) {
            sleepUntil(deadline);
            continue;
        }

        const timespec ts = toTimespec(left);
        const int r = ppoll(fds, count, &ts, nullptr);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (fd >= 0) return Readiness::PollFailed;
            sleepUntil(deadline);  // nothing left to poll on: the pause runs out
            continue;
        }
        if (r == 0) continue;  // the loop's head sees the deadline
        // Only raiseStopSignal() makes the eventfd readable.
        if (stop != nullptr && fds[stopIndex].revents != 0) return Readiness::Stopped;
        if (fd >= 0) {
            const short re = fds[0].revents;
            if (re & (POLLERR | POLLHUP | POLLNVAL)) return Readiness::DeviceGone;
            if (re & events) return Readiness::Ready;
        }
    }
}

}  // namespace linux_wait

StopSignal* createStopSignal() {
    StopSignal* s = new (std::nothrow) StopSignal;
    if (s == nullptr) return nullptr;
    s->eventFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->eventFd < 0) {
        delete s;
        return nullptr;
    }
    return s;
}

void raiseStopSignal(StopSignal* s) {
    if (s == nullptr || s->raised.exchange(true)) return;
    const std::uint64_t one = 1;
    ssize_t r;
    do r = write(s->eventFd, &one, sizeof one);
    while (r < 0 && errno == EINTR);
}

bool stopRaised(const StopSignal* s) { return s != nullptr && s->raised.load(); }

void destroyStopSignal(StopSignal* s) {
    if (s == nullptr) return;
    close(s->eventFd);
    delete s;
}

void pause(std::uint32_t ms, StopSignal* stop) {
    linux_wait::waitFor(-1, 0, stop, linux_wait::deadlineAfter(ms));
}

namespace {

// A thread_local with a destructor keeps its library loaded by itself:
// glibc does not unmap a library while a thread has such a destructor of
// it pending, and runs the destructor at thread exit before it lets go,
// so the dlclose below never returns into unmapped code.
struct LibraryPin {
    void* library = nullptr;
    LibraryPin() {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(&pinLibraryForThisThread), &info) != 0 && info.dli_fname != nullptr)
            library = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);  // null in a program
    }
    ~LibraryPin() {
        if (library != nullptr) dlclose(library);
    }
    LibraryPin(const LibraryPin&) = delete;
    LibraryPin& operator=(const LibraryPin&) = delete;
};

}  // namespace

void pinLibraryForThisThread() {
    thread_local const LibraryPin pin;
    (void)pin;
}

void endPinnedThread() {}
void unpinLibraryForThisThread() {}

}  // namespace quendrax::port
