// Fuzzes the road of one poll response from the reader to Java: the reader
// loop (on the fake port) polls, decodes and queues it under the settings
// the input picks, then the take operations copy it into the current card
// and the getters' sources are checked against what was read.
#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "acquisition/card_queue.h"
#include "acquisition/reader_loop.h"
#include "common/reader_settings.h"
#include "common/reader_state.h"
#include "delivery/current_card.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_targets.h"
#include "link/reader_protocol.h"
#include "tests/fake_port/fake_port.h"
#include "tests/support/golden_frames.h"

namespace quendrax::fuzz {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const FieldBytes& f) { return Bytes(f.data, f.data + f.length); }

// An earlier card's current state, so that what a take leaves alone shows.
void fillCurrentCard() {
    std::lock_guard<CardLock> lock(cardLock());
    CurrentCard& c = currentCardLocked();
    c = CurrentCard{};
    for (TrackSlot& t : c.tracks) {
        t.length = 9;
        std::memset(t.data, 'E', 9);
    }
    c.track4Length = 3;
    std::memset(c.track4Data, 'F', 3);
    std::memcpy(c.fields.accountNumber, "EARLIER", 7);
    std::memcpy(c.fields.firstName, "EARLIER/NAME", 12);
}

// The real reader loop on its own thread, kept across inputs: between two
// inputs it is parked in the read of a poll's answer on the silent fake
// reader. Each input's frame is that answer.
struct KeptLoop {
    port::StopSignal* stop = nullptr;
    std::thread* thread = nullptr;
    std::uint32_t raw = 0;  // the layout the parked poll asked for
};

KeptLoop& keptLoop() {
    static KeptLoop* const loop = new KeptLoop;  // never destroyed: libFuzzer exits with the loop parked
    return *loop;
}

// The golden frames this target uses, looked up once.
struct Frames {
    Bytes discardCommand = golden::frame("discard-command");
    Bytes discardDone = golden::frame("discard-done");
    Bytes noCard = golden::frame("no-card");
};

const Frames& frames() {
    static const Frames* const f = new Frames;  // never destroyed, like the kept loop
    return *f;
}

// The report's command code after the report ID is the discard's.
bool isDiscardCommand(const Bytes& r) {
    const Bytes& d = frames().discardCommand;
    return r.size() >= 5 && std::equal(d.begin(), d.begin() + 3, r.begin() + 1);
}

// Hands the parked loop `frame` and waits until it is parked again, in the
// read of its next poll's answer. A card read while disabled gets its
// discard command answered on the way.
void answerParkedPoll(const Bytes& frame) {
    fake::pushFrame(frame);
    for (;;) {
        check(fake::waitUntilParked(1), "the loop reads the script and waits for more");
        const std::vector<fake::Call> writes = fake::calls(fake::Op::Write);
        if (writes.empty() || !isDiscardCommand(writes.back().bytes)) return;
        fake::pushFrame(frames().discardDone);
    }
}

// Starts the loop, or makes the parked poll ask for `raw`: the loop reads
// the layout as it writes a poll, so a change takes one more poll,
// answered "no card".
void readyLoop(std::uint32_t raw) {
    KeptLoop& loop = keptLoop();
    if (loop.thread == nullptr) {
        fake::reset();
        fake::addDevice(fake::Device{});
        fake::setIdleReads(fake::IdleReads::Park);
        storeDeviceHandle(fake::openDirect(0));
        loop.stop = port::createStopSignal();
        setRunningFlag(1);
        port::StopSignal* stop = loop.stop;
        loop.thread = new std::thread([stop] { readerLoop(ReaderIds{}, stop, nullptr); });
        check(fake::waitUntilParked(1), "the loop polls and waits for the answer");
        loop.raw = raw;
    }
    if (loop.raw != raw) {
        answerParkedPoll(frames().noCard);
        loop.raw = raw;
    }
    fake::clearLog();
}

}  // namespace

