// The reader's process-wide words: the stored device handle and the
// running flag. Both are atomic; null/0 at load.
#pragma once

#include <cstdint>

#include "link/port/hid_port.h"

namespace quendrax {

port::DeviceHandle storedDeviceHandle();
// Only opening and closing the reader write it.
void storeDeviceHandle(port::DeviceHandle h);

// The reader loop runs while this is exactly 1.
std::int32_t runningFlag();
void setRunningFlag(std::int32_t value);

}  // namespace quendrax
