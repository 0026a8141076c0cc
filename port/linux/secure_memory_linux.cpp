#include <string.h>
#include <sys/mman.h>

#include <cstdint>

#include "port/secure_memory.h"

namespace quendrax::port {

void secureWipe(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0) explicit_bzero(data, size);
}

void* mapExcludedPages(std::size_t size, bool lock, bool& locked) noexcept {
    locked = false;
    // Twice the size, then the ends trimmed: the pool finds a block's chunk
    // by its address, so a chunk starts on a multiple of its size.
    void* raw = mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + size - 1) / size * size;
    if (aligned > start) munmap(raw, aligned - start);
    if (aligned + size < start + 2 * size) munmap(reinterpret_cast<void*>(aligned + size), start + size - aligned);
    void* pages = reinterpret_cast<void*>(aligned);
    // Either may be refused (a kernel without MADV_DONTDUMP,
    // RLIMIT_MEMLOCK): the pages serve all the same.
    (void)madvise(pages, size, MADV_DONTDUMP);
    if (lock) locked = lockExcludedPages(pages, size);
    return pages;
}

bool lockExcludedPages(void* pages, std::size_t size) noexcept { return mlock(pages, size) == 0; }

void unmapExcludedPages(void* pages, std::size_t size, bool locked) noexcept {
    if (locked) (void)munlock(pages, size);
    (void)munmap(pages, size);
}

void excludedPagesReleased() noexcept {}

}  // namespace quendrax::port
