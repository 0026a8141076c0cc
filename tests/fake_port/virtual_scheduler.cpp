/*
 * Runs a virtual clock over real threads, with one mutex guarding the clock, the parks and the
 * faults. Threads register on their first enter(); park() lists a thread as waiting, and
 * waitVirtual compares the two counts to decide whether the clock may jump. Each change bumps a
 * generation and wakes the waiters, which then test their conditions again.
 */
#include "tests/fake_port/virtual_scheduler.h"

#include <algorithm>
#include <chrono>

namespace quendrax::fake {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRealLimit = std::chrono::seconds(30);

}  // namespace

Scheduler& scheduler() {
    static Scheduler* const s = new Scheduler;
    return *s;
}

// Being constructed is the registration, and the destructor reads nothing
// of its own: with mingw-w64 a thread_local's storage can already be freed
// and reused when its destructor runs, and a flag read there was once seen
// false, so an exited thread stayed counted and every later virtual wait
// took it for a busy thread.
struct ThreadRegistration {
    // Runs inside enter(), under the lock.
    ThreadRegistration() { ++scheduler().registeredThreads_; }
    ~ThreadRegistration() {
        Scheduler& s = scheduler();
        std::lock_guard<std::mutex> lock(s.mutex_);
        --s.registeredThreads_;
        s.changed();
    }
    ThreadRegistration(const ThreadRegistration&) = delete;
    ThreadRegistration& operator=(const ThreadRegistration&) = delete;
};

std::unique_lock<std::mutex> Scheduler::enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Constructed on the thread's first call only, so later calls do not count it twice. Its
    // destructor locks the mutex at thread exit, so the thread must have let go of the lock by
    // then.
    thread_local const ThreadRegistration registration;
    (void)registration;
    return lock;
}

void Scheduler::reset() {
    now_ = 0;
    faults_.clear();
    controller_ = std::this_thread::get_id();
    changed();
}

void Scheduler::changed() {
    ++generation_;
    cv_.notify_all();
}

std::size_t Scheduler::unreleasedParks() const {
    return countParked([](const Park&) { return true; });
}

// The list holds a pointer to the caller's park, which must stay alive until this returns. A
// released park stays listed until its own thread wakes and removes it, which is why the counts
// skip released ones.
void Scheduler::park(std::unique_lock<std::mutex>& lock, Park& park) {
    parks_.push_back(&park);
    parked_.notify_all();
    changed();
    const auto limit = Clock::now() + kRealLimit;
    while (!park.released) {
        if (cv_.wait_until(lock, limit) == std::cv_status::timeout && !park.released) {
            fault("a wait stayed parked for 30 s of real time (" + std::to_string(registeredThreads_) +
                  " threads in the fake, " + std::to_string(unreleasedParks()) + " parked)");
            park.released = true;
            park.timedOut = true;
        }
    }
    parks_.remove(&park);
    changed();
}

void Scheduler::release(Park& park, bool timedOut) {
    park.released = true;
    park.timedOut = timedOut;
    changed();
}

void Scheduler::releaseWhere(const std::function<bool(const Park&)>& which, bool timedOut) {
    for (Park* p : parks_) {
        if (!p->released && which(*p)) release(*p, timedOut);
    }
}

std::size_t Scheduler::countParked(const std::function<bool(const Park&)>& which) const {
    std::size_t n = 0;
    for (const Park* p : parks_) n += !p->released && which(*p) ? 1 : 0;
    return n;
}

bool Scheduler::anyParked(const std::function<bool(const Park&)>& which) const {
    return std::any_of(parks_.begin(), parks_.end(), [&](const Park* p) { return which(*p); });
}

bool Scheduler::waitVirtual(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done,
                            std::uint64_t deadline) {
    const auto realLimit = Clock::now() + kRealLimit;
    for (;;) {
        if (done()) return true;
        // Whatever happens at the deadline itself still counts.
        if (now_ > deadline) return false;
        // Leaves out the caller, which enter() has registered. A thread released but not yet awake
        // is no longer an unreleased park, so it counts as busy and the clock stands still until
        // it has run.
        const std::size_t others = registeredThreads_ - 1;
        if (others > 0 && unreleasedParks() == others) {
            Park* earliest = nullptr;
            for (Park* p : parks_) {
                if (p->released || !p->endsByItself() || p->deadline > deadline) continue;
                if (earliest == nullptr || p->deadline < earliest->deadline) earliest = p;
            }
            if (earliest == nullptr) {
                now_ = deadline;
                return false;
            }
            // The clock may already be past this park's deadline after advance(), and must not go
            // back: at 40 with a deadline of 30 it stays at 40.
            now_ = std::max(now_, earliest->deadline);
            release(*earliest, true);
            continue;
        }
        // Another thread is busy, or one that was started has not called
        // in yet: wait for its next change.
        if (cv_.wait_until(lock, realLimit) == std::cv_status::timeout) {
            fault("a virtual wait waited 30 s of real time for a busy thread");
            return false;
        }
    }
}

void Scheduler::fault(std::string what) {
    faults_.push_back(std::move(what));
    changed();
}

bool Scheduler::waitUntil(const std::function<bool()>& condition, std::uint32_t limitMs) {
    const auto limit = Clock::now() + std::chrono::milliseconds(limitMs);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // The generation is noted before the lock is dropped for the condition, which may take the
        // lock itself. A change made meanwhile leaves the two numbers different, so the wait below
        // returns at once instead of missing it.
        const std::uint64_t seen = generation_;
        lock.unlock();
        const bool holds = condition();
        lock.lock();
        if (holds) return true;
        if (!cv_.wait_until(lock, limit, [&] { return generation_ != seen; })) return false;
    }
}

bool Scheduler::waitUntilParked(const std::function<bool(const Park&)>& which, std::size_t count,
                                std::uint32_t limitMs) {
    const auto limit = Clock::now() + std::chrono::milliseconds(limitMs);
    std::unique_lock<std::mutex> lock(mutex_);
    return parked_.wait_until(lock, limit, [&] { return countParked(which) >= count; });
}

}  // namespace quendrax::fake
