/*
 * Sends text commands to the emulator over one connection, opened at the first command, and picks
 * values out of the replies. The counter, log and node helpers all go through emulatorCommand,
 * whose mutex guards the shared descriptor.
 */
#include "emulator_control.h"

#include <cstdlib>
#include <mutex>
#include <sstream>

#include "control_client.h"

namespace emulated {

namespace {

std::mutex g_lock;
int g_fd = -1;

const char* socketPath() { return std::getenv("QUENDRAX_EMULATOR_CONTROL"); }

}  // namespace

bool emulatorPresent() { return socketPath() != nullptr; }

std::string emulatorCommand(const std::string& line) {
    // Held across the whole exchange, so two threads cannot mix up their commands and replies on
    // the one connection.
    std::lock_guard<std::mutex> g(g_lock);
    if (g_fd < 0 && socketPath() != nullptr) g_fd = emulator::connectControl(socketPath());
    std::string reply;
    if (!emulator::exchangeControl(g_fd, line, reply)) return "error no connection";
    return reply;
}

std::int64_t replyField(const std::string& reply, const std::string& name) {
    std::istringstream in(reply);
    std::string word;
    while (in >> word) {
        // The match must start the word and include the '=', so "polls" does not pick up
        // "polls-raw=1". Base 0 also takes 0x values.
        if (word.rfind(name + "=", 0) == 0) return std::strtoll(word.c_str() + name.size() + 1, nullptr, 0);
    }
    return -1;
}

std::int64_t emulatorCounter(const std::string& name) { return replyField(emulatorCommand("counters"), name); }

std::vector<std::string> emulatorLog(std::size_t from) {
    std::istringstream in(emulatorCommand("log " + std::to_string(from)));
    std::vector<std::string> reports;
    std::string word;
    in >> word;  // ok
    in >> word;  // total=N
    while (in >> word) reports.push_back(word);
    return reports;
}

std::vector<std::uint8_t> fromHex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    // Stops before an unpaired last digit: "abc" gives the single byte 0xab.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string toHex(const std::uint8_t* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < size; ++i) {
        s.push_back(digits[data[i] >> 4]);
        s.push_back(digits[data[i] & 15]);
    }
    return s;
}

bool onUhid() { return emulatorCommand("config").find(" transport=uhid") != std::string::npos; }

std::string nodePath() {
    if (onUhid()) {
        const std::string reply = emulatorCommand("node");
        // "ok /dev/hidraw1" loses its first three characters and keeps the slash; "ok null" does
        // not match and gives an empty path.
        return reply.rfind("ok /", 0) == 0 ? reply.substr(3) : "";
    }
    const char* env = std::getenv("QUENDRAX_EMULATOR_NODE");
    return env != nullptr && *env != '\0' ? env : "/dev/hidraw0";
}

}  // namespace emulated
