// Resident memory that queued cards cost: RSS before and after the reader
// loop's way of queueing (a zero-filled CardRecord per card, appended under
// the queue lock), then after the queue is cleared again; beside it the
// floor: the allocator's block for one CardRecord (records come from the
// dump-excluded pool of link/port/secure_memory.h, in blocks rounded up to
// 16 bytes) and the queue's slot for its pointer.
// Prints "key value" lines for bench/run-benchmarks.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "acquisition/card_queue.h"
#include "bench/bench_cards.h"
#include "delivery/current_card.h"
#include "link/port/secure_memory.h"

namespace {

long residentBytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return -1;
    long size = 0, resident = 0;
    const int got = std::fscanf(f, "%ld %ld", &size, &resident);
    std::fclose(f);
    return got == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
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
    for (long i = 0; i < cards; ++i) {
        auto record = std::make_unique<CardRecord>();
        *record = sample;
        if (!appendCard(std::move(record))) return 1;
    }
    const long queued = residentBytes();
    if (static_cast<long>(cardQueueSize()) != cards) return 1;
    clearInput();
    const long cleared = residentBytes();

    std::printf("cards %ld\n", cards);
    std::printf("record_bytes %zu\n", sizeof(CardRecord));
    std::printf("rss_before %ld\n", before);
    std::printf("rss_queued %ld\n", queued);
    std::printf("rss_cleared %ld\n", cleared);
    std::printf("bytes_per_card %.1f\n", static_cast<double>(queued - before) / static_cast<double>(cards));
    std::printf("chunk_bytes %zu\n", chunk);
    std::printf("slot_bytes %zu\n", slot);
    std::printf("tail_bytes_per_card %.1f\n", tail);
    std::printf("floor_bytes_per_card %.1f\n", static_cast<double>(chunk + slot) + tail);
    return 0;
}
