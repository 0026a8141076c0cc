// Virtual time for the fake port: a clock that pauses and waits advance
// instead of sleeping, threads that park in the fake as a silent device
// holds a transfer, and the one rule that moves the clock while nobody can
// move otherwise. The scripted device (fake_port.cpp) runs on top of it
// under the scheduler's one lock.
//
// The rule (waitVirtual): a thread waiting with a virtual deadline never
// sleeps for real while every other thread that uses the fake is parked.
// It then lets the earliest park that ends by itself before the deadline
// end (the clock jumps to that park's deadline and the parked thread goes
// on), or, when none does, jumps the clock to its own deadline and gives
// up. While another thread is busy (or has been started and not yet
// called in) it waits in real time for that thread's next change.
//
// A thread counts as using the fake from its first enter() until it
// exits. Real-time limits (30 s) only a broken test reaches turn a hang
// into a fault the test reports.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quendrax::fake {

struct Park {
    enum class Kind {
        Idle,   // a read with nothing scripted: ends at `deadline` or when the script grows
        Block,  // ends only when released (the stop signal)
        Stuck,  // ignores the stop signal; ends when released, or at `deadline` if `timed`
    } kind = Kind::Block;
    const void* stop = nullptr;  // the stop signal that releases it (Idle, Block)
    int device = -1;
    std::uint64_t deadline = 0;  // virtual ms (Idle, timed Stuck)
    bool timed = false;
    bool released = false;
    bool timedOut = false;  // released by the clock or the stop signal, not by new input

    bool endsByItself() const { return kind == Kind::Idle || timed; }
};

class Scheduler {
public:
    // Locks the fake and counts the calling thread until it exits.
    std::unique_lock<std::mutex> enter();

    // The rest expects the lock, taken by enter(), to be held.

    std::uint64_t now() const { return now_; }
    void advance(std::uint64_t ms) { now_ += ms; }
    // Back to 0, no faults; the calling thread becomes the controller.
    void reset();
    bool isController() const { return std::this_thread::get_id() == controller_; }

    // Something any waiter may be waiting for has changed.
    void changed();

    // Parks the calling thread until `park` is released.
    void park(std::unique_lock<std::mutex>& lock, Park& park);
    void release(Park& park, bool timedOut);
    // Releases every unreleased park for which `which` holds.
    void releaseWhere(const std::function<bool(const Park&)>& which, bool timedOut);
    std::size_t countParked(const std::function<bool(const Park&)>& which) const;
    bool anyParked(const std::function<bool(const Park&)>& which) const;

    // Waits until `done` holds (true) or the virtual clock passes
    // `deadline` (false), by the rule above. `done` is called under the
    // lock.
    bool waitVirtual(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done, std::uint64_t deadline);

    void fault(std::string what);
    const std::vector<std::string>& faults() const { return faults_; }

    // Without the lock: waits in real time (at most `limitMs`) until
    // `condition`, called without the lock, holds; it is re-checked after
    // every change. false if it never held.
    bool waitUntil(const std::function<bool()>& condition, std::uint32_t limitMs);
    // Without the lock: the same for "at least `count` unreleased parks for
    // which `which` holds", re-checked only when a thread parks (the one
    // change that can make it hold), so a busy thread's every call does
    // not wake the waiter.
    bool waitUntilParked(const std::function<bool(const Park&)>& which, std::size_t count, std::uint32_t limitMs);

private:
    friend struct ThreadRegistration;
    std::size_t unreleasedParks() const;

    std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable parked_;  // notified as a thread parks
    std::uint64_t generation_ = 0;
    std::uint64_t now_ = 0;
    std::thread::id controller_;
    std::list<Park*> parks_;
    std::size_t registeredThreads_ = 0;
    std::vector<std::string> faults_;
};

// The one scheduler, never destroyed: threads let go by a test may still
// call in at exit.
Scheduler& scheduler();

}  // namespace quendrax::fake
