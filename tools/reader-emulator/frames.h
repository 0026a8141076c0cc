// The reader's side of the wire protocol: response frames for scripted
// cards and track-4 records, and how a frame is cut into input reports.
// Pure functions, no state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace emulator {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kInitCode = 0x31;
inline constexpr std::uint8_t kPollCode = 0x41;
inline constexpr std::uint8_t kDiscardCode = 0x3E;
inline constexpr std::uint8_t kCardData = 'Y';
inline constexpr std::uint8_t kNoCard = 'N';

// A frame: two big-endian length bytes, then the payload.
Bytes makeFrame(const Bytes& payload);

// 00 02 41 4E: the answer to a poll when no card was swiped.
Bytes noCardFrame();

// A swiped card: byte 2 echoes the poll code, byte 3 'Y', then the three
// tracks in the decoded layout (4 unused bytes, then status, length and
// data per track) or the raw layout (length and data per track).
// Each track must be at most 255 bytes.
Bytes cardFrame(const std::array<Bytes, 3>& tracks, bool raw);

// A track-4 record of kind 'a' or 'b': byte 4 unused, data from byte 5.
Bytes track4Frame(char kind, const Bytes& data);

// Cuts `bytes` into reports of `perReport` bytes each, the last one padded
// with `fill`. At least `minReports` reports (and at least one) are made;
// reports past the end of `bytes` are all `fill`.
std::vector<Bytes> splitIntoReports(const Bytes& bytes, std::size_t perReport, std::size_t minReports,
                                    std::uint8_t fill);

// Hex text without separators, lower case.
std::string toHex(const std::uint8_t* data, std::size_t size);
inline std::string toHex(const Bytes& b) { return toHex(b.data(), b.size()); }

// Appends the bytes of hex text (pairs of hex digits; ':' '-' '.' and '_'
// between pairs are ignored) to `out`. false on anything else.
bool appendHex(const std::string& text, Bytes& out);

// Track text with backslash escapes: \\ \| \s (space) \xHH. false on a bad
// escape.
bool unescapeText(const std::string& text, Bytes& out);

}  // namespace emulator
