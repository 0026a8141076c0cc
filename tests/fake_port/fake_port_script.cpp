// The fake port's scripting interface: the devices, the enumeration
// entries and the scripts of reads and writes that the seam then plays.
#include "tests/fake_port/fake_port_state.h"

#include <functional>

namespace quendrax::fake {

// Holds the one State the whole fake shares and fills it with what the seam will play: devices,
// enumeration entries, and a queue of read and write steps per device. Changes run inside
// locked(), and pushRead() and unplug() also release idle reads parked on that device, so a test
// can extend a script while a reader thread waits. Call addDevice() before scripting a device,
// since the pushes look its number up with at(), which throws for an unknown one. The State is
// never deleted, so a thread still running at exit does not find it destroyed.
State& state() {
    static State* const s = new State;
    return *s;
}

namespace {

// With an inputLength of 65, a 70-byte frame becomes two reports of 64 and 6 frame bytes, the
// second padded with 58 zeros; both report 65 bytes transferred. Each report is pushed under its
// own lock, so a parked reader may take the first before the second is queued.
void pushFrameReports(const std::vector<std::uint8_t>& frame, int device, bool pending) {
    const std::size_t inputLength =
        locked([device](State& s) { return s.devices.at(static_cast<std::size_t>(device)).config.inputLength; });
    // A length of 1 would make perReport 0, so offset would never advance and a frame with bytes
    // would loop forever; a length of 0 would wrap around.
    if (inputLength < 2) {
        locked([](State&) {
            scheduler().fault("pushFrame for a device whose reports carry no frame bytes");
            return 0;
        });
        return;
    }
    const std::size_t perReport = inputLength - 1;
    std::size_t offset = 0;
    // The test comes last so that an empty frame still yields one report of zeros.
    do {
        std::vector<std::uint8_t> bytes(perReport + 1, 0);
        for (std::size_t i = 0; i < perReport && offset + i < frame.size(); ++i) bytes[1 + i] = frame[offset + i];
        pushRead(pending ? pendingReport(std::move(bytes)) : report(std::move(bytes)), device);
        offset += perReport;
    } while (offset < frame.size());
}

}  // namespace

void reset() {
    locked([](State& s) {
        s.entries.clear();
        s.devices.clear();
        s.enumerationUnavailable = false;
        s.enumerationCount = 0;
        s.failStop = false;
        s.failNotice = false;
        s.idleReads = IdleReads::Silence;
        // nextHandle is not set back, so a handle kept from before the reset does not match one
        // given out after it.
        s.openHandles.clear();
        s.enumerations.clear();
        s.exchanges.clear();
        s.stops.clear();
        s.notices.clear();
        s.log.clear();
        s.logDropped = 0;
        s.opCounts.fill(0);
        scheduler().reset();
        return 0;
    });
}

int addDevice(const Device& device) {
    return locked([&](State& s) {
        s.devices.push_back(DeviceState{device, {}, {}});
        const int number = static_cast<int>(s.devices.size() - 1);
        // The enumeration index and the device number drift apart once failures are added: device,
        // failure, device gives indexes 0, 1, 2 but device numbers 0, -1, 1.
        s.entries.push_back(EnumEntry{port::EnumStatus::Found, number});
        return number;
    });
}

void addEnumerationFailure(port::EnumStatus status) {
    locked([&](State& s) {
        s.entries.push_back(EnumEntry{status, -1});
        return 0;
    });
}

void setEnumerationUnavailable(bool unavailable) {
    locked([&](State& s) { return s.enumerationUnavailable = unavailable; });
}

void modifyDevice(int device, const std::function<void(Device&)>& change) {
    locked([&](State& s) {
        change(s.devices.at(static_cast<std::size_t>(device)).config);
        scheduler().changed();
        return 0;
    });
}

void unplug(int device) {
    locked([&](State& s) {
        // Open handles stay in openHandles, so deviceOf() still answers for them and
        // openHandleCount() still counts them.
        s.devices.at(static_cast<std::size_t>(device)).unplugged = true;
        // An idle read looks again, and finds the device gone.
        scheduler().releaseWhere([device](const Park& p) { return p.kind == Park::Kind::Idle && p.device == device; },
                                 false);
        scheduler().changed();
        return 0;
    });
}

bool isUnplugged(int device) {
    return locked([&](State& s) { return s.devices.at(static_cast<std::size_t>(device)).unplugged; });
}

std::uint32_t enumerations() {
    return locked([](State& s) { return s.enumerationCount; });
}

port::DeviceHandle openDirect(int device) {
    return locked([&](State& s) {
        const port::DeviceHandle h = s.nextHandle++;
        s.openHandles[h] = device;
        return h;
    });
}

int deviceOf(port::DeviceHandle h) {
    return locked([&](State& s) {
        auto it = s.openHandles.find(h);
        return it == s.openHandles.end() ? -1 : it->second;
    });
}

ReadStep report(std::vector<std::uint8_t> bytes) {
    // Taken before the move: the braces below are evaluated left to right, so bytes would already
    // be emptied when its size was read.
    const std::size_t n = bytes.size();
    return ReadStep{StepKind::Report, std::move(bytes), n, false};
}

ReadStep report(std::vector<std::uint8_t> bytes, std::size_t transferred) {
    return ReadStep{StepKind::Report, std::move(bytes), transferred, false};
}

ReadStep reportThenStop(std::vector<std::uint8_t> bytes) {
    ReadStep step = report(std::move(bytes));
    step.raiseStop = true;
    return step;
}

ReadStep reportThenUnplug(std::vector<std::uint8_t> bytes) {
    ReadStep step = report(std::move(bytes));
    step.unplugsAfter = true;
    return step;
}

ReadStep pendingReport(std::vector<std::uint8_t> bytes) {
    ReadStep step = report(std::move(bytes));
    step.pending = true;
    return step;
}

ReadStep silence() { return ReadStep{StepKind::Silence, {}, 0, false}; }
ReadStep block() { return ReadStep{StepKind::Block, {}, 0, false}; }
ReadStep blockIgnoringStop() { return ReadStep{StepKind::BlockIgnoringStop, {}, 0, false}; }
ReadStep gone() { return ReadStep{StepKind::Gone, {}, 0, false}; }

void pushRead(const ReadStep& step, int device) { pushRead(ReadStep(step), device); }

void pushRead(ReadStep&& step, int device) {
    locked([&](State& s) {
        s.devices.at(static_cast<std::size_t>(device)).reads.push_back(std::move(step));
        // An idle read of this device looks at its script again.
        scheduler().releaseWhere([device](const Park& p) { return p.kind == Park::Kind::Idle && p.device == device; },
                                 false);
        scheduler().changed();
        return 0;
    });
}

void pushFrame(const std::vector<std::uint8_t>& frame, int device) { pushFrameReports(frame, device, false); }

void pushPendingFrame(const std::vector<std::uint8_t>& frame, int device) { pushFrameReports(frame, device, true); }

void pushWrite(WriteOutcome outcome, int device) {
    locked([&](State& s) {
        s.devices.at(static_cast<std::size_t>(device)).writes.push_back(WriteStep{outcome, 0});
        return 0;
    });
}

void pushStuckWrite(std::uint32_t ms, int device) {
    locked([&](State& s) {
        // The outcome is the one pushWrite(BlockIgnoringStop) queues with 0 ms; only the time
        // tells the two apart.
        s.devices.at(static_cast<std::size_t>(device)).writes.push_back(WriteStep{WriteOutcome::BlockIgnoringStop, ms});
        return 0;
    });
}

void setIdleReads(IdleReads mode) {
    // Releases no park, so a read already parked stays so after a switch to Silence.
    locked([&](State& s) { return s.idleReads = mode; });
}

void failStopSignalCreation(bool fail) {
    locked([&](State& s) { return s.failStop = fail; });
}

void failNoticeCreation(bool fail) {
    locked([&](State& s) { return s.failNotice = fail; });
}

void releaseBlocked() {
    locked([](State&) {
        // Only Stuck parks are released; idle reads and waits of other kinds stay parked.
        scheduler().releaseWhere([](const Park& p) { return p.kind == Park::Kind::Stuck; }, true);
        return 0;
    });
}

bool waitUntil(const std::function<bool()>& condition, std::uint32_t limitMs) {
    return scheduler().waitUntil(condition, limitMs);
}

bool waitUntilParked(std::size_t count) {
    // Only idle reads count towards `count`; to wait for a blocked step, use waitUntil() with
    // parkedBlocks().
    return scheduler().waitUntilParked([](const Park& p) { return p.kind == Park::Kind::Idle; }, count, 20000);
}

}  // namespace quendrax::fake
