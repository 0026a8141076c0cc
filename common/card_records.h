// The records the reader loop queues for Java: one swiped card (tracks 1
// to 3) or one track-4 read. Fixed 256-byte buffers, zero beyond length.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quendrax {

inline constexpr std::size_t kTrackCapacity = 256;

struct TrackSlot {
    std::int32_t length = 0;  // 0..255
    std::uint8_t data[kTrackCapacity] = {};
};

struct CardRecord {
    TrackSlot tracks[3];  // track 1, 2, 3
};

struct Track4Record {
    std::uint8_t data[kTrackCapacity] = {};
    std::int32_t length = 0;  // 0..255
};

}  // namespace quendrax
