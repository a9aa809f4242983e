// Port Class: the adapter-driver frame (driver initialisation, adapter devices, the common IRP
// dispatch) and adapter power management.
#pragma once

#include "wdm.h"
#include "unknown.h"
#include "ks.h"

// PortCls's own part at the start of every adapter device's extension; the driver's fields
// follow it.
#define PORT_CLASS_DEVICE_EXTENSION_SIZE (64 * sizeof(ULONG_PTR))

// {793417D0-35FE-11D1-AD08-00A0C90AB1B0}
DEFINE_GUID(IID_IAdapterPowerManagement, 0x793417D0, 0x35FE, 0x11D1, 0xAD, 0x08, 0x00, 0xA0, 0xC9,
            0x0A, 0xB1, 0xB0);

DECLARE_INTERFACE_(IAdapterPowerManagement, IUnknown) {
    // Called on every device power state change the PnP and power managers request.
    STDMETHOD_(void, PowerChangeState)(POWER_STATE newState) PURE;
    STDMETHOD(QueryPowerChangeState)(POWER_STATE newState) PURE;
    // Called when the stack has answered IRP_MN_QUERY_CAPABILITIES.
    STDMETHOD(QueryDeviceCapabilities)(PDEVICE_CAPABILITIES capabilities) PURE;
};
typedef IAdapterPowerManagement* PADAPTERPOWERMANAGEMENT;

// A USB function has no hardware resources: StartDevice receives no resource list (null).
struct IResourceList;
typedef IResourceList* PRESOURCELIST;

typedef NTSTATUS (*PCPFNSTARTDEVICE)(PDEVICE_OBJECT deviceObject, PIRP irp,
                                     PRESOURCELIST resourceList);

// Installs PcDispatchIrp for every major function, `addDevice`, and PortCls's unload routine.
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPathName,
                                   PDRIVER_ADD_DEVICE addDevice);
// Creates the adapter's device object over the PDO. `deviceExtensionSize` 0 means
// PORT_CLASS_DEVICE_EXTENSION_SIZE; otherwise it must be at least that.
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject,
                            PCPFNSTARTDEVICE startDevice, ULONG maxObjects,
                            ULONG deviceExtensionSize);
NTSTATUS PcDispatchIrp(PDEVICE_OBJECT deviceObject, PIRP irp);
// Keeps a reference on the object's IAdapterPowerManagement until the device is removed.
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN unknown, PVOID deviceObject);

// ---- property requests, as PortCls hands them to a miniport's handlers ----
typedef struct _PCPROPERTY_REQUEST PCPROPERTY_REQUEST, *PPCPROPERTY_REQUEST;
typedef NTSTATUS (*PCPFNPROPERTY_HANDLER)(PPCPROPERTY_REQUEST request);

typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNPROPERTY_HANDLER Handler;
} PCPROPERTY_ITEM, *PPCPROPERTY_ITEM;

struct _PCPROPERTY_REQUEST {
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCPROPERTY_ITEM* PropertyItem;
    ULONG Verb;
    ULONG InstanceSize;
    PVOID Instance;
    ULONG ValueSize;
    PVOID Value;
    PIRP Irp;
};
