// The stack protector's guard and failure for the DLL. GCC's code for
// -fstack-protector-strong reads __stack_chk_guard and calls
// __stack_chk_fail; mingw-w64's own pair (libssp) seeds the guard through
// ADVAPI32, a DLL the library does not otherwise import. Defined here, the
// linker takes these and leaves libssp out.
// rand_s, declared by stdlib.h on request.
#define _CRT_RAND_S
#include <windows.h>

#include <cstdint>
#include <cstdlib>

extern "C" {
// Not zero before the seeding below: a zero guard would stop string copies
// (the canary's classic low NUL byte is kept by the seeding too).
std::uintptr_t __stack_chk_guard = 0x000aff0d5f3c9a00u;

[[noreturn]] void __stack_chk_fail() {
    // The fast-fail interrupt (FAST_FAIL_STACK_COOKIE_CHECK_FAILURE):
    // ends the process at once, with no handler of the JVM's in the way.
    __asm__ volatile("int $0x29" : : "c"(2));
    TerminateProcess(GetCurrentProcess(), 0xC0000409u);
    __builtin_unreachable();
}
}

namespace {

// Runs before the C++ static constructors (priority 101), while no
// protected frame is live, so none returns through a changed guard; not
// protected itself, as it changes the guard.
__attribute__((constructor(101), no_stack_protector)) void seed_stack_guard() {
    unsigned int low = 0;
    unsigned int high = 0;
    std::uintptr_t guard = 0;
    if (rand_s(&low) == 0 && rand_s(&high) == 0) {
        guard = (static_cast<std::uintptr_t>(high) << 32) | low;
    } else {
        // The cookie of Microsoft's own compiler, from the clock and the ids.
        LARGE_INTEGER counter;
        QueryPerformanceCounter(&counter);
        FILETIME time;
        GetSystemTimeAsFileTime(&time);
        guard = static_cast<std::uintptr_t>(counter.QuadPart) ^
                (static_cast<std::uintptr_t>(time.dwHighDateTime) << 32) ^ time.dwLowDateTime ^
                (static_cast<std::uintptr_t>(GetCurrentProcessId()) << 16) ^ GetCurrentThreadId() ^
                reinterpret_cast<std::uintptr_t>(&guard);
    }
    guard &= ~static_cast<std::uintptr_t>(0xff);
    if (guard == 0) {
        return;
    }
    __stack_chk_guard = guard;
}

}  // namespace
