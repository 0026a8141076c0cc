// The platform seam: the few primitives that device discovery, the report
// exchange and closing need from the operating system. Exactly one
// implementation is linked into each binary: hid_port_linux.cpp (hidraw),
// hid_port_windows.cpp (HID class driver + SetupAPI) or the tests' fake port.
//
// Everything above this header (the order of steps, the first-match rule,
// the pauses, the 3000 ms limits, report assembly and result codes) is
// portable and lives in link/ and native/. Nothing here throws, logs or
// keeps state between calls beyond what the returned objects own.
//
// Threads: discovery runs on the thread that calls OpenMSRUsb (and on the
// reader thread when it looks for a reader that is gone). The exchange
// primitives run on the reader thread only, the init command included: a
// write may be held in the kernel past any limit, and only a thread that
// CloseMSRUsb can let go may make it. The only way in from another thread
// is the stop signal given to beginExchange (thread_primitives.h), raised
// while the exchange waits.
//
// Null and invalid arguments: every primitive below says what it does with
// them; none of them crashes or waits on one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "port/thread_primitives.h"

namespace quendrax::port {

// An open device. 0 and all bits set never denote an open device.
using DeviceHandle = std::uintptr_t;
inline constexpr DeviceHandle kInvalidHandle = ~DeviceHandle{0};
inline bool isValidHandle(DeviceHandle h) { return h != 0 && h != kInvalidHandle; }

// ---------------------------------------------------------------- discovery

// Platform enumeration state of present HID interfaces (a device
// information set on Windows, the hidraw node list on Linux).
struct Enumeration;

// Starts an enumeration. Returns null when it cannot be created; nothing is
// left behind then.
Enumeration* beginEnumeration();

enum class EnumStatus {
    Found,         // interface `index` exists and its path was read
    NoMore,        // index is past the last interface
    Failed,        // enumerating this index failed for another reason
    DetailFailed,  // the interface exists but its path could not be read
};

// Looks up interface `index` and keeps its path inside the enumeration for
// openCurrentInterface(). A path kept from an earlier index is released
// first. Indexes are asked for in increasing order. Null: Failed.
EnumStatus nextInterface(Enumeration* e, std::uint32_t index);

// Opens the path found by the last nextInterface() for reading and writing
// reports (overlapped on Windows), and releases that path whatever the
// outcome. Returns kInvalidHandle when the open fails or the interface is
// not one a reader can be on (Linux: a node whose collections are all
// keyboards or mice). Null, or no path found: kInvalidHandle.
DeviceHandle openCurrentInterface(Enumeration* e);

// Releases the enumeration and any path it still holds. Null is allowed.
void endEnumeration(Enumeration* e);

// Reads the USB vendor and product ID of an open device. false on failure
// or an invalid handle, and then the outputs are not written.
bool readDeviceIds(DeviceHandle h, std::uint16_t& vendorId, std::uint16_t& productId);

// Closes an open device. Invalid handles are ignored.
void closeDevice(DeviceHandle h);

// ----------------------------------------------------------------- exchange

// Per-exchange platform state: preparsed data and capabilities of the
// device, the event and overlapped structure (Windows), the descriptor
// facts and wake-up set (Linux). Created by beginExchange, released by
// endExchange; nothing of it outlives one exchange.
struct ExchangeIo;

// Report lengths as the HID capabilities give them: both count the
// report-ID byte, even for devices that use no numbered reports.
struct ReportLengths {
    std::uint16_t input = 0;
    std::uint16_t output = 0;
};

enum class BeginStatus {
    Ok,
    PreparsedFailed,  // the device's report description could not be had
    CapsFailed,       // the capabilities could not be read from it
    Gone,             // the device is gone (unplugged); its handle is dead
};

// Acquires what one exchange needs from the device, and learns its report
// lengths (Linux: from the descriptor read when the device was opened). `stop` (may be null: then nothing ends a wait early) is watched
// by every wait of this exchange. On Ok, `io` must be released with
// endExchange(); on failure nothing is left behind and `io` is null. An
// invalid handle gives PreparsedFailed.
BeginStatus beginExchange(DeviceHandle h, StopSignal* stop, ExchangeIo*& io, ReportLengths& lengths);

// Prepares an output report buffer of `length` bytes for the device (on
// Windows HidP_SetUsages with an empty usage list). false on failure, and
// for a null `io` or `report`.
bool prepareOutputReport(ExchangeIo* io, std::uint8_t* report, std::size_t length);

enum class WaitStatus {
    Done,      // the transfer completed
    TimedOut,  // not complete within the limit, failed, or the stop signal
               // was raised; the transfer has been abandoned and has
               // finished, so its buffer may be reused or released
    Gone,      // the platform said the device is gone (Linux: POLLERR/
               // POLLHUP, ENODEV, EIO; Windows: the errors of a removed
               // device): reported as soon as it is known, since a device
               // that is gone cannot answer; the transfer has finished as
               // for TimedOut, and the handle stays dead for good
};

// Pauses `ms` milliseconds as a step of the exchange, ended early by the
// exchange's stop signal, as pause() would. A port may fold the pause into
// its next wait (Linux: one wait for the pauses and the answer) as long as
// the next transfer starts no earlier than the pause would have let it.
// Null `io`: the whole pause, as pause(ms, nullptr).
void pauseInExchange(ExchangeIo* io, std::uint32_t ms);

// Drops every input report the device has already delivered and nobody
// has read, so that what a following read returns came after this call;
// never waits. Reports arriving meanwhile may be dropped or kept. Called
// before writing a command: an answer that came late or a report no frame
// declared must not be taken for the command's answer. Nothing to report
// on failure: the reports, if any, are then left queued. Null: does
// nothing.
void discardPendingInput(ExchangeIo* io);

// Writes one output report (byte 0 is the report ID) and waits at most
// `timeoutMs` for it. A device that refuses the write reports TimedOut
// only after the wait has run out, as an overlapped transfer that never
// completes would, unless the stop signal ends the wait first; one that is
// gone reports Gone at once (the reader loop then waits between its
// searches, so a gone device never makes it spin). Null `io`: TimedOut at
// once.
WaitStatus writeReport(ExchangeIo* io, const std::uint8_t* report, std::size_t length, std::uint32_t timeoutMs);

// Reads one input report into `buffer` (`length` bytes, normally the input
// report length) and waits at most `timeoutMs` for it. On Done, byte 0 of
// the buffer is the report ID (0 for devices without numbered reports, put
// back where the platform drops it) and `transferred` is the number of
// bytes the platform reported, which may be less than `length`; bytes it
// did not write keep their earlier contents. Only the reader collection's
// reports count: where the platform also hands over reports of the
// device's other collections (hidraw), they are skipped within the same
// wait: each skipped report counts against its limit and its stop signal.
// A device that is gone behaves as in writeReport. Null `io`:
// TimedOut at once.
WaitStatus readReport(ExchangeIo* io, std::uint8_t* buffer, std::size_t length, std::uint32_t timeoutMs,
                      std::size_t& transferred);

// Releases everything beginExchange acquired. No transfer is pending then.
// Null: does nothing.
void endExchange(ExchangeIo* io);

}  // namespace quendrax::port
