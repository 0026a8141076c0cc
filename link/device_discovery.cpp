/*
 * Walks the HID interfaces by index, opening one at a time to compare its IDs, and passes the
 * first match, still open, to the caller to close.
 */
#include "link/device_discovery.h"

#include <cstdint>
#include <limits>

namespace quendrax {
namespace {

bool idsMatch(port::DeviceHandle h, int productId, int vendorId) {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    if (!port::readDeviceIds(h, vendor, product)) return false;
    // The IDs are widened, not the arguments narrowed, so an argument of 65537 can't match a
    // device whose ID is 1.
    return static_cast<int>(vendor) == vendorId && static_cast<int>(product) == productId;
}

}  // namespace

port::DeviceHandle findReader(int productId, int vendorId) {
    if (productId <= 0 || vendorId <= 0) return port::kInvalidHandle;

    port::Enumeration* enumeration = port::beginEnumeration();
    if (enumeration == nullptr) return port::kInvalidHandle;

    port::DeviceHandle found = port::kInvalidHandle;
    // An index that fails ends the search: asking for it again could fail
    // the same way for ever.
    for (std::uint32_t index = 0; index < std::numeric_limits<std::uint32_t>::max(); ++index) {
        if (port::nextInterface(enumeration, index) != port::EnumStatus::Found) break;
        const port::DeviceHandle h = port::openCurrentInterface(enumeration);
        // An interface that won't open is skipped, unlike a failed index, which ends the search.
        if (!port::isValidHandle(h)) continue;
        if (idsMatch(h, productId, vendorId)) {
            found = h;
            break;
        }
        port::closeDevice(h);
    }
    // Both breaks lead here, so the enumeration is ended with or without a match.
    port::endEnumeration(enumeration);
    return found;
}

}  // namespace quendrax
