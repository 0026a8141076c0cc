// The Linux port's device handles, for the port's own tests: a handle is
// an open descriptor together with what its report descriptor said when
// the handle was made.
#pragma once

#include "link/port/hid_port.h"

namespace quendrax::port::linux_hidraw {

// Makes a handle of an open descriptor, reading its report descriptor
// now; closeDevice() closes the descriptor. kInvalidHandle (and the
// descriptor closed) when out of memory.
DeviceHandle adopt(int fd);

// The descriptor a handle holds; -1 for an invalid handle.
int descriptorOf(DeviceHandle h);

}  // namespace quendrax::port::linux_hidraw
