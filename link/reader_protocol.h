// The reader's wire protocol above the HID reports: a frame is two
// big-endian payload-length bytes followed by the payload. The library
// sends three 4-byte commands and decodes the answer to the poll.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/card_records.h"

namespace quendrax {

using Command = std::array<std::uint8_t, 4>;

inline constexpr Command kInitCommand{0x00, 0x02, 0x31, 0x01};
inline constexpr Command kDiscardCommand{0x00, 0x02, 0x3E, 0x00};
// The poll's parameter byte is rawMode: 0 asks for the decoded layout, 1
// for the raw one.
inline Command pollCommand(std::uint32_t rawMode) {
    return Command{0x00, 0x02, 0x41, static_cast<std::uint8_t>(rawMode)};
}

// Response areas the callers hand to the exchange.
inline constexpr std::size_t kPollResponseCapacity = 1024;
inline constexpr std::size_t kShortResponseCapacity = 30;  // init, discard

// Byte 3 of an answer: 'Y' after the poll's kind byte when card data
// follow, and 'Y' after the init command's code when the reader accepted
// it. The same byte, two meanings.
inline constexpr std::uint8_t kCardDataFollows = 'Y';
inline constexpr std::uint8_t kInitAccepted = 'Y';

enum class PollKind { NoCard, Track4, Tracks };

struct PollResult {
    PollKind kind = PollKind::NoCard;
    std::uint8_t track4Length = 0;
    std::uint8_t track4Data[kTrackCapacity] = {};
    std::uint8_t trackLength[3] = {};  // tracks 1, 2, 3
    std::uint8_t trackData[3][kTrackCapacity] = {};
};

// Decodes a poll response of `frameLength` bytes held in `area` (of
// `areaSize` bytes). Bytes at or beyond the frame's end, or beyond the
// area, read as zeros, so a short frame yields empty trailing tracks and a
// frame shorter than 4 bytes carries no card. A track-4 frame shorter than
// 5 bytes gives an empty track 4; one with more than 255 data bytes keeps
// the first 255.
PollResult decodePollResponse(const std::uint8_t* area, std::size_t areaSize, std::size_t frameLength,
                              std::uint32_t rawMode);

}  // namespace quendrax
