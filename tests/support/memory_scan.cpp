// Counts the copies of byte strings in another process's memory (every
// readable mapping of /proc/PID/maps, read through /proc/PID/mem) or in a
// file (a core dump). The strings come XOR-ed with a key, so that the
// process under test never has to hold them plain to hand them over:
//
//   memory-scan --pid PID|--file PATH XORHEX:KEYHEX...
//
// prints one line per string: its count (with MEMORY_SCAN_WHERE set, also
// the address of each copy on stderr). Exit 0, or 2 when the memory or
// the file could not be read at all.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

bool fromHex(const std::string& hex, Bytes& out) {
    if (hex.size() % 2 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        if (std::sscanf(hex.c_str() + i, "%2x", &value) != 1) return false;
        out.push_back(static_cast<unsigned char>(value));
    }
    return true;
}

struct Range {
    std::uint64_t begin;
    std::uint64_t end;
};

// The readable mappings, without those that cannot be read through mem.
std::vector<Range> readableMappings(const std::string& pid) {
    std::vector<Range> ranges;
    std::ifstream maps("/proc/" + pid + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string span, perms, offset, device, inode, path;
        fields >> span >> perms >> offset >> device >> inode;
        std::getline(fields, path);
        if (perms.empty() || perms[0] != 'r') continue;
        if (path.find("[vvar") != std::string::npos || path.find("[vsyscall]") != std::string::npos) continue;
        const std::size_t dash = span.find('-');
        if (dash == std::string::npos) continue;
        ranges.push_back(
            {std::stoull(span.substr(0, dash), nullptr, 16), std::stoull(span.substr(dash + 1), nullptr, 16)});
    }
    return ranges;
}

// Reads [begin, end) of `fd` in chunks that overlap by the longest needle,
// counting every position at which each needle starts.
void countIn(int fd, std::uint64_t begin, std::uint64_t end, const std::vector<Bytes>& needles,
             std::vector<std::uint64_t>& counts, std::size_t longest) {
    constexpr std::size_t kChunk = 1 << 20;
    std::vector<unsigned char> buffer(kChunk + longest);
    std::size_t carried = 0;  // bytes kept from the previous chunk
    for (std::uint64_t at = begin; at < end;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, end - at));
        const ssize_t n = pread(fd, buffer.data() + carried, want, static_cast<off_t>(at));
        if (n <= 0) {
            // An unreadable page (a guard, a hole): go on past it.
            at += 4096 - (at % 4096);
            carried = 0;
            continue;
        }
        const std::size_t have = carried + static_cast<std::size_t>(n);
        for (std::size_t i = 0; i < needles.size(); ++i) {
            const Bytes& needle = needles[i];
            // A match wholly inside the carried bytes was counted last time.
            std::size_t from = carried >= needle.size() ? carried - needle.size() + 1 : 0;
            while (from + needle.size() <= have) {
                const void* hit = memmem(buffer.data() + from, have - from, needle.data(), needle.size());
                if (hit == nullptr) break;
                ++counts[i];
                if (std::getenv("MEMORY_SCAN_WHERE") != nullptr)
                    std::fprintf(stderr, "string %zu at %#llx\n", i,
                                 static_cast<unsigned long long>(
                                     at - carried + (static_cast<const unsigned char*>(hit) - buffer.data())));
                from = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - buffer.data()) + 1;
            }
        }
        carried = std::min(have, longest > 0 ? longest - 1 : 0);
        std::memmove(buffer.data(), buffer.data() + have - carried, carried);
        at += static_cast<std::uint64_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || (std::strcmp(argv[1], "--pid") != 0 && std::strcmp(argv[1], "--file") != 0)) {
        std::fprintf(stderr, "usage: memory-scan --pid PID|--file PATH XORHEX:KEYHEX...\n");
        return 2;
    }
    const bool live = std::strcmp(argv[1], "--pid") == 0;
    std::vector<Bytes> needles;
    std::size_t longest = 0;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        const std::size_t colon = arg.find(':');
        Bytes xored, key;
        if (colon == std::string::npos || !fromHex(arg.substr(0, colon), xored) ||
            !fromHex(arg.substr(colon + 1), key) || key.size() != xored.size() || key.empty()) {
            std::fprintf(stderr, "memory-scan: bad string %s\n", argv[i]);
            return 2;
        }
        for (std::size_t j = 0; j < xored.size(); ++j) xored[j] ^= key[j];
        longest = std::max(longest, xored.size());
        needles.push_back(std::move(xored));
    }

    const std::string target = live ? "/proc/" + std::string(argv[2]) + "/mem" : argv[2];
    const int fd = open(target.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(target.c_str());
        return 2;
    }
    std::vector<std::uint64_t> counts(needles.size(), 0);
    if (live) {
        const std::vector<Range> ranges = readableMappings(argv[2]);
        if (ranges.empty()) {
            std::fprintf(stderr, "memory-scan: no readable mapping in /proc/%s/maps\n", argv[2]);
            return 2;
        }
        for (const Range& r : ranges) countIn(fd, r.begin, r.end, needles, counts, longest);
    } else {
        const off_t size = lseek(fd, 0, SEEK_END);
        countIn(fd, 0, static_cast<std::uint64_t>(size < 0 ? 0 : size), needles, counts, longest);
    }
    close(fd);
    // The needles are this program's own plain copies: gone with it.
    for (std::uint64_t c : counts) std::printf("%llu\n", static_cast<unsigned long long>(c));
    return 0;
}
