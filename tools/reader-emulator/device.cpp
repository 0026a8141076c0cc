/*
 * Serves a FUSE directory whose one node acts like a hidraw device. A write goes through
 * receiveOutputReport, which recognises the command and sends an answer through deliverFrame and
 * deliverReports into the queue of each live open file. A read takes the oldest queued report, or
 * is parked without a reply until a report, a signal, an unplug or the shutdown ends it. The
 * shared state is in g_device; handlers working on an open file take its mutex, while the helpers
 * they call and the functions ending in Locked expect it to be held already.
 */
#include "device.h"

#include <linux/hidraw.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <poll.h>

#include "descriptor.h"

namespace emulator {

namespace {

constexpr fuse_ino_t kRootIno = FUSE_ROOT_ID;
constexpr fuse_ino_t kNodeIno = 2;
constexpr const char* kNodeName = "hidraw0";
// Seconds the kernel may cache names and attributes. Unplugging changes neither: the node stays
// visible and opOpen refuses it.
constexpr double kAttrTimeout = 3600.0;

Device g_device;

// Comparing generations keeps a file dead after a replug: opened under 1, it stays dead once the
// device is plugged in again as 2, though plugged is true.
bool isDead(const Device& d, const OpenFile& f) { return !d.plugged || f.generation != d.generation; }

// A poll handle serves for one wakeup. It is destroyed and cleared here so that it can't be
// notified or freed twice; the next poll brings a new one.
void notifyPoll(OpenFile& f) {
    if (f.pollHandle == nullptr) return;
    fuse_lowlevel_notify_poll(f.pollHandle);
    fuse_pollhandle_destroy(f.pollHandle);
    f.pollHandle = nullptr;
}

// Answers the parked reads of `fh` while its queue holds reports, oldest
// read first.
void serveParkedReads(Device& d, std::uint64_t fh, OpenFile& f) {
    // The iterator moves on only past reads of other files; after an answer, erase already yields
    // the next one. With two reads parked and one report queued, the older read gets it and the
    // loop ends.
    for (auto it = d.parkedReads.begin(); it != d.parkedReads.end() && !f.reports.empty();) {
        if (it->fh != fh) {
            ++it;
            continue;
        }
        const Bytes& r = f.reports.front();
        // A read shorter than the report gets its first bytes and the rest is lost, since the
        // whole report leaves the queue. The reply must come before pop_front, which ends the life
        // of r.
        fuse_reply_buf(it->req, reinterpret_cast<const char*>(r.data()), std::min(it->size, r.size()));
        f.reports.pop_front();
        ++d.counters.reads;
        it = d.parkedReads.erase(it);
    }
}

// Hands input reports, as read() returns them, to every live open file, as
// the kernel hands each report to every reader of the node.
void deliverReports(Device& d, const std::vector<Bytes>& reports) {
    for (auto& [fh, f] : d.files) {
        if (isDead(d, f)) continue;
        for (const Bytes& r : reports) {
            // A full queue keeps its old reports and loses the new one, counted once per file.
            // Parked reads are served only after this loop, so they don't make room: with a limit
            // of 2, three reports at once lose the third even if a read is waiting.
            if (f.reports.size() >= d.config.queueLimit) {
                ++d.counters.dropped;
                continue;
            }
            f.reports.push_back(r);
        }
        serveParkedReads(d, fh, f);
        notifyPoll(f);
    }
}

// Sends a response frame as the reader collection's input reports.
void deliverFrame(Device& d, const Bytes& frame, std::size_t minReports, std::uint8_t fill) {
    // The ID byte is added after splitting, so it must not count here: a length of 65 leaves 64
    // frame bytes per report, and a numbered report is then 65 bytes long.
    const std::size_t per = d.config.inputLength - 1;
    std::vector<Bytes> reports = splitIntoReports(frame, per, minReports, fill);
    if (d.config.reportId != 0) {
        for (Bytes& r : reports) r.insert(r.begin(), static_cast<std::uint8_t>(d.config.reportId));
    }
    deliverReports(d, reports);
}

void answerPoll(Device& d, bool raw) {
    // Running out of script counts as a no-card answer but not as an item; a scripted NoCard
    // counts as both.
    if (d.script.empty()) {
        ++d.counters.noCards;
        deliverFrame(d, noCardFrame(), 0, 0);
        return;
    }
    ScriptItem item = std::move(d.script.front());
    d.script.pop_front();
    switch (item.kind) {
        case ScriptItem::Kind::Card:
            ++d.counters.items;
            deliverFrame(d, cardFrame(item.tracks, raw), 0, 0);
            break;
        case ScriptItem::Kind::Track4:
            ++d.counters.items;
            deliverFrame(d, track4Frame(item.track4Kind, item.data), 0, 0);
            break;
        case ScriptItem::Kind::Frame:
            ++d.counters.items;
            deliverFrame(d, item.data, item.reports, item.fill);
            break;
        case ScriptItem::Kind::NoCard:
            ++d.counters.items;
            ++d.counters.noCards;
            deliverFrame(d, noCardFrame(), 0, 0);
            break;
    }
}

// One output report as the device receives it: byte 0 is the report ID,
// the command frame follows.
void receiveOutputReport(Device& d, const Bytes& report) {
    d.outputLog.push_back(toHex(report));
    ++d.counters.writes;
    // The command sits at fixed offsets: 00 02 in bytes 1 and 2, the code in byte 3, its parameter
    // in byte 4. Anything shorter than 5 bytes is therefore unknown, and byte 0 is not checked.
    bool known = report.size() >= 5 && report[1] == 0x00 && report[2] == 0x02;
    std::uint8_t code = known ? report[3] : 0;
    std::uint8_t param = known ? report[4] : 0;
    if (known && code == kInitCode) {
        ++d.counters.inits;
        if (!d.silent) deliverFrame(d, d.initAnswer, 0, 0);
    } else if (known && code == kPollCode) {
        ++d.counters.polls;
        if (param != 0) ++d.counters.pollsRaw;
        // A silent device still logs and counts the poll, but takes nothing from the script, so
        // the item remains for a later poll.
        if (!d.silent) answerPoll(d, param != 0);
    } else if (known && code == kDiscardCode) {
        ++d.counters.discards;
        if (!d.silent) deliverFrame(d, d.discardAnswer, 0, 0);
    } else {
        ++d.counters.unknown;
    }
    d.changed.notify_all();
}

// Called by libfuse when the process waiting in a parked request gets a
// signal. Without an answer the caller would hang in the kernel for good
// (a JVM exiting during a read never ends).
void onInterrupt(fuse_req_t req, void*) {
    // A request found in neither list has been answered already or is not parked yet, and must be
    // left alone: a request may be answered only once. Removing it from its list under the lock
    // keeps other threads from answering it too.
    Device& d = g_device;
    std::lock_guard<std::mutex> g(d.lock);
    for (auto it = d.parkedReads.begin(); it != d.parkedReads.end(); ++it) {
        if (it->req == req) {
            d.parkedReads.erase(it);
            ++d.counters.interrupted;
            fuse_reply_err(req, EINTR);
            d.changed.notify_all();
            return;
        }
    }
    for (auto it = d.stalledWrites.begin(); it != d.stalledWrites.end(); ++it) {
        if (it->req == req) {
            d.stalledWrites.erase(it);
            ++d.counters.interrupted;
            fuse_reply_err(req, EINTR);
            d.changed.notify_all();
            return;
        }
    }
}

void fillAttr(fuse_ino_t ino, struct stat& st) {
    // The size stays 0, which would end cached reads at once; direct_io, set in opOpen, sends them
    // here regardless.
    std::memset(&st, 0, sizeof st);
    st.st_ino = ino;
    st.st_uid = getuid();
    st.st_gid = getgid();
    if (ino == kRootIno) {
        st.st_mode = S_IFDIR | 0755;
        st.st_nlink = 2;
    } else {
        // A regular file rather than a character device, because the kernel would pass opens of a
        // device node to the driver owning its number instead of to this mount.
        st.st_mode = S_IFREG | 0666;
        st.st_nlink = 1;
    }
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    if (parent != kRootIno || std::strcmp(name, kNodeName) != 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_entry_param e;
    std::memset(&e, 0, sizeof e);
    e.ino = kNodeIno;
    e.attr_timeout = kAttrTimeout;
    e.entry_timeout = kAttrTimeout;
    fillAttr(kNodeIno, e.attr);
    fuse_reply_entry(req, &e);
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    if (ino != kRootIno && ino != kNodeIno) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st;
    fillAttr(ino, st);
    fuse_reply_attr(req, &st, kAttrTimeout);
}

// open(O_TRUNC) and the like: nothing to change on a device node.
void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat*, int, fuse_file_info* fi) {
    opGetattr(req, ino, fi);
}

void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    if (ino != kRootIno) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    const char* names[] = {".", "..", kNodeName};
    const fuse_ino_t inos[] = {kRootIno, kRootIno, kNodeIno};
    std::vector<char> buf(size);
    std::size_t used = 0;
    // Each entry carries the offset of the one after it, so a listing cut short by a small buffer
    // resumes there. Once all three are sent, the kernel asks again with offset 3 and gets an
    // empty reply, which marks the end.
    for (off_t i = off; i < 3; ++i) {
        struct stat st;
        fillAttr(inos[i], st);
        std::size_t need = fuse_add_direntry(req, buf.data() + used, size - used, names[i], &st, i + 1);
        // fuse_add_direntry returns the needed size even when the entry didn't fit and wasn't
        // written, so it must not be added to used.
        if (need > size - used) break;
        used += need;
    }
    fuse_reply_buf(req, buf.data(), used);
}

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if (ino != kNodeIno) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    Device& d = g_device;
    std::lock_guard<std::mutex> g(d.lock);
    if (!d.plugged || d.shuttingDown) {
        fuse_reply_err(req, ENODEV);
        return;
    }
    // Handles are never reused, so a parked request can't be mistaken for one of a later open.
    std::uint64_t fh = d.nextFh++;
    d.files[fh].generation = d.generation;
    ++d.counters.opens;
    fi->fh = fh;
    fi->direct_io = 1;    // one read() or write() is one request, never cached
    fi->nonseekable = 1;
    fi->keep_cache = 0;
    // A failed reply means the open was abandoned and no release will follow, so the entry has to
    // be removed here.
    if (fuse_reply_open(req, fi) != 0) d.files.erase(fh);
    d.changed.notify_all();
}

void opRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    Device& d = g_device;
    {
        std::lock_guard<std::mutex> g(d.lock);
        auto it = d.files.find(fi->fh);
        if (it != d.files.end()) {
            // The stored poll handle belongs to the file entry and would leak if the entry were
            // erased first.
            if (it->second.pollHandle != nullptr) fuse_pollhandle_destroy(it->second.pollHandle);
            d.files.erase(it);
        }
        d.changed.notify_all();
    }
    fuse_reply_err(req, 0);
}

void opRead(fuse_req_t req, fuse_ino_t, size_t size, off_t, fuse_file_info* fi) {
    // Registered before the request becomes visible to other threads; an
    // interrupt that came first is caught by fuse_req_interrupted below.
    fuse_req_interrupt_func(req, onInterrupt, nullptr);
    Device& d = g_device;
    std::lock_guard<std::mutex> g(d.lock);
    auto it = d.files.find(fi->fh);
    if (it == d.files.end()) {
        fuse_reply_err(req, EBADF);
        return;
    }
    OpenFile& f = it->second;
    // The queue comes before the dead check, so reports that arrived before an unplug can still be
    // read; EIO follows once they are used up.
    if (!f.reports.empty()) {
        const Bytes& r = f.reports.front();
        fuse_reply_buf(req, reinterpret_cast<const char*>(r.data()), std::min(size, r.size()));
        f.reports.pop_front();
        ++d.counters.reads;
        d.changed.notify_all();
        return;
    }
    if (isDead(d, f) || d.shuttingDown) {
        fuse_reply_err(req, EIO);  // what hidraw reads give once the device is gone
        return;
    }
    if (fi->flags & O_NONBLOCK) {
        fuse_reply_err(req, EAGAIN);
        return;
    }
    if (fuse_req_interrupted(req)) {
        ++d.counters.interrupted;
        fuse_reply_err(req, EINTR);
        return;
    }
    // No reply is sent here, which keeps the caller blocked. From now on serveParkedReads,
    // onInterrupt or failPendingLocked must answer the request and take it off the list.
    d.parkedReads.push_back(ParkedRead{req, fi->fh, size});
    d.changed.notify_all();
}

