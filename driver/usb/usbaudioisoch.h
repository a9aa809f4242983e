// The record a DRM-protected stream's data is forwarded through: the render data pipe of the
// device, as the DRM path of the WaveRT stream hands it on.
#pragma once

#include <wdm.h>

typedef struct _DRMFORWARD {
    DWORD Flags;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    PVOID Context;
} DRMFORWARD, *PDRMFORWARD;
