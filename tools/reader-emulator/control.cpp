/*
 * Runs text commands against the shared emulated device and serves them over a Unix socket. Each
 * connection has its own thread, which cuts the stream into lines, hands them to the dispatcher
 * and writes one reply line per command. Handlers reach the device's state under its lock; the
 * waiting commands sleep on its condition variable, which frees the lock so that other connections
 * can go on. An accept thread creates the clients and ends when a byte arrives on a pipe. Stopping
 * joins that thread first, so that no client can be added while the rest are being shut down and
 * joined.
 */
#include "control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "device.h"

namespace emulator {

namespace {

constexpr unsigned kDefaultWaitMs = 5000;
// 16 MiB, the most a client may send without a newline before it is dropped.
constexpr std::size_t kMaxLine = 16u << 20;

// Called on the thread of the client that sent quit, before the reply goes out. It must not call
// stopControlServer itself, which would make that thread join itself. It is assigned without a
// lock, so set it before clients can send commands.
std::function<void()> g_quit;

std::vector<std::string> splitWords(const std::string& s) {
    std::vector<std::string> words;
    std::istringstream in(s);
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

// Base 0 lets "0x10" mean 16 and "010" mean 8. A leading minus is refused because strtoull would
// wrap it: "-1" would become the largest value. errno is cleared first since strtoull sets it on
// overflow but does not reset it on success. On failure out keeps its old value.
bool parseUnsigned(const std::string& s, unsigned long long max, unsigned long long& out) {
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (errno != 0 || end == s.c_str() || *end != '\0' || v > max || s[0] == '-') return false;
    out = v;
    return true;
}

// Splits card text at unescaped '|' and unescapes each part.
bool parseTrackTexts(const std::string& text, std::array<Bytes, 3>& tracks, std::string& why) {
    // Starting with one part makes empty text a single empty track, and "a||c" three tracks with
    // the middle one empty.
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            // The backslash and the character after it are copied together, so "\|" does not split
            // here and is left for unescapeText to resolve. A lone backslash at the very end is
            // passed on in the same way.
            parts.back() += text.substr(i, 2);
            ++i;
        } else if (text[i] == '|') {
            parts.emplace_back();
        } else {
            parts.back() += text[i];
        }
    }
    if (parts.size() > 3) {
        why = "more than three tracks";
        return false;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!unescapeText(parts[i], tracks[i])) {
            why = "bad escape in track " + std::to_string(i + 1);
            return false;
        }
    }
    return true;
}

bool checkTrackLengths(const std::array<Bytes, 3>& tracks, std::string& why) {
    for (std::size_t i = 0; i < 3; ++i) {
        if (tracks[i].size() > 255) {
            why = "track " + std::to_string(i + 1) + " longer than 255 bytes (use frame for that)";
            return false;
        }
    }
    return true;
}

// Takes the device's lock itself, so it must not be called with that lock held. The count in the
// reply includes the new item.
std::string queueItem(ScriptItem item) {
    Device& d = device();
    std::lock_guard<std::mutex> g(d.lock);
    d.script.push_back(std::move(item));
    d.changed.notify_all();
    return "ok queued=" + std::to_string(d.script.size());
}

// Counter values by the names the control commands use.
bool counterValue(const Device& d, const std::string& name, std::uint64_t& v) {
    // The caller holds the device's lock. The names open, parked and stalled give the current
    // sizes of containers, which can fall; the others read the running counters. An unknown name
    // leaves v untouched.
    const Counters& c = d.counters;
    if (name == "writes") v = c.writes;
    else if (name == "inits") v = c.inits;
    else if (name == "polls") v = c.polls;
    else if (name == "polls-raw") v = c.pollsRaw;
    else if (name == "discards") v = c.discards;
    else if (name == "unknown") v = c.unknown;
    else if (name == "items") v = c.items;
    else if (name == "no-cards") v = c.noCards;
    else if (name == "reads") v = c.reads;
    else if (name == "opens") v = c.opens;
    else if (name == "interrupted") v = c.interrupted;
    else if (name == "dropped") v = c.dropped;
    else if (name == "open") v = d.files.size();
    else if (name == "parked") v = d.parkedReads.size();
    else if (name == "stalled") v = d.stalledWrites.size();
    else return false;
    return true;
}

