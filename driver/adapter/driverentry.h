// Driver entry, the PortCls callbacks and the request hooks in front of PortCls's dispatch.
#pragma once

#include "interfaces.h"

// The driver's part of the adapter device's extension, after PortCls's own.
struct AdapterDeviceExtension {
    PUSBAUDIOADAPTER adapter; // not owning; set by a successful start
    KMUTEX extensionMutex;    // orders "\asio" creates against the removal flags
    ULONG removing;
    ULONG deviceGone;
    PDEVICE_OBJECT physicalDeviceObject;
};

AdapterDeviceExtension* GetAdapterExtension(PDEVICE_OBJECT deviceObject);

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
