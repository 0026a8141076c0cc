// The fake port: every primitive of link/port/hid_port.h and
// link/port/thread_primitives.h over a scripted reader, on the virtual
// time of virtual_scheduler.h. See fake_port.h for the model.
//
// Null arguments are handled as the real ports handle them; a pointer or
// handle the fake never gave out, or one already released, is a fault.
#include "tests/fake_port/fake_port.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "tests/fake_port/virtual_scheduler.h"

namespace quendrax::port {

struct Enumeration {
    std::vector<std::size_t> listed;  // the entries this enumeration sees, in order
    std::int64_t lastIndex = -1;
    std::size_t current = 0;          // an entry
    bool pathHeld = false;
};

struct StopSignal {
    bool raised = false;
};

struct Notice {
    bool given = false;
};

struct ExchangeIo {
    DeviceHandle handle = kInvalidHandle;
    int device = -1;
    StopSignal* stop = nullptr;
};

}  // namespace quendrax::port

namespace quendrax::fake {
namespace {

struct EnumEntry {
    port::EnumStatus status = port::EnumStatus::Found;
    int device = -1;
};

struct WriteStep {
    WriteOutcome outcome = WriteOutcome::Done;
    std::uint32_t stuckMs = 0;  // a stuck write: how long the kernel holds it
};

constexpr std::size_t kOpCount = static_cast<std::size_t>(Op::DestroyNotice) + 1;

struct DeviceState {
    Device config;
    std::deque<ReadStep> reads;
    std::deque<WriteStep> writes;
    bool unplugged = false;
};

// The scripted side; guarded by the scheduler's lock.
struct State {
    std::vector<EnumEntry> entries;
    std::vector<DeviceState> devices;
    bool enumerationUnavailable = false;
    std::uint32_t enumerationCount = 0;
    bool failStop = false;
    bool failNotice = false;
    IdleReads idleReads = IdleReads::Silence;

    // Handles are never reused, not even across reset(), so a stale handle
    // is always recognised.
    port::DeviceHandle nextHandle = 0x1000;
    std::map<port::DeviceHandle, int> openHandles;
    std::set<port::Enumeration*> enumerations;
    std::set<port::ExchangeIo*> exchanges;
    std::set<port::StopSignal*> stops;
    std::set<port::Notice*> notices;

    std::vector<Call> log;
    // Entries clearLog() dropped: log[0] is call number logDropped.
    std::size_t logDropped = 0;
    // Calls of each op since reset(), dropped entries included.
    std::array<std::size_t, kOpCount> opCounts{};
};

State& state() {
    static State* const s = new State;
    return *s;
}

// Appends a call to the log and counts it; returns its call number.
std::size_t appendCall(State& s, Call&& c) {
    ++s.opCounts[static_cast<std::size_t>(c.op)];
    s.log.push_back(std::move(c));
    return s.logDropped + s.log.size() - 1;
}

// Runs `fn(State&)` under the fake's lock.
template <typename Fn>
auto locked(Fn&& fn) {
    std::unique_lock<std::mutex> lock = scheduler().enter();
    return fn(state());
}

// One seam call: holds the fake's lock for its duration and logs the call
// at entry. finish() stamps its end time and outcome; a call that never
// finishes ended where it started, unsuccessfully.
class LoggedCall {
public:
    explicit LoggedCall(Op op, port::DeviceHandle handle = port::kInvalidHandle)
        : lock(scheduler().enter()), s(state()), sched(scheduler()) {
        Call c;
        c.op = op;
        c.handle = handle;
        c.at = sched.now();
        c.end = sched.now();
        number_ = appendCall(s, std::move(c));
        sched.changed();
    }
    LoggedCall(const LoggedCall&) = delete;
    LoggedCall& operator=(const LoggedCall&) = delete;

    // The log may grow while this call parks: reach the entry by its
    // number. One that clearLog() dropped meanwhile is written to a copy of
    // its own that nobody reads.
    Call& call() { return number_ >= s.logDropped ? s.log[number_ - s.logDropped] : dropped_; }

    void finish(bool ok) {
        call().end = sched.now();
        call().ok = ok;
        sched.changed();
    }

    void fault(const std::string& what) { sched.fault(what); }

