/*
 * Keeps one process-wide record of reader activity: a count of events, a count of cards and the
 * connection state with its recent changes. The note functions alter it through signal, which
 * holds the mutex, raises the event count and wakes the waiters. A waiter passes the last count it
 * saw to awaitReaderEvent, then reads the details through the other getters. Lock failures are
 * caught, because these functions are noexcept and an escaping exception would end the process.
 */
#include "common/reader_events.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>

namespace quendrax {
namespace {

// Never destroyed: a reader thread may still signal at exit.
struct Events {
    std::mutex lock;
    std::condition_variable changed;
    std::uint64_t count = 0;
    std::uint64_t cards = 0;
    ConnectionSnapshot connection;
    // Change n at n % kConnectionChangesKept, beside its serial number.
    std::uint64_t changeSerial[kConnectionChangesKept] = {};
    ConnectionChange change[kConnectionChangesKept];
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
    try {
        std::lock_guard<std::mutex> lock(e.lock);
        if (!change(e)) return;
        ++e.count;
    } catch (const std::system_error&) {
        return;
    }
    // Notified after the lock is released, so a woken waiter need not block on it again.
    e.changed.notify_all();
}

// The caller holds the lock. Serials start at 1, so a stored serial of 0 marks a slot not yet
// used.
void setConnection(Events& e, Connection state) {
    e.connection.state = state;
    e.connection.cardsBeforeChange = e.cards;
    const std::uint64_t n = ++e.connection.changes;
    e.changeSerial[n % kConnectionChangesKept] = n;
    e.change[n % kConnectionChangesKept] = ConnectionChange{state, e.cards};
}

}  // namespace

std::uint64_t readerEventCount() noexcept {
    try {
        std::lock_guard<std::mutex> lock(events().lock);
        return events().count;
    } catch (const std::system_error&) {
        return 0;
    }
}

std::uint64_t awaitReaderEvent(std::uint64_t seen, std::uint32_t timeoutMs) noexcept {
    Events& e = events();
    try {
        std::unique_lock<std::mutex> lock(e.lock);
        // Comparing counts catches events that came before the wait: with seen 5 and count 7 it
        // returns 7 at once. On a timeout the result equals seen.
        e.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&e, seen] { return e.count != seen; });
        return e.count;
    } catch (const std::system_error&) {
        return seen;
    }
}

void noteRecordAppended(bool card) noexcept {
    signal([card](Events& e) {
        if (card) ++e.cards;
        return true;
    });
}

std::uint64_t cardsAppended() noexcept {
    try {
        std::lock_guard<std::mutex> lock(events().lock);
        return events().cards;
    } catch (const std::system_error&) {
        return 0;
    }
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
    try {
        std::lock_guard<std::mutex> lock(events().lock);
        return events().connection;
    } catch (const std::system_error&) {
        return ConnectionSnapshot{};
    }
}

bool connectionChange(std::uint64_t serial, ConnectionChange& out) noexcept {
    Events& e = events();
    try {
        std::lock_guard<std::mutex> lock(e.lock);
        // Serials that differ by kConnectionChangesKept share a slot, so a mismatch means the
        // change was overwritten or has not happened yet. Zero is refused because it would match
        // an unused slot.
        if (serial == 0 || e.changeSerial[serial % kConnectionChangesKept] != serial) return false;
        out = e.change[serial % kConnectionChangesKept];
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace quendrax
