// CUSBCL: the IRP pool, the count of pending requests, asynchronous transfers and their
// completion, pipe abort and reset, and the pipes' timing.
#include "usbcl.h"

#include "util/pool.h"
#include "util/trace.h"

namespace {

// Bytes of each bulk or interrupt URB; every non-isochronous transfer allocates and frees exactly
// this size.
constexpr ULONG kBulkUrbBytes = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
static_assert(kBulkUrbBytes == 128);

bool IsIsochronous(PURB urb) {
    return urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER;
}

// The packet descriptors an isochronous URB really holds, whatever its count says.
ULONG PacketsOf(PURB urb) {
    // Where the packet descriptors begin; what lies past it in Hdr.Length is the room for
    // descriptors.
    const ULONG header = FIELD_OFFSET(struct _URB_ISOCH_TRANSFER, IsoPacket);
    const ULONG length = urb->UrbHeader.Length;
    const ULONG room = length > header ? (length - header) / sizeof(USBD_ISO_PACKET_DESCRIPTOR) : 0;
    const ULONG n = urb->UrbIsochronousTransfer.NumberOfPackets;
    // The smaller of the two, so a NumberOfPackets larger than the URB was built for cannot send
    // readers past its end. A URB built by SubmitTransfer for 8 packets has Hdr.Length
    // IsochronousUrbBytes(8), room for 9 descriptors, and answers 8.
    return n < room ? n : room;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The IRP pool

void CUSBCL::CreateIrpPool(ULONG count) {
    // IRPs that cannot be allocated are skipped, so the pool may start smaller than count;
    // AllocateIrp allocates more on demand.
    for (ULONG i = 0; i < count; ++i) {
        PIRP irp = IoAllocateIrp(target_->StackSize, FALSE);
        if (irp == nullptr) {
            TraceError("IRP %u of the pool could not be allocated", i);
            continue;
        }
        // Each new IRP goes in through the same path a finished transfer takes back.
        ReleaseIrp(irp);
    }
}

void CUSBCL::FreeIrpPool() {
    for (;;) {
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&irpPoolLock_, &handle);
        // One IRP at a time is taken off under the lock, and IoFreeIrp is called after the lock is
        // released.
        PLIST_ENTRY entry = IsListEmpty(&irpPool_) ? nullptr : RemoveHeadList(&irpPool_);
        KeReleaseInStackQueuedSpinLock(&handle);
        if (entry == nullptr)
            break;
        IoFreeIrp(CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry));
    }
}

PIRP CUSBCL::AllocateIrp() {
    // Before Initialize sets target_ there is no stack size to allocate with, so no IRP is given
    // out.
    if (target_ == nullptr)
        return nullptr;
    PIRP irp = nullptr;
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&irpPoolLock_, &handle);
    if (!IsListEmpty(&irpPool_)) {
        irp = CONTAINING_RECORD(RemoveHeadList(&irpPool_), IRP, Tail.Overlay.ListEntry);
        // A pooled IRP has already been through one transfer; IoReuseIrp returns it to the state
        // of a fresh one before its stack location is filled again.
        IoReuseIrp(irp, STATUS_SUCCESS);
    } else {
        // The pool grows to the most IRPs ever in use at once.
        irp = IoAllocateIrp(target_->StackSize, FALSE);
    }
    KeReleaseInStackQueuedSpinLock(&handle);
    if (irp == nullptr)
        TraceError("no IRP for a transfer");
    return irp;
}

void CUSBCL::ReleaseIrp(PIRP irp) {
    if (irp == nullptr)
        return;
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&irpPoolLock_, &handle);
    // The IRP's Tail.Overlay.ListEntry links it into the pool; it is free for this use because
    // TransferCompletion stops the completion of the IRP before returning it here.
    InsertTailList(&irpPool_, &irp->Tail.Overlay.ListEntry);
    KeReleaseInStackQueuedSpinLock(&handle);
}

// ---------------------------------------------------------------------------------------------
// Requests in the USB stack

