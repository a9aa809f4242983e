// The USB interface a client driver sees: descriptor layouts and constants (usb200.h), and the
// USB request blocks it submits to the bus driver, with their status codes and builders.
#pragma once

#include "ntdef.h"
#include "usb200.h"

#include <string.h>

// A forward declaration is enough, because the URBs below hold only pointers to MDLs.
struct _MDL;

// ---------------------------------------------------------------------------------------------
// Status of a URB, separate from the IRP's NTSTATUS. Bits 31..30: 00 success, 01 pending,
// 1x error (11 a halted endpoint).

typedef LONG USBD_STATUS;

// Pending codes count as success here, since 0x40000000 is non-negative.
#define USBD_SUCCESS(s) ((USBD_STATUS)(s) >= 0)
// Only codes whose top two bits are 01 are pending. For example, 0x40000000 >> 30 is 1.
#define USBD_PENDING(s) ((ULONG)(s) >> 30 == 1)
#define USBD_ERROR(s) ((USBD_STATUS)(s) < 0)
// 0xC0000004 >> 30 is 3, so it is both an error and halted. 0x80000200 >> 30 is 2, so it is an
// error but not halted.
#define USBD_HALTED(s) ((ULONG)(s) >> 30 == 3)

// Casting through ULONG turns the hex constants with bit 31 set into negative LONG values, which
// is what USBD_ERROR tests.
#define USBD_STATUS_VALUE(v) ((USBD_STATUS)(ULONG)(v))

#define USBD_STATUS_SUCCESS USBD_STATUS_VALUE(0x00000000)
#define USBD_STATUS_PENDING USBD_STATUS_VALUE(0x40000000)
// Codes with the 0xC prefix carry top bits 11, so USBD_HALTED is true for each of them.
#define USBD_STATUS_CRC USBD_STATUS_VALUE(0xC0000001)
#define USBD_STATUS_BTSTUFF USBD_STATUS_VALUE(0xC0000002)
#define USBD_STATUS_DATA_TOGGLE_MISMATCH USBD_STATUS_VALUE(0xC0000003)
#define USBD_STATUS_STALL_PID USBD_STATUS_VALUE(0xC0000004)
#define USBD_STATUS_DEV_NOT_RESPONDING USBD_STATUS_VALUE(0xC0000005)
#define USBD_STATUS_PID_CHECK_FAILURE USBD_STATUS_VALUE(0xC0000006)
#define USBD_STATUS_UNEXPECTED_PID USBD_STATUS_VALUE(0xC0000007)
#define USBD_STATUS_DATA_OVERRUN USBD_STATUS_VALUE(0xC0000008)
#define USBD_STATUS_DATA_UNDERRUN USBD_STATUS_VALUE(0xC0000009)
#define USBD_STATUS_BUFFER_OVERRUN USBD_STATUS_VALUE(0xC000000C)
#define USBD_STATUS_BUFFER_UNDERRUN USBD_STATUS_VALUE(0xC000000D)
#define USBD_STATUS_NOT_ACCESSED USBD_STATUS_VALUE(0xC000000F)
#define USBD_STATUS_FIFO USBD_STATUS_VALUE(0xC0000010)
#define USBD_STATUS_XACT_ERROR USBD_STATUS_VALUE(0xC0000011)
#define USBD_STATUS_BABBLE_DETECTED USBD_STATUS_VALUE(0xC0000012)
#define USBD_STATUS_DATA_BUFFER_ERROR USBD_STATUS_VALUE(0xC0000013)
#define USBD_STATUS_ENDPOINT_HALTED USBD_STATUS_VALUE(0xC0000030)
// These 0x8 codes are errors with top bits 10, so USBD_HALTED is false for them.
#define USBD_STATUS_INVALID_URB_FUNCTION USBD_STATUS_VALUE(0x80000200)
#define USBD_STATUS_INVALID_PARAMETER USBD_STATUS_VALUE(0x80000300)
#define USBD_STATUS_ERROR_BUSY USBD_STATUS_VALUE(0x80000400)
#define USBD_STATUS_INVALID_PIPE_HANDLE USBD_STATUS_VALUE(0x80000600)
#define USBD_STATUS_NO_BANDWIDTH USBD_STATUS_VALUE(0x80000700)
#define USBD_STATUS_INTERNAL_HC_ERROR USBD_STATUS_VALUE(0x80000800)
#define USBD_STATUS_ERROR_SHORT_TRANSFER USBD_STATUS_VALUE(0x80000900)
// From here on, the codes return to the 0xC prefix and so count as halted again.
#define USBD_STATUS_BAD_START_FRAME USBD_STATUS_VALUE(0xC0000A00)
#define USBD_STATUS_ISOCH_REQUEST_FAILED USBD_STATUS_VALUE(0xC0000B00)
#define USBD_STATUS_FRAME_CONTROL_OWNED USBD_STATUS_VALUE(0xC0000C00)
#define USBD_STATUS_FRAME_CONTROL_NOT_OWNED USBD_STATUS_VALUE(0xC0000D00)
#define USBD_STATUS_NOT_SUPPORTED USBD_STATUS_VALUE(0xC0000E00)
#define USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR USBD_STATUS_VALUE(0xC0000F00)
#define USBD_STATUS_INSUFFICIENT_RESOURCES USBD_STATUS_VALUE(0xC0001000)
#define USBD_STATUS_SET_CONFIG_FAILED USBD_STATUS_VALUE(0xC0002000)
#define USBD_STATUS_BUFFER_TOO_SMALL USBD_STATUS_VALUE(0xC0003000)
#define USBD_STATUS_INTERFACE_NOT_FOUND USBD_STATUS_VALUE(0xC0004000)
#define USBD_STATUS_INVALID_PIPE_FLAGS USBD_STATUS_VALUE(0xC0005000)
#define USBD_STATUS_TIMEOUT USBD_STATUS_VALUE(0xC0006000)
#define USBD_STATUS_DEVICE_GONE USBD_STATUS_VALUE(0xC0007000)
#define USBD_STATUS_STATUS_NOT_MAPPED USBD_STATUS_VALUE(0xC0008000)
#define USBD_STATUS_CANCELED USBD_STATUS_VALUE(0xC0010000)
#define USBD_STATUS_ISO_NOT_ACCESSED_BY_HW USBD_STATUS_VALUE(0xC0020000)
#define USBD_STATUS_ISO_TD_ERROR USBD_STATUS_VALUE(0xC0030000)
#define USBD_STATUS_ISO_NA_LATE_USBPORT USBD_STATUS_VALUE(0xC0040000)
#define USBD_STATUS_ISO_NOT_ACCESSED_LATE USBD_STATUS_VALUE(0xC0050000)

