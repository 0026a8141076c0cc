// A scripted card reader behind the platform seam, for unit tests of
// discovery, the exchange, the reader loop and open/close.
//
// Time is virtual: pauses and waits advance a clock instead of sleeping,
// and every call is logged with the virtual time it started and ended at.
//
// Devices are listed in enumeration order, mixed with scripted
// enumeration failures. Each device has its report lengths, begin and
// prepare outcomes, a script of write outcomes (empty: every write
// completes) and a script of input reports. A read with an empty script
// behaves as set by setIdleReads():
//   - Silence (the default): the read runs its whole limit on the virtual
//     clock and times out.
//   - Park: on any thread but the one that called reset(), the read parks
//     the real thread, as a silent reader would hold it, until the script
//     grows, the stop signal is raised, or a notice wait on another thread
//     lets the clock run to the read's limit. waitUntilParked() then tells
//     a test that the loop has consumed its script.
//
// waitForNotice() runs on the scheduler's rule (virtual_scheduler.h): it
// never sleeps for real while every other thread is parked in the fake,
// but lets the earliest parked idle read or stuck write that ends before
// its limit end (the loop goes on), or advances the clock to its limit and
// reports false.
//
// Null arguments get what the real ports give them; handles and objects
// the fake never gave out, or that are already released, are faults.
//
// Everything is process-wide. reset() may only be called while no other
// thread uses the fake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "port/hid_port.h"

