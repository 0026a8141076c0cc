// The fake port's recording: the log of every seam call with its virtual
// times, and what a test reads back about the fake (live objects, parked
// threads, faults).
#include "tests/fake_port/fake_port_state.h"

namespace quendrax::fake {

// Keeps the log that the seam's calls write and answers a test's questions about it and about the
// fake's live objects. appendCall() counts the call, stores it and returns its position since
// reset(), dropped entries included: with 5 entries dropped, the next one gets 5 although it sits
// at s.log[0]. The read-back functions go through locked() and return copies or counts, so a test
// can examine them while other threads go on logging.
std::size_t appendCall(State& s, Call&& c) {
    ++s.opCounts[static_cast<std::size_t>(c.op)];
    s.log.push_back(std::move(c));
    return s.logDropped + s.log.size() - 1;
}

void logCancel(LoggedCall& c, port::DeviceHandle h) {
    Call cancel;
    cancel.op = Op::Cancel;
    cancel.handle = h;
    cancel.ok = true;
    cancel.at = cancel.end = c.sched.now();
    appendCall(c.s, std::move(cancel));
    c.sched.changed();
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
        // The size must be added before the clear; otherwise the positions appendCall() returns
        // would start again from an earlier number and could match an entry logged before the
        // drop.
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
    return locked(
        [](State&) { return scheduler().countParked([](const Park& p) { return p.kind == Park::Kind::Idle; }); });
}

std::size_t parkedBlocks() {
    // Counts by exclusion, so the Stuck parks that releaseBlocked() ends are included here.
    return locked(
        [](State&) { return scheduler().countParked([](const Park& p) { return p.kind != Park::Kind::Idle; }); });
}

std::vector<std::string> faults() {
    return locked([](State&) { return scheduler().faults(); });
}

}  // namespace quendrax::fake
