// The I/O manager: device objects and stacks, IRP allocation, dispatch and completion (with the
// verifier's IRP rules), and the IRPs it builds and ends for its callers.
#include "io_internal.h"

#include <algorithm>
#include <new>
#include <sstream>

namespace km {
namespace {

// This serialises only the creation of the I/O manager in Get, not its later use.
std::mutex gCreateLock;
// The number of IoAllocateIrp IRPs kept allocated after IoFreeIrp, so that use of a freed pointer
// is still recognised.
constexpr size_t kQuarantine = 512;
constexpr std::align_val_t kDeviceAlignment{16};

bool IsError(NTSTATUS status) {
    return (static_cast<ULONG>(status) >> 30) == 3;
}

std::string DescribeIrp(PIRP irp, const IrpRecord* record) {
    std::ostringstream out;
    out << "IRP " << static_cast<const void*>(irp);
    // The current stack location is read only while CurrentLocation points inside the stack. A
    // fresh IRP, or one completed past its top, has CurrentLocation above StackCount and falls
    // back to the recorded first major.
    if (irp->CurrentLocation >= 1 && irp->CurrentLocation <= irp->StackCount) {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        out << " (" << MajorName(sp->MajorFunction) << " minor " << int(sp->MinorFunction);
        if (sp->DeviceObject != nullptr)
            out << " at " << DescribeDevice(sp->DeviceObject);
        out << ")";
    } else if (record != nullptr) {
        out << " (" << MajorName(record->firstMajor) << ")";
    }
    return out.str();
}

void InitializeIrpFields(PIRP irp, USHORT packetSize, CCHAR stackSize) {
    memset(irp, 0, packetSize);
    irp->Type = IO_TYPE_IRP;
    irp->Size = packetSize;
    irp->StackCount = stackSize;
    // One past the stack means no current location yet. With stackSize 3, CurrentLocation is 4 and
    // CurrentStackLocation points one past the third location, so IoGetNextIrpStackLocation yields
    // the third location and the first IoCallDriver makes it current.
    irp->CurrentLocation = static_cast<CCHAR>(stackSize + 1);
    InitializeListHead(&irp->ThreadListEntry);
    irp->Tail.Overlay.CurrentStackLocation =
        reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
}

} // namespace

// ---- the per-machine I/O manager ----

IoManager& IoManager::Get() {
    Kernel& kernel = Kernel::Get(); // exists first, so it outlives the I/O manager
    sim::Machine& machine = kernel.Machine();
    // The lock-free lookup serves the common case. The second lookup under gCreateLock makes sure
    // two racing threads add only one I/O manager.
    if (IoManager* io = machine.FindExtension<IoManager>())
        return *io;
    std::lock_guard<std::mutex> guard(gCreateLock);
    if (IoManager* io = machine.FindExtension<IoManager>())
        return *io;
    return machine.AddExtension(std::make_unique<IoManager>());
}

IoManager::~IoManager() {
    for (auto& [irp, record] : records_) {
        // Records of caller-initialised IRPs have null memory, which free ignores. Only
        // IoAllocateIrp blocks are released here.
        free(record->memory);
        delete record;
    }
}

IrpRecord* IoManager::RecordOf(PIRP irp) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = records_.find(irp);
    if (it == records_.end()) {
        std::ostringstream out;
        out << "an IRP the I/O manager never allocated or initialised: " << static_cast<void*>(irp);
        sim::Fail(sim::rule::kInvalidCall, out.str());
    }
    return it->second;
}

PIRP IoManager::AllocateIrp(CCHAR stackSize) {
    if (stackSize < 1)
        sim::Fail(sim::rule::kInvalidCall,
                  "IoAllocateIrp with a stack size of " + std::to_string(stackSize));
    USHORT size = static_cast<USHORT>(IoSizeOfIrp(stackSize));
    auto* irp = static_cast<PIRP>(calloc(1, size));
    InitializeIrpFields(irp, size, stackSize);
    auto* record = new IrpRecord;
    record->irp = irp;
    // A non-null memory marks IRPs from IoAllocateIrp. FreeIrp accepts only those, and
    // InitializeIrp keeps their AllocationFlags.
    record->memory = irp;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // IoAllocateIrp blocks stay allocated while quarantined. A record left at this address can
        // therefore only be one for caller memory, which is replaced here.
        auto stale = records_.find(irp); // caller memory initialised once, since given back
        if (stale != records_.end()) {
            delete stale->second;
            records_.erase(stale);
        }
        records_[irp] = record;
    }
    Kernel::Get().Track(Resource::Irp, irp,
                        "IRP with " + std::to_string(stackSize) + " stack location(s)");
    return irp;
}