std::string countersLine(const Device& d) {
    // The result of counterValue is ignored below, so a name added here must also be known there,
    // or it would print as 0. The three container sizes are left to the status line.
    static const char* names[] = {"writes", "inits", "polls", "polls-raw", "discards", "unknown", "items",
                                  "no-cards", "reads", "opens", "interrupted", "dropped"};
    std::string s = "ok";
    for (const char* n : names) {
        std::uint64_t v = 0;
        counterValue(d, n, v);
        s += std::string(" ") + n + "=" + std::to_string(v);
    }
    return s;
}

std::string statusLine(const Device& d) {
    std::ostringstream s;
    s << "ok plugged=" << d.plugged << " silent=" << d.silent << " stall-writes=" << d.stallWrites
      << " queued=" << d.script.size() << " open=" << d.files.size() << " parked=" << d.parkedReads.size()
      << " stalled=" << d.stalledWrites.size() << " pending-reports=" << pendingInputReportsLocked(d);
    return s.str();
}

std::string hex4(unsigned v) {
    char buf[8];
    // The mask limits the text to six characters and a terminator, which fits the buffer.
    std::snprintf(buf, sizeof buf, "0x%04x", v & 0xFFFF);
    return buf;
}

std::string configLine(const Device& d) {
    std::ostringstream s;
    // The keyboard field folds two settings into one number: 2 when keyboardOnly is set, otherwise
    // the keyboard value itself.
    s << "ok vendor=" << hex4(d.config.vendorId) << " product=" << hex4(d.config.productId)
      << " input-length=" << d.config.inputLength << " output-length=" << d.config.outputLength
      << " report-id=" << d.config.reportId << " keyboard=" << (d.config.keyboardOnly ? 2 : d.config.keyboard)
      << " descriptor=" << toHex(d.descriptor);
    return s.str();
}

// Reads the optional timeout at index at, which must also be the last word: "wait polls 3 250 x"
// fails because a fifth word follows index 3. The ceiling of 3600000 ms is one hour.
bool parseWaitMs(const std::vector<std::string>& w, std::size_t at, unsigned& ms) {
    ms = kDefaultWaitMs;
    if (w.size() <= at) return true;
    unsigned long long v = 0;
    if (!parseUnsigned(w[at], 3600000, v)) return false;
    ms = static_cast<unsigned>(v);
    return w.size() == at + 1;
}

std::string waitCounter(const std::vector<std::string>& w) {
    if (w.size() < 3) return "error usage: wait COUNTER [=]VALUE [TIMEOUT_MS]";
    unsigned long long target = 0;
    unsigned ms = 0;
    // VALUE: at least that much; =VALUE: exactly that (for counts that fall).
    const bool exact = w[2][0] == '=';
    if (!parseUnsigned(w[2].substr(exact ? 1 : 0), ~0ull, target)) return "error bad value " + w[2];
    if (!parseWaitMs(w, 3, ms)) return "error bad timeout";
    Device& d = device();
    std::unique_lock<std::mutex> g(d.lock);
    std::uint64_t v = 0;
    // The name is checked once here, so the predicate below can ignore the result of counterValue.
    if (!counterValue(d, w[1], v)) return "error unknown counter " + w[1];
    // The predicate runs under the lock and before the first sleep, so a count already reached
    // returns at once. v keeps the last value seen for the reply: "wait polls 3 100" with polls
    // stuck at 2 gives "error timeout polls=2".
    bool reached = d.changed.wait_for(g, std::chrono::milliseconds(ms), [&] {
        counterValue(d, w[1], v);
        return (exact ? v == target : v >= target) || d.shuttingDown;
    });
    // Shutdown also satisfies the predicate, so it has to be ruled out before the result is read
    // as success.
    if (d.shuttingDown) return "error shutting down";
    return std::string(reached ? "ok " : "error timeout ") + w[1] + "=" + std::to_string(v);
}

