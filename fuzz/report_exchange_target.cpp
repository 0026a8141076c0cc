// Fuzzes the report exchange through the fake port: any report lengths the
// device may claim, any sequence of input reports (short transfers and
// silences included), several exchanges in a row on one script, and a
// response area of several capacities. Each exchange is checked against
// the assembly rules: every report contributes its full length, bytes a
// transfer leaves unwritten keep the previous report's, a frame is read to
// its declared end, and one that does not fit is refused whole.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_targets.h"
#include "link/report_exchange.h"
#include "tests/fake_port/fake_port.h"

namespace quendrax::fuzz {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kCanary = 0xC5;

// A step of the script, pointing into the fuzz input.
struct Step {
    bool silence = false;
    const std::uint8_t* bytes = nullptr;  // from the report-ID byte on
    std::size_t count = 0;
};

// What one exchange must come to, worked out from the script alone.
struct Outcome {
    int result = 0;
    std::size_t reads = 0;  // input reports consumed, silences included
    Bytes frame;            // on success
};

// Kept across inputs so that the oracle allocates nothing once warm.
struct Scratch {
    Bytes input;
    Bytes assembled;
};

void expectedOutcome(const std::vector<Step>& steps, std::size_t& next, std::size_t inLen, std::size_t outLen,
                     std::size_t capacity, Scratch& scratch, Outcome& o) {
    o.result = 0;
    o.reads = 0;
    o.frame.clear();
    if (inLen < 3 || inLen > kInputReportCapacity) {
        o.result = kExchangeCapsFailed;
        return;
    }
    if (outLen != kShortReportLength && outLen != kLongReportLength) {
        o.result = kExchangePrepareFailed;
        return;
    }
    Bytes& input = scratch.input;
    input.assign(inLen, 0);
    Bytes& assembled = scratch.assembled;
    assembled.clear();
    std::size_t expected = 0;
    for (;;) {
        ++o.reads;
        if (next >= steps.size() || steps[next].silence) {
            if (next < steps.size()) ++next;
            o.result = kExchangeReadTimedOut;
            return;
        }
        const Step& step = steps[next++];
        std::copy(step.bytes, step.bytes + step.count, input.begin());
        const bool first = assembled.empty();
        assembled.insert(assembled.end(), input.begin() + 1, input.end());
        if (first) expected = static_cast<std::size_t>(assembled[0]) * 256 + assembled[1] + 2;
        if (assembled.size() >= expected) break;
    }
    if (expected > capacity || expected > kAssemblyCapacity) {
        o.result = kExchangeReadTimedOut;
        return;
    }
    o.result = kExchangeOk;
    o.frame.assign(assembled.begin(), assembled.begin() + static_cast<long>(expected));
}

// Whether every byte of [from, to) is the canary (a memcmp against the
// range shifted by one, cheaper than a byte loop under coverage
// instrumentation).
bool allCanary(const std::uint8_t* from, const std::uint8_t* to) {
    return from == to ||
           (*from == kCanary && std::memcmp(from, from + 1, static_cast<std::size_t>(to - from) - 1) == 0);
}

std::size_t capacityFor(std::uint8_t selector, std::uint8_t raw) {
    switch (selector & 3) {
        case 0:
            return kPollResponseCapacity;
        case 1:
            return kShortResponseCapacity;
        case 2:
            return static_cast<std::size_t>(raw) * 8 + 1;
        default:
            return kAssemblyCapacity + 1;
    }
}

}  // namespace

void fuzzReportExchange(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return;
    const std::size_t inLen = data[0];
    const std::uint8_t flags = data[1];
    const std::size_t outLen = (flags & 3) == 1 ? kShortReportLength : (flags & 3) == 2 ? data[2] : kLongReportLength;
    const std::size_t capacity = capacityFor(static_cast<std::uint8_t>(flags >> 2), data[3]);
    const int exchanges = (data[4] & 3) + 1;
    const std::uint8_t rawMode = (data[4] >> 2) & 1;
    const bool writeNeverCompletes = (data[4] & 0x08) != 0;

    // The rest: steps. 0xFF is a silence; any other byte t is a report of
    // the next t & 0x7F bytes (report ID first), and bit 7 makes the
    // transfer report fewer bytes than it wrote.
    static std::vector<Step> steps;  // kept, with the oracle's buffers, across inputs
    static Scratch scratch;
    static Outcome want;
    static const std::uint8_t kZero = 0;
    steps.clear();
    fake::reset();
    fake::Device d;
    d.inputLength = static_cast<std::uint16_t>(inLen);
    d.outputLength = static_cast<std::uint16_t>(outLen);
    fake::addDevice(d);
    for (std::size_t at = 5; at < size;) {
        const std::uint8_t t = data[at++];
        Step step;
        if (t == 0xFF) {
            step.silence = true;
            fake::pushRead(fake::silence());
        } else {
            const std::size_t count = std::min({static_cast<std::size_t>(t & 0x7F), size - at, inLen});
            step.bytes = data + at;
            step.count = count;
            at += count;
            // A transfer of no bytes leaves the buffer as it was, as one of
            // just the report-ID byte does for the frame (the fake port
            // takes no empty report).
            if (count == 0) {
                step.bytes = &kZero;
                step.count = 1;
            }
            Bytes bytes(step.bytes, step.bytes + step.count);
            fake::pushRead((t & 0x80) != 0 ? fake::report(std::move(bytes), count / 2)
                                           : fake::report(std::move(bytes)));
        }
        steps.push_back(step);
    }
    if (writeNeverCompletes) fake::pushWrite(fake::WriteOutcome::NeverCompletes);

    // Exactly the capacity, on the heap: any write past it is seen.
    std::unique_ptr<std::uint8_t[]> response(new std::uint8_t[capacity]);
    const port::DeviceHandle h = fake::openDirect(0);
    std::size_t next = 0;
    for (int i = 0; i < exchanges; ++i) {
        expectedOutcome(steps, next, inLen, outLen, capacity, scratch, want);
        if (i == 0 && writeNeverCompletes && want.result != kExchangeCapsFailed &&
            want.result != kExchangePrepareFailed) {
            // Nothing is read after a write that never completes.
            next = 0;
            want.result = kExchangeWriteTimedOut;
            want.reads = 0;
            want.frame.clear();
        }

        std::memset(response.get(), kCanary, capacity);
        std::size_t responseLength = 0xDEAD;
        const std::size_t readsBefore = fake::callCount(fake::Op::Read);
        const int result = exchangeCommand(h, pollCommand(rawMode), response.get(), capacity, responseLength, nullptr);
        const std::size_t reads = fake::callCount(fake::Op::Read) - readsBefore;

        check(result == want.result, "exchange result as the assembly rules give it");
        check(reads == want.reads, "reads exactly to the declared end of the frame");
        check(fake::liveExchanges() == 0, "nothing of the exchange outlives it");
        check(fake::faults().empty(), "the seam is used as its contract says");
        if (result == kExchangeOk) {
            check(responseLength == want.frame.size(), "responseLength is the frame length");
            check(std::equal(want.frame.begin(), want.frame.end(), response.get()), "the frame as assembled");
            check(allCanary(response.get() + want.frame.size(), response.get() + capacity),
                  "nothing written past the frame");
        } else {
            check(responseLength == 0xDEAD, "responseLength untouched on failure");
            check(allCanary(response.get(), response.get() + capacity), "response untouched on failure");
        }
        if (result == kExchangeCapsFailed || result == kExchangePrepareFailed) break;
    }
    fake::reset();
}

}  // namespace quendrax::fuzz
