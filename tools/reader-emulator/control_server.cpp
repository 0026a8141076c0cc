// The control server: a listening Unix socket, one thread per client
// reading command lines and writing one reply line for each.
#include "control.h"
#include "control_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace emulator {

namespace {

// 16777216 bytes. It bounds the unfinished line that stays in a client's buffer once the complete
// lines are taken out.
constexpr std::size_t kMaxLine = 16u << 20;

// The accept thread creates it and serveClient uses it through a raw pointer, so it lives on the
// heap and must outlive its thread. Whoever joins the thread then closes fd; serveClient itself
// never does.
struct Client {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
};

std::mutex g_clientsLock;
std::vector<std::unique_ptr<Client>> g_clients;
std::thread g_acceptThread;
int g_listenFd = -1;
// stopControlServer writes a byte to end [1]; acceptLoop polls end [0] beside the listening
// socket.
int g_wakePipe[2] = {-1, -1};
std::string g_socketPath;

void serveClient(Client* c) {
    std::string buffer;
    char chunk[4096];
    bool open = true;
    while (open) {
        ssize_t n = ::read(c->fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t nl;
        // One read may bring several commands or part of one; what follows the last newline stays
        // for the next read.
        while ((nl = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            std::string reply = runControlCommand(line);
            if (reply.empty()) reply = "ok";  // blank line or comment: still one reply per line
            if (!sendAll(c->fd, reply + "\n")) {
                open = false;
                break;
            }
        }
        if (buffer.size() > kMaxLine) {
            sendAll(c->fd, "error line too long\n");
            break;
        }
    }
    // Must stay the last access to c: once this is set, reapClients may join the thread and free
    // the client.
    c->done = true;
}

void reapClients() {
    std::lock_guard<std::mutex> g(g_clientsLock);
    for (auto it = g_clients.begin(); it != g_clients.end();) {
        if ((*it)->done) {
            (*it)->thread.join();
            ::close((*it)->fd);
            it = g_clients.erase(it);
        } else {
            ++it;
        }
    }
}

void acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{g_listenFd, POLLIN, 0}, {g_wakePipe[0], POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        // Checked before the listening socket, so a stop request wins over a waiting connection.
        if (r < 0 || (fds[1].revents & POLLIN)) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(g_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        reapClients();
        auto c = std::make_unique<Client>();
        c->fd = fd;
        Client* raw = c.get();
        try {
            c->thread = std::thread(serveClient, raw);
        } catch (const std::system_error&) {
            ::close(fd);
            continue;
        }
        // Added only after its thread has started, so every entry in g_clients can be joined.
        std::lock_guard<std::mutex> g(g_clientsLock);
        g_clients.push_back(std::move(c));
    }
}

}  // namespace

bool startControlServer(const std::string& path) {
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        std::cerr << "reader-emulator: control socket path too long: " << path << "\n";
        return false;
    }
    // The length check above leaves room for the terminating null copied here.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    g_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (g_listenFd < 0 || ::bind(g_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(g_listenFd, 16) != 0 || ::pipe2(g_wakePipe, O_CLOEXEC) != 0) {
        std::cerr << "reader-emulator: cannot listen on " << path << ": " << std::strerror(errno) << "\n";
        return false;
    }
    g_socketPath = path;
    try {
        g_acceptThread = std::thread(acceptLoop);
    } catch (const std::system_error&) {
        std::cerr << "reader-emulator: cannot start the control thread\n";
        return false;
    }
    return true;
}

// The accept thread goes first, so no client can be added afterwards. Shutting the sockets down
// ends blocked reads, but a join still waits for a running command. A wait or wait-drained gives
// up before its timeout only when r.shuttingDown is set and r.changed is notified.
void stopControlServer() {
    if (g_acceptThread.joinable()) {
        char b = 1;
        (void)!::write(g_wakePipe[1], &b, 1);
        g_acceptThread.join();
    }
    {
        std::lock_guard<std::mutex> g(g_clientsLock);
        for (auto& c : g_clients) ::shutdown(c->fd, SHUT_RDWR);
    }
    std::vector<std::unique_ptr<Client>> clients;
    {
        std::lock_guard<std::mutex> g(g_clientsLock);
        // The joins then run on a private list, without holding g_clientsLock.
        clients.swap(g_clients);
    }
    for (auto& c : clients) {
        c->thread.join();
        ::close(c->fd);
    }
    if (g_listenFd >= 0) ::close(g_listenFd);
    g_listenFd = -1;
    if (!g_socketPath.empty()) ::unlink(g_socketPath.c_str());
}

}  // namespace emulator
