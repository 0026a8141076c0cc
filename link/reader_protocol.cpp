#include "link/reader_protocol.h"

#include <algorithm>
#include <cstring>

#include "port/secure_memory.h"

namespace quendrax {
namespace {

// The frame bytes after the 4-byte header, zero-padded to a fixed area so
// that every block header and data byte can be read without a bounds test
// at each step.
struct DecodeArea {
    static constexpr std::size_t kSize = kPollResponseCapacity;
    std::uint8_t bytes[kSize] = {};
    std::size_t at = 0;

    DecodeArea() = default;
    ~DecodeArea() { port::secureWipe(bytes, sizeof bytes); }
    DecodeArea(const DecodeArea&) = delete;
    DecodeArea& operator=(const DecodeArea&) = delete;

    std::uint8_t take() { return at < kSize ? bytes[at++] : 0; }
    // The clamp keeps kSize - at in copy() from wrapping below zero.
    void skip(std::size_t n) { at = std::min(kSize, at + n); }
    void copy(std::uint8_t* out, std::size_t n) {
        std::size_t available = kSize - at;
        std::size_t count = std::min(n, available);
        std::memcpy(out, bytes + at, count);
        at += count;
    }
};

}  // namespace

PollResult decodePollResponse(const std::uint8_t* area, std::size_t areaSize, std::size_t frameLength,
                              std::uint32_t rawMode) {
    PollResult result;
    const std::size_t n = std::min(frameLength, areaSize);
    auto byteAt = [&](std::size_t i) -> std::uint8_t { return i < n ? area[i] : 0; };

    if (byteAt(3) != kCardDataFollows) return result;

    const std::uint8_t kind = byteAt(2);
    if (kind == 'a' || kind == 'b') {
        result.kind = PollKind::Track4;
        // A 20-byte frame gives 15 data bytes; the cap keeps the length within its one-byte field.
        const std::size_t dataLength = n > 5 ? std::min<std::size_t>(n - 5, kTrackCapacity - 1) : 0;
        result.track4Length = static_cast<std::uint8_t>(dataLength);
        std::memcpy(result.track4Data, area + 5, dataLength);
        return result;
    }

    result.kind = PollKind::Tracks;
    DecodeArea body;
    if (n > 4) std::memcpy(body.bytes, area + 4, std::min(n - 4, DecodeArea::kSize));
    const bool decodedLayout = rawMode == 0;
    // Decoded track blocks start at frame byte 8, raw ones at byte 4.
    if (decodedLayout) body.skip(4);
    for (int t = 0; t < 3; ++t) {
        if (decodedLayout) body.skip(1);  // track status, not used
        const std::uint8_t length = body.take();
        // The declared length is kept even when the frame ends early: 10 declared with 4 present
        // gives length 10, the last 6 bytes zero.
        result.trackLength[t] = length;
        body.copy(result.trackData[t], length);
    }
    return result;
}

}  // namespace quendrax
