#include "common/reader_events.h"
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>

#include "port/locked.h"

namespace quendrax {
namespace {

// Changes that followed one another with no card between them: serial
// numbers first..first+count-1, all after the same cards. Only a close
// leads to Closed, and only an open leaves it, so within a run that does
// not hold Closed the states alternate from the first.
struct ChangeRun {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    std::uint64_t cardsBefore = 0;
    Connection firstState = Connection::Closed;

    Connection stateOf(std::uint64_t serial) const {
        if ((serial - first) % 2 == 0) return firstState;
        return firstState == Connection::Connected ? Connection::Searching : Connection::Connected;
    }
};

// Never destroyed: a reader thread may still signal at exit.
struct Events {
    std::mutex lock;
    std::condition_variable changed;
    std::uint64_t count = 0;
    std::uint64_t cards = 0;
    std::uint64_t cardsRemoved = 0;
    ConnectionSnapshot connection;
    std::deque<ChangeRun> runs;  // oldest first
};

Events& events() {
    static Events* const e = new Events;
    return *e;
}

// Runs `change` on the state under the lock; when it returns true, counts
// one event and wakes every waiter.
template <typename Change>
void signal(Change change) noexcept {
    Events& e = events();
    const bool changed = lockedOr(e.lock, false, [&] {
        if (!change(e)) return false;
        ++e.count;
        return true;
    });
    if (changed) e.changed.notify_all();
}

// Drops the runs whose cards after them have all left the queue, once 16
// changes have come since.
void pruneRuns(Events& e) {
    while (!e.runs.empty()) {
        const ChangeRun& oldest = e.runs.front();
        if (oldest.first + oldest.count - 1 + kConnectionChangesKept > e.connection.changes) return;
        if (oldest.cardsBefore >= e.cardsRemoved) return;
        e.runs.pop_front();
    }
}

void keepChange(Events& e, std::uint64_t serial, Connection state) {
    if (!e.runs.empty()) {
        ChangeRun& last = e.runs.back();
        if (last.cardsBefore == e.cards && last.firstState != Connection::Closed && state != Connection::Closed &&
            last.stateOf(serial) == state) {
            ++last.count;
            return;
        }
    }
    try {
        e.runs.push_back(ChangeRun{serial, 1, e.cards, state});
    } catch (const std::bad_alloc&) {
        // Not kept: a reader that asks for it hears what the counts tell.
    }
    pruneRuns(e);
}

void setConnection(Events& e, Connection state) {
    e.connection.state = state;
    e.connection.cardsBeforeChange = e.cards;
    const std::uint64_t n = ++e.connection.changes;
    keepChange(e, n, state);
}

}  // namespace

std::uint64_t readerEventCount() noexcept {
    return lockedOr(events().lock, 0, [] { return events().count; });
}

std::uint64_t awaitReaderEvent(std::uint64_t seen, std::uint32_t timeoutMs) noexcept {
    Events& e = events();
    return lockedOr(e.lock, seen, [&e, seen, timeoutMs](std::unique_lock<std::mutex>& lock) {
        e.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&e, seen] { return e.count != seen; });
        return e.count;
    });
}

void noteRecordAppended(bool card) noexcept {
    signal([card](Events& e) {
        if (card) ++e.cards;
        return true;
    });
}

void noteCardsRemoved(std::uint64_t count) noexcept {
    Events& e = events();
    locked(e.lock, [&e, count] {
        e.cardsRemoved += count;
        pruneRuns(e);
    });
}

std::uint64_t cardsAppended() noexcept {
    return lockedOr(events().lock, 0, [] { return events().cards; });
}

void noteReaderRunning(bool running, bool connected) noexcept {
    const Connection state = !running ? Connection::Closed : connected ? Connection::Connected : Connection::Searching;
    signal([state](Events& e) {
        if (e.connection.state == state) return false;
        setConnection(e, state);
        return true;
    });
}

// Acts only from Connected, so a late call cannot turn Closed back into Searching.
void noteReaderGone() noexcept {
    signal([](Events& e) {
        if (e.connection.state != Connection::Connected) return false;
        setConnection(e, Connection::Searching);
        return true;
    });
}

// Only this path counts a reconnect; noteReaderRunning can also set Connected but leaves that
// count alone.
void noteReaderFound() noexcept {
    signal([](Events& e) {
        if (e.connection.state != Connection::Searching) return false;
        setConnection(e, Connection::Connected);
        ++e.connection.reconnects;
        return true;
    });
}

ConnectionSnapshot connectionSnapshot() noexcept {
    return lockedOr(events().lock, ConnectionSnapshot{}, [] { return events().connection; });
}

bool connectionChange(std::uint64_t serial, ConnectionChange& out) noexcept {
    Events& e = events();
    return lockedOr(e.lock, false, [&e, serial, &out] {
        // The last run that starts at or before the serial number.
        auto after = std::upper_bound(e.runs.begin(), e.runs.end(), serial,
                                      [](std::uint64_t s, const ChangeRun& run) { return s < run.first; });
        if (serial == 0 || after == e.runs.begin()) return false;
        const ChangeRun& run = *(after - 1);
        if (serial >= run.first + run.count) return false;
        out = ConnectionChange{run.stateOf(serial), run.cardsBefore};
        return true;
    });
}

}  // namespace quendrax
