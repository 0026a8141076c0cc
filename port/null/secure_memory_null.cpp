// The null port's side of secure_memory.h: a wipe in portable C++ and no
// dump-excluded pages.
//
// A real port wipes with the platform's own call (explicit_bzero,
// SecureZeroMemory) and maps pages here that it excludes from core and
// crash dumps and locks where it may. Until it does, the pool of
// excluded_pool.cpp has no blocks to give, so no card record can be made
// (a card read is dropped, never kept on ordinary pages); the current card
// then lives on the heap, as on a platform that refuses the exclusion.
#include "port/secure_memory.h"

namespace quendrax::port {

// Stores through a volatile pointer are kept, read again or not.
void secureWipe(void* data, std::size_t size) noexcept {
    auto* p = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; data != nullptr && i < size; ++i) p[i] = 0;
}

void* mapExcludedPages(std::size_t, bool, bool& locked) noexcept {
    locked = false;
    return nullptr;
}
bool lockExcludedPages(void*, std::size_t) noexcept { return false; }
void unmapExcludedPages(void*, std::size_t, bool) noexcept {}
void excludedPagesReleased() noexcept {}

}  // namespace quendrax::port
