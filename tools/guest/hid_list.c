/* Lists the HID interfaces SetupAPI offers, one line each:
 *
 *   hid vid_1234&pid_5678 \\?\hid#...
 *
 * Given a vendor and a product ID (hexadecimal), it waits up to 20 s for
 * that device, prints the report lengths HidP_GetCaps gives, writes one
 * output report (report ID 0, then 1, 2, ...) and reads one input report,
 * printing what came back. Against the guest's loopback uhid device the
 * input report is the output report echoed. Exits 0 when the device was
 * found and the echo matched, 1 otherwise.
 *
 *   hid_list.exe [VID PID]
 */
#include <windows.h>
#include <setupapi.h>
#include <hidsdi.h>
#include <hidpi.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Writes the path of the first interface with these IDs into path (when not
 * NULL); lists every interface when list is set. Returns whether one matched. */
static int find_device(int list, unsigned vendor, unsigned product, char *path, size_t size) {
    GUID guid;
    HidD_GetHidGuid(&guid);
    HDEVINFO set = SetupDiGetClassDevsA(&guid, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return 0;
    int found = 0;
    SP_DEVICE_INTERFACE_DATA iface = {.cbSize = sizeof iface};
    for (DWORD i = 0; !found && SetupDiEnumDeviceInterfaces(set, NULL, &guid, i, &iface); ++i) {
        DWORD needed = 0;
        SetupDiGetDeviceInterfaceDetailA(set, &iface, NULL, 0, &needed, NULL);
        SP_DEVICE_INTERFACE_DETAIL_DATA_A *detail = malloc(needed);
        if (detail == NULL) break;
        detail->cbSize = sizeof *detail;
        if (SetupDiGetDeviceInterfaceDetailA(set, &iface, detail, needed, NULL, NULL)) {
            HANDLE h =
                CreateFileA(detail->DevicePath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
            HIDD_ATTRIBUTES attributes = {.Size = sizeof attributes};
            if (h != INVALID_HANDLE_VALUE && HidD_GetAttributes(h, &attributes)) {
                if (list)
                    printf("hid vid_%04x&pid_%04x %s\n", attributes.VendorID, attributes.ProductID, detail->DevicePath);
                if (path != NULL && attributes.VendorID == vendor && attributes.ProductID == product) {
                    snprintf(path, size, "%s", detail->DevicePath);
                    found = 1;
                }
            }
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        }
        free(detail);
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

/* One overlapped transfer, bounded to 5 s; returns the bytes moved or -1. */
static long transfer(HANDLE h, int writing, unsigned char *buffer, DWORD length) {
    OVERLAPPED overlapped = {.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL)};
    DWORD moved = 0;
    BOOL done =
        writing ? WriteFile(h, buffer, length, NULL, &overlapped) : ReadFile(h, buffer, length, NULL, &overlapped);
    if (!done && GetLastError() != ERROR_IO_PENDING) {
        CloseHandle(overlapped.hEvent);
        return -1;
    }
    if (WaitForSingleObject(overlapped.hEvent, 5000) != WAIT_OBJECT_0) {
        CancelIo(h);
        GetOverlappedResult(h, &overlapped, &moved, TRUE);
        CloseHandle(overlapped.hEvent);
        return -1;
    }
    BOOL ok = GetOverlappedResult(h, &overlapped, &moved, FALSE);
    CloseHandle(overlapped.hEvent);
    return ok ? (long)moved : -1;
}

static int echo(const char *path) {
    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, NULL);
    if (h == INVALID_HANDLE_VALUE) {
        printf("cannot open %s: error %lu\n", path, GetLastError());
        return 1;
    }
    PHIDP_PREPARSED_DATA preparsed;
    HIDP_CAPS caps;
    if (!HidD_GetPreparsedData(h, &preparsed) || HidP_GetCaps(preparsed, &caps) != HIDP_STATUS_SUCCESS) {
        printf("no capabilities for %s\n", path);
        CloseHandle(h);
        return 1;
    }
    HidD_FreePreparsedData(preparsed);
    printf("lengths input %u output %u\n", caps.InputReportByteLength, caps.OutputReportByteLength);

    unsigned char out[256] = {0}, in[256] = {0};
    DWORD out_length = caps.OutputReportByteLength, in_length = caps.InputReportByteLength;
    if (out_length > sizeof out || in_length > sizeof in) {
        CloseHandle(h);
        return 1;
    }
    for (DWORD i = 1; i < out_length; ++i) out[i] = (unsigned char)i;
    long written = transfer(h, 1, out, out_length);
    long read = transfer(h, 0, in, in_length);
    printf("wrote %ld bytes, read %ld bytes, report ID %u\n", written, read, in[0]);
    CloseHandle(h);
    return written == (long)out_length && read == (long)in_length && memcmp(in, out, in_length) == 0 ? 0 : 1;
}

int main(int argc, char **argv) {
    setvbuf(stdout, NULL, _IONBF, 0);
    if (argc != 1 && argc != 3) {
        fprintf(stderr, "usage: %s [VID PID]\n", argv[0]);
        return 2;
    }
    if (argc == 1) {
        find_device(1, 0, 0, NULL, 0);
        return 0;
    }
    unsigned vendor = (unsigned)strtoul(argv[1], NULL, 16), product = (unsigned)strtoul(argv[2], NULL, 16);
    char path[1024];
    int found = 0;
    /* winebus picks a new hidraw node up a moment after it appears. */
    for (int tries = 0; tries < 200 && !found; ++tries) {
        found = find_device(0, vendor, product, path, sizeof path);
        if (!found) Sleep(100);
    }
    find_device(1, 0, 0, NULL, 0);
    if (!found) {
        printf("no HID device vid_%04x&pid_%04x\n", vendor, product);
        return 1;
    }
    return echo(path);
}