void fuzzPollToCurrentCard(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return;
    const std::uint8_t s = data[0];
    const std::uint8_t raw = s & 1;
    setDecodeData(raw ? 0 : 1);
    setTransmitSentinels((s >> 1) & 1);
    setParseDecodeData((s >> 2) & 1);
    const std::int32_t mask = (s >> 3) & 7;
    setTracksToRead(mask);
    setDeviceEnable((s >> 6) & 1);
    setAutoDisable((s >> 7) & 1);
    const bool enabled = ((s >> 6) & 1) != 0;

    // The exchange delivers exactly the declared frame, at most 1024 bytes.
    Bytes frame(data + 1, data + size);
    std::size_t declared = static_cast<std::size_t>(frame[0]) * 256 + frame[1] + 2;
    if (declared > kPollResponseCapacity) {
        declared = std::min(frame.size(), kPollResponseCapacity);
        frame[0] = static_cast<std::uint8_t>((declared - 2) >> 8);
        frame[1] = static_cast<std::uint8_t>(declared - 2);
    }
    frame.resize(declared, 0);

    clearInput();
    while (track4QueueSize() > 0) getT4NewCard();
    fillCurrentCard();
    Track1Fields fieldsBefore;
    {
        std::lock_guard<CardLock> lock(cardLock());
        fieldsBefore = currentCardLocked().fields;
    }

    readyLoop(raw);
    answerParkedPoll(frame);

    Bytes area(kPollResponseCapacity, 0);
    std::copy(frame.begin(), frame.end(), area.begin());
    const PollResult want = decodePollResponse(area.data(), area.size(), frame.size(), raw);
    const bool discarded = want.kind == PollKind::Tracks && !enabled;
    const bool queued = want.kind == PollKind::Tracks && enabled;
    check(cardQueueSize() == (queued ? 1u : 0u), "a card is queued exactly when one was read while enabled");
    check(track4QueueSize() == (want.kind == PollKind::Track4 ? 1u : 0u), "track 4 is queued whatever the settings");
    std::size_t discards = 0;
    for (const Bytes& r : fake::writtenReports()) discards += isDiscardCommand(r) ? 1 : 0;
    check(discards == (discarded ? 1u : 0u), "one discard command follows a card read while disabled");
    check(fake::faults().empty(), "the loop uses the seam as its contract says");

    if (want.kind == PollKind::Track4) {
        const std::uint32_t shifted = static_cast<std::uint32_t>(getT4NewCard());
        std::lock_guard<CardLock> lock(cardLock());
        const Bytes got = bytesOf(currentFieldLocked(CardField::Track4Data));
        // The record's length, and its bytes after the first and a zero.
        const std::size_t n = want.track4Length;
        Bytes expected = n > 1 ? Bytes(want.track4Data + 1, want.track4Data + n) : Bytes{};
        if (n > 0) expected.push_back(0);
        check(got == expected, "the current track 4 is the record's bytes after the first, then a zero");
        check(shifted >> 24 == n, "getT4NewCard reports the record's length");
        check(bytesOf(currentFieldLocked(CardField::Track1Data)) == Bytes(9, 'E'), "track 4 leaves tracks 1 to 3");
    }

    if (queued) {
        const std::uint32_t packed = static_cast<std::uint32_t>(getNewCard());
        std::lock_guard<CardLock> lock(cardLock());
        const CardField fields[3] = {CardField::Track1Data, CardField::Track2Data, CardField::Track3Data};
        Bytes queuedTrack1;
        for (int t = 0; t < 3; ++t) {
            Bytes read =
                (mask & (1 << t)) != 0 ? Bytes(want.trackData[t], want.trackData[t] + want.trackLength[t]) : Bytes{};
            if (t == 0) queuedTrack1 = read;
            if (!isOne(transmitSentinels())) read = read.size() < 2 ? Bytes{} : Bytes(read.begin() + 1, read.end() - 1);
            const Bytes got = bytesOf(currentFieldLocked(fields[t]));
            check(got == read, "the current track is the one read, sentinels as the setting says");
            check(((packed >> (8 * t)) & 0xFF) == got.size(), "getNewCard packs the current lengths");
        }
        check(packed >> 24 == 0, "byte 3 of getNewCard's result is clear");
        check(bytesOf(currentFieldLocked(CardField::Track4Data)) == Bytes(3, 'F'), "a card leaves track 4");
        check(!isOne(autoDisable()) || deviceEnable() == 0, "auto-disable clears DeviceEnable on a take");

        // Parsed from the queued track 1, sentinels included.
        Track1Fields expected = fieldsBefore;
        if (isOne(parseDecodeData())) {
            Bytes buffer(kTrackCapacity, 0);
            std::copy(queuedTrack1.begin(), queuedTrack1.end(), buffer.begin());
            parseTrack1(buffer.data(), queuedTrack1.size(), buffer.size(), expected);
        }
        check(std::memcmp(&expected, &currentCardLocked().fields, sizeof expected) == 0,
              "the parsed fields are those of the queued track 1, or unchanged");
    } else {
        std::lock_guard<CardLock> lock(cardLock());
        check(std::memcmp(&fieldsBefore, &currentCardLocked().fields, sizeof fieldsBefore) == 0,
              "no card, no change to the parsed fields");
    }
}

void endPollToCurrentCard() {
    KeptLoop& loop = keptLoop();
    if (loop.thread == nullptr) return;
    setRunningFlag(0);
    port::raiseStopSignal(loop.stop);
    loop.thread->join();
    delete loop.thread;
    loop.thread = nullptr;
    port::destroyStopSignal(loop.stop);
    loop.stop = nullptr;
    port::closeDevice(storedDeviceHandle());
    storeDeviceHandle(port::kInvalidHandle);
    fake::reset();
}

}  // namespace quendrax::fuzz
