// Resident memory that queued cards cost: RSS and locked memory (VmLck)
// before and after the reader loop's way of queueing (a zero-filled
// CardRecord per card, appended under the queue lock), then after the
// queue is cleared again, and after a second burst taken card by card;
// beside it the
// floor: the allocator's block for one CardRecord (records come from the
// dump-excluded pool of port/secure_memory.h, in blocks rounded up to
// 16 bytes) and the queue's slot for its pointer.
// Prints "key value" lines for bench/run-benchmarks.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "acquisition/card_queue.h"
#include "bench/bench_cards.h"
#include "delivery/current_card.h"
#include "port/secure_memory.h"

namespace {

long residentBytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return -1;
    long size = 0, resident = 0;
    const int got = std::fscanf(f, "%ld %ld", &size, &resident);
    std::fclose(f);
    return got == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
}

long lockedBytes() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "VmLck:", 6) == 0) kb = std::atol(line + 6);
    }
    std::fclose(f);
    return kb < 0 ? -1 : kb * 1024;
}

bool queueCards(long cards, const quendrax::CardRecord& sample) {
    for (long i = 0; i < cards; ++i) {
        auto record = std::make_unique<quendrax::CardRecord>();
        *record = sample;
        if (!quendrax::appendCard(std::move(record))) return false;
    }
    return static_cast<long>(quendrax::cardQueueSize()) == cards;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quendrax;
    const long cards = argc > 1 ? std::atol(argv[1]) : 100000;
    CardRecord sample;
    bench::fillRecord(sample, bench::typicalTrack1(), bench::typicalTrack2(), bench::typicalTrack3());

    // The block the pool hands out for one record, and its share of the
    // unused tail of each chunk of pages the pool maps.
    const std::size_t chunk = port::excludedBlockBytes(sizeof(CardRecord));
    const std::size_t perChunk = port::kExcludedChunkBytes / chunk;
    const double tail =
        static_cast<double>(port::kExcludedChunkBytes - perChunk * chunk) / static_cast<double>(perChunk);
    const std::size_t slot = sizeof(std::unique_ptr<CardRecord>);

    const long before = residentBytes();
    const long lockedBefore = lockedBytes();
    if (!queueCards(cards, sample)) return 1;
    const long queued = residentBytes();
    const long lockedQueued = lockedBytes();
    clearInput();
    const long cleared = residentBytes();
    const long lockedCleared = lockedBytes();
    if (!queueCards(cards, sample)) return 1;
    while (cardQueueSize() > 0) getNewCard();
    const long taken = residentBytes();
    const long lockedTaken = lockedBytes();

    std::printf("cards %ld\n", cards);
    std::printf("record_bytes %zu\n", sizeof(CardRecord));
    std::printf("rss_before %ld\n", before);
    std::printf("rss_queued %ld\n", queued);
    std::printf("rss_cleared %ld\n", cleared);
    std::printf("rss_taken %ld\n", taken);
    std::printf("locked_before %ld\n", lockedBefore);
    std::printf("locked_queued %ld\n", lockedQueued);
    std::printf("locked_cleared %ld\n", lockedCleared);
    std::printf("locked_taken %ld\n", lockedTaken);
    std::printf("bytes_per_card %.1f\n", static_cast<double>(queued - before) / static_cast<double>(cards));
    std::printf("chunk_bytes %zu\n", chunk);
    std::printf("slot_bytes %zu\n", slot);
    std::printf("tail_bytes_per_card %.1f\n", tail);
    std::printf("floor_bytes_per_card %.1f\n", static_cast<double>(chunk + slot) + tail);
    return 0;
}
