// The reader thread's body: poll the reader without pause, decode each
// answer, gate it by DeviceEnable and TracksToRead, and queue the cards.
#pragma once

#include "link/port/thread_primitives.h"

namespace quendrax {

// Runs while the running flag is exactly 1 and `stop` is not raised. Every
// loop has a stop signal of its own: once it is raised the loop touches
// neither the device nor a queue again, whatever the running flag says, so
// a loop let go by one close cannot act under a later open. Gives `ended`
// (may be null) as its last act and returns 0. Never throws.
int readerLoop(port::StopSignal* stop, port::Notice* ended) noexcept;

}  // namespace quendrax
