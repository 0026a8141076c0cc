// The pool behind allocateExcluded: blocks of a few fixed sizes carved
// from chunks of excluded pages, each freed block wiped and kept on a free
// list of its size. Chunks are marked once, when mapped, and never
// returned; so are the pool's lists (process-wide state the reader thread
// touches is never destroyed).
#include <mutex>

#include "link/port/secure_memory.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QUENDRAX_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define QUENDRAX_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define QUENDRAX_POISON(p, n) ((void)(p), (void)(n))
#define QUENDRAX_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace quendrax::port {
namespace {

constexpr std::size_t kAlign = 16;
constexpr std::size_t kChunkBytes = kExcludedChunkBytes;
constexpr int kSizeClasses = 8;  // distinct block sizes; the library needs three

struct FreeBlock {
    FreeBlock* next;
};

struct SizeClass {
    std::size_t blockBytes = 0;  // 0: unused
    FreeBlock* free = nullptr;
};

struct Pool {
    std::mutex lock;
    SizeClass classes[kSizeClasses];
    unsigned char* fresh = nullptr;  // the unused rest of the newest chunk
    std::size_t freshBytes = 0;
};

Pool& pool() {
    static Pool* const p = new Pool;
    return *p;
}

SizeClass* classFor(Pool& p, std::size_t blockBytes) {
    for (SizeClass& c : p.classes) {
        if (c.blockBytes == blockBytes) return &c;
        if (c.blockBytes == 0) {
            c.blockBytes = blockBytes;
            return &c;
        }
    }
    return nullptr;
}

}  // namespace

std::size_t excludedBlockBytes(std::size_t size) noexcept { return (size + kAlign - 1) / kAlign * kAlign; }

void* allocateExcluded(std::size_t size) noexcept {
    if (size == 0 || size > kLargestExcludedBlock) return nullptr;
    const std::size_t bytes = excludedBlockBytes(size);
    Pool& p = pool();
    std::lock_guard<std::mutex> hold(p.lock);
    SizeClass* c = classFor(p, bytes);
    if (c == nullptr) return nullptr;
    if (c->free != nullptr) {
        FreeBlock* block = c->free;
        QUENDRAX_UNPOISON(block, bytes);
        c->free = block->next;
        block->next = nullptr;  // the block is handed out zero-filled
        return block;
    }
    if (p.freshBytes < bytes) {
        // The rest of the old chunk is left unused: smaller than any block
        // asked for now, it would serve few.
        void* chunk = mapExcludedPages(kChunkBytes);
        if (chunk == nullptr) return nullptr;
        p.fresh = static_cast<unsigned char*>(chunk);
        p.freshBytes = kChunkBytes;
    }
    void* block = p.fresh;
    p.fresh += bytes;
    p.freshBytes -= bytes;
    return block;
}

void releaseExcluded(void* block, std::size_t size) noexcept {
    if (block == nullptr) return;
    const std::size_t bytes = excludedBlockBytes(size);
    secureWipe(block, bytes);
    Pool& p = pool();
    std::lock_guard<std::mutex> hold(p.lock);
    SizeClass* c = classFor(p, bytes);
    if (c == nullptr) return;  // cannot happen for a block this pool gave; kept out of use then
    auto* freed = static_cast<FreeBlock*>(block);
    freed->next = c->free;
    c->free = freed;
    QUENDRAX_POISON(freed, bytes);
}

}  // namespace quendrax::port
