#include "uhid_device.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

#include "control.h"

namespace emulator {

namespace {

// The host side as far as uhid shows it, guarded by the reader's lock
// (but fd and writeLock, which only writeEvent uses).
struct Device {
    int fd = -1;              // /dev/uhid; closing it destroys the device
    std::mutex writeLock;     // one event at a time; taken after the reader's lock, never before
    std::string uniq;         // of the current plug-in, to find its node in sysfs
    bool open = false;        // between UHID_OPEN and UHID_CLOSE: some file has the node open
    std::uint64_t opens = 0;  // UHID_OPEN events: first opens, not every open
    int wakeFd = -1;          // ends the event thread
    std::thread events;
};

Device g_device;

bool writeEvent(const uhid_event& ev, std::size_t size) {
    std::lock_guard<std::mutex> g(g_device.writeLock);
    ssize_t n;
    do {
        n = ::write(g_device.fd, &ev, size);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(size);
}

void copyString(__u8* to, std::size_t room, const std::string& s) {
    std::strncpy(reinterpret_cast<char*>(to), s.c_str(), room - 1);
}

// UHID_CREATE2 with the reader's IDs, strings and report descriptor.
bool createDevice(Reader& r) {
    uhid_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.type = UHID_CREATE2;
    uhid_create2_req& c = ev.u.create2;
    g_device.uniq = uniqLocked(r);
    copyString(c.name, sizeof c.name, r.config.name);
    copyString(c.phys, sizeof c.phys, r.config.phys);
    copyString(c.uniq, sizeof c.uniq, g_device.uniq);
    c.bus = static_cast<__u16>(r.config.bustype);
    c.vendor = r.config.vendorId;
    c.product = r.config.productId;
    c.rd_size = static_cast<__u16>(r.descriptor.size());
    std::memcpy(c.rd_data, r.descriptor.data(), r.descriptor.size());
    if (writeEvent(ev, sizeof ev)) return true;
    std::cerr << "reader-emulator: UHID_CREATE2 failed: " << std::strerror(errno) << "\n";
    return false;
}

// ------------------------------------------------------------ transport

// One UHID_INPUT2 per report, as the device sends them; the kernel drops
// what the HID core would not pass on and queues the rest per open file.
void deliverReports(const std::vector<Bytes>& reports) {
    for (const Bytes& report : reports) {
        uhid_event ev;
        ev.type = UHID_INPUT2;
        const std::size_t size = std::min<std::size_t>(report.size(), UHID_DATA_MAX);
        ev.u.input2.size = static_cast<__u16>(size);
        std::memcpy(ev.u.input2.data, report.data(), size);
        // Fails (EINVAL) only while no device exists, when nobody could read it.
        writeEvent(ev, offsetof(uhid_event, u.input2.data) + size);
    }
}

void destroyDevice() {
    uhid_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.type = UHID_DESTROY;
    writeEvent(ev, sizeof ev.type);
    g_device.open = false;
}

void plugDevice() { createDevice(reader()); }

void resetDevice() { g_device.opens = 0; }

bool deviceFigure(const std::string& name, std::uint64_t& v) {
    if (name == "opens") v = g_device.opens;
    else if (name == "open") v = g_device.open;
    else return false;
    return true;
}

bool fileHas(const std::string& path, const std::string& line) {
    std::ifstream in(path);
    std::string l;
    while (std::getline(in, l)) {
        if (l == line) return true;
    }
    return false;
}

// The hidraw node whose HID device carries this plug-in's uniq string.
std::string devicePath() {
    if (!reader().plugged) return "";
    const std::string wanted = "HID_UNIQ=" + g_device.uniq;
    DIR* dir = ::opendir("/sys/class/hidraw");
    if (dir == nullptr) return "";
    std::string found;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.rfind("hidraw", 0) != 0) continue;
        if (fileHas("/sys/class/hidraw/" + name + "/device/uevent", wanted) &&
            ::access(("/dev/" + name).c_str(), F_OK) == 0) {
            found = "/dev/" + name;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

void shutDownDevice() {}

const Transport g_transport = {
    "uhid",         deliverReports, destroyDevice, plugDevice, resetDevice,
    deviceFigure,   devicePath,     nullptr,       nullptr,  // a hidraw write completes at once: nothing to stall
    nullptr,                                                 // the kernel's queues are not the emulator's to refill
    shutDownDevice,
};

// ------------------------------------------------------------ events

// GET_REPORT and SET_REPORT fail at once; the kernel would otherwise wait
// 5 s for an answer.
void refuseReportRequest(const uhid_event& request) {
    uhid_event ev;
    std::memset(&ev, 0, sizeof ev);
    if (request.type == UHID_GET_REPORT) {
        ev.type = UHID_GET_REPORT_REPLY;
        ev.u.get_report_reply.id = request.u.get_report.id;
        ev.u.get_report_reply.err = EIO;
    } else {
        ev.type = UHID_SET_REPORT_REPLY;
        ev.u.set_report_reply.id = request.u.set_report.id;
        ev.u.set_report_reply.err = EIO;
    }
    writeEvent(ev, sizeof ev);
}

void handleEvent(const uhid_event& ev) {
    Reader& r = reader();
    switch (ev.type) {
        case UHID_OUTPUT: {
            const std::size_t size = std::min<std::size_t>(ev.u.output.size, UHID_DATA_MAX);
            Bytes report(ev.u.output.data, ev.u.output.data + size);
            std::lock_guard<std::mutex> g(r.lock);
            receiveOutputReportLocked(r, report);
            return;
        }
        case UHID_OPEN:
        case UHID_CLOSE: {
            std::lock_guard<std::mutex> g(r.lock);
            g_device.open = ev.type == UHID_OPEN;
            if (g_device.open) ++g_device.opens;
            r.changed.notify_all();
            return;
        }
        case UHID_GET_REPORT:
        case UHID_SET_REPORT:
            refuseReportRequest(ev);
            return;
        default:  // UHID_START, UHID_STOP
            return;
    }
}

void serveEvents() {
    for (;;) {
        pollfd fds[2] = {{g_device.fd, POLLIN, 0}, {g_device.wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            std::cerr << "reader-emulator: poll on /dev/uhid: " << std::strerror(errno) << "\n";
            return;
        }
        if (fds[1].revents != 0) return;
        uhid_event ev;
        ssize_t n = ::read(g_device.fd, &ev, sizeof ev);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < static_cast<ssize_t>(sizeof ev.type)) {
            std::cerr << "reader-emulator: read from /dev/uhid: " << (n < 0 ? std::strerror(errno) : "short event")
                      << "\n";
            return;
        }
        handleEvent(ev);
    }
}

}  // namespace

const Transport& uhidTransport() { return g_transport; }

int serveUhidDevice(const Options& o, bool (*startServing)(const Options&)) {
    Device& d = g_device;
    d.fd = ::open("/dev/uhid", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (d.fd < 0) {
        std::cerr << "reader-emulator: cannot open /dev/uhid: " << std::strerror(errno) << "\n";
        return kExitMount;
    }
    d.wakeFd = ::eventfd(0, EFD_CLOEXEC);
    // Every thread inherits this mask; this one takes the signals in
    // sigwait, `quit` included.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&signals, s);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    Reader& r = reader();
    bool created = true;
    {
        std::lock_guard<std::mutex> g(r.lock);
        if (r.plugged) created = createDevice(r);  // a start-up script may have unplugged it
    }
    if (!created || d.wakeFd < 0) {
        ::close(d.fd);
        return kExitMount;
    }
    d.events = std::thread(serveEvents);
    int result = 0;
    if (!awaitNode()) {
        std::cerr << "reader-emulator: the kernel made no hidraw node for the uhid device within 5 s "
                     "(hidraw support, a devtmpfs /dev?)\n";
        result = kExitMount;
    } else {
        setQuitHandler([] { ::kill(::getpid(), SIGUSR1); });
        if (startServing(o)) {
            int sig = 0;
            ::sigwait(&signals, &sig);
        } else {
            result = kExitControl;
        }
    }
    {
        std::lock_guard<std::mutex> g(r.lock);
        r.shuttingDown = true;
        r.transport->shutDown();
        r.changed.notify_all();
    }
    stopControlServer();
    std::uint64_t one = 1;
    (void)!::write(d.wakeFd, &one, sizeof one);
    d.events.join();
    ::close(d.fd);  // destroys the device
    ::close(d.wakeFd);
    return result;
}

}  // namespace emulator
