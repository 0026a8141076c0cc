#include "native/reader_control.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "acquisition/reader_loop.h"
#include "common/reader_state.h"
#include "delivery/current_card.h"
#include "link/device_discovery.h"
#include "link/reader_init.h"
#include "link/report_exchange.h"
#include "port/locked.h"

namespace quendrax {
namespace {

constexpr std::uint32_t kCloseWaitMs = 3000;
// After the abandon every wait and pause of the loop ends at once, so what
// is left is the loop test and the notice.
constexpr std::uint32_t kAbandonWaitMs = 500;
// How long an open waits for a loop that a close let go (a write the
// kernel holds, up to the 5 s of a USB control transfer) before it uses
// the device beside it.
constexpr std::uint32_t kLetGoWaitMs = 3000;
// How long an open waits for the reader thread's init exchange: the
// exchange's bounds for a one-report answer (the write's limit, the two
// pauses, the read's limit). An init that takes longer (a write the
// kernel holds, an answer that trickles in) goes on on the reader thread,
// which polls after it; the open has returned by then.
constexpr std::uint32_t kInitWaitMs = kTransferLimitMs + kPauseAfterWriteMs + kPauseBeforeReadMs + kTransferLimitMs;

// Shared by one reader thread, its opener and the closer: the IDs the
// reader was opened with, the handle the thread sends the init command
// to, the loop's own stop signal, the signal a close raises as it begins
// (it ends the pauses between searches), the notice that ends the open's
// wait for the init (given by the thread after it, or by a close) and the
// one the thread gives when it ends. Whoever lets go last releases it, so
// a thread that was let go never touches released state.
struct LoopContext {
    ReaderIds ids;
    port::DeviceHandle initHandle = port::kInvalidHandle;
    port::StopSignal* stop = nullptr;
    port::StopSignal* closing = nullptr;
    // A loop let go while its write was held ended during this open: the
    // reader's answer to its poll waits on this loop's handle too, and the
    // thread reads it before its init.
    bool lateAnswer = false;
    port::Notice* initDone = nullptr;
    port::Notice* ended = nullptr;

    // Decided under this lock, so the thread and the closer agree on it:
    // whether the loop has finished, and whether the closer let it go
    // (it is then detached and ends on its own).
    std::mutex handleLock;
    bool finished = false;
    bool letGo = false;
    // A handle the loop may still be using when a later open replaces it:
    // closed by the loop itself once it has ended, so the descriptor is not
    // reused under a transfer that has not returned yet.
    port::DeviceHandle closeWhenFinished = port::kInvalidHandle;

    LoopContext() = default;
    LoopContext(const LoopContext&) = delete;
    LoopContext& operator=(const LoopContext&) = delete;
    ~LoopContext() {
        port::destroyNotice(ended);
        port::destroyNotice(initDone);
        port::destroyStopSignal(closing);
        port::destroyStopSignal(stop);
    }
};

// The reader thread: the init command, then the loop. The init runs here
// rather than on the opener's thread because its write may be held in the
// kernel past any limit (a hidraw write is synchronous with the device):
// only a thread that can be let go may make it. The library stays loaded
// while the thread lives: Java may unload the library (with its class
// loader) after a close let this thread go, and the thread must not wake
// in unmapped code.
// Reader threads started and not yet past their last use of the library's
// state: the unload leaves the state alone while one lives (at exit).
std::atomic<int> gReaderThreads{0};

void runReaderThread(std::shared_ptr<LoopContext> context) noexcept {
    port::pinLibraryForThisThread();
    if (context->lateAnswer) takeLateAnswer(context->initHandle, context->stop);
    // A reader that refuses init, or does not answer it, is used all the
    // same.
    initReader(context->initHandle, context->stop);
    port::giveNotice(context->initDone);
    readerLoop(context->ids, context->stop, context->ended, context->closing);
    port::DeviceHandle replaced = port::kInvalidHandle;
    bool letGo = true;  // if the lock fails, end as a let-go thread would
    // If the lock fails, the handle stays open.
    locked(context->handleLock, [&] {
        context->finished = true;
        replaced = context->closeWhenFinished;
        letGo = context->letGo;
    });
    if (port::isValidHandle(replaced)) port::closeDevice(replaced);
    context.reset();
    gReaderThreads.fetch_sub(1);
    if (letGo) port::endPinnedThread();
    port::unpinLibraryForThisThread();
}

// The reader thread and its loop. Never destroyed: a library unloaded
// while the loop still runs must not end the process from a destructor.
struct ReaderControl {
    // Open and close are not meant to run concurrently; this lock makes a
    // caller that does so wait instead of racing on the thread.
    std::mutex lock;
    std::thread thread;
    std::shared_ptr<LoopContext> running;
    // The last loop that was let go, while it may still use the stored
    // handle.
    std::shared_ptr<LoopContext> letGo;

