// The HID seam on Windows: SetupAPI enumeration of HID interfaces, the HID
// class driver for IDs and report lengths, and overlapped report I/O on
// the device handle, which is the HANDLE itself. Every wait also watches
// the reader loop's stop event (thread_primitives_windows.cpp).
#include "port/hid_port.h"

#include <cstddef>
#include <new>

#include "port/windows/overlapped_transfer_windows.h"
#include "port/windows/stop_event_windows.h"

#include <setupapi.h>
// mingw's HID headers have no extern "C" guards of their own.
extern "C" {
#include <hidsdi.h>
#include <hidpi.h>
}

namespace quendrax::port {

namespace {

// The fixed sizes the enumeration relies on (64-bit Windows).
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32, "interface data record size");
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8, "detail record header size");
static_assert(sizeof(DeviceHandle) == sizeof(HANDLE), "a device handle holds a HANDLE");

constexpr DWORD kPresentInterfaces = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;  // 0x12
static_assert(kPresentInterfaces == 0x12, "flags of the enumeration");
constexpr USAGE kGenericDesktopPage = 0x01;

HANDLE toHandle(DeviceHandle h) { return reinterpret_cast<HANDLE>(h); }

DeviceHandle fromHandle(HANDLE h) {
    if (h == INVALID_HANDLE_VALUE || h == nullptr) return kInvalidHandle;
    return reinterpret_cast<DeviceHandle>(h);
}

}  // namespace

// ---------------------------------------------------------------- discovery

struct Enumeration {
    HDEVINFO set = INVALID_HANDLE_VALUE;
    GUID hidGuid{};
    // The detail record of the last interface found: exactly the size the
    // system asked for, holding the device path.
    unsigned char* detail = nullptr;
};

namespace {

void releaseDetail(Enumeration* e) {
    delete[] e->detail;
    e->detail = nullptr;
}

// The record's path must end within the buffer before anything reads it.
bool pathIsTerminated(const unsigned char* detail, DWORD size) {
    const DWORD header = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
    if (size < header + sizeof(WCHAR)) return false;
    const auto* path = reinterpret_cast<const SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(detail)->DevicePath;
    const DWORD chars = (size - header) / sizeof(WCHAR);
    for (DWORD i = 0; i < chars; ++i) {
        if (path[i] == L'\0') return true;
    }
    return false;
}

}  // namespace

Enumeration* beginEnumeration() {
    auto* e = new (std::nothrow) Enumeration;
    if (e == nullptr) return nullptr;
    HidD_GetHidGuid(&e->hidGuid);
    e->set = SetupDiGetClassDevsW(&e->hidGuid, nullptr, nullptr, kPresentInterfaces);
    if (e->set == INVALID_HANDLE_VALUE) {
        delete e;
        return nullptr;
    }
    return e;
}

EnumStatus nextInterface(Enumeration* e, std::uint32_t index) {
    if (e == nullptr) return EnumStatus::Failed;
    releaseDetail(e);

    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    if (!SetupDiEnumDeviceInterfaces(e->set, nullptr, &e->hidGuid, index, &data)) {
        return GetLastError() == ERROR_NO_MORE_ITEMS ? EnumStatus::NoMore : EnumStatus::Failed;
    }

    // The size query fails by design (no buffer) and only reports the size.
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailW(e->set, &data, nullptr, 0, &size, nullptr);
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return EnumStatus::DetailFailed;
    e->detail = new (std::nothrow) unsigned char[size];
    if (e->detail == nullptr) return EnumStatus::DetailFailed;
    auto* record = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(e->detail);
    record->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(e->set, &data, record, size, nullptr, nullptr) ||
        !pathIsTerminated(e->detail, size)) {
        releaseDetail(e);
        return EnumStatus::DetailFailed;
    }
    return EnumStatus::Found;
}

