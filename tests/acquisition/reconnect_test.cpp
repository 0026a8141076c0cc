// The reader comes back by itself: a device the seam reports gone is
// closed, the reader is looked for again by the IDs of the open (every
// 500 ms, on the virtual clock), gets the init command and is polled on;
// settings, queues and the current card are left alone. A reader that is
// silent or answers garbage is not gone.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "acquisition/card_queue.h"
#include "common/reader_settings.h"
#include "common/reader_state.h"
#include "link/reader_protocol.h"
#include "native/reader_control.h"
#include "tests/acquisition/replug_readers.h"
#include "tests/fake_port/fake_port_test.h"
#include "tests/native/reader_fixture.h"
#include "tests/support/golden_frames.h"
#include "tests/support/poll_frames.h"

namespace quendrax {
namespace {

using test::Bytes;

using replug::kCardA;
using replug::kCardB;
using replug::kInitAccepted;
using replug::kProduct;
using replug::kVendor;
using replug::reader;

// The writes made on handle `h`.
std::vector<fake::Call> writesTo(port::DeviceHandle h) {
    std::vector<fake::Call> out;
    for (const fake::Call& c : fake::calls(fake::Op::Write)) {
        if (c.handle == h) out.push_back(c);
    }
    return out;
}

// A frame that fits one 65-byte report, as that report.
Bytes reportOf(const Bytes& frame) {
    Bytes r(65, 0);
    std::copy(frame.begin(), frame.end(), r.begin() + 1);
    return r;
}

class Reconnect : public OpenReaderTest {
protected:
    // Opens the first reader (enumeration 1), whose script the test has
    // set up from its init answer on, and waits until it is polled.
    port::DeviceHandle openFirst() {
        EXPECT_EQ(openMSRUsb(kProduct, kVendor), 0);
        EXPECT_TRUE(fake::waitUntilParked());
        return storedDeviceHandle();
    }

