// Test side of the reader emulator's control socket: one connection per
// process, through the emulator's own client, and what the tests read from
// the replies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace emulated {

// The socket named by QUENDRAX_EMULATOR_CONTROL; false when the test does
// not run under run-with-reader.
bool emulatorPresent();

// Sends one command and returns the reply line ("ok ..." / "error ..."),
// or "error no connection".
std::string emulatorCommand(const std::string& line);

// The value of `name=` in a reply line; -1 when absent.
std::int64_t replyField(const std::string& reply, const std::string& name);

std::int64_t emulatorCounter(const std::string& name);

// The output reports received since index `from`, as hex.
std::vector<std::string> emulatorLog(std::size_t from = 0);

// Whether the emulator serves the reader as a uhid device (the kernel's
// hidraw node) rather than as the FUSE node.
bool onUhid();

// The node to open: the kernel numbers a uhid device's node anew at each
// plug-in, so there the emulator says which it is (empty while
// unplugged); the FUSE node stays where the runner put it.
std::string nodePath();

// The bytes of hex text.
std::vector<std::uint8_t> fromHex(const std::string& hex);
std::string toHex(const std::uint8_t* data, std::size_t size);

}  // namespace emulated
