// The user side of file I/O on device stacks: file objects, CREATE, CLEANUP and CLOSE, and
// read, write and device-control requests with the buffering each device and code asks for.
#include "pnp.h"

#include "io_internal.h"

#include <algorithm>
#include <memory>

namespace km::fileio {
namespace {

constexpr ULONG kOpenFileMagic = 0x6E65704F; // "Open"

// Standard layout, so that the file object leads to its record.
struct OpenFile {
    // Must stay the first member, so that a FILE_OBJECT pointer can be cast back to its OpenFile
    // record.
    FILE_OBJECT object;
    // Set when the record is built and cleared just before it is deleted. RecordOf uses it to
    // reject anything that is not a live open file.
    ULONG magic;
    WCHAR* name;
    PDEVICE_OBJECT top; // referenced from CREATE to CLOSE
    DeviceNode* node;   // null for a stack outside the device tree
    // Set only after CREATE succeeds. FinalClose sends CLOSE and drops the device reference count
    // only when this is true.
    bool created;
    // Set by Close after CLEANUP. A second Close and any later request then fail.
    bool cleanedUp;
};

OpenFile* RecordOf(PFILE_OBJECT file) {
    auto* open = reinterpret_cast<OpenFile*>(file);
    if (file == nullptr || open->magic != kOpenFileMagic)
        sim::Fail(sim::rule::kInvalidCall, "a file request on something that is not an open file");
    return open;
}

bool IsError(NTSTATUS status) {
    // The top two bits of the status decide this. 0xC0000001 >> 30 is 3, so it is an error.
    // 0x80000005 >> 30 is 2, so it is not, and buffered output is still copied for such a warning.
    return (static_cast<ULONG>(status) >> 30) == 3;
}

void RequirePassive(const char* what) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        sim::Fail(sim::rule::kInvalidCall, std::string(what) + " above PASSIVE_LEVEL");
}

// The last reference is gone: IRP_MJ_CLOSE, then the record.
void FinalClose(OpenFile* open) {
    // Sending CLOSE waits on an event, so below PASSIVE_LEVEL the close is handed to the work
    // queue, which calls this again.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        Kernel::Get().QueueWork([open] { FinalClose(open); });
        return;
    }
    if (open->created) {
        SendAndWait(open->top, STATUS_SUCCESS, [&](PIRP irp, PIO_STACK_LOCATION sp) {
            sp->MajorFunction = IRP_MJ_CLOSE;
            sp->FileObject = &open->object;
            irp->Tail.Overlay.OriginalFileObject = &open->object;
            irp->RequestorMode = UserMode;
        });
        // This balances the increment OpenOn makes once CREATE succeeds.
        InterlockedDecrement(&open->object.DeviceObject->ReferenceCount);
    }
    // This releases the top-of-stack reference taken in OpenOn, whether or not CREATE succeeded.
    ObDereferenceObject(open->top);
    // The node is saved before the record is deleted, so pnp::EndOpen, the pair of BeginOpen,
    // still runs last.
    DeviceNode* node = open->node;
    open->magic = 0;
    delete[] open->name;
    delete open;
    if (node != nullptr)
        pnp::EndOpen(node);
}

