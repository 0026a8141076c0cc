#include "native/reader_control.h"

#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "acquisition/reader_loop.h"
#include "common/reader_state.h"
#include "link/device_discovery.h"
#include "link/reader_protocol.h"
#include "link/report_exchange.h"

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

// Shared by one reader thread and the closer: the loop's own stop signal
// and the notice it gives when it ends. Whoever lets go last releases it,
// so a thread that was let go never touches released state.
struct LoopContext {
    port::StopSignal* stop = nullptr;
    port::Notice* ended = nullptr;

    // A handle the loop may still be using when a later open replaces it:
    // closed by the loop itself once it has ended, so the descriptor is not
    // reused under a transfer that has not returned yet.
    std::mutex handleLock;
    bool finished = false;
    port::DeviceHandle closeWhenFinished = port::kInvalidHandle;

    LoopContext() = default;
    LoopContext(const LoopContext&) = delete;
    LoopContext& operator=(const LoopContext&) = delete;
    ~LoopContext() {
        port::destroyNotice(ended);
        port::destroyStopSignal(stop);
    }
};

void runReaderThread(const std::shared_ptr<LoopContext>& context) noexcept {
    readerLoop(context->stop, context->ended);
    port::DeviceHandle replaced = port::kInvalidHandle;
    try {
        std::lock_guard<std::mutex> lock(context->handleLock);
        context->finished = true;
        replaced = context->closeWhenFinished;
    } catch (const std::system_error&) {
        return;  // the replaced handle, if any, stays open
    }
    if (port::isValidHandle(replaced)) port::closeDevice(replaced);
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
};

ReaderControl& control() {
    static ReaderControl* const state = new ReaderControl;
    return *state;
}

std::shared_ptr<LoopContext> makeLoopContext() {
    std::shared_ptr<LoopContext> context;
    try {
        context = std::make_shared<LoopContext>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    context->stop = port::createStopSignal();
    context->ended = port::createNotice();
    if (context->stop == nullptr || context->ended == nullptr) return nullptr;
    return context;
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

std::int32_t closeLocked() {
    ReaderControl& state = control();
    if (!state.thread.joinable()) return 0;
    std::shared_ptr<LoopContext> context = std::move(state.running);

    setRunningFlag(0);
    bool ended = port::waitForNotice(context->ended, kCloseWaitMs);
    if (!ended) {
        port::raiseStopSignal(context->stop);
        ended = port::waitForNotice(context->ended, kAbandonWaitMs);
    }
    if (!ended) state.letGo = context;
    return releaseThread(ended) ? 1 : 0;
}

// A loop that was let go may still be inside a transfer: its write can
// still reach the reader, whose answer every open descriptor of the device
// receives. Waiting for it keeps the new open's first exchanges from
// reading that answer as their own.
void waitForLetGoLoop() {
    const std::shared_ptr<LoopContext>& letGo = control().letGo;
    if (!letGo) return;
    {
        std::lock_guard<std::mutex> lock(letGo->handleLock);
        if (letGo->finished) return;
    }
    port::waitForNotice(letGo->ended, kLetGoWaitMs);
}

std::int32_t openLocked(std::int32_t productId, std::int32_t vendorId) {
    ReaderControl& state = control();
    if (state.thread.joinable()) closeLocked();
    waitForLetGoLoop();

    const port::DeviceHandle h = findReader(productId, vendorId);
    const port::DeviceHandle replaced = storedDeviceHandle();
    storeDeviceHandle(h);
    if (replaced != h) releaseReplacedHandle(replaced);
    if (!port::isValidHandle(h)) return 1;

    initReader(h, nullptr);  // a reader that refuses init is used all the same

    std::shared_ptr<LoopContext> context = makeLoopContext();
    if (context) {
        setRunningFlag(1);
        try {
            state.thread = std::thread([context] { runReaderThread(context); });
            state.running = std::move(context);
            return 0;
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {
        }
        setRunningFlag(0);
    }
    // No loop to read the reader: report it as not opened rather than as
    // running, and keep no descriptor for it.
    storeDeviceHandle(port::kInvalidHandle);
    port::closeDevice(h);
    return 1;
}

}  // namespace

int initReader(port::DeviceHandle h, port::StopSignal* stop) {
    if (!port::isValidHandle(h)) return kInitInvalidHandle;
    std::uint8_t area[kShortResponseCapacity] = {};
    std::size_t length = 0;
    const int result = exchangeCommand(h, kInitCommand, area, sizeof area, length, stop);
    if (result != kExchangeOk) return result;
    return area[3] == kInitAccepted ? kInitOk : kInitRefused;
}

std::int32_t openMSRUsb(std::int32_t productId, std::int32_t vendorId) {
    try {
        std::lock_guard<std::mutex> lock(control().lock);
        return openLocked(productId, vendorId);
    } catch (const std::system_error&) {  // the lock itself failed
    } catch (const std::bad_alloc&) {
    }
    return 1;
}

std::int32_t closeMSRUsb() {
    try {
        std::lock_guard<std::mutex> lock(control().lock);
        return closeLocked();
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    return 0;
}

}  // namespace quendrax