    std::unique_lock<std::mutex> lock;
    State& s;
    Scheduler& sched;

private:
    std::size_t number_ = 0;
    Call dropped_;
};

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
    if (stop == nullptr || c.s.stops.count(const_cast<port::StopSignal*>(stop)) != 0) return true;
    c.fault(std::string(what) + " with a signal that does not exist");
    return false;
}

// The open device behind a handle; -1 (and a fault for a handle that looks
// valid but was never opened or is closed) otherwise.
int deviceOfHandle(LoggedCall& c, port::DeviceHandle h, const char* what) {
    if (!port::isValidHandle(h)) return -1;
    auto it = c.s.openHandles.find(h);
    if (it == c.s.openHandles.end()) {
        c.fault(std::string(what) + " on a handle that is not open");
        return -1;
    }
    return it->second;
}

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

// Ends a transfer that did not complete: abandoned, as the real ports do.
void logCancel(LoggedCall& c, port::DeviceHandle h) {
    Call cancel;
    cancel.op = Op::Cancel;
    cancel.handle = h;
    cancel.ok = true;
    cancel.at = cancel.end = c.sched.now();
    appendCall(c.s, std::move(cancel));
    c.sched.changed();
}

void pushFrameReports(const std::vector<std::uint8_t>& frame, int device, bool pending) {
    const std::size_t inputLength =
        locked([device](State& s) { return s.devices.at(static_cast<std::size_t>(device)).config.inputLength; });
    if (inputLength < 2) {
        locked([](State&) {
            scheduler().fault("pushFrame for a device whose reports carry no frame bytes");
            return 0;
        });
        return;
    }
    const std::size_t perReport = inputLength - 1;
    std::size_t offset = 0;
    do {
        std::vector<std::uint8_t> bytes(perReport + 1, 0);
        for (std::size_t i = 0; i < perReport && offset + i < frame.size(); ++i) bytes[1 + i] = frame[offset + i];
        pushRead(pending ? pendingReport(std::move(bytes)) : report(std::move(bytes)), device);
        offset += perReport;
    } while (offset < frame.size());
}

}  // namespace

// ------------------------------------------------------------ scripting API

void reset() {
    locked([](State& s) {
        s.entries.clear();
        s.devices.clear();
        s.enumerationUnavailable = false;
        s.enumerationCount = 0;
        s.failStop = false;
        s.failNotice = false;
        s.idleReads = IdleReads::Silence;
        s.openHandles.clear();
        s.enumerations.clear();
        s.exchanges.clear();
        s.stops.clear();
        s.notices.clear();
        s.log.clear();
        s.logDropped = 0;
        s.opCounts.fill(0);
        scheduler().reset();
        return 0;
    });
}

int addDevice(const Device& device) {
    return locked([&](State& s) {
        s.devices.push_back(DeviceState{device, {}, {}});
        const int number = static_cast<int>(s.devices.size() - 1);
        s.entries.push_back(EnumEntry{port::EnumStatus::Found, number});
        return number;
    });
}

void addEnumerationFailure(port::EnumStatus status) {
    locked([&](State& s) {
        s.entries.push_back(EnumEntry{status, -1});
        return 0;
    });
}

void setEnumerationUnavailable(bool unavailable) {
    locked([&](State& s) { return s.enumerationUnavailable = unavailable; });
}

void modifyDevice(int device, const std::function<void(Device&)>& change) {
    locked([&](State& s) {
        change(s.devices.at(static_cast<std::size_t>(device)).config);
        scheduler().changed();
        return 0;
    });
}

void unplug(int device) {
    locked([&](State& s) {
        s.devices.at(static_cast<std::size_t>(device)).unplugged = true;
        // An idle read looks again, and finds the device gone.
        scheduler().releaseWhere(
            [device](const Park& p) { return p.kind == Park::Kind::Idle && p.device == device; }, false);
        scheduler().changed();
        return 0;
    });
}

bool isUnplugged(int device) {
    return locked([&](State& s) { return s.devices.at(static_cast<std::size_t>(device)).unplugged; });
}

std::uint32_t enumerations() {
    return locked([](State& s) { return s.enumerationCount; });
}