void IoManager::InitializeIrp(PIRP irp, USHORT packetSize, CCHAR stackSize) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = records_.find(irp);
    IrpRecord* record;
    if (it == records_.end()) {
        record = new IrpRecord;
        record->irp = irp;
        records_[irp] = record;
    } else {
        record = it->second;
        // Re-initialising is allowed while Idle or Completed. It is refused while a driver holds
        // the IRP, or after IoFreeIrp.
        if (record->state == IrpRecord::State::Dispatched ||
            record->state == IrpRecord::State::Freed)
            sim::Fail(sim::rule::kInvalidCall,
                      "IoInitializeIrp of an IRP that is " +
                          std::string(record->state == IrpRecord::State::Freed
                                          ? "freed"
                                          : "still with a driver"));
    }
    // Only IRPs from IoAllocateIrp keep their AllocationFlags across re-initialisation. Caller
    // memory starts with zero.
    UCHAR allocationFlags = record->memory != nullptr ? irp->AllocationFlags : 0;
    InitializeIrpFields(irp, packetSize, stackSize);
    irp->AllocationFlags = allocationFlags;
    record->state = IrpRecord::State::Idle;
    record->devices.clear();
}

void IoManager::FreeIrp(PIRP irp) {
    IrpRecord* evict = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = records_.find(irp);
        if (it == records_.end() || it->second->memory == nullptr)
            sim::Fail(sim::rule::kInvalidCall,
                      "IoFreeIrp of an IRP that IoAllocateIrp did not allocate");
        IrpRecord* record = it->second;
        if (record->state == IrpRecord::State::Freed)
            sim::Fail(sim::rule::kInvalidCall, "IoFreeIrp of an IRP freed before");
        // The device list is non-empty from dispatch until completion, or until a completion
        // routine takes the IRP back.
        if (!record->devices.empty())
            sim::Fail(sim::rule::kInvalidCall,
                      "IoFreeIrp of " + DescribeIrp(irp, record) + ", which a driver still holds");
        record->state = IrpRecord::State::Freed;
        // This drops the completion closure and whatever it captured, such as the shared system
        // buffer, as soon as the IRP is freed.
        record->finish = nullptr;
        // The record stays in the map with state Freed, so a later IoCallDriver or
        // IoCompleteRequest on the pointer is reported. Once more than 512 IRPs are quarantined,
        // the oldest is evicted and its memory released.
        quarantine_.push_back(record);
        if (quarantine_.size() > kQuarantine) {
            evict = quarantine_.front();
            quarantine_.pop_front();
            records_.erase(evict->irp);
        }
    }
    Kernel::Get().Untrack(Resource::Irp, irp);
    // The evicted memory is freed outside lock_, after the map no longer knows its address.
    if (evict != nullptr) {
        free(evict->memory);
        delete evict;
    }
}

void IoManager::AddNamedDevice(const std::u16string& name, PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> guard(lock_);
    // Names are stored upper-cased, so FindNamedDevice matches regardless of case.
    namedDevices_[UpperCase(name)] = device;
}

void IoManager::RemoveNamedDevice(const std::u16string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    namedDevices_.erase(UpperCase(name));
}

PDEVICE_OBJECT IoManager::FindNamedDevice(std::u16string_view name) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = namedDevices_.find(UpperCase(name));
    return it == namedDevices_.end() ? nullptr : it->second;
}

// ---- text ----