// ---------------------------------------------------------------------------------------------
// URB functions

#define URB_FUNCTION_SELECT_CONFIGURATION 0x0000
#define URB_FUNCTION_SELECT_INTERFACE 0x0001
#define URB_FUNCTION_ABORT_PIPE 0x0002
#define URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL 0x0003
#define URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL 0x0004
#define URB_FUNCTION_GET_FRAME_LENGTH 0x0005
#define URB_FUNCTION_SET_FRAME_LENGTH 0x0006
#define URB_FUNCTION_GET_CURRENT_FRAME_NUMBER 0x0007
#define URB_FUNCTION_CONTROL_TRANSFER 0x0008
#define URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER 0x0009
#define URB_FUNCTION_ISOCH_TRANSFER 0x000A
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE 0x000B
#define URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE 0x000C
#define URB_FUNCTION_SET_FEATURE_TO_DEVICE 0x000D
#define URB_FUNCTION_SET_FEATURE_TO_INTERFACE 0x000E
#define URB_FUNCTION_SET_FEATURE_TO_ENDPOINT 0x000F
#define URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE 0x0010
#define URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE 0x0011
#define URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT 0x0012
#define URB_FUNCTION_GET_STATUS_FROM_DEVICE 0x0013
#define URB_FUNCTION_GET_STATUS_FROM_INTERFACE 0x0014
#define URB_FUNCTION_GET_STATUS_FROM_ENDPOINT 0x0015
#define URB_FUNCTION_VENDOR_DEVICE 0x0017
#define URB_FUNCTION_VENDOR_INTERFACE 0x0018
#define URB_FUNCTION_VENDOR_ENDPOINT 0x0019
#define URB_FUNCTION_CLASS_DEVICE 0x001A
#define URB_FUNCTION_CLASS_INTERFACE 0x001B
#define URB_FUNCTION_CLASS_ENDPOINT 0x001C
#define URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL 0x001E
// This alias has the same value as SYNC_RESET_PIPE_AND_CLEAR_STALL, so a switch cannot list both
// as separate cases.
#define URB_FUNCTION_RESET_PIPE URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL
#define URB_FUNCTION_CLASS_OTHER 0x001F
#define URB_FUNCTION_VENDOR_OTHER 0x0020
#define URB_FUNCTION_GET_STATUS_FROM_OTHER 0x0021
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT 0x0024
#define URB_FUNCTION_GET_CONFIGURATION 0x0026
#define URB_FUNCTION_GET_INTERFACE 0x0027
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE 0x0028
// These two codes, unlike 0x001E, name a pipe reset and a stall clear separately.
#define URB_FUNCTION_SYNC_RESET_PIPE 0x0030
#define URB_FUNCTION_SYNC_CLEAR_STALL 0x0031

