/*
 * Keeps the reader's handle and running flag in atomics that are read without a lock, while handle
 * changes go through one mutex so that the loop's checks and its store form one step. Successful
 * changes by the loop, and each setting of the flag, are then passed on as reader events.
 */
#include "common/reader_state.h"

#include <atomic>
#include <mutex>
#include <system_error>

#include "common/reader_events.h"
#include "port/locked.h"

namespace quendrax {
namespace {

std::atomic<port::DeviceHandle> gDeviceHandle{0};
std::atomic<std::int32_t> gRunning{0};

// Never destroyed: a reader thread may still take it at exit.
std::mutex& handleLock() {
    static std::mutex* const lock = new std::mutex;
    return *lock;
}

// Replaces `expected` with `replacement` unless `stop` is raised.
bool replaceUnlessStopped(port::DeviceHandle expected, port::DeviceHandle replacement, const port::StopSignal* stop) {
    return lockedOr(handleLock(), false, [&] {
        if (port::stopRaised(stop) || gDeviceHandle.load() != expected) return false;
        gDeviceHandle.store(replacement);
        return true;
    });
}

}  // namespace

port::DeviceHandle storedDeviceHandle() { return gDeviceHandle.load(); }

void storeDeviceHandle(port::DeviceHandle h) {
    // If locked() returns false, the handle is still stored, just without the mutex.
    if (!locked(handleLock(), [h] { gDeviceHandle.store(h); })) gDeviceHandle.store(h);
}

bool dropDeadDeviceHandle(port::DeviceHandle dead, const port::StopSignal* stop) {
    // Without the validity test, an invalid `dead` could match an already empty slot and be
    // reported gone and closed.
    if (!port::isValidHandle(dead) || !replaceUnlessStopped(dead, port::kInvalidHandle, stop)) return false;
    noteReaderGone();
    port::closeDevice(dead);
    return true;
}

bool storeFoundDeviceHandle(port::DeviceHandle found, const port::StopSignal* stop) {
    if (!replaceUnlessStopped(port::kInvalidHandle, found, stop)) return false;
    noteReaderFound();
    return true;
}

std::int32_t runningFlag() { return gRunning.load(); }
void setRunningFlag(std::int32_t value) {
    gRunning.store(value);
    // A value of 2 is stored as given but reported as not running.
    noteReaderRunning(value == 1, port::isValidHandle(gDeviceHandle.load()));
}

}  // namespace quendrax