LONG CUSBCL::IncrementIoCount() {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&pendingLock_, &handle);
    const LONG count = ++pendingCount_;
    // Going from 0 to 1 request: the device is no longer idle.
    if (count == 1)
        KeClearEvent(&idleEvent_);
    // Going from 1 to 2: more than one request is pending. Both events change under the same lock
    // as the count, so they always match it.
    if (count == 2)
        KeClearEvent(&oneLeftEvent_);
    KeReleaseInStackQueuedSpinLock(&handle);
    return count;
}

LONG CUSBCL::DecrementIoCount() {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&pendingLock_, &handle);
    const LONG count = --pendingCount_;
    // Each event is set on the step down that reaches its count, the reverse of IncrementIoCount.
    if (count == 1)
        KeSetEvent(&oneLeftEvent_, IO_NO_INCREMENT, FALSE);
    if (count == 0)
        KeSetEvent(&idleEvent_, IO_NO_INCREMENT, FALSE);
    KeReleaseInStackQueuedSpinLock(&handle);
    return count;
}

// ---------------------------------------------------------------------------------------------
// Pipe timing

ULONG CUSBCL::GetPipeInterval(PUSBD_PIPE_INFORMATION pipe) {
    if (pipe == nullptr || pipe->PipeType != UsbdPipeTypeIsochronous)
        return 0;
    // Before USB 2.0, the pipe's Interval is used as given, as a count of frames.
    if (deviceDescriptor_.bcdUSB < 0x200)
        return pipe->Interval;
    // bInterval comes from the device: outside 1..16 it is taken as the nearest valid value.
    UCHAR exponent = pipe->Interval;
    if (exponent < 1)
        exponent = 1;
    if (exponent > 16)
        exponent = 16;
    // From USB 2.0 on, Interval is an exponent: 1 gives 1, 4 gives 1 << 3 = 8, and 16 gives 32768.
    return 1u << (exponent - 1);
}

ULONG CUSBCL::GetTransferFrames(ULONG packets, PUSBD_PIPE_INFORMATION pipe) {
    if (pipe == nullptr)
        return 0;
    ULONG frames = packets * GetPipeInterval(pipe);
    // At high speed the interval counts microframes, 8 to a frame, so the total is rounded up to
    // whole frames: 8 packets at interval 1 take 8 microframes, which is 1 frame, and 9 packets
    // take 2.
    if (highSpeed_)
        frames = (frames + 7) / 8;
    return frames;
}

BOOLEAN CUSBCL::IsEndpointIntervalValid(PUSB_ENDPOINT_DESCRIPTOR* endpoint) {
    if (endpoint == nullptr || *endpoint == nullptr)
        return FALSE;
    PUSB_ENDPOINT_DESCRIPTOR d = *endpoint;
    if ((d->bmAttributes & USB_ENDPOINT_TYPE_MASK) != USB_ENDPOINT_TYPE_ISOCHRONOUS)
        return TRUE;
    // At high speed only bInterval 0 to 4 pass, the periods IsochronousPacketCount can fill whole
    // frames with; otherwise bInterval must be below 16.
    return highSpeed_ ? d->bInterval < 5 : d->bInterval < 16;
}

ULONG CUSBCL::IsochronousPacketCount(ULONG length, USHORT maximumPacketSize, UCHAR interval,
                                     BOOLEAN highSpeed) {
    if (maximumPacketSize == 0)
        return 0;
    // Rounds up: 1000 bytes with packets of 192 bytes need 5 full packets and 1 of 40 bytes, so 6.
    ULONG packets = length / maximumPacketSize + (length % maximumPacketSize != 0 ? 1 : 0);
    if (length == 0)
        TraceWarning("isochronous transfer of 0 bytes");
    if (highSpeed && interval <= 4) {
        // Interval 0 is no valid high-speed period; the bus takes it as every microframe.
        const ULONG perFrame = 8u >> ((interval < 1 ? 1 : interval) - 1);
        // Rounds up to a whole frame: the 6 packets above become 8 at interval 1 or 2, stay 6 at
        // interval 3, and stay 6 at interval 4.
        packets = (packets + perFrame - 1) / perFrame * perFrame;
    } else if (highSpeed || interval >= 16) {
        TraceWarning("isochronous pipe with interval %u at %s speed", interval,
                     highSpeed ? "high" : "full");
    }
    return packets;
}

