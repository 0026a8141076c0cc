// The fake port's shared state, for its three parts: the scripting
// interface (fake_port_script.cpp), the call log (fake_port_log.cpp) and
// the seam's implementation (fake_port.cpp). Internal to the fake port;
// tests include fake_port.h.
//
// Everything is guarded by the scheduler's one lock (virtual_scheduler.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/fake_port/fake_port.h"
#include "tests/fake_port/virtual_scheduler.h"

namespace quendrax::port {

struct Enumeration {
    std::vector<std::size_t> listed;  // the entries this enumeration sees, in order
    std::int64_t lastIndex = -1;
    std::size_t current = 0;  // an entry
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

// The process-wide state, never destroyed.
State& state();

// Appends a call to the log and counts it; returns its call number.
std::size_t appendCall(State& s, Call&& c);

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

// Logs the abandoning of a transfer that did not complete, as the real
// ports abandon it.
void logCancel(LoggedCall& c, port::DeviceHandle h);

}  // namespace quendrax::fake
