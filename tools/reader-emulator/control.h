// The control channel: one text command per line, one reply line per
// command ("ok ..." or "error ..."), over a Unix stream socket. The same
// commands can come from a script file at start-up. The client side is
// client/control_client.h.
#pragma once

#include <functional>
#include <string>

namespace emulator {

// Runs one command line against the device and returns its reply line
// (without the newline). Blank lines and lines starting with '#' give "".
std::string runControlCommand(const std::string& line);

// What `quit` does; set by main before the control server starts.
void setQuitHandler(std::function<void()> handler);

// Listens on `path` (a stale socket there is replaced) and serves each
// client on its own thread. false, with a message on stderr, when the
// socket cannot be made.
bool startControlServer(const std::string& path);
// Wakes and joins every control thread and removes the socket.
void stopControlServer();

}  // namespace emulator
