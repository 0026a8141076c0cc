// The report descriptor the emulated reader presents: one vendor-defined
// collection (usage page 0xFF00) with one input and one output report of
// byte-sized fields, optionally numbered, optionally after a boot keyboard
// collection (a reader that also types what it reads), or only the
// keyboard (an interface a reader can never be on).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace emulator {

struct DescriptorShape {
    unsigned inputLength = 65;      // Windows-style: counts the report-ID byte
    unsigned outputLength = 65;     // likewise
    unsigned reportId = 0;          // 0: no numbered reports
    bool keyboard = false;          // a boot keyboard collection first
    unsigned keyboardReportId = 0;  // its report ID; 0: not numbered
    bool reader = true;             // the vendor-defined collection
};

std::vector<std::uint8_t> buildReportDescriptor(const DescriptorShape& shape);

// Whether any report of the descriptor carries a report ID; then every
// report, of any collection, starts with its ID.
bool numberedReports(const DescriptorShape& shape);

// The length the descriptor gives input report `reportId` (0 when the
// reports are not numbered), counting the ID byte when they are: the
// shortest input report the HID core passes on. 0 when the descriptor
// declares no such input report.
std::size_t declaredInputLength(const DescriptorShape& shape, unsigned reportId);

}  // namespace emulator
