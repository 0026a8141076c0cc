/*
 * Speaks the client end of the control channel's line protocol over a Unix stream socket. A caller
 * connects once, then sends a command and blocks for its reply line, as often as it likes on the
 * same descriptor. No buffer outlives an exchange, so the descriptor is the whole state of a
 * connection. The command-line client is a loop over these same pieces.
 */
#include "control_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <vector>

namespace emulator {

namespace {

// Peeks at what has arrived and takes it only up to the newline, so the
// socket keeps no state of ours between exchanges.
bool readLine(int fd, std::string& line) {
    line.clear();
    char buf[4096];
    for (;;) {
        // Peeking leaves the bytes queued, so the length to take is known before anything is
        // removed. With "ok\nxy" queued, the newline is at index 2, take is 3 and "xy" stays for
        // the next call.
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        const void* nl = std::memchr(buf, '\n', static_cast<std::size_t>(n));
        const std::size_t take = nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - buf) + 1
                                               : static_cast<std::size_t>(n);
        ssize_t got;
        do {
            got = ::recv(fd, buf, take, 0);
        } while (got < 0 && errno == EINTR);
        // These bytes were already seen queued, so a shorter count means something else read from
        // the socket meanwhile.
        if (got != static_cast<ssize_t>(take)) return false;
        if (nl != nullptr) {
            line.append(buf, take - 1);
            return true;
        }
        line.append(buf, take);
    }
}

}  // namespace

bool sendAll(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

int connectControl(const std::string& path) {
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, which the copy below includes.
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // close() may overwrite errno, which callers read after a -1.
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

bool exchangeControl(int fd, const std::string& command, std::string& reply) {
    return fd >= 0 && sendAll(fd, command + "\n") && readLine(fd, reply);
}

int sendControlCommands(const std::string& path, int argc, char** argv) {
    int fd = connectControl(path);
    if (fd < 0) {
        if (errno == ENAMETOOLONG) std::cerr << "reader-emulator: control socket path too long\n";
        else
            std::cerr << "reader-emulator: cannot reach the emulator at " << path << ": " << std::strerror(errno)
                      << "\n";
        return 2;
    }
    std::vector<std::string> commands(argv, argv + argc);
    int result = 0;
    auto exchange = [&](const std::string& cmd) -> bool {
        std::string reply;
        if (!exchangeControl(fd, cmd, reply)) return false;
        std::cout << reply << std::endl;
        // Once a reply is not "ok" the 1 stays, whatever follows; only a broken exchange replaces
        // it, with 2.
        if (reply.rfind("ok", 0) != 0) result = 1;
        return true;
    };
    if (commands.empty()) {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (!exchange(line)) {
                result = 2;
                break;
            }
        }
    } else {
        for (const std::string& cmd : commands) {
            if (!exchange(cmd)) {
                std::cerr << "reader-emulator: the emulator closed the connection\n";
                result = 2;
                break;
            }
        }
    }
    ::close(fd);
    return result;
}

}  // namespace emulator
