// The HID seam on Linux hidraw. A handle points to the open node's
// descriptor together with what its report descriptor said when it was
// opened (a node's descriptor cannot change while it is open), so an
// exchange costs no ioctl. Waits go through linux_wait::waitFor
// (wait_linux.h): ppoll() on the device and the stop signal's eventfd, and
// only when a transfer cannot complete at once: a cycle of one command and
// one answer report is a discarding read, the write, one wait for the
// exchange's pauses, and the read.
//
// Nothing here needs a character device: a node served as a regular file
// (FUSE) that answers the three hidraw ioctls, poll(), and one report per
// read() and write() works the same.
#include "port/hid_port.h"
#include "port/linux/hidraw_device_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cstdio>
#include <new>
#include <vector>

#include "port/linux/report_descriptor.h"
#include "port/secure_memory.h"
#include "port/linux/wait_linux.h"

namespace quendrax::port {

struct Enumeration {
    std::vector<std::uint32_t> nodes;  // hidraw numbers, ascending
    bool listingFailed = false;
    bool hasPath = false;
    char path[32] = {};
};

// What the report descriptor said when the node was opened.
enum class DescriptorStatus { Unreadable, Malformed, NoReaderCollection, Ok };

struct HidrawDevice {
    int fd = -1;
    DescriptorStatus status = DescriptorStatus::Unreadable;
    bool numberedReports = false;
    ReportLengths lengths;
    // Numbered reports only: the IDs of the reader collection's input
    // reports. The node carries every collection of its USB interface,
    // while on Windows the collection's handle sees its own reports only.
    std::bitset<256> inputReportIds;
};

struct ExchangeIo {
    const HidrawDevice* device = nullptr;
    int fd = -1;
    StopSignal* stop = nullptr;
    // Pauses of the exchange not yet waited for: the next transfer waits
    // them out first, in one wait.
    std::uint32_t pendingPauseMs = 0;
};

namespace {

using linux_wait::deadlineAfter;
using linux_wait::monotonicNow;
using linux_wait::Nanos;
using linux_wait::Readiness;
using linux_wait::waitFor;
constexpr Nanos kNanosPerMs = linux_wait::kNanosPerMs;
// After a readiness that led nowhere (EAGAIN), wait this long before
// polling again, so a device that keeps claiming readiness cannot make a
// wait spin.
constexpr Nanos kRetryDelay = 1 * kNanosPerMs;
// Input reports dropped at most before a command is written (hidraw keeps
// 64 per open file; the bound only matters for a device that streams).
constexpr int kMaxDiscards = 4096;
// Numbered input reports are read here before they are handed on: room
// for the largest report a descriptor may declare, with its ID byte.
constexpr std::size_t kScratchBytes = ReportDescriptorSummary::kMaxReportBytes + 1;

HidrawDevice* deviceOf(DeviceHandle h) { return isValidHandle(h) ? reinterpret_cast<HidrawDevice*>(h) : nullptr; }

int fdOf(DeviceHandle h) {
    const HidrawDevice* d = deviceOf(h);
    return d != nullptr ? d->fd : -1;
}

// A transfer that failed at once on a device that is still there is a wait
// that runs out, as an overlapped transfer that never completes would be:
// the rest of the limit is spent on the stop signal alone.
WaitStatus waitOut(const StopSignal* stop, Nanos deadline) {
    waitFor(-1, 0, stop, deadline);
    return WaitStatus::TimedOut;
}

// The errors of a node whose device is gone: the kernel's hidraw gives
// ENODEV to writes and ioctls and EIO to reads once the device is removed.
bool isGoneError(int error) { return error == ENODEV || error == EIO; }

DescriptorStatus summarize(const std::uint8_t* descriptor, std::size_t size, ReportDescriptorSummary& summary) {
    if (!parseReportDescriptor(descriptor, size, summary)) return DescriptorStatus::Malformed;
    return readerCollection(summary) != nullptr ? DescriptorStatus::Ok : DescriptorStatus::NoReaderCollection;
}

DescriptorStatus readDescriptor(int fd, ReportDescriptorSummary& summary) {
    int size = 0;
    int r;
    do r = ioctl(fd, HIDIOCGRDESCSIZE, &size);
    while (r < 0 && errno == EINTR);
    if (r < 0 || size < 0 || size > HID_MAX_DESCRIPTOR_SIZE) return DescriptorStatus::Unreadable;

    // The driver reads the wanted size from the record and never writes it
    // back, so only `size` bytes of `value` are trusted afterwards.
    hidraw_report_descriptor descriptor{};
    descriptor.size = static_cast<std::uint32_t>(size);
    do r = ioctl(fd, HIDIOCGRDESC, &descriptor);
    while (r < 0 && errno == EINTR);
    if (r < 0) return DescriptorStatus::Unreadable;

    return summarize(descriptor.value, static_cast<std::size_t>(size), summary);
}

// Learns, once, what the node's report descriptor says of the reader's
// collection.
void describe(HidrawDevice& d, DescriptorStatus status, const ReportDescriptorSummary& summary) {
    d.status = status;
    if (d.status != DescriptorStatus::Ok) return;
    const TopLevelCollection* collection = readerCollection(summary);
    d.numberedReports = summary.numberedReports;
    d.inputReportIds = collection->inputReportIds;
    d.lengths.input = collection->inputLength;
    d.lengths.output = collection->outputLength;
}

// Waits out the exchange's pauses not yet waited for; false when the stop
// signal ended them.
bool settlePauses(ExchangeIo* io) {
    if (io->pendingPauseMs != 0) {
        waitFor(-1, 0, io->stop, deadlineAfter(io->pendingPauseMs));
        io->pendingPauseMs = 0;
    }
    return !stopRaised(io->stop);
}

// After a transfer that could not complete at once: waits until the node
// is ready for `events` again. false when the wait ended otherwise, with
// the transfer's outcome in `ended`; a device that is gone ends it at once
// (it cannot answer any more).
bool awaitReady(ExchangeIo* io, short events, Nanos deadline, bool& retried, WaitStatus& ended) {
    // A node that claims readiness and then has nothing must not make the
    // wait spin.
    if (retried) waitFor(-1, 0, io->stop, std::min(deadline, monotonicNow() + kRetryDelay));
    retried = true;
    switch (waitFor(io->fd, events, io->stop, deadline)) {
        case Readiness::Ready:
            return true;
        case Readiness::DeviceGone:
            ended = WaitStatus::Gone;
            return false;
        case Readiness::PollFailed:
            ended = waitOut(io->stop, deadline);
            return false;
        case Readiness::Stopped:
        case Readiness::Deadline:
            break;
    }
    ended = WaitStatus::TimedOut;
    return false;
}

// "hidraw" followed by a decimal number as the kernel writes it (no
// leading zeros), short enough never to overflow.
bool hidrawNumber(const char* name, std::uint32_t& number) {
    static constexpr char kPrefix[] = "hidraw";
    for (std::size_t i = 0; i + 1 < sizeof kPrefix; ++i)
        if (name[i] != kPrefix[i]) return false;
    const char* digits = name + sizeof kPrefix - 1;
    std::size_t count = 0;
    std::uint32_t value = 0;
    for (; digits[count] != '\0'; ++count) {
        const char c = digits[count];
        if (c < '0' || c > '9' || count == 9) return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (count == 0 || (count > 1 && digits[0] == '0')) return false;
    number = value;
    return true;
}

// Reads the hidraw node numbers of /dev into `e`, ascending. Only the
// directory listing is used, so a sandbox that binds a single node works.
void listNodes(Enumeration& e) {
    DIR* dir = opendir("/dev");
    if (dir == nullptr) {
        e.listingFailed = true;
        return;
    }
    try {
        for (;;) {
            errno = 0;
            const dirent* entry = readdir(dir);
            if (entry == nullptr) {
                if (errno != 0) e.listingFailed = true;
                break;
            }
            std::uint32_t number = 0;
            if (hidrawNumber(entry->d_name, number)) e.nodes.push_back(number);
        }
    } catch (const std::bad_alloc&) {
        e.listingFailed = true;
    }
    closedir(dir);
    std::sort(e.nodes.begin(), e.nodes.end());
}

}  // namespace

// ---------------------------------------------------------------- discovery

Enumeration* beginEnumeration() {
    Enumeration* e = new (std::nothrow) Enumeration;
    if (e != nullptr) listNodes(*e);
    return e;
}

// A listing that could not be read reports Failed for index 0 and no
// interfaces after it, so a caller that goes on past a failed index still
// comes to an end.
EnumStatus nextInterface(Enumeration* e, std::uint32_t index) {
    if (e == nullptr) return EnumStatus::Failed;
    e->hasPath = false;
    if (e->listingFailed) return index == 0 ? EnumStatus::Failed : EnumStatus::NoMore;
    if (index >= e->nodes.size()) return EnumStatus::NoMore;
    const int n = std::snprintf(e->path, sizeof e->path, "/dev/hidraw%u", static_cast<unsigned>(e->nodes[index]));
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof e->path) return EnumStatus::DetailFailed;
    e->hasPath = true;
    return EnumStatus::Found;
}

DeviceHandle openCurrentInterface(Enumeration* e) {
    if (e == nullptr || !e->hasPath) return kInvalidHandle;
    e->hasPath = false;
    // Not required to be a character device: the emulated reader's node is
    // a regular file.
    int fd;
    do fd = open(e->path, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return kInvalidHandle;

    const DeviceHandle h = linux_hidraw::adopt(fd);
    // Windows never opens keyboard and mouse collections for reading and
    // writing, so a node that carries nothing else is not offered. A node
    // whose descriptor cannot be had is kept, as Windows would open it; its
    // exchanges then fail.
    if (isValidHandle(h) && deviceOf(h)->status == DescriptorStatus::NoReaderCollection) {
        closeDevice(h);
        return kInvalidHandle;
    }
    return h;
}

void endEnumeration(Enumeration* e) { delete e; }

bool readDeviceIds(DeviceHandle h, std::uint16_t& vendorId, std::uint16_t& productId) {
    const int fd = fdOf(h);
    if (fd < 0) return false;
    hidraw_devinfo info{};
    int r;
    do r = ioctl(fd, HIDIOCGRAWINFO, &info);
    while (r < 0 && errno == EINTR);
    if (r < 0) return false;
    // The fields are signed 16-bit: IDs above 0x7FFF read negative.
    vendorId = static_cast<std::uint16_t>(info.vendor);
    productId = static_cast<std::uint16_t>(info.product);
    return true;
}

void closeDevice(DeviceHandle h) {
    HidrawDevice* d = deviceOf(h);
    if (d == nullptr) return;
    close(d->fd);
    delete d;
}

namespace {

HidrawDevice* newDevice(int fd) {
    HidrawDevice* d = new (std::nothrow) HidrawDevice;
    if (d == nullptr) {
        close(fd);
        return nullptr;
    }
    d->fd = fd;
    return d;
}

}  // namespace

DeviceHandle linux_hidraw::adopt(int fd) {
    HidrawDevice* d = newDevice(fd);
    if (d == nullptr) return kInvalidHandle;
    ReportDescriptorSummary summary;
    const DescriptorStatus status = readDescriptor(fd, summary);
    describe(*d, status, summary);
    return reinterpret_cast<DeviceHandle>(d);
}

DeviceHandle linux_hidraw::adoptDescribed(int fd, const std::uint8_t* descriptor, std::size_t size) {
    HidrawDevice* d = newDevice(fd);
    if (d == nullptr) return kInvalidHandle;
    ReportDescriptorSummary summary;
    const DescriptorStatus status = summarize(descriptor, size, summary);
    describe(*d, status, summary);
    return reinterpret_cast<DeviceHandle>(d);
}

int linux_hidraw::descriptorOf(DeviceHandle h) { return fdOf(h); }

// ----------------------------------------------------------------- exchange

BeginStatus beginExchange(DeviceHandle h, StopSignal* stop, ExchangeIo*& io, ReportLengths& lengths) {
    io = nullptr;
    const HidrawDevice* d = deviceOf(h);
    if (d == nullptr) return BeginStatus::PreparsedFailed;
    switch (d->status) {
        case DescriptorStatus::Unreadable:
            return BeginStatus::PreparsedFailed;
        case DescriptorStatus::Malformed:
        case DescriptorStatus::NoReaderCollection:
            return BeginStatus::CapsFailed;
        case DescriptorStatus::Ok:
            break;
    }
    ExchangeIo* created = new (std::nothrow) ExchangeIo;
    if (created == nullptr) return BeginStatus::PreparsedFailed;
    created->device = d;
    created->fd = d->fd;
    created->stop = stop;
    io = created;
    lengths = d->lengths;
    return BeginStatus::Ok;
}

// hidraw takes the report as it is, report-ID byte first.
bool prepareOutputReport(ExchangeIo* io, std::uint8_t* report, std::size_t length) {
    return io != nullptr && report != nullptr && length > 0;
}

// The descriptor is non-blocking, so a read with nothing queued ends at
// once with EAGAIN. A read shorter than a report drops the rest of it, so
// one small buffer takes reports of any length. A device that keeps
// producing reports faster than they are read is left after kMaxDiscards.
void discardPendingInput(ExchangeIo* io) {
    if (io == nullptr) return;
    std::uint8_t sink[64];
    WipeOnExit wipeSink(sink, sizeof sink);  // a stale report may be a card's
    for (int i = 0; i < kMaxDiscards; ++i) {
        const ssize_t n = read(io->fd, sink, sizeof sink);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // EAGAIN: nothing left; any other error: the reads will tell
    }
}

void pauseInExchange(ExchangeIo* io, std::uint32_t ms) {
    if (io == nullptr) {
        pause(ms, nullptr);
        return;
    }
    io->pendingPauseMs += ms;
}

// Tries first and waits only when the node cannot take the report yet
// (hidraw always can: its writes go straight to the device).
WaitStatus writeReport(ExchangeIo* io, const std::uint8_t* report, std::size_t length, std::uint32_t timeoutMs) {
    if (io == nullptr) return WaitStatus::TimedOut;
    if (!settlePauses(io)) return WaitStatus::TimedOut;
    const Nanos deadline = deadlineAfter(timeoutMs);
    if (report == nullptr || length == 0) return waitOut(io->stop, deadline);
    bool retried = false;
    for (;;) {
        // The report ID byte goes first; hidraw hands it on unchanged (it is
        // the USB transport that drops a leading 0 for devices without
        // numbered reports).
        const ssize_t n = write(io->fd, report, length);
        if (n >= 0 && static_cast<std::size_t>(n) == length) return WaitStatus::Done;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            WaitStatus ended;
            if (!awaitReady(io, POLLOUT, deadline, retried, ended)) return ended;
            continue;
        }
        if (n < 0 && isGoneError(errno)) return WaitStatus::Gone;
        return waitOut(io->stop, deadline);  // refused or short
    }
}

// Reads first and waits only when nothing is queued: after the exchange's
// pauses the answer is normally there.
WaitStatus readReport(ExchangeIo* io, std::uint8_t* buffer, std::size_t length, std::uint32_t timeoutMs,
                      std::size_t& transferred) {
    if (io == nullptr) return WaitStatus::TimedOut;
    if (!settlePauses(io)) return WaitStatus::TimedOut;
    const Nanos deadline = deadlineAfter(timeoutMs);
    const bool numbered = io->device->numberedReports;
    // Without numbered reports hidraw delivers the report without its ID
    // byte: read behind byte 0 and put the 0 back.
    const std::size_t skip = numbered ? 0 : 1;
    if (buffer == nullptr || length <= skip) return waitOut(io->stop, deadline);
    bool retried = false;
    for (;;) {
        ssize_t n;
        if (numbered) {
            // Into a scratch buffer first: a report of another collection
            // is dropped and must leave the caller's buffer as it was.
            std::uint8_t scratch[kScratchBytes];
            WipeOnExit wipeScratch(scratch, sizeof scratch);
            const std::size_t want = std::min(length, sizeof scratch);
            n = read(io->fd, scratch, want);
            if (n > 0 && !io->device->inputReportIds.test(scratch[0])) {
                // Read on for ours, within the same limit: a collection
                // that streams (a keyboard) must not hold the wait past
                // its deadline or a stop.
                if (stopRaised(io->stop) || monotonicNow() >= deadline) return WaitStatus::TimedOut;
                continue;
            }
            if (n > 0) std::copy(scratch, scratch + n, buffer);
        } else {
            n = read(io->fd, buffer + skip, length - skip);
        }
        if (n > 0) {
            if (skip != 0) buffer[0] = 0;
            transferred = static_cast<std::size_t>(n) + skip;
            return WaitStatus::Done;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            WaitStatus ended;
            if (!awaitReady(io, POLLIN, deadline, retried, ended)) return ended;
            continue;
        }
        // End of file, or the errors of a removed device.
        if (n == 0 || isGoneError(errno)) return WaitStatus::Gone;
        return waitOut(io->stop, deadline);
    }
}

void endExchange(ExchangeIo* io) { delete io; }

}  // namespace quendrax::port
