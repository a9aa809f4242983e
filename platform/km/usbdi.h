// The USBD library routines a client driver links: descriptor parsing and the building of a
// select-configuration request.
#pragma once

#include "usb.h"
#include "wdm.h"

typedef struct _USBD_INTERFACE_LIST_ENTRY {
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor; // null ends the list
    PUSBD_INTERFACE_INFORMATION Interface;         // set by USBD_CreateConfigurationRequestEx
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;

// The first interface descriptor at or after startPosition that matches every criterion that
// is not -1; null when none. The walk stays inside wTotalLength and stops at a descriptor whose
// bLength is below 2 or reaches past the end.
PUSB_INTERFACE_DESCRIPTOR
USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                    PVOID startPosition, LONG interfaceNumber,
                                    LONG alternateSetting, LONG interfaceClass,
                                    LONG interfaceSubClass, LONG interfaceProtocol);

// The first descriptor of descriptorType at or after startPosition that lies wholly inside
// [descriptorBuffer, descriptorBuffer + totalLength); null when none.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID descriptorBuffer, ULONG totalLength,
                                             PVOID startPosition, LONG descriptorType);

// A select-configuration URB from pool for the interfaces of the list (each at the alternate
// setting its descriptor names); every list entry's Interface is pointed at its part of the
// URB. The caller frees the URB with ExFreePool. Null when the pool is exhausted or a listed
// descriptor is not inside the configuration.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY interfaceList);

// Bytes from the interface descriptor up to the next interface descriptor or bufferEnd: the
// interface with its class-specific and endpoint descriptors.
ULONG USBD_GetInterfaceLength(PUSB_INTERFACE_DESCRIPTOR interfaceDescriptor, PUCHAR bufferEnd);
