// Discovery through the Windows port, against the HID interfaces Wine
// presents (a virtual mouse and keyboard), checked against the tests' own
// SetupAPI listing.
//
// What this shows: the SetupAPI walk (record sizes, the size query and the
// detail record, the end of the enumeration), the read/write overlapped
// open, the HID attributes and the first-match rule run against real
// SetupAPI and HID class driver implementations, and findReader returns an
// open handle of the device with the IDs asked for.
//
// What it does not show: Windows itself refuses a read/write open of
// mouse and keyboard collections (the system owns them), where Wine opens
// them; so on Windows these same IDs would give the invalid handle, and a
// reader's keyboard collection is skipped the same way. How a real reader's
// collections enumerate, and the Windows access rules, need a Windows
// machine with the reader. That IDs not greater than 0 reach no platform
// call at all is shown by the fake port's tests; here they only give the
// invalid handle through the real port.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "link/device_discovery.h"
#include "port/hid_port.h"
#include "tests/windows/hid_listing.h"

namespace quendrax {
namespace {

using testing::ListedInterface;
using testing::openableHidInterfaces;

struct SeenInterface {
    bool opened = false;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
};

// Walks the port's enumeration to its end, opening each interface.
std::vector<SeenInterface> walkPortEnumeration(port::EnumStatus& last) {
    std::vector<SeenInterface> seen;
    port::Enumeration* e = port::beginEnumeration();
    EXPECT_NE(e, nullptr);
    if (e == nullptr) return seen;
    for (std::uint32_t index = 0; index < 64; ++index) {
        last = port::nextInterface(e, index);
        if (last != port::EnumStatus::Found) break;
        SeenInterface entry;
        const port::DeviceHandle h = port::openCurrentInterface(e);
        if (port::isValidHandle(h)) {
            entry.opened = port::readDeviceIds(h, entry.vendorId, entry.productId);
            port::closeDevice(h);
        }
        // The path was released by the open: a second open has none.
        EXPECT_EQ(port::openCurrentInterface(e), port::kInvalidHandle);
        seen.push_back(entry);
    }
    port::endEnumeration(e);
    return seen;
}

TEST(WindowsDiscovery, PortEnumeratesWhatSetupApiListsAndEndsWithNoMore) {
    const std::vector<ListedInterface> listed = testing::listHidInterfaces();
    ASSERT_FALSE(openableHidInterfaces().empty()) << testing::kNoDevicesHint;

    port::EnumStatus last = port::EnumStatus::Found;
    const std::vector<SeenInterface> seen = walkPortEnumeration(last);
    EXPECT_EQ(last, port::EnumStatus::NoMore);
    ASSERT_EQ(seen.size(), listed.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].opened, listed[i].opened);
        EXPECT_EQ(seen[i].vendorId, listed[i].vendorId);
        EXPECT_EQ(seen[i].productId, listed[i].productId);
    }

    // A second enumeration sees the same, so the first left nothing behind
    // that changes it.
    port::EnumStatus again = port::EnumStatus::Found;
    EXPECT_EQ(walkPortEnumeration(again).size(), seen.size());
    EXPECT_EQ(again, port::EnumStatus::NoMore);
}

TEST(WindowsDiscovery, IndexPastTheEndIsNoMoreAndNullIsHarmless) {
    port::Enumeration* e = port::beginEnumeration();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(port::nextInterface(e, 100000), port::EnumStatus::NoMore);
    EXPECT_EQ(port::openCurrentInterface(e), port::kInvalidHandle);
    port::endEnumeration(e);
    port::endEnumeration(nullptr);
    EXPECT_EQ(port::nextInterface(nullptr, 0), port::EnumStatus::Failed);
    EXPECT_EQ(port::openCurrentInterface(nullptr), port::kInvalidHandle);
    std::uint16_t vendor = 0x1111, product = 0x2222;
    EXPECT_FALSE(port::readDeviceIds(port::kInvalidHandle, vendor, product));
    EXPECT_EQ(vendor, 0x1111);
    EXPECT_EQ(product, 0x2222);
    port::closeDevice(port::kInvalidHandle);
    port::closeDevice(0);
}

TEST(WindowsDiscovery, FindReaderOpensTheDeviceWithTheIdsAsked) {
    const std::vector<ListedInterface> devices = openableHidInterfaces();
    ASSERT_FALSE(devices.empty()) << testing::kNoDevicesHint;
    for (const ListedInterface& device : devices) {
        SCOPED_TRACE(::testing::Message()
                     << std::hex << "vendor " << device.vendorId << " product " << device.productId);
        const port::DeviceHandle h = findReader(device.productId, device.vendorId);
        ASSERT_TRUE(port::isValidHandle(h));
        std::uint16_t vendor = 0, product = 0;
        ASSERT_TRUE(port::readDeviceIds(h, vendor, product));
        EXPECT_EQ(vendor, device.vendorId);
        EXPECT_EQ(product, device.productId);
        // Open for overlapped reports: the HID class driver answers on it.
        PHIDP_PREPARSED_DATA preparsed = nullptr;
        EXPECT_TRUE(HidD_GetPreparsedData(reinterpret_cast<HANDLE>(h), &preparsed));
        if (preparsed != nullptr) HidD_FreePreparsedData(preparsed);
        port::closeDevice(h);
    }
}

TEST(WindowsDiscovery, NoMatchGivesTheInvalidHandle) {
    const std::vector<ListedInterface> devices = openableHidInterfaces();
    ASSERT_FALSE(devices.empty()) << testing::kNoDevicesHint;
    const int vendor = devices.front().vendorId;
    const int product = devices.front().productId;

    auto present = [&devices](int productId, int vendorId) {
        for (const ListedInterface& d : devices) {
            if (d.productId == productId && d.vendorId == vendorId) return true;
        }
        return false;
    };
    int absentVendor = 1;
    while (present(product, absentVendor)) ++absentVendor;

    struct Case {
        const char* what;
        int productId;
        int vendorId;
    };
    const Case cases[] = {
        {"product 0", 0, vendor},
        {"vendor 0", product, 0},
        {"negative product", -1, vendor},
        {"negative vendor", product, -1},
        {"product above 16 bits that truncates to a present one", product + 0x10000, vendor},
        {"vendor above 16 bits that truncates to a present one", product, vendor + 0x10000},
        {"vendor and product swapped", vendor, product},
        {"absent vendor", product, absentVendor},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(present(c.productId, c.vendorId));
        EXPECT_EQ(findReader(c.productId, c.vendorId), port::kInvalidHandle);
    }
}

}  // namespace
}  // namespace quendrax
