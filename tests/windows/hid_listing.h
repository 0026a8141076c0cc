// The tests' own view of the HID interfaces present, read with SetupAPI
// and the HID class driver directly (not through the port), to check the
// port's enumeration against. Under Wine these are Wine's virtual mouse
// and keyboard.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <setupapi.h>
extern "C" {
#include <hidsdi.h>
#include <hidpi.h>
}

#include <cstdint>
#include <string>
#include <vector>

namespace quendrax::testing {

// An interface that could not be opened keeps its path, with the IDs and lengths left at 0. The
// lengths are read independently of `opened`, so a 0 length means either that the device has no
// such report or that its capabilities could not be read.
struct ListedInterface {
    std::wstring path;
    bool opened = false;  // opened for reading and writing, overlapped
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t inputLength = 0;  // from HidP_GetCaps
    std::uint16_t outputLength = 0;
};

// Sharing both ways lets this open succeed beside another handle that shares too. Failure gives
// INVALID_HANDLE_VALUE, not null, and the caller closes the handle.
inline HANDLE openForReports(const std::wstring& path) {
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

inline std::vector<ListedInterface> listHidInterfaces() {
    std::vector<ListedInterface> result;
    GUID guid;
    HidD_GetHidGuid(&guid);
    HDEVINFO set = SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return result;
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &guid, index, &data)) break;
        DWORD size = 0;
        // Called without a buffer, this fails by design and only stores the byte count needed for
        // the variable-length path.
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &size, nullptr);
        std::vector<unsigned char> buffer(size + sizeof(WCHAR));
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
        // cbSize is the size of the fixed structure, not of the buffer; SetupAPI rejects the call
        // otherwise.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        // Skips this interface alone: the index still advances, whereas a failed enumeration ends
        // the loop.
        if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, size, nullptr, nullptr)) continue;
        ListedInterface entry;
        entry.path = detail->DevicePath;
        HANDLE h = openForReports(entry.path);
        if (h != INVALID_HANDLE_VALUE) {
            HIDD_ATTRIBUTES attributes{};
            attributes.Size = sizeof attributes;
            // `opened` needs the IDs as well as the handle, since a device without them could not
            // be matched.
            if (HidD_GetAttributes(h, &attributes)) {
                entry.opened = true;
                entry.vendorId = attributes.VendorID;
                entry.productId = attributes.ProductID;
            }
            PHIDP_PREPARSED_DATA preparsed = nullptr;
            if (HidD_GetPreparsedData(h, &preparsed)) {
                HIDP_CAPS caps{};
                if (HidP_GetCaps(preparsed, &caps) == HIDP_STATUS_SUCCESS) {
                    // Both lengths count the leading report ID byte, so a report with 8 data bytes
                    // gives 9.
                    entry.inputLength = caps.InputReportByteLength;
                    entry.outputLength = caps.OutputReportByteLength;
                }
                HidD_FreePreparsedData(preparsed);
            }
            CloseHandle(h);
        }
        // Interfaces that failed to open are listed too; openableHidInterfaces drops them.
        result.push_back(entry);
    }
    SetupDiDestroyDeviceInfoList(set);
    return result;
}

// The interfaces whose IDs could be read: what findReader can match.
inline std::vector<ListedInterface> openableHidInterfaces() {
    // Each call enumerates afresh and keeps the enumeration order, so front() is the first
    // interface that opened.
    std::vector<ListedInterface> result;
    for (const auto& entry : listHidInterfaces()) {
        if (entry.opened) result.push_back(entry);
    }
    return result;
}

inline constexpr const char* kNoDevicesHint =
    "no HID interface could be opened: Wine presents a virtual mouse and keyboard only in a "
    "prefix created with `wineboot -i` (tools/wine-run does that)";

}  // namespace quendrax::testing
