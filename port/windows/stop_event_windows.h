// What the Windows port's HID half needs of a stop signal: its event, so
// that every overlapped wait of an exchange also ends when it is set.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "port/thread_primitives.h"

namespace quendrax::port::win {

// The manual-reset event of `s`; null for a null signal.
HANDLE stopEventOf(const StopSignal* s);

}  // namespace quendrax::port::win
