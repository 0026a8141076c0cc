// The storage of queued records and of the current card: zero-filled
// blocks on pages kept out of core dumps, wiped when freed and used again.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/card_records.h"
#include "delivery/current_card.h"
#include "link/port/secure_memory.h"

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
