// reader-emulator: serves MOUNT/hidraw0, a file that behaves like the
// hidraw node of a USB magnetic card reader, and answers the reader's
// commands from a script that tests drive through a control socket.
//   reader-emulator --mount DIR --control SOCKET [options]
//   reader-emulator --send SOCKET [COMMAND...]
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "control.h"
#include "device.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitMount = 3;
constexpr int kExitControl = 4;

const char* kUsage =
    "usage: reader-emulator --mount DIR --control SOCKET [options]\n"
    "       reader-emulator --send SOCKET [COMMAND...]   (commands from stdin when none given)\n"
    "options:\n"
    "  --vendor ID            USB vendor ID (default 0x1209)\n"
    "  --product ID           USB product ID (default 0x0001)\n"
    "  --output-length N      output report length counting the report-ID byte: 65 (default) or 9\n"
    "  --input-length N       input report length counting the report-ID byte (default 65)\n"
    "  --report-id N          use numbered reports with this ID (default: none)\n"
    "  --keyboard             add a boot keyboard collection before the reader's (implies numbered reports)\n"
    "  --keyboard-only        present only a boot keyboard collection\n"
    "  --script FILE          run the control commands in FILE before serving\n"
    "  --ready-file PATH      create PATH once the node and the socket are ready\n"
    "  --allow-other          let other users open the node (needs user_allow_other when not root)\n"
    "  --die-with-parent      end when the parent process ends\n"
    "  --queue-limit N        input reports kept per open file (default 4096)\n"
    "  --name TEXT            the name HIDIOCGRAWNAME reports\n"
    "  --debug                libfuse debug output on stderr\n";

fuse_session* g_session = nullptr;
pthread_t g_loopThread;

void onWake(int) {}

bool parseNumber(const char* s, unsigned long max, unsigned long& out) {
    errno = 0;
    char* end = nullptr;
    unsigned long v = std::strtoul(s, &end, 0);
    if (errno != 0 || end == s || *end != '\0' || v > max || s[0] == '-') return false;
    out = v;
    return true;
}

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

}  // namespace

int main(int argc, char** argv) {
    emulator::Config config;
    std::string mountDir, controlPath, scriptPath, readyFile;
    bool allowOther = false, dieWithParent = false, debug = false;

    if (argc >= 3 && std::strcmp(argv[1], "--send") == 0) {
        return emulator::sendControlCommands(argv[2], argc - 3, argv + 3);
    }
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char* what) -> const char* {
            if (i + 1 >= argc) {
                std::cerr << "reader-emulator: " << a << " needs " << what << "\n" << kUsage;
                std::exit(kExitUsage);
            }
            return argv[++i];
        };
        auto number = [&](unsigned long min, unsigned long max) -> unsigned long {
            const char* v = value("a number");
            unsigned long n = 0;
            if (!parseNumber(v, max, n) || n < min) {
                std::cerr << "reader-emulator: bad value for " << a << ": " << v << "\n";
                std::exit(kExitUsage);
            }
            return n;
        };
        if (a == "--mount") mountDir = value("a directory");
        else if (a == "--control") controlPath = value("a socket path");
        else if (a == "--vendor") config.vendorId = static_cast<std::uint16_t>(number(0, 0xFFFF));
        else if (a == "--product") config.productId = static_cast<std::uint16_t>(number(0, 0xFFFF));
        else if (a == "--output-length") config.outputLength = static_cast<unsigned>(number(2, 4097));
        else if (a == "--input-length") config.inputLength = static_cast<unsigned>(number(2, 4097));
        else if (a == "--report-id") config.reportId = static_cast<unsigned>(number(0, 255));
        else if (a == "--keyboard") config.keyboard = true;
        else if (a == "--keyboard-only") config.keyboardOnly = true;
        else if (a == "--script") scriptPath = value("a file");
        else if (a == "--ready-file") readyFile = value("a path");
        else if (a == "--allow-other") allowOther = true;
        else if (a == "--die-with-parent") dieWithParent = true;
        else if (a == "--queue-limit") config.queueLimit = number(1, 1u << 20);
        else if (a == "--name") config.name = value("a name");
        else if (a == "--debug") debug = true;
        else if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return 0;
        } else {
            std::cerr << "reader-emulator: unknown option " << a << "\n" << kUsage;
            return kExitUsage;
        }
    }
    if (mountDir.empty() || controlPath.empty()) {
        std::cerr << "reader-emulator: --mount and --control are required\n" << kUsage;
        return kExitUsage;
    }
    // Several top-level collections producing input reports need report IDs.
    if (config.keyboard && config.keyboardOnly) {
        std::cerr << "reader-emulator: --keyboard and --keyboard-only exclude each other\n";
        return kExitUsage;
    }
    if (config.keyboard && config.reportId == 0) config.reportId = 1;

    if (dieWithParent) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() == 1) return 0;
    }

    emulator::configureDevice(config);
    if (!scriptPath.empty() && !runScript(scriptPath)) return kExitUsage;

    clearStaleMount(mountDir);
    std::string options = "auto_unmount,fsname=reader-emulator,subtype=hidraw";
    if (allowOther) options += ",allow_other";
    std::vector<const char*> fuseArgv = {argv[0], "-o", options.c_str()};
    if (debug) fuseArgv.push_back("-d");
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(fuseArgv.size()), const_cast<char**>(fuseArgv.data()));
    const fuse_lowlevel_ops& ops = emulator::hidrawNodeOps();
    g_session = fuse_session_new(&args, &ops, sizeof ops, nullptr);
    if (g_session == nullptr) {
        std::cerr << "reader-emulator: cannot create the FUSE session\n";
        return kExitMount;
    }
    if (fuse_session_mount(g_session, mountDir.c_str()) != 0) {
        std::cerr << "reader-emulator: cannot mount FUSE on " << mountDir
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
    emulator::setQuitHandler([] {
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
    bool listening = emulator::startControlServer(controlPath);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    int result = 0;
    if (!listening) {
        result = kExitControl;
    } else {
        if (!readyFile.empty()) {
            std::ofstream(readyFile) << ::getpid() << "\n";
        }
        fuse_session_loop(g_session);
    }

    {
        emulator::Device& d = emulator::device();
        std::lock_guard<std::mutex> g(d.lock);
        emulator::shutDownLocked(d);
    }
    emulator::stopControlServer();
    fuse_remove_signal_handlers(g_session);
    fuse_session_unmount(g_session);
    fuse_session_destroy(g_session);
    fuse_opt_free_args(&args);
    return result;
}
