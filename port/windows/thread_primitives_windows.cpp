// Stop signals and pauses on Windows. A stop signal is a manual-reset
// event, never reset once set: every wait that includes it ends at once.
// CancelIoEx from another thread could only cancel a transfer already
// pending, not a pause or the next wait, so the waits watch the event.
#include <new>

#include "port/windows/overlapped_transfer_windows.h"
#include "port/windows/stop_event_windows.h"

namespace quendrax::port {

struct StopSignal {
    HANDLE event = nullptr;
};

HANDLE win::stopEventOf(const StopSignal* s) { return s != nullptr ? s->event : nullptr; }

StopSignal* createStopSignal() {
    const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) return nullptr;
    auto* s = new (std::nothrow) StopSignal;
    if (s == nullptr) {
        CloseHandle(event);
        return nullptr;
    }
    s->event = event;
    return s;
}

void raiseStopSignal(StopSignal* s) {
    if (s != nullptr) SetEvent(s->event);
}

bool stopRaised(const StopSignal* s) { return s != nullptr && win::stopIsSet(s->event); }

void destroyStopSignal(StopSignal* s) {
    if (s == nullptr) return;
    CloseHandle(s->event);
    delete s;
}

void pause(std::uint32_t ms, StopSignal* stop) { win::pauseUnlessStopped(ms, win::stopEventOf(stop)); }

namespace {
thread_local HMODULE tPinned = nullptr;
}  // namespace

void pinLibraryForThisThread() {
    HMODULE module = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&pinLibraryForThisThread),
                           &module) &&
        module != GetModuleHandleW(nullptr)) {
        tPinned = module;
    } else if (module != nullptr) {
        FreeLibrary(module);  // a program, not a library
    }
}

void endPinnedThread() {
    const HMODULE module = tPinned;
    tPinned = nullptr;
    if (module != nullptr) FreeLibraryAndExitThread(module, 0);
}

void unpinLibraryForThisThread() {
    const HMODULE module = tPinned;
    tPinned = nullptr;
    if (module != nullptr) FreeLibrary(module);
}

// Each pin is the thread's own module reference: nothing process-wide to give back.
void releaseLibraryPins() {}

}  // namespace quendrax::port
