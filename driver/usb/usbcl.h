// CUSBCL: the driver's layer over the USB driver stack for one device: descriptors,
// configuration and alternate settings, control requests, and pooled asynchronous transfers.
#pragma once

#include <wdm.h>
#include <usb.h>
#include <usbdi.h>
#include <usbioctl.h>
#include <usbbusif.h>
#include <usbuser.h>

#include "usbrequestcontext.h"
#include "usbstringdescriptor.h"

// The capacity of an isochronous-URB lookaside entry.
constexpr ULONG kMaxIsochronousPackets = 64;

// Bytes an isochronous URB of n packets is built with: the 64-bit URB_ISOCH_TRANSFER (which
// already holds one packet descriptor) followed by n more.
constexpr ULONG IsochronousUrbBytes(ULONG packets) {
    return sizeof(struct _URB_ISOCH_TRANSFER) + packets * sizeof(USBD_ISO_PACKET_DESCRIPTOR);
}
static_assert(IsochronousUrbBytes(0) == 152);

constexpr ULONG kIrpPoolDefaultSize = 10;

class CUSBCL {
  public:
    static void* operator new(size_t size, POOL_TYPE type, ULONG tag);
    static void operator delete(void* p);
    static void operator delete(void* p, POOL_TYPE, ULONG);

    CUSBCL();
    // Inline, so that the class has no key function and code built with RTTI (test doubles)
    // can derive from it.
    virtual ~CUSBCL() { ReleaseResources(); }
    CUSBCL(const CUSBCL&) = delete;
    CUSBCL& operator=(const CUSBCL&) = delete;

    // The status the transfer's callback receives, decided before it runs (DISPATCH_LEVEL).
    virtual NTSTATUS CheckTransferResult(NTSTATUS irpStatus, PURB urb,
                                         UsbRequestContext* context) = 0;

    // PASSIVE_LEVEL. Reads the descriptors and the bus interface; irpPoolSize 0 means 10.
    NTSTATUS Initialize(PDEVICE_OBJECT target, ULONG irpPoolSize);

    // Alternate setting 0 of every interface the configuration has, null-terminated; the caller
    // frees it with ExFreePool. count (optional) receives the entries found.
    PUSBD_INTERFACE_LIST_ENTRY CreateInterfaceList(ULONG* count);
    NTSTATUS ConfigurationRequest(PUSBD_INTERFACE_LIST_ENTRY list, LONG count);
    NTSTATUS SelectAlternate(UCHAR interfaceNumber, UCHAR alternateSetting);
    // Valid until the alternate setting of the pipe's interface changes.
    PUSBD_PIPE_INFORMATION FindPipe(UCHAR endpointAddress);

    // PASSIVE_LEVEL. A class or vendor request on the default pipe.
    NTSTATUS ControlRequest(UCHAR bmRequestType, UCHAR bRequest, USHORT wValue, USHORT wIndex,
                            USHORT wLength, void* buffer, ULONG* transferred = nullptr);
    NTSTATUS GetStringDescriptor(UCHAR index, CUSBStringDescriptor* holder, USHORT languageId);
    NTSTATUS GetSerialNumberString(CUSBStringDescriptor* holder, USHORT languageId);
    BOOLEAN IsLanguageSupported(USHORT languageId);

    NTSTATUS SubmitUrb(PURB urb);
    // Success means the callback will run: every outcome from here on reaches it.
    NTSTATUS SubmitUrbAsync(PURB urb, UsbRequestContext* context);
    NTSTATUS SubmitTransfer(PUSBD_PIPE_INFORMATION pipe, void* buffer, ULONG length,
                            UCHAR transferFlags, TransferCompleteCallback callback, PVOID context,
                            ULONG startFrame);
    NTSTATUS SubmitIsochronousIn(PUSBD_PIPE_INFORMATION pipe, void* buffer, ULONG length,
                                 TransferCompleteCallback callback, PVOID context);

    // PASSIVE_LEVEL only; callers above it get STATUS_UNSUCCESSFUL and nothing is sent.
    NTSTATUS AbortPipe(PUSBD_PIPE_INFORMATION pipe);
    NTSTATUS ResetPipe(PUSBD_PIPE_INFORMATION pipe);

    NTSTATUS GetHostControllerInfo(PUSB_CONTROLLER_INFO_0 info);

