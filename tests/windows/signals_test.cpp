// The Windows port's stop signals and the notice it shares with the Linux
// port, on real threads and real time (bounds with margins of seconds).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "port/hid_port.h"

namespace quendrax::port {
namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(WindowsStopSignal, RaisedFromAnotherThreadEndsAPauseInProgress) {
    StopSignal* stop = createStopSignal();
    ASSERT_NE(stop, nullptr);
    EXPECT_FALSE(stopRaised(stop));
    std::thread closer([stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        raiseStopSignal(stop);
    });
    const auto start = Clock::now();
    pause(30000, stop);
    closer.join();
    EXPECT_LT(msSince(start), 10000);
    EXPECT_TRUE(stopRaised(stop));

    // Never lowered: later pauses end at once, raising again is harmless.
    raiseStopSignal(stop);
    const auto again = Clock::now();
    pause(30000, stop);
    EXPECT_LT(msSince(again), 10000);
    EXPECT_TRUE(stopRaised(stop));
    destroyStopSignal(stop);
}

TEST(WindowsStopSignal, SignalsAreIndependentAndNullIsAllowed) {
    StopSignal* a = createStopSignal();
    StopSignal* b = createStopSignal();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    raiseStopSignal(a);
    EXPECT_TRUE(stopRaised(a));
    EXPECT_FALSE(stopRaised(b));
    destroyStopSignal(a);
    destroyStopSignal(b);

    EXPECT_FALSE(stopRaised(nullptr));
    raiseStopSignal(nullptr);
    destroyStopSignal(nullptr);
    const auto start = Clock::now();
    pause(200, nullptr);
    EXPECT_GE(msSince(start), 150);
}

TEST(WindowsNotice, WaitEndsWhenGivenOrAtTheLimit) {
    Notice* n = createNotice();
    ASSERT_NE(n, nullptr);
    auto start = Clock::now();
    EXPECT_FALSE(waitForNotice(n, 200));
    EXPECT_GE(msSince(start), 150);

    std::thread giver([n] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        giveNotice(n);
    });
    start = Clock::now();
    EXPECT_TRUE(waitForNotice(n, 30000));
    giver.join();
    EXPECT_LT(msSince(start), 10000);
    giveNotice(n);  // twice is harmless
    EXPECT_TRUE(waitForNotice(n, 0));
    destroyNotice(n);
}

}  // namespace
}  // namespace quendrax::port