// TransferFlags
#define USBD_TRANSFER_DIRECTION_OUT 0
// Direction is bit 0 alone: 1 means device to host, and 0 means host to device.
#define USBD_TRANSFER_DIRECTION_IN 1
#define USBD_SHORT_TRANSFER_OK 2
#define USBD_START_ISO_TRANSFER_ASAP 4
#define USBD_DEFAULT_PIPE_TRANSFER 8
// Masks off every other flag. For example, flags 3 (IN plus short-transfer-OK) yield 1.
#define USBD_TRANSFER_DIRECTION(flags) ((flags)&USBD_TRANSFER_DIRECTION_IN)

// 0x1000 is 4096 bytes.
#define USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE 0x1000
// An explicit StartFrame must lie within this many frames of the current one.
#define USBD_ISO_START_FRAME_RANGE 1024

// These are opaque values that the bus driver returns from select requests, and clients pass them
// back unchanged.
typedef PVOID USBD_PIPE_HANDLE;
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;

// The values are the USB endpoint transfer-type constants, so a descriptor's type converts
// directly to a pipe type.
typedef enum _USBD_PIPE_TYPE {
    UsbdPipeTypeControl = USB_ENDPOINT_TYPE_CONTROL,
    UsbdPipeTypeIsochronous = USB_ENDPOINT_TYPE_ISOCHRONOUS,
    UsbdPipeTypeBulk = USB_ENDPOINT_TYPE_BULK,
    UsbdPipeTypeInterrupt = USB_ENDPOINT_TYPE_INTERRUPT
} USBD_PIPE_TYPE;

typedef struct _USBD_VERSION_INFORMATION {
    ULONG USBDI_Version;
    // BCD encoding, for example 0x0200 for USB 2.0.
    ULONG Supported_USB_Version; // BCD
} USBD_VERSION_INFORMATION, *PUSBD_VERSION_INFORMATION;

// One pipe of an opened interface. The bus driver fills everything but MaximumTransferSize and
// PipeFlags, which the client sets before the select request.
typedef struct _USBD_PIPE_INFORMATION {
    USHORT MaximumPacketSize; // bytes per (micro)frame, high-bandwidth transactions included
    UCHAR EndpointAddress;
    UCHAR Interval; // bInterval as the endpoint descriptor gives it
    USBD_PIPE_TYPE PipeType;
    USBD_PIPE_HANDLE PipeHandle;
    // The client sets this before the select request. The bus driver does not fill it.
    ULONG MaximumTransferSize;
    ULONG PipeFlags;
} USBD_PIPE_INFORMATION, *PUSBD_PIPE_INFORMATION;

// Length covers the header and NumberOfPipes pipe entries (at least one entry's worth of header
// is always present: 24 + 24 x pipes bytes in the 64-bit layout).
typedef struct _USBD_INTERFACE_INFORMATION {
    // For two pipes this is 24 + 2 × 24 = 72 bytes.
    USHORT Length;
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    // This is declared with one element, but NumberOfPipes entries run on past the struct, inside
    // the space counted by Length.
    USBD_PIPE_INFORMATION Pipes[1];
} USBD_INTERFACE_INFORMATION, *PUSBD_INTERFACE_INFORMATION;

