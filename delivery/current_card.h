// The current card: what the last take copied out of the queues, and the
// source of every byte-array getter. Touched only by Java threads, always
// under CardLock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "common/card_records.h"
#include "delivery/track1_parser.h"

namespace quendrax {

struct CurrentCard {
    TrackSlot tracks[3];  // tracks 1 to 3, as taken
    std::int32_t track4Length = 0;
    std::uint8_t track4Data[kTrackCapacity] = {};
    Track1Fields fields;
};

// The process-wide lock of the current card: every take, getter and clear
// holds it for its whole duration, and the queue lock is taken inside it,
// never the other way. A mutex, so a waiter parks and is woken when the
// lock is released: a lock that spins or sleeps in steps lets a thread
// that keeps re-taking it shut out one that takes it now and then (a
// ClearInput beside a getter loop), and a holder may itself be waiting in
// the JVM (a getter's array allocation can wait for a garbage collection).
class CardLock {
public:
    // A default mutex fails to lock only when its holder takes it again,
    // which no caller does; noexcept keeps the natives free of throws.
    void lock() noexcept { mutex_.lock(); }
    bool try_lock() noexcept { return mutex_.try_lock(); }
    void unlock() noexcept { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

CardLock& cardLock();

// The caller holds cardLock(). Only the take operations and tests use it.
CurrentCard& currentCardLocked();

// Takes the front record of CardQueue into the current card: auto-disable,
// sentinel stripping and track-1 parsing as the settings ask. Does nothing
// when the queue is empty. The caller holds cardLock().
void takeNextCard();
// Takes the front track-4 record: the current track-4 length is the
// record's, and its bytes the record's after the first followed by one
// zero byte. The caller holds cardLock().
void takeNextTrack4();

// The track-1 parse result of the card the last take copied: what
// parseTrack1 returned, or kTrack1NotParsed when parsing was off (and
// before the first take). Takes CardLock.
inline constexpr int kTrack1NotParsed = 1;
int lastParseResult();

// getNewCard: take under CardLock, then the current lengths packed as
// (track3 << 16) | (track2 << 8) | track1.
std::int32_t getNewCard();
// getT4NewCard: take under CardLock, then the current track-4 length << 24.
std::int32_t getT4NewCard();
// ClearInput: empties CardQueue under CardLock; always 0.
std::int32_t clearInput();

// The library's unload, once no reader thread lives: under CardLock (not
// waited for: a holder then means the process is exiting; nothing is done),
// every queued record is released (wiped), the current card wiped and
// moved off the pool's pages, and then the pool's pages are wiped and
// handed back (port::releaseExcludedPool). Natives called after it (a
// thread of a process that is exiting) see empty queues and an empty
// card; no card is queued any more.
void releaseCardMemory();

enum class CardField {
    Track1Data,
    Track2Data,
    Track3Data,
    Track4Data,
    Track1DiscretionaryData,
    Track2DiscretionaryData,
    AccountNumber,
    ExpirationDate,
    Title,
    FirstName,
    MiddleInitial,
    Surname,
    Suffix,
    ServiceCode,
};

struct FieldBytes {
    const std::uint8_t* data;
    std::size_t length;
};

// Where a getter's bytes are in the current card. The caller holds
// cardLock() for as long as it uses the result.
FieldBytes currentFieldLocked(CardField field);

// The fields no take ever writes (Title, MiddleInitial, Surname, Suffix,
// track 2's discretionary data): always empty, so their getters need
// neither CardLock nor the current card.
constexpr bool alwaysEmpty(CardField field) {
    return field == CardField::Title || field == CardField::MiddleInitial || field == CardField::Surname ||
           field == CardField::Suffix || field == CardField::Track2DiscretionaryData;
}

// Runs fn(FieldBytes) under CardLock, so a getter never sees half a card.
template <typename Fn>
auto withCurrentField(CardField field, Fn&& fn) {
    std::lock_guard<CardLock> lock(cardLock());
    return fn(currentFieldLocked(field));
}

}  // namespace quendrax
