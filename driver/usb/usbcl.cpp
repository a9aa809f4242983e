// CUSBCL: construction, the device's descriptors and bus interface, strings, configuration and
// alternate settings, control requests and the host controller's identity.
#include "usbcl.h"

#include "util/pool.h"
#include "util/safecopy.h"
#include "util/trace.h"

namespace {

// A completion routine that hands the IRP back to the waiting sender.
NTSTATUS SignalWhenPending(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    // Sets the event only when the lower driver returned STATUS_PENDING, because only then does
    // the sender wait on it. Returning STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager from
    // finishing the IRP, so the sender can still read IoStatus and free the IRP itself with
    // IoFreeIrp.
    if (irp->PendingReturned)
        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Waits for a request sent with a local event and a status block.
NTSTATUS WaitForRequest(NTSTATUS status, PKEVENT event, PIO_STATUS_BLOCK iosb) {
    // IRPs from IoBuildDeviceIoControlRequest have their status copied into iosb and the event
    // signalled on completion. So only a pending call needs the wait. Any other return value is
    // already the final status.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
        status = iosb->Status;
    }
    return status;
}

} // namespace

// Memory comes back zeroed, but the constructor still sets every member explicitly.
void* CUSBCL::operator new(size_t size, POOL_TYPE type, ULONG tag) {
    return AllocateZeroedPool(size, type, tag);
}

void CUSBCL::operator delete(void* p) {
    FreePoolIfSet(p);
}

// This is the delete that pairs with the placement form of new, and it frees the block the same
// way.
void CUSBCL::operator delete(void* p, POOL_TYPE, ULONG) {
    FreePoolIfSet(p);
}

CUSBCL::CUSBCL()
    : highSpeed_(FALSE), deviceDescriptor_{}, configuration_(nullptr), target_(nullptr),
      configurationHandle_(nullptr), interfaceCount_(0), interfaces_(nullptr),
      languageTable_(nullptr), languageTableBytes_(0), busInterface_{}, pendingCount_(0) {
    KeInitializeMutex(&interfaceMutex_, 0);
    KeInitializeSpinLock(&pendingLock_);
    KeInitializeEvent(&oneLeftEvent_, NotificationEvent, FALSE);
    KeInitializeEvent(&idleEvent_, NotificationEvent, FALSE);
    KeInitializeSpinLock(&irpPoolLock_);
    InitializeListHead(&irpPool_);
    // The lookaside lists take their no-execute flag from the driver's pool type, so their blocks
    // come from the same kind of pool as the rest of the driver's allocations.
    const ULONG flags = (gDriverPool.poolType & POOL_NX_ALLOCATION) ? POOL_NX_ALLOCATION : 0;
    ExInitializeNPagedLookasideList(&requestContexts_, nullptr, nullptr, flags,
                                    sizeof(UsbRequestContext), kPoolTagDriver, 0);
    // Each isochronous URB entry is sized for kMaxIsochronousPackets, so one entry holds any
    // isochronous URB of up to that many packets.
    ExInitializeNPagedLookasideList(&isochronousUrbs_, nullptr, nullptr, flags,
                                    IsochronousUrbBytes(kMaxIsochronousPackets), kPoolTagDriver, 0);
}

// Interfaces are freed under the interface mutex, like every other access to interfaces_. Freed
// pointers are set to null. The lookaside lists are deleted last, after everything that could
// allocate from them.
void CUSBCL::ReleaseResources() {
    FreeIrpPool();
    AcquireInterfaceMutex();
    FreeInterfacesLocked();
    ReleaseInterfaceMutex();
    FreePoolIfSet(configuration_);
    configuration_ = nullptr;
    FreePoolIfSet(languageTable_);
    languageTable_ = nullptr;
    // The bus referenced its interface when it handed it out.
    if (busInterface_.InterfaceDereference != nullptr)
        busInterface_.InterfaceDereference(busInterface_.BusContext);
    ExDeleteNPagedLookasideList(&requestContexts_);
    ExDeleteNPagedLookasideList(&isochronousUrbs_);
}

// ---------------------------------------------------------------------------------------------
// Initialisation