std::u16string ToU16(PCUNICODE_STRING s) {
    if (s == nullptr || s->Buffer == nullptr)
        return {};
    // Length counts bytes, so a Length of 8 gives four characters. A null string or buffer yields
    // an empty string.
    return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

std::u16string ToU16(std::string_view ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

std::string ToNarrow(std::u16string_view s) {
    std::string out;
    for (char16_t c : s)
        out += (c < 128) ? static_cast<char>(c) : '?';
    return out;
}

std::u16string UpperCase(std::u16string_view s) {
    std::u16string out(s);
    for (auto& c : out)
        c = RtlUpcaseUnicodeChar(c);
    return out;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    // With equal sizes, matching the whole of b as a prefix is the same as case-insensitive
    // equality.
    return a.size() == b.size() && StartsWithNoCase(a, b);
}

bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix) {
    if (prefix.size() > s.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (RtlUpcaseUnicodeChar(s[i]) != RtlUpcaseUnicodeChar(prefix[i]))
            return false;
    return true;
}

const char* MajorName(UCHAR major) {
    switch (major) {
    case IRP_MJ_CREATE:
        return "IRP_MJ_CREATE";
    case IRP_MJ_CLOSE:
        return "IRP_MJ_CLOSE";
    case IRP_MJ_READ:
        return "IRP_MJ_READ";
    case IRP_MJ_WRITE:
        return "IRP_MJ_WRITE";
    case IRP_MJ_FLUSH_BUFFERS:
        return "IRP_MJ_FLUSH_BUFFERS";
    case IRP_MJ_DEVICE_CONTROL:
        return "IRP_MJ_DEVICE_CONTROL";
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        return "IRP_MJ_INTERNAL_DEVICE_CONTROL";
    case IRP_MJ_SHUTDOWN:
        return "IRP_MJ_SHUTDOWN";
    case IRP_MJ_CLEANUP:
        return "IRP_MJ_CLEANUP";
    case IRP_MJ_POWER:
        return "IRP_MJ_POWER";
    case IRP_MJ_SYSTEM_CONTROL:
        return "IRP_MJ_SYSTEM_CONTROL";
    case IRP_MJ_PNP:
        return "IRP_MJ_PNP";
    default:
        // Codes not listed, including valid ones, all print as this placeholder.
        return "IRP_MJ_?";
    }
}

std::string DescribeDevice(PDEVICE_OBJECT device) {
    if (device == nullptr)
        return "no device";
    std::ostringstream out;
    PDEVOBJ_EXTENSION ext = device->DeviceObjectExtension;
    // The device's registered name is used when it has one; otherwise its address identifies it.
    if (ext != nullptr && !ext->name.empty())
        out << "device " << ToNarrow(ext->name);
    else
        out << "device " << static_cast<void*>(device);
    if (device->DriverObject != nullptr)
        out << " of " << ToNarrow(ToU16(&device->DriverObject->DriverName));
    return out.str();
}

// ---- requests the platform sends ----

PIRP AllocateManagedIrp(CCHAR stackSize, ManagedIrpFinish finish) {
    IoManager& io = IoManager::Get();
    PIRP irp = io.AllocateIrp(stackSize);
    IrpRecord* record = io.RecordOf(irp);
    // The managed flag is what lets IofCompleteRequest free this IRP once completion passes the
    // top of the stack. The finish closure runs just before that free, and the action it returns
    // runs just after.
    record->managed = true;
    record->finish = std::move(finish);
    return irp;
}

IO_STATUS_BLOCK SendAndWait(PDEVICE_OBJECT device, NTSTATUS initialStatus,
                            const std::function<void(PIRP, PIO_STACK_LOCATION)>& prepare) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK result = {};
    PIRP irp = AllocateManagedIrp(top->StackSize, [&](PIRP completed) {
        // The status block is copied out while the IRP is still valid. The event is set only after
        // the IRP is freed.
        result = completed->IoStatus;
        return [&done] { KeSetEvent(&done, IO_NO_INCREMENT, FALSE); };
    });
    // The status is set before prepare runs, so prepare can still replace it.
    irp->IoStatus.Status = initialStatus;
    prepare(irp, IoGetNextIrpStackLocation(irp));
    IoCallDriver(top, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // This releases the reference taken on the top device, after the wait makes sure the IRP has
    // finished with it.
    ObDereferenceObject(top);
    return result;
}

PDEVICE_OBJECT BottomOfStack(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> guard(IoManager::Get().Lock());
    // It walks down through the attachedTo links under the I/O lock, so an attach or detach cannot
    // change them mid-walk.
    while (device->DeviceObjectExtension->attachedTo != nullptr)
        device = device->DeviceObjectExtension->attachedTo;
    return device;
}

} // namespace km

using km::IoManager;
using km::IrpRecord;
using km::IsError;

// ---- device objects ----

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG deviceExtensionSize,
                        PUNICODE_STRING deviceName, DEVICE_TYPE deviceType,
                        ULONG deviceCharacteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* deviceObject) {
    if (driverObject == nullptr || deviceObject == nullptr)
        return STATUS_INVALID_PARAMETER;
    IoManager& io = IoManager::Get();
    std::u16string name = km::ToU16(deviceName);
    if (name.empty() && (deviceCharacteristics & FILE_AUTOGENERATED_DEVICE_NAME)) {
        char text[32];
        // The name comes from the I/O manager's next device number, formatted as eight hex digits.
        snprintf(text, sizeof(text), "\\Device\\%08X", io.NextDeviceNumber());
        name = km::ToU16(text);
    }
    // A named device must be unique. The name is compared case-insensitively through
    // FindNamedDevice.
    if (!name.empty() && io.FindNamedDevice(name) != nullptr)
        return STATUS_OBJECT_NAME_COLLISION;

    // The extension starts at the next multiple of 16 after the device object. A 338-byte object
    // would put it at offset 352.
    size_t extensionOffset = (sizeof(DEVICE_OBJECT) + 15) & ~size_t(15);
    size_t bytes = extensionOffset + deviceExtensionSize;
    void* memory = ::operator new(bytes, km::kDeviceAlignment);
    memset(memory, 0, bytes);
    auto* device = static_cast<PDEVICE_OBJECT>(memory);
    device->Type = IO_TYPE_DEVICE;
    // Size counts the device object and its extension only, without the padding between them.
    device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + deviceExtensionSize);
    device->DriverObject = driverObject;
    device->DeviceExtension =
        deviceExtensionSize != 0 ? static_cast<PUCHAR>(memory) + extensionOffset : nullptr;
    device->DeviceType = deviceType;
    device->Characteristics = deviceCharacteristics & ~ULONG(FILE_AUTOGENERATED_DEVICE_NAME);
    device->StackSize = 1;
    // DO_DEVICE_INITIALIZING stays set until the driver clears it.
    device->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
    auto* ext = new DEVOBJ_EXTENSION;
    ext->device = device;
    ext->name = name;
    device->DeviceObjectExtension = ext;
    {
        std::lock_guard<std::mutex> guard(io.Lock());
        // The new device goes to the head of the driver's device list.
        device->NextDevice = driverObject->DeviceObject;
        driverObject->DeviceObject = device;
    }
    if (!name.empty())
        io.AddNamedDevice(name, device);
    // The memory outlives IoDeleteDevice while references (a queued work item, an attached
    // reference) remain.
    km::Kernel::Get().RegisterObject(device, [device, ext] {
        // This runs on the final dereference. That is IoDeleteDevice's, unless other references
        // are still held.
        delete ext;
        ::operator delete(device, km::kDeviceAlignment);
    });
    *deviceObject = device;
    return STATUS_SUCCESS;
}

