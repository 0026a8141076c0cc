/*
 * Looks up named numbers from a reader and its transport and formats them as one-line replies. A
 * lookup tries the reader's own fields first and passes the name on to the transport when none of
 * them matches. The two name tables fix which figures each reply can show and in what order, and
 * they also decide whether a name counts as known at all.
 */
#include "control_figures.h"

namespace emulator {

namespace {

// The names counters and status show, in their order. The reader knows
// some; the transport the rest, or not (then the name is left out).
const char* const kCounterNames[] = {"writes", "inits",    "polls", "polls-raw", "discards",    "unknown",
                                     "items",  "no-cards", "reads", "opens",     "interrupted", "dropped"};
const char* const kStatusNames[] = {"plugged", "silent", "stall-writes", "queued",
                                    "open",    "parked", "stalled",      "pending-reports"};

// Leaves v untouched when it returns false, so the transport's lookup can still fill it. The flags
// come out as 0 or 1.
bool readerFigure(const Reader& r, const std::string& name, std::uint64_t& v) {
    const Counters& c = r.counters;
    if (name == "writes") v = c.writes;
    else if (name == "inits") v = c.inits;
    else if (name == "polls") v = c.polls;
    else if (name == "polls-raw") v = c.pollsRaw;
    else if (name == "discards") v = c.discards;
    else if (name == "unknown") v = c.unknown;
    else if (name == "items") v = c.items;
    else if (name == "no-cards") v = c.noCards;
    else if (name == "plugged") v = r.plugged;
    else if (name == "silent") v = r.silent;
    else if (name == "queued") v = r.script.size();
    else return false;
    return true;
}

template <std::size_t N>
std::string figuresLine(const Reader& r, const char* const (&names)[N]) {
    std::string s = "ok";
    for (const char* n : names) {
        std::uint64_t v = 0;
        // With writes at 3 and inits at 0 the line begins "ok writes=3 inits=0"; a name that
        // neither side knows adds nothing, not even a zero.
        if (figure(r, n, v)) s += std::string(" ") + n + "=" + std::to_string(v);
    }
    return s;
}

}  // namespace

bool figure(const Reader& r, const std::string& name, std::uint64_t& v) {
    return readerFigure(r, name, v) || r.transport->figure(name, v);
}

bool isFigureName(const std::string& name) {
    for (const char* n : kCounterNames) {
        if (name == n) return true;
    }
    for (const char* n : kStatusNames) {
        if (name == n) return true;
    }
    return false;
}

std::string countersLine(const Reader& r) { return figuresLine(r, kCounterNames); }

std::string statusLine(const Reader& r) { return figuresLine(r, kStatusNames); }

std::string pendingReportsField(const Reader& r) {
    std::uint64_t v = 0;
    return r.transport->figure("pending-reports", v) ? " pending-reports=" + std::to_string(v) : "";
}

}  // namespace emulator
