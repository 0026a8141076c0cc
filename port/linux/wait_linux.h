// What the Linux port's two halves (hid_port_linux.cpp and
// thread_primitives_linux.cpp) share: deadlines on CLOCK_MONOTONIC, so
// signals and wall-clock steps cost nothing, and the one wait that every
// transfer and pause goes through: ppoll() on the device and the stop
// signal's eventfd.
#pragma once

#include <cstdint>

#include "port/thread_primitives.h"

namespace quendrax::port::linux_wait {

using Nanos = std::int64_t;
inline constexpr Nanos kNanosPerMs = 1000000;

Nanos monotonicNow();
Nanos deadlineAfter(std::uint32_t ms);

enum class Readiness {
    Ready,       // the device is ready for the asked events
    Stopped,     // the stop signal is raised
    Deadline,    // the deadline passed
    DeviceGone,  // the device reports an error or hang-up (unplugged)
    PollFailed,  // ppoll() itself failed
};

// Waits until `fd` (none when negative) is ready for `events`, `stop` (may
// be null) is raised, or the deadline passes.
Readiness waitFor(int fd, short events, const StopSignal* stop, Nanos deadline);

}  // namespace quendrax::port::linux_wait
