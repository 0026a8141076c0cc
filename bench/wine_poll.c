/* The Windows side of the Wine benchmark (bench/run-wine-benchmarks): a
 * program that either lets Quendrax.dll poll the reader, or polls it
 * itself with the very HID calls the DLL's exchange makes, in a flat loop
 * and nothing else (the floor). The guest's shell measures the CPU of
 * this process and of Wine's own from outside; this program only polls,
 * for SECONDS, and then stops.
 *
 *   wine_poll.exe dll DLL_PATH PRODUCT VENDOR SECONDS
 *   wine_poll.exe floor PRODUCT VENDOR SECONDS
 *   wine_poll.exe idle SECONDS      (keeps Wine's services up meanwhile)
 *
 * IDs in hexadecimal. Prints "polling" once polling has begun, and at the
 * end the CPU of this process (GetProcessTimes) and the cycles it made. */
#include <windows.h>
#include <setupapi.h>
#include <hidsdi.h>
#include <hidpi.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef int32_t(__stdcall* OpenFn)(void*, void*, int32_t, int32_t);
typedef int32_t(__stdcall* CloseFn)(void*, void*);

static double processCpuMs(void) {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return -1;
    const ULONGLONG k = ((ULONGLONG)kernel.dwHighDateTime << 32) | kernel.dwLowDateTime;
    const ULONGLONG u = ((ULONGLONG)user.dwHighDateTime << 32) | user.dwLowDateTime;
    return (double)(k + u) / 10000.0;
}

/* Opens the first HID interface with these IDs for overlapped reading and
 * writing, as the DLL's discovery does; INVALID_HANDLE_VALUE when none. */
