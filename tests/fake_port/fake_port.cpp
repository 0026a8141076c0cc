// The fake port's emulation: every primitive of port/hid_port.h and
// port/thread_primitives.h over the scripted reader that
// fake_port_script.cpp sets up, each call logged (fake_port_log.cpp), on
// the virtual time of virtual_scheduler.h. See fake_port.h for the model.
//
// Null arguments are handled as the real ports handle them; a pointer or
// handle the fake never gave out, or one already released, is a fault.
#include "tests/fake_port/fake_port.h"

#include <algorithm>
#include <cstring>

#include "tests/fake_port/fake_port_state.h"

namespace quendrax::fake {
namespace {

// Takes no lock itself, unlike port::stopRaised, so it is for code that already runs inside a
// LoggedCall. A null signal counts as not raised, which lets exchanges and pauses run without one.
bool stopRaisedLocked(const port::StopSignal* stop) { return stop != nullptr && stop->raised; }

// A known io, or null; a null io is the caller's to handle as the seam
// says, an unknown one is a fault.
port::ExchangeIo* knownIo(LoggedCall& c, port::ExchangeIo* io, const char* what) {
    if (io == nullptr) return nullptr;
    if (c.s.exchanges.count(io) == 0) {
        c.fault(std::string(what) + " on an exchange that is not open");
        return nullptr;
    }
    return io;
}

// A known stop signal (null allowed); an unknown one is a fault.
bool knownStop(LoggedCall& c, const port::StopSignal* stop, const char* what) {
    // The cast is there only for the lookup, since the set is keyed by non-const pointers; the
    // signal is not changed through it.
    if (stop == nullptr || c.s.stops.count(const_cast<port::StopSignal*>(stop)) != 0) return true;
    c.fault(std::string(what) + " with a signal that does not exist");
    return false;
}

// The open device behind a handle; -1 (and a fault for a handle that looks
// valid but was never opened or is closed) otherwise.
int deviceOfHandle(LoggedCall& c, port::DeviceHandle h, const char* what) {
    // An invalid handle is quietly turned into -1, because the caller may pass on the result of a
    // failed open. Only a handle that looks valid and is not in openHandles is a misuse.
    if (!port::isValidHandle(h)) return -1;
    auto it = c.s.openHandles.find(h);
    if (it == c.s.openHandles.end()) {
        c.fault(std::string(what) + " on a handle that is not open");
        return -1;
    }
    return it->second;
}

// Fills the Park from the exchange so that others can find the wait: raiseStopSignal matches it by
// stop, endExchange by stop and device. The deadline counts only with timed set. Nothing is
// returned, so a caller that cares why the wait ended must look at the state again afterwards.
void parkTransfer(LoggedCall& c, Park::Kind kind, port::ExchangeIo* io, std::uint64_t deadline = 0,
                  bool timed = false) {
    Park park;
    park.kind = kind;
    park.stop = io->stop;
    park.device = io->device;
    park.deadline = deadline;
    park.timed = timed;
    c.sched.park(c.lock, park);
}

}  // namespace
}  // namespace quendrax::fake

