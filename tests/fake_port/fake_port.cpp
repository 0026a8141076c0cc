// The fake port: every primitive of link/port/hid_port.h over a scripted
// reader and a virtual clock. See fake_port.h for the model.
#include "tests/fake_port/fake_port.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace quendrax::port {

struct Enumeration {
    std::int64_t lastIndex = -1;
    std::uint32_t current = 0;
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

using Clock = std::chrono::steady_clock;
// Real-time bounds that only a broken test reaches; they turn a hang into
// a fault the test reports.
constexpr auto kRealParkLimit = std::chrono::seconds(30);
constexpr auto kRealNoticeLimit = std::chrono::seconds(30);

struct EnumEntry {
    port::EnumStatus status = port::EnumStatus::Found;
    int device = -1;
};

struct WriteStep {
    WriteOutcome outcome = WriteOutcome::Done;
    std::uint32_t stuckMs = 0;  // a stuck write: how long the kernel holds it
};

struct DeviceState {
    Device config;
    std::deque<ReadStep> reads;
    std::deque<WriteStep> writes;
};

enum class ParkKind { Idle, Block, BlockIgnoringStop };

struct Park {
    ParkKind kind = ParkKind::Block;
    const port::StopSignal* stop = nullptr;
    int device = -1;
    std::uint64_t deadline = 0;  // Idle: when the silent read would have run out;
                                 // BlockIgnoringStop: when the kernel lets go
    bool timed = false;          // BlockIgnoringStop: ends at `deadline`
    bool released = false;
    bool timedOut = false;  // Idle released without it: the script grew, look again
};

struct State {
    std::mutex m;
    std::condition_variable cv;
    std::uint64_t generation = 0;

    std::vector<EnumEntry> entries;
    std::vector<DeviceState> devices;
    bool enumerationUnavailable = false;
    bool failStop = false;
    bool failNotice = false;
    IdleReads idleReads = IdleReads::Silence;
    std::thread::id controller;

    // Handles are never reused, not even across reset(), so a stale handle
    // is always recognised.
    port::DeviceHandle nextHandle = 0x1000;
    std::map<port::DeviceHandle, int> openHandles;
    std::set<port::Enumeration*> enumerations;
    std::set<port::ExchangeIo*> exchanges;
    std::set<port::StopSignal*> stops;
    std::set<port::Notice*> notices;

    std::vector<Call> log;
    std::uint64_t now = 0;
    std::vector<std::string> faults;
    std::list<Park*> parks;
    std::size_t registeredThreads = 0;
};

// Never destroyed: threads let go by a test may still call in at exit.
State& state() {
    static State* const s = new State;
    return *s;
}

Call makeCall(Op op) {
    Call call;
    call.op = op;
    return call;
}

void bump(State& s) {
    ++s.generation;
    s.cv.notify_all();
}

// Every thread that calls into the fake is counted until it exits, so a
// notice wait can tell "every other thread is parked" from "one is busy".
// Being constructed is the registration and the destructor reads nothing
// of its own: with mingw-w64 a thread_local's storage can already be freed
// and reused when its destructor runs, and a flag read there was once seen
// false, so an exited thread stayed counted and every later notice wait
// took it for a busy thread.
struct ThreadRegistration {
    // Runs inside enter(), under the fake's lock.
    ThreadRegistration() { ++state().registeredThreads; }
    ~ThreadRegistration() {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.m);
        --s.registeredThreads;
        bump(s);
    }
    ThreadRegistration(const ThreadRegistration&) = delete;
    ThreadRegistration& operator=(const ThreadRegistration&) = delete;
};

std::unique_lock<std::mutex> enter(State& s) {
    std::unique_lock<std::mutex> lock(s.m);
    thread_local const ThreadRegistration registration;
    (void)registration;
    return lock;
}

std::size_t logCall(State& s, Call call) {
    call.at = s.now;
    call.end = s.now;
    s.log.push_back(std::move(call));
    bump(s);
    return s.log.size() - 1;
}

