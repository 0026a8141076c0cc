/*
 * Exchanges text lines over a Unix stream socket that the constructor connects and the destructor
 * closes. send() blocks until a whole reply line is in, and field() picks a number out of such a
 * line. Replies are matched to commands by order alone, so one object serves one exchange at a
 * time.
 */
#include "emulator_link.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace quendrax::bench {

EmulatorLink::EmulatorLink() {
    const char* path = std::getenv("QUENDRAX_EMULATOR_CONTROL");
    // A path as long as sun_path is refused too, since strcpy below also writes the terminating
    // zero.
    if (path == nullptr || std::strlen(path) >= sizeof(sockaddr_un::sun_path)) return;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
}

EmulatorLink::~EmulatorLink() {
    if (fd_ >= 0) ::close(fd_);
}

std::string EmulatorLink::send(const std::string& command) {
    if (fd_ < 0) return "";
    const std::string line = command + "\n";
    for (std::size_t done = 0; done < line.size();) {
        ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n <= 0) return "";
        done += static_cast<std::size_t>(n);
    }
    for (;;) {
        // A read may bring more than one line; what follows the newline stays in pending_ for the
        // next call.
        std::size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string reply = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return reply;
        }
        char buf[4096];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return "";
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

long EmulatorLink::field(const std::string& reply, const std::string& name) {
    // The leading space stops a match inside a longer name: in "ok xpolls=3 polls=12", "polls"
    // gives 12.
    const std::string key = " " + name + "=";
    std::size_t at = reply.find(key);
    if (at == std::string::npos) return -1;
    return std::strtol(reply.c_str() + at + key.size(), nullptr, 0);
}

}  // namespace quendrax::bench
