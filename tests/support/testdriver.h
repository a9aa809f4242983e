// A minimal PortCls adapter driver for platform tests: hooks in front of PortCls for its own
// "\test" files, a CUnknown adapter registered for power management, a device interface per
// device, and switches for the faults the tests provoke.
#pragma once

#include <portcls.h>

#include <vector>

namespace testdriver {

inline constexpr WCHAR kService[] = u"testaudio";
inline constexpr WCHAR kFileName[] = u"\\test";

// {5A0F1E2C-7B3D-4C8E-9F10-2A3B4C5D6E7F}
DEFINE_GUID(kInterfaceClass, 0x5A0F1E2C, 0x7B3D, 0x4C8E, 0x9F, 0x10, 0x2A, 0x3B, 0x4C, 0x5D, 0x6E,
            0x7F);

// Device-control codes, answered on "\test" files and on requests without a file object.
// ECHO: the input bytes come back reversed (through a pool copy); output at least the input.
inline constexpr ULONG IOCTL_TEST_ECHO =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
// PEND: held pending until COMPLETE_PENDING.
inline constexpr ULONG IOCTL_TEST_PEND =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
// COMPLETE_PENDING: completes every held request with STATUS_SUCCESS.
inline constexpr ULONG IOCTL_TEST_COMPLETE_PENDING =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);

struct Options {
    bool leakPool = false;                 // DriverEntry allocates a block it never frees
    NTSTATUS startStatus = STATUS_SUCCESS; // what StartDevice answers
    NTSTATUS queryRemoveStatus = STATUS_SUCCESS;
    bool registerPowerManagement = true;
};

// What the driver saw, for the tests to check.
struct Observed {
    int driverEntries = 0;
    int unloads = 0;
    int addDevices = 0;
    int starts = 0;
    int creates = 0;
    int closes = 0;
    int adaptersAlive = 0;
    std::vector<UCHAR> pnp; // minor functions, in order
    std::vector<DEVICE_POWER_STATE> powerChanges;
};

// Installs the driver under kService for the live machine and forgets earlier observations.
void Install(const Options& options = {});
const Observed& Seen();

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

} // namespace testdriver
