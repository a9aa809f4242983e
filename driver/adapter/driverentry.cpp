// DriverEntry, AddDevice, StartDevice, DriverUnload and the hooks that divert every request on
// an "\asio" file to the adapter's per-handle client; all other requests go to PortCls.
#include "driverentry.h"

#include "asio/asioclient.h"
#include "usbaudioadapter.h"
#include "util/pool.h"
#include "util/trace.h"

namespace {

// Passed to PcAddAdapterDevice as the largest number of subdevices the adapter device may
// register.
constexpr ULONG kMaxSubdevices = 1;
// IsAsioFileObject compares this name with the file object's name, ignoring case; a create with
// any other name is handled by PortCls.
constexpr WCHAR kAsioFileName[] = TEXT("\\asio");

// Holds the unload routine that PcInitializeAdapterDriver installed. DriverEntry captures it
// before putting DriverUnload in its place, and DriverUnload chains to it.
PDRIVER_UNLOAD gPortClsUnload = nullptr;

// On Windows 8 and later, gDriverPool selects non-executable non-paged pool and no-execute MDL
// mappings. Earlier systems get plain non-paged pool. DriverEntry calls this before any
// allocation, and DriverUnload calls it again.
void SelectPoolSettings() {
    if (RtlIsNtDdiVersionAvailable(NTDDI_WIN8))
        gDriverPool = {NonPagedPoolNx, NormalPagePriority | MdlMappingNoExecute};
    else
        gDriverPool = {NonPagedPool, NormalPagePriority};
}

CUSBAudioAdapter* AdapterOf(AdapterDeviceExtension* extension) {
    return static_cast<CUSBAudioAdapter*>(extension->adapter);
}

// The route is decided only by the file name. A request whose stack location has no file object is
// never treated as an ASIO request.
BOOLEAN IsAsioFileObject(PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (file == nullptr)
        return FALSE;
    UNICODE_STRING asio;
    RtlInitUnicodeString(&asio, kAsioFileName);
    return RtlCompareUnicodeString(&file->FileName, &asio, TRUE) == 0;
}

// Callers set IoStatus.Information themselves before calling this. Returning the status lets a
// dispatch routine complete and return in one expression.
NTSTATUS CompleteWith(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The caller must already know that a file object exists, as IsAsioFileObject has checked.
// FsContext2 is set by OpenAsioClient and cleared on a failed open and on close.
CAsioClient* ClientOf(PIRP irp) {
    return static_cast<CAsioClient*>(IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext2);
}

// Runs a client operation inside the adapter's usage gate.
NTSTATUS RunGated(CAsioClient* client, AsioClientOperation operation, PIRP irp) {
    // When the gate refuses entry, the operation is not run and STATUS_DELETE_PENDING is returned.
    // Only the operation itself runs between Enter and Leave.
    CUsageGate& gate = client->Adapter()->UsageGate();
    if (!gate.Enter())
        return STATUS_DELETE_PENDING;
    NTSTATUS status = (client->*operation)(irp);
    gate.Leave();
    return status;
}

// Every request except create and close reaches the client through this routine. A STATUS_PENDING
// result leaves the IRP to the client to complete. Any other result is completed here. A handle
// with no client gets STATUS_INVALID_DEVICE_STATE.
NTSTATUS DispatchAsioIrp(PDEVICE_OBJECT deviceObject, PIRP irp, AsioClientOperation operation) {
    if (!IsAsioFileObject(irp))
        return PcDispatchIrp(deviceObject, irp);
    // Information is cleared before the operation runs, so an operation that transfers data can
    // still set its own count.
    irp->IoStatus.Information = 0;
    CAsioClient* client = ClientOf(irp);
    NTSTATUS status = client != nullptr ? RunGated(client, operation, irp) : STATUS_INVALID_DEVICE_STATE;
    if (status != STATUS_PENDING)
        CompleteWith(irp, status);
    return status;
}

// Runs under extensionMutex, so the removal flags read here cannot change before the client is
// stored. The steps run in this order: allocate the client, claim FsContext2, run Open inside the
// gate, then take the adapter reference that DispatchClose releases.
NTSTATUS OpenAsioClient(AdapterDeviceExtension* extension, PIRP irp) {
    if (extension->removing || extension->deviceGone || extension->adapter == nullptr)
        return STATUS_DELETE_PENDING;
    CUSBAudioAdapter* adapter = AdapterOf(extension);
    auto* client = new (gDriverPool.poolType, kPoolTagDriver) CAsioClient(adapter);
    if (client == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    // A file object that already carries a client is refused, so a second create cannot overwrite
    // that client.
    if (file->FsContext2 != nullptr) {
        delete client;
        return STATUS_UNSUCCESSFUL;
    }
    file->FsContext2 = client;
    // FsContext2 is set before Open runs, so the client can already be found from the IRP. On
    // failure both steps are undone and no adapter reference is taken.
    NTSTATUS status = RunGated(client, &CAsioClient::Open, irp);
    if (!NT_SUCCESS(status)) {
        file->FsContext2 = nullptr;
        delete client;
        return status;
    }
    // This reference keeps the adapter alive while the handle stays open, even after the device
    // has been removed.
    adapter->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT deviceObject, PIRP irp) {
    if (!IsAsioFileObject(irp))
        return PcDispatchIrp(deviceObject, irp);
    AdapterDeviceExtension* extension = GetAdapterExtension(deviceObject);
    // The wait has no timeout. It serialises this create with SetRemoving, which takes the same
    // mutex.
    KeWaitForSingleObject(&extension->extensionMutex, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = OpenAsioClient(extension, irp);
    KeReleaseMutex(&extension->extensionMutex, FALSE);
    // Information is set to 0 after OpenAsioClient because the client's Open receives this same
    // IRP.
    irp->IoStatus.Information = 0;
    return CompleteWith(irp, status);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT deviceObject, PIRP irp) {
    if (!IsAsioFileObject(irp))
        return PcDispatchIrp(deviceObject, irp);
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    CAsioClient* client = static_cast<CAsioClient*>(file->FsContext2);
    NTSTATUS status = STATUS_SUCCESS;
    if (client != nullptr) {
        status = RunGated(client, &CAsioClient::Close, irp);
        // The client and its adapter reference go whatever the gate said.
        CUSBAudioAdapter* adapter = client->Adapter();
        file->FsContext2 = nullptr;
        delete client;
        // Released last, after the client is gone, because this call may drop the adapter's final
        // reference.
        adapter->Release();
    }
    irp->IoStatus.Information = 0;
    return CompleteWith(irp, status);
}

// Each of these hooks only selects the member function. All routing, gating and completion happen
// in DispatchAsioIrp.
NTSTATUS DispatchCleanup(PDEVICE_OBJECT d, PIRP irp) { return DispatchAsioIrp(d, irp, &CAsioClient::Cleanup); }
NTSTATUS DispatchRead(PDEVICE_OBJECT d, PIRP irp) { return DispatchAsioIrp(d, irp, &CAsioClient::Read); }
NTSTATUS DispatchWrite(PDEVICE_OBJECT d, PIRP irp) { return DispatchAsioIrp(d, irp, &CAsioClient::Write); }
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT d, PIRP irp) {
    return DispatchAsioIrp(d, irp, &CAsioClient::DeviceControl);
}

// Takes the same mutex as DispatchCreate. A create therefore either finishes before the flag
// changes or sees the new value.
void SetRemoving(AdapterDeviceExtension* extension, ULONG value) {
    KeWaitForSingleObject(&extension->extensionMutex, Executive, KernelMode, FALSE, nullptr);
    extension->removing = value;
    KeReleaseMutex(&extension->extensionMutex, FALSE);
}

// A query-remove only refuses new opens: the removal may still be cancelled, so the adapter is
// shut down when the device really goes (remove or surprise removal).
NTSTATUS DispatchPnp(PDEVICE_OBJECT deviceObject, PIRP irp) {
    AdapterDeviceExtension* extension = GetAdapterExtension(deviceObject);
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    switch (minor) {
    case IRP_MN_QUERY_REMOVE_DEVICE:
        SetRemoving(extension, 1);
        break;
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        SetRemoving(extension, 0);
        break;
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE:
        // Both surprise removal and the remove that follows it reach this point. Shutdown returns
        // at once on its second call.
        SetRemoving(extension, 1);
        if (extension->adapter != nullptr) {
            CUSBAudioAdapter* adapter = AdapterOf(extension);
            adapter->Shutdown();
            // PortCls deletes the device object with this request; an adapter kept alive by
            // open handles must not reach back into its extension afterwards.
            if (minor == IRP_MN_REMOVE_DEVICE)
                adapter->DetachDeviceObject();
        }
        break;
    default:
        break;
    }
    // Every PnP request, whether handled above or not, is passed on to PortCls afterwards.
    return PcDispatchIrp(deviceObject, irp);
}

// The extension is reset first, so a failed start leaves adapter null and OpenAsioClient refuses
// new handles. The pointer is stored only after both Init and power registration succeed. Both
// local references are released before returning, and the stored pointer takes no reference of its
// own.
NTSTATUS StartDevice(PDEVICE_OBJECT deviceObject, PIRP, PRESOURCELIST) {
    AdapterDeviceExtension* extension = GetAdapterExtension(deviceObject);
    extension->adapter = nullptr;
    KeInitializeMutex(&extension->extensionMutex, 0);
    extension->removing = 0;
    extension->deviceGone = 0;

    PUNKNOWN unknown = nullptr;
    NTSTATUS status = CreateAdapter(&unknown, nullptr, gDriverPool.poolType);
    // A success status returned without an object is turned into STATUS_INSUFFICIENT_RESOURCES.
    if (!NT_SUCCESS(status) || unknown == nullptr)
        return NT_SUCCESS(status) ? STATUS_INSUFFICIENT_RESOURCES : status;
    PUSBAUDIOADAPTER adapter = nullptr;
    status = unknown->QueryInterface(IID_IUSBAudioAdapter, reinterpret_cast<PVOID*>(&adapter));
    if (NT_SUCCESS(status)) {
        status = adapter->Init(extension->physicalDeviceObject, deviceObject);
        if (NT_SUCCESS(status))
            status = PcRegisterAdapterPowerManagement(unknown, deviceObject);
        if (NT_SUCCESS(status))
            extension->adapter = adapter;
        else
            TraceError("StartDevice: adapter start failed, status 0x%08X", static_cast<ULONG>(status));
        adapter->Release();
    }
    unknown->Release();
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject) {
    // The extension size is PortCls's own part plus AdapterDeviceExtension, which
    // GetAdapterExtension finds right after PORT_CLASS_DEVICE_EXTENSION_SIZE bytes.
    NTSTATUS status = PcAddAdapterDevice(driverObject, physicalDeviceObject, StartDevice, kMaxSubdevices,
                                         PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(AdapterDeviceExtension));
    if (NT_SUCCESS(status)) {
        // PortCls attached the new device object right above the physical one.
        PDEVICE_OBJECT deviceObject = physicalDeviceObject->AttachedDevice;
        GetAdapterExtension(deviceObject)->physicalDeviceObject = physicalDeviceObject;
    }
    return status;
}

void DriverUnload(PDRIVER_OBJECT driverObject) {
    // WPP is cleaned up first, then PortCls's own unload runs.
    WPP_CLEANUP(driverObject);
    if (gPortClsUnload != nullptr)
        gPortClsUnload(driverObject);
    gPortClsUnload = nullptr;
    SelectPoolSettings();
}

} // namespace

// Skips PortCls's part of the extension. The device object must come from PcAddAdapterDevice with
// the enlarged size passed in AddDevice.
AdapterDeviceExtension* GetAdapterExtension(PDEVICE_OBJECT deviceObject) {
    return reinterpret_cast<AdapterDeviceExtension*>(static_cast<PUCHAR>(deviceObject->DeviceExtension) +
                                                     PORT_CLASS_DEVICE_EXTENSION_SIZE);
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    WPP_INIT_TRACING(driverObject, registryPath);
    SelectPoolSettings();
    // PortCls installs its own dispatch table and unload routine here. The assignments below then
    // replace seven major functions with hooks that pass non-ASIO requests to PcDispatchIrp.
    NTSTATUS status = PcInitializeAdapterDriver(driverObject, registryPath, AddDevice);
    // On failure, tracing is undone and no hook is installed.
    if (!NT_SUCCESS(status)) {
        WPP_CLEANUP(driverObject);
        return status;
    }
    driverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driverObject->MajorFunction[IRP_MJ_READ] = DispatchRead;
    driverObject->MajorFunction[IRP_MJ_WRITE] = DispatchWrite;
    driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    // Must be read before the next line overwrites it; otherwise PortCls's unload would be lost.
    gPortClsUnload = driverObject->DriverUnload;
    driverObject->DriverUnload = DriverUnload;
    return status;
}