    // The loop an open is preparing, from the wait for a loop let go to the
    // end of the wait for the init: a close raises its stop signal and ends
    // the open's wait for the init without waiting for the lock, so the
    // open returns at once and the close keeps its bound.
    std::mutex openingLock;
    std::shared_ptr<LoopContext> opening;
};

ReaderControl& control() {
    static ReaderControl* const state = new ReaderControl;
    return *state;
}

std::shared_ptr<LoopContext> makeLoopContext(const ReaderIds& ids) {
    std::shared_ptr<LoopContext> context;
    try {
        context = std::make_shared<LoopContext>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    context->ids = ids;
    context->stop = port::createStopSignal();
    context->closing = port::createStopSignal();
    context->initDone = port::createNotice();
    context->ended = port::createNotice();
    if (context->stop == nullptr || context->closing == nullptr || context->initDone == nullptr ||
        context->ended == nullptr) {
        return nullptr;
    }
    return context;
}

void setOpening(const std::shared_ptr<LoopContext>& context) {
    std::lock_guard<std::mutex> lock(control().openingLock);
    control().opening = context;
}

// Closes the handle a new open replaces, or leaves that to the loop that
// was let go while it may still be inside a transfer on it.
void releaseReplacedHandle(port::DeviceHandle replaced) {
    std::shared_ptr<LoopContext> letGo = std::move(control().letGo);
    if (!port::isValidHandle(replaced)) return;
    if (letGo) {
        std::lock_guard<std::mutex> lock(letGo->handleLock);
        if (!letGo->finished) {
            letGo->closeWhenFinished = replaced;
            return;
        }
    }
    port::closeDevice(replaced);
}

// Releases the std::thread object; false when that failed.
bool releaseThread(bool ended) {
    std::thread& thread = control().thread;
    try {
        if (ended) {
            thread.join();
        } else {
            thread.detach();
        }
        return true;
    } catch (const std::system_error&) {
    }
    // Not released as asked: still never leave a joinable std::thread
    // behind, whose destruction would end the process.
    try {
        if (thread.joinable()) thread.detach();
    } catch (const std::system_error&) {
        new (std::nothrow) std::thread(std::move(thread));
    }
    return false;
}

// Lets the loop go unless it finished just now; true when let go.
bool letLoopGo(LoopContext& context) {
    std::lock_guard<std::mutex> lock(context.handleLock);
    if (context.finished) return false;
    context.letGo = true;
    return true;
}

std::int32_t closeLocked() {
    ReaderControl& state = control();
    if (!state.thread.joinable()) return 0;
    std::shared_ptr<LoopContext> context = std::move(state.running);

    setRunningFlag(0);
    port::raiseStopSignal(context->closing);
    bool ended = port::waitForNotice(context->ended, kCloseWaitMs);
    if (!ended) {
        port::raiseStopSignal(context->stop);
        ended = port::waitForNotice(context->ended, kAbandonWaitMs);
    }
    if (!ended && letLoopGo(*context)) {
        state.letGo = context;
    } else {
        ended = true;
    }
    return releaseThread(ended) ? 1 : 0;
}

// A loop that was let go may still be inside a transfer: its write can
// still reach the reader, whose answer every open descriptor of the device
// receives. Waiting for it keeps the new open's first exchanges from
// reading that answer as their own.
// The loop let go when it is still held after the wait, else null.
std::shared_ptr<LoopContext> waitForLetGoLoop() {
    const std::shared_ptr<LoopContext>& letGo = control().letGo;
    if (!letGo) return nullptr;
    {
        std::lock_guard<std::mutex> lock(letGo->handleLock);
        if (letGo->finished) return nullptr;
    }
    if (port::waitForNotice(letGo->ended, kLetGoWaitMs)) return nullptr;
    return letGo;
}

// A loop let go that is still held in its write after the open's wait for
// it: the open waits on, out of its wait for the init (so its bound stays
// the same), for the write to end, since the reader's answer to that poll
// would otherwise reach the new init and be lost. In steps, so that a
// close ends the wait within one. Returns the time spent; `ended` says
// whether the held loop ended.
constexpr std::uint32_t kHeldLoopStepMs = 100;

std::uint32_t waitOutHeldLoop(LoopContext& held, const LoopContext& context, bool& ended) {
    std::uint32_t waited = 0;
    ended = false;
    while (waited < kInitWaitMs && !ended && !port::stopRaised(context.closing)) {
        const std::uint32_t step = std::min(kHeldLoopStepMs, kInitWaitMs - waited);
        ended = port::waitForNotice(held.ended, step);
        waited += step;
    }
    return waited;
}

// Not opened after all: no running flag, and no descriptor kept.
std::int32_t notOpened(port::DeviceHandle h) {
    setRunningFlag(0);
    storeDeviceHandle(port::kInvalidHandle);
    port::closeDevice(h);
    return 1;
}

// The open's steps after the loop it may have closed. A close meanwhile
// raises the new loop's stop signal: what is left of the wait for a loop
// let go runs out (at most kLetGoWaitMs), discovery runs, and the loop
// starts stopped, sends nothing and ends at once; that close then ends it.
std::int32_t openPrepared(const std::shared_ptr<LoopContext>& context, std::int32_t productId, std::int32_t vendorId) {
    ReaderControl& state = control();
    std::shared_ptr<LoopContext> held = waitForLetGoLoop();

    const port::DeviceHandle h = findReader(productId, vendorId);
    const port::DeviceHandle replaced = storedDeviceHandle();
    storeDeviceHandle(h);
    if (replaced != h) releaseReplacedHandle(replaced);
    if (!port::isValidHandle(h)) return 1;
    if (!context) return notOpened(h);

    context->initHandle = h;
    std::uint32_t initWait = kInitWaitMs;
    if (held) initWait -= std::min(initWait, waitOutHeldLoop(*held, *context, context->lateAnswer));
    setRunningFlag(1);
    gReaderThreads.fetch_add(1);
    try {
        state.thread = std::thread([context]() mutable { runReaderThread(std::move(context)); });
        state.running = context;
    } catch (const std::system_error&) {
        gReaderThreads.fetch_sub(1);
        return notOpened(h);
    } catch (const std::bad_alloc&) {
        gReaderThreads.fetch_sub(1);
        return notOpened(h);
    }
    // The init's outcome does not change the result; the wait only keeps
    // the open's old pace (it returns once the reader has answered) within
    // the exchange's bounds, whatever the device does.
    port::waitForNotice(context->initDone, initWait);
    return 0;
}

std::int32_t openLocked(std::int32_t productId, std::int32_t vendorId) {
    if (control().thread.joinable()) closeLocked();
    std::shared_ptr<LoopContext> context;
    if (productId > 0 && vendorId > 0) context = makeLoopContext(ReaderIds{productId, vendorId});
    setOpening(context);
    const std::int32_t result = openPrepared(context, productId, vendorId);
    setOpening(nullptr);
    return result;
}

// Stops the loop an open is preparing and ends the open's wait for its
// init, at once.
void stopOpening() {
    std::lock_guard<std::mutex> lock(control().openingLock);
    const std::shared_ptr<LoopContext>& opening = control().opening;
    if (!opening) return;
    port::raiseStopSignal(opening->closing);
    port::raiseStopSignal(opening->stop);
    port::giveNotice(opening->initDone);
}

}  // namespace

std::int32_t openMSRUsb(std::int32_t productId, std::int32_t vendorId) {
    try {
        std::lock_guard<std::mutex> lock(control().lock);
        return openLocked(productId, vendorId);
    } catch (const std::system_error&) {  // a lock itself failed
    } catch (const std::bad_alloc&) {
    }
    return 1;
}

bool releaseLibraryState() noexcept {
    // A live reader thread means the process is exiting (a thread pins
    // the library, so no unload happens under it): its memory goes with
    // the process, and the thread may still be using it.
    if (gReaderThreads.load() != 0) return false;
    releaseCardMemory();
    port::releaseLibraryPins();
    return true;
}

std::int32_t closeMSRUsb() {
    try {
        stopOpening();
        std::lock_guard<std::mutex> lock(control().lock);
        return closeLocked();
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    return 0;
}

}  // namespace quendrax