std::string waitDrained(const std::vector<std::string>& w) {
    unsigned ms = 0;
    if (!parseWaitMs(w, 1, ms)) return "error usage: wait-drained [TIMEOUT_MS]";
    Device& d = device();
    std::unique_lock<std::mutex> g(d.lock);
    // An empty script is not enough: input reports may still be pending after the last item has
    // left it.
    bool drained = d.changed.wait_for(g, std::chrono::milliseconds(ms), [&] {
        return (d.script.empty() && pendingInputReportsLocked(d) == 0) || d.shuttingDown;
    });
    if (d.shuttingDown) return "error shutting down";
    if (drained) return "ok";
    return "error timeout queued=" + std::to_string(d.script.size()) +
           " pending-reports=" + std::to_string(pendingInputReportsLocked(d));
}

std::string setAnswer(const std::vector<std::string>& w, bool init) {
    if (w.size() < 2) return std::string("error usage: ") + w[0] + " HEX|default";
    Bytes answer;
    if (w.size() == 2 && w[1] == "default") {
        answer = init ? defaultInitAnswer() : defaultDiscardAnswer();
    } else {
        // The words are joined into one answer. Parsing ends before the lock is taken, so a bad
        // word leaves the device's current answer in place.
        for (std::size_t i = 1; i < w.size(); ++i) {
            if (!appendHex(w[i], answer)) return "error bad hex " + w[i];
        }
    }
    Device& d = device();
    std::lock_guard<std::mutex> g(d.lock);
    (init ? d.initAnswer : d.discardAnswer) = answer;
    return "ok " + toHex(answer);
}

std::string frameCommand(const std::vector<std::string>& w) {
    ScriptItem item;
    item.kind = ScriptItem::Kind::Frame;
    // Words may come in any order: hex words add up in data, while a repeated reports= or fill=
    // replaces the earlier value.
    for (std::size_t i = 1; i < w.size(); ++i) {
        unsigned long long v = 0;
        if (w[i].rfind("reports=", 0) == 0) {
            if (!parseUnsigned(w[i].substr(8), 1u << 20, v)) return "error bad " + w[i];
            item.reports = static_cast<std::size_t>(v);
        } else if (w[i].rfind("fill=", 0) == 0) {
            Bytes f;
            // The fill must come to exactly one byte.
            if (!appendHex(w[i].substr(5), f) || f.size() != 1) return "error bad " + w[i];
            item.fill = f[0];
        } else if (!appendHex(w[i], item.data)) {
            return "error bad hex " + w[i];
        }
    }
    // Data may be missing as long as a report count is given, so "frame reports=2" is accepted.
    if (item.data.empty() && item.reports == 0) return "error usage: frame HEX... [reports=N] [fill=HH]";
    return queueItem(std::move(item));
}

// Begins with "ok" so that clients count it as success, and holds no newline because a reply is
// one line.
const char* kHelp =
    "ok commands: ping | card T1|T2|T3 | card-hex H1 H2 H3 | track4 a|b TEXT | track4-hex a|b HEX | "
    "frame HEX... [reports=N] [fill=HH] | report-hex ID HEX... | nocard [N] | clear-queue | silent | speak | stall-writes | "
    "release-writes | unplug | plug | init-answer HEX|default | discard-answer HEX|default | log [FROM] | "
    "clear-log | counters | status | config | reset | wait COUNTER [=]VALUE [MS] | wait-drained [MS] | quit";

}  // namespace

void setQuitHandler(std::function<void()> handler) { g_quit = std::move(handler); }

