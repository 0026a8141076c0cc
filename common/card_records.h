// The records the reader loop queues for Java: one swiped card (tracks 1
// to 3) or one track-4 read. Fixed 256-byte buffers, zero beyond length.
//
// A record made with new lives on pages kept out of core and crash dumps,
// and its bytes are wiped when it is deleted (taken, cleared, dropped).
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "port/secure_memory.h"

namespace quendrax {

// The allocation functions of a record type T: its storage from the
// seam's dump-excluded pool, wiped when it is freed.
template <typename T>
struct ExcludedStorage {
    static void* allocate(std::size_t size) {
        void* block = port::allocateExcluded(size);
        if (block == nullptr) throw std::bad_alloc();
        return block;
    }
    static void* allocate(std::size_t size, const std::nothrow_t&) noexcept { return port::allocateExcluded(size); }
    static void release(void* block) noexcept { port::releaseExcluded(block, sizeof(T)); }
};

#define QUENDRAX_EXCLUDED_STORAGE(T)                                                           \
    static void* operator new(std::size_t size) { return ExcludedStorage<T>::allocate(size); } \
    static void* operator new(std::size_t size, const std::nothrow_t& n) noexcept {            \
        return ExcludedStorage<T>::allocate(size, n);                                          \
    }                                                                                          \
    static void operator delete(void* block) noexcept { ExcludedStorage<T>::release(block); }  \
    static void operator delete(void* block, const std::nothrow_t&) noexcept { ExcludedStorage<T>::release(block); }

inline constexpr std::size_t kTrackCapacity = 256;

struct TrackSlot {
    std::int32_t length = 0;  // 0..255
    std::uint8_t data[kTrackCapacity] = {};
};

struct CardRecord {
    TrackSlot tracks[3];  // track 1, 2, 3
    QUENDRAX_EXCLUDED_STORAGE(CardRecord)
};

struct Track4Record {
    std::uint8_t data[kTrackCapacity] = {};
    std::int32_t length = 0;  // 0..255
    QUENDRAX_EXCLUDED_STORAGE(Track4Record)
};

}  // namespace quendrax
