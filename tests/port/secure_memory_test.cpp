// The storage of queued records and of the current card: zero-filled
// blocks on pages kept out of core dumps, wiped when freed and used again;
// a burst's pages handed back once emptied; locked against swap up to the
// pool's bound, and cards kept all the same where the system refuses.
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "acquisition/card_queue.h"
#include "common/card_records.h"
#include "common/reader_settings.h"
#include "delivery/current_card.h"
#include "port/secure_memory.h"

namespace quendrax {
namespace {

// The VmFlags of the mapping of /proc/self/smaps that holds `address`.
std::string vmFlagsOf(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t begin = 0, end = 0;
        char dash = 0;
        std::istringstream range(line);
        if (range >> std::hex >> begin >> dash >> end && dash == '-' && line.find(' ') != std::string::npos &&
            line.find(':') > line.find(' ')) {
            inside = begin <= at && at < end;
            continue;
        }
        if (inside && line.rfind("VmFlags:", 0) == 0) return line;
    }
    return "";
}

// What the pool's pages (the "dd" mappings) hold, in kB, from smaps.
struct ExcludedFigures {
    long sizeKb = 0;
    long lockedKb = 0;
};

ExcludedFigures excludedFigures() {
    ExcludedFigures f;
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    long size = 0, locked = 0;
    while (std::getline(smaps, line)) {
        if (line.rfind("Size:", 0) == 0) size = std::stol(line.substr(5));
        if (line.rfind("Locked:", 0) == 0) locked = std::stol(line.substr(7));
        if (line.rfind("VmFlags:", 0) == 0 && line.find(" dd") != std::string::npos) {
            f.sizeKb += size;
            f.lockedKb += locked;
        }
    }
    return f;
}

// The sanitizers' runtimes make mlock a no-op.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kLocksForReal = false;
#else
constexpr bool kLocksForReal = true;
#endif

constexpr long kChunkKb = static_cast<long>(port::kExcludedChunkBytes / 1024);

bool allZero(const void* p, std::size_t n) {
    const auto* bytes = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

TEST(SecureMemory, RecordsAndTheCurrentCardLiveOnPagesLeftOutOfCoreDumps) {
    auto card = std::make_unique<CardRecord>();
    std::unique_ptr<Track4Record> track4(new (std::nothrow) Track4Record());
    ASSERT_NE(track4, nullptr);
    std::lock_guard<CardLock> lock(cardLock());
    const void* current = &currentCardLocked();
    for (const void* p : {static_cast<const void*>(card.get()), static_cast<const void*>(track4.get()), current}) {
        const std::string flags = vmFlagsOf(p);
        ASSERT_FALSE(flags.empty()) << "no mapping found in /proc/self/smaps";
        EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
    }
    // The heap is not: the check above can tell the two apart.
    std::vector<unsigned char> heap(4096);
    EXPECT_EQ(vmFlagsOf(heap.data()).find(" dd"), std::string::npos);
}

TEST(SecureMemory, AFreedBlockIsWipedAndHandedOutAgainZeroFilled) {
    constexpr std::size_t kSize = sizeof(CardRecord);
    auto* block = static_cast<unsigned char*>(port::allocateExcluded(kSize));
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(allZero(block, kSize));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
    std::memset(block, 0x5A, kSize);
    port::releaseExcluded(block, kSize);
#if !defined(__SANITIZE_ADDRESS__)  // there the freed block is poisoned
    // The pool keeps its free list in the first word; the rest is wiped.
    EXPECT_TRUE(allZero(block + sizeof(void*), kSize - sizeof(void*)));
#endif
    auto* again = static_cast<unsigned char*>(port::allocateExcluded(kSize));
    EXPECT_EQ(again, block);  // the same size reuses the freed block
    EXPECT_TRUE(allZero(again, kSize));
    port::releaseExcluded(again, kSize);
}

TEST(SecureMemory, BlocksOfDifferentSizesNeitherOverlapNorMix) {
    std::vector<std::pair<unsigned char*, std::size_t>> blocks;
    for (std::size_t size : {sizeof(CardRecord), sizeof(Track4Record), std::size_t{1}, std::size_t{4000}}) {
        for (int i = 0; i < 40; ++i) {  // several chunks' worth for the large size
            auto* p = static_cast<unsigned char*>(port::allocateExcluded(size));
            ASSERT_NE(p, nullptr) << size;
            std::memset(p, static_cast<int>(blocks.size() % 251) + 1, size);
            blocks.emplace_back(p, size);
        }
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const unsigned char want = static_cast<unsigned char>(i % 251 + 1);
        for (std::size_t j = 0; j < blocks[i].second; ++j) ASSERT_EQ(blocks[i].first[j], want) << i;
    }
    for (auto& b : blocks) port::releaseExcluded(b.first, b.second);
}

TEST(SecureMemory, SizesThePoolDoesNotServeGiveNull) {
    EXPECT_EQ(port::allocateExcluded(0), nullptr);
    EXPECT_EQ(port::allocateExcluded(port::kLargestExcludedBlock + 1), nullptr);
    port::releaseExcluded(nullptr, 16);  // does nothing
    port::secureWipe(nullptr, 16);
}

// Whether the page at `address` is mapped (mincore fails on one that is not).
bool pageMapped(std::uintptr_t address) {
    unsigned char resident = 0;
    return mincore(reinterpret_cast<void*>(address), 1, &resident) == 0;
}

// A burst of records (some 90 chunks' worth) costs its pages only while
// it lasts: emptied chunks go back to the system beyond the spares, and no
// more than the bound is ever locked.
TEST(SecureMemory, ABurstsPagesGoBackOnceEmptiedAndTheLockIsBounded) {
    constexpr std::size_t kSize = sizeof(CardRecord);
    std::vector<void*> blocks;
    std::set<std::uintptr_t> chunks;
    for (int i = 0; i < 7000; ++i) {
        void* p = port::allocateExcluded(kSize);
        ASSERT_NE(p, nullptr);
        std::memset(p, 0x33, kSize);
        blocks.push_back(p);
        chunks.insert(reinterpret_cast<std::uintptr_t>(p) & ~(std::uintptr_t{port::kExcludedChunkBytes} - 1));
    }
    ASSERT_GE(chunks.size(), 7000 * kSize / port::kExcludedChunkBytes);
    if (kLocksForReal) {
        EXPECT_LE(excludedFigures().lockedKb, port::kLockedChunks * kChunkKb) << "locked beyond the bound";
    }
    // Half of them freed in the order they were queued, half at random.
    for (std::size_t i = 0; i < blocks.size() / 2; ++i) port::releaseExcluded(blocks[i], kSize);
    for (std::size_t i = blocks.size() / 2, j = blocks.size() - 1; i < j; ++i, --j) {
        port::releaseExcluded(blocks[i], kSize);
        port::releaseExcluded(blocks[j], kSize);
    }
    if (blocks.size() % 2 != 0) port::releaseExcluded(blocks[blocks.size() / 2 + blocks.size() / 4], kSize);
    std::size_t kept = 0;
    for (std::uintptr_t chunk : chunks) kept += pageMapped(chunk) ? 1 : 0;
    // The spares, and a chunk that earlier blocks still share.
    EXPECT_LE(kept, static_cast<std::size_t>(port::kSpareChunks) + 1) << "the burst's pages were kept";
    // The spares serve the next burst, zero-filled.
    auto* again = static_cast<unsigned char*>(port::allocateExcluded(kSize));
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(allZero(again, kSize));
    port::releaseExcluded(again, kSize);
}

// Where the limit allows, the pool's pages are locked against swap.
TEST(SecureMemory, ThePoolsPagesAreLockedWhereTheLimitAllows) {
    if (!kLocksForReal) GTEST_SKIP() << "the sanitizer's runtime makes mlock a no-op";
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &limit), 0);
    if (geteuid() != 0 && limit.rlim_cur < 2 * port::kExcludedChunkBytes) {
        GTEST_SKIP() << "RLIMIT_MEMLOCK leaves no room for a chunk";
    }
    void* p = port::allocateExcluded(sizeof(CardRecord));
    ASSERT_NE(p, nullptr);
    EXPECT_GE(excludedFigures().lockedKb, kChunkKb);
    port::releaseExcluded(p, sizeof(CardRecord));
}

