// A process that exits while the reader thread still queues cards (a JVM
// that exits without closing the reader) must end cleanly: exit-time
// destructors run on the exiting thread while the reader thread goes on,
// so nothing the reader thread touches may be destroyed by them.
// AddressSanitizer reports a use after free in the sanitizer build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "acquisition/card_queue.h"
#include "common/reader_settings.h"
#include "native/reader_control.h"
#include "tests/fake_port/fake_port_test.h"
#include "tests/support/golden_frames.h"
#include "tests/support/poll_frames.h"

namespace quendrax {
namespace {

using test::decodedCard;
using test::text;

constexpr int kVendor = 0x0801;
constexpr int kProduct = 0x0002;
const test::Bytes kCard = decodedCard(text("%B4111^X^2512?"), text(";4111=2512?"), {});

bool gExiting = false;

// Runs at exit after the library's own exit-time destructors: it is
// registered while this file's objects are made, before the library's
// (this file is linked first). It lets the parked reader thread queue one
// more card, as a swipe at that moment would, and waits for it.
void swipeAfterTheDestructors() {
    if (!gExiting) return;
    const std::size_t before = cardQueueSize();
    fake::pushFrame(kCard);
    if (!fake::waitUntil([before] { return cardQueueSize() > before; }, 5000)) std::_Exit(5);
}

const bool gRegistered = std::atexit(swipeAfterTheDestructors) == 0;

void exitWhileCardsArrive() {
    fake::reset();
    fake::setIdleReads(fake::IdleReads::Park);
    fake::Device d;
    d.vendorId = kVendor;
    d.productId = kProduct;
    fake::addDevice(d);
    fake::pushFrame(golden::frame("init-accepted"));
    fake::pushFrame(kCard);
    setDeviceEnable(1);
    if (openMSRUsb(kProduct, kVendor) != 0) std::_Exit(3);
    if (!fake::waitUntil([] { return cardQueueSize() == 1 && fake::parkedIdleReads() == 1; })) std::_Exit(4);
    gExiting = true;
    std::exit(0);  // no CloseMSRUsb: the loop still runs
}

TEST(ExitWithAReaderThread, ACardQueuedDuringExitDoesNotCrash) {
    ASSERT_TRUE(gRegistered);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child is about uses after free; a leak check at its exit, with
    // the reader thread still running, can deadlock with the sanitizer's
    // own report of such a use.
#if !defined(_WIN32)
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
#endif
    EXPECT_EXIT(exitWhileCardsArrive(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quendrax