// Offset, Length, Status of one isochronous packet. Offsets are from the start of the transfer
// buffer; for OUT transfers they alone define the packets, and Length is returned for IN.
typedef struct _USBD_ISO_PACKET_DESCRIPTOR {
    ULONG Offset;
    ULONG Length;
    USBD_STATUS Status;
} USBD_ISO_PACKET_DESCRIPTOR, *PUSBD_ISO_PACKET_DESCRIPTOR;

// ---------------------------------------------------------------------------------------------
// URBs (64-bit layout)

struct _URB_HEADER {
    // The size in bytes of the whole URB, including any variable-length tail.
    USHORT Length;
    USHORT Function;
    // The URB's own result code, distinct from the IRP's NTSTATUS.
    USBD_STATUS Status;
    PVOID UsbdDeviceHandle;
    ULONG UsbdFlags;
};

// The bus driver's private part of a transfer URB.
struct _URB_HCD_AREA {
    // 64 bytes that the bus driver keeps for itself.
    PVOID Reserved8[8];
};

struct _URB_SELECT_INTERFACE {
    struct _URB_HEADER Hdr;
    // The handle returned by an earlier select-configuration request.
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;
};

// Interface entries follow one another, each Interface.Length bytes long. A null
// ConfigurationDescriptor unconfigures the device.
struct _URB_SELECT_CONFIGURATION {
    struct _URB_HEADER Hdr;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;
    // Filled in by the bus driver for later select-interface requests.
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    // The first interface entry. The next entry starts Interface.Length bytes further on.
    USBD_INTERFACE_INFORMATION Interface;
};

struct _URB_PIPE_REQUEST {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

struct _URB_GET_CURRENT_FRAME_NUMBER {
    struct _URB_HEADER Hdr;
    // The bus driver's answer to a get-current-frame request.
    ULONG FrameNumber;
};

struct _URB_CONTROL_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle; // null with USBD_DEFAULT_PIPE_TRANSFER
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    struct _MDL* TransferBufferMDL;
    union _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    // The 8-byte setup packet sent in the control transfer's setup stage.
    UCHAR SetupPacket[8];
};

struct _URB_BULK_OR_INTERRUPT_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength; // in: the buffer's size; out: bytes moved
    PVOID TransferBuffer;
    struct _MDL* TransferBufferMDL;
    union _URB* UrbLink;
    struct _URB_HCD_AREA hca;
};

struct _URB_ISOCH_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength; // IN: the bytes received on return
    PVOID TransferBuffer;
    struct _MDL* TransferBufferMDL;
    union _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    ULONG StartFrame; // the first packet's frame; written back for ASAP transfers
    ULONG NumberOfPackets;
    ULONG ErrorCount;
    // Holds NumberOfPackets entries, running past the struct. GET_ISO_URB_SIZE gives the length to
    // allocate.
    USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};

struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength; // in: bytes asked for; out: bytes the device returned
    PVOID TransferBuffer;
    struct _MDL* TransferBufferMDL;
    union _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    USHORT Reserved1;
    UCHAR Index;
    UCHAR DescriptorType;
    // Selects the language of a string descriptor.
    USHORT LanguageId;
    USHORT Reserved2;
};

// Class and vendor requests: the bus driver forms bmRequestType from the URB function (type and
// recipient), TransferFlags (direction) and RequestTypeReservedBits.
struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    struct _MDL* TransferBufferMDL;
    union _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR RequestTypeReservedBits;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
};

// Every member begins with _URB_HEADER, so Hdr.Function, read through UrbHeader, decides which
// member is valid.
typedef union _URB {
    struct _URB_HEADER UrbHeader;
    struct _URB_SELECT_INTERFACE UrbSelectInterface;
    struct _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
    struct _URB_PIPE_REQUEST UrbPipeRequest;
    struct _URB_GET_CURRENT_FRAME_NUMBER UrbGetCurrentFrameNumber;
    struct _URB_CONTROL_TRANSFER UrbControlTransfer;
    struct _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
    struct _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
    struct _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
} URB, *PURB;

