// The fake port's virtual time on its own: the clock moves only by the
// rule of waitVirtual, parked threads are let go in deadline order, and a
// busy thread is waited for in real time.
#include "tests/fake_port/virtual_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quendrax::fake {
namespace {

class VirtualScheduler : public ::testing::Test {
protected:
    void SetUp() override {
        std::unique_lock<std::mutex> lock = scheduler().enter();
        scheduler().reset();
    }
    void TearDown() override {
        std::unique_lock<std::mutex> lock = scheduler().enter();
        EXPECT_TRUE(scheduler().faults().empty()) << scheduler().faults().front();
    }

    static std::uint64_t now() {
        std::unique_lock<std::mutex> lock = scheduler().enter();
        return scheduler().now();
    }

    // Parks a thread of its own with `park` and records what released it.
    struct Parker {
        explicit Parker(Park p) : park(p) {
            thread = std::thread([this] {
                std::unique_lock<std::mutex> lock = scheduler().enter();
                scheduler().park(lock, park);
                releasedAt = scheduler().now();
                timedOut = park.timedOut;
            });
        }
        ~Parker() {
            if (thread.joinable()) thread.join();
        }
        Park park;
        std::uint64_t releasedAt = 0;
        bool timedOut = false;
        std::thread thread;
    };

    static bool waitParked(std::size_t n) {
        return scheduler().waitUntil(
            [n] {
                std::unique_lock<std::mutex> lock = scheduler().enter();
                return scheduler().countParked([](const Park&) { return true; }) == n;
            },
            10000);
    }
};

Park idleUntil(std::uint64_t deadline) {
    Park p;
    p.kind = Park::Kind::Idle;
    p.deadline = deadline;
    return p;
}

Park blockedPark() {
    Park p;
    p.kind = Park::Kind::Block;
    return p;
}

TEST_F(VirtualScheduler, WithNobodyToMoveTheClockJumpsToTheDeadline) {
    // The only other thread is parked on a block that never ends by itself.
    Parker blocked(blockedPark());
    ASSERT_TRUE(waitParked(1));
    std::unique_lock<std::mutex> lock = scheduler().enter();
    scheduler().advance(40);
    EXPECT_FALSE(scheduler().waitVirtual(
        lock, [] { return false; }, 3040));
    EXPECT_EQ(scheduler().now(), 3040u);
    scheduler().releaseWhere([](const Park&) { return true; }, false);
}

TEST_F(VirtualScheduler, ParkedThreadsEndInDeadlineOrderWithinTheWait) {
    // Two idle parks end by themselves before the wait's deadline, a block
    // never does: the clock visits 100 and 250, then gives up at 1000.
    Parker late(idleUntil(250));
    Parker early(idleUntil(100));
    Parker blocked(blockedPark());
    ASSERT_TRUE(waitParked(3));

    {
        std::unique_lock<std::mutex> lock = scheduler().enter();
        EXPECT_FALSE(scheduler().waitVirtual(
            lock, [] { return false; }, 1000));
        EXPECT_EQ(scheduler().now(), 1000u);
        scheduler().releaseWhere([](const Park& p) { return p.kind == Park::Kind::Block; }, false);
    }
    early.thread.join();
    late.thread.join();
    blocked.thread.join();
    EXPECT_EQ(early.releasedAt, 100u);
    EXPECT_EQ(late.releasedAt, 250u);
    EXPECT_TRUE(early.timedOut);
    EXPECT_FALSE(blocked.timedOut);
}

TEST_F(VirtualScheduler, AParkBeyondTheDeadlineStaysParked) {
    Parker parked(idleUntil(5000));
    ASSERT_TRUE(waitParked(1));
    {
        std::unique_lock<std::mutex> lock = scheduler().enter();
        EXPECT_FALSE(scheduler().waitVirtual(
            lock, [] { return false; }, 3000));
        EXPECT_EQ(scheduler().now(), 3000u);
        EXPECT_EQ(scheduler().countParked([](const Park&) { return true; }), 1u);
        scheduler().releaseWhere([](const Park&) { return true; }, false);
    }
}

TEST_F(VirtualScheduler, ABusyThreadIsWaitedForInRealTime) {
    // The other thread is registered and not parked: the waiter must not
    // move the clock, and sees what that thread does.
    std::atomic<bool> registered{false};
    std::atomic<bool> go{false};
    bool flag = false;
    std::thread busy([&] {
        { std::unique_lock<std::mutex> lock = scheduler().enter(); }
        registered = true;
        while (!go) std::this_thread::yield();
        std::unique_lock<std::mutex> lock = scheduler().enter();
        scheduler().advance(7);
        flag = true;
        scheduler().changed();
    });
    while (!registered) std::this_thread::yield();
    std::thread starter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        go = true;
    });
    {
        std::unique_lock<std::mutex> lock = scheduler().enter();
        EXPECT_TRUE(scheduler().waitVirtual(
            lock, [&] { return flag; }, 3000));
        EXPECT_EQ(scheduler().now(), 7u);
    }
    busy.join();
    starter.join();
}

TEST_F(VirtualScheduler, AThreadThatExitedNoLongerCounts) {
    // Counted as busy, the exited thread would hold the wait in real time
    // for 30 s and fault.
    std::thread([] { std::unique_lock<std::mutex> lock = scheduler().enter(); }).join();
    Parker blocked(blockedPark());
    ASSERT_TRUE(waitParked(1));
    std::unique_lock<std::mutex> lock = scheduler().enter();
    EXPECT_FALSE(scheduler().waitVirtual(
        lock, [] { return false; }, 500));
    EXPECT_EQ(scheduler().now(), 500u);
    scheduler().releaseWhere([](const Park&) { return true; }, false);
}

TEST_F(VirtualScheduler, WaitUntilSeesAChangeMadeByAnotherThread) {
    int value = 0;
    std::thread writer([&] {
        std::unique_lock<std::mutex> lock = scheduler().enter();
        value = 3;
        scheduler().changed();
    });
    EXPECT_TRUE(scheduler().waitUntil(
        [&] {
            std::unique_lock<std::mutex> lock = scheduler().enter();
            return value == 3;
        },
        10000));
    writer.join();
    EXPECT_FALSE(scheduler().waitUntil([] { return false; }, 20));
}

}  // namespace
}  // namespace quendrax::fake
