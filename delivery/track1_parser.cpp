#include "delivery/track1_parser.h"

#include <algorithm>
#include <cstring>

namespace quendrax {
namespace {

// Zeroes a buffer 16 bytes at a time: compilers expand a whole-buffer
// memset of this size into a string instruction that costs more than the
// rest of the parse.
template <typename Byte, std::size_t N>
void clearBuffer(Byte (&buffer)[N]) {
    static_assert(N % 16 == 0);
    for (std::size_t i = 0; i < N; i += 16) std::memset(buffer + i, 0, 16);
}

// Clears a text field and stores up to its 127 characters, so the text is
// always zero-terminated, and notes its text length: the bytes before the
// first zero (a card's bytes may hold one).
void storeText(char (&field)[kTextFieldCapacity], std::uint8_t& length, const std::uint8_t* from, long count) {
    clearBuffer(field);
    length = 0;
    if (count <= 0) return;
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), kTextFieldCapacity - 1);
    std::memcpy(field, from, n);
    const void* zero = std::memchr(field, 0, n);
    length = static_cast<std::uint8_t>(zero != nullptr ? static_cast<const char*>(zero) - field : static_cast<long>(n));
}

// Position of the last `c` in [from, n), or -1 when there is none.
long lastOf(const std::uint8_t* track, long from, long n, std::uint8_t c) {
    long found = -1;
    while (from < n) {
        const void* p = std::memchr(track + from, c, static_cast<std::size_t>(n - from));
        if (p == nullptr) break;
        found = static_cast<const std::uint8_t*>(p) - track;
        from = found + 1;
    }
    return found;
}

}  // namespace

int parseTrack1(const std::uint8_t* track, std::size_t length, std::size_t bufferSize, Track1Fields& fields) {
    const long n = static_cast<long>(std::min(length, bufferSize));
    auto at = [&](long i) -> std::uint8_t { return i >= 0 && i < n ? track[i] : 0; };
    // First position in [from, before) holding `c`, or -1.
    auto find = [&](long from, long before, std::uint8_t c) -> long {
        from = std::max(from, 0L);
        const long stop = std::min(before, n);
        if (from >= stop) return -1;
        const void* p = std::memchr(track + from, c, static_cast<std::size_t>(stop - from));
        return p ? static_cast<const std::uint8_t*>(p) - track : -1;
    };

    const long start = std::max(lastOf(track, 0, n, '%'), 0L);
    const long end = std::max(lastOf(track, start, n, '?'), 0L);

    if (at(start + 1) != 'B') return kTrack1NotFormatB;

    const long panStart = start + 2;
    long nameStart = 0;
    if (long p = find(panStart, end, '^'); p >= 0) {
        storeText(fields.accountNumber, fields.accountNumberLength, track + panStart, p - panStart);
        nameStart = p + 1;
    }
    if (nameStart - panStart > 19) return kTrack1AccountTooLong;

    long fieldStart = nameStart;
    if (long q = find(nameStart, end, '^'); q >= 0) {
        storeText(fields.firstName, fields.firstNameLength, track + nameStart, q - nameStart);
        fieldStart = q + 1;
    }
    // Unsigned on purpose: a missing second '^' (difference 0) wraps and is
    // rejected along with names outside 1..25 characters.
    if (static_cast<std::uint32_t>(fieldStart - nameStart - 2) > 24) return kTrack1BadName;

    if (end - fieldStart <= 4) return kTrack1ShortFields;
    storeText(fields.expirationDate, fields.expirationDateLength, track + fieldStart, 4);
    fieldStart += 4;

    if (end - fieldStart <= 3) return kTrack1ShortFields;
    storeText(fields.serviceCode, fields.serviceCodeLength, track + fieldStart, 3);
    fieldStart += 3;

    // The length is held in one byte; end < n keeps it below 256 for the
    // 256-byte track buffer, and the cap keeps it so for any other caller.
    const long discretionary = std::min(end - fieldStart, 255L);
    clearBuffer(fields.track1Discretionary);
    std::memcpy(fields.track1Discretionary, track + fieldStart, static_cast<std::size_t>(discretionary));
    fields.track1DiscretionaryLength = static_cast<std::uint8_t>(discretionary);
    return kTrack1Parsed;
}

}  // namespace quendrax
