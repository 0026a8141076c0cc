// CardQueue (tracks 1 to 3) and Track4Queue: unbounded FIFOs of owned
// records between the reader thread and Java. One queue lock guards both;
// it is held only around single queue operations and no other lock is
// taken inside it, so callers may hold CardLock while calling these.
#pragma once

#include <cstddef>
#include <memory>

#include "common/card_records.h"

namespace quendrax {

// Appends at the back. Returns false, and the record is released, only
// when the queue cannot grow (out of memory); nothing partial is queued.
bool appendCard(std::unique_ptr<CardRecord> record);
bool appendTrack4(std::unique_ptr<Track4Record> record);

std::size_t cardQueueSize();
std::size_t track4QueueSize();

// Removes the oldest record and hands it to the caller; null when empty.
std::unique_ptr<CardRecord> removeFrontCard();
std::unique_ptr<Track4Record> removeFrontTrack4();

// Removes and releases every record of CardQueue, oldest first. Track4Queue
// is left alone.
void clearCardQueue();
// The same for Track4Queue.
void clearTrack4Queue();
// The library's unload: both queues emptied, if they were ever made.
void releaseAllRecords();

}  // namespace quendrax
