/*
 * Plays the card reader's side of the conversation: an output report comes in, is logged, counted
 * and matched to a command, and the answer frame is cut into input reports for the transport.
 * Polls consume the script one item at a time and fall back to a no-card frame once it is empty.
 * All state sits in one shared instance, so configureReader has to run before anything uses the
 * transport pointer, and callers of the Locked functions hold its mutex throughout.
 */
#include "reader.h"

#include <unistd.h>

#include <chrono>
#include <thread>

namespace emulator {

namespace {

Reader g_reader;

// Sends a response frame as the reader collection's input reports.
void sendFrame(Reader& r, const Bytes& frame, std::size_t minReports, std::uint8_t fill) {
    const std::size_t per = r.config.inputLength - 1;
    std::vector<Bytes> reports = splitIntoReports(frame, per, minReports, fill);
    if (r.config.reportId != 0) {
        for (Bytes& report : reports) report.insert(report.begin(), static_cast<std::uint8_t>(r.config.reportId));
    }
    r.transport->deliver(reports);
}

void answerPoll(Reader& r, bool raw) {
    if (r.script.empty()) {
        ++r.counters.noCards;
        sendFrame(r, noCardFrame(), 0, 0);
        return;
    }
    // Moved out and popped before sending, so each scripted item answers exactly one poll.
    ScriptItem item = std::move(r.script.front());
    r.script.pop_front();
    ++r.counters.items;
    switch (item.kind) {
        case ScriptItem::Kind::Card:
            sendFrame(r, cardFrame(item.tracks, raw), 0, 0);
            break;
        case ScriptItem::Kind::Track4:
            sendFrame(r, track4Frame(item.track4Kind, item.data), 0, 0);
            break;
        case ScriptItem::Kind::Frame:
            sendFrame(r, item.data, item.reports, item.fill);
            break;
        case ScriptItem::Kind::NoCard:
            // A scripted no-card answer counts in both items and noCards; the empty-script path
            // above counts only in noCards.
            ++r.counters.noCards;
            sendFrame(r, noCardFrame(), 0, 0);
            break;
    }
}

}  // namespace

Reader& reader() { return g_reader; }

Bytes defaultInitAnswer() { return Bytes{0x00, 0x02, kInitCode, kCardData}; }
Bytes defaultDiscardAnswer() { return Bytes{0x00, 0x02, kDiscardCode, kCardData}; }

void configureReader(const Config& config, const Transport& transport) {
    Reader& r = g_reader;
    std::lock_guard<std::mutex> g(r.lock);
    r.config = config;
    // Only the address is kept, so the transport table must outlive the reader.
    r.transport = &transport;
    DescriptorShape& shape = r.shape;
    shape.inputLength = config.inputLength;
    shape.outputLength = config.outputLength;
    shape.reportId = config.reportId;
    shape.keyboard = config.keyboard || config.keyboardOnly;
    // Picks an ID that differs from the reader's: 2 if the reader has 1, otherwise 1. A keyboard
    // on its own gets 0, as nothing has to be told apart.
    shape.keyboardReportId = config.keyboard ? (config.reportId == 1 ? 2 : 1) : 0;
    shape.reader = !config.keyboardOnly;
    r.descriptor = buildReportDescriptor(shape);
    r.initAnswer = defaultInitAnswer();
    r.discardAnswer = defaultDiscardAnswer();
}

void receiveOutputReportLocked(Reader& r, const Bytes& report) {
    r.outputLog.push_back(toHex(report));
    ++r.counters.writes;
    // Byte 0, the report ID, is not checked. The size test comes first so that the indexing up to
    // report[4] stays in bounds.
    bool known = report.size() >= 5 && report[1] == 0x00 && report[2] == 0x02;
    std::uint8_t code = known ? report[3] : 0;
    std::uint8_t param = known ? report[4] : 0;
    if (known && code == kInitCode) {
        ++r.counters.inits;
        // Silence suppresses only the answer: the command is still logged and counted, and a
        // silent poll leaves its script item in the queue.
        if (!r.silent) sendFrame(r, r.initAnswer, 0, 0);
    } else if (known && code == kPollCode) {
        ++r.counters.polls;
        if (param != 0) ++r.counters.pollsRaw;
        if (!r.silent) answerPoll(r, param != 0);
    } else if (known && code == kDiscardCode) {
        ++r.counters.discards;
        if (!r.silent) sendFrame(r, r.discardAnswer, 0, 0);
    } else {
        ++r.counters.unknown;
    }
    r.changed.notify_all();
}

bool makeInputReportLocked(const Reader& r, unsigned reportId, const Bytes& data, Bytes& report) {
    const bool numbered = r.config.reportId != 0;
    if (reportId > 255 || (!numbered && reportId != 0)) return false;
    report.clear();
    if (numbered) report.push_back(static_cast<std::uint8_t>(reportId));
    report.insert(report.end(), data.begin(), data.end());
    // Empty data without a report ID gives zero bytes, which is refused.
    return !report.empty();
}

std::string uniqLocked(const Reader& r) {
    return "quendrax-emulator-" + std::to_string(::getpid()) + "-" + std::to_string(r.plugIns);
}

void unplugLocked(Reader& r) {
    if (!r.plugged) return;
    r.plugged = false;
    r.transport->unplug();
    r.changed.notify_all();
}

void plugLocked(Reader& r) {
    if (r.plugged) return;
    r.plugged = true;
    // Raised before plug() because the uhid transport builds the new device's uniq string from
    // this number.
    ++r.plugIns;
    r.transport->plug();
    r.changed.notify_all();
}

bool awaitNode() {
    Reader& r = g_reader;
    // 2500 rounds of 2 ms make the 5 s. The lock is dropped before each sleep so that other
    // threads can change the state being waited for; an unplugged reader ends the wait at once
    // with true.
    for (int i = 0; i < 2500; ++i) {
        {
            std::lock_guard<std::mutex> g(r.lock);
            if (!r.plugged || !r.transport->nodePath().empty()) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

}  // namespace emulator
