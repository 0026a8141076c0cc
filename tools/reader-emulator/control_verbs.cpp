// The control commands: each verb's handler, the table that dispatches
// to them, and the parsing of a command line.
#include "control.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "control_figures.h"
#include "control_items.h"
#include "reader.h"

namespace emulator {

namespace {

constexpr unsigned kDefaultWaitMs = 5000;

// Read by quit without a lock, so it must not be replaced while commands are running.
std::function<void()> g_quit;

// One command line: its first word, the text after it, and all its words.
struct Command {
    std::string verb;
    // Begins after one space and keeps all later ones, for text where blanks count: a card command
    // with two spaces before A gives a space and A.
    std::string rest;
    // Split at any run of whitespace. Handlers find the verb at index 0 and their arguments from
    // index 1.
    std::vector<std::string> words;
};

std::vector<std::string> splitWords(const std::string& s) {
    std::vector<std::string> words;
    std::istringstream in(s);
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

// Base 0 lets strtoull take decimal, 0x hex and leading-zero octal, so 16, 0x10 and 020 are the
// same. The whole string must be a number no greater than max. On failure out keeps its value,
// which lets callers preset a default.
bool parseUnsigned(const std::string& s, unsigned long long max, unsigned long long& out) {
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    // strtoull accepts a minus sign and wraps the value, so -1 would become the largest number;
    // the sign is refused here. errno catches overflow, which v > max cannot do when max is ~0ull.
    if (errno != 0 || end == s.c_str() || *end != '\0' || v > max || s[0] == '-') return false;
    out = v;
    return true;
}

std::string notAvailable(const Reader& r) { return std::string("error not available on ") + r.transport->name; }

std::string hex4(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04x", v & 0xFFFF);
    return buf;
}

// Reads an optional last argument at index `at`. Nothing there keeps the default, and further
// words after it are an error. The largest timeout is 3600000 ms, one hour.
bool parseWaitMs(const std::vector<std::string>& w, std::size_t at, unsigned& ms) {
    ms = kDefaultWaitMs;
    if (w.size() <= at) return true;
    unsigned long long v = 0;
    if (!parseUnsigned(w[at], 3600000, v)) return false;
    ms = static_cast<unsigned>(v);
    return w.size() == at + 1;
}

// ------------------------------------------------------------ verbs

std::string verbPing(const Command&) { return "ok pong"; }

// Takes rest rather than words, so spaces in the track text survive. Nothing is queued until both
// the parse and the length check pass.
std::string verbCard(const Command& c) {
    ScriptItem item;
    item.kind = ScriptItem::Kind::Card;
    std::string why;
    if (!parseTrackTexts(c.rest, item.tracks, why) || !checkTrackLengths(item.tracks, why)) return "error " + why;
    return queueItem(std::move(item));
}

std::string verbCardHex(const Command& c) {
    const auto& w = c.words;
    if (w.size() < 2 || w.size() > 4) return "error usage: card-hex H1 [H2 [H3]] ('-' for an empty track)";
    ScriptItem item;
    item.kind = ScriptItem::Kind::Card;
    for (std::size_t i = 1; i < w.size(); ++i) {
        // Word i fills track i - 1: "card-hex - 4142" leaves the first track empty and puts 4142
        // in the second.
        if (w[i] != "-" && !appendHex(w[i], item.tracks[i - 1])) return "error bad hex " + w[i];
    }
    std::string why;
    if (!checkTrackLengths(item.tracks, why)) return "error " + why;
    return queueItem(std::move(item));
}

// track4 and track4-hex: the kind, then text or hex.
std::string verbTrack4(const Command& c) {
    std::size_t sp = c.rest.find(' ');
    // Without a space sp is npos, so substr takes the whole text as the kind and the data is
    // empty.
    std::string kind = c.rest.substr(0, sp);
    std::string body = sp == std::string::npos ? "" : c.rest.substr(sp + 1);
    if (kind != "a" && kind != "b") return "error usage: " + c.verb + " a|b DATA";
    ScriptItem item;
    item.kind = ScriptItem::Kind::Track4;
    item.track4Kind = kind[0];
    bool ok = true;
    if (c.verb == "track4") {
        ok = unescapeText(body, item.data);
    } else {
        for (const std::string& h : splitWords(body)) ok = ok && appendHex(h, item.data);
    }
    if (!ok) return "error bad data";
    return queueItem(std::move(item));
}

// Words may come in any order, and hex words are appended to one another, so "frame 02 03
// reports=4" yields one run of data and a report count. Options are recognised by their prefix
// before a word is tried as hex.
std::string verbFrame(const Command& c) {
    const auto& w = c.words;
    ScriptItem item;
    item.kind = ScriptItem::Kind::Frame;
    for (std::size_t i = 1; i < w.size(); ++i) {
        unsigned long long v = 0;
        if (w[i].rfind("reports=", 0) == 0) {
            if (!parseUnsigned(w[i].substr(8), 1u << 20, v)) return "error bad " + w[i];
            item.reports = static_cast<std::size_t>(v);
        } else if (w[i].rfind("fill=", 0) == 0) {
            Bytes f;
            // The fill has to be exactly one byte: fill=00 passes, fill=0000 does not.
            if (!appendHex(w[i].substr(5), f) || f.size() != 1) return "error bad " + w[i];
            item.fill = f[0];
        } else if (!appendHex(w[i], item.data)) {
            return "error bad hex " + w[i];
        }
    }
    // Data may be missing as long as a nonzero reports count is given.
    if (item.data.empty() && item.reports == 0) return "error usage: frame HEX... [reports=N] [fill=HH]";
    return queueItem(std::move(item));
}

// Hands the report straight to the transport and bypasses r.script. The words are parsed before
// the lock is taken; building and delivering then share one lock, so the reader cannot change
// between the two.
std::string verbReportHex(const Command& c) {
    const auto& w = c.words;
    unsigned long long id = 0;
    if (w.size() < 3 || !parseUnsigned(w[1], 255, id)) return "error usage: report-hex ID HEX...";
    Bytes data;
    for (std::size_t i = 2; i < w.size(); ++i) {
        if (!appendHex(w[i], data)) return "error bad hex " + w[i];
    }
    Reader& r = reader();
    std::lock_guard<std::mutex> g(r.lock);
    Bytes report;
    if (!makeInputReportLocked(r, static_cast<unsigned>(id), data, report))
        return "error report ID " + w[1] + " on a device " + (r.config.reportId != 0 ? "with" : "without") +
               " numbered reports";
    r.transport->deliver({report});
    r.changed.notify_all();
    return "ok" + pendingReportsField(r);
}

// stream-report ID HEX... | off: a report of any collection read without
// pause (a keyboard that streams), ahead of nothing: reports queued for a
// file still come first.
std::string verbStreamReport(const Command& c) {
    const auto& w = c.words;
    Reader& r = reader();
    std::lock_guard<std::mutex> g(r.lock);
    // An optional transport operation is a null pointer where the transport lacks it, so it must
    // be tested before the call.
    if (r.transport->streamReport == nullptr) return notAvailable(r);
    if (w.size() == 2 && w[1] == "off") {
        // An empty report is the signal to stop streaming.
        r.transport->streamReport(Bytes{});
        return "ok streaming off";
    }
    unsigned long long id = 0;
    if (w.size() < 3 || !parseUnsigned(w[1], 255, id)) return "error usage: stream-report ID HEX...|off";
    Bytes data;
    for (std::size_t i = 2; i < w.size(); ++i) {
        if (!appendHex(w[i], data)) return "error bad hex " + w[i];
    }
    Bytes report;
    if (!makeInputReportLocked(r, static_cast<unsigned>(id), data, report))
        return "error report ID " + w[1] + " on a device " + (r.config.reportId != 0 ? "with" : "without") +
               " numbered reports";
    r.transport->streamReport(report);
    r.changed.notify_all();
    return "ok streaming";
}

std::string verbNocard(const Command& c) {
    const auto& w = c.words;
    unsigned long long n = 1;
    if (w.size() > 2 || (w.size() == 2 && !parseUnsigned(w[1], 100000, n))) return "error usage: nocard [COUNT]";
    Reader& r = reader();
    std::lock_guard<std::mutex> g(r.lock);
    // A default ScriptItem is one no-card answer. The whole batch goes in under one lock, so no
    // other command's item can land inside it.
    for (unsigned long long i = 0; i < n; ++i) r.script.push_back(ScriptItem{});
    r.changed.notify_all();
    return "ok queued=" + std::to_string(r.script.size());
}

std::string verbClearQueue(const Command&) {
    Reader& r = reader();
    std::lock_guard<std::mutex> g(r.lock);
    std::size_t n = r.script.size();
    r.script.clear();
    // Lets "wait queued =0" and wait-drained see the empty queue at once.
    r.changed.notify_all();
    return "ok cleared=" + std::to_string(n);
}

// silent and speak.
std::string verbSilent(const Command& c) {
    Reader& r = reader();
    std::lock_guard<std::mutex> g(r.lock);
    // The verb carries the new state: silent sets the flag, speak clears it.
    r.silent = c.verb == "silent";
    return r.silent ? "ok silent" : "ok speaking";
}

std::string verbStallWrites(const Command&) {
    Reader& r = reader();
    std::lock_guard<std::mutex> g(r.lock);
    if (r.transport->stallWrites == nullptr) return notAvailable(r);
    r.transport->stallWrites();
    return "ok stalling";
}

std::string verbReleaseWrites(const Command&) {
    Reader& r = reader();
    std::lock_guard<std::mutex> g(r.lock);
    if (r.transport->releaseWrites == nullptr) return notAvailable(r);
    std::size_t n = r.transport->releaseWrites();
    r.changed.notify_all();
    return "ok released=" + std::to_string(n);
}

std::string verbUnplug(const Command&) {
    Reader& r = reader();
    std::lock_guard<std::mutex> g(r.lock);
    unplugLocked(r);
    return "ok unplugged";
}

// The inner block drops the reader's lock before awaitNode, so other commands can use the reader
// while this one waits for the node.
std::string verbPlug(const Command&) {
    {
        Reader& r = reader();
        std::lock_guard<std::mutex> g(r.lock);
        plugLocked(r);
    }
    return awaitNode() ? "ok plugged" : "error plugged, but no node appeared within 5 s";
}

std::string verbNode(const Command&) {
    Reader& r = reader();
    std::lock_guard<std::mutex> g(r.lock);
    const std::string path = r.transport->nodePath();
    return "ok " + (path.empty() ? std::string("null") : path);
}

// init-answer and discard-answer.
std::string verbAnswer(const Command& c) {
    const auto& w = c.words;
    const bool init = c.verb == "init-answer";
    if (w.size() < 2) return "error usage: " + c.verb + " HEX|default";
    // Collected in a local first, so a bad word leaves the answer in use unchanged.
    Bytes answer;
    if (w.size() == 2 && w[1] == "default") {
        answer = init ? defaultInitAnswer() : defaultDiscardAnswer();
    } else {
        for (std::size_t i = 1; i < w.size(); ++i) {
            if (!appendHex(w[i], answer)) return "error bad hex " + w[i];
        }
    }
    Reader& r = reader();
    std::lock_guard<std::mutex> g(r.lock);
    (init ? r.initAnswer : r.discardAnswer) = answer;
    return "ok " + toHex(answer);
}

std::string verbLog(const Command& c) {
    const auto& w = c.words;
    unsigned long long from = 0;
    if (w.size() > 2 || (w.size() == 2 && !parseUnsigned(w[1], ~0ull, from))) return "error usage: log [FROM]";
    Reader& r = reader();
    std::lock_guard<std::mutex> g(r.lock);
    // The total covers the whole log whatever FROM is, so a client can pass it as the next FROM
    // and get only newer entries. With 5 entries, "log 3" gives total=5 and the entries at 3 and
    // 4; a FROM past the end gives the total alone.
    std::string s = "ok total=" + std::to_string(r.outputLog.size());
    for (std::size_t i = static_cast<std::size_t>(from); i < r.outputLog.size(); ++i) s += " " + r.outputLog[i];
    return s;
}

std::string verbClearLog(const Command&) {
    Reader& r = reader();
    std::lock_guard<std::mutex> g(r.lock);
    std::size_t n = r.outputLog.size();
    // Positions start again at 0, so a FROM remembered from before no longer fits.
    r.outputLog.clear();
    return "ok cleared=" + std::to_string(n);
}

std::string verbCounters(const Command&) {
    Reader& r = reader();
    std::lock_guard<std::mutex> g(r.lock);
    return countersLine(r);
}

std::string verbStatus(const Command&) {
    Reader& r = reader();
    std::lock_guard<std::mutex> g(r.lock);
    return statusLine(r);
}

std::string verbConfig(const Command&) {
    Reader& r = reader();
    std::lock_guard<std::mutex> g(r.lock);
    std::ostringstream s;
    // keyboard=2 reports keyboardOnly; otherwise the configured keyboard value is shown.
    s << "ok vendor=" << hex4(r.config.vendorId) << " product=" << hex4(r.config.productId)
      << " input-length=" << r.config.inputLength << " output-length=" << r.config.outputLength
      << " report-id=" << r.config.reportId << " keyboard=" << (r.config.keyboardOnly ? 2 : r.config.keyboard)
      << " descriptor=" << toHex(r.descriptor) << " transport=" << r.transport->name;
    return s.str();
}

// Plugged, speaking, writes released, nothing queued, logged or counted,
// no input report waiting, the default answers.
void resetLocked(Reader& r) {
    // Releasing writes is optional for a transport, whereas its reset is called below without a
    // test and has to be there.
    if (r.transport->releaseWrites != nullptr) r.transport->releaseWrites();
    plugLocked(r);
    r.silent = false;
    r.script.clear();
    r.outputLog.clear();
    r.counters = Counters{};
    r.transport->reset();
    r.initAnswer = defaultInitAnswer();
    r.discardAnswer = defaultDiscardAnswer();
    // Waiters need the caller's lock to recheck their figures, so they see the reset only when it
    // is finished.
    r.changed.notify_all();
}

std::string verbReset(const Command&) {
    {
        Reader& r = reader();
        std::lock_guard<std::mutex> g(r.lock);
        resetLocked(r);
    }
    return awaitNode() ? "ok reset" : "error reset, but no node appeared within 5 s";
}

// Blocks the calling thread, but wait_for gives the lock up while it sleeps, so other commands can
// run. "wait polls 3" returns once polls is 3 or more, and "wait queued =0 2000" once the queue is
// empty or two seconds have passed.
std::string verbWait(const Command& c) {
    const auto& w = c.words;
    if (w.size() < 3) return "error usage: wait COUNTER [=]VALUE [TIMEOUT_MS]";
    unsigned long long target = 0;
    unsigned ms = 0;
    // VALUE: at least that much; =VALUE: exactly that (for counts that fall).
    const bool exact = w[2][0] == '=';
    if (!parseUnsigned(w[2].substr(exact ? 1 : 0), ~0ull, target)) return "error bad value " + w[2];
    if (!parseWaitMs(w, 3, ms)) return "error bad timeout";
    Reader& r = reader();
    std::unique_lock<std::mutex> g(r.lock);
    std::uint64_t v = 0;
    // Looked up before waiting, so a misspelt name or a figure this transport lacks fails at once
    // and does not use up the timeout.
    if (!figure(r, w[1], v)) return isFigureName(w[1]) ? notAvailable(r) : "error unknown counter " + w[1];
    bool reached = r.changed.wait_for(g, std::chrono::milliseconds(ms), [&] {
        // Writes to the outer v, so the reply shows the value last tested, also after a timeout.
        figure(r, w[1], v);
        return (exact ? v == target : v >= target) || r.shuttingDown;
    });
    // Shutdown satisfies the predicate too, so it has to be ruled out before reached can mean
    // success.
    if (r.shuttingDown) return "error shutting down";
    return std::string(reached ? "ok " : "error timeout ") + w[1] + "=" + std::to_string(v);
}

// Every queued item answered and, where the transport can tell, every
// input report read.
std::string verbWaitDrained(const Command& c) {
    unsigned ms = 0;
    if (!parseWaitMs(c.words, 1, ms)) return "error usage: wait-drained [TIMEOUT_MS]";
    Reader& r = reader();
    std::unique_lock<std::mutex> g(r.lock);
    auto pending = [&r] {
        // Starts at 0 so that, for a transport without this figure, the queue alone decides.
        std::uint64_t v = 0;
        r.transport->figure("pending-reports", v);
        return v;
    };
    bool drained = r.changed.wait_for(g, std::chrono::milliseconds(ms),
                                      [&] { return (r.script.empty() && pending() == 0) || r.shuttingDown; });
    if (r.shuttingDown) return "error shutting down";
    if (drained) return "ok";
    return "error timeout queued=" + std::to_string(r.script.size()) + pendingReportsField(r);
}

// The handler runs on the thread that gave the command, before "ok bye" is returned. It must not
// call stopControlServer itself: on a client's thread that would make the thread join itself.
std::string verbQuit(const Command&) {
    if (g_quit) g_quit();
    return "ok bye";
}

// Declared early because makeVerbs needs its address, while its body reads the table that
// makeVerbs builds.
std::string verbHelp(const Command&);

struct Verb {
    const char* name;
    const char* usage;  // for help
    // A handler listed under two verbs tells them apart by Command::verb.
    std::string (*run)(const Command&);
};

// The dispatch table: each verb's name, its usage for help, and its handler.
std::vector<Verb> makeVerbs() {
    return {
        {"ping", "ping", verbPing},
        {"card", "card T1|T2|T3", verbCard},
        {"card-hex", "card-hex H1 [H2 [H3]]", verbCardHex},
        {"track4", "track4 a|b TEXT", verbTrack4},
        {"track4-hex", "track4-hex a|b HEX", verbTrack4},
        {"frame", "frame HEX... [reports=N] [fill=HH]", verbFrame},
        {"report-hex", "report-hex ID HEX...", verbReportHex},
        {"stream-report", "stream-report ID HEX...|off", verbStreamReport},
        {"nocard", "nocard [N]", verbNocard},
        {"clear-queue", "clear-queue", verbClearQueue},
        {"silent", "silent", verbSilent},
        {"speak", "speak", verbSilent},
        {"stall-writes", "stall-writes", verbStallWrites},
        {"release-writes", "release-writes", verbReleaseWrites},
        {"unplug", "unplug", verbUnplug},
        {"plug", "plug", verbPlug},
        {"node", "node", verbNode},
        {"init-answer", "init-answer HEX|default", verbAnswer},
        {"discard-answer", "discard-answer HEX|default", verbAnswer},
        {"log", "log [FROM]", verbLog},
        {"clear-log", "clear-log", verbClearLog},
        {"counters", "counters", verbCounters},
        {"status", "status", verbStatus},
        {"config", "config", verbConfig},
        {"reset", "reset", verbReset},
        {"wait", "wait COUNTER [=]VALUE [MS]", verbWait},
        {"wait-drained", "wait-drained [MS]", verbWaitDrained},
        {"quit", "quit", verbQuit},
        {"help", "help", verbHelp},
    };
}

// Built during static initialisation and const from then on, so client threads can search it
// without a lock.
const std::vector<Verb> g_verbs = makeVerbs();

std::string verbHelp(const Command&) {
    std::string s = "ok commands:";
    for (const Verb& v : g_verbs) s += std::string(&v == &g_verbs.front() ? " " : " | ") + v.usage;
    return s;
}

}  // namespace

void setQuitHandler(std::function<void()> handler) { g_quit = std::move(handler); }

// Several client threads may be in here at once. It works on its own copy of the line and takes no
// lock; each handler that uses the reader locks it for itself, so callers must not hold that lock.
std::string runControlCommand(const std::string& rawLine) {
    std::string line = rawLine;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') return "";
    line = line.substr(start);
    std::size_t space = line.find(' ');
    Command c;
    c.verb = line.substr(0, space);
    c.rest = space == std::string::npos ? "" : line.substr(space + 1);
    c.words = splitWords(line);
    for (const Verb& v : g_verbs) {
        if (c.verb == v.name) return v.run(c);
    }
    return "error unknown command " + c.verb + " (try help)";
}

}  // namespace emulator
