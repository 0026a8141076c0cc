#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include "fuse_node.h"

#include <linux/hidraw.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

// The input and output report requests came with Linux 5.11; the released
// emulator is built against Debian 11's 5.10 headers.
#ifndef HIDIOCSINPUT
#define HIDIOCSINPUT(len) _IOC(_IOC_WRITE | _IOC_READ, 'H', 0x09, len)
#define HIDIOCGINPUT(len) _IOC(_IOC_WRITE | _IOC_READ, 'H', 0x0A, len)
#define HIDIOCSOUTPUT(len) _IOC(_IOC_WRITE | _IOC_READ, 'H', 0x0B, len)
#define HIDIOCGOUTPUT(len) _IOC(_IOC_WRITE | _IOC_READ, 'H', 0x0C, len)
#endif

#include <cerrno>
#include <cstring>
#include <iostream>
#include <list>
#include <map>

#include "control.h"

namespace emulator {

namespace {

constexpr fuse_ino_t kRootIno = FUSE_ROOT_ID;
constexpr fuse_ino_t kNodeIno = 2;
constexpr const char* kNodeName = "hidraw0";
constexpr double kAttrTimeout = 3600.0;
// hidraw refuses writes of fewer than 2 bytes; uhid (the device the
// measured kernel served) more than 4096, whatever the descriptor says.
constexpr std::size_t kMinWrite = 2;
constexpr std::size_t kMaxWrite = 4096;
constexpr std::uint32_t kMaxDescriptorRequest = 4095;  // HID_MAX_DESCRIPTOR_SIZE - 1

struct OpenFile {
    std::uint64_t generation = 0;  // the plug-in it was opened under
    std::deque<Bytes> reports;     // input reports as read() returns them
    fuse_pollhandle* pollHandle = nullptr;
};

struct ParkedRead {
    fuse_req_t req;
    std::uint64_t fh;
    std::size_t size;
};

struct StalledWrite {
    fuse_req_t req;
    std::uint64_t fh;
    Bytes report;
};

// The host side of the node, guarded by the reader's lock.
struct Node {
    std::size_t queueLimit = 63;
    std::string path;              // MOUNT/hidraw0
    std::uint64_t generation = 1;  // files of older generations are dead
    bool stallWrites = false;
    Bytes streamed;  // read by every file with nothing queued, while not empty
    std::map<std::uint64_t, OpenFile> files;
    std::uint64_t nextFh = 1;
    std::list<ParkedRead> parkedReads;
    std::list<StalledWrite> stalledWrites;
    // What the host did.
    std::uint64_t reads = 0;  // input reports read
    std::uint64_t opens = 0;
    std::uint64_t interrupted = 0;  // parked requests ended by a signal
    std::uint64_t dropped = 0;      // input reports not queued: a full queue, too short, an undeclared ID
};

Node g_node;

bool isDead(const Reader& r, const OpenFile& f) { return !r.plugged || f.generation != g_node.generation; }

void notifyPoll(OpenFile& f) {
    if (f.pollHandle == nullptr) return;
    fuse_lowlevel_notify_poll(f.pollHandle);
    fuse_pollhandle_destroy(f.pollHandle);
    f.pollHandle = nullptr;
}

// Answers the parked reads of `fh` while its queue holds reports, oldest
// read first.
void serveParkedReads(Node& n, std::uint64_t fh, OpenFile& f) {
    for (auto it = n.parkedReads.begin(); it != n.parkedReads.end() && !f.reports.empty();) {
        if (it->fh != fh) {
            ++it;
            continue;
        }
        const Bytes& r = f.reports.front();
        fuse_reply_buf(it->req, reinterpret_cast<const char*>(r.data()), std::min(it->size, r.size()));
        f.reports.pop_front();
        ++n.reads;
        it = n.parkedReads.erase(it);
    }
}

// ------------------------------------------------------------ transport

// What the HID core passes on to hidraw: a report the descriptor
// declares, at least as long as it says (longer ones whole).
bool passesHidCore(const Reader& r, const Bytes& report) {
    const unsigned id = numberedReports(r.shape) ? report[0] : 0;
    const std::size_t declared = declaredInputLength(r.shape, id);
    return declared != 0 && report.size() >= declared;
}

// Hands input reports to every live open file, as the kernel hands each
// report to every reader of the node; a file whose queue is full loses
// the newer ones.
void deliverReports(const std::vector<Bytes>& reports) {
    Reader& r = reader();
    Node& n = g_node;
    std::vector<const Bytes*> passed;
    for (const Bytes& report : reports) {
        if (passesHidCore(r, report)) {
            passed.push_back(&report);
        } else {
            ++n.dropped;
        }
    }
    for (auto& [fh, f] : n.files) {
        if (isDead(r, f)) continue;
        for (const Bytes* report : passed) {
            if (f.reports.size() >= n.queueLimit) {
                ++n.dropped;
                continue;
            }
            f.reports.push_back(*report);
        }
        serveParkedReads(n, fh, f);
        notifyPoll(f);
    }
}

// Ends every parked read and stalled write as a vanished device would,
// and wakes every poll.
void failPending() {
    Node& n = g_node;
    for (const ParkedRead& p : n.parkedReads) fuse_reply_err(p.req, EIO);
    n.parkedReads.clear();
    for (const StalledWrite& w : n.stalledWrites) fuse_reply_err(w.req, ENODEV);
    n.stalledWrites.clear();
    for (auto& [fh, f] : n.files) notifyPoll(f);
}

// Parked reads only exist on files whose queue is empty.
void unplugNode() { failPending(); }

void plugNode() { ++g_node.generation; }  // a new device node: descriptors opened before stay dead

void resetNode() {
    Node& n = g_node;
    n.streamed.clear();
    for (auto& [fh, f] : n.files) f.reports.clear();
    n.reads = n.opens = n.interrupted = n.dropped = 0;
}

std::size_t pendingReports() {
    std::size_t count = 0;
    for (const auto& [fh, f] : g_node.files) count += f.reports.size();
    return count;
}

bool nodeFigure(const std::string& name, std::uint64_t& v) {
    const Node& n = g_node;
    if (name == "reads") v = n.reads;
    else if (name == "opens") v = n.opens;
    else if (name == "interrupted") v = n.interrupted;
    else if (name == "dropped") v = n.dropped;
    else if (name == "stall-writes") v = n.stallWrites;
    else if (name == "open") v = n.files.size();
    else if (name == "parked") v = n.parkedReads.size();
    else if (name == "stalled") v = n.stalledWrites.size();
    else if (name == "pending-reports") v = pendingReports();
    else return false;
    return true;
}

std::string nodePath() { return reader().plugged ? g_node.path : ""; }

void stallWrites() { g_node.stallWrites = true; }

std::size_t releaseWrites() {
    Node& n = g_node;
    n.stallWrites = false;
    std::list<StalledWrite> writes;
    writes.swap(n.stalledWrites);
    for (StalledWrite& w : writes) {
        fuse_reply_write(w.req, w.report.size());
        receiveOutputReportLocked(reader(), w.report);
    }
    return writes.size();
}

// Parked reads are answered at once with the streamed report.
void streamReport(const Bytes& report) {
    Node& n = g_node;
    n.streamed = report;
    if (report.empty()) return;
    for (const ParkedRead& p : n.parkedReads)
        fuse_reply_buf(p.req, reinterpret_cast<const char*>(report.data()), std::min(p.size, report.size()));
    n.parkedReads.clear();
    for (auto& [fh, f] : n.files) notifyPoll(f);
}

void shutDownNode() { failPending(); }

const Transport g_transport = {
    "fuse",   deliverReports, unplugNode,    plugNode,     resetNode,    nodeFigure,
    nodePath, stallWrites,    releaseWrites, streamReport, shutDownNode,
};

// ------------------------------------------------------------ FUSE operations

// Called by libfuse when the process waiting in a parked request gets a
// signal. Without an answer the caller would hang in the kernel for good
// (a JVM exiting during a read never ends).
void onInterrupt(fuse_req_t req, void*) {
    Reader& r = reader();
    Node& n = g_node;
    std::lock_guard<std::mutex> g(r.lock);
    for (auto it = n.parkedReads.begin(); it != n.parkedReads.end(); ++it) {
        if (it->req == req) {
            n.parkedReads.erase(it);
            ++n.interrupted;
            fuse_reply_err(req, EINTR);
            r.changed.notify_all();
            return;
        }
    }
    for (auto it = n.stalledWrites.begin(); it != n.stalledWrites.end(); ++it) {
        if (it->req == req) {
            n.stalledWrites.erase(it);
            ++n.interrupted;
            fuse_reply_err(req, EINTR);
            r.changed.notify_all();
            return;
        }
    }
}

void fillAttr(fuse_ino_t ino, struct stat& st) {
    std::memset(&st, 0, sizeof st);
    st.st_ino = ino;
    st.st_uid = getuid();
    st.st_gid = getgid();
    if (ino == kRootIno) {
        st.st_mode = S_IFDIR | 0755;
        st.st_nlink = 2;
    } else {
        st.st_mode = S_IFREG | 0666;
        st.st_nlink = 1;
    }
}

// While unplugged the node is gone, as the kernel removes /dev/hidrawN.
bool nodeExists() {
    Reader& r = reader();
    std::lock_guard<std::mutex> g(r.lock);
    return r.plugged;
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    if (parent != kRootIno || std::strcmp(name, kNodeName) != 0 || !nodeExists()) {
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
void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat*, int, fuse_file_info* fi) { opGetattr(req, ino, fi); }

void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    if (ino != kRootIno) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    const char* names[] = {".", "..", kNodeName};
    const fuse_ino_t inos[] = {kRootIno, kRootIno, kNodeIno};
    std::vector<char> buf(size);
    std::size_t used = 0;
    for (off_t i = off; i < 3; ++i) {
        struct stat st;
        fillAttr(inos[i], st);
        std::size_t need = fuse_add_direntry(req, buf.data() + used, size - used, names[i], &st, i + 1);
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
    Reader& r = reader();
    Node& n = g_node;
    std::lock_guard<std::mutex> g(r.lock);
    if (!r.plugged || r.shuttingDown) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    std::uint64_t fh = n.nextFh++;
    n.files[fh].generation = n.generation;
    ++n.opens;
    fi->fh = fh;
    fi->direct_io = 1;  // one read() or write() is one request, never cached
    fi->nonseekable = 1;
    fi->keep_cache = 0;
    if (fuse_reply_open(req, fi) != 0) n.files.erase(fh);
    r.changed.notify_all();
}

void opRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    Reader& r = reader();
    Node& n = g_node;
    {
        std::lock_guard<std::mutex> g(r.lock);
        auto it = n.files.find(fi->fh);
        if (it != n.files.end()) {
            if (it->second.pollHandle != nullptr) fuse_pollhandle_destroy(it->second.pollHandle);
            n.files.erase(it);
        }
        r.changed.notify_all();
    }
    fuse_reply_err(req, 0);
}

void opRead(fuse_req_t req, fuse_ino_t, size_t size, off_t, fuse_file_info* fi) {
    // Registered before the request becomes visible to other threads; an
    // interrupt that came first is caught by fuse_req_interrupted below.
    fuse_req_interrupt_func(req, onInterrupt, nullptr);
    Reader& r = reader();
    Node& n = g_node;
    std::lock_guard<std::mutex> g(r.lock);
    auto it = n.files.find(fi->fh);
    if (it == n.files.end()) {
        fuse_reply_err(req, EBADF);
        return;
    }
    OpenFile& f = it->second;
    if (!f.reports.empty()) {
        const Bytes& report = f.reports.front();
        fuse_reply_buf(req, reinterpret_cast<const char*>(report.data()), std::min(size, report.size()));
        f.reports.pop_front();
        ++n.reads;
        r.changed.notify_all();
        return;
    }
    if (isDead(r, f) || r.shuttingDown) {
        fuse_reply_err(req, EIO);  // what hidraw reads give once the device is gone
        return;
    }
    if (!n.streamed.empty()) {
        fuse_reply_buf(req, reinterpret_cast<const char*>(n.streamed.data()), std::min(size, n.streamed.size()));
        return;
    }
    if (fi->flags & O_NONBLOCK) {
        fuse_reply_err(req, EAGAIN);
        return;
    }
    if (fuse_req_interrupted(req)) {
        ++n.interrupted;
        fuse_reply_err(req, EINTR);
        return;
    }
    n.parkedReads.push_back(ParkedRead{req, fi->fh, size});
    r.changed.notify_all();
}

void opWrite(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t, fuse_file_info* fi) {
    fuse_req_interrupt_func(req, onInterrupt, nullptr);
    Reader& r = reader();
    Node& n = g_node;
    std::lock_guard<std::mutex> g(r.lock);
    auto it = n.files.find(fi->fh);
    if (it == n.files.end()) {
        fuse_reply_err(req, EBADF);
        return;
    }
    if (isDead(r, it->second) || r.shuttingDown) {
        fuse_reply_err(req, ENODEV);
        return;
    }
    if (size < kMinWrite || size > kMaxWrite) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    Bytes report(reinterpret_cast<const std::uint8_t*>(buf), reinterpret_cast<const std::uint8_t*>(buf) + size);
    if (n.stallWrites) {
        if (fuse_req_interrupted(req)) {
            ++n.interrupted;
            fuse_reply_err(req, EINTR);
            return;
        }
        n.stalledWrites.push_back(StalledWrite{req, fi->fh, std::move(report)});
        r.changed.notify_all();
        return;
    }
    fuse_reply_write(req, size);
    receiveOutputReportLocked(r, report);
}

void opPoll(fuse_req_t req, fuse_ino_t, fuse_file_info* fi, fuse_pollhandle* ph) {
    Reader& r = reader();
    Node& n = g_node;
    std::lock_guard<std::mutex> g(r.lock);
    auto it = n.files.find(fi->fh);
    if (it == n.files.end()) {
        if (ph != nullptr) fuse_pollhandle_destroy(ph);
        fuse_reply_err(req, EBADF);
        return;
    }
    OpenFile& f = it->second;
    unsigned revents = POLLOUT | POLLWRNORM;
    if (!f.reports.empty() || !n.streamed.empty()) revents |= POLLIN | POLLRDNORM;
    if (isDead(r, f) || r.shuttingDown) revents |= POLLERR | POLLHUP;
    if (ph != nullptr) {
        if (f.pollHandle != nullptr) fuse_pollhandle_destroy(f.pollHandle);
        f.pollHandle = ph;
    }
    fuse_reply_poll(req, revents);
}

void replyString(fuse_req_t req, const std::string& s, std::size_t len) {
    std::vector<char> out(s.begin(), s.end());
    out.push_back('\0');
    if (out.size() > len) out.resize(len);
    fuse_reply_ioctl(req, static_cast<int>(out.size()), out.data(), out.size());
}

// The caller's size field of HIDIOCGRDESC. FUSE hands a server no input
// for an _IOR ioctl, so it is read from the caller's memory; false when
// this process may not (not the caller's user, or ptrace restrictions).
bool readCallerSize(fuse_req_t req, void* arg, std::uint32_t& size) {
    std::uint32_t field = 0;
    iovec local{&field, sizeof field};
    iovec remote{arg, sizeof field};
    if (::process_vm_readv(fuse_req_ctx(req)->pid, &local, 1, &remote, 1, 0) != sizeof field) return false;
    size = field;
    return true;
}

// HIDIOCGRDESC copies min(descriptor size, the caller's size) bytes and
// leaves the size field as it was. A FUSE reply is copied to the caller
// from the start of its buffer, so the field is written back with the
// value read; when it cannot be read, the caller is taken to ask for the
// whole descriptor (what HIDIOCGRDESCSIZE said, as callers do).
void replyDescriptor(fuse_req_t req, void* arg, const Bytes& descriptor) {
    std::uint32_t asked = static_cast<std::uint32_t>(descriptor.size());
    readCallerSize(req, arg, asked);
    if (asked > kMaxDescriptorRequest) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    const std::size_t n = std::min<std::size_t>(asked, descriptor.size());
    Bytes out(sizeof asked + n);
    std::memcpy(out.data(), &asked, sizeof asked);
    std::memcpy(out.data() + sizeof asked, descriptor.data(), n);
    fuse_reply_ioctl(req, 0, out.data(), out.size());
}

// The ioctls as hidraw answers them: a gone device first, then the three
// fixed ones, the report transfers by number in either direction, and of
// the rest only read ioctls (the name strings) are known.
void opIoctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void* arg, fuse_file_info* fi, unsigned, const void* in,
             size_t inSize, size_t) {
    Reader& r = reader();
    Node& n = g_node;
    std::lock_guard<std::mutex> g(r.lock);
    auto it = n.files.find(fi->fh);
    if (it == n.files.end()) {
        fuse_reply_err(req, EBADF);
        return;
    }
    if (isDead(r, it->second)) {
        fuse_reply_err(req, ENODEV);
        return;
    }
    if (cmd == HIDIOCGRDESCSIZE) {
        int size = static_cast<int>(r.descriptor.size());
        fuse_reply_ioctl(req, 0, &size, sizeof size);
        return;
    }
    if (cmd == HIDIOCGRDESC) {
        replyDescriptor(req, arg, r.descriptor);
        return;
    }
    if (cmd == HIDIOCGRAWINFO) {
        hidraw_devinfo info;
        std::memset(&info, 0, sizeof info);
        info.bustype = r.config.bustype;
        info.vendor = static_cast<__s16>(r.config.vendorId);
        info.product = static_cast<__s16>(r.config.productId);
        fuse_reply_ioctl(req, 0, &info, sizeof info);
        return;
    }
    if (_IOC_TYPE(cmd) != 'H') {
        fuse_reply_err(req, EINVAL);
        return;
    }
    const std::size_t len = _IOC_SIZE(cmd);
    switch (_IOC_NR(cmd)) {
        case _IOC_NR(HIDIOCSOUTPUT(0)):  // an output report, as write() sends it
            if (len < kMinWrite || len > kMaxWrite || inSize < len) {
                fuse_reply_err(req, EINVAL);
                return;
            }
            fuse_reply_ioctl(req, static_cast<int>(len), nullptr, 0);
            receiveOutputReportLocked(
                r, Bytes(static_cast<const std::uint8_t*>(in), static_cast<const std::uint8_t*>(in) + len));
            return;
        case _IOC_NR(HIDIOCSFEATURE(0)):
        case _IOC_NR(HIDIOCGFEATURE(0)):
        case _IOC_NR(HIDIOCSINPUT(0)):
        case _IOC_NR(HIDIOCGINPUT(0)):
        case _IOC_NR(HIDIOCGOUTPUT(0)):
            // Control transfers: the reader stalls them.
            fuse_reply_err(req, len < 2 ? EINVAL : EPIPE);
            return;
    }
    if (_IOC_DIR(cmd) != _IOC_READ) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    switch (_IOC_NR(cmd)) {
        case _IOC_NR(HIDIOCGRAWNAME(0)):
            replyString(req, r.config.name, len);
            return;
        case _IOC_NR(HIDIOCGRAWPHYS(0)):
            replyString(req, r.config.phys, len);
            return;
        case _IOC_NR(HIDIOCGRAWUNIQ(0)):
            replyString(req, uniqLocked(r), len);
            return;
    }
    fuse_reply_err(req, ENOTTY);
}

fuse_lowlevel_ops makeOps() {
    fuse_lowlevel_ops ops;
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

// ------------------------------------------------------------ serving

fuse_session* g_session = nullptr;
pthread_t g_loopThread;

void onWake(int) {}

// A FUSE mount whose daemon died leaves "transport endpoint is not
// connected" behind; a lazy unmount clears it.
void clearStaleMount(const std::string& dir) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0 || errno != ENOTCONN) return;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execlp("fusermount3", "fusermount3", "-u", "-z", dir.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid > 0) ::waitpid(pid, nullptr, 0);
}

}  // namespace

