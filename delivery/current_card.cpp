#include "delivery/current_card.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "acquisition/card_queue.h"
#include "common/reader_settings.h"
#include "port/secure_memory.h"

namespace quendrax {
namespace {

// Never destroyed, as the queues: nothing of the process-wide state may
// go away under a thread that is still running at exit. The current card
// is reached through a pointer guarded by CardLock, so that the unload can
// move it off the pool's pages.
struct Delivery {
    CardLock cardLock;
    CurrentCard* current = nullptr;
    bool currentExcluded = false;
};

// The current card's pages are kept out of dumps, as the records' are;
// where no such storage can be had the card lives on the heap.
Delivery* makeDelivery() {
    static_assert(alignof(CurrentCard) <= 16 && sizeof(CurrentCard) <= port::kLargestExcludedBlock);
    auto* d = new Delivery;
    void* storage = port::allocateExcluded(sizeof(CurrentCard));
    d->currentExcluded = storage != nullptr;
    d->current = storage != nullptr ? new (storage) CurrentCard : new CurrentCard;
    return d;
}

// Set once the state exists, so that an unload of a library that never
// used it makes none.
std::atomic<bool> gDeliveryMade{false};

Delivery& delivery() {
    static Delivery* const d = [] {
        Delivery* made = makeDelivery();
        gDeliveryMade.store(true);
        return made;
    }();
    return *d;
}

// Guarded by CardLock, as the current card it describes.
int gLastParseResult = kTrack1NotParsed;

FieldBytes textField(const char (&text)[kTextFieldCapacity], std::uint8_t length) {
    return {reinterpret_cast<const std::uint8_t*>(text), length};
}

FieldBytes trackField(const TrackSlot& slot) {
    const std::int32_t n = slot.length;
    return {slot.data, n > 0 ? static_cast<std::size_t>(n) : 0};
}

}  // namespace

CardLock& cardLock() { return delivery().cardLock; }

CurrentCard& currentCardLocked() { return *delivery().current; }

void takeNextCard() {
    // Auto-disable applies only when there is a card to take; the record
    // is held until parsing is done and released when it goes out of scope.
    if (cardQueueSize() == 0) return;
    if (isOne(autoDisable())) setDeviceEnable(0);
    std::unique_ptr<CardRecord> record = removeFrontCard();
    if (!record) return;

    CurrentCard& current = *delivery().current;
    const bool keepSentinels = isOne(transmitSentinels());
    for (int t = 0; t < 3; ++t) {
        const TrackSlot& from = record->tracks[t];
        TrackSlot& to = current.tracks[t];
        port::secureWipe(to.data, sizeof to.data);  // the card it replaces
        const std::int32_t n = std::min<std::int32_t>(from.length, kTrackCapacity);
        if (keepSentinels) {
            to.length = n < 0 ? 0 : n;
            if (n > 0) std::memcpy(to.data, from.data, static_cast<std::size_t>(n));
        } else if (n < 2) {
            to.length = 0;
        } else {
            to.length = n - 2;
            std::memcpy(to.data, from.data + 1, static_cast<std::size_t>(n - 2));
        }
    }
    gLastParseResult = kTrack1NotParsed;
    if (isOne(parseDecodeData())) {
        const TrackSlot& track1 = record->tracks[0];
        gLastParseResult = parseTrack1(track1.data, track1.length < 0 ? 0 : static_cast<std::size_t>(track1.length),
                                       sizeof track1.data, current.fields);
    }
}

// The current track 4 is the record's length, and its bytes after the
// first followed by one zero byte: the length counts the record's first
// byte, which is not copied. A record of length 0 copies nothing.
void takeNextTrack4() {
    std::unique_ptr<Track4Record> record = removeFrontTrack4();
    if (!record) return;
    CurrentCard& current = *delivery().current;
    port::secureWipe(current.track4Data, sizeof current.track4Data);
    const std::int32_t n = std::max<std::int32_t>(0, std::min<std::int32_t>(record->length, kTrackCapacity));
    if (n > 1) std::memcpy(current.track4Data, record->data + 1, static_cast<std::size_t>(n - 1));
    current.track4Length = n;
}

std::int32_t getNewCard() {
    std::lock_guard<CardLock> lock(delivery().cardLock);
    takeNextCard();
    const TrackSlot* tracks = delivery().current->tracks;
    const std::uint32_t packed = (static_cast<std::uint32_t>(tracks[2].length & 0xFF) << 16) |
                                 (static_cast<std::uint32_t>(tracks[1].length & 0xFF) << 8) |
                                 static_cast<std::uint32_t>(tracks[0].length & 0xFF);
    return static_cast<std::int32_t>(packed);
}

int lastParseResult() {
    std::lock_guard<CardLock> lock(delivery().cardLock);
    return gLastParseResult;
}

std::int32_t getT4NewCard() {
    std::lock_guard<CardLock> lock(delivery().cardLock);
    takeNextTrack4();
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(delivery().current->track4Length & 0xFF) << 24);
}