void IoDeleteDevice(PDEVICE_OBJECT device) {
    IoManager& io = IoManager::Get();
    PDEVOBJ_EXTENSION ext = device->DeviceObjectExtension;
    {
        std::lock_guard<std::mutex> guard(io.Lock());
        if (ext->deleted)
            sim::Fail(sim::rule::kInvalidCall,
                      "IoDeleteDevice of " + km::DescribeDevice(device) + " twice");
        // Every IRP dispatched to this device and not yet completed or taken back is listed in the
        // failure.
        if (!ext->inFlight.empty()) {
            std::string list;
            for (PIRP irp : ext->inFlight)
                list += (list.empty() ? "" : "; ") + km::DescribeIrp(irp, nullptr);
            sim::Fail(sim::rule::kIrpPendingAtRemoval,
                      km::DescribeDevice(device) + " deleted with " +
                          std::to_string(ext->inFlight.size()) +
                          " IRP(s) neither completed nor freed: " + list);
        }
        // Once marked deleted, the device refuses new opens in OpenOn and new attachments above
        // it.
        ext->deleted = true;
        // The walk goes through pointers to links, so removing the head of the list needs no
        // special case.
        for (PDEVICE_OBJECT* link = &device->DriverObject->DeviceObject; *link != nullptr;
             link = &(*link)->NextDevice) {
            if (*link == device) {
                *link = device->NextDevice;
                break;
            }
        }
        device->NextDevice = nullptr;
    }
    if (!ext->name.empty())
        io.RemoveNamedDevice(ext->name);
    // This drops the creation reference. The memory goes only when every other reference is gone
    // too.
    km::Kernel::Get().DereferenceObject(device);
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target) {
    std::lock_guard<std::mutex> guard(IoManager::Get().Lock());
    // The source attaches above whatever is currently on top, which need not be target itself. The
    // device it attaches to is the one returned.
    PDEVICE_OBJECT top = target;
    while (top->AttachedDevice != nullptr)
        top = top->AttachedDevice;
    if (top->DeviceObjectExtension->deleted)
        return nullptr;
    top->AttachedDevice = source;
    source->DeviceObjectExtension->attachedTo = top;
    // One extra location for the new device. Over a top with StackSize 2, the source gets 3.
    source->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    source->AlignmentRequirement =
        std::max(source->AlignmentRequirement, top->AlignmentRequirement);
    return top;
}