void finishCall(State& s, std::size_t index, bool ok) {
    s.log[index].end = s.now;
    s.log[index].ok = ok;
    bump(s);
}

void fault(State& s, std::string what) {
    s.faults.push_back(std::move(what));
    bump(s);
}

std::size_t unreleasedParks(const State& s) {
    std::size_t n = 0;
    for (const Park* p : s.parks) n += p->released ? 0 : 1;
    return n;
}

void parkUntilReleased(State& s, std::unique_lock<std::mutex>& lock, Park& park) {
    s.parks.push_back(&park);
    bump(s);
    const auto limit = Clock::now() + kRealParkLimit;
    while (!park.released) {
        if (s.cv.wait_until(lock, limit) == std::cv_status::timeout && !park.released) {
            fault(s, "a wait stayed parked for 30 s of real time (" + std::to_string(s.registeredThreads) +
                         " threads in the fake, " + std::to_string(unreleasedParks(s)) + " parked)");
            park.released = true;
            park.timedOut = true;
        }
    }
    s.parks.remove(&park);
    bump(s);
}

void release(State& s, Park& park, bool timedOut) {
    park.released = true;
    park.timedOut = timedOut;
    bump(s);
}

port::ExchangeIo* checkedIo(State& s, port::ExchangeIo* io, const char* what) {
    if (io == nullptr || s.exchanges.count(io) == 0) {
        fault(s, std::string(what) + " on an exchange that is not open");
        return nullptr;
    }
    return io;
}

bool stopRaisedLocked(const port::StopSignal* stop) { return stop != nullptr && stop->raised; }

// Parks for a Block or BlockIgnoringStop step; always ends in a time-out.
void blockTransfer(State& s, std::unique_lock<std::mutex>& lock, StepKind kind, port::ExchangeIo* io) {
    Park park;
    park.kind = kind == StepKind::Block ? ParkKind::Block : ParkKind::BlockIgnoringStop;
    park.stop = io->stop;
    park.device = io->device;
    parkUntilReleased(s, lock, park);
}

void logCancel(State& s, port::DeviceHandle h) {
    Call call = fake::makeCall(Op::Cancel);
    call.handle = h;
    call.ok = true;
    logCall(s, std::move(call));
}

}  // namespace

// ------------------------------------------------------------ scripting API

void reset() {
    State& s = state();
    std::unique_lock<std::mutex> lock = enter(s);
    s.entries.clear();
    s.devices.clear();
    s.enumerationUnavailable = false;
    s.failStop = false;
    s.failNotice = false;
    s.idleReads = IdleReads::Silence;
    s.controller = std::this_thread::get_id();
    s.openHandles.clear();
    s.enumerations.clear();
    s.exchanges.clear();
    s.stops.clear();
    s.notices.clear();
    s.log.clear();
    s.now = 0;
    s.faults.clear();
    bump(s);
}

int addDevice(const Device& device) {
    State& s = state();
    std::unique_lock<std::mutex> lock = enter(s);
    s.devices.push_back(DeviceState{device, {}, {}});
    const int number = static_cast<int>(s.devices.size() - 1);
    s.entries.push_back(EnumEntry{port::EnumStatus::Found, number});
    return number;
}

void addEnumerationFailure(port::EnumStatus status) {
    State& s = state();
    std::unique_lock<std::mutex> lock = enter(s);
    s.entries.push_back(EnumEntry{status, -1});
}

void setEnumerationUnavailable(bool unavailable) {
    State& s = state();
    std::unique_lock<std::mutex> lock = enter(s);
    s.enumerationUnavailable = unavailable;
}

void modifyDevice(int device, const std::function<void(Device&)>& change) {
    State& s = state();
    std::unique_lock<std::mutex> lock = enter(s);
    change(s.devices.at(static_cast<std::size_t>(device)).config);
    bump(s);
}

port::DeviceHandle openDirect(int device) {
    State& s = state();
    std::unique_lock<std::mutex> lock = enter(s);
    const port::DeviceHandle h = s.nextHandle++;
    s.openHandles[h] = device;
    return h;
}

