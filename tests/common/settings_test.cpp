/*
 * Writes settings through their setters and reads them back, checking that values are stored
 * unchanged and interpreted only when used. The settings outlive each test and are not restored,
 * so every test sets what it reads.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "common/reader_settings.h"

namespace quendrax {
namespace {

TEST(Settings, BooleanSettingsKeepTheBytePassed) {
    struct Setting {
        const char* name;
        void (*set)(std::uint8_t);
        std::uint8_t (*get)();
    };
    const Setting settings[] = {
        {"ParseDecodeData", setParseDecodeData, parseDecodeData},
        {"TransmitSentinels", setTransmitSentinels, transmitSentinels},
        {"DeviceEnable", setDeviceEnable, deviceEnable},
        {"AutoDisable", setAutoDisable, autoDisable},
        {"DecodeData", setDecodeData, decodeData},
    };
    for (const Setting& s : settings) {
        // A setter that normalised to 0 or 1 would return 1 for 2 and 255, and fail here.
        for (std::uint8_t v : {0, 1, 2, 255}) {
            s.set(v);
            EXPECT_EQ(s.get(), v) << s.name;
        }
    }
}

TEST(Settings, OnlyOneCountsAsTrue) {
    EXPECT_TRUE(isOne(1));
    EXPECT_FALSE(isOne(0));
    EXPECT_FALSE(isOne(2));
    EXPECT_FALSE(isOne(255));
}

TEST(Settings, DecodeDataDerivesRawMode) {
    // Any non-zero byte means decoding on (rawMode 0); only 0 switches to raw.
    const struct {
        std::uint8_t passed;
        std::uint32_t raw;
    } cases[] = {{0, 1}, {1, 0}, {2, 0}, {255, 0}, {0, 1}};
    // The closing 0 follows 255, so rawMode must go from 0 back to 1.
    for (const auto& c : cases) {
        setDecodeData(c.passed);
        EXPECT_EQ(rawMode(), c.raw) << int(c.passed);
    }
}

TEST(Settings, TracksToReadIsStoredAsPassed) {
    // Masking to three bits would turn 8 into 0 and -1 into 7.
    for (std::int32_t mask : {0, 5, 8, -1, 0x7fffffff}) {
        setTracksToRead(mask);
        EXPECT_EQ(tracksToRead(), mask);
    }
}

}  // namespace
}  // namespace quendrax
