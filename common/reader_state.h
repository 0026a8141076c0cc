// The reader's process-wide words: the stored device handle and the
// running flag. Both are atomic; null/0 at load.
//
// Opening stores whatever handle it found; the reader loop replaces a
// handle it found gone, and stores the one it finds when the reader comes
// back. The loop's writes happen only while its stop signal is not
// raised, under the same lock as opening's store: a loop that a close has
// stopped (and perhaps let go) never replaces what a later open stored.
// The running flag, a dropped and a found handle are also the changes of
// the reader's connection that reader_events.h tells the API of.
#pragma once

#include <cstdint>

#include "port/hid_port.h"

namespace quendrax {

port::DeviceHandle storedDeviceHandle();
// Opening the reader (and tests) store the handle found, whatever it is.
void storeDeviceHandle(port::DeviceHandle h);

// The reader loop: replaces `dead`, a handle whose device is gone, with
// kInvalidHandle and closes it. false, with nothing changed or closed,
// when another handle is stored or `stop` is raised.
bool dropDeadDeviceHandle(port::DeviceHandle dead, const port::StopSignal* stop);
// The reader loop: stores `found` where kInvalidHandle is stored. false,
// with nothing changed, when something else is stored or `stop` is raised;
// `found` is then the caller's to close.
bool storeFoundDeviceHandle(port::DeviceHandle found, const port::StopSignal* stop);

// The reader loop runs while this is exactly 1.
std::int32_t runningFlag();
void setRunningFlag(std::int32_t value);

}  // namespace quendrax
