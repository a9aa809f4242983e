// Port Class's adapter frame: the adapter device object and its state, the common dispatch of
// PnP, power and file requests, and the adapter's power-management registration.
#include "portcls.h"

namespace {

// PcAddAdapterDevice writes this into the extension and PortClassDeviceOf compares against it.
// REMOVE_DEVICE and a failed attach reset the field to 0, so later lookups on that device object
// return null.
constexpr ULONG kPortClassMagic = 'vDcP';

// PortCls's state, kept in its part of the device extension.
struct PortClassDevice {
    ULONG magic;
    // The adapter driver's start routine. DispatchPnp calls it only after the lower drivers have
    // started the device, and always passes a null resource list.
    PCPFNSTARTDEVICE startDevice;
    PDEVICE_OBJECT physicalDevice;
    // The object IoAttachDeviceToDeviceStack returned. Every forwarded IRP goes here, and
    // REMOVE_DEVICE detaches from it.
    PDEVICE_OBJECT lowerDevice;
    ULONG maxObjects;
    PADAPTERPOWERMANAGEMENT powerManagement; // referenced until REMOVE_DEVICE
    // PowerDeviceD3 from creation until a successful START_DEVICE sets D0. After that, each
    // device-power SET_POWER records its target state here.
    DEVICE_POWER_STATE devicePower;
    // Only a successful START_DEVICE sets this to TRUE; STOP_DEVICE and REMOVE_DEVICE clear it.
    BOOLEAN started;
};
// The driver's own fields begin PORT_CLASS_DEVICE_EXTENSION_SIZE bytes into the extension, so
// PortCls's state must fit in front of them.
static_assert(sizeof(PortClassDevice) <= PORT_CLASS_DEVICE_EXTENSION_SIZE);

// Returns null for a null device, one without an extension, or one whose magic does not match,
// such as a device already removed.
PortClassDevice* PortClassDeviceOf(PDEVICE_OBJECT device) {
    if (device == nullptr || device->DeviceExtension == nullptr)
        return nullptr;
    auto* pc = static_cast<PortClassDevice*>(device->DeviceExtension);
    return pc->magic == kPortClassMagic ? pc : nullptr;
}

// Returns the status it stored, so a dispatch routine can return this call directly.
// IoStatus.Information keeps whatever the caller set.
NTSTATUS Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Reuses this driver's stack location and sets no completion routine, so this driver does not see
// the IRP again. When the lower drivers must see success, callers set IoStatus.Status before
// calling this.
NTSTATUS Forward(PortClassDevice* pc, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(pc->lowerDevice, irp);
}

// ForwardAndWait waits only when IoCallDriver returned STATUS_PENDING, so the event is signalled
// only in that case. STATUS_MORE_PROCESSING_REQUIRED halts completion and hands the IRP back to
// the waiting caller.
NTSTATUS OnForwardedComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    if (irp->PendingReturned)
        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Passes the request down and takes it back once the lower drivers are done with it.
NTSTATUS ForwardAndWait(PortClassDevice* pc, PIRP irp) {
    // The event lives on this stack frame. Whenever the lower drivers pend the IRP, this function
    // waits before returning, so the completion routine never signals an event that is gone.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    // The completion routine runs on success, error and cancel alike, so every path returns the
    // IRP here.
    IoSetCompletionRoutine(irp, OnForwardedComplete, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(pc->lowerDevice, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // The IRP is still owned by the caller, which must complete it; DispatchPnp and DispatchPower
    // do this through Complete.
    return irp->IoStatus.Status;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PortClassDevice* pc, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    switch (sp->MinorFunction) {
    // The lower drivers start first, then the adapter's routine runs. A failure in either
    // completes the IRP with that status, leaving started FALSE and devicePower unchanged.
    case IRP_MN_START_DEVICE: {
        NTSTATUS status = ForwardAndWait(pc, irp);
        if (NT_SUCCESS(status))
            status = pc->startDevice(device, irp, nullptr);
        if (NT_SUCCESS(status)) {
            pc->started = TRUE;
            pc->devicePower = PowerDeviceD0;
        }
        return Complete(irp, status);
    }
    // The lower drivers fill in the capabilities, then the registered power-management object may
    // adjust them. If that object fails, its status becomes the IRP's status.
    case IRP_MN_QUERY_CAPABILITIES: {
        NTSTATUS status = ForwardAndWait(pc, irp);
        if (NT_SUCCESS(status) && pc->powerManagement != nullptr)
            status = pc->powerManagement->QueryDeviceCapabilities(
                sp->Parameters.DeviceCapabilities.Capabilities);
        return Complete(irp, status);
    }
    case IRP_MN_REMOVE_DEVICE: {
        // The pointer is cleared before its reference is released, so the device never keeps a
        // released interface.
        PADAPTERPOWERMANAGEMENT powerManagement = pc->powerManagement;
        pc->powerManagement = nullptr;
        if (powerManagement != nullptr)
            powerManagement->Release();
        pc->started = FALSE;
        irp->IoStatus.Status = STATUS_SUCCESS;
        PDEVICE_OBJECT lower = pc->lowerDevice;
        NTSTATUS status = Forward(pc, irp);
        // The stack is detached only after REMOVE has been passed down. The magic is cleared
        // before the device object is deleted, so PcDispatchIrp rejects anything that still
        // arrives with this object.
        IoDetachDevice(lower);
        pc->magic = 0;
        IoDeleteDevice(device);
        return status;
    }
    // STOP keeps the power-management registration; only REMOVE_DEVICE drops it.
    case IRP_MN_STOP_DEVICE:
        pc->started = FALSE;
        irp->IoStatus.Status = STATUS_SUCCESS;
        return Forward(pc, irp);
    // PortCls never vetoes these state requests. The status is set to success so that the lower
    // drivers see them accepted.
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return Forward(pc, irp);
    // Other minor codes go down with the status they arrived with.
    default:
        return Forward(pc, irp);
    }
}

// Device power: the adapter hears of a lower state before the hardware goes there, and of D0
// once the lower drivers have brought the device back.
NTSTATUS DispatchPower(PortClassDevice* pc, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    // System-power requests pass through untouched.
    if (sp->Parameters.Power.Type != DevicePowerState)
        return Forward(pc, irp);
    POWER_STATE state = sp->Parameters.Power.State;
    switch (sp->MinorFunction) {
    case IRP_MN_SET_POWER:
        // For D0, the lower drivers power the device up first, and only after they succeed is the
        // adapter told and D0 recorded.
        if (state.DeviceState == PowerDeviceD0) {
            NTSTATUS status = ForwardAndWait(pc, irp);
            if (NT_SUCCESS(status)) {
                if (pc->powerManagement != nullptr)
                    pc->powerManagement->PowerChangeState(state);
                pc->devicePower = PowerDeviceD0;
            }
            return Complete(irp, status);
        }
        // For a lower state, the adapter is told and the state is recorded before the hardware
        // goes there. This happens whatever the lower drivers later answer.
        if (pc->powerManagement != nullptr)
            pc->powerManagement->PowerChangeState(state);
        pc->devicePower = state.DeviceState;
        irp->IoStatus.Status = STATUS_SUCCESS;
        return Forward(pc, irp);
    case IRP_MN_QUERY_POWER:
        if (pc->powerManagement != nullptr) {
            // A veto from the adapter completes the IRP here and is not passed down.
            NTSTATUS status = pc->powerManagement->QueryPowerChangeState(state);
            if (!NT_SUCCESS(status))
                return Complete(irp, status);
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        return Forward(pc, irp);
    default:
        return Forward(pc, irp);
    }
}

// Nothing to free here: each adapter's state lives in its device object's extension.
void PortClassUnload(PDRIVER_OBJECT) {}

} // namespace

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT driverObject, PUNICODE_STRING,
                                   PDRIVER_ADD_DEVICE addDevice) {
    if (driverObject == nullptr || addDevice == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Every major function reaches PcDispatchIrp, and any function it does not handle is completed
    // with STATUS_INVALID_DEVICE_REQUEST. The registry path is not used.
    for (auto& dispatch : driverObject->MajorFunction)
        dispatch = PcDispatchIrp;
    driverObject->DriverExtension->AddDevice = addDevice;
    driverObject->DriverUnload = PortClassUnload;
    return STATUS_SUCCESS;
}

NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject,
                            PCPFNSTARTDEVICE startDevice, ULONG maxObjects,
                            ULONG deviceExtensionSize) {
    if (driverObject == nullptr || physicalDeviceObject == nullptr || startDevice == nullptr)
        return STATUS_INVALID_PARAMETER;
    // For example, 0 gives the reserved size, and anything smaller than the reserved size is
    // rejected. A larger size leaves the bytes past PortCls's part for the driver.
    if (deviceExtensionSize == 0)
        deviceExtensionSize = PORT_CLASS_DEVICE_EXTENSION_SIZE;
    else if (deviceExtensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE)
        return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT device;
    NTSTATUS status =
        IoCreateDevice(driverObject, deviceExtensionSize, nullptr, FILE_DEVICE_KS,
                       FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    auto* pc = static_cast<PortClassDevice*>(device->DeviceExtension);
    pc->magic = kPortClassMagic;
    pc->startDevice = startDevice;
    pc->physicalDevice = physicalDeviceObject;
    pc->maxObjects = maxObjects;
    pc->devicePower = PowerDeviceD3;
    // If the attach fails, the new device is deleted; its magic is cleared first so it never looks
    // like a live adapter.
    pc->lowerDevice = IoAttachDeviceToDeviceStack(device, physicalDeviceObject);
    if (pc->lowerDevice == nullptr) {
        pc->magic = 0;
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    device->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    // Clearing DO_DEVICE_INITIALIZING marks the new device as ready to receive requests.
    device->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
    return STATUS_SUCCESS;
}

NTSTATUS PcDispatchIrp(PDEVICE_OBJECT deviceObject, PIRP irp) {
    PortClassDevice* pc = PortClassDeviceOf(deviceObject);
    if (pc == nullptr)
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    switch (sp->MajorFunction) {
    case IRP_MJ_PNP:
        return DispatchPnp(deviceObject, pc, irp);
    case IRP_MJ_POWER:
        return DispatchPower(pc, irp);
    case IRP_MJ_SYSTEM_CONTROL:
        return Forward(pc, irp);
    case IRP_MJ_CREATE:
        // Files are opened on registered subdevices; a name that matches none is not found.
        irp->IoStatus.Information = 0;
        return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
    // Opens always fail on the adapter itself, so there is nothing to clean up or close here.
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE:
        irp->IoStatus.Information = 0;
        return Complete(irp, STATUS_SUCCESS);
    default:
        irp->IoStatus.Information = 0;
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN unknown, PVOID deviceObject) {
    PortClassDevice* pc = PortClassDeviceOf(static_cast<PDEVICE_OBJECT>(deviceObject));
    if (pc == nullptr || unknown == nullptr)
        return STATUS_INVALID_PARAMETER;
    PADAPTERPOWERMANAGEMENT powerManagement = nullptr;
    // QueryInterface returns a referenced pointer; that reference is the one REMOVE_DEVICE
    // releases. A second registration releases the earlier interface, so at most one reference is
    // held.
    NTSTATUS status = unknown->QueryInterface(IID_IAdapterPowerManagement,
                                              reinterpret_cast<PVOID*>(&powerManagement));
    if (!NT_SUCCESS(status))
        return status;
    if (pc->powerManagement != nullptr)
        pc->powerManagement->Release();
    pc->powerManagement = powerManagement;
    return STATUS_SUCCESS;
}