NTSTATUS CUSBCL::Initialize(PDEVICE_OBJECT target, ULONG irpPoolSize) {
    // Every request goes to target_, so a null target is refused before anything is queried.
    if (target == nullptr)
        return STATUS_INVALID_PARAMETER;
    target_ = target;
    // An irpPoolSize of 0 selects kIrpPoolDefaultSize.
    CreateIrpPool(irpPoolSize != 0 ? irpPoolSize : kIrpPoolDefaultSize);

    // The steps run in order: bus interface, speed, device descriptor, configuration, language
    // table. The first failure returns at once, and whatever was set up before it stays for
    // ReleaseResources to free.
    NTSTATUS status = GetBusInterface();
    if (!NT_SUCCESS(status)) {
        TraceError("USB bus interface query failed: %08X", status);
        return status;
    }
    status = QueryHighSpeed();
    if (!NT_SUCCESS(status)) {
        TraceError("USB speed query failed: %08X", status);
        return status;
    }

    ULONG returned = 0;
    status = GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, &deviceDescriptor_,
                           sizeof(deviceDescriptor_), &returned);
    if (!NT_SUCCESS(status)) {
        TraceError("device descriptor read failed: %08X", status);
        return status;
    }
    // A short device descriptor is refused, because later code reads fields such as iSerialNumber
    // from it.
    if (returned != sizeof(deviceDescriptor_)) {
        TraceError("device descriptor of %u bytes", returned);
        return STATUS_NOT_SUPPORTED;
    }

    status = ReadConfigurationDescriptor();
    if (!NT_SUCCESS(status))
        return status;
    return ReadLanguageTable();
}

// Reads in two steps. First comes the fixed header, to learn wTotalLength. Then the whole
// configuration is read into a block of exactly that size. For example, a header with wTotalLength
// 194 leads to a 194-byte block, and the second read must return 194 bytes and still report 194.
NTSTATUS CUSBCL::ReadConfigurationDescriptor() {
    USB_CONFIGURATION_DESCRIPTOR head = {};
    ULONG returned = 0;
    NTSTATUS status =
        GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, &head, sizeof(head), &returned);
    if (!NT_SUCCESS(status)) {
        TraceError("configuration descriptor read failed: %08X", status);
        return status;
    }
    const ULONG total = head.wTotalLength;
    // A wTotalLength below the header size cannot hold even the header, so it is refused.
    if (returned != sizeof(head) || total < sizeof(head)) {
        TraceError("configuration descriptor of %u bytes, wTotalLength %u", returned, total);
        return STATUS_NOT_SUPPORTED;
    }
    auto* configuration = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(
        AllocateZeroedPool(total, gDriverPool.poolType, kPoolTagDriver));
    if (configuration == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    status =
        GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, configuration, total, &returned);
    // Every walk over the configuration trusts its wTotalLength, so the copy must say what was
    // allocated for it, whatever the device answered the second time.
    if (NT_SUCCESS(status) && (returned != total || configuration->wTotalLength != total)) {
        TraceError("configuration of %u bytes read %u, now wTotalLength %u", total, returned,
                   configuration->wTotalLength);
        status = STATUS_NOT_SUPPORTED;
    }
    if (!NT_SUCCESS(status)) {
        TraceError("configuration read failed: %08X", status);
        ExFreePoolWithTag(configuration, kPoolTagDriver);
        return status;
    }
    // The previous configuration is replaced only after a good read, so a failed reread leaves it
    // in place.
    FreePoolIfSet(configuration_);
    configuration_ = configuration;
    return STATUS_SUCCESS;
}

