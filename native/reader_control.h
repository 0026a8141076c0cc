// Opening and closing the reader: find it, send the init command, run the
// reader loop on a thread of its own, and stop that thread again.
#pragma once

#include <cstdint>

#include "link/port/hid_port.h"

namespace quendrax {

// 0 opened (the reader loop runs), 1 no reader with these IDs.
std::int32_t openMSRUsb(std::int32_t productId, std::int32_t vendorId);
// 1 after stopping a reader thread, 0 when there was none.
std::int32_t closeMSRUsb();

}  // namespace quendrax
