// One function per fuzz target. Each takes arbitrary bytes, drives the code
// under test with them and checks its invariants through fuzz::check().
// They build both into libFuzzer binaries and into the corpus replay test.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quendrax::fuzz {

// Byte 0: bits 0-1 rawMode (2 and 3 stand for any value other than 0),
// bit 7 an area of exactly the remaining size instead of the loop's
// zero-filled 1024 bytes. Bytes 1-2: the frame length, big-endian.
// The rest: the response area.
void fuzzDecodePollResponse(const std::uint8_t* data, std::size_t size);

// Byte 0: bit 0 a buffer of exactly the track's length instead of the
// 256-byte track buffer. The rest: the track-1 bytes.
void fuzzParseTrack1(const std::uint8_t* data, std::size_t size);

// The descriptor bytes as the device hands them over.
void fuzzReportDescriptor(const std::uint8_t* data, std::size_t size);

// Through the fake port. Byte 0: the input report length. Byte 1: bits
// 0-1 the output report length (65, 9, byte 2, 65), bits 2-3 the response
// capacity (1024, 30, byte 3 * 8 + 1, just over the assembly area). Byte 4:
// bits 0-1 the number of exchanges less one, bit 2 rawMode, bit 3 a first
// write that never completes. The rest: the input reports (see the target).
void fuzzReportExchange(const std::uint8_t* data, std::size_t size);

// Byte 0: the settings (bit 0 raw layout, 1 TransmitSentinels, 2
// ParseDecodeData, 3-5 TracksToRead, 6 DeviceEnable, 7 AutoDisable). The
// rest: the poll response frame, cut to its declared length (at most 1024).
// The reader loop's thread is kept across inputs (a thread per input would
// cost more than the input): endPollToCurrentCard() stops it, and the next
// input starts another.
void fuzzPollToCurrentCard(const std::uint8_t* data, std::size_t size);
void endPollToCurrentCard();

}  // namespace quendrax::fuzz