int deviceOf(port::DeviceHandle h) {
    State& s = state();
    std::unique_lock<std::mutex> lock = enter(s);
    auto it = s.openHandles.find(h);
    return it == s.openHandles.end() ? -1 : it->second;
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

ReadStep pendingReport(std::vector<std::uint8_t> bytes) {
    ReadStep step = report(std::move(bytes));
    step.pending = true;
    return step;
}

ReadStep silence() { return ReadStep{StepKind::Silence, {}, 0, false}; }
ReadStep block() { return ReadStep{StepKind::Block, {}, 0, false}; }
ReadStep blockIgnoringStop() { return ReadStep{StepKind::BlockIgnoringStop, {}, 0, false}; }

void pushRead(const ReadStep& step, int device) {
    State& s = state();
    std::unique_lock<std::mutex> lock = enter(s);
    s.devices.at(static_cast<std::size_t>(device)).reads.push_back(step);
    for (Park* p : s.parks) {
        if (p->kind == ParkKind::Idle && p->device == device && !p->released) release(s, *p, false);
    }
    bump(s);
}

namespace {

void pushFrameReports(const std::vector<std::uint8_t>& frame, int device, bool pending) {
    std::size_t perReport = 0;
    {
        State& s = state();
        std::unique_lock<std::mutex> lock = enter(s);
        const std::size_t inputLength = s.devices.at(static_cast<std::size_t>(device)).config.inputLength;
        if (inputLength < 2) {
            fault(s, "pushFrame for a device whose reports carry no frame bytes");
            return;
        }
        perReport = inputLength - 1;
    }
    std::size_t offset = 0;
    do {
        std::vector<std::uint8_t> bytes(perReport + 1, 0);
        for (std::size_t i = 0; i < perReport && offset + i < frame.size(); ++i) bytes[1 + i] = frame[offset + i];
        pushRead(pending ? pendingReport(std::move(bytes)) : report(std::move(bytes)), device);
        offset += perReport;
    } while (offset < frame.size());
}

}  // namespace

void pushFrame(const std::vector<std::uint8_t>& frame, int device) { pushFrameReports(frame, device, false); }

void pushPendingFrame(const std::vector<std::uint8_t>& frame, int device) {
    pushFrameReports(frame, device, true);
}

void pushWrite(WriteOutcome outcome, int device) {
    State& s = state();
    std::unique_lock<std::mutex> lock = enter(s);
    s.devices.at(static_cast<std::size_t>(device)).writes.push_back(WriteStep{outcome, 0});
}

void pushStuckWrite(std::uint32_t ms, int device) {
    State& s = state();
    std::unique_lock<std::mutex> lock = enter(s);
    s.devices.at(static_cast<std::size_t>(device)).writes.push_back(WriteStep{WriteOutcome::BlockIgnoringStop, ms});
}

void setIdleReads(IdleReads mode) {
    State& s = state();
    std::unique_lock<std::mutex> lock = enter(s);
    s.idleReads = mode;
}

void failStopSignalCreation(bool fail) {
    State& s = state();
    std::unique_lock<std::mutex> lock = enter(s);
    s.failStop = fail;
}

void failNoticeCreation(bool fail) {
    State& s = state();
    std::unique_lock<std::mutex> lock = enter(s);
    s.failNotice = fail;
}

void releaseBlocked() {
    State& s = state();
    std::unique_lock<std::mutex> lock = enter(s);
    for (Park* p : s.parks) {
        if (p->kind == ParkKind::BlockIgnoringStop && !p->released) release(s, *p, true);
    }
}

std::vector<Call> calls() {
    State& s = state();
    std::unique_lock<std::mutex> lock = enter(s);
    return s.log;
}

std::vector<Call> calls(Op op) {
    State& s = state();
    std::unique_lock<std::mutex> lock = enter(s);
    std::vector<Call> out;
    for (const Call& c : s.log) {
        if (c.op == op) out.push_back(c);
    }
    return out;
}

std::vector<std::vector<std::uint8_t>> writtenReports() {
    std::vector<std::vector<std::uint8_t>> out;
    for (const Call& c : calls(Op::Write)) out.push_back(c.bytes);
    return out;
}

std::uint64_t now() {
    State& s = state();
    std::unique_lock<std::mutex> lock = enter(s);
    return s.now;
}

std::size_t openHandleCount() {
    State& s = state();
    std::unique_lock<std::mutex> lock = enter(s);
    return s.openHandles.size();
}

std::size_t liveEnumerations() {
    State& s = state();
    std::unique_lock<std::mutex> lock = enter(s);
    return s.enumerations.size();
}

std::size_t liveExchanges() {
    State& s = state();
    std::unique_lock<std::mutex> lock = enter(s);
    return s.exchanges.size();
}

std::size_t liveStopSignals() {
    State& s = state();
    std::unique_lock<std::mutex> lock = enter(s);
    return s.stops.size();
}

std::size_t liveNotices() {
    State& s = state();
    std::unique_lock<std::mutex> lock = enter(s);
    return s.notices.size();
}

std::size_t parkedIdleReads() {
    State& s = state();
    std::unique_lock<std::mutex> lock = enter(s);
    std::size_t n = 0;
    for (const Park* p : s.parks) n += (p->kind == ParkKind::Idle && !p->released) ? 1 : 0;
    return n;
}

std::size_t parkedBlocks() {
    State& s = state();
    std::unique_lock<std::mutex> lock = enter(s);
    std::size_t n = 0;
    for (const Park* p : s.parks) n += (p->kind != ParkKind::Idle && !p->released) ? 1 : 0;
    return n;
}

std::vector<std::string> faults() {
    State& s = state();
    std::unique_lock<std::mutex> lock = enter(s);
    return s.faults;
}

bool waitUntil(const std::function<bool()>& condition, std::uint32_t limitMs) {
    State& s = state();
    const auto limit = Clock::now() + std::chrono::milliseconds(limitMs);
    std::unique_lock<std::mutex> lock(s.m);
    for (;;) {
        const std::uint64_t seen = s.generation;
        lock.unlock();
        const bool holds = condition();
        lock.lock();
        if (holds) return true;
        if (!s.cv.wait_until(lock, limit, [&] { return s.generation != seen; })) return false;
    }
}

bool waitUntilParked(std::size_t count) {
    return waitUntil([count] { return parkedIdleReads() >= count; });
}

}  // namespace quendrax::fake

