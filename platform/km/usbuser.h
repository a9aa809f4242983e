// Requests to a USB host controller's own device object (IOCTL_USB_USER_REQUEST): a header
// naming the request and its status, then the request's data.
#pragma once

#include "ntdef.h"

// Values for UsbUserRequest in the header. CONTROLLER_INFO_0 is answered in a
// USBUSER_CONTROLLER_INFO_0 buffer.
#define USBUSER_GET_CONTROLLER_INFO_0 0x00000001
#define USBUSER_GET_CONTROLLER_DRIVER_KEY 0x00000002

// Written to UsbUserStatusCode. The values run on from 0 in steps of 1; for example,
// UsbUserBufferTooSmall is 7.
typedef enum _USB_USER_ERROR_CODE {
    UsbUserSuccess = 0,
    UsbUserNotSupported,
    UsbUserInvalidRequestCode,
    UsbUserFeatureDisabled,
    UsbUserInvalidHeaderParameter,
    UsbUserInvalidParameter,
    UsbUserMiniportError,
    UsbUserBufferTooSmall,
    UsbUserErrorNotMapped,
    UsbUserDeviceNotStarted,
    UsbUserNoDeviceConnected
} USB_USER_ERROR_CODE;

// Grouped in numeric ranges: OHCI from 100, UHCI from 200, EHCI from 1000 upward. Implicit values
// continue the run, so UHCI_Ich6 is 209.
typedef enum _USB_CONTROLLER_FLAVOR {
    USB_HcGeneric = 0,
    OHCI_Generic = 100,
    OHCI_Hydra,
    OHCI_NEC,
    UHCI_Generic = 200,
    UHCI_Piix4,
    UHCI_Piix3,
    UHCI_Ich2,
    UHCI_Reserved204,
    UHCI_Ich1,
    UHCI_Ich3m,
    UHCI_Ich4,
    UHCI_Ich5,
    UHCI_Ich6,
    UHCI_Intel = 249,
    UHCI_VIA = 250,
    EHCI_Generic = 1000,
    EHCI_NEC = 2000,
    EHCI_Lucent = 3000,
} USB_CONTROLLER_FLAVOR;

// Starts every request buffer; the request's own data follows it directly.
typedef struct _USBUSER_REQUEST_HEADER {
    ULONG UsbUserRequest;
    USB_USER_ERROR_CODE UsbUserStatusCode;
    ULONG RequestBufferLength; // the whole request, header included
    ULONG ActualBufferLength;  // bytes the controller filled in, header included
} USBUSER_REQUEST_HEADER, *PUSBUSER_REQUEST_HEADER;

typedef struct _USB_CONTROLLER_INFO_0 {
    ULONG PciVendorId;
    ULONG PciDeviceId;
    ULONG PciRevision;
    ULONG NumberOfRootPorts;
    USB_CONTROLLER_FLAVOR ControllerFlavor;
    ULONG HcFeatureFlags;
} USB_CONTROLLER_INFO_0, *PUSB_CONTROLLER_INFO_0;

// The header followed by the answer: 16 + 24 = 40 bytes.
typedef struct _USBUSER_CONTROLLER_INFO_0 {
    USBUSER_REQUEST_HEADER Header;
    USB_CONTROLLER_INFO_0 Info0;
} USBUSER_CONTROLLER_INFO_0, *PUSBUSER_CONTROLLER_INFO_0;

// Every field is 4 bytes wide, so these structures have no padding.
static_assert(sizeof(USBUSER_REQUEST_HEADER) == 16);
static_assert(sizeof(USB_CONTROLLER_INFO_0) == 24);
static_assert(sizeof(USBUSER_CONTROLLER_INFO_0) == 40);
