// The client side of the emulator's control channel (one command line out,
// one reply line back), shared by the emulator's own --send, the emulated
// tests and the benchmarks.
#pragma once

#include <string>

namespace emulator {

// Connects to the control socket at `path`: the socket's descriptor, or -1
// with errno set (ENAMETOOLONG when the path does not fit a socket address).
int connectControl(const std::string& path);

// Sends `command` and a newline, then reads the reply line into `reply`
// (without the newline), taking nothing past it from the socket. false when
// the socket failed or the emulator closed it. One exchange at a time per
// socket: callers that share one serialise their calls.
bool exchangeControl(int fd, const std::string& command, std::string& reply);

// Writes all of `s` to the socket, going on after signals; false when the
// socket failed or the peer closed it. The server writes its replies with it.
bool sendAll(int fd, const std::string& s);

// The command-line client: sends each command (or, with none, each line of
// stdin) to the socket and prints each reply. Returns 0 when all replies
// were "ok", 1 when one was not, 2 when the socket could not be reached.
int sendControlCommands(const std::string& path, int argc, char** argv);

}  // namespace emulator