DeviceHandle openCurrentInterface(Enumeration* e) {
    if (e == nullptr || e->detail == nullptr) return kInvalidHandle;
    const auto* record = reinterpret_cast<const SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(e->detail);
    const HANDLE h = CreateFileW(record->DevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    releaseDetail(e);
    return fromHandle(h);
}

void endEnumeration(Enumeration* e) {
    if (e == nullptr) return;
    releaseDetail(e);
    SetupDiDestroyDeviceInfoList(e->set);
    delete e;
}

bool readDeviceIds(DeviceHandle h, std::uint16_t& vendorId, std::uint16_t& productId) {
    if (!isValidHandle(h)) return false;
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof(attributes);
    if (!HidD_GetAttributes(toHandle(h), &attributes)) return false;
    vendorId = attributes.VendorID;
    productId = attributes.ProductID;
    return true;
}

void closeDevice(DeviceHandle h) {
    if (isValidHandle(h)) CloseHandle(toHandle(h));
}

// ----------------------------------------------------------------- exchange

struct ExchangeIo {
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    win::OverlappedChannel channel;
};

BeginStatus beginExchange(DeviceHandle h, StopSignal* stop, ExchangeIo*& io, ReportLengths& lengths) {
    io = nullptr;
    if (!isValidHandle(h)) return BeginStatus::PreparsedFailed;
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    if (!HidD_GetPreparsedData(toHandle(h), &preparsed))
        return win::isDeviceGoneError(GetLastError()) ? BeginStatus::Gone : BeginStatus::PreparsedFailed;
    HIDP_CAPS caps{};
    if (HidP_GetCaps(preparsed, &caps) != HIDP_STATUS_SUCCESS) {
        HidD_FreePreparsedData(preparsed);
        return BeginStatus::CapsFailed;
    }
    auto* created = new (std::nothrow) ExchangeIo;
    if (created == nullptr) {
        HidD_FreePreparsedData(preparsed);
        return BeginStatus::PreparsedFailed;
    }
    created->preparsed = preparsed;
    win::openChannel(created->channel, toHandle(h), win::stopEventOf(stop));
    lengths.input = caps.InputReportByteLength;
    lengths.output = caps.OutputReportByteLength;
    io = created;
    return BeginStatus::Ok;
}

bool prepareOutputReport(ExchangeIo* io, std::uint8_t* report, std::size_t length) {
    if (io == nullptr || length > static_cast<std::size_t>(~ULONG{0})) return false;
    USAGE none = 0;  // the usage list is empty; the pointer is only required
    ULONG count = 0;
    return HidP_SetUsages(HidP_Output, kGenericDesktopPage, 0, &none, &count, io->preparsed,
                          reinterpret_cast<PCHAR>(report), static_cast<ULONG>(length)) == HIDP_STATUS_SUCCESS;
}

// The HID class driver keeps a ring of input reports per handle; flushing
// it drops those not yet read. Its result is not needed: a failed flush
// leaves the ring as it was.
void discardPendingInput(ExchangeIo* io) {
    if (io == nullptr) return;
    HidD_FlushQueue(io->channel.file);
}

namespace {

WaitStatus waitStatusOf(win::TransferStatus s) {
    switch (s) {
        case win::TransferStatus::Done:
            return WaitStatus::Done;
        case win::TransferStatus::Gone:
            return WaitStatus::Gone;
        case win::TransferStatus::TimedOut:
            break;
    }
    return WaitStatus::TimedOut;
}

}  // namespace

void pauseInExchange(ExchangeIo* io, std::uint32_t ms) {
    win::pauseUnlessStopped(ms, io != nullptr ? io->channel.stop : nullptr);
}

WaitStatus writeReport(ExchangeIo* io, const std::uint8_t* report, std::size_t length, std::uint32_t timeoutMs) {
    if (io == nullptr || length > MAXDWORD) return WaitStatus::TimedOut;
    return waitStatusOf(win::writeOverlapped(io->channel, report, static_cast<DWORD>(length), timeoutMs));
}

WaitStatus readReport(ExchangeIo* io, std::uint8_t* buffer, std::size_t length, std::uint32_t timeoutMs,
                      std::size_t& transferred) {
    transferred = 0;
    if (io == nullptr || length > MAXDWORD) return WaitStatus::TimedOut;
    DWORD n = 0;
    const WaitStatus status =
        waitStatusOf(win::readOverlapped(io->channel, buffer, static_cast<DWORD>(length), timeoutMs, n));
    if (status == WaitStatus::Done) transferred = n;
    return status;
}

void endExchange(ExchangeIo* io) {
    if (io == nullptr) return;
    win::closeChannel(io->channel);
    HidD_FreePreparsedData(io->preparsed);
    delete io;
}

}  // namespace quendrax::port
