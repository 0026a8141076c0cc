#include "common/reader_state.h"

#include <atomic>

namespace quendrax {
namespace {

std::atomic<port::DeviceHandle> gDeviceHandle{0};
std::atomic<std::int32_t> gRunning{0};

}  // namespace

port::DeviceHandle storedDeviceHandle() { return gDeviceHandle.load(); }
void storeDeviceHandle(port::DeviceHandle h) { gDeviceHandle.store(h); }

std::int32_t runningFlag() { return gRunning.load(); }
void setRunningFlag(std::int32_t value) { gRunning.store(value); }

}  // namespace quendrax
