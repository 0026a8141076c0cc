#include "link/report_exchange.h"

#include <algorithm>
#include <cstring>

#include "port/secure_memory.h"

namespace quendrax {
namespace {

// Ends the exchange's platform I/O on every way out.
class ExchangeGuard {
public:
    explicit ExchangeGuard(port::ExchangeIo* io) : io_(io) {}
    ~ExchangeGuard() { port::endExchange(io_); }
    ExchangeGuard(const ExchangeGuard&) = delete;
    ExchangeGuard& operator=(const ExchangeGuard&) = delete;

private:
    port::ExchangeIo* io_;
};

}  // namespace

namespace {

// The exchange's platform I/O begun on `h` and its report lengths checked;
// otherwise the result to return, and nothing left begun.
int beginChecked(port::DeviceHandle h, port::StopSignal* stop, port::ExchangeIo*& io, port::ReportLengths& lengths,
                 bool& gone) {
    if (!port::isValidHandle(h)) return kExchangeInvalidHandle;
    switch (port::beginExchange(h, stop, io, lengths)) {
        case port::BeginStatus::Ok:
            break;
        case port::BeginStatus::Gone:
            gone = true;
            return kExchangePreparsedFailed;
        case port::BeginStatus::PreparsedFailed:
            return kExchangePreparsedFailed;
        case port::BeginStatus::CapsFailed:
        default:
            return kExchangeCapsFailed;
    }
    // The first input report must carry both length bytes of the frame,
    // and every report must fit the input buffer.
    const std::size_t inLen = lengths.input;
    const std::size_t outLen = lengths.output;
    int result = kExchangeOk;
    if (inLen < 3 || inLen > kInputReportCapacity) {
        result = kExchangeCapsFailed;
    } else if (outLen != kShortReportLength && outLen != kLongReportLength) {
        result = kExchangePrepareFailed;
    }
    if (result != kExchangeOk) {
        port::endExchange(io);
        io = nullptr;
    }
    return result;
}

// The response frame, from one or more input reports.
int readFrame(port::ExchangeIo* io, std::size_t inLen, std::uint8_t* response, std::size_t capacity,
              std::size_t& responseLength, bool& gone) {
    // Bytes a transfer leaves unwritten keep what the previous report put
    // there, so the input buffer is cleared once, before the first read.
    std::uint8_t input[kInputReportCapacity] = {};
    std::uint8_t assembly[kAssemblyCapacity] = {};
    port::WipeOnExit wipeInput(input, sizeof input);
    port::WipeOnExit wipeAssembly(assembly, sizeof assembly);
    const std::size_t perReport = inLen - 1;  // everything after the report ID
    std::size_t assembled = 0;                // frame bytes read, stored or not
    std::size_t expected = 0;
    for (;;) {
        port::pauseInExchange(io, kPauseBeforeReadMs);
        std::size_t transferred = 0;
        const port::WaitStatus read = port::readReport(io, input, inLen, kTransferLimitMs, transferred);
        if (read != port::WaitStatus::Done) {
            gone = read == port::WaitStatus::Gone;
            return kExchangeReadTimedOut;
        }
        // Every report contributes its full length, whatever the transfer
        // reported. Bytes past the assembly area are counted, not stored.
        if (assembled < kAssemblyCapacity) {
            const std::size_t room = kAssemblyCapacity - assembled;
            std::memcpy(assembly + assembled, input + 1, std::min(perReport, room));
        }
        const bool first = assembled == 0;
        assembled += perReport;
        if (first) expected = static_cast<std::size_t>(assembly[0]) * 256 + assembly[1] + 2;
        if (assembled >= expected) break;
    }

    // A frame that does not fit is never handed on cut short.
    if (expected > capacity || expected > kAssemblyCapacity) return kExchangeReadTimedOut;
    std::memcpy(response, assembly, expected);
    responseLength = expected;
    return kExchangeOk;
}

// The command in one output report (the report ID 0, the command, zeros),
// then the pause the reader needs before it answers.
int writeCommand(port::ExchangeIo* io, std::size_t outLen, const Command& command, bool& gone) {
    std::uint8_t report[kLongReportLength] = {};
    std::copy(command.begin(), command.end(), report + 1);
    if (!port::prepareOutputReport(io, report, outLen)) return kExchangePrepareFailed;

    // Whatever came before the command cannot be its answer: a late answer
    // to an earlier command or a report past the end of an earlier frame
    // would otherwise put every later exchange one answer behind.
    port::discardPendingInput(io);

    const port::WaitStatus written = port::writeReport(io, report, outLen, kTransferLimitMs);
    if (written != port::WaitStatus::Done) {
        gone = written == port::WaitStatus::Gone;
        return kExchangeWriteTimedOut;
    }
    port::pauseInExchange(io, kPauseAfterWriteMs);
    return kExchangeOk;
}

// Begins one exchange on h, runs body(io, lengths, gone) in it and ends it;
// deviceGone (when given) says whether the device went away meanwhile.
template <typename Body>
int inExchange(port::DeviceHandle h, port::StopSignal* stop, bool* deviceGone, Body body) {
    bool ignored = false;
    bool& gone = deviceGone != nullptr ? *deviceGone : ignored;
    gone = false;
    port::ExchangeIo* io = nullptr;
    port::ReportLengths lengths;
    const int begun = beginChecked(h, stop, io, lengths, gone);
    if (begun != kExchangeOk) return begun;
    ExchangeGuard guard(io);
    return body(io, lengths, gone);
}

}  // namespace

int exchangeCommand(port::DeviceHandle h, const Command& command, std::uint8_t* response, std::size_t capacity,
                    std::size_t& responseLength, port::StopSignal* stop, bool* deviceGone) {
    return inExchange(h, stop, deviceGone, [&](port::ExchangeIo* io, const port::ReportLengths& lengths, bool& gone) {
        const int written = writeCommand(io, lengths.output, command, gone);
        if (written != kExchangeOk) return written;
        return readFrame(io, lengths.input, response, capacity, responseLength, gone);
    });
}

int collectResponse(port::DeviceHandle h, std::uint8_t* response, std::size_t capacity, std::size_t& responseLength,
                    port::StopSignal* stop, bool* deviceGone) {
    return inExchange(h, stop, deviceGone, [&](port::ExchangeIo* io, const port::ReportLengths& lengths, bool& gone) {
        return readFrame(io, lengths.input, response, capacity, responseLength, gone);
    });
}

}  // namespace quendrax