void opWrite(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t, fuse_file_info* fi) {
    // Has to precede the lock: if the signal has already come, libfuse runs onInterrupt inside
    // this call, and that takes the same non-recursive mutex.
    fuse_req_interrupt_func(req, onInterrupt, nullptr);
    Device& d = g_device;
    std::lock_guard<std::mutex> g(d.lock);
    auto it = d.files.find(fi->fh);
    if (it == d.files.end()) {
        fuse_reply_err(req, EBADF);
        return;
    }
    if (isDead(d, it->second) || d.shuttingDown) {
        fuse_reply_err(req, ENODEV);
        return;
    }
    if (size < 2 || size > 16384) {  // hidraw's own limits
        fuse_reply_err(req, EINVAL);
        return;
    }
    // Copied because a stalled write keeps its bytes after this handler has returned.
    Bytes report(reinterpret_cast<const std::uint8_t*>(buf), reinterpret_cast<const std::uint8_t*>(buf) + size);
    if (d.stallWrites) {
        if (fuse_req_interrupted(req)) {
            ++d.counters.interrupted;
            fuse_reply_err(req, EINTR);
            return;
        }
        // The device sees nothing of a stalled write yet: it is neither logged nor counted until
        // releaseStalledWritesLocked.
        d.stalledWrites.push_back(StalledWrite{req, fi->fh, std::move(report)});
        d.changed.notify_all();
        return;
    }
    // The writer is answered before the command is carried out, but the lock is held across both,
    // so no other thread finds the queues in between.
    fuse_reply_write(req, size);
    receiveOutputReport(d, report);
}

