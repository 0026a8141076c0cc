// Finding the card reader among the HID interfaces present on the machine
// by its USB product and vendor IDs.
#pragma once

#include "port/hid_port.h"

namespace quendrax {

// Returns an open handle to the first interface, in enumeration order, that
// can be opened for reading and writing reports, whose IDs can be read and
// whose IDs (unsigned 16-bit, widened to int) equal both arguments; later
// interfaces with the same IDs are not opened. Returns kInvalidHandle when
// either ID is not greater than 0 (without touching the platform), when the
// enumeration cannot be had or fails, or when nothing matches. Every
// interface opened and not returned is closed again.
port::DeviceHandle findReader(int productId, int vendorId);

}  // namespace quendrax
