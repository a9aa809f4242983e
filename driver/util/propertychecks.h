// The two checks every Kernel Streaming property handler of the driver starts with.
#pragma once

#include <portcls.h>

// Answers a basic-support request: the full description (40 bytes or more), only the access
// flags (4 to 39 bytes), or STATUS_BUFFER_TOO_SMALL. A type of 0xFFFF stands for no type.
NTSTATUS PropertyBasicSupport(PPCPROPERTY_REQUEST request, ULONG accessFlags, ULONG type);
// Demands the exact value size: an empty value buffer is a size query (STATUS_BUFFER_OVERFLOW
// with the size), a short one STATUS_BUFFER_TOO_SMALL, a longer one STATUS_UNSUCCESSFUL; every
// failure but the size query reports a value size of 0.
NTSTATUS ValidatePropertyBuffer(PPCPROPERTY_REQUEST request, ULONG valueSize, ULONG instanceSize);
