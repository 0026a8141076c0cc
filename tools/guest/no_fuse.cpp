// The reader emulator for the arm64 guest is built with its uhid transport
// alone (no libfuse3 for arm64 here): these stand in for the FUSE
// transport, which then refuses to start.
#include <iostream>

#include "fuse_node.h"
#include "uhid_device.h"

namespace emulator {

const Transport& fuseTransport(std::size_t) { return uhidTransport(); }

int serveFuseNode(const Options&, bool (*)(const Options&)) {
    std::cerr << "reader-emulator: this build has no FUSE transport (use --transport uhid)\n";
    return kExitMount;
}

}  // namespace emulator