// The 4-byte head is bLength, bDescriptorType and the first LANGID.
NTSTATUS CUSBCL::ReadLanguageTable() {
    UCHAR head[4] = {};
    ULONG returned = 0;
    NTSTATUS status =
        GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, 0, 0, head, sizeof(head), &returned);
    if (!NT_SUCCESS(status)) {
        TraceError("language table read failed: %08X", status);
        return status;
    }
    if (returned != sizeof(head)) {
        TraceError("language table header of %u bytes", returned);
        return STATUS_NOT_SUPPORTED;
    }
    // A table too short for one LANGID is kept as it came: no language is supported then.
    const ULONG bytes = head[0] < sizeof(head) ? sizeof(head) : head[0];
    auto* table =
        static_cast<PUCHAR>(AllocateZeroedPool(bytes, gDriverPool.poolType, kPoolTagDriver));
    if (table == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    if (head[0] < sizeof(head)) {
        RtlCopyMemory(table, head, sizeof(head));
        returned = sizeof(head);
    } else {
        status = GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, 0, 0, table, bytes, &returned);
        if (!NT_SUCCESS(status)) {
            TraceError("language table read failed: %08X", status);
            ExFreePoolWithTag(table, kPoolTagDriver);
            return status;
        }
    }
    FreePoolIfSet(languageTable_);
    languageTable_ = reinterpret_cast<PUSB_STRING_DESCRIPTOR>(table);
    // Only the bytes actually returned count. If bLength says 6 but the device sends 4,
    // languageTableBytes_ is 4 and only the first LANGID is ever searched.
    languageTableBytes_ = returned < bytes ? returned : bytes;
    return STATUS_SUCCESS;
}

NTSTATUS CUSBCL::QueryBusInterface(PUSB_BUS_INTERFACE_USBDI_V1 busInterface) {
    // The IRP is allocated here rather than built, because a PnP query IRP is not one
    // IoBuildDeviceIoControlRequest can make. It is also freed here, which the completion routine
    // makes possible.
    PIRP irp = IoAllocateIrp(target_->StackSize, FALSE);
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // A query IRP must start as STATUS_NOT_SUPPORTED, so that if no driver handles it the result
    // reads as unsupported.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
    next->Parameters.QueryInterface.Size = sizeof(USB_BUS_INTERFACE_USBDI_V1);
    next->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
    next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(busInterface);
    next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    IoSetCompletionRoutine(irp, SignalWhenPending, &event, TRUE, TRUE, TRUE);
    IncrementIoCount();
    NTSTATUS status = IofCallDriver(target_, irp);
    if (status == STATUS_PENDING)
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    // The status is read from the IRP itself in both the synchronous and the pending case, since
    // the completion routine kept the IRP alive.
    status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    DecrementIoCount();
    return status;
}

// Any interface held from an earlier query is dereferenced before the new query. On failure the
// struct is zeroed, so InterfaceDereference is null and ReleaseResources skips it.
NTSTATUS CUSBCL::GetBusInterface() {
    if (busInterface_.InterfaceDereference != nullptr)
        busInterface_.InterfaceDereference(busInterface_.BusContext);
    RtlZeroMemory(&busInterface_, sizeof(busInterface_));
    NTSTATUS status = QueryBusInterface(&busInterface_);
    if (!NT_SUCCESS(status))
        RtlZeroMemory(&busInterface_, sizeof(busInterface_));
    return status;
}

NTSTATUS CUSBCL::QueryHighSpeed() {
    USB_BUS_INTERFACE_USBDI_V1 local = {};
    NTSTATUS status = QueryBusInterface(&local);
    if (!NT_SUCCESS(status))
        return status;
    // A missing IsDeviceHighSpeed function counts as full speed. The local copy's reference is
    // dropped right away because only this answer is kept.
    highSpeed_ = local.IsDeviceHighSpeed != nullptr && local.IsDeviceHighSpeed(local.BusContext);
    if (local.InterfaceDereference != nullptr)
        local.InterfaceDereference(local.BusContext);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Synchronous requests

NTSTATUS CUSBCL::SubmitUrb(PURB urb) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb = {};
    // The URB goes as an internal device control; it is placed in Argument1 of the next stack
    // location below. The call blocks until completion, so a URB on the caller's stack stays valid
    // throughout.
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, target_, nullptr, 0,
                                             nullptr, 0, TRUE, &event, &iosb);
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    IncrementIoCount();
    NTSTATUS status = WaitForRequest(IofCallDriver(target_, irp), &event, &iosb);
    DecrementIoCount();
    if (!NT_SUCCESS(status))
        TraceWarning("URB function %04X failed: %08X, URB status %08X", urb->UrbHeader.Function,
                     status, urb->UrbHeader.Status);
    return status;
}