    BOOLEAN IsEndpointIntervalValid(PUSB_ENDPOINT_DESCRIPTOR* endpoint);
    ULONG GetPipeInterval(PUSBD_PIPE_INFORMATION pipe);
    ULONG GetTransferFrames(ULONG packets, PUSBD_PIPE_INFORMATION pipe);

    // The IRP pool and the count of requests in the USB stack, for callers that build their
    // own IRPs. Up to DISPATCH_LEVEL.
    PIRP AllocateIrp();
    void ReleaseIrp(PIRP irp);
    LONG IncrementIoCount();
    LONG DecrementIoCount();

    BOOLEAN IsHighSpeed() const { return highSpeed_; }
    PDEVICE_OBJECT GetTargetDevice() const { return target_; }
    const USB_DEVICE_DESCRIPTOR& GetDeviceDescriptor() const { return deviceDescriptor_; }
    PUSB_CONFIGURATION_DESCRIPTOR GetConfigurationDescriptor() const { return configuration_; }

    // The pure parts of the request and transfer building.

    // The URB function of a class or vendor request; STATUS_INVALID_PARAMETER for a standard or
    // reserved type or a recipient above 3.
    static NTSTATUS ControlRequestFunction(UCHAR bmRequestType, USHORT* function);
    // Packets for length bytes on an isochronous pipe, whole frames at high speed. The caller
    // refuses a maximum packet size of 0.
    static ULONG IsochronousPacketCount(ULONG length, USHORT maximumPacketSize, UCHAR interval,
                                        BOOLEAN highSpeed);
    // Moves received packets together at the start of the buffer; answers the bytes received.
    // Packets are read only inside [0, bufferLength).
    static ULONG CompactIsochronousIn(PURB urb, PUCHAR buffer, ULONG bufferLength);

  protected:
    static NTSTATUS TransferCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);

    BOOLEAN highSpeed_;
    USB_DEVICE_DESCRIPTOR deviceDescriptor_;
    PUSB_CONFIGURATION_DESCRIPTOR configuration_; // wTotalLength bytes, checked on arrival
    PDEVICE_OBJECT target_;
    USBD_CONFIGURATION_HANDLE configurationHandle_;
    // Read directly by the audio class layer, which builds its own OUT transfers.
    NPAGED_LOOKASIDE_LIST requestContexts_;
    NPAGED_LOOKASIDE_LIST isochronousUrbs_; // entries of IsochronousUrbBytes(64)

  private:
    void ReleaseResources();
    NTSTATUS GetBusInterface();
    NTSTATUS QueryHighSpeed();
    NTSTATUS QueryBusInterface(PUSB_BUS_INTERFACE_USBDI_V1 busInterface);
    NTSTATUS GetDescriptor(UCHAR type, UCHAR index, USHORT languageId, PVOID buffer, ULONG length,
                           ULONG* returned);
    NTSTATUS ReadConfigurationDescriptor();
    NTSTATUS ReadLanguageTable();
    NTSTATUS SetInterfaceInformation(LONG slot, PUSBD_INTERFACE_INFORMATION info);
    void FreeInterfacesLocked();
    void AcquireInterfaceMutex();
    void ReleaseInterfaceMutex();
    NTSTATUS PipeRequest(USHORT function, PUSBD_PIPE_INFORMATION pipe);
    void TraceFailedTransfer(PURB urb);

    void CreateIrpPool(ULONG count);
    void FreeIrpPool();

    NTSTATUS GetHostControllerName(PUCHAR* buffer, ULONG* size);
    NTSTATUS QueryHostControllerName(PVOID buffer, ULONG size);
    NTSTATUS QueryControllerInfo(PUNICODE_STRING name, PUSB_CONTROLLER_INFO_0 info);

    LONG interfaceCount_;
    PUSBD_INTERFACE_INFORMATION* interfaces_;
    KMUTEX interfaceMutex_;

    PUSB_STRING_DESCRIPTOR languageTable_;
    ULONG languageTableBytes_; // what the device returned, at most what was allocated

    USB_BUS_INTERFACE_USBDI_V1 busInterface_;

    KSPIN_LOCK pendingLock_;
    LONG pendingCount_;
    KEVENT oneLeftEvent_;
    KEVENT idleEvent_;

    KSPIN_LOCK irpPoolLock_;
    LIST_ENTRY irpPool_;
};