// ---------------------------------------------------------------------------------------------
// Asynchronous transfers

NTSTATUS CUSBCL::SubmitIsochronousIn(PUSBD_PIPE_INFORMATION pipe, void* buffer, ULONG length,
                                     TransferCompleteCallback callback, PVOID context) {
    // Start frame 0 goes with the ASAP flag, which leaves the frame for the stack to choose.
    return SubmitTransfer(pipe, buffer, length,
                          USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP, callback,
                          context, 0);
}

NTSTATUS CUSBCL::SubmitTransfer(PUSBD_PIPE_INFORMATION pipe, void* buffer, ULONG length,
                                UCHAR transferFlags, TransferCompleteCallback callback,
                                PVOID context, ULONG startFrame) {
    if (pipe == nullptr || callback == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Isochronous transfers use fixed-size lookaside URBs; all other pipe types get a bulk or
    // interrupt URB from pool.
    const bool isochronous = pipe->PipeType == UsbdPipeTypeIsochronous;
    ULONG packets = 0;
    if (isochronous) {
        // Refused before anything is taken: a packet size of 0 leaves nothing to divide by, and
        // a lookaside entry has room for 64 packet descriptors and no more.
        if (pipe->MaximumPacketSize == 0) {
            TraceError("isochronous pipe %02X with a packet size of 0", pipe->EndpointAddress);
            return STATUS_INVALID_PARAMETER;
        }
        packets =
            IsochronousPacketCount(length, pipe->MaximumPacketSize, pipe->Interval, highSpeed_);
        if (packets > kMaxIsochronousPackets) {
            TraceError("isochronous transfer of %u bytes needs %u packets, at most %u fit", length,
                       packets, kMaxIsochronousPackets);
            return STATUS_INVALID_PARAMETER;
        }
    }

    // The request context travels as the completion routine's context and is returned to the
    // lookaside list either there or below when submission fails.
    auto* request =
        static_cast<UsbRequestContext*>(ExAllocateFromNPagedLookasideList(&requestContexts_));
    if (request == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    request->urb = nullptr;
    request->pipe = pipe;
    request->callback = callback;
    request->callbackContext = context;
    request->owner = this;
    request->sideBuffer = nullptr;
    // The buffer's real size, kept for CompactIsochronousIn, which limits its reads and moves to
    // it.
    request->bufferLength = length;

    PURB urb;
    if (isochronous) {
        urb = static_cast<PURB>(ExAllocateFromNPagedLookasideList(&isochronousUrbs_));
        if (urb == nullptr) {
            ExFreeToNPagedLookasideList(&requestContexts_, request);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // The lookaside entry holds 64 packets; only the part needed for this count is zeroed and
        // declared in Hdr.Length.
        const ULONG bytes = IsochronousUrbBytes(packets);
        RtlZeroMemory(urb, bytes);
        auto& iso = urb->UrbIsochronousTransfer;
        iso.Hdr.Length = static_cast<USHORT>(bytes);
        iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        iso.PipeHandle = pipe->PipeHandle;
        iso.TransferFlags = transferFlags;
        iso.TransferBufferLength = length;
        iso.TransferBuffer = buffer;
        iso.StartFrame = startFrame;
        iso.NumberOfPackets = packets;
        const ULONG size = pipe->MaximumPacketSize;
        ULONG remaining = length;
        for (ULONG i = 0; i < packets; ++i) {
            // Packets that only fill out the last frame start at the end of the buffer: an
            // offset past it would give the stack room that is not there.
            const ULONG offset = i * size;
            // With packets of 192 bytes and length 1000 rounded up to 8 packets, offsets run 0,
            // 192, ..., 960, and packets 6 and 7 get 1000 instead of 1152 and 1344.
            iso.IsoPacket[i].Offset = offset < length ? offset : length;
            const ULONG take = remaining < size ? remaining : size;
            // Packet lengths are written only when transferFlags is 0. SubmitIsochronousIn always
            // passes flags, so its packets go out with Length 0. Otherwise, for the example above,
            // packet 5 gets the last 40 bytes and packets 6 and 7 get 0.
            iso.IsoPacket[i].Length = transferFlags != 0 ? 0 : take;
            remaining -= take;
        }
    } else {
        urb = static_cast<PURB>(
            AllocateZeroedPool(kBulkUrbBytes, gDriverPool.poolType, kPoolTagDriver));
        if (urb == nullptr) {
            ExFreeToNPagedLookasideList(&requestContexts_, request);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        UsbBuildInterruptOrBulkTransferRequest(urb, kBulkUrbBytes, pipe->PipeHandle, buffer,
                                               nullptr, length,
                                               transferFlags | USBD_SHORT_TRANSFER_OK, nullptr);
    }
    request->urb = urb;

    // On failure nothing was sent and no callback will run, so everything taken above is given
    // back here.
    NTSTATUS status = SubmitUrbAsync(urb, request);
    if (!NT_SUCCESS(status)) {
        if (isochronous)
            ExFreeToNPagedLookasideList(&isochronousUrbs_, urb);
        else
            ExFreePoolWithTag(urb, kPoolTagDriver);
        FreePoolIfSet(request->sideBuffer);
        ExFreeToNPagedLookasideList(&requestContexts_, request);
    }
    return status;
}

NTSTATUS CUSBCL::SubmitUrbAsync(PURB urb, UsbRequestContext* context) {
    PIRP irp = AllocateIrp();
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    // Counted before the IRP is sent, so the completion routine's decrement can never come first.
    IncrementIoCount();
    // Success, error and cancel all run TransferCompletion, which is what lets this method answer
    // STATUS_SUCCESS whatever IofCallDriver returns.
    IoSetCompletionRoutine(irp, TransferCompletion, context, TRUE, TRUE, TRUE);
    IofCallDriver(target_, irp);
    return STATUS_SUCCESS;
}

ULONG CUSBCL::CompactIsochronousIn(PURB urb, PUCHAR buffer, ULONG bufferLength) {
    PUSBD_ISO_PACKET_DESCRIPTOR packets = urb->UrbIsochronousTransfer.IsoPacket;
    const ULONG n = PacketsOf(urb);
    ULONG sum = 0;
    ULONG i = 0;
    // Leading packets whose data already sits right after the bytes counted so far need no move.
    // With 192-byte packets at 0, 192 and 384 that received 192, 100 and 192 bytes, the first two
    // stay in place and sum reaches 292.
    for (; i < n && packets[i].Offset == sum; ++i) {
        const ULONG offset = packets[i].Offset;
        const ULONG room = offset < bufferLength ? bufferLength - offset : 0;
        sum += packets[i].Length < room ? packets[i].Length : room;
    }
    for (; i < n; ++i) {
        // The stack reports each packet's length; the data is read only inside the buffer.
        const ULONG offset = packets[i].Offset;
        const ULONG room = offset < bufferLength ? bufferLength - offset : 0;
        const ULONG length = packets[i].Length < room ? packets[i].Length : room;
        if (length != 0 && buffer != nullptr)
            RtlMoveMemory(buffer + sum, buffer + offset, length);
        sum += length;
    }
    return sum;
}

void CUSBCL::TraceFailedTransfer(PURB urb) {
    const auto& iso = urb->UrbIsochronousTransfer;
    TraceError("isochronous URB: length %u function %04X status %08X", iso.Hdr.Length,
               iso.Hdr.Function, iso.Hdr.Status);
    TraceError("  pipe %p flags %X bytes %u start frame %u packets %u errors %u", iso.PipeHandle,
               iso.TransferFlags, iso.TransferBufferLength, iso.StartFrame, iso.NumberOfPackets,
               iso.ErrorCount);
    // PacketsOf keeps the dump inside the URB however large its packet count.
    const ULONG n = PacketsOf(urb);
    for (ULONG i = 0; i < n; ++i)
        TraceError("  packet %u: offset %u length %u status %08X", i, iso.IsoPacket[i].Offset,
                   iso.IsoPacket[i].Length, iso.IsoPacket[i].Status);
    // A bad start frame is traced along with the bus's current frame, for comparison with
    // StartFrame.
    if (iso.Hdr.Status == USBD_STATUS_BAD_START_FRAME && busInterface_.QueryBusTime != nullptr) {
        ULONG frame = 0;
        busInterface_.QueryBusTime(busInterface_.BusContext, &frame);
        TraceError("  current frame %u", frame);
    }
}

NTSTATUS CUSBCL::TransferCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* request = static_cast<UsbRequestContext*>(context);
    // Without a request, URB or owner, nothing can be freed or reported; the IRP is still kept
    // from the I/O manager.
    if (request == nullptr || request->urb == nullptr || request->owner == nullptr)
        return STATUS_MORE_PROCESSING_REQUIRED;
    CUSBCL* self = request->owner;
    PURB urb = request->urb;
    const NTSTATUS irpStatus = irp->IoStatus.Status;
    const bool isochronous = IsIsochronous(urb);

    ULONG byteCount = 0;
    ULONG startFrame = 0;
    if (NT_SUCCESS(irpStatus)) {
        if (isochronous) {
            const auto& iso = urb->UrbIsochronousTransfer;
            // IN data is compacted so the callback gets the received bytes contiguous from the
            // start of the buffer; an OUT transfer reports the length it was built with.
            if (USBD_TRANSFER_DIRECTION(iso.TransferFlags) == USBD_TRANSFER_DIRECTION_IN)
                byteCount = CompactIsochronousIn(urb, static_cast<PUCHAR>(iso.TransferBuffer),
                                                 request->bufferLength);
            else
                byteCount = iso.TransferBufferLength;
            startFrame = iso.StartFrame;
        } else {
            byteCount = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        }
    } else {
        TraceError("transfer failed: %08X, URB status %08X", irpStatus, urb->UrbHeader.Status);
        if (isochronous)
            self->TraceFailedTransfer(urb);
    }

    // The result is decided before the URB is freed, since CheckTransferResult receives it.
    const NTSTATUS status = self->CheckTransferResult(irpStatus, urb, request);
    // The frame count is taken from the URB before it is freed below.
    const ULONG frames =
        isochronous
            ? self->GetTransferFrames(urb->UrbIsochronousTransfer.NumberOfPackets, request->pipe)
            : 0;
    if (isochronous)
        ExFreeToNPagedLookasideList(&self->isochronousUrbs_, urb);
    else
        ExFreePoolWithTag(urb, kPoolTagDriver);
    request->urb = nullptr;

    // The URB is gone by now, so the callback gets everything it needs as arguments rather than
    // through the URB.
    request->callback(status, byteCount, startFrame, request->callbackContext, frames);

    FreePoolIfSet(request->sideBuffer);
    ExFreeToNPagedLookasideList(&self->requestContexts_, request);
    self->ReleaseIrp(irp);
    // Decremented last, so a waiter released by the count reaching 0 or 1 finds this request's IRP
    // and context already returned.
    self->DecrementIoCount();
    // STATUS_MORE_PROCESSING_REQUIRED keeps the I/O manager from completing and freeing the IRP,
    // which now belongs to the pool again.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// ---------------------------------------------------------------------------------------------
// Pipes

NTSTATUS CUSBCL::PipeRequest(USHORT function, PUSBD_PIPE_INFORMATION pipe) {
    if (pipe == nullptr || pipe->PipeHandle == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Checked before the URB is built, so a caller above PASSIVE_LEVEL sends nothing.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        TraceError("pipe request %04X above PASSIVE_LEVEL", function);
        return STATUS_UNSUCCESSFUL;
    }
    struct _URB_PIPE_REQUEST request = {};
    request.Hdr.Length = sizeof(request);
    request.Hdr.Function = function;
    request.PipeHandle = pipe->PipeHandle;
    return SubmitUrb(reinterpret_cast<PURB>(&request));
}

NTSTATUS CUSBCL::AbortPipe(PUSBD_PIPE_INFORMATION pipe) {
    return PipeRequest(URB_FUNCTION_ABORT_PIPE, pipe);
}

NTSTATUS CUSBCL::ResetPipe(PUSBD_PIPE_INFORMATION pipe) {
    // The reset also clears a stall on the endpoint.
    return PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, pipe);
}
