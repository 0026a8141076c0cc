// The fixture every test over the fake port starts from: a fresh fake
// (no devices, clock at 0) before each test, and after it the checks that
// hold whatever the test did: the seam was used as its contract says, and
// every enumeration and exchange that began has ended.
#pragma once

#include <gtest/gtest.h>

#include "tests/fake_port/fake_port.h"

namespace quendrax::fake {

class FakePortTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { expectSeamLeftClean(); }

    static void expectSeamLeftClean() {
        const std::vector<std::string> seen = faults();
        EXPECT_TRUE(seen.empty()) << seen.front();
        EXPECT_EQ(liveEnumerations(), 0u);
        EXPECT_EQ(liveExchanges(), 0u);
    }
};

}  // namespace quendrax::fake
