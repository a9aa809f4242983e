// The test adapter driver: its entry, AddDevice and StartDevice, the dispatch hooks in front of
// PortCls, and its CUnknown adapter object.
#include "tests/support/testdriver.h"

#include <stdunk.h>

#include "pnp.h"

namespace testdriver {
namespace {

// Pool tag shared by the adapter object and Echo's scratch copy.
constexpr ULONG kTag = 'tseT';

// Install copies the options here before registering the driver, so DriverEntry and StartDevice
// read the values of the current test.
Options gOptions;
Observed gSeen;
// PortCls's own unload routine, saved by DriverEntry before it is replaced, so DriverUnload can
// chain to it.
PDRIVER_UNLOAD gPortClassUnload = nullptr;
// Only the address matters: create stores it in FsContext, and IsOwnFile compares against it on
// close and device control.
int gFileMarker; // FsContext of the driver's own files

// The driver's part of the device extension, after PortCls's.
struct Extension {
    PDEVICE_OBJECT pdo;
    UNICODE_STRING link;
    KSPIN_LOCK lock;
    LIST_ENTRY held;
};

Extension* ExtensionOf(PDEVICE_OBJECT fdo) {
    return reinterpret_cast<Extension*>(static_cast<PUCHAR>(fdo->DeviceExtension) +
                                        PORT_CLASS_DEVICE_EXTENSION_SIZE);
}

// Lifetime comes from CUnknown's reference count; the destructor lowers adaptersAlive, so tests
// can see whether PortCls released its last reference.
class CTestAdapter : public IAdapterPowerManagement, public CUnknown {
  public:
    DECLARE_STD_UNKNOWN();
    DEFINE_STD_CONSTRUCTOR(CTestAdapter);
    ~CTestAdapter() override { --gSeen.adaptersAlive; }

