// Opening and closing the reader: find it, send the init command, run the
// reader loop on a thread of its own, and stop that thread again.
#pragma once

#include <cstdint>

#include "port/hid_port.h"

namespace quendrax {

// 0 opened (the reader loop runs), 1 no reader with these IDs or the loop
// could not be started. A running loop is closed first, so two loops never
// share the device. The handle found is stored whatever it is; the one it
// replaces is closed. The reader thread sends the init command before its
// first poll; the open waits for that exchange at most as long as its
// bounds allow (6150 ms), and a close ends that wait at once. A loop a
// close let go is waited for 3000 ms first; one still held in its write
// then is waited for out of those 6150 ms (a close ends that within
// 100 ms), and the reader's answer to its poll is queued before the init.
std::int32_t openMSRUsb(std::int32_t productId, std::int32_t vendorId);

// 1 after stopping the reader thread, 0 when there was none (or releasing
// it failed). Waits up to 3000 ms for the loop to end; then abandons the
// loop's pending transfer and waits briefly again; a thread that still has
// not ended is let go, stopped for good by its own stop signal. The device
// handle stays open and stored; settings and queues are left as they are.
std::int32_t closeMSRUsb();

// The library's unload (the last reference to it goes; also run at
// process exit): when no reader thread lives, wipes and hands back the
// pages of the queued records and the current card, and what the thread
// pins took of the process. false (nothing done) while a reader thread
// lives, which only happens at exit.
bool releaseLibraryState() noexcept;

}  // namespace quendrax
