// The null port's stop signals, pauses and library pins, on the standard
// library alone (the notice is notice_std.cpp's). They work: a platform
// with no devices still pauses and stops as thread_primitives.h states.
//
// A real port's stop signal must also end its own device waits at once
// (Linux: an eventfd polled beside the hidraw node; Windows: an event
// among the handles waited on), which a condition variable cannot; keep
// these only until the port's waits can watch a signal of their own.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "port/locked.h"
#include "port/thread_primitives.h"

namespace quendrax::port {

struct StopSignal {
    std::mutex mutex;
    std::condition_variable raisedChanged;
    bool raised = false;
};

StopSignal* createStopSignal() {
    try {
        return new (std::nothrow) StopSignal;
    } catch (const std::system_error&) {
        return nullptr;
    }
}

// Notified under the lock, so that a waiter that sees the signal raised
// may destroy it while this thread no longer touches it.
void raiseStopSignal(StopSignal* s) {
    if (s == nullptr) return;
    locked(s->mutex, [s] {
        s->raised = true;
        s->raisedChanged.notify_all();
    });
}

bool stopRaised(const StopSignal* s) {
    if (s == nullptr) return false;
    StopSignal* signal = const_cast<StopSignal*>(s);
    return lockedOr(signal->mutex, false, [signal] { return signal->raised; });
}

void destroyStopSignal(StopSignal* s) { delete s; }

// Without a signal the pause still runs its whole length: the reader loop
// relies on it between its searches. Both waits are repeated until the
// steady clock has reached the deadline: under mingw-w64 (and Wine) they
// were seen to return a little early.
void pause(std::uint32_t ms, StopSignal* stop) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
    try {
        if (stop == nullptr) {
            while (Clock::now() < deadline) std::this_thread::sleep_until(deadline);
            return;
        }
        std::unique_lock<std::mutex> lock(stop->mutex);
        while (!stop->raised && Clock::now() < deadline) stop->raisedChanged.wait_until(lock, deadline);
    } catch (const std::system_error&) {
    }
}

// A program linked with the library has nothing to pin. A port for a
// platform whose JVM unloads the library under a live thread pins it here
// (see thread_primitives.h; thread_primitives_linux.cpp and _windows.cpp).
void pinLibraryForThisThread() {}
void endPinnedThread() {}
void unpinLibraryForThisThread() {}
void releaseLibraryPins() {}

}  // namespace quendrax::port