NTSTATUS OpenOn(PDEVICE_OBJECT device, std::u16string_view fileName, PFILE_OBJECT related,
                PFILE_OBJECT* file) {
    RequirePassive("opening a file");
    *file = nullptr;
    // A device already passed to IoDeleteDevice refuses new opens before any PnP or record state
    // is touched.
    if (device->DeviceObjectExtension->deleted)
        return STATUS_NO_SUCH_DEVICE;
    DeviceNode* node = BottomOfStack(device)->DeviceObjectExtension->node;
    if (node != nullptr) {
        // The PnP state may refuse the open. Nothing has been allocated yet, so the status is
        // returned as it stands.
        NTSTATUS status = pnp::BeginOpen(node);
        if (!NT_SUCCESS(status))
            return status;
    }
    auto* open = new OpenFile{};
    open->magic = kOpenFileMagic;
    open->node = node;
    // The requests go to the top of the stack above the named device. The reference taken here is
    // held until FinalClose.
    open->top = IoGetAttachedDeviceReference(device);
    open->name = new WCHAR[fileName.size() + 1];
    std::copy(fileName.begin(), fileName.end(), open->name);
    open->name[fileName.size()] = 0;
    PFILE_OBJECT object = &open->object;
    object->Type = IO_TYPE_FILE;
    object->Size = sizeof(FILE_OBJECT);
    object->DeviceObject = device;
    object->RelatedFileObject = related;
    object->FileName.Buffer = open->name;
    // Lengths are in bytes. The maximum includes the terminator: a two-character name gives Length
    // 4 and MaximumLength 6.
    object->FileName.Length = static_cast<USHORT>(fileName.size() * sizeof(WCHAR));
    object->FileName.MaximumLength = static_cast<USHORT>(object->FileName.Length + sizeof(WCHAR));
    // The file object's final dereference runs FinalClose. From here on the object's lifetime is
    // governed by references, not by this function.
    Kernel::Get().RegisterObject(object, [open] { FinalClose(open); });

    IO_STATUS_BLOCK result =
        SendAndWait(open->top, STATUS_SUCCESS, [&](PIRP irp, PIO_STACK_LOCATION sp) {
            sp->MajorFunction = IRP_MJ_CREATE;
            sp->FileObject = object;
            irp->Tail.Overlay.OriginalFileObject = object;
            irp->RequestorMode = UserMode;
        });
    if (!NT_SUCCESS(result.Status)) {
        ObDereferenceObject(object); // no CLEANUP or CLOSE for a file that never opened
        return result.Status;
    }
    open->created = true;
    // The device's reference count counts created files. FinalClose decrements it after CLOSE.
    InterlockedIncrement(&device->ReferenceCount);
    *file = object;
    return result.Status;
}

} // namespace

NTSTATUS Open(PDEVICE_OBJECT device, std::u16string_view fileName, PFILE_OBJECT* file) {
    return OpenOn(device, fileName, nullptr, file);
}

NTSTATUS OpenRelative(PFILE_OBJECT related, std::u16string_view fileName, PFILE_OBJECT* file) {
    // The new file opens on the same device as the related file, and the name is passed to CREATE
    // relative to it.
    return OpenOn(RecordOf(related)->object.DeviceObject, fileName, related, file);
}

