// reader-emulator: an emulated USB magnetic card reader that answers the
// reader's commands from a script that tests drive through a control
// socket, presented either as MOUNT/hidraw0, a FUSE file that behaves like
// the reader's hidraw node, or as a kernel HID device made through uhid.
//   reader-emulator [--transport fuse] --mount DIR --control SOCKET [options]
//   reader-emulator --transport uhid --control SOCKET [options]
//   reader-emulator --send SOCKET [COMMAND...]
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "control_client.h"
#include "control.h"
#include "fuse_node.h"
#include "options.h"
#include "reader.h"
#include "uhid_device.h"

namespace {

bool runScript(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        std::cerr << "reader-emulator: cannot read script " << path << "\n";
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::string reply = emulator::runControlCommand(line);
        if (reply.rfind("error", 0) == 0) {
            std::cerr << "reader-emulator: " << path << ":" << number << ": " << reply << "\n";
            return false;
        }
    }
    return true;
}

// Once the device is there: the control socket, then the ready file.
bool startServing(const emulator::Options& o) {
    if (!emulator::startControlServer(o.controlPath)) return false;
    if (!o.readyFile.empty()) std::ofstream(o.readyFile) << ::getpid() << "\n";
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--send") == 0) {
        return emulator::sendControlCommands(argv[2], argc - 3, argv + 3);
    }
    emulator::Options options;
    int status = emulator::parseOptions(argc, argv, options);
    if (status >= 0) return status;

    if (options.dieWithParent) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() == 1) return 0;
    }
    const bool uhid = options.transport == emulator::TransportKind::Uhid;
    emulator::configureReader(options.reader,
                              uhid ? emulator::uhidTransport() : emulator::fuseTransport(options.queueLimit));
    if (!options.scriptPath.empty() && !runScript(options.scriptPath)) return emulator::kExitUsage;
    return uhid ? emulator::serveUhidDevice(options, startServing) : emulator::serveFuseNode(options, startServing);
}
