// The benchmarks' side of the reader emulator's control socket (set by
// run-with-reader in QUENDRAX_EMULATOR_CONTROL): one command line out, one
// reply line back.
#pragma once

#include <string>

namespace quendrax::bench {

class EmulatorLink {
public:
    // Connects to the socket named by QUENDRAX_EMULATOR_CONTROL; ok() is
    // false when there is none or it cannot be reached.
    EmulatorLink();
    ~EmulatorLink();
    EmulatorLink(const EmulatorLink&) = delete;
    EmulatorLink& operator=(const EmulatorLink&) = delete;

    bool ok() const { return fd_ >= 0; }
    // The reply line, or "" when the socket failed.
    std::string send(const std::string& command);
    // The number after "name=" in a reply, or -1.
    static long field(const std::string& reply, const std::string& name);

private:
    int fd_ = -1;
    std::string pending_;
};

}  // namespace quendrax::bench