namespace quendrax::port {

using fake::LoggedCall;
using fake::Op;
using fake::Park;

Enumeration* beginEnumeration() {
    LoggedCall c(Op::BeginEnumeration);
    // Counted before the unavailable check, so an enumeration that fails still moves
    // listedFromEnumeration along. With that field at 3, calls 1 and 2 leave the device out and
    // call 3 lists it; 0 never leaves it out.
    const std::uint32_t number = ++c.s.enumerationCount;
    if (c.s.enumerationUnavailable) return nullptr;
    Enumeration* e = new Enumeration;
    // Unplugged devices and those not plugged in yet are not listed.
    for (std::size_t i = 0; i < c.s.entries.size(); ++i) {
        const int device = c.s.entries[i].device;
        // An entry with a negative device number stands for no device, so neither test applies and
        // it is always listed; nextInterface then reports its scripted status.
        if (device >= 0) {
            const fake::DeviceState& d = c.s.devices[static_cast<std::size_t>(device)];
            if (d.unplugged || number < d.config.listedFromEnumeration) continue;
        }
        // Positions in entries are kept, so indices close up over skipped devices: with entry 0 of
        // three unplugged, index 0 reaches entry 1. The list is fixed here; a device unplugged
        // later stays in this enumeration.
        e->listed.push_back(i);
    }
    c.s.enumerations.insert(e);
    c.finish(true);
    return e;
}

EnumStatus nextInterface(Enumeration* e, std::uint32_t index) {
    LoggedCall c(Op::NextInterface);
    c.call().index = index;
    if (e == nullptr) return EnumStatus::Failed;
    if (c.s.enumerations.count(e) == 0) {
        c.fault("nextInterface on an enumeration that is not open");
        return EnumStatus::Failed;
    }
    // Repeating an index is a fault as well as going back; skipping ahead is not. The call still
    // goes on and answers for the index given.
    if (static_cast<std::int64_t>(index) <= e->lastIndex) c.fault("nextInterface index not increasing");
    e->lastIndex = index;
    // Dropped before the outcome is known, so that after NoMore or a failed entry no path from an
    // earlier index can be opened.
    e->pathHeld = false;
    if (index >= e->listed.size()) return EnumStatus::NoMore;
    const fake::EnumEntry& entry = c.s.entries[e->listed[index]];
    if (entry.status == EnumStatus::Found) {
        e->current = e->listed[index];
        e->pathHeld = true;
        c.finish(true);
    }
    return entry.status;
}

DeviceHandle openCurrentInterface(Enumeration* e) {
    LoggedCall c(Op::OpenInterface);
    if (e == nullptr) return kInvalidHandle;
    c.call().index = static_cast<std::uint32_t>(e->lastIndex);
    if (c.s.enumerations.count(e) == 0 || !e->pathHeld) {
        c.fault("openCurrentInterface without a path found");
        return kInvalidHandle;
    }
    // One found path allows one open attempt, whether or not it succeeds. A second attempt needs
    // another nextInterface that returns Found, or it is a fault.
    e->pathHeld = false;
    const int device = c.s.entries[e->current].device;
    if (!c.s.devices[static_cast<std::size_t>(device)].config.openable) return kInvalidHandle;
    // Handles count up instead of being reused on close, so a stale handle is caught as not open
    // rather than reaching a device opened later.
    const DeviceHandle h = c.s.nextHandle++;
    c.s.openHandles[h] = device;
    c.call().handle = h;
    c.finish(true);
    return h;
}

void endEnumeration(Enumeration* e) {
    LoggedCall c(Op::EndEnumeration);
    if (e == nullptr) return;
    if (c.s.enumerations.erase(e) == 0) {
        c.fault("endEnumeration on an enumeration that is not open");
        return;
    }
    delete e;
}

// On an unplugged device the handle stays open but its IDs cannot be read, so the caller must
// still close it. Both outputs are left untouched on every failure.
bool readDeviceIds(DeviceHandle h, std::uint16_t& vendorId, std::uint16_t& productId) {
    LoggedCall c(Op::ReadIds, h);
    const int device = fake::deviceOfHandle(c, h, "readDeviceIds");
    if (device < 0) return false;
    const fake::Device& d = c.s.devices[static_cast<std::size_t>(device)].config;
    if (!d.idsReadable || c.s.devices[static_cast<std::size_t>(device)].unplugged) return false;
    vendorId = d.vendorId;
    productId = d.productId;
    c.finish(true);
    return true;
}

void closeDevice(DeviceHandle h) {
    LoggedCall c(Op::CloseDevice, h);
    if (fake::deviceOfHandle(c, h, "closeDevice") < 0) return;
    c.s.openHandles.erase(h);
    c.finish(true);
}

StopSignal* createStopSignal() {
    LoggedCall c(Op::CreateStop);
    if (c.s.failStop) return nullptr;
    StopSignal* signal = new StopSignal;
    c.s.stops.insert(signal);
    c.finish(true);
    return signal;
}

// Sets the flag first, then releases the waits that use this signal, so that a woken transfer
// finds it raised. Stuck waits are passed over: they model a call the signal cannot interrupt, and
// runWrite looks at the flag once such a wait ends.
void raiseStopSignal(StopSignal* signal) {
    LoggedCall c(Op::RaiseStop);
    if (signal == nullptr || !fake::knownStop(c, signal, "raiseStopSignal")) return;
    signal->raised = true;
    c.sched.releaseWhere([signal](const Park& p) { return p.stop == signal && p.kind != Park::Kind::Stuck; }, true);
    c.finish(true);
}

// Makes no LoggedCall, so polling the flag adds nothing to the log. An unknown signal reads as
// raised, which lets a loop that runs until the stop come to an end after the fault.
bool stopRaised(const StopSignal* signal) {
    std::unique_lock<std::mutex> lock = fake::scheduler().enter();
    if (signal == nullptr) return false;
    if (fake::state().stops.count(const_cast<StopSignal*>(signal)) == 0) {
        fake::scheduler().fault("stopRaised on a signal that does not exist");
        return true;
    }
    return signal->raised;
}

void destroyStopSignal(StopSignal* signal) {
    LoggedCall c(Op::DestroyStop);
    if (signal == nullptr) return;
    if (c.s.stops.erase(signal) == 0) {
        c.fault("destroyStopSignal on a signal that does not exist");
        return;
    }
    // A parked transfer reads its signal again after waking, so the signal has to outlive every
    // wait that refers to it. The check covers stuck waits too, which raising the signal does not
    // end.
    if (c.sched.anyParked([signal](const Park& p) { return p.stop == signal; }))
        c.fault("stop signal destroyed while a wait uses it");
    delete signal;
}

// The signal is looked at once, before the clock moves; a pause is either skipped or run whole.
// Asked for 500 ms at time 1000, it moves the clock to 1500 and logs success, or with the signal
// raised leaves it at 1000 and logs ok as false.
void pause(std::uint32_t ms, StopSignal* stop) {
    LoggedCall c(Op::Pause);
    c.call().ms = ms;
    fake::knownStop(c, stop, "pause");
    const bool cut = fake::stopRaisedLocked(stop);
    if (!cut) c.sched.advance(ms);
    c.finish(!cut);
}

// Tests link the library into a program: there is nothing to pin.
void pinLibraryForThisThread() {}
void endPinnedThread() {}
void unpinLibraryForThisThread() {}
void releaseLibraryPins() {}

Notice* createNotice() {
    LoggedCall c(Op::CreateNotice);
    if (c.s.failNotice) return nullptr;
    Notice* n = new Notice;
    c.s.notices.insert(n);
    c.finish(true);
    return n;
}

void giveNotice(Notice* n) {
    LoggedCall c(Op::GiveNotice);
    if (n == nullptr) return;
    if (c.s.notices.count(n) == 0) {
        c.fault("giveNotice on a notice that does not exist");
        return;
    }
    // The flag stays set, and waitForNotice only reads it, so a notice given before the wait
    // begins is not lost and a second wait on it also succeeds.
    n->given = true;
    c.finish(true);
}

bool waitForNotice(Notice* n, std::uint32_t timeoutMs) {
    LoggedCall c(Op::WaitNotice);
    c.call().ms = timeoutMs;
    if (n == nullptr) return false;
    if (c.s.notices.count(n) == 0) {
        c.fault("waitForNotice on a notice that does not exist");
        return false;
    }
    // The limit is passed as an absolute virtual time: a wait of 3500 ms begun at 2000 runs out at
    // 5500. A write stuck until 5000 therefore ends first, and its thread may still give the
    // notice in time.
    const bool given = c.sched.waitVirtual(
        c.lock, [n] { return n->given; }, c.sched.now() + timeoutMs);
    c.finish(given);
    return given;
}

void destroyNotice(Notice* n) {
    LoggedCall c(Op::DestroyNotice);
    if (n == nullptr) return;
    if (c.s.notices.erase(n) == 0) {
        c.fault("destroyNotice on a notice that does not exist");
        return;
    }
    delete n;
}

// io is cleared first, so each failing return leaves it null, while lengths is written only on
// success. The exchange keeps the stop pointer without owning it: the caller must keep the signal
// alive until endExchange.
BeginStatus beginExchange(DeviceHandle h, StopSignal* stop, ExchangeIo*& io, ReportLengths& lengths) {
    LoggedCall c(Op::BeginExchange, h);
    io = nullptr;
    const int device = fake::deviceOfHandle(c, h, "beginExchange");
    if (device < 0) return BeginStatus::PreparsedFailed;
    fake::knownStop(c, stop, "beginExchange");
    const fake::Device& d = c.s.devices[static_cast<std::size_t>(device)].config;
    // Tested ahead of the scripted beginStatus, so Gone wins when both apply. Without goneAtBegin
    // an unplugged device can still begin an exchange, and its first transfer reports Gone.
    if (c.s.devices[static_cast<std::size_t>(device)].unplugged && d.goneAtBegin) {
        c.call().gone = true;
        return BeginStatus::Gone;
    }
    if (d.beginStatus != BeginStatus::Ok) return d.beginStatus;
    io = new ExchangeIo{h, device, stop};
    c.s.exchanges.insert(io);
    lengths.input = d.inputLength;
    lengths.output = d.outputLength;
    c.finish(true);
    return BeginStatus::Ok;
}

bool prepareOutputReport(ExchangeIo* io, std::uint8_t* report, std::size_t length) {
    LoggedCall c(Op::PrepareOutput, io != nullptr ? io->handle : kInvalidHandle);
    c.call().length = length;
    if (fake::knownIo(c, io, "prepareOutputReport") == nullptr || report == nullptr) return false;
    const bool ok = c.s.devices[static_cast<std::size_t>(io->device)].config.prepareSucceeds;
    c.finish(ok);
    return ok;
}

void discardPendingInput(ExchangeIo* io) {
    LoggedCall c(Op::DiscardInput, io != nullptr ? io->handle : kInvalidHandle);
    if (fake::knownIo(c, io, "discardPendingInput") == nullptr) return;
    std::deque<fake::ReadStep>& reads = c.s.devices[static_cast<std::size_t>(io->device)].reads;
    std::size_t dropped = 0;
    // Stops at the first step that is not a pending report, because later steps belong to the
    // answer still to come. For pending, pending, ordinary, pending it drops two and logs 2; the
    // last one stays behind the ordinary report.
    while (!reads.empty() && reads.front().kind == fake::StepKind::Report && reads.front().pending) {
        reads.pop_front();
        ++dropped;
    }
    c.call().length = dropped;
    c.finish(true);
}

namespace {

// A transfer on an unplugged device reports Gone at once, as the real
// ports do: a device that is gone cannot answer.
WaitStatus goneTransfer(LoggedCall& c, ExchangeIo* io, std::uint32_t) {
    // Serves both a device already unplugged and a scripted Gone step; setting the flag makes the
    // latter lasting, so later transfers and enumerations see the loss too. The limit is ignored
    // and the clock does not move.
    c.s.devices[static_cast<std::size_t>(io->device)].unplugged = true;
    return WaitStatus::Gone;
}

// The scripted write outcome's effect.
WaitStatus runWrite(LoggedCall& c, ExchangeIo* io, std::uint32_t timeoutMs) {
    fake::DeviceState& d = c.s.devices[static_cast<std::size_t>(io->device)];
    // Comes before the script is touched, so a write to a device that is gone uses up no step.
    if (d.unplugged) return goneTransfer(c, io, timeoutMs);
    fake::WriteStep step;
    if (!d.writes.empty()) {
        step = d.writes.front();
        d.writes.pop_front();
    }
    switch (step.outcome) {
        case fake::WriteOutcome::Done:
            return WaitStatus::Done;
        case fake::WriteOutcome::NeverCompletes:
            c.sched.advance(timeoutMs);
            return WaitStatus::TimedOut;
        case fake::WriteOutcome::Block:
            fake::parkTransfer(c, Park::Kind::Block, io);
            return WaitStatus::TimedOut;
        case fake::WriteOutcome::BlockIgnoringStop:
            // Without a duration there is no deadline, and the wait lasts until releaseBlocked().
            if (step.stuckMs == 0) {
                fake::parkTransfer(c, Park::Kind::Stuck, io);
                return WaitStatus::TimedOut;
            }
            // The write's own limit plays no part here: started at 1000 with stuckMs 4000 and a
            // limit of 1000, it still ends at 5000. The signal is read only after the wait, so a
            // stop raised at any point in between turns Done into TimedOut.
            fake::parkTransfer(c, Park::Kind::Stuck, io, c.sched.now() + step.stuckMs, true);
            return fake::stopRaisedLocked(io->stop) ? WaitStatus::TimedOut : WaitStatus::Done;
        case fake::WriteOutcome::Gone:
            return goneTransfer(c, io, timeoutMs);
    }
    return WaitStatus::TimedOut;
}

// The next scripted read step's effect.
WaitStatus runRead(LoggedCall& c, ExchangeIo* io, std::uint8_t* buffer, std::size_t length, std::uint32_t timeoutMs,
                   std::size_t& transferred) {
    const std::size_t device = static_cast<std::size_t>(io->device);
    // Fixed once for the whole read, so being woken and parked again does not grant a fresh limit.
    const std::uint64_t idleDeadline = c.sched.now() + timeoutMs;
    for (;;) {
        // Checked in every round and before the script, so a read under a raised signal takes no
        // time and leaves the next step for a later read.
        if (fake::stopRaisedLocked(io->stop)) return WaitStatus::TimedOut;
        fake::DeviceState& d = c.s.devices[device];
        if (d.unplugged) return goneTransfer(c, io, timeoutMs);
        if (d.reads.empty()) {
            // The controlling thread never parks here, since it may be the one that has to grow
            // the script; for it an empty script is plain silence.
            if (c.s.idleReads == fake::IdleReads::Park && !c.sched.isController()) {
                Park park;
                park.kind = Park::Kind::Idle;
                park.stop = io->stop;
                park.device = io->device;
                park.deadline = idleDeadline;
                c.sched.park(c.lock, park);
                // Any other wake goes round the loop again, which sorts out the cause: a raised
                // signal, an unplugged device or a new step.
                if (park.timedOut) return WaitStatus::TimedOut;
                continue;  // the script grew
            }
            c.sched.advance(timeoutMs);
            return WaitStatus::TimedOut;
        }
        // Copied and removed before it is acted on, because a parked step gives up the lock and
        // other threads may change the script meanwhile.
        const fake::ReadStep step = d.reads.front();
        d.reads.pop_front();
        switch (step.kind) {
            case fake::StepKind::Report:
                if (step.bytes.size() > length) c.fault("scripted report longer than the read");
                // An empty report is skipped because memcpy must not be given a null source, even
                // for zero bytes. The copy is cut to the caller's length, so a 65-byte report read
                // with length 64 is a fault but stays inside the buffer.
                if (!step.bytes.empty()) std::memcpy(buffer, step.bytes.data(), std::min(step.bytes.size(), length));
                // Scripted apart from the bytes: a step with 65 bytes and transferred 10 fills 65
                // bytes of the buffer yet reports 10, as a short transfer would.
                transferred = std::min(step.transferred, length);
                // Set directly, so no RaiseStop call is logged. This read still returns Done with
                // its report; the exchange's next transfer is the one that sees the stop.
                if (step.raiseStop && io->stop != nullptr) io->stop->raised = true;
                if (step.unplugsAfter) d.unplugged = true;
                return WaitStatus::Done;
            case fake::StepKind::Silence:
                c.sched.advance(timeoutMs);
                return WaitStatus::TimedOut;
            case fake::StepKind::Block:
                fake::parkTransfer(c, Park::Kind::Block, io);
                return WaitStatus::TimedOut;
            case fake::StepKind::BlockIgnoringStop:
                fake::parkTransfer(c, Park::Kind::Stuck, io);
                return WaitStatus::TimedOut;
            case fake::StepKind::Gone:
                return goneTransfer(c, io, timeoutMs);
        }
        // Each listed kind returns from the switch, so the loop repeats only after an idle park.
        return WaitStatus::TimedOut;
    }
}

// Logs the transfer's end; one that did not complete was abandoned, as
// the real ports do.
WaitStatus endTransfer(LoggedCall& c, ExchangeIo* io, WaitStatus status) {
    // The transfer is finished before the cancel is logged, so a timed-out or gone write shows as
    // Write followed by Cancel, and a completed one as Write alone. A call refused by knownIo
    // never gets here and logs no Cancel.
    c.call().gone = status == WaitStatus::Gone;
    c.finish(status == WaitStatus::Done);
    if (status != WaitStatus::Done) fake::logCancel(c, io->handle);
    return status;
}

}  // namespace

void pauseInExchange(ExchangeIo* io, std::uint32_t ms) {
    // Handed over before a LoggedCall exists here: pause() makes its own, and a second one inside
    // the first would try to take the same non-recursive lock again.
    if (io == nullptr) {
        pause(ms, nullptr);
        return;
    }
    LoggedCall c(Op::Pause, io->handle);
    c.call().ms = ms;
    if (fake::knownIo(c, io, "pauseInExchange") == nullptr) return;
    const bool cut = fake::stopRaisedLocked(io->stop);
    if (!cut) c.sched.advance(ms);
    c.finish(!cut);
}

WaitStatus writeReport(ExchangeIo* io, const std::uint8_t* report, std::size_t length, std::uint32_t timeoutMs) {
    LoggedCall c(Op::Write, io != nullptr ? io->handle : kInvalidHandle);
    c.call().ms = timeoutMs;
    c.call().length = length;
    // Recorded before any check, so writes that are refused, time out or find the device gone also
    // appear in the log with their bytes.
    if (report != nullptr) c.call().bytes.assign(report, report + length);
    if (fake::knownIo(c, io, "writeReport") == nullptr) return WaitStatus::TimedOut;
    if (length != c.s.devices[static_cast<std::size_t>(io->device)].config.outputLength)
        c.fault("writeReport of a length other than the output report's");
    // With the signal already raised the write is abandoned without using a script step or moving
    // the clock.
    const WaitStatus status = fake::stopRaisedLocked(io->stop) ? WaitStatus::TimedOut : runWrite(c, io, timeoutMs);
    return endTransfer(c, io, status);
}

WaitStatus readReport(ExchangeIo* io, std::uint8_t* buffer, std::size_t length, std::uint32_t timeoutMs,
                      std::size_t& transferred) {
    LoggedCall c(Op::Read, io != nullptr ? io->handle : kInvalidHandle);
    c.call().ms = timeoutMs;
    c.call().length = length;
    if (fake::knownIo(c, io, "readReport") == nullptr) return WaitStatus::TimedOut;
    // Shorter reads are allowed, whereas writeReport demands the exact length. The stop signal is
    // not tested here because runRead does so first.
    if (length > c.s.devices[static_cast<std::size_t>(io->device)].config.inputLength)
        c.fault("readReport longer than the input report");
    return endTransfer(c, io, runRead(c, io, buffer, length, timeoutMs, transferred));
}

void endExchange(ExchangeIo* io) {
    LoggedCall c(Op::EndExchange, io != nullptr ? io->handle : kInvalidHandle);
    if (fake::knownIo(c, io, "endExchange") == nullptr) return;
    // Stop and device must both match, so exchanges on different devices may share one signal. The
    // check precedes the delete because a waiting transfer still uses io when it wakes. The handle
    // and the signal are left for the caller to release.
    if (c.sched.anyParked([io](const Park& p) { return p.stop == io->stop && p.device == io->device; }))
        c.fault("endExchange while a transfer waits");
    c.s.exchanges.erase(io);
    delete io;
}

}  // namespace quendrax::port