// Runs on several client threads at once, so the branches lock the device themselves, around the
// access alone. queueItem, setAnswer and the waiting commands lock too and must be called without
// the lock. An empty result means a blank line or a comment.
std::string runControlCommand(const std::string& rawLine) {
    std::string line = rawLine;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') return "";
    line = line.substr(start);
    // Only the first space separates the verb, so rest keeps the spacing that card text needs:
    // "card A  B" gives rest "A  B" with both spaces. Commands that don't care about spacing use
    // the split words in w.
    std::size_t space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    const std::vector<std::string> w = splitWords(line);
    Device& d = device();

    if (verb == "ping") return "ok pong";
    if (verb == "help") return kHelp;
    if (verb == "card") {
        ScriptItem item;
        item.kind = ScriptItem::Kind::Card;
        std::string why;
        if (!parseTrackTexts(rest, item.tracks, why) || !checkTrackLengths(item.tracks, why)) return "error " + why;
        return queueItem(std::move(item));
    }
    if (verb == "card-hex") {
        if (w.size() < 2 || w.size() > 4) return "error usage: card-hex H1 [H2 [H3]] ('-' for an empty track)";
        ScriptItem item;
        item.kind = ScriptItem::Kind::Card;
        // Word 0 is the verb, so word i fills track i - 1. "card-hex - 3132" leaves the first
        // track empty and fills the second.
        for (std::size_t i = 1; i < w.size(); ++i) {
            if (w[i] != "-" && !appendHex(w[i], item.tracks[i - 1])) return "error bad hex " + w[i];
        }
        std::string why;
        if (!checkTrackLengths(item.tracks, why)) return "error " + why;
        return queueItem(std::move(item));
    }
    if (verb == "track4" || verb == "track4-hex") {
        // The body may contain spaces: "track4 a HELLO YOU" gives kind "a" and body "HELLO YOU".
        // Without a space, kind is all of rest and the body is empty.
        std::size_t sp = rest.find(' ');
        std::string kind = rest.substr(0, sp);
        std::string body = sp == std::string::npos ? "" : rest.substr(sp + 1);
        if (kind != "a" && kind != "b") return "error usage: " + verb + " a|b DATA";
        ScriptItem item;
        item.kind = ScriptItem::Kind::Track4;
        item.track4Kind = kind[0];
        bool ok = true;
        if (verb == "track4") {
            ok = unescapeText(body, item.data);
        } else {
            for (const std::string& h : splitWords(body)) ok = ok && appendHex(h, item.data);
        }
        if (!ok) return "error bad data";
        return queueItem(std::move(item));
    }
    if (verb == "frame") return frameCommand(w);
    if (verb == "report-hex") {
        unsigned long long id = 0;
        if (w.size() < 3 || !parseUnsigned(w[1], 255, id)) return "error usage: report-hex ID HEX...";
        Bytes data;
        for (std::size_t i = 2; i < w.size(); ++i) {
            if (!appendHex(w[i], data)) return "error bad hex " + w[i];
        }
        std::lock_guard<std::mutex> g(d.lock);
        // The report is injected directly rather than queued as a script item, hence the reply
        // counts pending reports. It is refused when the ID does not suit a device with or without
        // numbered reports.
        if (!injectInputReportLocked(d, static_cast<unsigned>(id), data))
            return "error report ID " + w[1] + " on a device " +
                   (d.config.reportId != 0 ? "with" : "without") + " numbered reports";
        return "ok pending-reports=" + std::to_string(pendingInputReportsLocked(d));
    }
    if (verb == "nocard") {
        unsigned long long n = 1;
        if (w.size() > 2 || (w.size() == 2 && !parseUnsigned(w[1], 100000, n))) return "error usage: nocard [COUNT]";
        std::lock_guard<std::mutex> g(d.lock);
        // A default-constructed item stands for one "no card" answer. All n go in under one lock,
        // so no other client's item can land between them.
        for (unsigned long long i = 0; i < n; ++i) d.script.push_back(ScriptItem{});
        d.changed.notify_all();
        return "ok queued=" + std::to_string(d.script.size());
    }
    if (verb == "clear-queue") {
        std::lock_guard<std::mutex> g(d.lock);
        std::size_t n = d.script.size();
        d.script.clear();
        // Wakes wait-drained, for which the script has just become empty.
        d.changed.notify_all();
        return "ok cleared=" + std::to_string(n);
    }
    if (verb == "silent" || verb == "speak") {
        std::lock_guard<std::mutex> g(d.lock);
        d.silent = verb == "silent";
        return d.silent ? "ok silent" : "ok speaking";
    }
    if (verb == "stall-writes") {
        std::lock_guard<std::mutex> g(d.lock);
        d.stallWrites = true;
        return "ok stalling";
    }
    if (verb == "release-writes") {
        std::lock_guard<std::mutex> g(d.lock);
        // The flag falls and the count is taken before the held writes are let go, so the reply
        // tells how many were waiting.
        d.stallWrites = false;
        std::size_t n = d.stalledWrites.size();
        releaseStalledWritesLocked(d);
        return "ok released=" + std::to_string(n);
    }
    if (verb == "unplug") {
        std::lock_guard<std::mutex> g(d.lock);
        unplugLocked(d);
        return "ok unplugged";
    }
    if (verb == "plug") {
        std::lock_guard<std::mutex> g(d.lock);
        plugLocked(d);
        return "ok plugged";
    }
    if (verb == "init-answer") return setAnswer(w, true);
    if (verb == "discard-answer") return setAnswer(w, false);
    if (verb == "log") {
        unsigned long long from = 0;
        if (w.size() > 2 || (w.size() == 2 && !parseUnsigned(w[1], ~0ull, from))) return "error usage: log [FROM]";
        std::lock_guard<std::mutex> g(d.lock);
        std::string s = "ok total=" + std::to_string(d.outputLog.size());
        // FROM is an index into the log, so a client can pass the last total to get only what is
        // new: with seven entries, "log 5" returns entries 5 and 6. An index past the end returns
        // the total alone.
        for (std::size_t i = static_cast<std::size_t>(from); i < d.outputLog.size(); ++i) s += " " + d.outputLog[i];
        return s;
    }
    if (verb == "clear-log") {
        std::lock_guard<std::mutex> g(d.lock);
        std::size_t n = d.outputLog.size();
        d.outputLog.clear();
        return "ok cleared=" + std::to_string(n);
    }
    if (verb == "counters") {
        std::lock_guard<std::mutex> g(d.lock);
        return countersLine(d);
    }
    if (verb == "status") {
        std::lock_guard<std::mutex> g(d.lock);
        return statusLine(d);
    }
    if (verb == "config") {
        std::lock_guard<std::mutex> g(d.lock);
        return configLine(d);
    }
    if (verb == "reset") {
        std::lock_guard<std::mutex> g(d.lock);
        // The lock is held to the end, so no other command sees a half-reset device. Stalled
        // writes are released before the counters are zeroed, so whatever the release counts is
        // wiped too. The configuration and descriptor are left alone.
        d.stallWrites = false;
        releaseStalledWritesLocked(d);
        plugLocked(d);
        d.silent = false;
        d.script.clear();
        d.outputLog.clear();
        d.counters = Counters{};
        // Open files stay open and lose only their queued reports, so the open count does not
        // return to zero.
        for (auto& [fh, f] : d.files) f.reports.clear();
        d.initAnswer = defaultInitAnswer();
        d.discardAnswer = defaultDiscardAnswer();
        // Waiters must look again, since the script is now empty and the counters have fallen.
        d.changed.notify_all();
        return "ok reset";
    }
    if (verb == "wait") return waitCounter(w);
    if (verb == "wait-drained") return waitDrained(w);
    if (verb == "quit") {
        if (g_quit) g_quit();
        return "ok bye";
    }
    return "error unknown command " + verb + " (try help)";
}