// The byte count is written even when the request fails, taken from whatever TransferBufferLength
// the URB holds. Callers check the status before trusting it.
NTSTATUS CUSBCL::GetDescriptor(UCHAR type, UCHAR index, USHORT languageId, PVOID buffer,
                               ULONG length, ULONG* returned) {
    struct _URB_CONTROL_DESCRIPTOR_REQUEST request = {};
    auto* urb = reinterpret_cast<PURB>(&request);
    UsbBuildGetDescriptorRequest(urb, sizeof(request), type, index, languageId, buffer, nullptr,
                                 length, nullptr);
    NTSTATUS status = SubmitUrb(urb);
    *returned = request.TransferBufferLength;
    return status;
}

NTSTATUS CUSBCL::ControlRequestFunction(UCHAR bmRequestType, USHORT* function) {
    static const USHORT kClass[] = {URB_FUNCTION_CLASS_DEVICE, URB_FUNCTION_CLASS_INTERFACE,
                                    URB_FUNCTION_CLASS_ENDPOINT, URB_FUNCTION_CLASS_OTHER};
    static const USHORT kVendor[] = {URB_FUNCTION_VENDOR_DEVICE, URB_FUNCTION_VENDOR_INTERFACE,
                                     URB_FUNCTION_VENDOR_ENDPOINT, URB_FUNCTION_VENDOR_OTHER};
    // Bits 6-5 of bmRequestType give the request type and bits 4-0 the recipient. For 0xA1, (0xA1
    // >> 5) & 3 is 1 (class) and the recipient is 1, so the function is
    // URB_FUNCTION_CLASS_INTERFACE. Standard (0) and reserved (3) types, and recipients above 3,
    // are refused.
    const UCHAR type = (bmRequestType >> 5) & 3;
    const UCHAR recipient = bmRequestType & 0x1F;
    if (type == 0 || type == 3 || recipient > 3)
        return STATUS_INVALID_PARAMETER;
    *function = type == 1 ? kClass[recipient] : kVendor[recipient];
    return STATUS_SUCCESS;
}

NTSTATUS CUSBCL::ControlRequest(UCHAR bmRequestType, UCHAR bRequest, USHORT wValue, USHORT wIndex,
                                USHORT wLength, void* buffer, ULONG* transferred) {
    // The count is cleared first, so any failure reports 0 bytes moved.
    if (transferred != nullptr)
        *transferred = 0;
    USHORT function = 0;
    // A data stage needs a buffer. A zero wLength may come with no buffer at all.
    if (!NT_SUCCESS(ControlRequestFunction(bmRequestType, &function)) ||
        (wLength != 0 && buffer == nullptr)) {
        TraceError("control request %02X %02X refused", bmRequestType, bRequest);
        return STATUS_INVALID_PARAMETER;
    }
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST request = {};
    auto* urb = reinterpret_cast<PURB>(&request);
    // Bit 7 of bmRequestType sets the transfer direction. Without it the transfer is
    // host-to-device.
    const ULONG flags = (bmRequestType & USB_REQUEST_DIRECTION_IN) ? USBD_TRANSFER_DIRECTION_IN : 0;
    UsbBuildVendorRequest(urb, function, sizeof(request), flags, 0, bRequest, wValue, wIndex,
                          buffer, nullptr, wLength, nullptr);
    NTSTATUS status = SubmitUrb(urb);
    // The bytes the device moved, never more than were asked for.
    if (NT_SUCCESS(status) && transferred != nullptr)
        *transferred = request.TransferBufferLength < wLength ? request.TransferBufferLength : wLength;
    return status;
}

// ---------------------------------------------------------------------------------------------
// Strings

