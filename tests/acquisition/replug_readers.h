// The readers of the tests that unplug and plug back over the fake port:
// one pair of IDs, the init answer, two cards, and a device listed from
// the given enumeration on (a reader that comes back after that many
// searches).
#pragma once

#include <cstdint>

#include "tests/fake_port/fake_port_test.h"
#include "tests/support/golden_frames.h"
#include "tests/support/poll_frames.h"

namespace quendrax {
namespace replug {

inline constexpr int kVendor = 0x0801;
inline constexpr int kProduct = 0x0002;
inline const test::Bytes kInitAccepted = golden::frame("init-accepted");
inline const test::Bytes kCardA = test::decodedCard(test::text("%B1^A^2512101?"), test::text(";1=2512?"), {});
inline const test::Bytes kCardB = test::decodedCard(test::text("%B2^B^2512101?"), test::text(";2=2512?"), {});

inline fake::Device reader(std::uint32_t listedFrom = 0) {
    fake::Device d;
    d.vendorId = kVendor;
    d.productId = kProduct;
    d.listedFromEnumeration = listedFrom;
    return d;
}

}  // namespace replug
}  // namespace quendrax
