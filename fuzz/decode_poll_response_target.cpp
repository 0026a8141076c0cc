// Fuzzes decodePollResponse with any frame bytes, declared frame length and
// rawMode, and checks the result against the layouts byte by byte.
#include <algorithm>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_targets.h"
#include "link/reader_protocol.h"

namespace quendrax::fuzz {
namespace {

bool allZero(const std::uint8_t* p, std::size_t n) {
    return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

void fuzzDecodePollResponse(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return;
    const std::uint32_t rawMode = data[0] & 0x03;
    const bool exactArea = (data[0] & 0x80) != 0;
    const std::size_t frameLength = static_cast<std::size_t>(data[1]) << 8 | data[2];
    const std::uint8_t* bytes = data + 3;
    const std::size_t count = size - 3;

    // An exact-size heap area lets the address sanitizer see any read past
    // it; the other form is what the reader loop hands over.
    const std::size_t areaSize = exactArea ? count : kPollResponseCapacity;
    std::unique_ptr<std::uint8_t[]> area(new std::uint8_t[areaSize == 0 ? 1 : areaSize]());
    std::memcpy(area.get(), bytes, std::min(count, areaSize));

    const PollResult r = decodePollResponse(area.get(), areaSize, frameLength, rawMode);

    // What the frame holds at offset i: zero at or beyond its end or the area's.
    const std::size_t n = std::min(frameLength, areaSize);
    auto byteAt = [&](std::size_t i) -> std::uint8_t { return i < n ? area[i] : 0; };

    if (byteAt(3) != 'Y') {
        check(r.kind == PollKind::NoCard, "no 'Y' at byte 3 gives no card");
    } else if (byteAt(2) == 'a' || byteAt(2) == 'b') {
        check(r.kind == PollKind::Track4, "kinds 'a' and 'b' give track 4");
    } else {
        check(r.kind == PollKind::Tracks, "other kinds give tracks 1 to 3");
    }

    if (r.kind != PollKind::Track4) {
        check(r.track4Length == 0 && allZero(r.track4Data, sizeof r.track4Data), "track 4 empty unless track 4");
    } else {
        const std::size_t expected = n > 5 ? std::min<std::size_t>(n - 5, 255) : 0;
        check(r.track4Length == expected, "track-4 length is the frame's data bytes, at most 255");
        for (std::size_t i = 0; i < r.track4Length; ++i)
            check(r.track4Data[i] == byteAt(5 + i), "track-4 data from offset 5");
        check(allZero(r.track4Data + r.track4Length, sizeof r.track4Data - r.track4Length),
              "track-4 data zero beyond its length");
    }

    if (r.kind != PollKind::Tracks) {
        for (int t = 0; t < 3; ++t)
            check(r.trackLength[t] == 0 && allZero(r.trackData[t], sizeof r.trackData[t]),
                  "tracks 1 to 3 empty unless tracks");
        return;
    }

    // Walk the layout as laid out for the reader: decoded = 4 unused bytes,
    // then status, length, data per track; raw = length, data per track.
    const bool decoded = rawMode == 0;
    std::size_t at = decoded ? 8 : 4;
    for (int t = 0; t < 3; ++t) {
        if (decoded) ++at;
        const std::uint8_t length = byteAt(at++);
        check(r.trackLength[t] == length, "track length from its block header");
        for (std::size_t i = 0; i < length; ++i)
            check(r.trackData[t][i] == byteAt(at + i), "track data from its block");
        check(allZero(r.trackData[t] + length, sizeof r.trackData[t] - length), "track data zero beyond its length");
        at += length;
    }
}

}  // namespace quendrax::fuzz