BOOLEAN CUSBCL::IsLanguageSupported(USHORT languageId) {
    // A usable table needs its header and at least one LANGID, both in its own bLength and in the
    // bytes actually stored.
    if (languageTable_ == nullptr || languageTableBytes_ < 4 || languageTable_->bLength < 4)
        return FALSE;
    // Language 0 means "any". GetStringDescriptor then uses the first LANGID in the table.
    if (languageId == 0)
        return TRUE;
    // The table's own length, but never beyond what the device actually returned.
    const ULONG bytes = languageTable_->bLength < languageTableBytes_ ? languageTable_->bLength
                                                                      : languageTableBytes_;
    // Each LANGID after the 2-byte header is two bytes. With 6 bytes, (6 - 2) / 2 gives 2 entries,
    // and an odd 5 gives 1.
    for (ULONG i = 0; i < (bytes - 2) / 2; ++i)
        if (languageTable_->bString[i] == languageId)
            return TRUE;
    return FALSE;
}

NTSTATUS CUSBCL::GetStringDescriptor(UCHAR index, CUSBStringDescriptor* holder, USHORT languageId) {
    if (holder == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Index 0 is refused because that index addresses the language table itself, not a string.
    if (index == 0 || !IsLanguageSupported(languageId))
        return STATUS_INVALID_DEVICE_REQUEST;
    if (languageId == 0)
        languageId = languageTable_->bString[0];

    UCHAR head[4] = {};
    ULONG returned = 0;
    NTSTATUS status =
        GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, index, languageId, head, sizeof(head), &returned);
    if (!NT_SUCCESS(status))
        return status;
    // A reply with no bytes is treated as bLength 0.
    const ULONG bLength = returned < 1 ? 0 : head[0];
    // Below 4 bytes there is not one whole character, so the holder is emptied and the call still
    // succeeds.
    if (bLength < 4) {
        holder->Empty();
        return STATUS_SUCCESS;
    }
    // The holder is sized by character count. For example, bLength 18 gives (18 - 2) / 2 = 8
    // characters.
    status = holder->Allocate((bLength - 2) / 2);
    if (!NT_SUCCESS(status))
        return STATUS_INSUFFICIENT_RESOURCES;
    status = GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, index, languageId, holder->GetDescriptor(),
                           holder->GetByteCount(), &returned);
    if (!NT_SUCCESS(status)) {
        holder->Empty();
        return status;
    }
    // The holder holds what the device sent this time, whole characters only.
    holder->Truncate(returned & ~1u);
    return STATUS_SUCCESS;
}

NTSTATUS CUSBCL::GetSerialNumberString(CUSBStringDescriptor* holder, USHORT languageId) {
    // An iSerialNumber of 0 is stopped by the index check and yields
    // STATUS_INVALID_DEVICE_REQUEST.
    return GetStringDescriptor(deviceDescriptor_.iSerialNumber, holder, languageId);
}

// ---------------------------------------------------------------------------------------------
// Configuration

void CUSBCL::AcquireInterfaceMutex() {
    // This is an infinite kernel wait on a mutex, so callers must run at or below APC_LEVEL.
    KeWaitForSingleObject(&interfaceMutex_, Executive, KernelMode, FALSE, nullptr);
}

void CUSBCL::ReleaseInterfaceMutex() {
    KeReleaseMutex(&interfaceMutex_, FALSE);
}

// The interface mutex must already be held. Each stored copy is freed, then the array, and the
// count drops to 0 so every loop over interfaces_ sees none.
void CUSBCL::FreeInterfacesLocked() {
    if (interfaces_ != nullptr) {
        for (LONG i = 0; i < interfaceCount_; ++i)
            FreePoolIfSet(interfaces_[i]);
        ExFreePoolWithTag(interfaces_, kPoolTagDriver);
    }
    interfaces_ = nullptr;
    interfaceCount_ = 0;
}