void opPoll(fuse_req_t req, fuse_ino_t, fuse_file_info* fi, fuse_pollhandle* ph) {
    Device& d = g_device;
    std::lock_guard<std::mutex> g(d.lock);
    auto it = d.files.find(fi->fh);
    if (it == d.files.end()) {
        // The handler owns the handle it is given, and with no file to keep it, must destroy it.
        if (ph != nullptr) fuse_pollhandle_destroy(ph);
        fuse_reply_err(req, EBADF);
        return;
    }
    OpenFile& f = it->second;
    unsigned revents = POLLOUT | POLLWRNORM;
    if (!f.reports.empty()) revents |= POLLIN | POLLRDNORM;
    if (isDead(d, f) || d.shuttingDown) revents |= POLLERR | POLLHUP;
    // Only the newest handle is kept per file. A null one means the caller wants the state now and
    // no wakeup, so a stored handle stays in place.
    if (ph != nullptr) {
        if (f.pollHandle != nullptr) fuse_pollhandle_destroy(f.pollHandle);
        f.pollHandle = ph;
    }
    fuse_reply_poll(req, revents);
}

// The ioctl's result is the number of bytes copied, NUL included: "abc" with room for 10 gives 4.
// With room for 2 it gives "ab" without a NUL.
void replyString(fuse_req_t req, const std::string& s, std::size_t len) {
    std::vector<char> out(s.begin(), s.end());
    out.push_back('\0');
    if (out.size() > len) out.resize(len);
    fuse_reply_ioctl(req, static_cast<int>(out.size()), out.data(), out.size());
}

void opIoctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void*, fuse_file_info* fi, unsigned,
             const void*, size_t, size_t outSize) {
    Device& d = g_device;
    std::lock_guard<std::mutex> g(d.lock);
    auto it = d.files.find(fi->fh);
    if (it == d.files.end()) {
        fuse_reply_err(req, EBADF);
        return;
    }
    if (_IOC_TYPE(cmd) != 'H') {
        fuse_reply_err(req, ENOTTY);
        return;
    }
    if (isDead(d, it->second)) {
        fuse_reply_err(req, ENODEV);
        return;
    }
    const std::size_t len = _IOC_SIZE(cmd);
    // Matched by number alone, because the string requests carry the caller's buffer length in
    // their size bits and so have no single command value.
    switch (_IOC_NR(cmd)) {
        case _IOC_NR(HIDIOCGRDESCSIZE): {
            int size = static_cast<int>(d.descriptor.size());
            fuse_reply_ioctl(req, 0, &size, sizeof size);
            return;
        }
        case _IOC_NR(HIDIOCGRDESC): {
            // The size field, then the descriptor; the caller's buffer has
            // room for HID_MAX_DESCRIPTOR_SIZE bytes.
            Bytes out(4 + d.descriptor.size());
            int size = static_cast<int>(d.descriptor.size());
            std::memcpy(out.data(), &size, 4);
            std::memcpy(out.data() + 4, d.descriptor.data(), d.descriptor.size());
            // The reply may not exceed the output size the kernel granted for this request.
            fuse_reply_ioctl(req, 0, out.data(), std::min(out.size(), outSize));
            return;
        }
        case _IOC_NR(HIDIOCGRAWINFO): {
            hidraw_devinfo info;
            std::memset(&info, 0, sizeof info);
            info.bustype = d.config.bustype;
            // The kernel struct has signed fields; IDs from 0x8000 up turn negative there but keep
            // their bits.
            info.vendor = static_cast<__s16>(d.config.vendorId);
            info.product = static_cast<__s16>(d.config.productId);
            fuse_reply_ioctl(req, 0, &info, sizeof info);
            return;
        }
        case 0x04:  // HIDIOCGRAWNAME(len)
            replyString(req, d.config.name, len);
            return;
        case 0x05:  // HIDIOCGRAWPHYS(len)
            replyString(req, d.config.phys, len);
            return;
        case 0x08:  // HIDIOCGRAWUNIQ(len)
            replyString(req, "", len);
            return;
        case 0x06: case 0x07: case 0x09: case 0x0A: case 0x0B: case 0x0C:
            fuse_reply_err(req, EPIPE);  // feature/input/output reports: the device stalls them
            return;
        default:
            fuse_reply_err(req, ENOTTY);
            return;
    }
}

fuse_lowlevel_ops makeOps() {
    fuse_lowlevel_ops ops;
    // Operations left null are answered by libfuse itself.
    std::memset(&ops, 0, sizeof ops);
    ops.lookup = opLookup;
    ops.getattr = opGetattr;
    ops.setattr = opSetattr;
    ops.readdir = opReaddir;
    ops.open = opOpen;
    ops.release = opRelease;
    ops.read = opRead;
    ops.write = opWrite;
    ops.poll = opPoll;
    ops.ioctl = opIoctl;
    return ops;
}

const fuse_lowlevel_ops g_ops = makeOps();

}  // namespace

Device& device() { return g_device; }

Bytes defaultInitAnswer() { return Bytes{0x00, 0x02, kInitCode, kCardData}; }
Bytes defaultDiscardAnswer() { return Bytes{0x00, 0x02, kDiscardCode, kCardData}; }

