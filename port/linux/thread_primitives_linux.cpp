// Stop signals and pauses on Linux. A stop signal is an eventfd written
// once and never read back, so it stays readable and every later poll on
// it ends at once; the flag beside it answers stopRaised() without a
// system call.
#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "port/linux/wait_linux.h"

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

void pause(std::uint32_t ms, StopSignal* stop) { linux_wait::waitFor(-1, 0, stop, linux_wait::deadlineAfter(ms)); }

namespace {

// The pin is a dlopen reference of the thread's own, held in a
// thread-specific value whose destructor is dlclose itself. glibc runs
// such destructors as the thread exits, after its start routine has
// returned and its thread_local destructors have run: nothing of the
// library is on the thread's stack then, and dlclose is libc's own code,
// so when this is the last reference the library is unmapped right there
// and the next load starts fresh. (A dlclose from a thread_local
// destructor of the library would drop the reference too, but glibc keeps
// a library whose thread_local destructors are still running, and then
// never unmaps it: the next load would get the old copy, state and all.)
struct PinKey {
    pthread_key_t key{};
    bool created = false;
    PinKey() {
        // dlclose's result is of no use here; the key's destructor type
        // differs from it only in that.
        const auto release = reinterpret_cast<void (*)(void*)>(reinterpret_cast<void (*)()>(&dlclose));
        created = pthread_key_create(&key, release) == 0;
    }
};

// Never destroyed: a pinned thread may still exit after the library's
// static destructors ran (at process exit). Made at the first pin; an
// unload of a library that never pinned makes none.
std::atomic<PinKey*> gPinKey{nullptr};

PinKey* pinKey() {
    PinKey* key = gPinKey.load();
    if (key != nullptr) return key;
    PinKey* made = new (std::nothrow) PinKey;
    if (made == nullptr) return nullptr;
    if (gPinKey.compare_exchange_strong(key, made)) return made;
    if (made->created) pthread_key_delete(made->key);  // another thread made one first
    delete made;
    return key;
}

}  // namespace

void pinLibraryForThisThread() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&pinLibraryForThisThread), &info) == 0 || info.dli_fname == nullptr) return;
    void* library = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);  // null in a program
    if (library == nullptr) return;
    const PinKey* key = pinKey();
    // Without the key the reference is kept for good: the library then
    // stays loaded, which is safe.
    if (key != nullptr && key->created) pthread_setspecific(key->key, library);
}

void endPinnedThread() {}
void unpinLibraryForThisThread() {}

// No thread holds a pin in the key now: the last pinned thread's value
// was cleared before its destructor (this unload's dlclose) ran.
void releaseLibraryPins() {
    PinKey* key = gPinKey.load();
    if (key == nullptr || !key->created) return;
    key->created = false;
    pthread_key_delete(key->key);
}

}  // namespace quendrax::port
