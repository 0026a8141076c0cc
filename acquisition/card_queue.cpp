#include "acquisition/card_queue.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <new>
#include <type_traits>

#include "common/reader_events.h"

namespace quendrax {
namespace {

// Never destroyed: exit-time destructors run while a reader thread may
// still append (a JVM that exits without closing the reader).
struct Queues {
    std::mutex lock;
    std::deque<std::unique_ptr<CardRecord>> cards;
    std::deque<std::unique_ptr<Track4Record>> track4;
};

// Set once the queues exist, so that an unload of a library that never
// queued a record makes none.
std::atomic<bool> gQueuesMade{false};

Queues& queues() {
    static Queues* const q = [] {
        Queues* made = new Queues;
        gQueuesMade.store(true);
        return made;
    }();
    return *q;
}

template <typename Record>
bool append(std::deque<std::unique_ptr<Record>>& queue, std::unique_ptr<Record> record) {
    std::lock_guard<std::mutex> lock(queues().lock);
    try {
        queue.push_back(std::move(record));
    } catch (const std::bad_alloc&) {
        return false;  // the deque is unchanged; the record is released here
    }
    noteRecordAppended(std::is_same_v<Record, CardRecord>);  // wakes the API's wait
    return true;
}

template <typename Record>
std::unique_ptr<Record> removeFront(std::deque<std::unique_ptr<Record>>& queue) {
    std::lock_guard<std::mutex> lock(queues().lock);
    if (queue.empty()) return nullptr;
    std::unique_ptr<Record> front = std::move(queue.front());
    queue.pop_front();
    if (std::is_same_v<Record, CardRecord>) noteCardsRemoved(1);
    return front;
}

}  // namespace

bool appendCard(std::unique_ptr<CardRecord> record) { return append(queues().cards, std::move(record)); }
bool appendTrack4(std::unique_ptr<Track4Record> record) { return append(queues().track4, std::move(record)); }

std::size_t cardQueueSize() {
    std::lock_guard<std::mutex> lock(queues().lock);
    return queues().cards.size();
}

std::size_t track4QueueSize() {
    std::lock_guard<std::mutex> lock(queues().lock);
    return queues().track4.size();
}

std::unique_ptr<CardRecord> removeFrontCard() { return removeFront(queues().cards); }
std::unique_ptr<Track4Record> removeFrontTrack4() { return removeFront(queues().track4); }

void clearCardQueue() {
    std::lock_guard<std::mutex> lock(queues().lock);
    // Oldest first, as the records were queued.
    const std::size_t n = queues().cards.size();
    while (!queues().cards.empty()) queues().cards.pop_front();
    noteCardsRemoved(n);
}

void releaseAllRecords() {
    if (!gQueuesMade.load()) return;
    clearCardQueue();
    clearTrack4Queue();
}

void clearTrack4Queue() {
    std::lock_guard<std::mutex> lock(queues().lock);
    while (!queues().track4.empty()) queues().track4.pop_front();
}

}  // namespace quendrax
