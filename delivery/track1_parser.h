// Splits track 1 (ISO/IEC 7813 format B: %B account ^ name ^ YYMM service
// discretionary ?) into its fields. Characters are taken as they stand.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quendrax {

inline constexpr std::size_t kTextFieldCapacity = 128;  // 127 characters + zero

struct Track1Fields {
    char accountNumber[kTextFieldCapacity] = {};
    char firstName[kTextFieldCapacity] = {};  // the whole name field
    char expirationDate[kTextFieldCapacity] = {};
    char serviceCode[kTextFieldCapacity] = {};
    // The text length of each field above (the bytes before its first
    // zero), set when the field is stored, so no getter searches for it.
    std::uint8_t accountNumberLength = 0;
    std::uint8_t firstNameLength = 0;
    std::uint8_t expirationDateLength = 0;
    std::uint8_t serviceCodeLength = 0;
    char title[kTextFieldCapacity] = {};          // never written
    char surname[kTextFieldCapacity] = {};        // never written
    char middleInitial[kTextFieldCapacity] = {};  // never written
    char suffix[kTextFieldCapacity] = {};         // never written
    std::uint8_t track1Discretionary[256] = {};
    std::uint8_t track1DiscretionaryLength = 0;
    std::uint8_t track2Discretionary[256] = {};  // never written
    std::uint8_t track2DiscretionaryLength = 0;  // always 0
};

// Where the parse stopped. Fields before the stop point are stored; the
// ones after it keep whatever an earlier card left there.
enum Track1Result : int {
    kTrack1Parsed = 0,
    kTrack1NotFormatB = -1,      // nothing stored
    kTrack1AccountTooLong = -2,  // account number stored
    kTrack1BadName = -3,         // account (and name, if closed by '^') stored
    kTrack1ShortFields = -4,     // at most the expiration date stored
};

// `track` holds `length` bytes inside a buffer of at least `bufferSize`
// bytes that is zero beyond `length` (the 256-byte track buffer).
int parseTrack1(const std::uint8_t* track, std::size_t length, std::size_t bufferSize, Track1Fields& fields);

}  // namespace quendrax