port::DeviceHandle openDirect(int device) {
    return locked([&](State& s) {
        const port::DeviceHandle h = s.nextHandle++;
        s.openHandles[h] = device;
        return h;
    });
}

int deviceOf(port::DeviceHandle h) {
    return locked([&](State& s) {
        auto it = s.openHandles.find(h);
        return it == s.openHandles.end() ? -1 : it->second;
    });
}

ReadStep report(std::vector<std::uint8_t> bytes) {
    const std::size_t n = bytes.size();
    return ReadStep{StepKind::Report, std::move(bytes), n, false};
}

ReadStep report(std::vector<std::uint8_t> bytes, std::size_t transferred) {
    return ReadStep{StepKind::Report, std::move(bytes), transferred, false};
}

ReadStep reportThenStop(std::vector<std::uint8_t> bytes) {
    ReadStep step = report(std::move(bytes));
    step.raiseStop = true;
    return step;
}

ReadStep reportThenUnplug(std::vector<std::uint8_t> bytes) {
    ReadStep step = report(std::move(bytes));
    step.unplugsAfter = true;
    return step;
}

ReadStep pendingReport(std::vector<std::uint8_t> bytes) {
    ReadStep step = report(std::move(bytes));
    step.pending = true;
    return step;
}

ReadStep silence() { return ReadStep{StepKind::Silence, {}, 0, false}; }
ReadStep block() { return ReadStep{StepKind::Block, {}, 0, false}; }
ReadStep blockIgnoringStop() { return ReadStep{StepKind::BlockIgnoringStop, {}, 0, false}; }
ReadStep gone() { return ReadStep{StepKind::Gone, {}, 0, false}; }

void pushRead(const ReadStep& step, int device) { pushRead(ReadStep(step), device); }

void pushRead(ReadStep&& step, int device) {
    locked([&](State& s) {
        s.devices.at(static_cast<std::size_t>(device)).reads.push_back(std::move(step));
        // An idle read of this device looks at its script again.
        scheduler().releaseWhere(
            [device](const Park& p) { return p.kind == Park::Kind::Idle && p.device == device; }, false);
        scheduler().changed();
        return 0;
    });
}

void pushFrame(const std::vector<std::uint8_t>& frame, int device) { pushFrameReports(frame, device, false); }

void pushPendingFrame(const std::vector<std::uint8_t>& frame, int device) {
    pushFrameReports(frame, device, true);
}

void pushWrite(WriteOutcome outcome, int device) {
    locked([&](State& s) {
        s.devices.at(static_cast<std::size_t>(device)).writes.push_back(WriteStep{outcome, 0});
        return 0;
    });
}

void pushStuckWrite(std::uint32_t ms, int device) {
    locked([&](State& s) {
        s.devices.at(static_cast<std::size_t>(device)).writes.push_back(WriteStep{WriteOutcome::BlockIgnoringStop, ms});
        return 0;
    });
}

void setIdleReads(IdleReads mode) {
    locked([&](State& s) { return s.idleReads = mode; });
}

void failStopSignalCreation(bool fail) {
    locked([&](State& s) { return s.failStop = fail; });
}

void failNoticeCreation(bool fail) {
    locked([&](State& s) { return s.failNotice = fail; });
}

void releaseBlocked() {
    locked([](State&) {
        scheduler().releaseWhere([](const Park& p) { return p.kind == Park::Kind::Stuck; }, true);
        return 0;
    });
}

std::vector<Call> calls() {
    return locked([](State& s) { return s.log; });
}

std::vector<Call> calls(Op op) {
    return locked([op](State& s) {
        std::vector<Call> out;
        for (const Call& c : s.log) {
            if (c.op == op) out.push_back(c);
        }
        return out;
    });
}

std::size_t callCount(Op op) {
    return locked([op](State& s) { return s.opCounts[static_cast<std::size_t>(op)]; });
}

void clearLog() {
    locked([](State& s) {
        s.logDropped += s.log.size();
        s.log.clear();
        return 0;
    });
}

std::vector<std::vector<std::uint8_t>> writtenReports() {
    std::vector<std::vector<std::uint8_t>> out;
    for (const Call& c : calls(Op::Write)) out.push_back(c.bytes);
    return out;
}

