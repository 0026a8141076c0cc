// A small HID report descriptor parser: the top-level collections of a
// device and, for each, its input and output report lengths as the Windows
// HID capabilities give them. Ports that read a raw descriptor (Linux
// hidraw) use it to learn what Windows learns from HidP_GetCaps and to tell
// keyboards and mice, which Windows never opens for reading and writing,
// from collections a reader can be on.
//
// Bounds-safe on any input: it never reads outside the given bytes, and a
// malformed descriptor (truncated items, unbalanced collections or
// Push/Pop, invalid report IDs, reports larger than any HID transport
// carries) is refused as a whole.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>

namespace quendrax {

struct TopLevelCollection {
    std::uint16_t usagePage = 0;
    std::uint16_t usage = 0;
    // Largest report of that kind in the collection, in bytes rounded up,
    // plus 1 for the report-ID byte (counted even when the device uses no
    // report IDs). 0 when the collection has no report of that kind.
    std::uint16_t inputLength = 0;
    std::uint16_t outputLength = 0;
    // The report IDs of the collection's input reports (0 for a device
    // that uses no report IDs): on a node that carries several
    // collections, the reports of the others have other IDs.
    std::bitset<256> inputReportIds;
};

struct ReportDescriptorSummary {
    static constexpr std::size_t kMaxCollections = 32;
    // The largest report the parser accepts, without its report-ID byte
    // (the Linux HID core's buffer limit).
    static constexpr std::uint32_t kMaxReportBytes = 16384;

    std::size_t collectionCount = 0;
    TopLevelCollection collections[kMaxCollections] = {};
    // Report ID items appear in the descriptor: every report of the device
    // then starts with its ID byte on the wire.
    bool numberedReports = false;
};

// Parses `size` bytes at `bytes` (may be null when size is 0). true when the
// descriptor is well formed and has at most kMaxCollections top-level
// collections; `out` is then filled. On false `out` is left in an
// unspecified but valid state.
bool parseReportDescriptor(const std::uint8_t* bytes, std::size_t size, ReportDescriptorSummary& out);

// Generic Desktop keyboard or mouse: the collections the system keeps for
// itself.
bool isKeyboardOrMouse(const TopLevelCollection& c);

// The collection a reader is on: the first vendor-defined one (usage page
// 0xFF00 and above), else the first that is not a keyboard or mouse. Null
// when there is none: no collections, or all are keyboards or mice.
const TopLevelCollection* readerCollection(const ReportDescriptorSummary& summary);

}  // namespace quendrax