namespace quendrax::fake {

struct Device {
    std::string path = "/dev/fake";
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    bool openable = true;
    bool idsReadable = true;
    std::uint16_t inputLength = 65;
    std::uint16_t outputLength = 9;
    port::BeginStatus beginStatus = port::BeginStatus::Ok;
    bool prepareSucceeds = true;
    // Listed by enumerations from this one on (counting every
    // beginEnumeration since reset() from 1; 0: from the first): a reader
    // plugged in later, e.g. the same reader back after an unplug.
    std::uint32_t listedFromEnumeration = 0;
    // Once unplugged, beginExchange reports Gone (as on Windows, where the
    // preparsed data of a removed device cannot be had); else it succeeds
    // and the transfers report Gone (as on Linux).
    bool goneAtBegin = false;
};

// Clears devices, scripts, the log, the clock (back to 0) and every
// failure switch; the calling thread becomes the controlling thread.
void reset();

// Appends a device at the next enumeration index; returns its number (0,
// 1, ...), which is also the device argument of the functions below.
int addDevice(const Device& device);
// Appends an enumeration index that reports `status` (Failed or
// DetailFailed) instead of a device.
void addEnumerationFailure(port::EnumStatus status);
// beginEnumeration() returns null while set.
void setEnumerationUnavailable(bool unavailable);
// Changes a device's settings (under the fake's lock).
void modifyDevice(int device, const std::function<void(Device&)>& change);
// Unplugs a device: it is no longer listed, and every handle to it is dead
// for good (transfers report Gone at once, its IDs cannot be read; an
// idle read parked on it ends so). Gone read and write steps
// unplug it too.
void unplug(int device);
bool isUnplugged(int device);
// beginEnumeration() calls since reset().
std::uint32_t enumerations();
// Opens a device without enumerating (not logged); returns its handle.
port::DeviceHandle openDirect(int device);
// The device an open handle belongs to, or -1.
int deviceOf(port::DeviceHandle h);

enum class StepKind {
    Report,             // the bytes below arrive at once
    Silence,            // the wait runs its whole limit on the clock, then times out
    Block,              // the real thread parks until the stop signal is raised
    BlockIgnoringStop,  // parks until releaseBlocked(), stop signal or not
    Gone,               // the device is unplugged now: this read reports
                        // Gone at once, and so does every later transfer
};

struct ReadStep {
    StepKind kind = StepKind::Report;
    std::vector<std::uint8_t> bytes;  // written from buffer byte 0 (the report ID)
    std::size_t transferred = 0;      // what the transfer reports
    // Report: the exchange's stop signal is raised as the report arrives,
    // as by a closer on another thread at that very moment.
    bool raiseStop = false;
    // Report: already delivered and unread when the next command is
    // written (a late answer, a report past a frame's end);
    // discardPendingInput() drops such steps while they head the script.
    // Steps without it arrive after the write, as the command's answer.
    bool pending = false;
    // Report: the device is unplugged right after it has delivered this
    // report (see unplug()).
    bool unplugsAfter = false;
};

// One input report: `bytes` start with the report-ID byte; the transfer
// reports bytes.size() unless `transferred` is given.
ReadStep report(std::vector<std::uint8_t> bytes);
ReadStep report(std::vector<std::uint8_t> bytes, std::size_t transferred);
ReadStep reportThenStop(std::vector<std::uint8_t> bytes);
ReadStep pendingReport(std::vector<std::uint8_t> bytes);
ReadStep reportThenUnplug(std::vector<std::uint8_t> bytes);
ReadStep silence();
ReadStep block();
ReadStep blockIgnoringStop();
ReadStep gone();

void pushRead(const ReadStep& step, int device = 0);
void pushRead(ReadStep&& step, int device = 0);
// Splits a response frame into the device's input reports: report ID 0,
// then inputLength - 1 frame bytes each, the last one zero-padded.
void pushFrame(const std::vector<std::uint8_t>& frame, int device = 0);
// The same, each report marked pending (see ReadStep::pending).
void pushPendingFrame(const std::vector<std::uint8_t>& frame, int device = 0);

// Gone: the device is unplugged at this write (see StepKind::Gone).
enum class WriteOutcome { Done, NeverCompletes, Block, BlockIgnoringStop, Gone };
void pushWrite(WriteOutcome outcome, int device = 0);
// A write stuck in the kernel for `ms` from its start, stop signal or not:
// the thread parks until a notice wait lets the clock reach that time (or
// releaseBlocked()). It then completes, or times out if the stop signal
// was raised meanwhile.
void pushStuckWrite(std::uint32_t ms, int device = 0);

enum class IdleReads { Silence, Park };
void setIdleReads(IdleReads mode);

void failStopSignalCreation(bool fail);
void failNoticeCreation(bool fail);

// Ends BlockIgnoringStop waits: they time out.
void releaseBlocked();

enum class Op {
    BeginEnumeration,
    NextInterface,
    OpenInterface,
    EndEnumeration,
    ReadIds,
    CloseDevice,
    BeginExchange,
    PrepareOutput,
    DiscardInput,
    Write,
    Read,
    Cancel,
    EndExchange,
    Pause,
    CreateStop,
    RaiseStop,
    DestroyStop,
    CreateNotice,
    GiveNotice,
    WaitNotice,
    DestroyNotice,
    // DestroyNotice stays last: callCount() keeps a count per op.
};

struct Call {
    Op op = Op::Pause;
    std::uint64_t at = 0;   // virtual ms when the call started
    std::uint64_t end = 0;  // virtual ms when it returned
    port::DeviceHandle handle = port::kInvalidHandle;
    std::uint32_t index = 0;          // NextInterface/OpenInterface: the enumeration index
    std::uint32_t ms = 0;             // Pause: asked; Write/Read/WaitNotice: the limit
    std::size_t length = 0;           // Write/Read/PrepareOutput: the length given;
                                      // DiscardInput: the reports dropped
    std::vector<std::uint8_t> bytes;  // Write: the report written
    bool ok = false;                  // the call's success (Write/Read: Done; WaitNotice: given)
    bool gone = false;                // Write/Read: reported Gone; BeginExchange: reported Gone
};

std::vector<Call> calls();
std::vector<Call> calls(Op op);
// The reports written, in order.
std::vector<std::vector<std::uint8_t>> writtenReports();
std::uint64_t now();
// Calls of `op` since reset(), counted without copying the log.
std::size_t callCount(Op op);
// Drops the entries logged so far; callCount() goes on counting them. For
// many runs over one reset(), such as a reader loop kept across the
// inputs of a fuzz target: other threads may be parked in the fake, and a
// call in flight whose entry is dropped is logged no further.
void clearLog();

std::size_t openHandleCount();
std::size_t liveEnumerations();
std::size_t liveExchanges();
std::size_t liveStopSignals();
std::size_t liveNotices();
// Reads parked on an empty script; waits parked by Block steps.
std::size_t parkedIdleReads();
std::size_t parkedBlocks();
// Misuses of the seam seen so far (a stale io, a double close, ...).
std::vector<std::string> faults();

// Waits in real time (at most `limitMs`) until `condition` holds; it is
// re-checked after every call into the fake. false if it never held.
bool waitUntil(const std::function<bool()>& condition, std::uint32_t limitMs = 20000);
bool waitUntilParked(std::size_t count = 1);

}  // namespace quendrax::fake
