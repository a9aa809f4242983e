// Kernel Streaming: property identifiers and descriptions as the driver answers them.
#pragma once

#include "wdm.h"

// Set and Id together name one property; Flags carries the KSPROPERTY_TYPE_ request bits below,
// such as GET or BASICSUPPORT.
typedef struct {
    GUID Set;
    ULONG Id;
    ULONG Flags;
} KSIDENTIFIER, KSPROPERTY, *PKSIDENTIFIER, *PKSPROPERTY;
static_assert(sizeof(KSIDENTIFIER) == 24);

#define KSPROPERTY_TYPE_GET 0x00000001
#define KSPROPERTY_TYPE_SET 0x00000002
#define KSPROPERTY_TYPE_BASICSUPPORT 0x00000200

typedef struct {
    ULONG AccessFlags;
    ULONG DescriptionSize;
    KSIDENTIFIER PropTypeSet;
    ULONG MembersListCount;
    ULONG Reserved;
} KSPROPERTY_DESCRIPTION, *PKSPROPERTY_DESCRIPTION;
// Four ULONGs plus a 24-byte KSIDENTIFIER make 40 bytes with no padding, the size the assertion
// fixes.
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40);

// {97E99BA0-BDEA-11CF-A5D6-28DB04C10000}
DEFINE_GUID(KSPROPTYPESETID_General, 0x97E99BA0, 0xBDEA, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);
