// The FUSE transport: a directory holding one file, hidraw0, that behaves
// like the reader's hidraw node (libfuse3 low-level API). It keeps the
// host side of the node: the open files with their queues of input
// reports, parked reads, poll handles and stalled writes, all under the
// reader's lock.
#pragma once

#include <cstddef>
#include <string>

#include "options.h"
#include "reader.h"

namespace emulator {

// The transport table the reader is configured with; `queueLimit` input
// reports are kept per open file.
const Transport& fuseTransport(std::size_t queueLimit);

// Mounts the node on options.mountDir and serves it on this thread until
// `quit` or a termination signal. `startServing` runs once the mount
// exists; false from it ends the run with kExitControl. Returns the exit
// status.
int serveFuseNode(const Options& options, bool (*startServing)(const Options&));

}  // namespace emulator
