// Fuzzes parseTrack1 on a current card that already holds an earlier
// card's fields, and checks what it may and may not change.
#include <algorithm>
#include <cstring>
#include <memory>

#include "common/card_records.h"
#include "delivery/track1_parser.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_targets.h"

namespace quendrax::fuzz {
namespace {

// An earlier card's fields, every byte non-zero up to its terminator so
// that any change shows.
Track1Fields earlierCard() {
    Track1Fields f;
    auto fill = [](char(&text)[kTextFieldCapacity], char c, std::size_t length) {
        std::memset(text, c, length);
        text[length] = 0;
        std::memset(text + length + 1, 0x7F, kTextFieldCapacity - length - 1);
    };
    fill(f.accountNumber, '9', 19);
    fill(f.firstName, 'N', 40);
    fill(f.expirationDate, 'E', 4);
    fill(f.serviceCode, 'S', 3);
    fill(f.title, 'T', 127);
    fill(f.surname, 'U', 10);
    fill(f.middleInitial, 'M', 1);
    fill(f.suffix, 'X', 2);
    std::memset(f.track1Discretionary, 0xD1, sizeof f.track1Discretionary);
    f.track1DiscretionaryLength = 200;
    std::memset(f.track2Discretionary, 0xD2, sizeof f.track2Discretionary);
    f.track2DiscretionaryLength = 0;
    return f;
}

template <typename T>
bool same(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

std::size_t textLength(const char (&text)[kTextFieldCapacity]) {
    const void* zero = std::memchr(text, 0, kTextFieldCapacity);
    return zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - text) : kTextFieldCapacity;
}

bool occursIn(const std::uint8_t* hay, std::size_t hayLength, const void* needle, std::size_t length) {
    if (length == 0) return true;
    const auto* p = static_cast<const std::uint8_t*>(needle);
    return std::search(hay, hay + hayLength, p, p + length) != hay + hayLength;
}

}  // namespace

void fuzzParseTrack1(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return;
    const bool exactBuffer = (data[0] & 1) != 0;
    std::size_t n = size - 1;
    // The take hands over the 256-byte track buffer, zero beyond at most
    // 255 bytes; an exact-size heap buffer lets the address sanitizer see
    // any read past the track's end.
    if (!exactBuffer) n = std::min<std::size_t>(n, 255);
    const std::size_t bufferSize = exactBuffer ? n : kTrackCapacity;
    std::unique_ptr<std::uint8_t[]> owned(new std::uint8_t[bufferSize == 0 ? 1 : bufferSize]());
    std::uint8_t* track = owned.get();
    std::memcpy(track, data + 1, n);

    const Track1Fields before = earlierCard();
    Track1Fields after = before;
    const int result = parseTrack1(track, n, bufferSize, after);

    check(result == 0 || (result <= -1 && result >= -4), "result is 0 or -1 to -4");

    // -1 exactly when the byte after the last '%' (or after position 0) is
    // not 'B'; it reads as 0 past the track.
    std::size_t start = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (track[i] == '%') start = i;
    const bool formatB = start + 1 < n && track[start + 1] == 'B';
    check((result == -1) == !formatB, "-1 exactly when the format code is not 'B'");

    const char(*texts[])[kTextFieldCapacity] = {&after.accountNumber, &after.firstName, &after.expirationDate,
                                                &after.serviceCode,   &after.title,     &after.surname,
                                                &after.middleInitial, &after.suffix};
    for (auto* text : texts) check(std::memchr(*text, 0, kTextFieldCapacity) != nullptr, "text zero-terminated");

    check(same(after.title, before.title) && same(after.surname, before.surname) &&
              same(after.middleInitial, before.middleInitial) && same(after.suffix, before.suffix) &&
              same(after.track2Discretionary, before.track2Discretionary) &&
              after.track2DiscretionaryLength == before.track2DiscretionaryLength,
          "fields the parser never writes stay as they were");

    // Fields past the stop point keep the earlier card's values.
    const bool mayAccount = result == 0 || result <= -2;
    const bool mayName = result == 0 || result <= -3;
    const bool mayDate = result == 0 || result == -4;
    const bool mayRest = result == 0;
    if (!mayAccount) check(same(after.accountNumber, before.accountNumber), "account number kept");
    if (!mayName) check(same(after.firstName, before.firstName), "name kept");
    if (!mayDate) check(same(after.expirationDate, before.expirationDate), "expiration date kept");
    if (!mayRest) {
        check(same(after.serviceCode, before.serviceCode), "service code kept");
        check(same(after.track1Discretionary, before.track1Discretionary) &&
                  after.track1DiscretionaryLength == before.track1DiscretionaryLength,
              "discretionary data kept");
    }

    // What is stored comes from the track; account and name never hold the
    // '^' that ends them.
    auto fromTrack = [&](const char(&text)[kTextFieldCapacity], const char(&earlier)[kTextFieldCapacity],
                         bool separatorFree) {
        if (same(text, earlier)) return;
        const std::size_t length = textLength(text);
        check(occursIn(track, n, text, length), "stored text occurs in the track");
        if (separatorFree) check(std::memchr(text, '^', length) == nullptr, "no '^' inside account or name");
    };
    fromTrack(after.accountNumber, before.accountNumber, true);
    fromTrack(after.firstName, before.firstName, true);
    fromTrack(after.expirationDate, before.expirationDate, false);
    fromTrack(after.serviceCode, before.serviceCode, false);
    if (!same(after.expirationDate, before.expirationDate))
        check(textLength(after.expirationDate) <= 4, "expiration date at most 4 characters");
    if (!same(after.serviceCode, before.serviceCode))
        check(textLength(after.serviceCode) <= 3, "service code at most 3 characters");

    if (result == 0) {
        const std::size_t length = after.track1DiscretionaryLength;
        check(occursIn(track, n, after.track1Discretionary, length), "discretionary data occur in the track");
        check(std::all_of(after.track1Discretionary + length,
                          after.track1Discretionary + sizeof after.track1Discretionary,
                          [](std::uint8_t b) { return b == 0; }),
              "discretionary buffer zero beyond its length");
        // The data end just before the last '?' after the start sentinel,
        // unless a track longer than any card's was cut to 255 of them.
        std::size_t end = 0;
        for (std::size_t i = start; i < n; ++i)
            if (track[i] == '?') end = i;
        if (length < 255)
            check(end >= length && std::memcmp(track + end - length, after.track1Discretionary, length) == 0,
                  "discretionary data end at the end sentinel");
    }
}

}  // namespace quendrax::fuzz
