// Sample card data shared by the benchmarks: what a reader typically
// delivers, and the largest frames and tracks the buffers allow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/card_records.h"

namespace quendrax::bench {

// Track 1 in format B with sentinels, as queued.
std::vector<std::uint8_t> typicalTrack1();  // 75 bytes, an ordinary bank card
std::vector<std::uint8_t> maximalTrack1();  // 255 bytes, every field at its limit
std::vector<std::uint8_t> typicalTrack2();
std::vector<std::uint8_t> typicalTrack3();

// A zero-filled record holding the three tracks, as the reader loop queues it.
void fillRecord(CardRecord& record, const std::vector<std::uint8_t>& t1, const std::vector<std::uint8_t>& t2,
                const std::vector<std::uint8_t>& t3);

}  // namespace quendrax::bench
