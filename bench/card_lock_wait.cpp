// How long a thread that takes CardLock now and then waits beside threads
// that keep taking it: a ClearInput every 1 ms beside a getter loop, and
// beside four busy holders, with the process on 2 cores (as a small CI
// machine has). Printed as p50/p99/max of the occasional taker's waits and
// how often it got in; the same runs against the spinning lock CardLock
// once was (taken by an atomic exchange; waiters spin, yield, then sleep
// in 50 us steps), kept here only to measure against. Figures, not checks.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "delivery/current_card.h"

namespace {

using Clock = std::chrono::steady_clock;

class SpinningLock {
public:
    void lock() noexcept {
        if (!held_.exchange(true, std::memory_order_acquire)) return;
        for (unsigned tries = 0;; ++tries) {
            if (!held_.load(std::memory_order_relaxed) && !held_.exchange(true, std::memory_order_acquire)) return;
            if (tries < 64) continue;
            if (tries < 128) {
                std::this_thread::yield();
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
    }
    void unlock() noexcept { held_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> held_{false};
};

// What a getter does under the lock: a copy of a field's bytes.
volatile unsigned char sink[128];
void getterWork() {
    for (unsigned i = 0; i < sizeof sink; ++i) sink[i] = static_cast<unsigned char>(sink[i] + 1);
}

struct Figures {
    std::size_t takes = 0;
    double p50Us = 0, p99Us = 0, maxUs = 0;
};

template <typename Lock>
Figures run(int busyThreads, std::chrono::milliseconds length) {
    Lock lock;
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int t = 0; t < busyThreads; ++t)
        busy.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                std::lock_guard<Lock> guard(lock);
                getterWork();
            }
        });

    std::vector<double> waits;
    const auto end = Clock::now() + length;
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto asked = Clock::now();
        {
            std::lock_guard<Lock> guard(lock);
            getterWork();  // ClearInput's few steps
        }
        waits.push_back(std::chrono::duration<double, std::micro>(Clock::now() - asked).count());
    }
    stop.store(true);
    for (std::thread& t : busy) t.join();

    Figures f;
    f.takes = waits.size();
    if (waits.empty()) return f;
    std::sort(waits.begin(), waits.end());
    f.p50Us = waits[waits.size() / 2];
    f.p99Us = waits[waits.size() * 99 / 100];
    f.maxUs = waits.back();
    return f;
}

void print(const char* lockName, const char* scenario, const Figures& f) {
    std::printf("%-14s %-34s takes=%-5zu p50=%10.1f us  p99=%10.1f us  max=%10.1f us\n", lockName, scenario, f.takes,
                f.p50Us, f.p99Us, f.maxUs);
}

}  // namespace

int main() {
    // Two cores, as the CI machine may have: the busy threads then compete
    // with the occasional taker for the CPU as well as for the lock.
    cpu_set_t cores;
    CPU_ZERO(&cores);
    CPU_SET(0, &cores);
    CPU_SET(1, &cores);
    const bool pinned = sched_setaffinity(0, sizeof cores, &cores) == 0;
    std::printf("CardLock: waits of a taker every 1 ms beside busy holders, 2 s each%s\n",
                pinned ? ", on cores 0 and 1" : " (could not pin to 2 cores)");

    const auto length = std::chrono::milliseconds(2000);
    struct Scenario {
        const char* name;
        int busy;
    };
    const Scenario scenarios[] = {{"ClearInput beside a getter loop", 1}, {"beside four busy holders", 4}};
    for (const Scenario& s : scenarios) {
        print("mutex (now)", s.name, run<quendrax::CardLock>(s.busy, length));
        print("spinning (was)", s.name, run<SpinningLock>(s.busy, length));
    }
    return 0;
}