// ------------------------------------------------------------------ server

namespace {

// One connection. The descriptor is closed by whoever joins the thread, not by the thread itself;
// otherwise its number could be reused while stopControlServer still means to shut it down. done
// is atomic because the client's thread sets it and the accept thread reads it.
struct Client {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
};

// Guards g_clients alone.
std::mutex g_clientsLock;
std::vector<std::unique_ptr<Client>> g_clients;
std::thread g_acceptThread;
int g_listenFd = -1;
int g_wakePipe[2] = {-1, -1};
std::string g_socketPath;

bool writeAll(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would
        // end the process. send may take only part of the text, so the loop continues from off.
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

void serveClient(Client* c) {
    std::string buffer;
    char chunk[4096];
    bool open = true;
    while (open) {
        ssize_t n = ::read(c->fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // A line may arrive in pieces, and one read may hold several. "pi" then "ng\nst" runs
        // "ping" and keeps "st" for the next read.
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            std::string reply = runControlCommand(line);
            if (reply.empty()) reply = "ok";  // blank line or comment: still one reply per line
            if (!writeAll(c->fd, reply + "\n")) {
                open = false;
                break;
            }
        }
        // Complete lines are already gone by now, so this measures only the unfinished tail.
        if (buffer.size() > kMaxLine) {
            writeAll(c->fd, "error line too long\n");
            break;
        }
    }
    // Must stay the last use of c: once it is set, the accept thread may join this thread and free
    // the Client.
    c->done = true;
}

// Runs when a new connection arrives, so a finished client keeps its descriptor until the next one
// comes or the server stops. The join is brief because done is set at the very end of the thread.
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
        // The pipe is checked before the listener, so a stop wins over a connection that is
        // waiting.
        if (r < 0 || (fds[1].revents & POLLIN)) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(g_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        reapClients();
        auto c = std::make_unique<Client>();
        c->fd = fd;
        // The thread keeps this pointer. It stays valid when the unique_ptr moves into the vector
        // or the vector grows, since the Client itself does not move.
        Client* raw = c.get();
        try {
            c->thread = std::thread(serveClient, raw);
        } catch (const std::system_error&) {
            ::close(fd);
            continue;
        }
        // The client's thread may already be running before it is listed. Stopping can't miss it,
        // because stopControlServer joins this loop before it walks the list.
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
    // The file is removed next because bind fails on an existing path, even one left by a server
    // that has ended.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    g_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The chain stops at the first failure, so errno belongs to the step that failed. The pipe has
    // to exist before the accept thread starts polling it.
    if (g_listenFd < 0 || ::bind(g_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(g_listenFd, 16) != 0 || ::pipe2(g_wakePipe, O_CLOEXEC) != 0) {
        std::cerr << "reader-emulator: cannot listen on " << path << ": " << std::strerror(errno) << "\n";
        return false;
    }
    // Recorded only once the socket is listening, so stopping after an earlier failure does not
    // unlink this path.
    g_socketPath = path;
    try {
        g_acceptThread = std::thread(acceptLoop);
    } catch (const std::system_error&) {
        std::cerr << "reader-emulator: cannot start the control thread\n";
        return false;
    }
    return true;
}

void stopControlServer() {
    // False when the accept thread was never started; then there is nothing to wake.
    if (g_acceptThread.joinable()) {
        char b = 1;
        (void)!::write(g_wakePipe[1], &b, 1);
        g_acceptThread.join();
    }
    {
        std::lock_guard<std::mutex> g(g_clientsLock);
        // Shutdown makes a blocked read return, while the descriptor stays valid for the thread
        // still using it. Closing waits until after the join.
        for (auto& c : g_clients) ::shutdown(c->fd, SHUT_RDWR);
    }
    std::vector<std::unique_ptr<Client>> clients;
    {
        std::lock_guard<std::mutex> g(g_clientsLock);
        // Moved out so that the joins below run without holding g_clientsLock.
        clients.swap(g_clients);
    }
    for (auto& c : clients) {
        // Shutting down the socket does not wake a thread inside a wait command. That thread
        // returns when its condition holds, its timeout ends or it is notified with shuttingDown
        // set, and this join lasts until then.
        c->thread.join();
        ::close(c->fd);
    }
    if (g_listenFd >= 0) ::close(g_listenFd);
    g_listenFd = -1;
    if (!g_socketPath.empty()) ::unlink(g_socketPath.c_str());
}

// ------------------------------------------------------------------ client

int sendControlCommands(const std::string& path, int argc, char** argv) {
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        std::cerr << "reader-emulator: control socket path too long\n";
        return 2;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::cerr << "reader-emulator: cannot reach the emulator at " << path << ": " << std::strerror(errno) << "\n";
        // The descriptor is negative when socket() itself failed.
        if (fd >= 0) ::close(fd);
        return 2;
    }
    std::vector<std::string> commands;
    for (int i = 0; i < argc; ++i) commands.emplace_back(argv[i]);
    bool fromStdin = commands.empty();
    int result = 0;
    auto exchange = [&](const std::string& cmd) -> bool {
        if (!writeAll(fd, cmd + "\n")) return false;
        std::string reply;
        char c;
        for (;;) {
            // Reading one byte at a time stops exactly at the newline, so nothing of a later reply
            // is taken and no buffer has to be carried over.
            ssize_t n = ::read(fd, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            if (c == '\n') break;
            reply.push_back(c);
        }
        std::cout << reply << std::endl;
        // A refusal is remembered but does not stop the remaining commands; a lost connection
        // does, and turns the result into 2.
        if (reply.rfind("ok", 0) != 0) result = 1;
        return true;
    };
    if (fromStdin) {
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
