/*
 * Checks findReader against scripted devices, which the search meets in the order they were added.
 * It asks for interfaces by index, opens them one at a time, closes those that do not match and
 * returns the first match still open. The tests judge this from the returned handle and from the
 * fake's call log of asked, opened and closed interfaces. The fixture's teardown adds a comparison
 * of enumeration begins and ends.
 */
#include <gtest/gtest.h>

#include <vector>

#include "link/device_discovery.h"
#include "tests/fake_port/fake_port_test.h"

namespace quendrax {
namespace {

constexpr std::uint16_t kVendor = 0x0801;
constexpr std::uint16_t kProduct = 0x0002;

fake::Device device(std::uint16_t vendor, std::uint16_t product) {
    fake::Device d;
    d.vendorId = vendor;
    d.productId = product;
    return d;
}

std::vector<std::uint32_t> openedIndexes() {
    std::vector<std::uint32_t> out;
    for (const fake::Call& c : fake::calls(fake::Op::OpenInterface)) out.push_back(c.index);
    return out;
}

std::vector<std::uint32_t> askedIndexes() {
    std::vector<std::uint32_t> out;
    for (const fake::Call& c : fake::calls(fake::Op::NextInterface)) out.push_back(c.index);
    return out;
}

class Discovery : public fake::FakePortTest {
protected:
    void TearDown() override {
        // Enumeration ended on every way out, nothing misused.
        std::size_t begun = 0;
        // A begin that failed owes no end, so only the successful ones are counted.
        for (const fake::Call& c : fake::calls(fake::Op::BeginEnumeration)) begun += c.ok ? 1 : 0;
        EXPECT_EQ(fake::calls(fake::Op::EndEnumeration).size(), begun);
        // Called last, because the checks above add to the base fixture's own and do not replace
        // them.
        FakePortTest::TearDown();
    }