// Cards queued and taken in a child whose lock the system refuses
// (RLIMIT_MEMLOCK 0, without CAP_IPC_LOCK, which would bypass it): every
// card arrives whole, on pages left out of dumps all the same.
TEST(SecureMemory, ARefusedLockLosesNoCard) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only what a child may call: plain checks, then _exit with a code
        // that names the step that went wrong.
        // Root's uids all leaving 0 drop its capabilities; smaps stays
        // readable to the new owner once the process is dumpable again.
        if (geteuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) _exit(10);
        if (prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) _exit(10);
        const rlimit zero{0, 0};
        if (setrlimit(RLIMIT_MEMLOCK, &zero) != 0) _exit(11);
        clearInput();
        setTransmitSentinels(1);
        constexpr int kCards = 3000;  // beyond the bound of locked chunks too
        for (int i = 0; i < kCards; ++i) {
            std::unique_ptr<CardRecord> record(new (std::nothrow) CardRecord());
            if (!record) _exit(12);
            record->tracks[1].length = 4;
            std::memcpy(record->tracks[1].data, &i, sizeof i);
            if (!appendCard(std::move(record))) _exit(13);
        }
        const ExcludedFigures f = excludedFigures();
        if (kLocksForReal && f.lockedKb != 0) _exit(14);  // the lock was refused, so nothing is locked
        if (f.sizeKb < kCards * static_cast<long>(sizeof(CardRecord)) / 1024) _exit(15);
        for (int i = 0; i < kCards; ++i) {
            getNewCard();
            std::lock_guard<CardLock> lock(cardLock());
            const TrackSlot& t = currentCardLocked().tracks[1];
            int got = -1;
            if (t.length != 4) _exit(16);
            std::memcpy(&got, t.data, sizeof got);
            if (got != i) _exit(17);
        }
        _exit(cardQueueSize() == 0 ? 0 : 18);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SecureMemory, WipeOnExitClearsOnEveryWayOut) {
    unsigned char buffer[64];
    auto fill = [&](bool early) {
        port::WipeOnExit wipe(buffer, sizeof buffer);
        std::memset(buffer, 0x77, sizeof buffer);
        if (early) return;
        buffer[0] = 1;
    };
    for (bool early : {true, false}) {
        fill(early);
        EXPECT_TRUE(allZero(buffer, sizeof buffer)) << early;
    }
}

}  // namespace
}  // namespace quendrax
