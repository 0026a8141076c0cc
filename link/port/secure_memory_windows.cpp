#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "link/port/secure_memory.h"

namespace quendrax::port {
namespace {

// Windows 10 1709 and later; looked up so that the DLL still loads where
// kernel32 lacks it (older Windows, Wine).
using RegisterExcludedBlock = HRESULT(WINAPI*)(const void*, DWORD);

RegisterExcludedBlock registerExcludedBlock() {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) return nullptr;
    return reinterpret_cast<RegisterExcludedBlock>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "WerRegisterExcludedMemoryBlock")));
}

}  // namespace

void secureWipe(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0) SecureZeroMemory(data, size);
}

void* mapExcludedPages(std::size_t size) noexcept {
    if (size > MAXDWORD) return nullptr;
    void* pages = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (pages == nullptr) return nullptr;
    // Kept out of the crash dumps Windows Error Reporting writes; and out
    // of the page file where the working set allows. Either may fail.
    if (RegisterExcludedBlock exclude = registerExcludedBlock()) (void)exclude(pages, static_cast<DWORD>(size));
    (void)VirtualLock(pages, size);
    return pages;
}

}  // namespace quendrax::port