std::uint64_t now() {
    return locked([](State&) { return scheduler().now(); });
}

std::size_t openHandleCount() {
    return locked([](State& s) { return s.openHandles.size(); });
}

std::size_t liveEnumerations() {
    return locked([](State& s) { return s.enumerations.size(); });
}

std::size_t liveExchanges() {
    return locked([](State& s) { return s.exchanges.size(); });
}

std::size_t liveStopSignals() {
    return locked([](State& s) { return s.stops.size(); });
}

std::size_t liveNotices() {
    return locked([](State& s) { return s.notices.size(); });
}

std::size_t parkedIdleReads() {
    return locked([](State&) {
        return scheduler().countParked([](const Park& p) { return p.kind == Park::Kind::Idle; });
    });
}

std::size_t parkedBlocks() {
    return locked([](State&) {
        return scheduler().countParked([](const Park& p) { return p.kind != Park::Kind::Idle; });
    });
}

std::vector<std::string> faults() {
    return locked([](State&) { return scheduler().faults(); });
}

bool waitUntil(const std::function<bool()>& condition, std::uint32_t limitMs) {
    return scheduler().waitUntil(condition, limitMs);
}

bool waitUntilParked(std::size_t count) {
    return scheduler().waitUntilParked([](const Park& p) { return p.kind == Park::Kind::Idle; }, count, 20000);
}

}  // namespace quendrax::fake

// ------------------------------------------------------------ the seam

