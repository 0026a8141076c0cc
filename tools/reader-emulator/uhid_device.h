// The uhid transport: the reader as a kernel HID device made through
// /dev/uhid, for which the kernel's HID core and hidraw driver make a real
// /dev/hidrawN. Output reports arrive as UHID_OUTPUT events on a thread of
// this transport's own; answers go back as UHID_INPUT2 events. The kernel
// keeps the open files and their queues, so this side knows only what
// uhid tells it (whether the device is open, how often it was opened).
#pragma once

#include "options.h"
#include "reader.h"

namespace emulator {

const Transport& uhidTransport();

// Opens /dev/uhid, creates the device, waits for its node, and serves its
// events until `quit` or a termination signal. `startServing` runs once the
// node exists; false from it ends the run with kExitControl. Returns the
// exit status (kExitMount when /dev/uhid cannot be used or no node came).
int serveUhidDevice(const Options& options, bool (*startServing)(const Options&));

}  // namespace emulator