PUSBD_INTERFACE_LIST_ENTRY CUSBCL::CreateInterfaceList(ULONG* count) {
    if (count != nullptr)
        *count = 0;
    if (configuration_ == nullptr)
        return nullptr;
    const ULONG n = configuration_->bNumInterfaces;
    // One extra zeroed entry is allocated so the list ends in a null descriptor, the terminator
    // USBD_CreateConfigurationRequestEx looks for.
    auto* list = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(AllocateZeroedPool(
        (n + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY), gDriverPool.poolType, kPoolTagDriver));
    if (list == nullptr)
        return nullptr;
    ULONG found = 0;
    for (ULONG number = 0; number < n; ++number) {
        // Only alternate setting 0 of each interface number is taken. Numbers the configuration
        // lacks are skipped. For example, bNumInterfaces 3 with no interface 1 yields 2 filled
        // entries followed by zeros.
        PUSB_INTERFACE_DESCRIPTOR d = USBD_ParseConfigurationDescriptorEx(
            configuration_, configuration_, static_cast<LONG>(number), 0, -1, -1, -1);
        if (d == nullptr) {
            TraceWarning("interface %u of %u not in the configuration", number, n);
            continue;
        }
        list[found].InterfaceDescriptor = d;
        list[found].Interface = nullptr;
        ++found;
    }
    // What the list holds, not what the device claims: the caller sizes its use of it by this.
    if (count != nullptr)
        *count = found;
    return list;
}

// Each slot holds a deep copy of Length bytes, replacing any earlier copy. The source must be at
// least the fixed part up to Pipes.
NTSTATUS CUSBCL::SetInterfaceInformation(LONG slot, PUSBD_INTERFACE_INFORMATION info) {
    AcquireInterfaceMutex();
    NTSTATUS status = STATUS_SUCCESS;
    if (interfaces_ == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    } else if (slot < 0 || slot >= interfaceCount_ || info == nullptr ||
               info->Length < FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes)) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        FreePoolIfSet(interfaces_[slot]);
        interfaces_[slot] = static_cast<PUSBD_INTERFACE_INFORMATION>(
            AllocateZeroedPool(info->Length, gDriverPool.poolType, kPoolTagDriver));
        // If the allocation fails, the slot is left null. SelectAlternate treats a null slot as
        // failure.
        if (interfaces_[slot] == nullptr)
            status = STATUS_INSUFFICIENT_RESOURCES;
        else
            SafeCopy(interfaces_[slot], info->Length, info, info->Length);
    }
    ReleaseInterfaceMutex();
    return status;
}