NTSTATUS OpenPath(std::u16string_view path, PFILE_OBJECT* file) {
    *file = nullptr;
    std::u16string normal(path);
    if (StartsWithNoCase(normal, u"\\\\?\\"))
        normal.replace(0, 4, u"\\??\\");
    size_t linkLength = 0;
    if (PDEVICE_OBJECT device = pnp::ResolveInterfaceLink(normal, &linkLength))
        return Open(device, std::u16string_view(normal).substr(linkLength), file);
    // A device name, then the rest of the path.
    IoManager& io = IoManager::Get();
    // The longest named device prefix wins. For "\Device\Foo\x" the loop tries the whole string,
    // then "\Device\Foo" (opening "\x" on it if found), then "\Device", and stops when the next
    // backslash is at index 0.
    for (size_t end = normal.size(); end != std::u16string::npos && end > 0;
         end = normal.rfind(u'\\', end - 1)) {
        if (PDEVICE_OBJECT device = io.FindNamedDevice(std::u16string_view(normal).substr(0, end)))
            return Open(device, std::u16string_view(normal).substr(end), file);
        if (end == 0)
            break;
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

void Close(PFILE_OBJECT file) {
    RequirePassive("closing a file");
    OpenFile* open = RecordOf(file);
    if (open->cleanedUp)
        sim::Fail(sim::rule::kInvalidCall, "a file closed twice");
    // CLEANUP is sent while the caller's reference still holds the file. CLOSE comes later from
    // FinalClose, once requests still in flight have dropped their references too.
    SendAndWait(open->top, STATUS_SUCCESS, [&](PIRP irp, PIO_STACK_LOCATION sp) {
        sp->MajorFunction = IRP_MJ_CLEANUP;
        sp->FileObject = file;
        irp->Tail.Overlay.OriginalFileObject = file;
        irp->RequestorMode = UserMode;
    });
    file->Flags |= FO_CLEANUP_COMPLETE;
    open->cleanedUp = true;
    // This drops the reference Open handed to the caller. If nothing else holds the file,
    // FinalClose runs here.
    ObDereferenceObject(file);
}

namespace {

// `releaseInline`: the completion drops the request's file reference itself; otherwise the
// reference goes on the work queue, so that a close it triggers never runs inside the
// completing driver, as on Windows, where it goes with the completion's APC.
NTSTATUS SubmitRequest(PFILE_OBJECT file, const FileRequest& request,
                       std::function<void(const IoResult&)> done, bool releaseInline) {
    OpenFile* open = RecordOf(file);
    if (open->cleanedUp)
        sim::Fail(sim::rule::kInvalidCall, "a request on a closed file");
    PDEVICE_OBJECT top = open->top;
    UCHAR major = request.majorFunction;
    if (major != IRP_MJ_DEVICE_CONTROL && major != IRP_MJ_READ && major != IRP_MJ_WRITE)
        sim::Fail(sim::rule::kInvalidCall, std::string("a file request with ") + MajorName(major));

    // How the data travels: through a system buffer (copied back on completion), an MDL over the
    // caller's buffer, or the caller's addresses as they are.
    enum class Way { Buffered, Direct, Neither };
    // Device control takes its method from the control code, with IN_DIRECT and OUT_DIRECT both
    // direct. Read and write follow the top device's flags, where DO_BUFFERED_IO is checked before
    // DO_DIRECT_IO.
    Way way;
    bool copyOut = false; // the system buffer is copied to request.output when done
    ULONG systemLength = 0;
    if (major == IRP_MJ_DEVICE_CONTROL) {
        ULONG method = METHOD_FROM_CTL_CODE(request.ioControlCode);
        way = method == METHOD_BUFFERED  ? Way::Buffered
              : method == METHOD_NEITHER ? Way::Neither
                                         : Way::Direct;
        if (way == Way::Buffered) {
            // One buffer serves both directions. With 8 bytes in and 64 out, the system buffer is
            // 64 bytes, its first 8 are the input, and at most 64 bytes are copied back.
            systemLength = std::max(request.inputLength, request.outputLength);
            copyOut = request.outputLength != 0;
        } else if (way == Way::Direct) {
            // Direct ioctls buffer only the input; the output travels through the MDL built below.
            systemLength = request.inputLength;
        }
    } else {
        way = (top->Flags & DO_BUFFERED_IO) ? Way::Buffered
              : (top->Flags & DO_DIRECT_IO) ? Way::Direct
                                            : Way::Neither;
        ULONG length = major == IRP_MJ_READ ? request.outputLength : request.inputLength;
        if (way == Way::Buffered) {
            systemLength = length;
            // Only a read copies back. A buffered write just carries its input in the system
            // buffer.
            copyOut = major == IRP_MJ_READ;
        }
    }

    // The shared vector is captured by the completion lambda, so the system buffer lives until the
    // IRP finishes even after this function returns.
    auto system = std::make_shared<std::vector<UCHAR>>(systemLength);
    // Data is copied in for writes and ioctls only, and only when a system buffer exists. Reads
    // and unbuffered writes skip it.
    if (major != IRP_MJ_READ && request.inputLength != 0 && systemLength != 0)
        memcpy(system->data(), request.input, request.inputLength);
    void* output = request.output;
    ULONG outputLength = request.outputLength;
    // This reference is released after the IRP is freed, by the action the completion returns,
    // either inline or on the work queue.
    ObReferenceObject(file); // the request holds its file object
    PIRP irp = AllocateManagedIrp(top->StackSize, [=](PIRP irp) {
        // Output is copied only for a non-error status, and never beyond outputLength, even if a
        // driver reports a larger Information.
        if (copyOut && !IsError(irp->IoStatus.Status))
            memcpy(output, system->data(),
                   std::min<ULONG_PTR>(irp->IoStatus.Information, outputLength));
        // Each MDL is unlinked before it is freed, so the walk never reads Next from freed memory.
        while (PMDL mdl = irp->MdlAddress) {
            irp->MdlAddress = mdl->Next;
            MmUnlockPages(mdl);
            IoFreeMdl(mdl);
        }
        IoResult result = {irp->IoStatus.Status, irp->IoStatus.Information};
        // The returned action runs after the I/O manager has freed the IRP. It therefore sees only
        // the copied status, never the IRP.
        return [=] {
            if (done)
                done(result);
            if (releaseInline)
                ObDereferenceObject(file);
            else
                Kernel::Get().QueueWork([file] { ObDereferenceObject(file); });
        };
    });
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.OriginalFileObject = file;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = major;
    sp->FileObject = file;
    if (systemLength != 0) {
        irp->AssociatedIrp.SystemBuffer = system->data();
        irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (copyOut ? IRP_INPUT_OPERATION : 0);
    }
    if (major == IRP_MJ_DEVICE_CONTROL) {
        sp->Parameters.DeviceIoControl.IoControlCode = request.ioControlCode;
        sp->Parameters.DeviceIoControl.InputBufferLength = request.inputLength;
        sp->Parameters.DeviceIoControl.OutputBufferLength = request.outputLength;
        irp->UserBuffer = request.output;
        if (way == Way::Neither)
            sp->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(request.input);
        if (way == Way::Direct && request.outputLength != 0) {
            // IN_DIRECT output is read by the device and OUT_DIRECT output is written by it, which
            // sets the lock access.
            bool inDirect = METHOD_FROM_CTL_CODE(request.ioControlCode) == METHOD_IN_DIRECT;
            IoAllocateMdl(request.output, request.outputLength, FALSE, FALSE, irp);
            MmProbeAndLockPages(irp->MdlAddress, UserMode, inDirect ? IoReadAccess : IoWriteAccess);
        }
    } else {
        bool read = major == IRP_MJ_READ;
        void* data = read ? request.output : const_cast<void*>(request.input);
        ULONG length = read ? request.outputLength : request.inputLength;
        sp->Parameters.Read.Length = length;
        sp->Parameters.Read.ByteOffset.QuadPart = request.byteOffset;
        irp->UserBuffer = data;
        // For a read the device writes into the caller's buffer, so it is locked for write access.
        // For a write it is locked for read access.
        if (way == Way::Direct && length != 0) {
            IoAllocateMdl(data, length, FALSE, FALSE, irp);
            MmProbeAndLockPages(irp->MdlAddress, UserMode, read ? IoWriteAccess : IoReadAccess);
        }
    }
    // The status returned is the dispatch routine's, which may be STATUS_PENDING. The final result
    // reaches only done.
    return IoCallDriver(top, irp);
}

} // namespace

NTSTATUS Submit(PFILE_OBJECT file, const FileRequest& request,
                std::function<void(const IoResult&)> done) {
    return SubmitRequest(file, request, std::move(done), false);
}

IoResult Send(PFILE_OBJECT file, const FileRequest& request) {
    // Waiting for the event needs PASSIVE_LEVEL.
    RequirePassive("a synchronous file request");
    KEVENT finished;
    KeInitializeEvent(&finished, NotificationEvent, FALSE);
    IoResult result = {};
    // Held across the request, so that the last reference never goes inside the completion.
    ObReferenceObject(file);
    SubmitRequest(
        file, request,
        [&](const IoResult& r) {
            // Result and event are captured by reference. This is possible only because this
            // function waits below until done has run.
            result = r;
            KeSetEvent(&finished, IO_NO_INCREMENT, FALSE);
        },
        true);
    // SubmitRequest's returned status is ignored. The result comes only from the completion, which
    // this wait makes sure has run.
    KeWaitForSingleObject(&finished, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(file);
    return result;
}

IoResult DeviceControl(PFILE_OBJECT file, ULONG ioControlCode, const void* input, ULONG inputLength,
                       void* output, ULONG outputLength) {
    FileRequest request;
    request.majorFunction = IRP_MJ_DEVICE_CONTROL;
    request.ioControlCode = ioControlCode;
    request.input = input;
    request.inputLength = inputLength;
    request.output = output;
    request.outputLength = outputLength;
    return Send(file, request);
}

IoResult Read(PFILE_OBJECT file, void* buffer, ULONG length, LONGLONG byteOffset) {
    FileRequest request;
    request.majorFunction = IRP_MJ_READ;
    request.output = buffer;
    request.outputLength = length;
    request.byteOffset = byteOffset;
    return Send(file, request);
}

IoResult Write(PFILE_OBJECT file, const void* buffer, ULONG length, LONGLONG byteOffset) {
    FileRequest request;
    request.majorFunction = IRP_MJ_WRITE;
    request.input = buffer;
    request.inputLength = length;
    request.byteOffset = byteOffset;
    return Send(file, request);
}

} // namespace km::fileio

NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING objectName, ACCESS_MASK, PFILE_OBJECT* fileObject,
                                  PDEVICE_OBJECT* deviceObject) {
    *fileObject = nullptr;
    *deviceObject = nullptr;
    PFILE_OBJECT file;
    NTSTATUS status = km::fileio::OpenPath(km::ToU16(objectName), &file);
    if (!NT_SUCCESS(status))
        return status;
    // The handle Windows opens here is closed before the call returns; the caller keeps only the
    // file object reference.
    ObReferenceObject(file);
    km::fileio::Close(file);
    *fileObject = file;
    *deviceObject = IoGetAttachedDevice(file->DeviceObject);
    return STATUS_SUCCESS;
}