// These asserts pin the 64-bit layout. The header's fields take 2 + 2 + 4 + 8 + 4 = 20 bytes,
// which pointer alignment pads to 24.
static_assert(sizeof(struct _URB_HEADER) == 24);
static_assert(sizeof(USBD_PIPE_INFORMATION) == 24);
// A 24-byte header plus the one built-in pipe of 24 bytes gives 48.
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 48);
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Pipes) == 24);
static_assert(sizeof(USBD_ISO_PACKET_DESCRIPTOR) == 12);
// The 24-byte header plus an 8-byte handle puts Interface at 32.
static_assert(offsetof(struct _URB_SELECT_INTERFACE, Interface) == 32);
// Header 24, descriptor pointer 8 and handle 8 put Interface at 40.
static_assert(offsetof(struct _URB_SELECT_CONFIGURATION, Interface) == 40);
static_assert(sizeof(struct _URB_PIPE_REQUEST) == 40);
// Header and handle take 32 bytes, the two ULONGs bring it to 40, three pointers to 64, the HCD
// area to 128, and the setup packet to 136.
static_assert(sizeof(struct _URB_CONTROL_TRANSFER) == 136);
// The same layout as the control transfer without the 8-byte setup packet, so 128 bytes.
static_assert(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) == 128);
// The 128-byte transfer part plus three ULONGs puts IsoPacket at 140. Adding one 12-byte
// descriptor gives 152.
static_assert(offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket) == 140);
static_assert(sizeof(struct _URB_ISOCH_TRANSFER) == 152);
// The four one- and two-byte fields after the HCD area fill bytes 128 to 136 exactly.
static_assert(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) == 136);
static_assert(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 136);

// Sizes of the variable-length URBs.
#define GET_USBD_INTERFACE_SIZE(pipes)                                                             \
    ((USHORT)(offsetof(USBD_INTERFACE_INFORMATION, Pipes) +                                        \
              (ULONG)(pipes) * sizeof(USBD_PIPE_INFORMATION)))
// For two pipes this gives 32 + 24 + 2 × 24 = 104 bytes.
#define GET_SELECT_INTERFACE_REQUEST_SIZE(pipes)                                                   \
    ((USHORT)(offsetof(struct _URB_SELECT_INTERFACE, Interface) + GET_USBD_INTERFACE_SIZE(pipes)))
// Room for `interfaces` interface entries holding `pipes` pipes in all (each entry has room for
// at least one pipe).
#define GET_SELECT_CONFIGURATION_REQUEST_SIZE(interfaces, pipes)                                   \
    ((USHORT)(sizeof(struct _URB_SELECT_CONFIGURATION) +                                           \
              ((LONG)(interfaces)-1) * (LONG)sizeof(USBD_INTERFACE_INFORMATION) +                  \
              ((LONG)(pipes) > (LONG)(interfaces) ? ((LONG)(pipes) - (LONG)(interfaces)) : 0) *    \
                  (LONG)sizeof(USBD_PIPE_INFORMATION)))
// Gives 140 + 12 bytes per packet, so 8 packets need 236. Zero packets gives 140, which is less
// than sizeof of the struct.
#define GET_ISO_URB_SIZE(packets)                                                                  \
    ((ULONG)(offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket) +                                     \
             (ULONG)(packets) * sizeof(USBD_ISO_PACKET_DESCRIPTOR)))

// ---------------------------------------------------------------------------------------------
// URB builders. Like their namesakes they set the fields a request needs and leave the rest of
// the URB as the caller prepared it.

