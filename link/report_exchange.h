// Moving one 4-byte command to the reader in a HID output report and
// assembling its response frame from one or more HID input reports.
#pragma once

#include <cstddef>
#include <cstdint>

#include "port/hid_port.h"
#include "link/reader_protocol.h"
#include "link/report_sizes.h"

namespace quendrax {

enum ExchangeResult : int {
    kExchangeOk = 0,              // the whole frame was delivered
    kExchangeInvalidHandle = -3,  // null or all bits set; nothing was called
    kExchangePreparsedFailed = -4,
    kExchangeCapsFailed = -5,     // capabilities unreadable or unusable
    kExchangePrepareFailed = -6,  // output report not prepared, or of a length other than the two report sizes
    kExchangeWriteTimedOut = -7,  // the output report was not written within 3000 ms
    kExchangeReadTimedOut = -8,   // an input report did not arrive within 3000 ms,
                                  // or the frame did not fit the response area
};

inline constexpr std::uint32_t kTransferLimitMs = 3000;
inline constexpr std::uint32_t kPauseAfterWriteMs = 100;
inline constexpr std::uint32_t kPauseBeforeReadMs = 50;
inline constexpr std::size_t kInputReportCapacity = 128;
inline constexpr std::size_t kAssemblyCapacity = 2024;

// Sends `command` and reads the response frame. On kExchangeOk,
// `responseLength` is the frame length N (declared payload length + 2) and
// the first N bytes of `response` hold the frame. A frame longer than
// `capacity` or than the assembly area is read to its end, so the next
// exchange starts with the next frame, and then refused with
// kExchangeReadTimedOut. On any result but kExchangeOk, `response` and
// `responseLength` are left as they were. `stop` (may be null) ends every
// pause and wait of the exchange at once when raised. Nothing is pending
// on the device when this returns; the handle is never closed here.
// `deviceGone` (may be null) is set when the platform said the device is
// gone (unplugged), whatever the result; a gone device still costs the
// exchange the time its steps give it.
int exchangeCommand(port::DeviceHandle h, const Command& command, std::uint8_t* response, std::size_t capacity,
                    std::size_t& responseLength, port::StopSignal* stop, bool* deviceGone = nullptr);

// The second half of an exchange alone: reads a response frame to a
// command written by someone else (a reader loop that was let go while
// its write was held), with the same pauses, limits and results, and
// nothing discarded first. Results and outputs as exchangeCommand's.
int collectResponse(port::DeviceHandle h, std::uint8_t* response, std::size_t capacity, std::size_t& responseLength,
                    port::StopSignal* stop, bool* deviceGone = nullptr);

}  // namespace quendrax
