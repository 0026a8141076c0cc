// Fuzzes the report descriptor parser with any bytes a device could hand
// over through HIDIOCGRDESC, and checks the summary it accepts.
#include <cstring>
#include <initializer_list>
#include <memory>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_targets.h"
#include "port/linux/report_descriptor.h"

namespace quendrax::fuzz {

void fuzzReportDescriptor(const std::uint8_t* data, std::size_t size) {
    // An exact-size heap copy lets the address sanitizer see any read past
    // the descriptor's end.
    std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[size == 0 ? 1 : size]);
    if (size != 0) std::memcpy(bytes.get(), data, size);

    ReportDescriptorSummary fresh;
    const bool ok = parseReportDescriptor(size == 0 ? nullptr : bytes.get(), size, fresh);

    // The outcome depends on the bytes alone, not on what the summary held.
    auto dirty = std::make_unique<ReportDescriptorSummary>();
    std::memset(static_cast<void*>(dirty.get()), 0xA5, sizeof *dirty);
    dirty->collectionCount = 7;
    const bool again = parseReportDescriptor(size == 0 ? nullptr : bytes.get(), size, *dirty);
    check(ok == again, "same bytes, same verdict");
    if (!ok) return;
    check(std::memcmp(&fresh.collectionCount, &dirty->collectionCount, sizeof fresh.collectionCount) == 0 &&
              std::memcmp(fresh.collections, dirty->collections, sizeof fresh.collections) == 0 &&
              fresh.numberedReports == dirty->numberedReports,
          "same bytes, same summary");

    check(fresh.collectionCount <= ReportDescriptorSummary::kMaxCollections, "at most kMaxCollections");
    for (std::size_t i = 0; i < fresh.collectionCount; ++i) {
        const TopLevelCollection& c = fresh.collections[i];
        for (std::uint16_t length : {c.inputLength, c.outputLength}) {
            check(length == 0 || length >= 2, "a report has a data byte after its ID byte");
            check(length <= ReportDescriptorSummary::kMaxReportBytes + 1, "report length within the limit");
        }
    }
    const TopLevelCollection* reader = readerCollection(fresh);
    if (reader != nullptr) {
        check(reader >= fresh.collections && reader < fresh.collections + fresh.collectionCount,
              "the reader's collection is one of those parsed");
        check(!isKeyboardOrMouse(*reader), "a reader is never on a keyboard or mouse collection");
    } else {
        for (std::size_t i = 0; i < fresh.collectionCount; ++i)
            check(isKeyboardOrMouse(fresh.collections[i]), "no reader only when all are keyboards or mice");
    }
}

}  // namespace quendrax::fuzz
