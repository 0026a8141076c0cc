// The reader thread's body: poll the reader without pause, decode each
// answer, gate it by DeviceEnable and TracksToRead, and queue the cards;
// find the reader again when it is gone.
#pragma once

#include <cstdint>

#include "port/hid_port.h"
#include "port/thread_primitives.h"

namespace quendrax {

// The IDs OpenMSRUsb was given: a reader that comes back is looked for by
// them, product first as findReader takes them.
struct ReaderIds {
    std::int32_t productId = 0;
    std::int32_t vendorId = 0;
};

// Runs while the running flag is exactly 1 and `stop` is not raised. Every
// loop has a stop signal of its own: once it is raised the loop touches
// neither the device, the stored handle nor a queue again, whatever the
// running flag says, so a loop let go by one close cannot act under a
// later open.
//
// When the device is gone (unplugged), the loop closes the dead handle and
// looks for a reader with `ids` again, at most every 500 ms, sleeping in
// between on `closing` (raised by a close as it begins, so that a close
// while the reader is searched for does not wait the pause out; null:
// `stop`); it sends the init command to what it finds, stores the new
// handle and polls on. Settings, queues and the current card are left as
// they are. Whoever raises `stop` raises `closing` first.
//
// Gives `ended` (may be null) as its last act and returns 0. Never throws.
int readerLoop(const ReaderIds& ids, port::StopSignal* stop, port::Notice* ended,
               port::StopSignal* closing = nullptr) noexcept;

// Reads the answer to a poll that a loop let go wrote while its write was
// held (the reader answers every open handle of its device) and queues
// its card as the loop would have, or discards it while the reader is
// disabled. Within an exchange's read bounds; `stop` ends it. The reader
// thread's, before its init; never throws.
void takeLateAnswer(port::DeviceHandle h, port::StopSignal* stop) noexcept;

}  // namespace quendrax
