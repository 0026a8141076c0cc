// One overlapped transfer at a time on a Windows handle opened with
// FILE_FLAG_OVERLAPPED, with a time limit and an optional stop event. The
// Windows port runs its report writes and reads through this; the Windows
// tests drive the same code with other overlapped handles (named pipes),
// since no reader exists on the build machines.
//
// A transfer is judged by waiting on the channel's event, not by what
// WriteFile/ReadFile return; their result only tells whether anything is
// in flight that has to be cancelled and waited for. Whatever way a
// transfer ends, nothing of it is pending when these functions return, so
// its buffer and the OVERLAPPED may be reused or released.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>

namespace quendrax::port::win {

enum class TransferStatus {
    Done,      // completed without error within the limit
    TimedOut,  // the limit ran out, the transfer failed, the stop event was
               // set, or the channel has no event; abandoned and finished
    Gone,      // the transfer failed with an error of a device that is
               // gone (isDeviceGoneError): returned at once, nothing pending
};

// The errors Windows gives the transfers and HID calls of a device that
// has been removed.
inline bool isDeviceGoneError(DWORD error) {
    constexpr DWORD kNoSuchDevice = 433;  // ERROR_NO_SUCH_DEVICE, missing from mingw's headers
    return error == ERROR_DEVICE_NOT_CONNECTED || error == ERROR_DEVICE_REMOVED || error == kNoSuchDevice ||
           error == ERROR_DEV_NOT_EXIST || error == ERROR_BAD_COMMAND;
}

// The event and OVERLAPPED shared by every transfer of one exchange.
struct OverlappedChannel {
    HANDLE file = INVALID_HANDLE_VALUE;
    HANDLE stop = nullptr;   // manual-reset stop event, or null
    HANDLE event = nullptr;  // null when it could not be created
    OVERLAPPED overlapped{};
};

// Creates the channel's manual-reset event, signalled at first and named
// with the empty string (which Windows treats as no name). Without an
// event every transfer of the channel ends at once with TimedOut.
inline void openChannel(OverlappedChannel& channel, HANDLE file, HANDLE stop) {
    channel.file = file;
    channel.stop = stop;
    channel.event = CreateEventW(nullptr, TRUE, TRUE, L"");
    channel.overlapped = OVERLAPPED{};
    channel.overlapped.hEvent = channel.event;
}

inline void closeChannel(OverlappedChannel& channel) {
    if (channel.event != nullptr) CloseHandle(channel.event);
    channel.event = nullptr;
    channel.overlapped.hEvent = nullptr;
}

inline bool stopIsSet(HANDLE stop) { return stop != nullptr && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0; }

// Waits `ms` milliseconds, or less once `stop` (may be null) is set.
// Returns true when it ended because of the stop event.
inline bool pauseUnlessStopped(DWORD ms, HANDLE stop) {
    if (stop == nullptr) {
        Sleep(ms);
        return false;
    }
    const DWORD r = WaitForSingleObject(stop, ms);
    if (r == WAIT_OBJECT_0) return true;
    // A stop event that cannot be waited on still leaves a pause.
    if (r == WAIT_FAILED) Sleep(ms);
    return false;
}

namespace detail {

// Waits for the channel's event and the stop event together; true only
// when the transfer's event is what ended the wait.
inline bool waitForTransfer(OverlappedChannel& channel, DWORD timeoutMs) {
    if (channel.stop == nullptr) return WaitForSingleObject(channel.event, timeoutMs) == WAIT_OBJECT_0;
    const HANDLE handles[2] = {channel.event, channel.stop};
    return WaitForMultipleObjects(2, handles, FALSE, timeoutMs) == WAIT_OBJECT_0;
}

inline DWORD elapsedSince(ULONGLONG start) {
    const ULONGLONG elapsed = GetTickCount64() - start;
    return elapsed > MAXDWORD ? MAXDWORD : static_cast<DWORD>(elapsed);
}

// Ends a transfer that was started: on a wait that did not end signalled,
// cancels the I/O this thread issued on the file and waits until the
// cancelled transfer has finished (it may still complete normally; it is
// abandoned all the same). A transfer that completed with an error counts
// as a wait that runs out: the rest of the limit is waited for (ended
// early only by the stop event), so a device that fails every transfer at
// once cannot make its caller spin. A device that is gone ends the
// transfer at once: it cannot answer, and its caller waits between its
// searches for it.
inline TransferStatus finishTransfer(OverlappedChannel& channel, bool inFlight, DWORD startError, ULONGLONG start,
                                     DWORD timeoutMs, DWORD& transferred) {
    transferred = 0;
    if (inFlight && waitForTransfer(channel, timeoutMs)) {
        DWORD n = 0;
        if (GetOverlappedResult(channel.file, &channel.overlapped, &n, FALSE)) {
            transferred = n;
            return TransferStatus::Done;
        }
        if (isDeviceGoneError(GetLastError())) return TransferStatus::Gone;
        const DWORD used = elapsedSince(start);
        if (used < timeoutMs) pauseUnlessStopped(timeoutMs - used, channel.stop);
        return TransferStatus::TimedOut;
    }
    if (inFlight) {
        CancelIo(channel.file);
        DWORD n = 0;
        // Returns at once when the transfer had already finished; otherwise
        // blocks on the event until the cancellation has completed it.
        GetOverlappedResult(channel.file, &channel.overlapped, &n, TRUE);
        return TransferStatus::TimedOut;
    }
    // Refused at once: nothing is pending, and as for a transfer that
    // never completes, the whole limit is waited for.
    if (isDeviceGoneError(startError)) return TransferStatus::Gone;
    const DWORD used = elapsedSince(start);
    if (used < timeoutMs) pauseUnlessStopped(timeoutMs - used, channel.stop);
    return TransferStatus::TimedOut;
}

// Resets the event and the OVERLAPPED's status words before a transfer;
// the file offset stays 0. false when there is nothing to judge the
// transfer by (no event) or the stop event is already set.
inline bool prepareTransfer(OverlappedChannel& channel) {
    if (channel.event == nullptr || stopIsSet(channel.stop)) return false;
    ResetEvent(channel.event);
    channel.overlapped.Internal = 0;
    channel.overlapped.InternalHigh = 0;
    return true;
}

// Whether the transfer is in flight; `error` is the start's last error
// when it is not.
inline bool startedOrPending(BOOL result, DWORD& error) {
    error = result ? ERROR_SUCCESS : GetLastError();
    return result || error == ERROR_IO_PENDING;
}

}  // namespace detail

// Writes `length` bytes and waits at most `timeoutMs` for them.
inline TransferStatus writeOverlapped(OverlappedChannel& channel, const void* data, DWORD length, DWORD timeoutMs) {
    if (!detail::prepareTransfer(channel)) return TransferStatus::TimedOut;
    const ULONGLONG start = GetTickCount64();
    const BOOL result = WriteFile(channel.file, data, length, nullptr, &channel.overlapped);
    DWORD error = ERROR_SUCCESS;
    const bool inFlight = detail::startedOrPending(result, error);
    DWORD transferred = 0;
    return detail::finishTransfer(channel, inFlight, error, start, timeoutMs, transferred);
}

// Reads at most `length` bytes into `buffer` and waits at most `timeoutMs`.
// On Done, `transferred` is the count the system reported; bytes past it
// keep their earlier contents.
inline TransferStatus readOverlapped(OverlappedChannel& channel, void* buffer, DWORD length, DWORD timeoutMs,
                                     DWORD& transferred) {
    transferred = 0;
    if (!detail::prepareTransfer(channel)) return TransferStatus::TimedOut;
    const ULONGLONG start = GetTickCount64();
    const BOOL result = ReadFile(channel.file, buffer, length, nullptr, &channel.overlapped);
    DWORD error = ERROR_SUCCESS;
    const bool inFlight = detail::startedOrPending(result, error);
    return detail::finishTransfer(channel, inFlight, error, start, timeoutMs, transferred);
}

}  // namespace quendrax::port::win