NTSTATUS CUSBCL::ConfigurationRequest(PUSBD_INTERFACE_LIST_ENTRY list, LONG count) {
    if (configuration_ == nullptr || list == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Never more slots than the list has entries before its end.
    LONG entries = 0;
    // The count is capped at the first null descriptor. For example, a count of 3 with list [A, B,
    // null] gives 2 entries.
    while (entries < count && list[entries].InterfaceDescriptor != nullptr)
        ++entries;
    if (entries != count)
        TraceWarning("configuration request for %d interfaces with a list of %d", count, entries);

    // USBD_CreateConfigurationRequestEx points each list entry's Interface into this URB. The
    // copies below must therefore be taken before the URB is freed.
    PURB urb = USBD_CreateConfigurationRequestEx(configuration_, list);
    if (urb == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = SubmitUrb(urb);
    if (!NT_SUCCESS(status)) {
        TraceError("select configuration failed: %08X", status);
        ExFreePool(urb);
        return status;
    }
    // The handle is needed later by UsbBuildSelectInterfaceRequest in SelectAlternate.
    configurationHandle_ = urb->UrbSelectConfiguration.ConfigurationHandle;

    AcquireInterfaceMutex();
    FreeInterfacesLocked();
    if (entries > 0) {
        interfaces_ = static_cast<PUSBD_INTERFACE_INFORMATION*>(AllocateZeroedPool(
            entries * sizeof(PUSBD_INTERFACE_INFORMATION), gDriverPool.poolType, kPoolTagDriver));
        if (interfaces_ == nullptr)
            status = STATUS_INSUFFICIENT_RESOURCES;
        else
            interfaceCount_ = entries;
    }
    ReleaseInterfaceMutex();

    // Each interface's filled-in information from the URB is copied into the slot of the same
    // index. The loop stops at the first failure.
    for (LONG i = 0; NT_SUCCESS(status) && i < entries; ++i)
        status = SetInterfaceInformation(i, list[i].Interface);
    // After any failure every copy is dropped, so later lookups see no interfaces rather than a
    // partial set.
    if (!NT_SUCCESS(status)) {
        AcquireInterfaceMutex();
        FreeInterfacesLocked();
        ReleaseInterfaceMutex();
    }
    ExFreePool(urb);
    return status;
}

NTSTATUS CUSBCL::SelectAlternate(UCHAR interfaceNumber, UCHAR alternateSetting) {
    if (configuration_ == nullptr)
        return STATUS_UNSUCCESSFUL;
    // The slot is found under the mutex, but the mutex is released before the bus request is sent.
    // If a null slot comes before the match, the search ends as unsuccessful.
    LONG slot = -1;
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    AcquireInterfaceMutex();
    if (interfaces_ == nullptr)
        status = STATUS_UNSUCCESSFUL;
    for (LONG i = 0; interfaces_ != nullptr && i < interfaceCount_; ++i) {
        if (interfaces_[i] == nullptr) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        if (interfaces_[i]->InterfaceNumber == interfaceNumber) {
            slot = i;
            status = STATUS_SUCCESS;
            break;
        }
    }
    ReleaseInterfaceMutex();
    if (!NT_SUCCESS(status))
        return status;

    PUSB_INTERFACE_DESCRIPTOR d = USBD_ParseConfigurationDescriptorEx(
        configuration_, configuration_, interfaceNumber, alternateSetting, -1, -1, -1);
    if (d == nullptr)
        return STATUS_INVALID_PARAMETER;
    // The URB is sized from the chosen alternate's endpoint count, so it has room for one pipe
    // entry per endpoint.
    const USHORT size = GET_SELECT_INTERFACE_REQUEST_SIZE(d->bNumEndpoints);
    auto* urb = static_cast<PURB>(AllocateZeroedPool(size, gDriverPool.poolType, kPoolTagDriver));
    if (urb == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    UsbBuildSelectInterfaceRequest(urb, size, configurationHandle_, interfaceNumber,
                                   alternateSetting);
    status = SubmitUrb(urb);
    if (NT_SUCCESS(status))
        status = SetInterfaceInformation(slot, &urb->UrbSelectInterface.Interface);
    else
        TraceError("interface %u alternate %u: %08X", interfaceNumber, alternateSetting, status);
    ExFreePoolWithTag(urb, kPoolTagDriver);
    return status;
}

// The returned pointer points into a stored copy. It stays valid only until
// SetInterfaceInformation or FreeInterfacesLocked replaces or frees that copy. A match only ends
// the inner loop, so if two interfaces list the same address the later slot's pipe is returned.
PUSBD_PIPE_INFORMATION CUSBCL::FindPipe(UCHAR endpointAddress) {
    PUSBD_PIPE_INFORMATION found = nullptr;
    AcquireInterfaceMutex();
    for (LONG i = 0; interfaces_ != nullptr && i < interfaceCount_; ++i) {
        PUSBD_INTERFACE_INFORMATION info = interfaces_[i];
        if (info == nullptr)
            continue;
        // The copy holds Length bytes; its pipe count is not taken beyond them.
        ULONG room = (info->Length - FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes)) /
                     sizeof(USBD_PIPE_INFORMATION);
        ULONG pipes = info->NumberOfPipes < room ? info->NumberOfPipes : room;
        for (ULONG p = 0; p < pipes; ++p) {
            if (info->Pipes[p].EndpointAddress == endpointAddress) {
                found = &info->Pipes[p];
                break;
            }
        }
    }
    ReleaseInterfaceMutex();
    return found;
}

// ---------------------------------------------------------------------------------------------
// The host controller

NTSTATUS CUSBCL::QueryHostControllerName(PVOID buffer, ULONG size) {
    if (buffer == nullptr)
        return STATUS_INVALID_PARAMETER;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb = {};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, target_,
                                             nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    // The request takes the buffer in Argument1 and its size in Argument2.
    next->Parameters.Others.Argument1 = buffer;
    next->Parameters.Others.Argument2 = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(size));
    return WaitForRequest(IofCallDriver(target_, irp), &event, &iosb);
}

NTSTATUS CUSBCL::GetHostControllerName(PUCHAR* buffer, ULONG* size) {
    *buffer = nullptr;
    *size = 0;
    // The first query uses a 6-byte buffer, which holds the 4-byte ActualLength and one character.
    // It only learns the length to allocate for the second query.
    ULONG bytes = 6;
    auto* name =
        static_cast<PUCHAR>(AllocateZeroedPool(bytes, gDriverPool.poolType, kPoolTagDriver));
    if (name == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = QueryHostControllerName(name, bytes);
    if (NT_SUCCESS(status)) {
        ULONG reported = reinterpret_cast<PUSB_HUB_NAME>(name)->ActualLength;
        ExFreePoolWithTag(name, kPoolTagDriver);
        // A counted string holds at most 0xFFFE bytes.
        if (reported > 0xFFFE)
            reported = 0xFFFE;
        // The second buffer is the reported length plus the 4-byte length field. For example, an
        // ActualLength of 60 gives 64 bytes.
        bytes = reported + 4;
        name = static_cast<PUCHAR>(AllocateZeroedPool(bytes, gDriverPool.poolType, kPoolTagDriver));
        if (name == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
        status = QueryHostControllerName(name, bytes);
    }
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(name, kPoolTagDriver);
        return status;
    }
    *buffer = name;
    *size = bytes;
    return STATUS_SUCCESS;
}

NTSTATUS CUSBCL::QueryControllerInfo(PUNICODE_STRING name, PUSB_CONTROLLER_INFO_0 info) {
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT controller = nullptr;
    // The returned file object holds the reference. Dereferencing it below also releases the
    // controller device object.
    NTSTATUS status = IoGetDeviceObjectPointer(name, FILE_ALL_ACCESS, &file, &controller);
    if (!NT_SUCCESS(status)) {
        TraceError("host controller open failed: %08X", status);
        return status;
    }
    auto* request = static_cast<PUSBUSER_CONTROLLER_INFO_0>(AllocateZeroedPool(
        sizeof(USBUSER_CONTROLLER_INFO_0), gDriverPool.poolType, kPoolTagDriver));
    if (request == nullptr) {
        ObDereferenceObject(file);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    request->Header.UsbUserRequest = USBUSER_GET_CONTROLLER_INFO_0;
    request->Header.RequestBufferLength = sizeof(USBUSER_CONTROLLER_INFO_0);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb = {};
    // The same pool block serves as both input and output of this non-internal device control.
    // Info0 is copied out only after success.
    PIRP irp =
        IoBuildDeviceIoControlRequest(IOCTL_USB_USER_REQUEST, controller, request, sizeof(*request),
                                      request, sizeof(*request), FALSE, &event, &iosb);
    if (irp == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        status = WaitForRequest(IofCallDriver(controller, irp), &event, &iosb);
        if (NT_SUCCESS(status))
            RtlCopyMemory(info, &request->Info0, sizeof(*info));
    }
    ExFreePoolWithTag(request, kPoolTagDriver);
    ObDereferenceObject(file);
    return status;
}

NTSTATUS CUSBCL::GetHostControllerInfo(PUSB_CONTROLLER_INFO_0 info) {
    if (info == nullptr)
        return STATUS_INVALID_PARAMETER;
    PUCHAR buffer = nullptr;
    ULONG size = 0;
    NTSTATUS status = GetHostControllerName(&buffer, &size);
    if (!NT_SUCCESS(status))
        return status;
    if (buffer == nullptr)
        return STATUS_UNSUCCESSFUL;
    // The reported length, but never past the characters the buffer has room for.
    ULONG length = reinterpret_cast<PUSB_HUB_NAME>(buffer)->ActualLength;
    // The length is clamped to the bytes that follow the 4-byte length field. For example, size 64
    // with a reported 70 gives 60. It is then rounded down to whole characters.
    if (length > size - 4)
        length = size - 4;
    UNICODE_STRING name;
    name.Length = static_cast<USHORT>(length & ~1u);
    name.MaximumLength = name.Length;
    // The name's characters start right after the 4-byte ActualLength field.
    name.Buffer = reinterpret_cast<PWCH>(buffer + 4);
    status = QueryControllerInfo(&name, info);
    ExFreePoolWithTag(buffer, kPoolTagDriver);
    return status;
}