namespace quendrax::port {

using fake::LoggedCall;
using fake::Op;
using fake::Park;

Enumeration* beginEnumeration() {
    LoggedCall c(Op::BeginEnumeration);
    const std::uint32_t number = ++c.s.enumerationCount;
    if (c.s.enumerationUnavailable) return nullptr;
    Enumeration* e = new Enumeration;
    // Unplugged devices and those not plugged in yet are not listed.
    for (std::size_t i = 0; i < c.s.entries.size(); ++i) {
        const int device = c.s.entries[i].device;
        if (device >= 0) {
            const fake::DeviceState& d = c.s.devices[static_cast<std::size_t>(device)];
            if (d.unplugged || number < d.config.listedFromEnumeration) continue;
        }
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
    if (static_cast<std::int64_t>(index) <= e->lastIndex) c.fault("nextInterface index not increasing");
    e->lastIndex = index;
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
    e->pathHeld = false;
    const int device = c.s.entries[e->current].device;
    if (!c.s.devices[static_cast<std::size_t>(device)].config.openable) return kInvalidHandle;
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

void raiseStopSignal(StopSignal* signal) {
    LoggedCall c(Op::RaiseStop);
    if (signal == nullptr || !fake::knownStop(c, signal, "raiseStopSignal")) return;
    signal->raised = true;
    c.sched.releaseWhere([signal](const Park& p) { return p.stop == signal && p.kind != Park::Kind::Stuck; },
                         true);
    c.finish(true);
}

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
    if (c.sched.anyParked([signal](const Park& p) { return p.stop == signal; }))
        c.fault("stop signal destroyed while a wait uses it");
    delete signal;
}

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
    const bool given = c.sched.waitVirtual(c.lock, [n] { return n->given; }, c.sched.now() + timeoutMs);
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

BeginStatus beginExchange(DeviceHandle h, StopSignal* stop, ExchangeIo*& io, ReportLengths& lengths) {
    LoggedCall c(Op::BeginExchange, h);
    io = nullptr;
    const int device = fake::deviceOfHandle(c, h, "beginExchange");
    if (device < 0) return BeginStatus::PreparsedFailed;
    fake::knownStop(c, stop, "beginExchange");
    const fake::Device& d = c.s.devices[static_cast<std::size_t>(device)].config;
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
    c.s.devices[static_cast<std::size_t>(io->device)].unplugged = true;
    return WaitStatus::Gone;
}

// The scripted write outcome's effect.
WaitStatus runWrite(LoggedCall& c, ExchangeIo* io, std::uint32_t timeoutMs) {
    fake::DeviceState& d = c.s.devices[static_cast<std::size_t>(io->device)];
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
        if (step.stuckMs == 0) {
            fake::parkTransfer(c, Park::Kind::Stuck, io);
            return WaitStatus::TimedOut;
        }
        fake::parkTransfer(c, Park::Kind::Stuck, io, c.sched.now() + step.stuckMs, true);
        return fake::stopRaisedLocked(io->stop) ? WaitStatus::TimedOut : WaitStatus::Done;
    case fake::WriteOutcome::Gone:
        return goneTransfer(c, io, timeoutMs);
    }
    return WaitStatus::TimedOut;
}

// The next scripted read step's effect.
WaitStatus runRead(LoggedCall& c, ExchangeIo* io, std::uint8_t* buffer, std::size_t length,
                   std::uint32_t timeoutMs, std::size_t& transferred) {
    const std::size_t device = static_cast<std::size_t>(io->device);
    const std::uint64_t idleDeadline = c.sched.now() + timeoutMs;
    for (;;) {
        if (fake::stopRaisedLocked(io->stop)) return WaitStatus::TimedOut;
        fake::DeviceState& d = c.s.devices[device];
        if (d.unplugged) return goneTransfer(c, io, timeoutMs);
        if (d.reads.empty()) {
            if (c.s.idleReads == fake::IdleReads::Park && !c.sched.isController()) {
                Park park;
                park.kind = Park::Kind::Idle;
                park.stop = io->stop;
                park.device = io->device;
                park.deadline = idleDeadline;
                c.sched.park(c.lock, park);
                if (park.timedOut) return WaitStatus::TimedOut;
                continue;  // the script grew
            }
            c.sched.advance(timeoutMs);
            return WaitStatus::TimedOut;
        }
        const fake::ReadStep step = d.reads.front();
        d.reads.pop_front();
        switch (step.kind) {
        case fake::StepKind::Report:
            if (step.bytes.size() > length) c.fault("scripted report longer than the read");
            if (!step.bytes.empty()) std::memcpy(buffer, step.bytes.data(), std::min(step.bytes.size(), length));
            transferred = std::min(step.transferred, length);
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
        return WaitStatus::TimedOut;
    }
}

// Logs the transfer's end; one that did not complete was abandoned, as
// the real ports do.
WaitStatus endTransfer(LoggedCall& c, ExchangeIo* io, WaitStatus status) {
    c.call().gone = status == WaitStatus::Gone;
    c.finish(status == WaitStatus::Done);
    if (status != WaitStatus::Done) fake::logCancel(c, io->handle);
    return status;
}

}  // namespace

void pauseInExchange(ExchangeIo* io, std::uint32_t ms) {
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
    if (report != nullptr) c.call().bytes.assign(report, report + length);
    if (fake::knownIo(c, io, "writeReport") == nullptr) return WaitStatus::TimedOut;
    if (length != c.s.devices[static_cast<std::size_t>(io->device)].config.outputLength)
        c.fault("writeReport of a length other than the output report's");
    const WaitStatus status =
        fake::stopRaisedLocked(io->stop) ? WaitStatus::TimedOut : runWrite(c, io, timeoutMs);
    return endTransfer(c, io, status);
}

WaitStatus readReport(ExchangeIo* io, std::uint8_t* buffer, std::size_t length, std::uint32_t timeoutMs,
                      std::size_t& transferred) {
    LoggedCall c(Op::Read, io != nullptr ? io->handle : kInvalidHandle);
    c.call().ms = timeoutMs;
    c.call().length = length;
    if (fake::knownIo(c, io, "readReport") == nullptr) return WaitStatus::TimedOut;
    if (length > c.s.devices[static_cast<std::size_t>(io->device)].config.inputLength)
        c.fault("readReport longer than the input report");
    return endTransfer(c, io, runRead(c, io, buffer, length, timeoutMs, transferred));
}

void endExchange(ExchangeIo* io) {
    LoggedCall c(Op::EndExchange, io != nullptr ? io->handle : kInvalidHandle);
    if (fake::knownIo(c, io, "endExchange") == nullptr) return;
    if (c.sched.anyParked([io](const Park& p) { return p.stop == io->stop && p.device == io->device; }))
        c.fault("endExchange while a transfer waits");
    c.s.exchanges.erase(io);
    delete io;
}

}  // namespace quendrax::port