    static std::vector<std::uint64_t> searchTimes() {
        std::vector<std::uint64_t> out;
        for (const fake::Call& c : fake::calls(fake::Op::BeginEnumeration)) out.push_back(c.at);
        return out;
    }
};

// The device goes away at each step an exchange can meet it at, just
// after card A was read (init at 0 ms, the first poll's answer at 300 ms).
// Each time the exchange ends at that step (a device that is gone cannot
// answer), the loop closes the dead handle, searches at once and every
// 500 ms until the reader is listed again (the fourth enumeration), sends
// it the init command and reads card B.
TEST_F(Reconnect, GoneAtEachStepOfAnExchangeThenBackAfterTwoSearches) {
    struct Case {
        const char* name;
        std::function<void()> scriptAfterInit;  // device 0, after its init answer
        bool goneAtBegin;
        std::uint64_t secondSearchAt;
    };
    const Case cases[] = {
        {"before the exchange (Windows: no preparsed data)",
         [] { fake::pushRead(fake::reportThenUnplug(reportOf(kCardA)), 0); }, true, 300},
        {"at the write", [] { fake::pushRead(fake::reportThenUnplug(reportOf(kCardA)), 0); }, false, 300},
        {"at the read",
         [] {
             fake::pushFrame(kCardA, 0);
             fake::pushRead(fake::gone(), 0);
         },
         false, 300 + 150},
        {"between two reports of a frame",
         [] {
             fake::pushFrame(kCardA, 0);
             Bytes first = reportOf(kCardB);
             first[2] = 200;  // declares four reports
             fake::pushRead(fake::report(first), 0);
             fake::pushRead(fake::gone(), 0);
         },
         false, 300 + 150 + 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        fake::setIdleReads(fake::IdleReads::Park);
        fake::Device first = reader();
        first.goneAtBegin = c.goneAtBegin;
        fake::addDevice(first);
        const int back = fake::addDevice(reader(4));  // the same reader, plugged in again
        fake::pushFrame(kInitAccepted, back);
        fake::pushFrame(kCardB, back);
        fake::pushFrame(kInitAccepted, 0);
        c.scriptAfterInit();

        setTracksToRead(3);  // settings stay as they are across the reconnect
        ASSERT_EQ(openMSRUsb(kProduct, kVendor), 0);
        ASSERT_TRUE(fake::waitUntil([] { return cardQueueSize() == 2; }));
        const port::DeviceHandle dead = fake::calls(fake::Op::OpenInterface).at(0).handle;
        const port::DeviceHandle found = storedDeviceHandle();
        EXPECT_EQ(fake::deviceOf(found), back);
        EXPECT_EQ(fake::deviceOf(dead), -1) << "the dead handle is closed";
        EXPECT_EQ(tracksToRead(), 3);

        // Searches: the open's, then right when the exchange met the gone
        // device, then every 500 ms until the reader is listed again.
        const std::vector<std::uint64_t> searches = searchTimes();
        ASSERT_EQ(searches.size(), 4u);
        EXPECT_EQ(searches[0], 0u);
        EXPECT_EQ(searches[1], c.secondSearchAt);
        EXPECT_EQ(searches[2] - searches[1], 500u);
        EXPECT_EQ(searches[3] - searches[2], 500u);
        // The reader found again gets the init command first, then polls.
        const auto writes = writesTo(found);
        ASSERT_GE(writes.size(), 2u);
        EXPECT_EQ(writes[0].bytes, golden::report("init-command", 9));
        EXPECT_EQ(writes[1].bytes, golden::report("poll-decoded", 9));
        EXPECT_EQ(writes[0].at, searches[3]);

        // Both cards, in order, read with the settings of before.
        EXPECT_EQ(closeMSRUsb(), 1);
        std::unique_ptr<CardRecord> a = removeFrontCard(), b = removeFrontCard();
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->tracks[0].data[2], '1');
        EXPECT_EQ(b->tracks[0].data[2], '2');
        port::closeDevice(found);
        storeDeviceHandle(0);
        setTracksToRead(7);
        expectSeamLeftClean();
    }
}

// Unplugged while the loop waits for an answer: the wait ends Gone at once
// (as a hang-up seen by poll does), the search starts then, and finds the
// reader back already: the init goes out at once, the card follows its
// first poll.
TEST_F(Reconnect, UnpluggedDuringAnIdleRead) {
    fake::addDevice(reader());
    const int back = fake::addDevice(reader(2));
    fake::pushFrame(kInitAccepted, back);
    fake::pushFrame(kCardB, back);
    fake::pushFrame(kInitAccepted, 0);
    const port::DeviceHandle dead = openFirst();
    const std::uint64_t idleSince = fake::now();
    fake::unplug(0);
    ASSERT_TRUE(fake::waitUntil([] { return cardQueueSize() == 1; }));
    EXPECT_EQ(fake::deviceOf(dead), -1);
    const std::vector<std::uint64_t> searches = searchTimes();
    ASSERT_EQ(searches.size(), 2u);
    EXPECT_EQ(searches[1], idleSince);
    const auto writes = writesTo(storedDeviceHandle());
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes[0].at, idleSince);        // init
    EXPECT_EQ(writes[1].at, idleSince + 150);  // the poll that reads card B
}

// A reader found again that is gone before it answers a poll (its node
// listed, every transfer failing at once) is searched for only after the
// search interval: the loop never spins on it.
TEST_F(Reconnect, AReaderGoneAgainAtOnceIsSearchedForAfterAnInterval) {
    fake::addDevice(reader());
    fake::pushFrame(kInitAccepted, 0);
    fake::pushRead(fake::gone(), 0);
    fake::Device flapping = reader(2);
    flapping.listedFromEnumeration = 2;
    for (int i = 0; i < 3; ++i) fake::addDevice(flapping);  // listed again and again, each gone at once
    for (int d = 1; d <= 3; ++d) fake::pushWrite(fake::WriteOutcome::Gone, d);
    ASSERT_EQ(openMSRUsb(kProduct, kVendor), 0);
    ASSERT_TRUE(fake::waitUntil([] { return fake::enumerations() >= 6; }));
    EXPECT_EQ(closeMSRUsb(), 1);
    const std::vector<std::uint64_t> searches = searchTimes();
    ASSERT_GE(searches.size(), 6u);
    EXPECT_EQ(searches[1], searches[0] + 300);  // at once when the first poll's read met the gone device
    for (std::size_t i = 2; i < searches.size(); ++i) EXPECT_GE(searches[i] - searches[i - 1], 500u) << i;
}

// A discard exchange that meets the gone device counts as well.
TEST_F(Reconnect, GoneDuringTheDiscardExchange) {
    fake::addDevice(reader());
    const int back = fake::addDevice(reader(3));
    fake::pushFrame(kInitAccepted, back);
    setDeviceEnable(0);
    fake::pushFrame(kInitAccepted, 0);
    fake::pushFrame(kCardA, 0);       // read while disabled: a discard follows
    fake::pushRead(fake::gone(), 0);  // and meets the gone device
    openFirst();
    ASSERT_TRUE(fake::waitUntil(
        [back] { return fake::deviceOf(storedDeviceHandle()) == back && fake::parkedIdleReads() == 1; }));
    EXPECT_EQ(fake::enumerations(), 3u);
    EXPECT_EQ(cardQueueSize(), 0u);
}

// Until the reader comes back nothing but the search runs, and a reader
// with other IDs is never used: it is opened to read its IDs and closed.
TEST_F(Reconnect, NeverADifferentReader) {
    fake::addDevice(reader());
    fake::Device other = reader(2);
    other.productId = kProduct + 1;
    fake::addDevice(other);
    const int back = fake::addDevice(reader(5));
    fake::pushFrame(kInitAccepted, back);
    fake::pushFrame(kCardB, back);
    fake::pushFrame(kInitAccepted, 0);
    fake::pushRead(fake::gone(), 0);
    EXPECT_EQ(openMSRUsb(kProduct, kVendor), 0);
    ASSERT_TRUE(fake::waitUntil([] { return cardQueueSize() == 1; }));
    const port::DeviceHandle dead = fake::calls(fake::Op::OpenInterface).at(0).handle;
    const port::DeviceHandle found = storedDeviceHandle();
    EXPECT_EQ(fake::deviceOf(found), back);
    for (const fake::Call& c : fake::calls(fake::Op::Write)) {
        EXPECT_TRUE(c.handle == dead || c.handle == found) << "a write to another device";
    }
    // The dead handle, and the stranger after each of the searches 2 to 5.
    EXPECT_EQ(fake::calls(fake::Op::CloseDevice).size(), 1u + 4u);
    EXPECT_EQ(fake::openHandleCount(), 1u);
}

// A close while the loop waits between searches ends that pause at once,
// without an abandon.
TEST_F(Reconnect, CloseDuringASearch) {
    fake::addDevice(reader());
    fake::pushFrame(kInitAccepted, 0);
    fake::pushRead(fake::gone(), 0);
    EXPECT_EQ(openMSRUsb(kProduct, kVendor), 0);
    ASSERT_TRUE(fake::waitUntil([] { return fake::enumerations() >= 4; }));
    EXPECT_EQ(closeMSRUsb(), 1);
    EXPECT_EQ(fake::calls(fake::Op::RaiseStop).size(), 1u);  // the close's signal to the pauses
    const auto waits = fake::calls(fake::Op::WaitNotice);    // the open's wait for the init, the close's
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_TRUE(waits[1].ok);
    EXPECT_EQ(waits[1].end - waits[1].at, 0u);
    EXPECT_EQ(storedDeviceHandle(), port::kInvalidHandle);
    EXPECT_EQ(fake::openHandleCount(), 0u);
    for (const fake::Call& c : fake::calls(fake::Op::Pause)) {
        if (c.ms != 100 && c.ms != 50) {
            EXPECT_EQ(c.ms, 500u);
        }
    }
    // A search never follows the previous one sooner than 500 ms.
    const std::vector<std::uint64_t> searches = searchTimes();
    for (std::size_t i = 2; i < searches.size(); ++i) EXPECT_GE(searches[i] - searches[i - 1], 500u);
}

// Present but silent, or answering garbage: the reader is not gone.
TEST_F(Reconnect, ASilentOrGarbledReaderIsNotGone) {
    fake::addDevice(reader());
    fake::pushFrame(kInitAccepted, 0);
    fake::pushRead(fake::silence(), 0);
    fake::pushFrame({0xFF, 0xFF}, 0);  // declares 65537 bytes, then silence
    fake::pushRead(fake::silence(), 0);
    fake::pushFrame({0x00, 0x02, 0x00, 0x00}, 0);
    fake::pushFrame(kCardA, 0);
    const port::DeviceHandle h = openFirst();
    EXPECT_EQ(cardQueueSize(), 1u);
    EXPECT_EQ(storedDeviceHandle(), h);
    EXPECT_EQ(fake::enumerations(), 1u);
    EXPECT_TRUE(fake::calls(fake::Op::CloseDevice).empty());
}

}  // namespace
}  // namespace quendrax
