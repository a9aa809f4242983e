// The record that travels with one asynchronous USB transfer, and the callback that ends it.
#pragma once

#include <wdm.h>
#include <usb.h>

class CUSBCL;

// Called exactly once per accepted transfer, in the completion routine, at up to DISPATCH_LEVEL.
// byteCount and startFrame are 0 for a failed transfer; frames is the bus time the transfer
// covered (isochronous transfers only).
typedef VOID (*TransferCompleteCallback)(NTSTATUS status, ULONG byteCount, ULONG startFrame,
                                         PVOID context, ULONG frames);

// Taken from the owner's request-context lookaside list and given back after the callback.
struct UsbRequestContext {
    PURB urb;
    PUSBD_PIPE_INFORMATION pipe; // gives the frame count of an isochronous transfer
    TransferCompleteCallback callback;
    PVOID callbackContext;
    CUSBCL* owner;
    PVOID sideBuffer; // pool block freed after the callback, or null
    // Bytes of the caller's transfer buffer: captured data is compacted inside it and never
    // beyond. Set by SubmitTransfer; only incoming isochronous transfers read it.
    ULONG bufferLength;
};
