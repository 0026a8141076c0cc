// The Linux port's device handles, for the port's own tests: a handle is
// an open descriptor together with what its report descriptor said when
// the handle was made.
#pragma once

#include <cstddef>
#include <cstdint>

#include "port/hid_port.h"

namespace quendrax::port::linux_hidraw {

// Makes a handle of an open descriptor, reading its report descriptor
// now; closeDevice() closes the descriptor. kInvalidHandle (and the
// descriptor closed) when out of memory.
DeviceHandle adopt(int fd);
// The same with the report descriptor given rather than read from the
// descriptor: for the port's tests, over descriptors that are no hidraw
// node (a socket pair that keeps one report per message).
DeviceHandle adoptDescribed(int fd, const std::uint8_t* descriptor, std::size_t size);

// The descriptor a handle holds; -1 for an invalid handle.
int descriptorOf(DeviceHandle h);

}  // namespace quendrax::port::linux_hidraw
