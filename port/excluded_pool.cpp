// The pool behind allocateExcluded: blocks of a few fixed sizes carved
// from chunks of excluded pages, one size per chunk. A chunk starts with
// its header (the chunk is aligned to its size, so a block finds its chunk
// by masking its address); a freed block is wiped and kept on its chunk's
// free list. A chunk whose last block is freed is wiped whole and kept as
// a spare while there are fewer than kSpareChunks, otherwise unlocked and
// handed back to the system: a burst of queued cards costs its memory only
// while the cards wait. At most kLockedChunks chunks are locked at once;
// a chunk mapped beyond that is excluded from dumps all the same, and is
// locked when a locked chunk goes. The pool's lists and lock are never
// destroyed (process-wide state the reader thread touches); the chunks go
// at the library's unload (releaseExcludedPool).
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

#include "port/secure_memory.h"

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

struct SizeClass;

// The header at the start of each chunk.
struct Chunk {
    Chunk* next = nullptr;  // in the pool's list of every chunk
    Chunk* prev = nullptr;
    Chunk* nextWithRoom = nullptr;  // in its class's list of chunks with a block to give
    Chunk* prevWithRoom = nullptr;
    bool hasRoom = false;  // on that list
    bool locked = false;
    SizeClass* owner = nullptr;  // null: a spare
    FreeBlock* free = nullptr;
    std::size_t freshOffset = 0;  // where the never-used rest begins
    std::size_t live = 0;         // blocks handed out
};

constexpr std::size_t kHeaderBytes = (sizeof(Chunk) + kAlign - 1) / kAlign * kAlign;

struct SizeClass {
    std::size_t blockBytes = 0;  // 0: unused
    Chunk* withRoom = nullptr;
};

struct Pool {
    std::mutex lock;
    SizeClass classes[kSizeClasses];
    Chunk* chunks = nullptr;  // every chunk mapped, spares among them
    Chunk* spares = nullptr;  // linked through nextWithRoom
    int spareCount = 0;
    int lockedCount = 0;
    bool released = false;  // the library is being unloaded: no more blocks
};

// Set once the pool exists, so that an unload of a library that never
// used it makes none.
std::atomic<bool> gPoolMade{false};

Pool& pool() {
    static Pool* const p = [] {
        Pool* made = new Pool;
        gPoolMade.store(true);
        return made;
    }();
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

Chunk* chunkOf(void* block) {
    return reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(block) & ~(std::uintptr_t{kChunkBytes} - 1));
}

void addRoom(SizeClass& c, Chunk* chunk) {
    if (chunk->hasRoom) return;
    chunk->hasRoom = true;
    chunk->prevWithRoom = nullptr;
    chunk->nextWithRoom = c.withRoom;
    if (c.withRoom != nullptr) c.withRoom->prevWithRoom = chunk;
    c.withRoom = chunk;
}

void removeRoom(SizeClass& c, Chunk* chunk) {
    if (!chunk->hasRoom) return;
    chunk->hasRoom = false;
    if (chunk->prevWithRoom != nullptr) chunk->prevWithRoom->nextWithRoom = chunk->nextWithRoom;
    if (chunk->nextWithRoom != nullptr) chunk->nextWithRoom->prevWithRoom = chunk->prevWithRoom;
    if (c.withRoom == chunk) c.withRoom = chunk->nextWithRoom;
    chunk->nextWithRoom = chunk->prevWithRoom = nullptr;
}

void unlinkChunk(Pool& p, Chunk* chunk) {
    if (chunk->prev != nullptr) chunk->prev->next = chunk->next;
    if (chunk->next != nullptr) chunk->next->prev = chunk->prev;
    if (p.chunks == chunk) p.chunks = chunk->next;
}

// A chunk with its header written; its blocks zero-filled.
Chunk* startChunk(void* pages, bool locked) {
    auto* chunk = new (pages) Chunk;
    chunk->locked = locked;
    chunk->freshOffset = kHeaderBytes;
    return chunk;
}

Chunk* newChunk(Pool& p) {
    if (p.spares != nullptr) {
        Chunk* spare = p.spares;
        p.spares = spare->nextWithRoom;
        --p.spareCount;
        Chunk* const next = spare->next;
        Chunk* const prev = spare->prev;
        const bool locked = spare->locked;
        Chunk* chunk = startChunk(spare, locked);  // the rest was wiped when it emptied
        chunk->next = next;
        chunk->prev = prev;
        return chunk;
    }
    bool locked = false;
    void* pages = mapExcludedPages(kChunkBytes, p.lockedCount < kLockedChunks, locked);
    if (pages == nullptr) return nullptr;
    if (locked) ++p.lockedCount;
    Chunk* chunk = startChunk(pages, locked);
    chunk->next = p.chunks;
    if (p.chunks != nullptr) p.chunks->prev = chunk;
    p.chunks = chunk;
    return chunk;
}

