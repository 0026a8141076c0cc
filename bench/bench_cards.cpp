/*
 * Builds fixed sample tracks as byte vectors from string literals and copies three of them, with
 * their lengths, into the slots of a CardRecord the caller owns.
 */
#include "bench_cards.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace quendrax::bench {
namespace {

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

std::vector<std::uint8_t> typicalTrack1() {
    return bytes("%B4111111111111111^CARDHOLDER/JANE Q^2812101000000000000000000000000000000?");
}

std::vector<std::uint8_t> maximalTrack1() {
    // 18-digit account, 25-character name, and discretionary data filling
    // the track up to its 255th byte.
    std::string t = "%B411111111111111111^" + std::string("CARDHOLDER/JANE QUENTINXY") + "^2812101";
    // The text so far has 54 bytes (21 + 25 + 8), so 200 sevens bring it to 254 and the end
    // sentinel makes 255.
    t += std::string(254 - t.size(), '7');
    t += '?';
    return bytes(t);
}

std::vector<std::uint8_t> typicalTrack2() { return bytes(";4111111111111111=28121010000000000000?"); }

std::vector<std::uint8_t> typicalTrack3() {
    return bytes(
        ";011234567890123445=724724100000000000030300XXXX040400099010=************************==1=0000000000000000?");
}

void fillRecord(CardRecord& record, const std::vector<std::uint8_t>& t1, const std::vector<std::uint8_t>& t2,
                const std::vector<std::uint8_t>& t3) {
    const std::vector<std::uint8_t>* tracks[3] = {&t1, &t2, &t3};
    for (int i = 0; i < 3; ++i) {
        // The cap leaves at least the last byte of a slot unwritten. Nothing past n is cleared, so
        // a zero tail depends on the record passed in.
        const std::size_t n = std::min(tracks[i]->size(), kTrackCapacity - 1);
        record.tracks[i].length = static_cast<std::int32_t>(n);
        std::memcpy(record.tracks[i].data, tracks[i]->data(), n);
    }
}

}  // namespace quendrax::bench