inline void UsbBuildGetDescriptorRequest(PURB urb, USHORT length, UCHAR descriptorType,
                                         UCHAR descriptorIndex, USHORT languageId,
                                         PVOID transferBuffer, struct _MDL* transferBufferMdl,
                                         ULONG transferBufferLength, PURB link) {
    // Descriptor requests have no TransferFlags field, because the direction is implied by the
    // function code.
    urb->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    urb->UrbHeader.Length = length;
    urb->UrbControlDescriptorRequest.TransferBufferLength = transferBufferLength;
    urb->UrbControlDescriptorRequest.TransferBufferMDL = transferBufferMdl;
    urb->UrbControlDescriptorRequest.TransferBuffer = transferBuffer;
    urb->UrbControlDescriptorRequest.DescriptorType = descriptorType;
    urb->UrbControlDescriptorRequest.Index = descriptorIndex;
    urb->UrbControlDescriptorRequest.LanguageId = languageId;
    urb->UrbControlDescriptorRequest.UrbLink = link;
}

inline void UsbBuildVendorRequest(PURB urb, USHORT function, USHORT length, ULONG transferFlags,
                                  UCHAR reservedBits, UCHAR request, USHORT value, USHORT index,
                                  PVOID transferBuffer, struct _MDL* transferBufferMdl,
                                  ULONG transferBufferLength, PURB link) {
    // The caller passes the function, such as URB_FUNCTION_VENDOR_DEVICE or
    // URB_FUNCTION_CLASS_INTERFACE. That choice fixes the request type and recipient the bus
    // driver uses.
    urb->UrbHeader.Function = function;
    urb->UrbHeader.Length = length;
    urb->UrbControlVendorClassRequest.TransferBufferLength = transferBufferLength;
    urb->UrbControlVendorClassRequest.TransferBufferMDL = transferBufferMdl;
    urb->UrbControlVendorClassRequest.TransferBuffer = transferBuffer;
    urb->UrbControlVendorClassRequest.RequestTypeReservedBits = reservedBits;
    urb->UrbControlVendorClassRequest.Request = request;
    urb->UrbControlVendorClassRequest.Value = value;
    urb->UrbControlVendorClassRequest.Index = index;
    urb->UrbControlVendorClassRequest.TransferFlags = transferFlags;
    urb->UrbControlVendorClassRequest.UrbLink = link;
}

inline void UsbBuildSelectConfigurationRequest(PURB urb, USHORT length,
                                               PUSB_CONFIGURATION_DESCRIPTOR configuration) {
    // Only these three fields are set. The interface entries, with their Length, numbers and each
    // pipe's MaximumTransferSize, remain for the caller to fill.
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbHeader.Length = length;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = configuration;
}

inline void UsbBuildSelectInterfaceRequest(PURB urb, USHORT length,
                                           USBD_CONFIGURATION_HANDLE configurationHandle,
                                           UCHAR interfaceNumber, UCHAR alternateSetting) {
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
    urb->UrbHeader.Length = length;
    urb->UrbSelectInterface.ConfigurationHandle = configurationHandle;
    urb->UrbSelectInterface.Interface.AlternateSetting = alternateSetting;
    urb->UrbSelectInterface.Interface.InterfaceNumber = interfaceNumber;
    // Derived from the URB length. For example, GET_SELECT_INTERFACE_REQUEST_SIZE(2) = 104 gives
    // 104 - 32 = 72, which is room for two pipes. NumberOfPipes is not set here.
    urb->UrbSelectInterface.Interface.Length =
        (USHORT)(length - offsetof(struct _URB_SELECT_INTERFACE, Interface));
}

inline void
UsbBuildInterruptOrBulkTransferRequest(PURB urb, USHORT length, USBD_PIPE_HANDLE pipeHandle,
                                       PVOID transferBuffer, struct _MDL* transferBufferMdl,
                                       ULONG transferBufferLength, ULONG transferFlags, PURB link) {
    // TransferBufferLength comes back as the number of bytes moved, so a URB that is resubmitted
    // needs it set again.
    urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    urb->UrbHeader.Length = length;
    urb->UrbBulkOrInterruptTransfer.PipeHandle = pipeHandle;
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = transferBufferLength;
    urb->UrbBulkOrInterruptTransfer.TransferBufferMDL = transferBufferMdl;
    urb->UrbBulkOrInterruptTransfer.TransferBuffer = transferBuffer;
    urb->UrbBulkOrInterruptTransfer.TransferFlags = transferFlags;
    urb->UrbBulkOrInterruptTransfer.UrbLink = link;
}