std::int32_t clearInput() {
    std::lock_guard<CardLock> lock(delivery().cardLock);
    clearCardQueue();
    return 0;
}

void releaseCardMemory() {
    if (!gDeliveryMade.load()) {
        // No take ever ran; the queues may still hold records.
        releaseAllRecords();
        port::releaseExcludedPool();
        return;
    }
    Delivery& d = delivery();
    // A holder may be a thread the exiting JVM has stopped inside a getter
    // (its array allocation waits for a safepoint that never ends): then
    // this is an exit, and waiting for the lock would hang it.
    if (!d.cardLock.try_lock()) return;
    std::lock_guard<CardLock> lock(d.cardLock, std::adopt_lock);
    releaseAllRecords();
    port::secureWipeObject(*d.current);
    gLastParseResult = kTrack1NotParsed;
    if (d.currentExcluded) {
        // An empty card in ordinary memory for whatever still calls in;
        // nothing can be taken into it any more.
        static CurrentCard emptyCard;
        port::releaseExcluded(d.current, sizeof(CurrentCard));
        d.current = &emptyCard;
        d.currentExcluded = false;
    }
    port::releaseExcludedPool();
}

FieldBytes currentFieldLocked(CardField field) {
    const CurrentCard& current = *delivery().current;
    const Track1Fields& f = current.fields;
    switch (field) {
        case CardField::Track1Data:
            return trackField(current.tracks[0]);
        case CardField::Track2Data:
            return trackField(current.tracks[1]);
        case CardField::Track3Data:
            return trackField(current.tracks[2]);
        case CardField::Track4Data:
            return {current.track4Data, current.track4Length > 0 ? static_cast<std::size_t>(current.track4Length) : 0};
        case CardField::Track1DiscretionaryData:
            return {f.track1Discretionary, f.track1DiscretionaryLength};
        case CardField::Track2DiscretionaryData:
            return {f.track2Discretionary, f.track2DiscretionaryLength};
        case CardField::AccountNumber:
            return textField(f.accountNumber, f.accountNumberLength);
        case CardField::ExpirationDate:
            return textField(f.expirationDate, f.expirationDateLength);
        case CardField::FirstName:
            return textField(f.firstName, f.firstNameLength);
        case CardField::ServiceCode:
            return textField(f.serviceCode, f.serviceCodeLength);
        // Never written: always empty.
        case CardField::Title:
            return {reinterpret_cast<const std::uint8_t*>(f.title), 0};
        case CardField::MiddleInitial:
            return {reinterpret_cast<const std::uint8_t*>(f.middleInitial), 0};
        case CardField::Surname:
            return {reinterpret_cast<const std::uint8_t*>(f.surname), 0};
        case CardField::Suffix:
            return {reinterpret_cast<const std::uint8_t*>(f.suffix), 0};
    }
    return {nullptr, 0};
}

}  // namespace quendrax
