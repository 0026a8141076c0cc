// A uhid device for checking the guest's HID stack, not a card reader: one
// vendor-defined collection with a 64-byte input and a 64-byte output
// report, no report IDs. It creates the device, waits for the hidraw node
// the kernel makes for it and prints what that node is:
//
//   hidraw /dev/hidraw0 mode 20600 uid 0 gid 0 bus 0003 vendor 1234 product 5678
//
// Given a command, it keeps the device while the command runs, echoes each
// output report back as an input report (printing "output N bytes, first
// byte B" for each, so a test can see what reached the device), and exits
// with the command's status.
//
//   guest_uhid_loopback [--vendor ID] [--product ID] [-- COMMAND [ARGS...]]

#include <linux/hidraw.h>
#include <linux/uhid.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

const unsigned char kDescriptor[] = {
    0x06, 0x00, 0xFF,  // Usage Page (vendor 0xFF00)
    0x09, 0x01,        // Usage (1)
    0xA1, 0x01,        // Collection (Application)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x40,        //   Report Count (64)
    0x09, 0x01,        //   Usage (1)
    0x81, 0x02,        //   Input (Data, Variable, Absolute)
    0x95, 0x40,        //   Report Count (64)
    0x09, 0x01,        //   Usage (1)
    0x91, 0x02,        //   Output (Data, Variable, Absolute)
    0xC0,              // End Collection
};

bool sendEvent(int fd, const uhid_event& event) {
    return write(fd, &event, sizeof event) == static_cast<ssize_t>(sizeof event);
}

// The hidraw node whose physical path is ours; empty while there is none.
std::string findNode(const std::string& phys) {
    DIR* dir = opendir("/dev");
    if (dir == nullptr) return {};
    std::string found;
    while (dirent* entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, "hidraw", 6) != 0) continue;
        std::string path = std::string("/dev/") + entry->d_name;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        char buffer[256] = {};
        if (ioctl(fd, HIDIOCGRAWPHYS(sizeof buffer - 1), buffer) >= 0 && phys == buffer) found = path;
        close(fd);
        if (!found.empty()) break;
    }
    closedir(dir);
    return found;
}

bool describeNode(const std::string& path) {
    struct stat st {};
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    hidraw_devinfo info{};
    if (fd < 0 || fstat(fd, &st) != 0 || ioctl(fd, HIDIOCGRAWINFO, &info) != 0) {
        std::perror(path.c_str());
        if (fd >= 0) close(fd);
        return false;
    }
    close(fd);
    std::printf("hidraw %s mode %o uid %u gid %u bus %04x vendor %04x product %04x\n", path.c_str(),
                static_cast<unsigned>(st.st_mode), static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid),
                static_cast<unsigned>(info.bustype), static_cast<unsigned>(static_cast<uint16_t>(info.vendor)),
                static_cast<unsigned>(static_cast<uint16_t>(info.product)));
    std::fflush(stdout);
    return true;
}

// Echoes output reports until the child ends; returns its exit status.
int serve(int uhid, pid_t child) {
    for (;;) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pollfd pfd{uhid, POLLIN, 0};
        if (poll(&pfd, 1, 50) <= 0) continue;
        uhid_event event{};
        if (read(uhid, &event, sizeof event) <= 0) continue;
        if (event.type != UHID_OUTPUT) continue;
        const auto& output = event.u.output;
        std::printf("output %u bytes, first byte %u\n", static_cast<unsigned>(output.size),
                    output.size > 0 ? static_cast<unsigned>(output.data[0]) : 0U);
        std::fflush(stdout);
        // Without report IDs the kernel hands the device the report number 0
        // in front of the data; an input report carries the data alone.
        uhid_event input{};
        input.type = UHID_INPUT2;
        size_t offset = output.size > 0 && output.data[0] == 0 ? 1 : 0;
        input.u.input2.size = static_cast<uint16_t>(output.size - offset);
        std::memcpy(input.u.input2.data, output.data + offset, input.u.input2.size);
        if (!sendEvent(uhid, input)) std::perror("uhid input");
    }
}

}  // namespace

int main(int argc, char** argv) {
    unsigned vendor = 0x1234, product = 0x5678;
    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if ((arg == "--vendor" || arg == "--product") && i + 1 < argc) {
            (arg == "--vendor" ? vendor : product) = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 0));
            continue;
        }
        std::fprintf(stderr, "usage: %s [--vendor ID] [--product ID] [-- COMMAND [ARGS...]]\n", argv[0]);
        return 2;
    }

    int uhid = open("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (uhid < 0) {
        std::perror("/dev/uhid");
        return 1;
    }
    const std::string phys = "quendrax-guest-check/" + std::to_string(getpid());
    uhid_event create{};
    create.type = UHID_CREATE2;
    std::snprintf(reinterpret_cast<char*>(create.u.create2.name), sizeof create.u.create2.name, "guest loopback");
    std::snprintf(reinterpret_cast<char*>(create.u.create2.phys), sizeof create.u.create2.phys, "%s", phys.c_str());
    create.u.create2.rd_size = sizeof kDescriptor;
    create.u.create2.bus = BUS_USB;
    create.u.create2.vendor = vendor;
    create.u.create2.product = product;
    std::memcpy(create.u.create2.rd_data, kDescriptor, sizeof kDescriptor);
    if (!sendEvent(uhid, create)) {
        std::perror("uhid create");
        return 1;
    }

    // The node appears once hid-generic has bound to the new device.
    std::string node;
    for (int tries = 0; tries < 500 && (node = findNode(phys)).empty(); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (node.empty()) {
        std::fprintf(stderr, "no hidraw node appeared for the uhid device\n");
        return 1;
    }
    if (!describeNode(node)) return 1;

    int status = 0;
    if (i < argc) {
        pid_t child = fork();
        if (child == 0) {
            execvp(argv[i], argv + i);
            std::perror(argv[i]);
            _exit(127);
        }
        status = child < 0 ? 1 : serve(uhid, child);
    }
    uhid_event destroy{};
    destroy.type = UHID_DESTROY;
    sendEvent(uhid, destroy);
    close(uhid);
    return status;
}