void IoDetachDevice(PDEVICE_OBJECT targetDevice) {
    std::lock_guard<std::mutex> guard(IoManager::Get().Lock());
    PDEVICE_OBJECT above = targetDevice->AttachedDevice;
    // Both links are cleared, so BottomOfStack from the device above no longer reaches this one.
    if (above != nullptr)
        above->DeviceObjectExtension->attachedTo = nullptr;
    targetDevice->AttachedDevice = nullptr;
}

PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT deviceObject) {
    std::lock_guard<std::mutex> guard(IoManager::Get().Lock());
    while (deviceObject->AttachedDevice != nullptr)
        deviceObject = deviceObject->AttachedDevice;
    return deviceObject;
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT deviceObject) {
    PDEVICE_OBJECT top = IoGetAttachedDevice(deviceObject);
    // The caller owns this reference and must release it with ObDereferenceObject.
    ObReferenceObject(top);
    return top;
}

// ---- dispatch and completion ----

NTSTATUS IofCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        sim::Fail(sim::rule::kInvalidCall, "IoCallDriver above DISPATCH_LEVEL");
    IoManager& io = IoManager::Get();
    IrpRecord* record = io.RecordOf(irp);
    // At 1, no location is left to advance into. A fresh IRP with StackCount 2 starts at 3, so the
    // first two calls succeed and a third fails here.
    if (irp->CurrentLocation <= 1)
        sim::Fail(sim::rule::kInvalidCall,
                  "IoCallDriver to " + km::DescribeDevice(deviceObject) +
                      " with no stack location left (NO_MORE_IRP_STACK_LOCATIONS)");
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    sp->DeviceObject = deviceObject;
    if (sp->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION)
        sim::Fail(sim::rule::kInvalidCall,
                  "IoCallDriver with major function " + std::to_string(sp->MajorFunction));
    {
        std::lock_guard<std::mutex> guard(io.Lock());
        if (record->state == IrpRecord::State::Freed)
            sim::Fail(sim::rule::kInvalidCall,
                      "IoCallDriver of a freed IRP to " + km::DescribeDevice(deviceObject));
        // The first major is recorded only on the IRP's first dispatch, so DescribeIrp can name it
        // after completion.
        if (record->devices.empty())
            record->firstMajor = sp->MajorFunction;
        record->state = IrpRecord::State::Dispatched;
        record->devices.push_back(deviceObject);
        // Every device the IRP passes through lists it as in flight, until completion clears all
        // of them. IoDeleteDevice checks this list.
        deviceObject->DeviceObjectExtension->inFlight.insert(irp);
    }
    // The dispatch routine runs on the caller's thread, and its status is returned unchanged.
    return deviceObject->DriverObject->MajorFunction[sp->MajorFunction](deviceObject, irp);
}

