/*
 * Runs exchangeCommand against a scripted device on the virtual clock and checks four things: the
 * result, the response area, the log of port calls and the time that passed. A test opens a
 * device, scripts its reads and writes, and calls exchange(), which fills the response area with a
 * marker byte first so that expectDelivered and expectUntouched can tell what was written. Tests
 * that loop over cases call fake::reset() at the top of each pass, so the device has to be opened
 * and scripted again after it. Because time is virtual, the clock is compared exactly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "link/report_exchange.h"
#include "tests/fake_port/fake_port_test.h"
#include "tests/support/golden_frames.h"

namespace quendrax {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint8_t kUntouched = 0xEE;
const Command kPoll = golden::command("poll-decoded");

// A frame declaring `payload` bytes, filled with a pattern that tells
// every position apart.
Bytes frame(std::size_t payload) {
    // The length goes first, high byte first, and does not count its own two bytes: a payload of
    // 68 gives 0x00 0x44 and a frame of 70 bytes.
    Bytes f{static_cast<std::uint8_t>(payload >> 8), static_cast<std::uint8_t>(payload & 0xFF)};
    // 7 is odd, so the pattern repeats only after 256 bytes; a report delivered twice or out of
    // place therefore shows up as a mismatch.
    for (std::size_t i = 0; i < payload; ++i) f.push_back(static_cast<std::uint8_t>(i * 7 + 3));
    return f;
}

struct Outcome {
    int result = 0;
    Bytes response;  // exactly `capacity` bytes, kUntouched where not written
    std::size_t length = 0;
};

// Larger than any response area used here (at most 4096 bytes), so no delivered length can be
// mistaken for it.
constexpr std::size_t kLengthUntouched = 0xDEAD;

class Exchange : public fake::FakePortTest {
protected:
    void TearDown() override {
        // Every exchange that began has ended, on every path.
        EXPECT_EQ(fake::calls(fake::Op::BeginExchange).size() - countFailedBegins(),
                  fake::calls(fake::Op::EndExchange).size());
        // The override replaces the base fixture's TearDown, so it has to be called by hand;
        // without this, port faults and exchanges left open would go unreported.
        FakePortTest::TearDown();
    }

    // A begin that failed leaves nothing to end, so TearDown takes it out of the balance: one
    // refused and one successful begin give 2 - 1 = 1 expected end.
    static std::size_t countFailedBegins() {
        std::size_t n = 0;
        for (const fake::Call& c : fake::calls(fake::Op::BeginExchange)) n += c.ok ? 0 : 1;
        return n;
    }

    // Both lengths include the report id byte, so an input length of 65 carries 64 bytes of frame.
    // Each test opens one device after a reset, which makes it device 0, the index modifyDevice is
    // given below.
    port::DeviceHandle open(std::uint16_t inLen = kLongReportLength, std::uint16_t outLen = kShortReportLength) {
        fake::Device d;
        d.inputLength = inLen;
        d.outputLength = outLen;
        return fake::openDirect(fake::addDevice(d));
    }

    // Both outputs are preset to their markers, so a failed exchange can be shown to have left
    // them alone rather than merely to have returned an error.
    Outcome exchange(port::DeviceHandle h, std::size_t capacity = kPollResponseCapacity, const Command& command = kPoll,
                     port::StopSignal* stop = nullptr) {
        Outcome o;
        o.response.assign(capacity, kUntouched);
        o.length = kLengthUntouched;
        o.result = exchangeCommand(h, command, o.response.data(), capacity, o.length, stop);
        return o;
    }

    static void expectUntouched(const Outcome& o) {
        EXPECT_EQ(o.length, kLengthUntouched);
        EXPECT_EQ(o.response, Bytes(o.response.size(), kUntouched));
    }

    // The frame delivered, and nothing written past it.
    static void expectDelivered(const Outcome& o, const Bytes& f) {
        // A failed ASSERT leaves this helper only, and the calling test goes on. It keeps the
        // comparisons below from running on an exchange that did not deliver `f`; `f` itself must
        // fit in the response area, since its size is used as an offset into it.
        ASSERT_EQ(o.result, kExchangeOk);
        ASSERT_EQ(o.length, f.size());
        EXPECT_EQ(Bytes(o.response.begin(), o.response.begin() + f.size()), f);
        EXPECT_EQ(Bytes(o.response.begin() + f.size(), o.response.end()),
                  Bytes(o.response.size() - f.size(), kUntouched));
    }
};

TEST_F(Exchange, CommandGoesInOneReportAfterTheReportId) {
    for (std::size_t size : {golden::size("output-report-short"), golden::size("output-report-long")}) {
        const auto outLen = static_cast<std::uint16_t>(size);
        fake::reset();
        const port::DeviceHandle h = open(kLongReportLength, outLen);
        // The answer only lets the exchange run to its end. What comes back is not looked at here,
        // just the report that was written.
        fake::pushFrame(golden::frame("no-card"));
        exchange(h, 1024, golden::command("poll-raw"));

        const Bytes expected = golden::report("poll-raw", outLen);
        EXPECT_EQ(fake::writtenReports(), std::vector<Bytes>{expected}) << outLen;
        // The report must be prepared once, at the device's own output length rather than at the
        // length of the command.
        const auto prepared = fake::calls(fake::Op::PrepareOutput);
        ASSERT_EQ(prepared.size(), 1u);
        EXPECT_EQ(prepared[0].length, outLen);
    }
}

// The whole sequence of one exchange on the virtual clock: write with a
// 3000 ms limit, 100 ms, then 50 ms before each 3000 ms read.
TEST_F(Exchange, PausesAndWaitsOfATwoReportFrame) {
    const port::DeviceHandle h = open(kLongReportLength, kShortReportLength);
    const Bytes f = frame(68);  // 70 bytes: two 64-byte reports
    fake::pushFrame(f);

    expectDelivered(exchange(h), f);

    struct Step {
        fake::Op op;
        std::uint64_t at;
        std::uint32_t ms;
    };
    // The script answers at once, so only the pauses move the clock: 0 + 100 + 50 puts the first
    // read at 150, and another 50 puts the second at 200. `ms` is the limit of a read or write and
    // the duration of a pause.
    const std::vector<Step> expected = {
        {fake::Op::BeginExchange, 0, 0}, {fake::Op::PrepareOutput, 0, 0}, {fake::Op::DiscardInput, 0, 0},
        {fake::Op::Write, 0, 3000},      {fake::Op::Pause, 0, 100},       {fake::Op::Pause, 100, 50},
        {fake::Op::Read, 150, 3000},     {fake::Op::Pause, 150, 50},      {fake::Op::Read, 200, 3000},
        {fake::Op::EndExchange, 200, 0},
    };
    const auto log = fake::calls();
    // An ASSERT, because the loop below indexes `expected` by the log's size.
    ASSERT_EQ(log.size(), expected.size());
    for (std::size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].op, expected[i].op) << i;
        EXPECT_EQ(log[i].at, expected[i].at) << i;
        EXPECT_EQ(log[i].ms, expected[i].ms) << i;
        if (log[i].op == fake::Op::Read) {
            // Each read asks for a full report with its id byte, even the second, which needs only
            // the last 6 of the 70 bytes.
            EXPECT_EQ(log[i].length, 65u);
        }
    }
    EXPECT_EQ(fake::now(), 200u);
}

TEST_F(Exchange, FramesOfOneOrMoreReports) {
    struct Case {
        std::uint16_t inLen;
        std::size_t payload;
        std::size_t reads;
    };
    // The reads are the payload plus 2 length bytes, divided by the input length less 1, rounded
    // up. For {9, 100} that is 102 / 8, so 13 reads; {128, 125} fills its single report with 127
    // bytes, and one byte more needs a second.
    const Case cases[] = {
        {65, 0, 1},                  // declared length 0: the frame is its two length bytes
        {65, 2, 1},    {65, 62, 1},  // 64 bytes: exactly one report
        {65, 63, 2},   {65, 68, 2},   {65, 1022, 16}, {9, 6, 1},
        {9, 7, 2},     {9, 100, 13},  {3, 0, 1},      {3, 1, 2},  // two frame bytes per report
        {128, 125, 1}, {128, 126, 2},
    };
    for (const Case& c : cases) {
        fake::reset();
        const port::DeviceHandle h = open(c.inLen, kShortReportLength);
        const Bytes f = frame(c.payload);
        fake::pushFrame(f);
        const std::string name = std::to_string(c.inLen) + "/" + std::to_string(c.payload);

        expectDelivered(exchange(h), f);
        EXPECT_EQ(fake::calls(fake::Op::Read).size(), c.reads) << name;
        // 100 ms after the write and 50 ms before each read: one read ends at 150, 16 reads end at
        // 900.
        EXPECT_EQ(fake::now(), 150u + 50u * (c.reads - 1)) << name;
    }
}

TEST_F(Exchange, ShortTransfersKeepThePreviousReportsBytes) {
    const port::DeviceHandle h = open(kLongReportLength, kShortReportLength);
    const Bytes f = frame(98);  // 100 bytes: 64 + 36
    Bytes first(65, 0);
    std::copy(f.begin(), f.begin() + 64, first.begin() + 1);
    // The second transfer writes only 11 bytes and says it wrote 3: the rest
    // of the buffer still holds the first report, and all of it counts.
    Bytes second(11, 0);
    std::copy(f.begin() + 64, f.begin() + 74, second.begin() + 1);
    fake::pushRead(fake::report(first));
    fake::pushRead(fake::report(second, 3));

    Bytes expected = f;
    // Frame byte 74 is byte 10 of the second report and sits at buffer index 11, after the id. The
    // first report left f[10] there, so bytes 74 to 99 of the result repeat f[10] to f[35]. This
    // holds only while the buffer is not cleared between the reads of one exchange.
    for (std::size_t i = 74; i < 100; ++i) expected[i] = first[1 + (i - 64)];
    expectDelivered(exchange(h), expected);
}

TEST_F(Exchange, TransferredCountIsIgnored) {
    const port::DeviceHandle h = open(kLongReportLength, kShortReportLength);
    const Bytes f = frame(20);
    Bytes r(65, 0);
    std::copy(f.begin(), f.end(), r.begin() + 1);
    // The read claims 0 bytes transferred while the buffer holds the whole 22-byte frame. The
    // frame's own length bytes decide how much is delivered.
    fake::pushRead(fake::report(r, 0));
    expectDelivered(exchange(h), f);
}

TEST_F(Exchange, InvalidHandleCallsNothing) {
    for (port::DeviceHandle h : {port::DeviceHandle{0}, port::kInvalidHandle}) {
        const Outcome o = exchange(h);
        EXPECT_EQ(o.result, kExchangeInvalidHandle);
        expectUntouched(o);
    }
    // Not even BeginExchange may be logged: the handle is judged before the port is called at all.
    EXPECT_TRUE(fake::calls().empty());
}

// Failures before anything is written: result, and no write, no pause.
TEST_F(Exchange, RefusedBeforeWriting) {
    struct Case {
        const char* name;
        std::function<void(fake::Device&)> setup;
        int result;
    };
    // The results are written as numbers, so changing the value of a result constant fails here.
    // An input report needs its id and both length bytes, so 2 is refused while 3 works in
    // FramesOfOneOrMoreReports; 128 works there and 129 is refused here. The output lengths tried
    // include the neighbours of 9 and 65. With both lengths bad the result is -5, not -6, so the
    // input length is judged first.
    const Case cases[] = {
        {"preparsed", [](fake::Device& d) { d.beginStatus = port::BeginStatus::PreparsedFailed; }, -4},
        {"caps", [](fake::Device& d) { d.beginStatus = port::BeginStatus::CapsFailed; }, -5},
        {"input 0", [](fake::Device& d) { d.inputLength = 0; }, -5},
        {"input 2", [](fake::Device& d) { d.inputLength = 2; }, -5},
        {"input 129", [](fake::Device& d) { d.inputLength = 129; }, -5},
        {"input 2, output 8",
         [](fake::Device& d) {
             d.inputLength = 2;
             d.outputLength = 8;
         },
         -5},
        {"prepare", [](fake::Device& d) { d.prepareSucceeds = false; }, -6},
        {"output 0", [](fake::Device& d) { d.outputLength = 0; }, -6},
        {"output 8", [](fake::Device& d) { d.outputLength = 8; }, -6},
        {"output 10", [](fake::Device& d) { d.outputLength = 10; }, -6},
        {"output 64", [](fake::Device& d) { d.outputLength = 64; }, -6},
        {"output 66", [](fake::Device& d) { d.outputLength = 66; }, -6},
        {"output 129", [](fake::Device& d) { d.outputLength = 129; }, -6},
    };
    for (const Case& c : cases) {
        fake::reset();
        const port::DeviceHandle h = open();
        // An answer is ready in every case, so a failure cannot be put down to a silent device.
        fake::pushFrame({0x00, 0x02, 0x41, 0x59});
        // The setup changes the device after it has been opened, so the handle is good and the
        // refusal comes from the exchange itself.
        fake::modifyDevice(0, c.setup);

        const Outcome o = exchange(h);
        EXPECT_EQ(o.result, c.result) << c.name;
        expectUntouched(o);
        EXPECT_TRUE(fake::calls(fake::Op::Write).empty()) << c.name;
        EXPECT_TRUE(fake::calls(fake::Op::Pause).empty()) << c.name;
        EXPECT_EQ(fake::liveExchanges(), 0u) << c.name;
        EXPECT_EQ(fake::now(), 0u) << c.name;
    }
}

TEST_F(Exchange, WriteThatNeverCompletes) {
    const port::DeviceHandle h = open();
    fake::pushWrite(fake::WriteOutcome::NeverCompletes);
    fake::pushFrame({0x00, 0x02, 0x41, 0x59});

    const Outcome o = exchange(h);
    EXPECT_EQ(o.result, kExchangeWriteTimedOut);
    expectUntouched(o);
    // Just the write's 3000 ms limit. The write is cancelled once, and the frame that is ready
    // stays unread, because an answer is only looked for after a write that completed.
    EXPECT_EQ(fake::now(), 3000u);
    EXPECT_EQ(fake::calls(fake::Op::Cancel).size(), 1u);
    EXPECT_TRUE(fake::calls(fake::Op::Read).empty());
    EXPECT_TRUE(fake::calls(fake::Op::Pause).empty());
}

TEST_F(Exchange, SilentReaderEndsAfterOneReadWait) {
    const port::DeviceHandle h = open();
    // Nothing is scripted, so the read runs to its limit; the single Read and Cancel below show
    // that it is not tried again.
    const Outcome o = exchange(h);
    EXPECT_EQ(o.result, kExchangeReadTimedOut);
    expectUntouched(o);
    // 100 + 50 ms of pauses, then one 3000 ms read, abandoned.
    EXPECT_EQ(fake::now(), 3150u);
    EXPECT_EQ(fake::calls(fake::Op::Read).size(), 1u);
    EXPECT_EQ(fake::calls(fake::Op::Cancel).size(), 1u);
}

TEST_F(Exchange, SilenceAfterTheFirstReportOfAFrame) {
    const port::DeviceHandle h = open(kShortReportLength, kShortReportLength);
    // 12 bytes in reports of 8, so the first read brings the length and part of the payload, and 4
    // bytes are still owed when the device goes silent. The part that did arrive must not be
    // delivered.
    const Bytes f = frame(10);
    Bytes first(9, 0);
    std::copy(f.begin(), f.begin() + 8, first.begin() + 1);
    fake::pushRead(fake::report(first));
    fake::pushRead(fake::silence());

    const Outcome o = exchange(h);
    EXPECT_EQ(o.result, kExchangeReadTimedOut);
    expectUntouched(o);
    EXPECT_EQ(fake::now(), 150u + 50u + 3000u);
}

TEST_F(Exchange, FrameThatFitsTheCapacityExactly) {
    const port::DeviceHandle h = open();
    // As large as the response area, so no marker byte is left over. The first case of the next
    // test is one byte longer and is refused.
    const Bytes f = frame(28);  // 30 bytes
    fake::pushFrame(f);
    expectDelivered(exchange(h, 30, kInitCommand), f);
}

// A frame larger than the response area is read to its end and refused, so
// the next exchange reads the next frame rather than the rest of this one.
TEST_F(Exchange, OversizeFramesAreReadToTheEndAndRefused) {
    struct Case {
        const char* name;
        std::uint16_t inLen;
        std::size_t capacity;
        std::size_t payload;
        std::size_t reads;
    };
    // The reads cover the whole declared frame, whatever the capacity: 65535 + 2 = 65537 bytes
    // take 1025 reports of 64, the last for a single byte. The 2025-byte case would fit its
    // 4096-byte response area and is still refused, so a second limit applies besides the
    // capacity.
    const Case cases[] = {
        {"one over the short area", 65, 30, 29, 1},
        {"one over the poll area", 65, 1024, 1023, 17},
        {"past the assembly area", 65, 4096, 2023, 32},  // 2025 bytes
        {"past the assembly area, large reports", 128, 4096, 3000, 24},
        {"largest declared length", 65, 1024, 65535, 1025},
    };
    for (const Case& c : cases) {
        fake::reset();
        const port::DeviceHandle h = open(c.inLen, kShortReportLength);
        fake::pushFrame(frame(c.payload));
        const Bytes next = frame(6);
        fake::pushFrame(next);

        const Outcome o = exchange(h, c.capacity);
        // A refused frame gives the same result as a silent device. The clock tells them apart:
        // the one-read case ends at 150 ms, where a read that timed out would end at 3150.
        EXPECT_EQ(o.result, kExchangeReadTimedOut) << c.name;
        expectUntouched(o);
        EXPECT_EQ(fake::calls(fake::Op::Read).size(), c.reads) << c.name;
        // Each of those reads had its pause and its limit.
        EXPECT_EQ(fake::now(), 100u + 50u * c.reads) << c.name;

        const Outcome following = exchange(h, c.capacity);
        expectDelivered(following, next);
    }
}

TEST_F(Exchange, LargestFrameThatFitsTheAssemblyArea) {
    const port::DeviceHandle h = open(kLongReportLength, kShortReportLength);
    const Bytes f = frame(2022);  // 2024 bytes: 32 reports, the last 24 bytes beyond the frame
    fake::pushFrame(f);
    // One byte below the 2025-byte case refused above. The response area has room to spare, so
    // this also checks that the 24 bytes after the frame in the last report are not copied out.
    expectDelivered(exchange(h, 4096), f);
    EXPECT_EQ(fake::calls(fake::Op::Read).size(), 32u);
}

TEST_F(Exchange, RaisedStopSignalEndsTheExchangeAtOnce) {
    const port::DeviceHandle h = open();
    port::StopSignal* stop = port::createStopSignal();
    port::raiseStopSignal(stop);
    fake::pushFrame({0x00, 0x02, 0x41, 0x59});

    const Outcome o = exchange(h, 1024, kPoll, stop);
    // A stop during the write shares its result with a write that timed out; the clock still at 0
    // instead of 3000 shows that nothing was waited for.
    EXPECT_EQ(o.result, kExchangeWriteTimedOut);
    expectUntouched(o);
    EXPECT_EQ(fake::now(), 0u);
    // The test owns the signal and destroys it only after the exchange that was given it has
    // returned.
    port::destroyStopSignal(stop);
}

// Reports waiting when the command is written are dropped first, so an
// earlier command's answer or the rest of an earlier frame never stands in
// for this command's answer, and the exchanges do not stay one answer
// behind for good.
TEST_F(Exchange, ReportsWaitingBeforeTheWriteAreNotTheAnswer) {
    struct Expect {
        int result;
        Bytes frame;  // delivered when result is 0
    };
    struct Case {
        const char* name;
        std::function<void()> script;
        std::size_t pendingReports;
        std::vector<Expect> exchanges;
    };
    // Frames of 6 and 8 bytes, so one delivered in place of the other already fails on its length.
    const Bytes a = frame(4), b = frame(6);
    const Case cases[] = {
        {"a stale discard answer before the first write",
         [&] {
             fake::pushPendingFrame(golden::frame("discard-done"));
             fake::pushFrame(a);
         },
         1,
         {{kExchangeOk, a}}},
        {"a report no frame declared, after a frame",
         [&] {
             fake::pushFrame(a);
             // Left in place, these zero bytes would pass for a complete frame with a declared
             // length of 0, and the second exchange would deliver that instead of `b`.
             fake::pushRead(fake::pendingReport(Bytes(65, 0)));
             fake::pushFrame(b);
         },
         1,
         {{kExchangeOk, a}, {kExchangeOk, b}}},
        {"a two-report answer arriving after the read limit",
         [&] {
             fake::pushRead(fake::silence());
             fake::pushPendingFrame(frame(100));
             fake::pushFrame(b);
         },
         2,
         {{kExchangeReadTimedOut, {}}, {kExchangeOk, b}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        const port::DeviceHandle h = open(kLongReportLength, kShortReportLength);
        c.script();
        for (const Expect& e : c.exchanges) {
            const Outcome o = exchange(h);
            if (e.result == kExchangeOk) {
                expectDelivered(o, e.frame);
            } else {
                EXPECT_EQ(o.result, e.result);
            }
        }
        std::size_t dropped = 0;
        // DiscardInput logs in `length` how many reports it dropped. In the last case the late
        // frame is 102 bytes, two reports, so the sum over both exchanges is 2. There is one such
        // call per exchange, even when nothing is waiting.
        for (const fake::Call& d : fake::calls(fake::Op::DiscardInput)) dropped += d.length;
        EXPECT_EQ(dropped, c.pendingReports);
        EXPECT_EQ(fake::calls(fake::Op::DiscardInput).size(), c.exchanges.size());
    }
}

// The drop comes after the report is prepared and before the write: a
// device refused earlier loses nothing, and a report that arrives only
// after the write is the answer.
TEST_F(Exchange, ReportsAreDroppedOnlyRightBeforeTheWrite) {
    const port::DeviceHandle h = open(kLongReportLength, kShortReportLength);
    fake::modifyDevice(0, [](fake::Device& d) { d.prepareSucceeds = false; });
    // This frame has to outlast the refused exchange; the second exchange then drops it, which is
    // the length of 1 checked at the end.
    fake::pushPendingFrame(golden::frame("no-card"));
    EXPECT_EQ(exchange(h).result, kExchangePrepareFailed);
    EXPECT_TRUE(fake::calls(fake::Op::DiscardInput).empty());

    fake::modifyDevice(0, [](fake::Device& d) { d.prepareSucceeds = true; });
    const Bytes answer = frame(3);
    fake::pushFrame(answer);
    expectDelivered(exchange(h), answer);
    std::vector<fake::Op> ops;
    for (const fake::Call& c : fake::calls()) {
        if (c.op == fake::Op::PrepareOutput || c.op == fake::Op::DiscardInput || c.op == fake::Op::Write)
            ops.push_back(c.op);
    }
    // The log spans both exchanges: the first PrepareOutput is the one that failed and nothing
    // follows it, while the second leads on to the drop and then the write.
    EXPECT_EQ(ops, (std::vector<fake::Op>{fake::Op::PrepareOutput, fake::Op::PrepareOutput, fake::Op::DiscardInput,
                                          fake::Op::Write}));
    EXPECT_EQ(fake::calls(fake::Op::DiscardInput)[0].length, 1u);
}

TEST_F(Exchange, KeepsNoStateBetweenCalls) {
    const port::DeviceHandle h = open(kLongReportLength, kShortReportLength);
    const Bytes big = frame(200);
    fake::pushFrame(big);
    expectDelivered(exchange(h), big);
    // A short transfer in the next exchange shows its own zeroed buffer,
    // not the bytes the previous exchange read.
    fake::pushRead(fake::report({0x00, 0x00, 0x03, 0x77}));
    // A declared length of 3 makes a 5-byte frame, but the transfer brings only 3 of them after
    // the id. The missing two are read from the buffer and come out as 0; bytes left from `big`
    // would show there as non-zero.
    expectDelivered(exchange(h), Bytes{0x00, 0x03, 0x77, 0x00, 0x00});
}

}  // namespace
}  // namespace quendrax
