/*
 * Builds the byte string of a HID report descriptor and works out the input report lengths that
 * follow from the same shape. buildReportDescriptor appends short items to one vector, the
 * keyboard collection first when asked for, then the vendor one. The length functions don't parse
 * those bytes but compute from the shape, so a change to a collection's layout must be made in
 * both places.
 */
#include "descriptor.h"

#include <initializer_list>

namespace emulator {

namespace {

void put(std::vector<std::uint8_t>& d, std::initializer_list<std::uint8_t> bytes) { d.insert(d.end(), bytes); }

// Report Count: one data byte when it fits, two otherwise.
void putReportCount(std::vector<std::uint8_t>& d, unsigned count) {
    // A count of 64 gives 95 40; 299 (0x012B) gives 96 2B 01, low byte first. Two bytes hold at
    // most 65535.
    if (count <= 0xFF) {
        put(d, {0x95, static_cast<std::uint8_t>(count)});
    } else {
        put(d, {0x96, static_cast<std::uint8_t>(count & 0xFF), static_cast<std::uint8_t>(count >> 8)});
    }
}

// Must match the input fields of putBootKeyboard: 8 one-bit modifiers, 1 reserved byte and 6 key
// bytes.
constexpr std::size_t kBootKeyboardInputBytes = 8;  // modifiers, reserved, six keys

void putBootKeyboard(std::vector<std::uint8_t>& d, unsigned reportId) {
    put(d, {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01});  // Generic Desktop / Keyboard, Application
    // HID reserves report ID 0, so an unnumbered collection leaves the item out.
    if (reportId != 0) put(d, {0x85, static_cast<std::uint8_t>(reportId)});
    put(d, {0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81,
            0x02});                                                                    // modifier bits
    put(d, {0x95, 0x01, 0x75, 0x08, 0x81, 0x01});                                      // reserved byte
    put(d, {0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02});  // LEDs
    put(d, {0x95, 0x01, 0x75, 0x03, 0x91, 0x01});                                      // LED padding
    // Usage page 0x07 is set again because the LED items switched it to 0x08, and global items
    // last until replaced.
    put(d,
        {0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00});  // key array
    put(d, {0xC0});
}

}  // namespace

std::vector<std::uint8_t> buildReportDescriptor(const DescriptorShape& shape) {
    std::vector<std::uint8_t> d;
    if (shape.keyboard) putBootKeyboard(d, shape.keyboardReportId);
    if (!shape.reader) return d;
    put(d, {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01});  // Vendor 0xFF00 / 1, Application
    if (shape.reportId != 0) put(d, {0x85, static_cast<std::uint8_t>(shape.reportId)});
    // The maximum takes two data bytes because a single 0xFF would be read as the signed value -1.
    // Size and range then hold for both reports below.
    put(d, {0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08});  // bytes 0..255
    put(d, {0x09, 0x02});
    // The shape's length includes the ID byte, which is no part of the field: 65 declares 64. A
    // length of at least 1 is required.
    putReportCount(d, shape.inputLength - 1);
    put(d, {0x81, 0x02});  // Input (Data, Var, Abs)
    put(d, {0x09, 0x03});
    putReportCount(d, shape.outputLength - 1);
    put(d, {0x91, 0x02});  // Output (Data, Var, Abs)
    put(d, {0xC0});
    return d;
}

bool numberedReports(const DescriptorShape& shape) {
    return (shape.reader && shape.reportId != 0) || (shape.keyboard && shape.keyboardReportId != 0);
}

std::size_t declaredInputLength(const DescriptorShape& shape, unsigned reportId) {
    // One numbered collection puts an ID byte on the reports of both. The keyboard's 8 bytes
    // become 9 even if the ID belongs to the reader.
    const std::size_t idByte = numberedReports(shape) ? 1 : 0;
    if (shape.reader && reportId == shape.reportId) return shape.inputLength - 1 + idByte;
    if (shape.keyboard && reportId == shape.keyboardReportId) return kBootKeyboardInputBytes + idByte;
    return 0;
}

}  // namespace emulator