void configureDevice(const Config& config) {
    Device& d = g_device;
    std::lock_guard<std::mutex> g(d.lock);
    d.config = config;
    DescriptorShape shape;
    shape.inputLength = config.inputLength;
    shape.outputLength = config.outputLength;
    shape.reportId = config.reportId;
    shape.keyboard = config.keyboard || config.keyboardOnly;
    // The two collections need different IDs: a reader on 1 moves the keyboard to 2, a reader on 3
    // leaves it on 1. With keyboardOnly alone the keyboard is not numbered.
    shape.keyboardReportId = config.keyboard ? (config.reportId == 1 ? 2 : 1) : 0;
    shape.reader = !config.keyboardOnly;
    d.descriptor = buildReportDescriptor(shape);
    // Configuring resets both answers, so custom ones have to be set afterwards.
    d.initAnswer = defaultInitAnswer();
    d.discardAnswer = defaultDiscardAnswer();
}

const fuse_lowlevel_ops& hidrawNodeOps() { return g_ops; }

// Ends every parked read and stalled write as a vanished device would,
// and wakes every poll and waiter.
static void failPendingLocked(Device& d) {
    // The same errors that opRead and opWrite give on a dead file, so callers see no difference
    // between waiting and arriving late.
    for (const ParkedRead& p : d.parkedReads) fuse_reply_err(p.req, EIO);
    d.parkedReads.clear();
    for (const StalledWrite& w : d.stalledWrites) fuse_reply_err(w.req, ENODEV);
    d.stalledWrites.clear();
    // Woken callers poll again and then get POLLERR and POLLHUP, because both callers of this
    // function set their flag first.
    for (auto& [fh, f] : d.files) notifyPoll(f);
    d.changed.notify_all();
}

void unplugLocked(Device& d) {
    if (!d.plugged) return;
    d.plugged = false;
    // Parked reads only exist on files whose queue is empty.
    failPendingLocked(d);
}

void plugLocked(Device& d) {
    // Plugging in twice must not raise the generation, or files opened on the present device would
    // die.
    if (d.plugged) return;
    d.plugged = true;
    ++d.generation;  // a new device node: descriptors opened before stay dead
    d.changed.notify_all();
}

void releaseStalledWritesLocked(Device& d) {
    std::list<StalledWrite> writes;
    // Empties the shared list before any command runs. The writes are then handled in order of
    // arrival. stallWrites is left as it is, so new writes go on stalling until the caller clears
    // it.
    writes.swap(d.stalledWrites);
    for (StalledWrite& w : writes) {
        fuse_reply_write(w.req, w.report.size());
        receiveOutputReport(d, w.report);
    }
    d.changed.notify_all();
}

void shutDownLocked(Device& d) {
    // Set before the pending requests end, so that later opens, reads and writes fail instead of
    // parking again.
    d.shuttingDown = true;
    failPendingLocked(d);
}

bool injectInputReportLocked(Device& d, unsigned reportId, const Bytes& data) {
    const bool numbered = d.config.reportId != 0;
    // An ID must fit in one byte, so 256 is refused.
    if (reportId > 255 || (!numbered && reportId != 0)) return false;
    Bytes report;
    if (numbered) report.push_back(static_cast<std::uint8_t>(reportId));
    report.insert(report.end(), data.begin(), data.end());
    // Happens only for unnumbered reports without data; a numbered one has at least its ID byte.
    // The length is not compared with the descriptor.
    if (report.empty()) return false;
    deliverReports(d, {report});
    d.changed.notify_all();
    return true;
}

std::size_t pendingInputReportsLocked(const Device& d) {
    std::size_t n = 0;
    // Counts copies, not distinct reports: one report waiting in two open files counts as 2. Dead
    // files that are still open are included.
    for (const auto& [fh, f] : d.files) n += f.reports.size();
    return n;
}

}  // namespace emulator