static HANDLE openReader(unsigned vendor, unsigned product) {
    GUID guid;
    HidD_GetHidGuid(&guid);
    HDEVINFO set = SetupDiGetClassDevsW(&guid, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
    HANDLE found = INVALID_HANDLE_VALUE;
    SP_DEVICE_INTERFACE_DATA iface = {.cbSize = sizeof iface};
    for (DWORD i = 0; found == INVALID_HANDLE_VALUE && SetupDiEnumDeviceInterfaces(set, NULL, &guid, i, &iface); ++i) {
        DWORD needed = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &iface, NULL, 0, &needed, NULL);
        SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail = malloc(needed);
        if (detail == NULL) break;
        detail->cbSize = sizeof *detail;
        if (SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, needed, NULL, NULL)) {
            HANDLE h = CreateFileW(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   NULL, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
            HIDD_ATTRIBUTES a = {.Size = sizeof a};
            if (h != INVALID_HANDLE_VALUE && HidD_GetAttributes(h, &a) && a.VendorID == vendor &&
                a.ProductID == product)
                found = h;
            else if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        }
        free(detail);
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

/* One overlapped transfer as the DLL's: the stop event checked, the event
 * reset, the transfer started, waited for with the stop event, its result
 * read (cancelled when the wait ran out). */
static BOOL transfer(HANDLE h, HANDLE event, HANDLE stop, BOOL write, void* bytes, DWORD length) {
    if (WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) return FALSE;
    ResetEvent(event);
    OVERLAPPED o;
    memset(&o, 0, sizeof o);
    o.hEvent = event;
    const BOOL started = write ? WriteFile(h, bytes, length, NULL, &o) : ReadFile(h, bytes, length, NULL, &o);
    if (!started && GetLastError() != ERROR_IO_PENDING) return FALSE;
    const HANDLE both[2] = {event, stop};
    DWORD n = 0;
    if (WaitForMultipleObjects(2, both, FALSE, 3000) == WAIT_OBJECT_0) return GetOverlappedResult(h, &o, &n, FALSE);
    CancelIo(h);
    GetOverlappedResult(h, &o, &n, TRUE);
    return FALSE;
}

/* The DLL's exchange of one command with a one-report answer, call for
 * call: preparsed data and capabilities, the channel's event, the output
 * report prepared, the input ring flushed, the write, the two pauses, the
 * read, and everything released. */
static BOOL exchange(HANDLE h, HANDLE stop, const uint8_t command[4]) {
    PHIDP_PREPARSED_DATA preparsed;
    if (!HidD_GetPreparsedData(h, &preparsed)) return FALSE;
    HIDP_CAPS caps;
    BOOL ok = HidP_GetCaps(preparsed, &caps) == HIDP_STATUS_SUCCESS;
    const HANDLE event = CreateEventW(NULL, TRUE, TRUE, L"");
    uint8_t report[65] = {0}, input[128] = {0};
    memcpy(report + 1, command, 4);
    USAGE none = 0;
    ULONG count = 0;
    const ULONG outLength = caps.OutputReportByteLength <= sizeof report ? caps.OutputReportByteLength : sizeof report;
    const ULONG inLength = caps.InputReportByteLength <= sizeof input ? caps.InputReportByteLength : sizeof input;
    ok = ok && event != NULL &&
         HidP_SetUsages(HidP_Output, 1, 0, &none, &count, preparsed, (PCHAR)report, outLength) == HIDP_STATUS_SUCCESS;
    if (ok) {
        HidD_FlushQueue(h);
        ok = transfer(h, event, stop, TRUE, report, outLength);
        if (ok) {
            WaitForSingleObject(stop, 100);
            WaitForSingleObject(stop, 50);
            ok = transfer(h, event, stop, FALSE, input, inLength);
        }
    }
    if (event != NULL) CloseHandle(event);
    HidD_FreePreparsedData(preparsed);
    return ok;
}

static int floorMode(unsigned product, unsigned vendor, DWORD seconds) {
    const HANDLE h = openReader(vendor, product);
    if (h == INVALID_HANDLE_VALUE) {
        printf("error no reader\n");
        return 1;
    }
    const HANDLE stop = CreateEventW(NULL, TRUE, FALSE, NULL); /* never set: the DLL's stop signal */
    static const uint8_t init[4] = {0x00, 0x02, 0x31, 0x01}, poll[4] = {0x00, 0x02, 0x41, 0x00};
    exchange(h, stop, init);
    printf("polling\n");
    fflush(stdout);
    const ULONGLONG end = GetTickCount64() + (ULONGLONG)seconds * 1000;
    long cycles = 0;
    while (GetTickCount64() < end && WaitForSingleObject(stop, 0) != WAIT_OBJECT_0) {
        exchange(h, stop, poll);
        ++cycles;
    }
    printf("cycles %ld\n", cycles);
    printf("process_cpu_ms %.0f\n", processCpuMs());
    CloseHandle(stop);
    CloseHandle(h);
    return 0;
}

static int dllMode(const char* path, unsigned product, unsigned vendor, DWORD seconds) {
    const HMODULE dll = LoadLibraryA(path);
    if (dll == NULL) {
        printf("error cannot load %s (%lu)\n", path, GetLastError());
        return 1;
    }
    const OpenFn open = (OpenFn)(void (*)(void))GetProcAddress(dll, "Java_Quendrax_OpenMSRUsb");
    const CloseFn close = (CloseFn)(void (*)(void))GetProcAddress(dll, "Java_Quendrax_CloseMSRUsb");
    if (open == NULL || close == NULL) {
        printf("error no OpenMSRUsb or CloseMSRUsb export\n");
        return 1;
    }
    /* Neither export uses the JNI environment or the class. */
    if (open(NULL, NULL, (int32_t)product, (int32_t)vendor) != 0) {
        printf("error OpenMSRUsb found no reader\n");
        return 1;
    }
    printf("polling\n");
    fflush(stdout);
    Sleep(seconds * 1000);
    const ULONGLONG t0 = GetTickCount64();
    const int closed = close(NULL, NULL);
    printf("close_result %d\n", closed);
    printf("close_ms %llu\n", (unsigned long long)(GetTickCount64() - t0));
    printf("process_cpu_ms %.0f\n", processCpuMs());
    return 0;
}

int main(int argc, char** argv) {
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc == 3 && strcmp(argv[1], "idle") == 0) {
        printf("idle\n");
        fflush(stdout);
        Sleep((DWORD)atoi(argv[2]) * 1000);
        return 0;
    }
    if (argc == 6 && strcmp(argv[1], "dll") == 0)
        return dllMode(argv[2], (unsigned)strtoul(argv[3], NULL, 16), (unsigned)strtoul(argv[4], NULL, 16),
                       (DWORD)atoi(argv[5]));
    if (argc == 5 && strcmp(argv[1], "floor") == 0)
        return floorMode((unsigned)strtoul(argv[2], NULL, 16), (unsigned)strtoul(argv[3], NULL, 16),
                         (DWORD)atoi(argv[4]));
    printf("usage: wine_poll.exe dll DLL PRODUCT VENDOR SECONDS | floor PRODUCT VENDOR SECONDS | idle SECONDS\n");
    return 2;
}
