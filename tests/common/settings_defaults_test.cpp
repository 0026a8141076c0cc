// The settings as the library is loaded; this binary changes nothing, so
// the values seen are the initial ones whatever order tests run in.
#include <gtest/gtest.h>

#include "acquisition/card_queue.h"
#include "common/reader_settings.h"
#include "delivery/current_card.h"
#include "link/reader_protocol.h"
#include "tests/support/golden_frames.h"

namespace quendrax {
namespace {

TEST(SettingsAtLoad, HoldTheirDefaults) {
    EXPECT_EQ(tracksToRead(), 7);
    EXPECT_EQ(decodeData(), 1);
    EXPECT_EQ(rawMode(), 0u);
    EXPECT_EQ(parseDecodeData(), 0);
    EXPECT_EQ(transmitSentinels(), 0);
    EXPECT_EQ(deviceEnable(), 0);
    EXPECT_EQ(autoDisable(), 0);
    EXPECT_EQ(pollCommand(rawMode()), golden::command("poll-decoded"));
    EXPECT_EQ(cardQueueSize(), 0u);
    EXPECT_EQ(track4QueueSize(), 0u);
}

TEST(CurrentCardAtLoad, TakesOnEmptyQueuesGiveZeroLengths) {
    EXPECT_EQ(getNewCard(), 0);
    EXPECT_EQ(getT4NewCard(), 0);
}

}  // namespace
}  // namespace quendrax