void IofCompleteRequest(PIRP irp, CCHAR) {
    IoManager& io = IoManager::Get();
    IrpRecord* record = io.RecordOf(irp);
    // A driver must set a final status before completing.
    if (irp->IoStatus.Status == STATUS_PENDING)
        sim::Fail(sim::rule::kIrpCompletePending,
                  "IoCompleteRequest with STATUS_PENDING: " + km::DescribeIrp(irp, record));
    {
        std::lock_guard<std::mutex> guard(io.Lock());
        if (record->state == IrpRecord::State::Completed ||
            record->state == IrpRecord::State::Freed)
            sim::Fail(
                sim::rule::kIrpDoubleComplete,
                "IoCompleteRequest of an IRP already completed" +
                    std::string(record->state == IrpRecord::State::Freed ? " and freed: " : ": ") +
                    km::DescribeIrp(irp, record));
        // Completion clears the IRP from every device's in-flight set at once, whichever driver
        // completes it.
        record->state = IrpRecord::State::Completed;
        for (PDEVICE_OBJECT device : record->devices)
            device->DeviceObjectExtension->inFlight.erase(irp);
        record->devices.clear();
    }
    // An IRP never passed to IoCallDriver has no current location, so there is nothing to walk.
    if (irp->CurrentLocation > irp->StackCount)
        sim::Fail(sim::rule::kInvalidCall,
                  "IoCompleteRequest of an IRP that was never sent to a driver");

    // Walk up the stack: each location's completion routine was set by the driver above it.
    while (irp->CurrentLocation <= irp->StackCount) {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        // This moves up one location. The routine taken from the old location belongs to the
        // driver now current, or to the allocating caller once past the top.
        IoSkipCurrentIrpStackLocation(irp);
        // PendingReturned reflects the location being left, so a routine sees whether the driver
        // below returned pending.
        irp->PendingReturned = (sp->Control & SL_PENDING_RETURNED) != 0;
        PIO_COMPLETION_ROUTINE routine = sp->CompletionRoutine;
        PVOID context = sp->Context;
        UCHAR control = sp->Control;
        // The fields are cleared before the call, so a routine that resends the IRP starts from
        // clean locations.
        sp->CompletionRoutine = nullptr;
        sp->Context = nullptr;
        sp->Control = 0;
        NTSTATUS status = irp->IoStatus.Status;
        bool invoke =
            routine != nullptr && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                   (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                                   (irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
        bool atTop = irp->CurrentLocation > irp->StackCount;
        if (invoke) {
            PDEVICE_OBJECT owner =
                atTop ? nullptr : IoGetCurrentIrpStackLocation(irp)->DeviceObject;
            // STATUS_MORE_PROCESSING_REQUIRED hands the IRP back and stops the walk. Idle state
            // then allows it to be sent again, freed or completed again.
            if (routine(owner, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) {
                std::lock_guard<std::mutex> guard(io.Lock());
                record->state = IrpRecord::State::Idle; // the routine's driver owns it again
                return;
            }
        } else if (irp->PendingReturned && !atTop) {
            // With no routine run, the pending mark is carried up to the next location so the
            // driver above sees it too.
            IoMarkIrpPending(irp);
        }
    }

    if (!record->managed)
        sim::Fail(sim::rule::kInvalidCall,
                  "an IRP from IoAllocateIrp completed past the top of its stack: the allocating "
                  "driver's completion routine must return STATUS_MORE_PROCESSING_REQUIRED");
    // The closure is moved out first because FreeIrp clears record->finish.
    km::ManagedIrpFinish finish = std::move(record->finish);
    std::function<void()> afterFree;
    if (finish)
        afterFree = finish(irp);
    io.FreeIrp(irp);
    if (afterFree)
        afterFree();
}

// ---- IRP allocation ----

PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN) {
    return IoManager::Get().AllocateIrp(stackSize);
}

void IoFreeIrp(PIRP irp) {
    IoManager::Get().FreeIrp(irp);
}

void IoReuseIrp(PIRP irp, NTSTATUS status) {
    IoManager& io = IoManager::Get();
    // Size and stack count are kept. The record's state returns to Idle, and the new status is set
    // after the fields are cleared.
    io.InitializeIrp(irp, irp->Size, irp->StackCount);
    irp->IoStatus.Status = status;
}

void IoInitializeIrp(PIRP irp, USHORT packetSize, CCHAR stackSize) {
    IoManager::Get().InitializeIrp(irp, packetSize, stackSize);
}

void IoAcquireCancelSpinLock(PKIRQL irql) {
    KeAcquireSpinLock(IoManager::Get().CancelLock(), irql);
}

void IoReleaseCancelSpinLock(KIRQL irql) {
    KeReleaseSpinLock(IoManager::Get().CancelLock(), irql);
}

BOOLEAN IoCancelIrp(PIRP irp) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    irp->Cancel = TRUE;
    // The routine is taken and cleared under the cancel lock, so it runs at most once. Without
    // one, FALSE comes back and the lock is released here.
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // The routine receives the IRQL to pass back when it releases the cancel lock.
    irp->CancelIrql = irql;
    routine(IoGetCurrentIrpStackLocation(irp)->DeviceObject, irp); // releases the cancel lock
    return TRUE;
}

// ---- IRPs the I/O manager ends for the caller ----

namespace {

// Describes the caller's buffer with a locked MDL on the IRP; false when that fails.
bool AttachMdl(PIRP irp, PVOID buffer, ULONG length, LOCK_OPERATION operation) {
    // Passing the IRP chains the MDL onto its MdlAddress.
    PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
    if (mdl == nullptr)
        return false;
    if (irp->MdlAddress == nullptr)
        irp->MdlAddress = mdl;
    MmProbeAndLockPages(mdl, KernelMode, operation);
    return true;
}

void ReleaseMdls(PIRP irp) {
    while (PMDL mdl = irp->MdlAddress) {
        irp->MdlAddress = mdl->Next;
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
    }
}

} // namespace

PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT deviceObject,
                                   PVOID inputBuffer, ULONG inputBufferLength, PVOID outputBuffer,
                                   ULONG outputBufferLength, BOOLEAN internalDeviceIoControl,
                                   PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock) {
    ULONG method = METHOD_FROM_CTL_CODE(ioControlCode);
    auto system = std::make_shared<std::vector<UCHAR>>();
    // Buffered output is copied back only when there is output and the status is not an error. The
    // copy is limited to outputBufferLength.
    PIRP irp = km::AllocateManagedIrp(deviceObject->StackSize, [=](PIRP done) {
        bool copyBack =
            method == METHOD_BUFFERED && outputBufferLength != 0 && !IsError(done->IoStatus.Status);
        if (copyBack)
            memcpy(outputBuffer, system->data(),
                   std::min<ULONG_PTR>(done->IoStatus.Information, outputBufferLength));
        ReleaseMdls(done);
        if (ioStatusBlock != nullptr)
            *ioStatusBlock = done->IoStatus;
        // The event is set after the IRP is freed, so a caller woken by it never sees the IRP.
        return [event] {
            if (event != nullptr)
                KeSetEvent(event, IO_NO_INCREMENT, FALSE);
        };
    });
    irp->RequestorMode = KernelMode;
    irp->UserIosb = ioStatusBlock;
    irp->UserEvent = event;
    irp->UserBuffer = outputBuffer;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction =
        internalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    sp->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
    sp->Parameters.DeviceIoControl.InputBufferLength = inputBufferLength;
    sp->Parameters.DeviceIoControl.OutputBufferLength = outputBufferLength;

    switch (method) {
    case METHOD_BUFFERED:
        if (inputBufferLength != 0 || outputBufferLength != 0) {
            // Buffered data shares one zero-filled buffer sized for the larger direction. With 16
            // in and 4 out it is 16 bytes, and at most 4 are copied back.
            system->assign(std::max(inputBufferLength, outputBufferLength), 0);
            if (inputBufferLength != 0)
                memcpy(system->data(), inputBuffer, inputBufferLength);
            irp->AssociatedIrp.SystemBuffer = system->data();
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER |
                         (outputBufferLength ? IRP_INPUT_OPERATION : 0);
        }
        break;
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        if (inputBufferLength != 0) {
            // Direct input is copied into the system buffer, and the output is described by a
            // locked MDL.
            system->assign(static_cast<const UCHAR*>(inputBuffer),
                           static_cast<const UCHAR*>(inputBuffer) + inputBufferLength);
            irp->AssociatedIrp.SystemBuffer = system->data();
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        }
        if (outputBufferLength != 0 &&
            !AttachMdl(irp, outputBuffer, outputBufferLength,
                       method == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess)) {
            // The IRP was never dispatched, so FreeIrp accepts it.
            IoManager::Get().FreeIrp(irp);
            return nullptr;
        }
        break;
    default:
        // Neither method passes the caller's pointers unchanged: input as Type3InputBuffer and
        // output as UserBuffer.
        sp->Parameters.DeviceIoControl.Type3InputBuffer = inputBuffer;
        break;
    }
    return irp;
}

