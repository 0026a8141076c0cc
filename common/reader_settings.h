// The reader settings Java sets and reads: process-wide, initialised at
// load, never destroyed. Each is one atomic word read and written whole,
// with no lock and no ordering between different settings.
#pragma once

#include <cstdint>

namespace quendrax {

// Boolean settings hold the byte Java passed; only the value 1 counts as
// true where the library tests them.
inline bool isOne(std::uint8_t value) { return value == 1; }

std::int32_t tracksToRead();
void setTracksToRead(std::int32_t mask);

std::uint8_t decodeData();
// Stores the byte and derives rawMode: 1 when the byte is 0, else 0.
void setDecodeData(std::uint8_t value);
// The parameter byte of the poll command and the response layout it asks
// for: 0 decoded, 1 raw.
std::uint32_t rawMode();

std::uint8_t parseDecodeData();
void setParseDecodeData(std::uint8_t value);

std::uint8_t transmitSentinels();
void setTransmitSentinels(std::uint8_t value);

std::uint8_t deviceEnable();
void setDeviceEnable(std::uint8_t value);

std::uint8_t autoDisable();
void setAutoDisable(std::uint8_t value);

}  // namespace quendrax
