// The emulator's side of the wire protocol against the golden frames: what
// its frames.cpp builds, and what its reader answers each command with.
// The emulator shares no code with the library; the table is what both are
// checked against. No device node: the reader's code alone, with a
// transport that keeps the input reports it is handed.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "frames.h"
#include "reader.h"
#include "tests/support/golden_frames.h"

namespace {

using emulator::Bytes;

std::vector<Bytes> g_delivered;

void keep(const std::vector<Bytes>& reports) { g_delivered.insert(g_delivered.end(), reports.begin(), reports.end()); }
void nothing() {}
bool noFigure(const std::string&, std::uint64_t&) { return false; }
std::string noNode() { return ""; }
const emulator::Transport kKeeper{"keeper", keep,    nothing, nothing, nothing, noFigure,
                                  noNode,   nullptr, nullptr, nullptr, nothing};

std::array<Bytes, 3> tracksOf(const golden::Frame& g) { return {g.text("track1"), g.text("track2"), g.text("track3")}; }

TEST(EmulatorFrames, BuildTheGoldenAnswersToAPoll) {
    std::size_t checked = 0;
    for (const golden::Frame& g : golden::frames()) {
        if (g.role != "answer" || g.code != "poll") continue;
        SCOPED_TRACE(g.name);
        ++checked;
        if (g.meaning == "no-card") {
            EXPECT_EQ(emulator::noCardFrame(), g.bytes);
        } else if (g.meaning == "card") {
            EXPECT_EQ(emulator::cardFrame(tracksOf(g), g.field("raw") == "1"), g.bytes);
        } else if (g.meaning == "track4") {
            EXPECT_EQ(emulator::track4Frame(g.field("kind").at(0), g.text("data")), g.bytes);
        } else {
            ADD_FAILURE() << "an answer to a poll the test does not know: " << g.meaning;
        }
    }
    EXPECT_GE(checked, 4u);
}

class EmulatorReader : public ::testing::Test {
protected:
    static void SetUpTestSuite() { emulator::configureReader(emulator::Config{}, kKeeper); }

    // The reader's answer to `command` in an output report of the long
    // size: the input reports it delivers, joined and cut to the length
    // their first two bytes declare (all of them when they declare more).
    static Bytes answerTo(const std::string& command) {
        g_delivered.clear();
        emulator::Reader& r = emulator::reader();
        std::lock_guard<std::mutex> g(r.lock);
        emulator::receiveOutputReportLocked(r, golden::report(command, golden::size("output-report-long")));
        Bytes joined;
        for (const Bytes& report : g_delivered) joined.insert(joined.end(), report.begin(), report.end());
        if (joined.size() >= 2) {
            const std::size_t declared = 2 + joined[0] * 256u + joined[1];
            if (declared < joined.size()) joined.resize(declared);
        }
        return joined;
    }

    static void script(const emulator::ScriptItem& item) {
        emulator::Reader& r = emulator::reader();
        std::lock_guard<std::mutex> g(r.lock);
        r.script.push_back(item);
    }
};

TEST_F(EmulatorReader, HasTheGoldenReportSizes) {
    const emulator::Config c;
    EXPECT_EQ(c.inputLength, golden::size("input-report"));
    EXPECT_EQ(c.outputLength, golden::size("output-report-long"));
    answerTo("init-command");
    for (const Bytes& report : g_delivered) EXPECT_EQ(report.size(), golden::size("input-report") - 1);
}

// Each command is counted as what it is and answered with the table's
// frame: the emulator's own answers, then a scripted card in the layout
// the poll asks for, and a track-4 record.
TEST_F(EmulatorReader, AnswersTheGoldenCommandsAsTheTableSays) {
    using Counters = emulator::Counters;
    struct Case {
        const char* command;
        const char* answer;
        std::uint64_t Counters::*counter;
        std::function<void()> before;
    };
    const golden::Frame& decoded = golden::entry("card-decoded");
    const golden::Frame& raw = golden::entry("card-raw");
    const golden::Frame& t4 = golden::entry("track4");
    auto card = [](const golden::Frame& g) {
        emulator::ScriptItem item;
        item.kind = emulator::ScriptItem::Kind::Card;
        item.tracks = tracksOf(g);
        return item;
    };
    emulator::ScriptItem record;
    record.kind = emulator::ScriptItem::Kind::Track4;
    record.track4Kind = t4.field("kind").at(0);
    record.data = t4.text("data");
    const Case cases[] = {
        {"init-command", "init-accepted", &Counters::inits, nullptr},
        {"discard-command", "discard-done", &Counters::discards, nullptr},
        {"poll-decoded", "no-card", &Counters::polls, nullptr},
        {"poll-raw", "no-card", &Counters::pollsRaw, nullptr},
        {"poll-decoded", "card-decoded", &Counters::polls, [&] { script(card(decoded)); }},
        {"poll-raw", "card-raw", &Counters::pollsRaw, [&] { script(card(raw)); }},
        {"poll-decoded", "track4", &Counters::polls, [&] { script(record); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " -> " + c.answer);
        if (c.before) c.before();
        const std::uint64_t counted = emulator::reader().counters.*c.counter;
        const std::uint64_t unknown = emulator::reader().counters.unknown;
        EXPECT_EQ(answerTo(c.command), golden::frame(c.answer));
        EXPECT_EQ(emulator::reader().counters.*c.counter, counted + 1);
        EXPECT_EQ(emulator::reader().counters.unknown, unknown);
    }
}

}  // namespace