    STDMETHODIMP_(void) PowerChangeState(POWER_STATE newState) override {
        gSeen.powerChanges.push_back(newState.DeviceState);
    }
    STDMETHODIMP QueryPowerChangeState(POWER_STATE) override { return STATUS_SUCCESS; }
    STDMETHODIMP QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) override {
        capabilities->SurpriseRemovalOK = 1;
        return STATUS_SUCCESS;
    }
};

// IUnknown and IAdapterPowerManagement both resolve to the same interface pointer with one added
// reference; any other IID yields null and STATUS_INVALID_PARAMETER.
STDMETHODIMP CTestAdapter::NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) {
    if (IsEqualGUID(interfaceId, IID_IUnknown) ||
        IsEqualGUID(interfaceId, IID_IAdapterPowerManagement)) {
        *object = static_cast<IAdapterPowerManagement*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// Returns the status so dispatch routines can end with `return Complete(...)`; the IRP must not be
// touched afterwards.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Only create checks the name (case-insensitive); later requests on the same file are recognised
// by FsContext instead.
bool IsTestFile(PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (file == nullptr)
        return false;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, kFileName);
    return RtlEqualUnicodeString(&file->FileName, &name, TRUE);
}

bool IsOwnFile(PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    return file != nullptr && file->FsContext == &gFileMarker;
}

NTSTATUS StartDevice(PDEVICE_OBJECT fdo, PIRP, PRESOURCELIST) {
    ++gSeen.starts;
    Extension* ext = ExtensionOf(fdo);
    // The lock and list are set up before the startStatus check, so they are initialised even on a
    // start the test makes fail.
    KeInitializeSpinLock(&ext->lock);
    InitializeListHead(&ext->held);
    if (!NT_SUCCESS(gOptions.startStatus))
        return gOptions.startStatus;
    auto* adapter = new (NonPagedPoolNx, kTag) CTestAdapter(nullptr);
    if (adapter == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    ++gSeen.adaptersAlive;
    // This reference keeps the adapter alive across the registration call; the Release below
    // leaves only the references PortCls took, if any.
    adapter->AddRef();
    NTSTATUS status = STATUS_SUCCESS;
    if (gOptions.registerPowerManagement)
        status =
            PcRegisterAdapterPowerManagement(static_cast<IAdapterPowerManagement*>(adapter), fdo);
    adapter->Release(); // PortCls's reference keeps it from here on
    if (!NT_SUCCESS(status))
        return status;
    // The interface is registered on the PDO, not the FDO; DispatchPnp disables the link on
    // removal and frees its string.
    status = IoRegisterDeviceInterface(ext->pdo, &kInterfaceClass, nullptr, &ext->link);
    if (NT_SUCCESS(status))
        IoSetDeviceInterfaceState(&ext->link, TRUE);
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    ++gSeen.addDevices;
    NTSTATUS status = PcAddAdapterDevice(driver, pdo, StartDevice, 1,
                                         PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(Extension));
    if (!NT_SUCCESS(status))
        return status;
    // PcAddAdapterDevice does not return the FDO, so it is taken as the top of the PDO's stack;
    // that call adds a reference, which ObDereferenceObject drops.
    PDEVICE_OBJECT fdo = IoGetAttachedDeviceReference(pdo);
    ExtensionOf(fdo)->pdo = pdo;
    ObDereferenceObject(fdo);
    return status;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT fdo, PIRP irp) {
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    // Recorded first, so vetoed query-removes also appear in the log.
    gSeen.pnp.push_back(minor);
    Extension* ext = ExtensionOf(fdo);
    if (minor == IRP_MN_QUERY_REMOVE_DEVICE && !NT_SUCCESS(gOptions.queryRemoveStatus))
        return Complete(irp, gOptions.queryRemoveStatus);
    if ((minor == IRP_MN_SURPRISE_REMOVAL || minor == IRP_MN_REMOVE_DEVICE) &&
        ext->link.Buffer != nullptr)
        IoSetDeviceInterfaceState(&ext->link, FALSE);
    // Freed before PortCls handles the removal, since the extension holding the link goes with the
    // device.
    if (minor == IRP_MN_REMOVE_DEVICE && ext->link.Buffer != nullptr)
        RtlFreeUnicodeString(&ext->link);
    return PcDispatchIrp(fdo, irp);
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT fdo, PIRP irp) {
    if (!IsTestFile(irp))
        return PcDispatchIrp(fdo, irp);
    ++gSeen.creates;
    // Marks the file as the driver's own, so its close and device-control requests stay with this
    // driver.
    IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext = &gFileMarker;
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT fdo, PIRP irp) {
    if (!IsOwnFile(irp))
        return PcDispatchIrp(fdo, irp);
    ++gSeen.closes;
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS Echo(PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    ULONG length = sp->Parameters.DeviceIoControl.InputBufferLength;
    // METHOD_BUFFERED uses one system buffer for input and output, so reversing in place needs a
    // copy first: input 01 02 03 comes back as 03 02 01 with Information 3.
    if (sp->Parameters.DeviceIoControl.OutputBufferLength < length)
        return Complete(irp, STATUS_BUFFER_TOO_SMALL);
    auto* copy = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, length + 1, kTag));
    if (copy == nullptr)
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    auto* system = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    RtlCopyMemory(copy, system, length);
    for (ULONG i = 0; i < length; ++i)
        system[i] = copy[length - 1 - i];
    ExFreePoolWithTag(copy, kTag);
    return Complete(irp, STATUS_SUCCESS, length);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT fdo, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    // Requests without a file object are also answered here rather than by PortCls.
    if (sp->FileObject != nullptr && !IsOwnFile(irp))
        return PcDispatchIrp(fdo, irp);
    Extension* ext = ExtensionOf(fdo);
    switch (sp->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_TEST_ECHO:
        return Echo(irp);
    case IOCTL_TEST_PEND:
        // Marked pending and queued under the spin lock before STATUS_PENDING is returned; the
        // IRP's own list entry links it into held.
        IoMarkIrpPending(irp);
        ExInterlockedInsertTailList(&ext->held, &irp->Tail.Overlay.ListEntry, &ext->lock);
        return STATUS_PENDING;
    case IOCTL_TEST_COMPLETE_PENDING: {
        ULONG completed = 0;
        // Drains held in arrival order; Information reports the count, e.g. two held requests give
        // 2.
        while (PLIST_ENTRY entry = ExInterlockedRemoveHeadList(&ext->held, &ext->lock)) {
            Complete(CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry), STATUS_SUCCESS);
            ++completed;
        }
        return Complete(irp, STATUS_SUCCESS, completed);
    }
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

void DriverUnload(PDRIVER_OBJECT driver) {
    ++gSeen.unloads;
    // Counts the unload first, then lets PortCls do its own cleanup.
    if (gPortClassUnload != nullptr)
        gPortClassUnload(driver);
}

} // namespace

void Install(const Options& options) {
    gOptions = options;
    gSeen = Observed{};
    km::pnp::RegisterDriver(kService, DriverEntry);
}

const Observed& Seen() {
    return gSeen;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    ++gSeen.driverEntries;
    NTSTATUS status = PcInitializeAdapterDriver(driver, registryPath, AddDevice);
    if (!NT_SUCCESS(status))
        return status;
    // PcInitializeAdapterDriver fills DriverUnload and the major functions with PortCls's
    // handlers, so these overrides must come after it; the hooks forward anything not their own
    // through PcDispatchIrp.
    gPortClassUnload = driver->DriverUnload;
    driver->DriverUnload = DriverUnload;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    if (gOptions.leakPool)
        ExAllocatePoolWithTag(NonPagedPoolNx, 32, 'kaeL');
    return status;
}

} // namespace testdriver