const Transport& fuseTransport(std::size_t queueLimit) {
    g_node.queueLimit = queueLimit;
    return g_transport;
}

int serveFuseNode(const Options& o, bool (*startServing)(const Options&)) {
    clearStaleMount(o.mountDir);
    g_node.path = o.mountDir + "/" + kNodeName;
    std::string options = "auto_unmount,fsname=reader-emulator,subtype=hidraw";
    if (o.allowOther) options += ",allow_other";
    const char* argv0 = "reader-emulator";
    std::vector<const char*> fuseArgv = {argv0, "-o", options.c_str()};
    if (o.debug) fuseArgv.push_back("-d");
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(fuseArgv.size()), const_cast<char**>(fuseArgv.data()));
    g_session = fuse_session_new(&args, &g_ops, sizeof g_ops, nullptr);
    if (g_session == nullptr) {
        std::cerr << "reader-emulator: cannot create the FUSE session\n";
        return kExitMount;
    }
    if (fuse_session_mount(g_session, o.mountDir.c_str()) != 0) {
        std::cerr << "reader-emulator: cannot mount FUSE on " << o.mountDir
                  << " (is /dev/fuse there and usable, and fusermount3 installed?)\n";
        fuse_session_destroy(g_session);
        return kExitMount;
    }
    if (fuse_set_signal_handlers(g_session) != 0) {
        fuse_session_unmount(g_session);
        fuse_session_destroy(g_session);
        return kExitMount;
    }

    // `quit` from a control thread: end the loop, and wake it from its read
    // of /dev/fuse with a signal that interrupts it.
    g_loopThread = ::pthread_self();
    struct sigaction wake;
    std::memset(&wake, 0, sizeof wake);
    wake.sa_handler = onWake;
    ::sigaction(SIGUSR1, &wake, nullptr);
    setQuitHandler([] {
        fuse_session_exit(g_session);
        ::pthread_kill(g_loopThread, SIGUSR1);
    });

    // Control threads inherit this mask, so termination signals reach the
    // loop thread and interrupt its wait.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGHUP);
    sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    bool serving = startServing(o);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    int result = 0;
    if (serving) {
        fuse_session_loop(g_session);
    } else {
        result = kExitControl;
    }
    {
        Reader& r = reader();
        std::lock_guard<std::mutex> g(r.lock);
        r.shuttingDown = true;
        r.transport->shutDown();
        r.changed.notify_all();
    }
    stopControlServer();
    fuse_remove_signal_handlers(g_session);
    fuse_session_unmount(g_session);
    fuse_session_destroy(g_session);
    fuse_opt_free_args(&args);
    return result;
}

}  // namespace emulator
