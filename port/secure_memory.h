// Card bytes in memory: a wipe the compiler keeps, and storage kept out of
// core and crash dumps for what must stay (the queued records and the
// current card). Linux: explicit_bzero, madvise(MADV_DONTDUMP) and mlock;
// Windows: SecureZeroMemory, WerRegisterExcludedMemoryBlock and VirtualLock.
// Each port links its side (secure_memory_linux.cpp or _windows.cpp, and
// the pool of excluded_pool.cpp over it); the unit tests' fake port has
// one of its own.
//
// Nothing here throws, logs or fails visibly: a lock against swap or a
// dump exclusion the system refuses is simply not had.
#pragma once

#include <cstddef>

namespace quendrax::port {

// Sets `size` bytes at `data` to zero; never optimised away, even when the
// memory is not read again. Null or 0: does nothing.
void secureWipe(void* data, std::size_t size) noexcept;

// Wipes a buffer when the scope that holds it ends, on every way out.
class WipeOnExit {
public:
    WipeOnExit(void* data, std::size_t size) noexcept : data_(data), size_(size) {}
    ~WipeOnExit() { secureWipe(data_, size_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    void* data_;
    std::size_t size_;
};

template <typename T>
void secureWipeObject(T& object) noexcept {
    secureWipe(&object, sizeof object);
}

// A zero-filled block of `size` bytes (at most kLargestExcludedBlock) on
// pages excluded from dumps and, where the process may, locked in memory;
// 16-byte aligned. Null when no such memory can be had, and after
// releaseExcludedPool. Any thread.
inline constexpr std::size_t kLargestExcludedBlock = 16 * 1024;
void* allocateExcluded(std::size_t size) noexcept;

// Wipes the block and keeps it for the next allocateExcluded of the same
// size; the chunk of pages it was carved from is handed back once its
// last block is freed, beyond a few spares. `size` is the one it was
// allocated with. Null, or after releaseExcludedPool: does nothing.
void releaseExcluded(void* block, std::size_t size) noexcept;

// The bytes a block of `size` occupies in its pages.
std::size_t excludedBlockBytes(std::size_t size) noexcept;

// The library's unload: wipes every chunk (the blocks still handed out
// among them), unlocks it and hands it back; allocateExcluded gives null
// from then on. Only where no other thread can use a block any more.
void releaseExcludedPool() noexcept;

// The pool maps its pages in chunks of this size (a multiple of every page
// size in use) and carves them into blocks; a chunk's tail smaller than
// the next block asked for is left unused.
inline constexpr std::size_t kExcludedChunkBytes = 64 * 1024;
// Empty chunks kept for the next burst rather than handed back.
inline constexpr int kSpareChunks = 2;
// The most chunks locked against swap at once (1 MiB, some 1300 queued
// cards): the rest of the process, and other code in it, keeps room under
// RLIMIT_MEMLOCK (Linux) and the working set's minimum (Windows).
inline constexpr int kLockedChunks = 16;

// The platform's side of the pool, called under the pool's lock only.
// `size` bytes (a multiple of kExcludedChunkBytes) of fresh zeroed pages
// aligned to `size`, excluded from dumps; locked as well when `lock` is
// true and the system allows (`locked` says). Null on failure.
void* mapExcludedPages(std::size_t size, bool lock, bool& locked) noexcept;
// Locks pages mapExcludedPages gave; false when the system refuses.
bool lockExcludedPages(void* pages, std::size_t size) noexcept;
// Unlocks (when `locked`) and hands back pages mapExcludedPages gave,
// wiped by the caller.
void unmapExcludedPages(void* pages, std::size_t size, bool locked) noexcept;
// After releaseExcludedPool has handed back every chunk: what the
// platform kept beside them goes too.
void excludedPagesReleased() noexcept;

}  // namespace quendrax::port
