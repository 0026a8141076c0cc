// What the event-style API waits for: one condition, signalled where a
// card record is appended and where the reader's connection changes
// (opened, closed, gone, found again). Each signal counts one event; a
// waiter passes the count it has seen and returns as soon as the count
// differs, so a signal given between its last look and its wait is never
// missed. Built on the standard library only, the same on every platform.
//
// Threads: any thread may signal or wait; nothing here blocks a signaller
// beyond one short lock. Nothing throws; a lock that fails counts as no
// change (the waiter then returns at its time-out).
#pragma once

#include <cstdint>

namespace quendrax {

enum class Connection : std::int32_t {
    Closed = 0,     // no reader loop runs
    Connected = 1,  // the loop runs and holds the reader's handle
    Searching = 2,  // the loop runs; the reader is gone and looked for by its IDs
};

struct ConnectionSnapshot {
    Connection state = Connection::Closed;
    // Times the loop found the reader again after it had gone.
    std::uint64_t reconnects = 0;
    // Cards appended to the card queue before the last connection change.
    std::uint64_t cardsBeforeChange = 0;
    // The serial number of the last change (1 the first).
    std::uint64_t changes = 0;
};

// One change of the connection: the state it led to, and the cards
// appended before it.
struct ConnectionChange {
    Connection state = Connection::Closed;
    std::uint64_t cardsBefore = 0;
};

// A change is kept while a card queued after it is still in the card
// queue (its reader has not passed it yet), and the last
// kConnectionChangesKept are kept whatever the queue holds: so a reader of
// them that fell behind, however far, can still put each among the cards.
// Changes with no card between them share one entry, so what is kept is
// bounded by the cards queued, not by how often the reader comes and goes.
inline constexpr std::uint64_t kConnectionChangesKept = 16;

// The count of events so far.
std::uint64_t readerEventCount() noexcept;
// Waits until the count differs from `seen` or `timeoutMs` has passed;
// returns the count then.
std::uint64_t awaitReaderEvent(std::uint64_t seen, std::uint32_t timeoutMs) noexcept;

// acquisition/: a record was appended to the card queue (`card`) or to
// the track-4 queue.
void noteRecordAppended(bool card) noexcept;
// Cards appended since the library was loaded.
std::uint64_t cardsAppended() noexcept;
// acquisition/: `count` cards left the card queue (taken or cleared).
void noteCardsRemoved(std::uint64_t count) noexcept;

// Opening and closing: the loop now runs (with or without a handle), or not.
void noteReaderRunning(bool running, bool connected) noexcept;
// The reader loop: its device is gone; then, found again. Each changes
// the state only while the loop runs (a closed reader stays closed).
void noteReaderGone() noexcept;
void noteReaderFound() noexcept;

ConnectionSnapshot connectionSnapshot() noexcept;
// The change with this serial number; false when it has not happened yet
// or is no longer kept (the cards after it have left the queue, and 16
// changes have come since).
bool connectionChange(std::uint64_t serial, ConnectionChange& out) noexcept;

}  // namespace quendrax
