// The one-shot notice of the real ports, on the standard library's steady
// clock.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>

#include "port/locked.h"
#include "port/thread_primitives.h"

namespace quendrax::port {

struct Notice {
    std::mutex mutex;
    std::condition_variable given;
    bool isGiven = false;
};

Notice* createNotice() {
    try {
        return new (std::nothrow) Notice;
    } catch (const std::system_error&) {
        return nullptr;
    }
}

// Notified under the lock: once the waiter sees the notice it may destroy
// it, and this thread no longer touches the condition variable then.
void giveNotice(Notice* n) {
    if (n == nullptr) return;
    locked(n->mutex, [n] {
        n->isGiven = true;
        n->given.notify_all();
    });
}

bool waitForNotice(Notice* n, std::uint32_t timeoutMs) {
    if (n == nullptr) return false;
    return lockedOr(n->mutex, false, [n, timeoutMs](std::unique_lock<std::mutex>& lock) {
        return n->given.wait_for(lock, std::chrono::milliseconds(timeoutMs), [n] { return n->isGiven; });
    });
}

void destroyNotice(Notice* n) { delete n; }

}  // namespace quendrax::port