    // The handle found must be the only device left open.
    void expectOnlyOpen(port::DeviceHandle h, int deviceNumber) {
        ASSERT_TRUE(port::isValidHandle(h));
        EXPECT_EQ(fake::deviceOf(h), deviceNumber);
        EXPECT_EQ(fake::openHandleCount(), 1u);
    }
};

TEST_F(Discovery, FirstMatchWinsAndLaterOnesAreNeverOpened) {
    fake::addDevice(device(0x1234, kProduct));  // other vendor
    fake::addDevice(device(kVendor, 0x0003));   // other product
    const int reader = fake::addDevice(device(kVendor, kProduct));
    fake::addDevice(device(kVendor, kProduct));  // same IDs, later

    const port::DeviceHandle h = findReader(kProduct, kVendor);

    expectOnlyOpen(h, reader);
    // Indexes 0 and 1 are opened to read their IDs and then closed, which makes the two closes
    // below. Index 2 matches, so index 3 is never opened although its IDs are the same.
    EXPECT_EQ(openedIndexes(), (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(fake::calls(fake::Op::CloseDevice).size(), 2u);
}

TEST_F(Discovery, ProductComesFirstVendorSecond) {
    const int reader = fake::addDevice(device(kVendor, kProduct));
    // With the arguments swapped no device has these IDs, so the search ends with nothing open.
    // The same device is then found with the right order, which shows that the order alone made
    // the difference.
    EXPECT_FALSE(port::isValidHandle(findReader(kVendor, kProduct)));
    EXPECT_EQ(fake::openHandleCount(), 0u);
    expectOnlyOpen(findReader(kProduct, kVendor), reader);
}

TEST_F(Discovery, IdsNotAboveZeroTouchNothing) {
    fake::addDevice(device(kVendor, kProduct));
    const int cases[][2] = {{0, kVendor}, {kProduct, 0}, {-1, kVendor}, {kProduct, -1}, {-65535, -65535}};
    for (const auto& c : cases) {
        EXPECT_EQ(findReader(c[0], c[1]), port::kInvalidHandle) << c[0] << "," << c[1];
    }
    // The log is empty even of BeginEnumeration, so the IDs are refused before the seam is used at
    // all.
    EXPECT_TRUE(fake::calls().empty());
}

TEST_F(Discovery, IdsAreComparedAsUnsigned16Bit) {
    // 0x8000 and above match as positive ints; a value above 65535 never
    // matches, not even the device whose ID is its low 16 bits.
    const int high = fake::addDevice(device(0xFFFF, 0x8001));
    // 0x8001 + 0x10000 is 0x18001, whose low 16 bits are the device's product ID. Cutting the
    // argument to 16 bits before comparing would wrongly match here.
    EXPECT_EQ(findReader(0x8001 + 0x10000, 0xFFFF), port::kInvalidHandle);
    EXPECT_EQ(findReader(0x8001, 0xFFFF + 0x10000), port::kInvalidHandle);
    EXPECT_EQ(fake::openHandleCount(), 0u);
    expectOnlyOpen(findReader(0x8001, 0xFFFF), high);
}

TEST_F(Discovery, NoDevicesOrNoEnumeration) {
    EXPECT_EQ(findReader(kProduct, kVendor), port::kInvalidHandle);
    // Even with no devices index 0 is asked for, since only the answer tells the search that there
    // is nothing more.
    EXPECT_EQ(askedIndexes(), (std::vector<std::uint32_t>{0}));

    fake::reset();
    fake::addDevice(device(kVendor, kProduct));
    fake::setEnumerationUnavailable(true);
    EXPECT_EQ(findReader(kProduct, kVendor), port::kInvalidHandle);
    EXPECT_TRUE(fake::calls(fake::Op::NextInterface).empty());
}

TEST_F(Discovery, UnopenableOrUnreadableInterfacesAreSkipped) {
    fake::Device locked = device(kVendor, kProduct);
    locked.openable = false;
    fake::Device mute = device(kVendor, kProduct);
    mute.idsReadable = false;
    fake::addDevice(locked);
    fake::addDevice(mute);
    const int reader = fake::addDevice(device(kVendor, kProduct));

    // The locked interface never gave a handle, so it owes no close and the count stays at one.
    expectOnlyOpen(findReader(kProduct, kVendor), reader);
    // The interface whose IDs could not be read was closed again.
    ASSERT_EQ(fake::calls(fake::Op::CloseDevice).size(), 1u);
}

TEST_F(Discovery, AFailingIndexEndsTheSearch) {
    for (port::EnumStatus failure : {port::EnumStatus::Failed, port::EnumStatus::DetailFailed}) {
        // The log starts afresh for each status, so the index list below belongs to one search
        // alone.
        fake::reset();
        fake::addDevice(device(0x1234, 0x5678));
        fake::addEnumerationFailure(failure);
        fake::addDevice(device(kVendor, kProduct));  // never reached

        EXPECT_EQ(findReader(kProduct, kVendor), port::kInvalidHandle);
        // Asked once, never again, and nothing left open.
        EXPECT_EQ(askedIndexes(), (std::vector<std::uint32_t>{0, 1}));
        EXPECT_EQ(fake::openHandleCount(), 0u);
        EXPECT_EQ(fake::liveEnumerations(), 0u);
    }
}

TEST_F(Discovery, EveryNonMatchingHandleIsClosed) {
    std::vector<port::DeviceHandle> opened;
    // The products run from 0x100 to 0x104, so the vendor matches each time and only the product
    // tells them apart from the reader.
    for (int i = 0; i < 5; ++i) fake::addDevice(device(kVendor, static_cast<std::uint16_t>(0x100 + i)));

    EXPECT_EQ(findReader(kProduct, kVendor), port::kInvalidHandle);

    for (const fake::Call& c : fake::calls(fake::Op::OpenInterface)) opened.push_back(c.handle);
    std::vector<port::DeviceHandle> closed;
    for (const fake::Call& c : fake::calls(fake::Op::CloseDevice)) closed.push_back(c.handle);
    EXPECT_EQ(opened.size(), 5u);
    // Comparing the handles in order shows more than equal counts would: no handle is closed twice
    // in place of another.
    EXPECT_EQ(closed, opened);
    EXPECT_EQ(fake::openHandleCount(), 0u);
    EXPECT_EQ(askedIndexes().back(), 5u);  // past the last: no more
}

}  // namespace
}  // namespace quendrax
