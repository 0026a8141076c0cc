#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <new>

#include "port/secure_memory.h"

namespace quendrax::port {
namespace {

// Windows 10 1709 and later; looked up so that the DLL still loads where
// kernel32 lacks them (older Windows, Wine).
using ExcludedBlockCall = HRESULT(WINAPI*)(const void*, DWORD);
using UnregisterCall = HRESULT(WINAPI*)(const void*);

FARPROC kernelCall(const char* name) {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    return kernel == nullptr ? nullptr : GetProcAddress(kernel, name);
}

// Windows Error Reporting keeps at most 512 excluded blocks per process,
// so chunks are not registered one by one: they are committed inside
// arenas of address space, each reserved and registered once, and
// decommitted when the pool hands them back. 256 arenas of 16 MiB reach
// 4 GiB of queued records with 256 registrations.
constexpr std::size_t kArenaBytes = 16 * 1024 * 1024;
constexpr int kArenas = 256;
constexpr int kSlots = static_cast<int>(kArenaBytes / kExcludedChunkBytes);

struct Arena {
    unsigned char* base = nullptr;
    bool registered = false;
    int used = 0;
    bool slotUsed[kSlots] = {};
};

// Touched under the pool's lock only; never destroyed.
Arena* arenas() {
    static Arena* const a = new (std::nothrow) Arena[kArenas];
    return a;
}

Arena* arenaWithRoom() {
    Arena* all = arenas();
    if (all == nullptr) return nullptr;
    for (int i = 0; i < kArenas; ++i) {
        Arena& a = all[i];
        if (a.base != nullptr && a.used < kSlots) return &a;
        if (a.base == nullptr) {
            a.base = static_cast<unsigned char*>(VirtualAlloc(nullptr, kArenaBytes, MEM_RESERVE, PAGE_NOACCESS));
            if (a.base == nullptr) return nullptr;
            const auto exclude = reinterpret_cast<ExcludedBlockCall>(
                reinterpret_cast<void*>(kernelCall("WerRegisterExcludedMemoryBlock")));
            a.registered = exclude != nullptr && SUCCEEDED(exclude(a.base, static_cast<DWORD>(kArenaBytes)));
            return &a;
        }
    }
    return nullptr;
}

Arena* arenaOf(const void* pages) {
    Arena* all = arenas();
    const auto at = reinterpret_cast<std::uintptr_t>(pages);
    for (int i = 0; all != nullptr && i < kArenas; ++i) {
        const auto base = reinterpret_cast<std::uintptr_t>(all[i].base);
        if (all[i].base != nullptr && base <= at && at < base + kArenaBytes) return &all[i];
    }
    return nullptr;
}

}  // namespace

void secureWipe(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0) SecureZeroMemory(data, size);
}

void* mapExcludedPages(std::size_t size, bool lock, bool& locked) noexcept {
    locked = false;
    if (size != kExcludedChunkBytes) return nullptr;
    Arena* a = arenaWithRoom();
    if (a == nullptr) return nullptr;
    int slot = 0;
    while (a->slotUsed[slot]) ++slot;
    // Reserved memory starts on the 64 KiB allocation granularity, so each
    // slot is aligned to the chunk's size. Committed pages are zeroed.
    void* pages = VirtualAlloc(a->base + slot * kExcludedChunkBytes, size, MEM_COMMIT, PAGE_READWRITE);
    if (pages == nullptr) return nullptr;
    a->slotUsed[slot] = true;
    ++a->used;
    // Out of the page file where the working set's minimum allows.
    if (lock) locked = lockExcludedPages(pages, size);
    return pages;
}

bool lockExcludedPages(void* pages, std::size_t size) noexcept { return VirtualLock(pages, size) != 0; }

void unmapExcludedPages(void* pages, std::size_t size, bool locked) noexcept {
    if (locked) (void)VirtualUnlock(pages, size);
    (void)VirtualFree(pages, size, MEM_DECOMMIT);
    Arena* a = arenaOf(pages);
    if (a == nullptr) return;
    const auto slot = static_cast<int>((static_cast<unsigned char*>(pages) - a->base) / kExcludedChunkBytes);
    if (a->slotUsed[slot]) {
        a->slotUsed[slot] = false;
        --a->used;
    }
}

void excludedPagesReleased() noexcept {
    Arena* all = arenas();
    const auto unregister =
        reinterpret_cast<UnregisterCall>(reinterpret_cast<void*>(kernelCall("WerUnregisterExcludedMemoryBlock")));
    for (int i = 0; all != nullptr && i < kArenas; ++i) {
        if (all[i].base == nullptr) continue;
        if (all[i].registered && unregister != nullptr) (void)unregister(all[i].base);
        (void)VirtualFree(all[i].base, 0, MEM_RELEASE);
        all[i] = Arena{};
    }
}

}  // namespace quendrax::port