// ------------------------------------------------------------ the seam

namespace quendrax::port {

using fake::Call;
using fake::Op;

Enumeration* beginEnumeration() {
    fake::State& s = fake::state();
    std::unique_lock<std::mutex> lock = fake::enter(s);
    const std::size_t index = fake::logCall(s, fake::makeCall(Op::BeginEnumeration));
    if (s.enumerationUnavailable) return nullptr;
    Enumeration* e = new Enumeration;
    s.enumerations.insert(e);
    fake::finishCall(s, index, true);
    return e;
}

EnumStatus nextInterface(Enumeration* e, std::uint32_t index) {
    fake::State& s = fake::state();
    std::unique_lock<std::mutex> lock = fake::enter(s);
    Call call = fake::makeCall(Op::NextInterface);
    call.index = index;
    const std::size_t at = fake::logCall(s, std::move(call));
    if (s.enumerations.count(e) == 0) {
        fake::fault(s, "nextInterface on an enumeration that is not open");
        return EnumStatus::Failed;
    }
    if (static_cast<std::int64_t>(index) <= e->lastIndex) fake::fault(s, "nextInterface index not increasing");
    e->lastIndex = index;
    e->pathHeld = false;
    if (index >= s.entries.size()) return EnumStatus::NoMore;
    const fake::EnumEntry& entry = s.entries[index];
    if (entry.status == EnumStatus::Found) {
        e->current = index;
        e->pathHeld = true;
        fake::finishCall(s, at, true);
    }
    return entry.status;
}

DeviceHandle openCurrentInterface(Enumeration* e) {
    fake::State& s = fake::state();
    std::unique_lock<std::mutex> lock = fake::enter(s);
    Call call = fake::makeCall(Op::OpenInterface);
    call.index = e != nullptr ? e->current : 0;
    const std::size_t at = fake::logCall(s, std::move(call));
    if (s.enumerations.count(e) == 0 || !e->pathHeld) {
        fake::fault(s, "openCurrentInterface without a path found");
        return kInvalidHandle;
    }
    e->pathHeld = false;
    const int device = s.entries[e->current].device;
    if (!s.devices[static_cast<std::size_t>(device)].config.openable) return kInvalidHandle;
    const DeviceHandle h = s.nextHandle++;
    s.openHandles[h] = device;
    s.log[at].handle = h;
    fake::finishCall(s, at, true);
    return h;
}

void endEnumeration(Enumeration* e) {
    fake::State& s = fake::state();
    std::unique_lock<std::mutex> lock = fake::enter(s);
    fake::logCall(s, fake::makeCall(Op::EndEnumeration));
    if (e == nullptr) return;
    if (s.enumerations.erase(e) == 0) {
        fake::fault(s, "endEnumeration on an enumeration that is not open");
        return;
    }
    delete e;
}

bool readDeviceIds(DeviceHandle h, std::uint16_t& vendorId, std::uint16_t& productId) {
    fake::State& s = fake::state();
    std::unique_lock<std::mutex> lock = fake::enter(s);
    Call call = fake::makeCall(Op::ReadIds);
    call.handle = h;
    const std::size_t at = fake::logCall(s, std::move(call));
    auto it = s.openHandles.find(h);
    if (it == s.openHandles.end()) {
        fake::fault(s, "readDeviceIds on a handle that is not open");
        return false;
    }
    const fake::Device& d = s.devices[static_cast<std::size_t>(it->second)].config;
    if (!d.idsReadable) return false;
    vendorId = d.vendorId;
    productId = d.productId;
    fake::finishCall(s, at, true);
    return true;
}

void closeDevice(DeviceHandle h) {
    fake::State& s = fake::state();
    std::unique_lock<std::mutex> lock = fake::enter(s);
    Call call = fake::makeCall(Op::CloseDevice);
    call.handle = h;
    const std::size_t at = fake::logCall(s, std::move(call));
    if (!isValidHandle(h)) return;
    if (s.openHandles.erase(h) == 0) {
        fake::fault(s, "closeDevice on a handle that is not open");
        return;
    }
    fake::finishCall(s, at, true);
}

StopSignal* createStopSignal() {
    fake::State& s = fake::state();
    std::unique_lock<std::mutex> lock = fake::enter(s);
    const std::size_t at = fake::logCall(s, fake::makeCall(Op::CreateStop));
    if (s.failStop) return nullptr;
    StopSignal* signal = new StopSignal;
    s.stops.insert(signal);
    fake::finishCall(s, at, true);
    return signal;
}

void raiseStopSignal(StopSignal* signal) {
    fake::State& s = fake::state();
    std::unique_lock<std::mutex> lock = fake::enter(s);
    fake::logCall(s, fake::makeCall(Op::RaiseStop));
    if (s.stops.count(signal) == 0) {
        fake::fault(s, "raiseStopSignal on a signal that does not exist");
        return;
    }
    signal->raised = true;
    for (fake::Park* p : s.parks) {
        if (p->stop == signal && p->kind != fake::ParkKind::BlockIgnoringStop && !p->released) {
            fake::release(s, *p, true);
        }
    }
}

bool stopRaised(const StopSignal* signal) {
    fake::State& s = fake::state();
    std::unique_lock<std::mutex> lock = fake::enter(s);
    if (s.stops.count(const_cast<StopSignal*>(signal)) == 0) {
        fake::fault(s, "stopRaised on a signal that does not exist");
        return true;
    }
    return signal->raised;
}

void destroyStopSignal(StopSignal* signal) {
    fake::State& s = fake::state();
    std::unique_lock<std::mutex> lock = fake::enter(s);
    fake::logCall(s, fake::makeCall(Op::DestroyStop));
    if (signal == nullptr) return;
    if (s.stops.erase(signal) == 0) {
        fake::fault(s, "destroyStopSignal on a signal that does not exist");
        return;
    }
    for (const fake::Park* p : s.parks) {
        if (p->stop == signal) fake::fault(s, "stop signal destroyed while a wait uses it");
    }
    delete signal;
}

void pause(std::uint32_t ms, StopSignal* stop) {
    fake::State& s = fake::state();
    std::unique_lock<std::mutex> lock = fake::enter(s);
    Call call = fake::makeCall(Op::Pause);
    call.ms = ms;
    const std::size_t at = fake::logCall(s, std::move(call));
    if (stop != nullptr && s.stops.count(stop) == 0) fake::fault(s, "pause with a signal that does not exist");
    const bool cut = fake::stopRaisedLocked(stop);
    if (!cut) s.now += ms;
    fake::finishCall(s, at, !cut);
}

Notice* createNotice() {
    fake::State& s = fake::state();
    std::unique_lock<std::mutex> lock = fake::enter(s);
    const std::size_t at = fake::logCall(s, fake::makeCall(Op::CreateNotice));
    if (s.failNotice) return nullptr;
    Notice* n = new Notice;
    s.notices.insert(n);
    fake::finishCall(s, at, true);
    return n;
}

void giveNotice(Notice* n) {
    fake::State& s = fake::state();
    std::unique_lock<std::mutex> lock = fake::enter(s);
    const std::size_t at = fake::logCall(s, fake::makeCall(Op::GiveNotice));
    if (s.notices.count(n) == 0) {
        fake::fault(s, "giveNotice on a notice that does not exist");
        return;
    }
    n->given = true;
    fake::finishCall(s, at, true);
}

bool waitForNotice(Notice* n, std::uint32_t timeoutMs) {
    fake::State& s = fake::state();
    std::unique_lock<std::mutex> lock = fake::enter(s);
    Call call = fake::makeCall(Op::WaitNotice);
    call.ms = timeoutMs;
    const std::size_t at = fake::logCall(s, std::move(call));
    if (s.notices.count(n) == 0) {
        fake::fault(s, "waitForNotice on a notice that does not exist");
        return false;
    }
    const std::uint64_t deadline = s.now + timeoutMs;
    const auto realLimit = fake::Clock::now() + fake::kRealNoticeLimit;
    bool given = false;
    for (;;) {
        if (n->given) {
            given = true;
            break;
        }
        // Whatever happens at the limit itself still counts.
        if (s.now > deadline) break;
        const std::size_t others = s.registeredThreads - 1;
        if (others > 0 && fake::unreleasedParks(s) == others) {
            // Nobody can move but the clock: let the earliest idle read or
            // stuck write that ends within this wait end, or let this wait
            // run out.
            fake::Park* earliest = nullptr;
            for (fake::Park* p : s.parks) {
                const bool ends = p->kind == fake::ParkKind::Idle || p->timed;
                if (p->released || !ends || p->deadline > deadline) continue;
                if (earliest == nullptr || p->deadline < earliest->deadline) earliest = p;
            }
            if (earliest == nullptr) {
                s.now = deadline;
                break;
            }
            s.now = std::max(s.now, earliest->deadline);
            fake::release(s, *earliest, true);
            continue;
        }
        if (s.cv.wait_until(lock, realLimit) == std::cv_status::timeout) {
            fake::fault(s, "waitForNotice waited 30 s of real time for a busy thread");
            break;
        }
    }
    fake::finishCall(s, at, given);
    return given;
}

void destroyNotice(Notice* n) {
    fake::State& s = fake::state();
    std::unique_lock<std::mutex> lock = fake::enter(s);
    fake::logCall(s, fake::makeCall(Op::DestroyNotice));
    if (n == nullptr) return;
    if (s.notices.erase(n) == 0) {
        fake::fault(s, "destroyNotice on a notice that does not exist");
        return;
    }
    delete n;
}

BeginStatus beginExchange(DeviceHandle h, StopSignal* stop, ExchangeIo*& io, ReportLengths& lengths) {
    fake::State& s = fake::state();
    std::unique_lock<std::mutex> lock = fake::enter(s);
    Call call = fake::makeCall(Op::BeginExchange);
    call.handle = h;
    const std::size_t at = fake::logCall(s, std::move(call));
    io = nullptr;
    auto it = s.openHandles.find(h);
    if (it == s.openHandles.end()) {
        fake::fault(s, "beginExchange on a handle that is not open");
        return BeginStatus::PreparsedFailed;
    }
    if (stop != nullptr && s.stops.count(stop) == 0) fake::fault(s, "beginExchange with a signal that does not exist");
    const fake::Device& d = s.devices[static_cast<std::size_t>(it->second)].config;
    if (d.beginStatus != BeginStatus::Ok) return d.beginStatus;
    io = new ExchangeIo{h, it->second, stop};
    s.exchanges.insert(io);
    lengths.input = d.inputLength;
    lengths.output = d.outputLength;
    fake::finishCall(s, at, true);
    return BeginStatus::Ok;
}

bool prepareOutputReport(ExchangeIo* io, std::uint8_t*, std::size_t length) {
    fake::State& s = fake::state();
    std::unique_lock<std::mutex> lock = fake::enter(s);
    Call call = fake::makeCall(Op::PrepareOutput);
    call.length = length;
    if (io != nullptr) call.handle = io->handle;
    const std::size_t at = fake::logCall(s, std::move(call));
    if (fake::checkedIo(s, io, "prepareOutputReport") == nullptr) return false;
    const bool ok = s.devices[static_cast<std::size_t>(io->device)].config.prepareSucceeds;
    fake::finishCall(s, at, ok);
    return ok;
}

void discardPendingInput(ExchangeIo* io) {
    fake::State& s = fake::state();
    std::unique_lock<std::mutex> lock = fake::enter(s);
    Call call = fake::makeCall(Op::DiscardInput);
    if (io != nullptr) call.handle = io->handle;
    const std::size_t at = fake::logCall(s, std::move(call));
    if (fake::checkedIo(s, io, "discardPendingInput") == nullptr) return;
    std::deque<fake::ReadStep>& reads = s.devices[static_cast<std::size_t>(io->device)].reads;
    std::size_t dropped = 0;
    while (!reads.empty() && reads.front().kind == fake::StepKind::Report && reads.front().pending) {
        reads.pop_front();
        ++dropped;
    }
    s.log[at].length = dropped;
    fake::finishCall(s, at, true);
}

WaitStatus writeReport(ExchangeIo* io, const std::uint8_t* report, std::size_t length, std::uint32_t timeoutMs) {
    fake::State& s = fake::state();
    std::unique_lock<std::mutex> lock = fake::enter(s);
    Call call = fake::makeCall(Op::Write);
    call.ms = timeoutMs;
    call.length = length;
    call.bytes.assign(report, report + length);
    if (io != nullptr) call.handle = io->handle;
    const std::size_t at = fake::logCall(s, std::move(call));
    if (fake::checkedIo(s, io, "writeReport") == nullptr) return WaitStatus::TimedOut;
    fake::DeviceState& d = s.devices[static_cast<std::size_t>(io->device)];
    if (length != d.config.outputLength) fake::fault(s, "writeReport of a length other than the output report's");

    bool done = false;
    if (!fake::stopRaisedLocked(io->stop)) {
        fake::WriteStep step;
        if (!d.writes.empty()) {
            step = d.writes.front();
            d.writes.pop_front();
        }
        switch (step.outcome) {
        case fake::WriteOutcome::Done:
            done = true;
            break;
        case fake::WriteOutcome::NeverCompletes:
            s.now += timeoutMs;
            break;
        case fake::WriteOutcome::Block:
            fake::blockTransfer(s, lock, fake::StepKind::Block, io);
            break;
        case fake::WriteOutcome::BlockIgnoringStop:
            if (step.stuckMs == 0) {
                fake::blockTransfer(s, lock, fake::StepKind::BlockIgnoringStop, io);
                break;
            }
            {
                fake::Park park;
                park.kind = fake::ParkKind::BlockIgnoringStop;
                park.stop = io->stop;
                park.device = io->device;
                park.deadline = s.now + step.stuckMs;
                park.timed = true;
                fake::parkUntilReleased(s, lock, park);
                done = !fake::stopRaisedLocked(io->stop);
            }
            break;
        }
    }
    fake::finishCall(s, at, done);
    if (!done) fake::logCancel(s, io->handle);
    return done ? WaitStatus::Done : WaitStatus::TimedOut;
}

WaitStatus readReport(ExchangeIo* io, std::uint8_t* buffer, std::size_t length, std::uint32_t timeoutMs,
                      std::size_t& transferred) {
    fake::State& s = fake::state();
    std::unique_lock<std::mutex> lock = fake::enter(s);
    Call call = fake::makeCall(Op::Read);
    call.ms = timeoutMs;
    call.length = length;
    if (io != nullptr) call.handle = io->handle;
    const std::size_t at = fake::logCall(s, std::move(call));
    if (fake::checkedIo(s, io, "readReport") == nullptr) return WaitStatus::TimedOut;
    const std::size_t device = static_cast<std::size_t>(io->device);
    if (length > s.devices[device].config.inputLength) fake::fault(s, "readReport longer than the input report");
    const std::uint64_t idleDeadline = s.now + timeoutMs;

    bool done = false;
    for (;;) {
        if (fake::stopRaisedLocked(io->stop)) break;
        fake::DeviceState& d = s.devices[device];
        if (d.reads.empty()) {
            if (s.idleReads == fake::IdleReads::Park && std::this_thread::get_id() != s.controller) {
                fake::Park park;
                park.kind = fake::ParkKind::Idle;
                park.stop = io->stop;
                park.device = io->device;
                park.deadline = idleDeadline;
                fake::parkUntilReleased(s, lock, park);
                if (park.timedOut) break;
                continue;  // the script grew
            }
            s.now += timeoutMs;
            break;
        }
        const fake::ReadStep step = d.reads.front();
        d.reads.pop_front();
        if (step.kind == fake::StepKind::Report) {
            if (step.bytes.size() > length) fake::fault(s, "scripted report longer than the read");
            if (!step.bytes.empty()) std::memcpy(buffer, step.bytes.data(), std::min(step.bytes.size(), length));
            transferred = std::min(step.transferred, length);
            done = true;
            if (step.raiseStop && io->stop != nullptr) io->stop->raised = true;
        } else if (step.kind == fake::StepKind::Silence) {
            s.now += timeoutMs;
        } else {
            fake::blockTransfer(s, lock, step.kind, io);
        }
        break;
    }
    fake::finishCall(s, at, done);
    if (!done) fake::logCancel(s, io->handle);
    return done ? WaitStatus::Done : WaitStatus::TimedOut;
}

void endExchange(ExchangeIo* io) {
    fake::State& s = fake::state();
    std::unique_lock<std::mutex> lock = fake::enter(s);
    Call call = fake::makeCall(Op::EndExchange);
    if (io != nullptr) call.handle = io->handle;
    fake::logCall(s, std::move(call));
    if (fake::checkedIo(s, io, "endExchange") == nullptr) return;
    for (const fake::Park* p : s.parks) {
        if (p->stop == io->stop && p->device == io->device) fake::fault(s, "endExchange while a transfer waits");
    }
    s.exchanges.erase(io);
    delete io;
}

}  // namespace quendrax::port
