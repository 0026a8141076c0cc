// The emulator's command line, parsed into one struct before anything is
// served.
#pragma once

#include <cstddef>
#include <string>

#include "reader.h"

namespace emulator {

inline constexpr int kExitUsage = 2;
inline constexpr int kExitMount = 3;    // FUSE cannot be mounted, or /dev/uhid cannot be used
inline constexpr int kExitControl = 4;  // the control socket cannot be made

enum class TransportKind { Fuse, Uhid };

struct Options {
    TransportKind transport = TransportKind::Fuse;
    Config reader;
    std::size_t queueLimit = 63;  // FUSE: input reports kept per open file, as hidraw keeps
    std::string mountDir;         // FUSE
    std::string controlPath;
    std::string scriptPath;
    std::string readyFile;
    bool allowOther = false;
    bool dieWithParent = false;
    bool debug = false;
};

// Fills `options` from the command line. Returns -1 to go on serving, or
// the exit status to end with at once (0 after --help, kExitUsage after a
// message on stderr).
int parseOptions(int argc, char** argv, Options& options);

}  // namespace emulator
