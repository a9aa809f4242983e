// The USBDI bus interface a USB device's physical device object hands out through
// IRP_MN_QUERY_INTERFACE: the bus's speed and its frame counter.
#pragma once

#include "usb.h"
#include "wdm.h"

// Identifies this interface in an IRP_MN_QUERY_INTERFACE request; the version asked for in that
// request picks the V0 or the V1 layout below.
DEFINE_GUID(USB_BUS_INTERFACE_USBDI_GUID, 0xB1A96A13, 0x3DE0, 0x4574, 0x9B, 0x01, 0xC0, 0x8F, 0xEA,
            0xB3, 0x18, 0xD6);

// Version 0 is answered with USB_BUS_INTERFACE_USBDI_V0 and version 1 with
// USB_BUS_INTERFACE_USBDI_V1, whose only addition is IsDeviceHighSpeed.
#define USB_BUSIF_USBDI_VERSION_0 0x0000
#define USB_BUSIF_USBDI_VERSION_1 0x0001

// Fills in the USBDI version information and the host controller's capability bits for the given
// bus context.
typedef VOID USB_BUSIFFN_GETUSBDI_VERSION(PVOID busContext,
                                          PUSBD_VERSION_INFORMATION versionInformation,
                                          PULONG hcdCapabilities);
typedef USB_BUSIFFN_GETUSBDI_VERSION* PUSB_BUSIFFN_GETUSBDI_VERSION;
// The current 1 ms frame number; 32 bits, wrapping.
typedef NTSTATUS USB_BUSIFFN_QUERY_BUS_TIME(PVOID busContext, PULONG currentUsbFrame);
typedef USB_BUSIFFN_QUERY_BUS_TIME* PUSB_BUSIFFN_QUERY_BUS_TIME;
// Hands an isochronous OUT URB to the bus directly through the interface.
typedef NTSTATUS USB_BUSIFFN_SUBMIT_ISO_OUT_URB(PVOID busContext, PURB urb);
typedef USB_BUSIFFN_SUBMIT_ISO_OUT_URB* PUSB_BUSIFFN_SUBMIT_ISO_OUT_URB;
// level selects which bus information is asked for; the buffer's length and the length actually
// produced go through the two ULONG pointers.
typedef NTSTATUS USB_BUSIFFN_QUERY_BUS_INFORMATION(PVOID busContext, ULONG level,
                                                   PVOID busInformationBuffer,
                                                   PULONG busInformationBufferLength,
                                                   PULONG busInformationActualLength);
typedef USB_BUSIFFN_QUERY_BUS_INFORMATION* PUSB_BUSIFFN_QUERY_BUS_INFORMATION;
typedef BOOLEAN USB_BUSIFFN_IS_DEVICE_HIGH_SPEED(PVOID busContext);
typedef USB_BUSIFFN_IS_DEVICE_HIGH_SPEED* PUSB_BUSIFFN_IS_DEVICE_HIGH_SPEED;

// Every function pointer is called with BusContext as its first argument; InterfaceReference and
// InterfaceDereference bracket the caller's use of the interface, as in the common INTERFACE
// header.
typedef struct _USB_BUS_INTERFACE_USBDI_V0 {
    USHORT Size;
    USHORT Version;
    PVOID BusContext;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
    PUSB_BUSIFFN_GETUSBDI_VERSION GetUSBDIVersion;
    PUSB_BUSIFFN_QUERY_BUS_TIME QueryBusTime;
    PUSB_BUSIFFN_SUBMIT_ISO_OUT_URB SubmitIsoOutUrb;
    PUSB_BUSIFFN_QUERY_BUS_INFORMATION QueryBusInformation;
} USB_BUS_INTERFACE_USBDI_V0, *PUSB_BUS_INTERFACE_USBDI_V0;

// Identical to V0 up to QueryBusInformation, with IsDeviceHighSpeed appended, so a V1 block can
// also be read through a V0 pointer.
typedef struct _USB_BUS_INTERFACE_USBDI_V1 {
    USHORT Size;
    USHORT Version;
    PVOID BusContext;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
    PUSB_BUSIFFN_GETUSBDI_VERSION GetUSBDIVersion;
    PUSB_BUSIFFN_QUERY_BUS_TIME QueryBusTime;
    PUSB_BUSIFFN_SUBMIT_ISO_OUT_URB SubmitIsoOutUrb;
    PUSB_BUSIFFN_QUERY_BUS_INFORMATION QueryBusInformation;
    PUSB_BUSIFFN_IS_DEVICE_HIGH_SPEED IsDeviceHighSpeed;
} USB_BUS_INTERFACE_USBDI_V1, *PUSB_BUS_INTERFACE_USBDI_V1;

// The two USHORTs are padded to 8 bytes, then seven 8-byte pointers follow: 8 + 7 × 8 = 64. V1's
// extra pointer makes 72.
static_assert(sizeof(USB_BUS_INTERFACE_USBDI_V0) == 64);
static_assert(sizeof(USB_BUS_INTERFACE_USBDI_V1) == 72);
