// The init command that every reader gets when it is opened, and again
// when the reader loop finds it back after an unplug.
#pragma once

#include "port/hid_port.h"

namespace quendrax {

enum InitResult : int {
    kInitOk = 0,              // the reader accepted the init command
    kInitInvalidHandle = -1,  // nothing was sent
    kInitRefused = -2,        // the reader answered without 'Y' at byte 3
    // otherwise the exchange's result, -4 to -8
};

// Sends the init command to an open reader. `stop` may be null.
int initReader(port::DeviceHandle h, port::StopSignal* stop);

}  // namespace quendrax
