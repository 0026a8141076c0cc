// The null port: a platform with no HID devices. Every primitive of
// hid_port.h gives the answer its comment there states for "no device" or
// for an argument it never gave out, and does nothing else.
//
// The template for a new platform: copy this file, thread_primitives_null.cpp
// and secure_memory_null.cpp, give each primitive the platform's own
// calls, and keep its stated results on time-out, failure and null
// arguments; the algorithms above the seam stay as they are. The notice
// (notice_std.cpp) and the dump-excluded pool (excluded_pool.cpp) are
// portable and need no port of their own. tests/port/null_port_test.cpp
// links the whole JNI surface with this port.
#include "port/hid_port.h"

#include <new>

namespace quendrax::port {

// ---------------------------------------------------------------- discovery

// An enumeration that lists nothing. A real port keeps its device list
// and the path of the last interface found here.
struct Enumeration {};

// A list with no interfaces in it, not a failure: null would tell the
// caller the enumeration could not be made.
Enumeration* beginEnumeration() { return new (std::nothrow) Enumeration; }

EnumStatus nextInterface(Enumeration* e, std::uint32_t) {
    return e == nullptr ? EnumStatus::Failed : EnumStatus::NoMore;
}

// No path is ever found, so there is nothing to open.
DeviceHandle openCurrentInterface(Enumeration*) { return kInvalidHandle; }

void endEnumeration(Enumeration* e) { delete e; }

// No handle is ever open: every one is invalid.
bool readDeviceIds(DeviceHandle, std::uint16_t&, std::uint16_t&) { return false; }

void closeDevice(DeviceHandle) {}

// ----------------------------------------------------------------- exchange

// ExchangeIo stays declared only: with no device open, no exchange begins.
// A real port defines it with what one exchange holds.
BeginStatus beginExchange(DeviceHandle, StopSignal*, ExchangeIo*& io, ReportLengths&) {
    io = nullptr;
    return BeginStatus::PreparsedFailed;
}

bool prepareOutputReport(ExchangeIo*, std::uint8_t*, std::size_t) { return false; }

// `io` is always null here: the whole pause, on the stop signal's pause.
void pauseInExchange(ExchangeIo*, std::uint32_t ms) { pause(ms, nullptr); }

void discardPendingInput(ExchangeIo*) {}

WaitStatus writeReport(ExchangeIo*, const std::uint8_t*, std::size_t, std::uint32_t) { return WaitStatus::TimedOut; }

WaitStatus readReport(ExchangeIo*, std::uint8_t*, std::size_t, std::uint32_t, std::size_t&) {
    return WaitStatus::TimedOut;
}

void endExchange(ExchangeIo*) {}

}  // namespace quendrax::port
