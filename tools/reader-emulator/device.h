// The emulated reader: its configuration, the scripted answers, the open
// files of its hidraw node with their queues of input reports, parked
// requests, counters and the log of output reports. One process-wide
// instance, guarded by one mutex; the FUSE loop thread and the control
// threads both work on it.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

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
    std::size_t queueLimit = 4096;  // input reports kept per open file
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

struct Counters {
    std::uint64_t writes = 0;      // output reports received
    std::uint64_t inits = 0;
    std::uint64_t polls = 0;
    std::uint64_t pollsRaw = 0;    // polls asking for the raw layout
    std::uint64_t discards = 0;
    std::uint64_t unknown = 0;     // output reports that are no known command
    std::uint64_t items = 0;       // scripted items answered
    std::uint64_t noCards = 0;     // polls answered with no card
    std::uint64_t reads = 0;       // input reports read
    std::uint64_t opens = 0;
    std::uint64_t interrupted = 0; // parked requests ended by a signal
    std::uint64_t dropped = 0;     // input reports lost to a full queue
};

struct OpenFile {
    std::uint64_t generation = 0;  // the plug-in it was opened under
    std::deque<Bytes> reports;     // input reports as read() returns them
    fuse_pollhandle* pollHandle = nullptr;
};

struct ParkedRead {
    fuse_req_t req;
    std::uint64_t fh;
    std::size_t size;
};

struct StalledWrite {
    fuse_req_t req;
    std::uint64_t fh;
    Bytes report;
};

struct Device {
    std::mutex lock;
    std::condition_variable changed;  // any counter, queue or state changed

    Config config;
    Bytes descriptor;

    bool plugged = true;
    std::uint64_t generation = 1;  // files of older generations are dead
    bool silent = false;
    bool stallWrites = false;
    bool shuttingDown = false;

    std::deque<ScriptItem> script;
    Bytes initAnswer;
    Bytes discardAnswer;

    std::map<std::uint64_t, OpenFile> files;
    std::uint64_t nextFh = 1;
    std::list<ParkedRead> parkedReads;
    std::list<StalledWrite> stalledWrites;

    std::vector<std::string> outputLog;  // hex, in order of arrival
    Counters counters;
};

Device& device();

Bytes defaultInitAnswer();
Bytes defaultDiscardAnswer();

// Sets the configuration and builds the descriptor; before the mount.
void configureDevice(const Config& config);

// The FUSE low-level operations of the mount: a directory holding hidraw0.
const fuse_lowlevel_ops& hidrawNodeOps();

// All of these expect device().lock to be held.
void unplugLocked(Device& d);
void plugLocked(Device& d);
void releaseStalledWritesLocked(Device& d);
// Ends every parked request; the mount is going away.
void shutDownLocked(Device& d);
std::size_t pendingInputReportsLocked(const Device& d);
// Hands one input report of any collection to every open file at once:
// `reportId` first when the reports are numbered (it must be 0 when they
// are not), then `data` as given. false when that report cannot exist.
bool injectInputReportLocked(Device& d, unsigned reportId, const Bytes& data);

}  // namespace emulator
