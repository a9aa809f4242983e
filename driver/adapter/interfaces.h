// The adapter's private interfaces, through which the driver's other objects reach it.
#pragma once

#include <portcls.h>
#include <stdunk.h>

// {3C7B7143-7E9A-4CF7-9588-CE9889773E9F}
DEFINE_GUID(IID_IUSBAudioAdapter, 0x3C7B7143, 0x7E9A, 0x4CF7, 0x95, 0x88, 0xCE, 0x98, 0x89, 0x77, 0x3E, 0x9F);
// {E41C55CD-D193-49BF-BCAC-E3C8013E708D}
DEFINE_GUID(IID_IUSBAudioDsdControl, 0xE41C55CD, 0xD193, 0x49BF, 0xBC, 0xAC, 0xE3, 0xC8, 0x01, 0x3E, 0x70, 0x8D);

// StartDevice calls Init once per device start with the physical device object and PortCls's
// device object. The PnP hook calls Shutdown on surprise removal and on removal.
DECLARE_INTERFACE_(IUSBAudioAdapter, IUnknown) {
    STDMETHOD(Init)(PDEVICE_OBJECT physicalDeviceObject, PDEVICE_OBJECT deviceObject) PURE;
    STDMETHOD_(void, Shutdown)() PURE;
};
typedef IUSBAudioAdapter* PUSBAUDIOADAPTER;

// The adapter answers for this interface only when DSD support was found. SetDsdMode(0) succeeds
// even without that support.
DECLARE_INTERFACE_(IUSBAudioDsdControl, IUnknown) {
    STDMETHOD(SetDsdMode)(USHORT mode) PURE;
    STDMETHOD_(ULONG, IsDsdSupported)() PURE;
};
