// Device-control codes of the USB stack: the internal requests a client sends to its physical
// device object, and the user request a host controller's device object answers.
#pragma once

#include "usbuser.h"
#include "wdm.h"

#define FILE_DEVICE_USB FILE_DEVICE_UNKNOWN

#define USB_SUBMIT_URB 0
#define USB_GET_CONTROLLER_NAME 265
#define HCD_USER_REQUEST 270

// Argument1 of the next stack location: the URB.
#define IOCTL_INTERNAL_USB_SUBMIT_URB                                                              \
    CTL_CODE(FILE_DEVICE_USB, USB_SUBMIT_URB, METHOD_NEITHER, FILE_ANY_ACCESS)
// Argument1: a USB_HUB_NAME buffer; Argument2: its size in bytes.
#define IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME                                                     \
    CTL_CODE(FILE_DEVICE_USB, USB_GET_CONTROLLER_NAME, METHOD_BUFFERED, FILE_ANY_ACCESS)
// To the controller's device object; the buffer (in and out) starts with USBUSER_REQUEST_HEADER.
#define IOCTL_USB_USER_REQUEST                                                                     \
    CTL_CODE(FILE_DEVICE_USB, HCD_USER_REQUEST, METHOD_BUFFERED, FILE_ANY_ACCESS)

static_assert(IOCTL_INTERNAL_USB_SUBMIT_URB == 0x220003);
static_assert(IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME == 0x220424);
static_assert(IOCTL_USB_USER_REQUEST == 0x220438);

// ActualLength: bytes of the name's characters (no terminator). As much of the name as fits
// after it is returned even when the buffer is too small for all of it.
typedef struct _USB_HUB_NAME {
    ULONG ActualLength;
    WCHAR HubName[1];
} USB_HUB_NAME, *PUSB_HUB_NAME;
