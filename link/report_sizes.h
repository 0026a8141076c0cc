// The reader's HID report sizes: a report ID byte and 8 or 64 bytes of
// data. The exchange writes only output reports of these lengths.
#pragma once

#include <cstddef>

namespace quendrax {

inline constexpr std::size_t kShortReportLength = 9;
inline constexpr std::size_t kLongReportLength = 65;

}  // namespace quendrax
