// The JNI library's unload: its card memory is wiped and handed back when
// the last reference to the library goes (Java's class loader went, or a
// program's dlclose), not kept in pages of a library that is gone.
#include "native/reader_control.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// At process termination (reserved not null) the other threads have been
// ended wherever they were, perhaps holding a lock: nothing is touched.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) quendrax::releaseLibraryState();
    return TRUE;
}
#else
// Run by dlclose when the last reference goes, and at exit; the reader
// threads' count tells the exit that must leave the state alone.
__attribute__((destructor)) static void releaseAtUnload() { quendrax::releaseLibraryState(); }
#endif
