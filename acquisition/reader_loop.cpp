#include "acquisition/reader_loop.h"

#include <cstring>
#include <memory>
#include <new>

#include "acquisition/card_queue.h"
#include "common/reader_settings.h"
#include "common/reader_state.h"
#include "link/device_discovery.h"
#include "port/secure_memory.h"
#include "link/reader_init.h"
#include "link/reader_protocol.h"
#include "link/report_exchange.h"

namespace quendrax {
namespace {

// While every exchange fails before it writes, the loop would otherwise
// spin a core.
constexpr std::uint32_t kIdlePauseMs = 100;
// Between two searches for a reader that is gone. A device that is gone
// ends its exchange at once and the search starts right away; a reader
// found again that is gone before it has answered a poll is searched for
// only after this interval, so one that keeps dropping out cannot make
// the loop spin.
constexpr std::uint32_t kSearchIntervalMs = 500;

// What the loop knows between its iterations.
struct LoopMemory {
    // The stored reader came from a search and has not answered a poll.
    bool foundNotAnswered = false;
    // What the pauses between searches sleep on.
    port::StopSignal* pauseStop = nullptr;
};

bool failedBeforeWrite(int result) {
    return result == kExchangeInvalidHandle || result == kExchangePreparsedFailed || result == kExchangeCapsFailed ||
           result == kExchangePrepareFailed;
}

void queueTrack4(const PollResult& poll) {
    std::unique_ptr<Track4Record> record(new (std::nothrow) Track4Record());
    if (!record) return;  // out of memory: the read is dropped whole
    record->length = poll.track4Length;
    std::memcpy(record->data, poll.track4Data, poll.track4Length);
    appendTrack4(std::move(record));
}

void queueCard(PollResult& poll) {
    const std::int32_t mask = tracksToRead();
    for (int track = 0; track < 3; ++track) {
        if ((mask & (1 << track)) != 0) continue;
        poll.trackLength[track] = 0;
        port::secureWipe(poll.trackData[track], kTrackCapacity);
    }
    std::unique_ptr<CardRecord> record(new (std::nothrow) CardRecord());
    if (!record) return;
    for (int track = 0; track < 3; ++track) {
        record->tracks[track].length = poll.trackLength[track];
        std::memcpy(record->tracks[track].data, poll.trackData[track], kTrackCapacity);
    }
    appendCard(std::move(record));
}

// The stored reader is gone: its handle is dropped and the next iteration
// searches for it, at once unless it was just found.
void readerGone(port::DeviceHandle h, port::StopSignal* stop, LoopMemory& memory) {
    dropDeadDeviceHandle(h, stop);
    if (memory.foundNotAnswered) port::pause(kSearchIntervalMs, memory.pauseStop);
    memory.foundNotAnswered = false;
}

void discardCard(port::StopSignal* stop, LoopMemory& memory) {
    const port::DeviceHandle h = storedDeviceHandle();
    if (!port::isValidHandle(h)) return;
    std::uint8_t area[kShortResponseCapacity] = {};
    port::WipeOnExit wipeArea(area, sizeof area);
    std::size_t length = 0;
    bool gone = false;
    exchangeCommand(h, kDiscardCommand, area, sizeof area, length, stop, &gone);
    if (gone) readerGone(h, stop, memory);
}

// The reader is gone: one search by its IDs. What it finds gets the init
// command (its answer does not matter, as at open) and becomes the stored
// handle; otherwise the next search comes after kSearchIntervalMs.
void searchForReader(const ReaderIds& ids, port::StopSignal* stop, LoopMemory& memory) {
    const port::DeviceHandle h = findReader(ids.productId, ids.vendorId);
    if (!port::isValidHandle(h)) {
        port::pause(kSearchIntervalMs, memory.pauseStop);
        return;
    }
    initReader(h, stop);
    if (storeFoundDeviceHandle(h, stop)) {
        memory.foundNotAnswered = true;
    } else {
        port::closeDevice(h);
    }
}

// A poll's answer: a card queued (or discarded while the reader is
// disabled), a track-4 record queued, or nothing.
void handleAnswer(const std::uint8_t* area, std::size_t capacity, std::size_t length, std::uint32_t raw,
                  port::StopSignal* stop, LoopMemory& memory) {
    // A fresh PollResult is the iteration's zeroed scratch.
    PollResult poll = decodePollResponse(area, capacity, length, raw);
    port::WipeOnExit wipePoll(&poll, sizeof poll);
    switch (poll.kind) {
        case PollKind::NoCard:
            return;
        case PollKind::Track4:
            // Track 4 is queued whatever DeviceEnable and TracksToRead say.
            queueTrack4(poll);
            return;
        case PollKind::Tracks:
            if (!isOne(deviceEnable())) {
                discardCard(stop, memory);
                return;
            }
            queueCard(poll);
            return;
    }
}

void runIteration(const ReaderIds& ids, port::StopSignal* stop, LoopMemory& memory) {
    const std::uint32_t raw = rawMode();
    const port::DeviceHandle h = storedDeviceHandle();
    if (!port::isValidHandle(h)) {
        searchForReader(ids, stop, memory);
        return;
    }

    std::uint8_t area[kPollResponseCapacity] = {};
    // The answer and its decoding hold the card: wiped on every way out,
    // once the card is queued or dropped.
    port::WipeOnExit wipeArea(area, sizeof area);
    std::size_t length = 0;
    bool gone = false;
    const int result = exchangeCommand(h, pollCommand(raw), area, sizeof area, length, stop, &gone);
    if (port::stopRaised(stop)) return;
    if (gone) {
        readerGone(h, stop, memory);
        return;
    }
    if (result != kExchangeOk) {
        if (failedBeforeWrite(result)) port::pause(kIdlePauseMs, memory.pauseStop);
        return;
    }
    memory.foundNotAnswered = false;
    handleAnswer(area, sizeof area, length, raw, stop, memory);
}

}  // namespace

int readerLoop(const ReaderIds& ids, port::StopSignal* stop, port::Notice* ended, port::StopSignal* closing) noexcept {
    LoopMemory memory;
    memory.pauseStop = closing != nullptr ? closing : stop;
    while (runningFlag() == 1 && !port::stopRaised(stop)) runIteration(ids, stop, memory);
    if (ended != nullptr) port::giveNotice(ended);
    return 0;
}

void takeLateAnswer(port::DeviceHandle h, port::StopSignal* stop) noexcept {
    const std::uint32_t raw = rawMode();
    std::uint8_t area[kPollResponseCapacity] = {};
    port::WipeOnExit wipeArea(area, sizeof area);
    std::size_t length = 0;
    if (collectResponse(h, area, sizeof area, length, stop) != kExchangeOk || port::stopRaised(stop)) return;
    LoopMemory memory;
    memory.pauseStop = stop;
    handleAnswer(area, sizeof area, length, raw, stop, memory);
}

}  // namespace quendrax
