/*
 * Serves excluded blocks from calloc and free, after looking in a table of failures still to be
 * used up, keyed by exact size and guarded by one mutex. The scripting calls fill and read that
 * table, and each refused allocation takes one off. Page mapping and locking refuse every request.
 * A block has to be released with the size it was allocated with, because the length of the wipe
 * is worked out from it.
 */
#include "tests/fake_port/fake_secure_memory.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "port/secure_memory.h"

namespace quendrax {
namespace {

struct Failures {
    std::mutex lock;
    std::map<std::size_t, int> left;
};

Failures& failures() {
    static Failures* const f = new Failures;
    return *f;
}

bool failThisOne(std::size_t size) {
    Failures& f = failures();
    std::lock_guard<std::mutex> hold(f.lock);
    auto it = f.left.find(size);
    if (it == f.left.end() || it->second == 0) return false;
    --it->second;
    return true;
}

}  // namespace

void fake::failExcludedAllocations(std::size_t size, int count) {
    Failures& f = failures();
    std::lock_guard<std::mutex> hold(f.lock);
    f.left[size] = count;
}

int fake::excludedFailuresLeft(std::size_t size) {
    Failures& f = failures();
    std::lock_guard<std::mutex> hold(f.lock);
    auto it = f.left.find(size);
    return it == f.left.end() ? 0 : it->second;
}

namespace port {

void secureWipe(void* data, std::size_t size) noexcept {
    auto* p = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; data != nullptr && i < size; ++i) p[i] = 0;
}

// Rounds up to a multiple of 16: 1 and 16 give 16, 17 gives 32. Allocation and release share it,
// so the wipe covers the padding too.
std::size_t excludedBlockBytes(std::size_t size) noexcept { return (size + 15) / 16 * 16; }

void* allocateExcluded(std::size_t size) noexcept {
    // Sizes refused by the first two tests never reach failThisOne, so they use up no scripted
    // failure.
    if (size == 0 || size > kLargestExcludedBlock || failThisOne(size)) return nullptr;
    return std::calloc(1, excludedBlockBytes(size));
}

void releaseExcluded(void* block, std::size_t size) noexcept {
    if (block == nullptr) return;
    secureWipe(block, excludedBlockBytes(size));
    std::free(block);
}

void releaseExcludedPool() noexcept {}

void* mapExcludedPages(std::size_t, bool, bool& locked) noexcept {
    locked = false;
    return nullptr;
}
bool lockExcludedPages(void*, std::size_t) noexcept { return false; }
void unmapExcludedPages(void*, std::size_t, bool) noexcept {}
void excludedPagesReleased() noexcept {}

}  // namespace port
}  // namespace quendrax
