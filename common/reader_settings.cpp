/*
 * Holds each setting in its own atomic, so threads may read and write it without a lock. Setters
 * store the value as given, with no range check; only the decode setter touches a second word, the
 * raw mode, which has no setter of its own.
 */
#include "common/reader_settings.h"

#include <atomic>

namespace quendrax {
namespace {

std::atomic<std::int32_t> gTracksToRead{7};
std::atomic<std::uint8_t> gDecodeData{1};
std::atomic<std::uint32_t> gRawMode{0};
std::atomic<std::uint8_t> gParseDecodeData{0};
std::atomic<std::uint8_t> gTransmitSentinels{0};
std::atomic<std::uint8_t> gDeviceEnable{0};
std::atomic<std::uint8_t> gAutoDisable{0};

}  // namespace

std::int32_t tracksToRead() { return gTracksToRead.load(); }
void setTracksToRead(std::int32_t mask) { gTracksToRead.store(mask); }

std::uint8_t decodeData() { return gDecodeData.load(); }
void setDecodeData(std::uint8_t value) {
    gDecodeData.store(value);
    // A second, separate store: a thread reading in between sees the new byte with the old mode.
    // Only 0 selects raw, so 2 gives mode 0 though isOne(2) is false.
    gRawMode.store(value == 0 ? 1u : 0u);
}
std::uint32_t rawMode() { return gRawMode.load(); }

std::uint8_t parseDecodeData() { return gParseDecodeData.load(); }
void setParseDecodeData(std::uint8_t value) { gParseDecodeData.store(value); }

std::uint8_t transmitSentinels() { return gTransmitSentinels.load(); }
void setTransmitSentinels(std::uint8_t value) { gTransmitSentinels.store(value); }

std::uint8_t deviceEnable() { return gDeviceEnable.load(); }
void setDeviceEnable(std::uint8_t value) { gDeviceEnable.store(value); }

std::uint8_t autoDisable() { return gAutoDisable.load(); }
void setAutoDisable(std::uint8_t value) { gAutoDisable.store(value); }

}  // namespace quendrax