// Gives a locked chunk's place to one that is not locked yet.
void lockAnother(Pool& p) {
    for (Chunk* c = p.chunks; c != nullptr && p.lockedCount < kLockedChunks; c = c->next) {
        if (!c->locked && lockExcludedPages(c, kChunkBytes)) {
            c->locked = true;
            ++p.lockedCount;
            return;
        }
    }
}

void giveBack(Pool& p, Chunk* chunk) {
    unlinkChunk(p, chunk);
    const bool locked = chunk->locked;
    secureWipe(chunk, kChunkBytes);
    unmapExcludedPages(chunk, kChunkBytes, locked);
    if (locked) {
        --p.lockedCount;
        lockAnother(p);
    }
}

// Its last block was freed: kept as a spare, or handed back.
void chunkEmptied(Pool& p, SizeClass& c, Chunk* chunk) {
    removeRoom(c, chunk);
    if (p.spareCount >= kSpareChunks) {
        giveBack(p, chunk);
        return;
    }
    // Wiped past the header: the free list's words are all that is left.
    secureWipe(reinterpret_cast<unsigned char*>(chunk) + kHeaderBytes, kChunkBytes - kHeaderBytes);
    chunk->owner = nullptr;
    chunk->free = nullptr;
    chunk->nextWithRoom = p.spares;
    p.spares = chunk;
    ++p.spareCount;
}

}  // namespace

std::size_t excludedBlockBytes(std::size_t size) noexcept { return (size + kAlign - 1) / kAlign * kAlign; }

void* allocateExcluded(std::size_t size) noexcept {
    if (size == 0 || size > kLargestExcludedBlock) return nullptr;
    const std::size_t bytes = excludedBlockBytes(size);
    Pool& p = pool();
    std::lock_guard<std::mutex> hold(p.lock);
    if (p.released) return nullptr;
    SizeClass* c = classFor(p, bytes);
    if (c == nullptr) return nullptr;
    Chunk* chunk = c->withRoom;
    if (chunk == nullptr) {
        chunk = newChunk(p);
        if (chunk == nullptr) return nullptr;
        chunk->owner = c;
        addRoom(*c, chunk);
    }
    void* block = nullptr;
    if (chunk->free != nullptr) {
        FreeBlock* freed = chunk->free;
        QUENDRAX_UNPOISON(freed, bytes);
        chunk->free = freed->next;
        freed->next = nullptr;  // the block is handed out zero-filled
        block = freed;
    } else {
        block = reinterpret_cast<unsigned char*>(chunk) + chunk->freshOffset;
        chunk->freshOffset += bytes;
    }
    ++chunk->live;
    // The rest of a chunk too small for another block is left unused.
    if (chunk->free == nullptr && chunk->freshOffset + bytes > kChunkBytes) removeRoom(*c, chunk);
    return block;
}

void releaseExcluded(void* block, std::size_t size) noexcept {
    if (block == nullptr) return;
    const std::size_t bytes = excludedBlockBytes(size);
    Pool& p = pool();
    std::lock_guard<std::mutex> hold(p.lock);
    if (p.released) return;  // its pages are gone already
    secureWipe(block, bytes);
    Chunk* chunk = chunkOf(block);
    SizeClass* c = chunk->owner;
    if (c == nullptr || c->blockBytes != bytes) return;  // not a block this pool gave; kept out of use then
    auto* freed = static_cast<FreeBlock*>(block);
    freed->next = chunk->free;
    chunk->free = freed;
    QUENDRAX_POISON(freed, bytes);
    --chunk->live;
    if (chunk->live == 0) {
        QUENDRAX_UNPOISON(reinterpret_cast<unsigned char*>(chunk) + kHeaderBytes, kChunkBytes - kHeaderBytes);
        chunkEmptied(p, *c, chunk);
    } else {
        addRoom(*c, chunk);
    }
}

void releaseExcludedPool() noexcept {
    if (!gPoolMade.load()) return;
    Pool& p = pool();
    std::lock_guard<std::mutex> hold(p.lock);
    if (p.released) return;
    p.released = true;
    while (Chunk* chunk = p.chunks) {
        p.chunks = chunk->next;
        const bool locked = chunk->locked;
        QUENDRAX_UNPOISON(chunk, kChunkBytes);
        secureWipe(chunk, kChunkBytes);
        unmapExcludedPages(chunk, kChunkBytes, locked);
    }
    for (SizeClass& c : p.classes) c.withRoom = nullptr;
    p.spares = nullptr;
    p.spareCount = 0;
    p.lockedCount = 0;
    excludedPagesReleased();
}

}  // namespace quendrax::port
