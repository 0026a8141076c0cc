// Round trips through the emulated reader's node, on whichever transport
// run-with-reader started: write the init command, read its answer, and
// print the median and 90th percentile of N such trips (default 2000,
// after 50 unmeasured ones). No library code: only the node.
//   run-with-reader [--transport uhid] -- bench_node_round_trip [N]
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One init command and its one-report answer; false on any failure.
bool roundTrip(int fd) {
    unsigned char out[65] = {0x00, 0x00, 0x02, 0x31, 0x01};
    if (::write(fd, out, sizeof out) != static_cast<ssize_t>(sizeof out)) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 3000) != 1) return false;
    unsigned char in[256];
    return ::read(fd, in, sizeof in) > 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* node = std::getenv("QUENDRAX_EMULATOR_NODE");
    if (node == nullptr) node = "/dev/hidraw0";
    const int trips = argc > 1 ? std::atoi(argv[1]) : 2000;
    int fd = ::open(node, O_RDWR | O_CLOEXEC);
    if (fd < 0 || trips < 1) {
        std::fprintf(stderr, "bench_node_round_trip: cannot open %s: %s\n", node, std::strerror(errno));
        return 1;
    }
    for (int i = 0; i < 50; ++i) {
        if (!roundTrip(fd)) return 1;
    }
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(trips));
    for (int i = 0; i < trips; ++i) {
        const auto t0 = Clock::now();
        if (!roundTrip(fd)) {
            std::fprintf(stderr, "bench_node_round_trip: trip %d failed\n", i);
            return 1;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    std::printf("node round trip (write, answer, read) on %s: %d trips, median %.1f us, p90 %.1f us\n", node, trips,
                us[us.size() / 2], us[us.size() * 9 / 10]);
    ::close(fd);
    return 0;
}