PIRP IoBuildSynchronousFsdRequest(ULONG majorFunction, PDEVICE_OBJECT deviceObject, PVOID buffer,
                                  ULONG length, PLARGE_INTEGER startingOffset, PKEVENT event,
                                  PIO_STATUS_BLOCK ioStatusBlock) {
    bool transfer = majorFunction == IRP_MJ_READ || majorFunction == IRP_MJ_WRITE;
    // Only reads and writes with data on a DO_BUFFERED_IO device get a system buffer. Other majors
    // carry no parameters here.
    bool buffered = transfer && (deviceObject->Flags & DO_BUFFERED_IO) && length != 0;
    bool read = majorFunction == IRP_MJ_READ;
    auto system = std::make_shared<std::vector<UCHAR>>();
    PIRP irp = km::AllocateManagedIrp(deviceObject->StackSize, [=](PIRP done) {
        if (buffered && read && !IsError(done->IoStatus.Status))
            memcpy(buffer, system->data(), std::min<ULONG_PTR>(done->IoStatus.Information, length));
        ReleaseMdls(done);
        if (ioStatusBlock != nullptr)
            *ioStatusBlock = done->IoStatus;
        return [event] {
            if (event != nullptr)
                KeSetEvent(event, IO_NO_INCREMENT, FALSE);
        };
    });
    irp->RequestorMode = KernelMode;
    irp->UserIosb = ioStatusBlock;
    irp->UserEvent = event;
    irp->UserBuffer = buffer;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = static_cast<UCHAR>(majorFunction);
    if (transfer) {
        sp->Parameters.Read.Length = length;
        // Without a starting offset, the offset stays at the zero left by initialisation.
        if (startingOffset != nullptr)
            sp->Parameters.Read.ByteOffset = *startingOffset;
        if (buffered) {
            system->assign(length, 0);
            // A write's data is copied into the system buffer now. A read's data is copied out on
            // completion.
            if (!read)
                memcpy(system->data(), buffer, length);
            irp->AssociatedIrp.SystemBuffer = system->data();
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (read ? IRP_INPUT_OPERATION : 0);
        } else if ((deviceObject->Flags & DO_DIRECT_IO) && length != 0) {
            if (!AttachMdl(irp, buffer, length, read ? IoWriteAccess : IoReadAccess)) {
                IoManager::Get().FreeIrp(irp);
                return nullptr;
            }
        }
    }
    return irp;
}

void RtlFreeUnicodeString(PUNICODE_STRING string) {
    // The buffer goes back through ExFreePool, so it must come from pool. Resetting the fields
    // lets a second call do nothing harmful.
    if (string->Buffer != nullptr)
        ExFreePool(string->Buffer);
    string->Buffer = nullptr;
    string->Length = string->MaximumLength = 0;
}
