// The emulated reader itself, whatever presents it to the host: its
// configuration and report descriptor, the scripted answers, the counters
// and the log of output reports, and what it does with one output report.
// One process-wide instance, guarded by one mutex that the transport's
// threads and the control threads share.
//
// The reader hands its input reports to a transport (the FUSE node or the
// uhid device), a table of functions chosen at start-up; the transport
// keeps everything that belongs to the host side (open files, queues,
// the device node).
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "descriptor.h"
#include "frames.h"

namespace emulator {

struct Config {
    std::uint32_t bustype = 0x03;  // BUS_USB
    std::uint16_t vendorId = 0x1209;
    std::uint16_t productId = 0x0001;
    unsigned inputLength = 65;   // counting the report-ID byte
    unsigned outputLength = 65;  // likewise
    unsigned reportId = 0;       // 0: no numbered reports
    bool keyboard = false;       // a boot keyboard collection before the vendor one
    bool keyboardOnly = false;   // the boot keyboard collection alone
    std::string name = "Emulated magnetic card reader";
    std::string phys = "emulator/input0";
};

// One answer to a poll, taken from the script in order.
struct ScriptItem {
    enum class Kind { Card, Track4, Frame, NoCard } kind = Kind::NoCard;
    std::array<Bytes, 3> tracks;  // Card
    char track4Kind = 'a';        // Track4
    Bytes data;                   // Track4 data, or the Frame's bytes as sent
    std::size_t reports = 0;      // Frame: at least this many reports
    std::uint8_t fill = 0;        // Frame: bytes after the given ones
};

// What the reader itself counts; the transport counts what the host does.
struct Counters {
    std::uint64_t writes = 0;  // output reports received
    std::uint64_t inits = 0;
    std::uint64_t polls = 0;
    std::uint64_t pollsRaw = 0;  // polls asking for the raw layout
    std::uint64_t discards = 0;
    std::uint64_t unknown = 0;  // output reports that are no known command
    std::uint64_t items = 0;    // scripted items answered
    std::uint64_t noCards = 0;  // polls answered with no card
};

// The host side of the reader. Every function but name is called with
// the reader's lock held; a null one is something this transport cannot
// do (the control command says so).
struct Transport {
    const char* name;
    // Input reports as the device sends them: the report-ID byte first
    // only when the reports are numbered.
    void (*deliver)(const std::vector<Bytes>& reports);
    void (*unplug)();
    void (*plug)();
    // Drops the input reports not yet read and zeroes the transport's
    // own figures (the reader's counters are reset by the caller).
    void (*reset)();
    // A figure the control commands show by name (counters and state such
    // as "open" or "pending-reports"); false when this transport has none
    // by that name.
    bool (*figure)(const std::string& name, std::uint64_t& value);
    // The device node the host opens, "" while there is none.
    std::string (*nodePath)();
    // Writes block until released (nullptr: not available).
    void (*stallWrites)();
    std::size_t (*releaseWrites)();
    // While `report` is not empty, a file with nothing queued reads it
    // again and again, as from a collection that streams without pause;
    // empty ends that (nullptr: not available).
    void (*streamReport)(const Bytes& report);
    // Ends every pending request; the process is going away.
    void (*shutDown)();
};

struct Reader {
    std::mutex lock;
    std::condition_variable changed;  // any counter, queue or state changed

    Config config;
    DescriptorShape shape;
    Bytes descriptor;
    const Transport* transport = nullptr;

    bool plugged = true;
    std::uint64_t plugIns = 1;  // this plug-in's number, in the uniq string
    bool silent = false;
    bool shuttingDown = false;

    std::deque<ScriptItem> script;
    Bytes initAnswer;
    Bytes discardAnswer;

    std::vector<std::string> outputLog;  // hex, in order of arrival
    Counters counters;
};

Reader& reader();

Bytes defaultInitAnswer();
Bytes defaultDiscardAnswer();

// Sets the configuration and the transport and builds the descriptor;
// before anything is served.
void configureReader(const Config& config, const Transport& transport);

// All of these expect reader().lock to be held.

// One output report as the device receives it: byte 0 is the report ID
// (0 when the reports are not numbered), the command frame follows. Logs
// and counts it and hands the answer, if any, to the transport.
void receiveOutputReportLocked(Reader& r, const Bytes& report);
// Builds one input report of any collection as the device would send it:
// `reportId` first when the reports are numbered (it must be 0 when they
// are not), then `data`. false when that report cannot exist.
bool makeInputReportLocked(const Reader& r, unsigned reportId, const Bytes& data, Bytes& report);
// The uniq string of this plug-in (HIDIOCGRAWUNIQ): names this process
// and plug-in, so that the emulator can tell its own node from others.
std::string uniqLocked(const Reader& r);
void unplugLocked(Reader& r);
void plugLocked(Reader& r);

// Without the lock: waits (at most 5 s) until a plugged-in device has its
// node, as the kernel adds a uhid device's hidraw node a moment after the
// request. false when none came.
bool awaitNode();

}  // namespace emulator
