#include "acquisition/card_queue.h"

#include <deque>
#include <mutex>
#include <new>

namespace quendrax {
namespace {

std::mutex gQueueLock;
std::deque<std::unique_ptr<CardRecord>> gCardQueue;
std::deque<std::unique_ptr<Track4Record>> gTrack4Queue;

template <typename Record>
bool append(std::deque<std::unique_ptr<Record>>& queue, std::unique_ptr<Record> record) {
    std::lock_guard<std::mutex> lock(gQueueLock);
    try {
        queue.push_back(std::move(record));
    } catch (const std::bad_alloc&) {
        return false;  // the deque is unchanged; the record is released here
    }
    return true;
}

template <typename Record>
std::unique_ptr<Record> removeFront(std::deque<std::unique_ptr<Record>>& queue) {
    std::lock_guard<std::mutex> lock(gQueueLock);
    if (queue.empty()) return nullptr;
    std::unique_ptr<Record> front = std::move(queue.front());
    queue.pop_front();
    return front;
}

}  // namespace

bool appendCard(std::unique_ptr<CardRecord> record) { return append(gCardQueue, std::move(record)); }
bool appendTrack4(std::unique_ptr<Track4Record> record) { return append(gTrack4Queue, std::move(record)); }

std::size_t cardQueueSize() {
    std::lock_guard<std::mutex> lock(gQueueLock);
    return gCardQueue.size();
}

std::size_t track4QueueSize() {
    std::lock_guard<std::mutex> lock(gQueueLock);
    return gTrack4Queue.size();
}

std::unique_ptr<CardRecord> removeFrontCard() { return removeFront(gCardQueue); }
std::unique_ptr<Track4Record> removeFrontTrack4() { return removeFront(gTrack4Queue); }

void clearCardQueue() {
    std::lock_guard<std::mutex> lock(gQueueLock);
    // Oldest first, as the records were queued.
    while (!gCardQueue.empty()) gCardQueue.pop_front();
}

}  // namespace quendrax
