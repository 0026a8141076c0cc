#include <string.h>
#include <sys/mman.h>

#include "link/port/secure_memory.h"

namespace quendrax::port {

void secureWipe(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0) explicit_bzero(data, size);
}

void* mapExcludedPages(std::size_t size) noexcept {
    void* pages = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) return nullptr;
    // Marked once, for as long as the process lives. Either may be refused
    // (a kernel without MADV_DONTDUMP, RLIMIT_MEMLOCK): the pages serve
    // all the same.
    (void)madvise(pages, size, MADV_DONTDUMP);
    (void)mlock(pages, size);
    return pages;
}

}  // namespace quendrax::port
