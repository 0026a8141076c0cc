// Per-call cost of the pieces that run for every card: the track-1 parser,
// the poll-response decoder, the take that Java's getNewCard runs, and the
// wiping of the card's copies.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "acquisition/card_queue.h"
#include "bench/bench_cards.h"
#include "common/reader_settings.h"
#include "delivery/current_card.h"
#include "delivery/track1_parser.h"
#include "port/secure_memory.h"
#include "link/reader_protocol.h"
#include "link/report_exchange.h"
#include "tests/support/poll_frames.h"

namespace quendrax::bench {
namespace {

void parseBench(benchmark::State& state, const std::vector<std::uint8_t>& track) {
    std::uint8_t buffer[kTrackCapacity] = {};
    std::memcpy(buffer, track.data(), track.size());
    Track1Fields fields;
    int result = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(buffer);
        result = parseTrack1(buffer, track.size(), sizeof buffer, fields);
        benchmark::DoNotOptimize(result);
        benchmark::ClobberMemory();
    }
    if (result != kTrack1Parsed) state.SkipWithError("track did not parse");
}

void BM_parseTrack1_typical(benchmark::State& state) { parseBench(state, typicalTrack1()); }
void BM_parseTrack1_maximal(benchmark::State& state) { parseBench(state, maximalTrack1()); }
BENCHMARK(BM_parseTrack1_typical);
BENCHMARK(BM_parseTrack1_maximal);

void decodeBench(benchmark::State& state, const std::vector<std::uint8_t>& frame, std::uint32_t rawMode,
                 PollKind expected) {
    // The poll's response area: zero beyond the frame.
    std::vector<std::uint8_t> area(kPollResponseCapacity, 0);
    std::memcpy(area.data(), frame.data(), frame.size());
    PollKind kind = PollKind::NoCard;
    for (auto _ : state) {
        benchmark::DoNotOptimize(area.data());
        PollResult r = decodePollResponse(area.data(), area.size(), frame.size(), rawMode);
        kind = r.kind;
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    if (kind != expected) state.SkipWithError("unexpected decode result");
}

std::vector<std::uint8_t> maxTrack(char fill) {
    return std::vector<std::uint8_t>(255, static_cast<std::uint8_t>(fill));
}

void BM_decodePollResponse_noCard(benchmark::State& state) {
    decodeBench(state, {0x00, 0x02, 0x41, 0x4E}, 0, PollKind::NoCard);
}
void BM_decodePollResponse_typical_decoded(benchmark::State& state) {
    decodeBench(state, test::card(typicalTrack1(), typicalTrack2(), {}, 0), 0, PollKind::Tracks);
}
void BM_decodePollResponse_typical_raw(benchmark::State& state) {
    decodeBench(state, test::card(typicalTrack1(), typicalTrack2(), {}, 1), 1, PollKind::Tracks);
}
void BM_decodePollResponse_maximal_decoded(benchmark::State& state) {
    decodeBench(state, test::card(maxTrack('1'), maxTrack('2'), maxTrack('3'), 0), 0, PollKind::Tracks);
}
void BM_decodePollResponse_maximal_raw(benchmark::State& state) {
    decodeBench(state, test::card(maxTrack('1'), maxTrack('2'), maxTrack('3'), 1), 1, PollKind::Tracks);
}
BENCHMARK(BM_decodePollResponse_noCard);
BENCHMARK(BM_decodePollResponse_typical_decoded);
BENCHMARK(BM_decodePollResponse_typical_raw);
BENCHMARK(BM_decodePollResponse_maximal_decoded);
BENCHMARK(BM_decodePollResponse_maximal_raw);

// getNewCard as Java calls it (CardLock, take with sentinel stripping and
// parsing, release of the record, packing). The queue is refilled outside
// the timed part in batches, the way the reader thread would have filled it.
constexpr int kBatch = 1000;

void takeBench(benchmark::State& state, const std::vector<std::uint8_t>& t1, const std::vector<std::uint8_t>& t2,
               const std::vector<std::uint8_t>& t3) {
    setParseDecodeData(1);
    setTransmitSentinels(0);
    setAutoDisable(0);
    clearInput();
    CardRecord sample;
    fillRecord(sample, t1, t2, t3);
    std::int32_t packed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < kBatch; ++i) appendCard(std::make_unique<CardRecord>(sample));
        state.ResumeTiming();
        for (int i = 0; i < kBatch; ++i) {
            packed = getNewCard();
            benchmark::DoNotOptimize(packed);
        }
    }
    if ((packed & 0xFF) != static_cast<std::int32_t>(t1.size() - 2)) state.SkipWithError("take went wrong");
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_takeNextCard_typical(benchmark::State& state) {
    takeBench(state, typicalTrack1(), typicalTrack2(), typicalTrack3());
}
void BM_takeNextCard_maximal(benchmark::State& state) {
    takeBench(state, maximalTrack1(), maxTrack('2'), maxTrack('3'));
}
BENCHMARK(BM_takeNextCard_typical);
BENCHMARK(BM_takeNextCard_maximal);

// What wiping costs one card: every area its bytes pass through on the
// reader thread (the poll's answer, the PollResult, the decode area, the
// exchange's input report and frame assembly), its record when the take
// frees it, and the current card's three tracks it replaces. Beside it,
// the floor: a plain memset of the same areas, which a compiler may drop
// where nothing reads them again (here it may not: ClobberMemory).
struct CardAreas {
    std::uint8_t answer[kPollResponseCapacity];
    PollResult poll;
    std::uint8_t decode[kPollResponseCapacity];
    std::uint8_t input[kInputReportCapacity];
    std::uint8_t assembly[kAssemblyCapacity];
    CardRecord record;
    TrackSlot replaced[3];
};

template <typename Clear>
void areasBench(benchmark::State& state, Clear clear) {
    static CardAreas areas;
    for (auto _ : state) {
        clear(areas.answer, sizeof areas.answer);
        clear(&areas.poll, sizeof areas.poll);
        clear(areas.decode, sizeof areas.decode);
        clear(areas.input, sizeof areas.input);
        clear(areas.assembly, sizeof areas.assembly);
        clear(&areas.record, port::excludedBlockBytes(sizeof areas.record));
        for (TrackSlot& t : areas.replaced) clear(t.data, sizeof t.data);
        benchmark::ClobberMemory();
    }
    // A label, not a counter: the CSV output needs every run to carry the
    // same counters.
    const std::size_t bytes = sizeof areas.answer + sizeof areas.poll + sizeof areas.decode + sizeof areas.input +
                              sizeof areas.assembly + port::excludedBlockBytes(sizeof areas.record) +
                              3 * sizeof areas.replaced[0].data;
    state.SetLabel(std::to_string(bytes) + " bytes");
}

void BM_wipeOneCard(benchmark::State& state) { areasBench(state, port::secureWipe); }
void BM_wipeOneCard_memsetFloor(benchmark::State& state) {
    areasBench(state, [](void* p, std::size_t n) { std::memset(p, 0, n); });
}
BENCHMARK(BM_wipeOneCard);
BENCHMARK(BM_wipeOneCard_memsetFloor);

// CardLock taken and released with nobody else wanting it: what a getter
// of a field that takes write pays beside the JNI floor.
void BM_cardLock_uncontended(benchmark::State& state) {
    for (auto _ : state) {
        std::lock_guard<CardLock> lock(cardLock());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_cardLock_uncontended);

}  // namespace
}  // namespace quendrax::bench

BENCHMARK_MAIN();
