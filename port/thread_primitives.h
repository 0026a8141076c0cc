// The thread primitives the reader loop and closing need: a stop signal
// per reader loop, a pause that a stop signal cuts short, and a one-shot
// notice between the reader thread and the closer. Plain functions chosen
// at link time, as the HID seam beside it (hid_port.h): each real port
// has its own stop signal and pause; the notice, which needs nothing but
// the standard library, is shared by the real ports (notice_std.cpp); the
// tests' fake port runs all of them on its virtual clock.
//
// Threads: raiseStopSignal() and stopRaised() may be called from any
// thread while another waits or pauses on the same signal; giveNotice()
// and waitForNotice() are meant for two different threads. create and
// destroy run where nothing else can use the object.
#pragma once

#include <cstdint>

namespace quendrax::port {

// ------------------------------------------------------------- stop signals

// Once raised, every wait and pause given this signal ends at once,
// including one already in progress on another thread. Never lowered.
struct StopSignal;

// A lowered signal, or null when the platform refuses one (out of
// descriptors or handles); nothing is left behind then.
StopSignal* createStopSignal();
// Raises the signal and wakes everything waiting on it. Raising it again
// is harmless. Null: does nothing.
void raiseStopSignal(StopSignal* s);
// true once raised. Null: false (no signal is never raised).
bool stopRaised(const StopSignal* s);
// Releases the signal; no thread may still wait on it. Null: does nothing.
void destroyStopSignal(StopSignal* s);

// Pauses `ms` milliseconds, or returns as soon as `stop` is raised (at
// once if it already is). Null `stop`: the whole pause.
void pause(std::uint32_t ms, StopSignal* stop);

// ------------------------------------------------------------------ notices

// One thread gives it, another waits for it with a limit: the reader
// thread gives it as its last act, CloseMSRUsb waits for it.
struct Notice;

// A notice not yet given, or null when it cannot be created.
Notice* createNotice();
// Gives the notice and wakes its waiter; giving it twice is harmless.
// Null: does nothing.
void giveNotice(Notice* n);
// true when the notice was given, at once or within `timeoutMs`; false
// when the limit ran out. Null: false at once.
bool waitForNotice(Notice* n, std::uint32_t timeoutMs);
// Releases the notice; no thread may still give or wait for it. Null:
// does nothing.
void destroyNotice(Notice* n);

// ----------------------------------------------------------- library pins

// Java unloads a native library with its class loader; a reader thread
// that a close let go (a write held in the kernel) may still be running
// then, and must never wake in unmapped code. So every reader thread pins
// the library it runs in for as long as it lives.
//
// At the thread's start: takes a reference of the thread's own on the
// library (Linux: dlopen of the library's own path, released by glibc
// after the thread has left the library's code, so that a library whose
// last reference this was is unmapped then and a later load starts
// fresh; Windows: GetModuleHandleExW from an address inside it). A
// program, not a library, has nothing to pin.
void pinLibraryForThisThread();
// The last act of a thread that may be the library's last user (one that
// was let go): releases the pin in a way that never returns into the
// library (Windows: FreeLibraryAndExitThread; the thread ends here). On
// Linux it returns, and the pin goes with the thread.
void endPinnedThread();
// The last act of a thread that a caller inside the library joins:
// releases the pin and returns (the joiner keeps the library loaded).
void unpinLibraryForThisThread();
// The library's unload, once no reader thread lives: gives back what the
// pins took of the process (Linux: the thread-specific key, of which a
// process has some 1,000), so that loads without end each get their own.
void releaseLibraryPins();

}  // namespace quendrax::port
