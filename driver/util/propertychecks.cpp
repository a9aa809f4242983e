// PropertyBasicSupport and ValidatePropertyBuffer.
#include "propertychecks.h"

namespace {
// With this type, PropTypeSet stays zero in the description.
constexpr ULONG kNoType = 0xFFFF;
}

NTSTATUS PropertyBasicSupport(PPCPROPERTY_REQUEST request, ULONG accessFlags, ULONG type) {
    // The largest answer that fits is the whole description. It is zeroed first, so every field
    // not set below reads 0.
    if (request->ValueSize >= sizeof(KSPROPERTY_DESCRIPTION)) {
        auto* description = static_cast<PKSPROPERTY_DESCRIPTION>(request->Value);
        RtlZeroMemory(description, sizeof *description);
        description->AccessFlags = accessFlags;
        description->DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
        if (type != kNoType) {
            description->PropTypeSet.Set = KSPROPTYPESETID_General;
            description->PropTypeSet.Id = type;
        }
        request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
        return STATUS_SUCCESS;
    }
    // A buffer from 4 bytes up to just under the description's size gets only the access flags.
    // ValueSize tells the caller which form came back.
    if (request->ValueSize >= sizeof(ULONG)) {
        *static_cast<PULONG>(request->Value) = accessFlags;
        request->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    request->ValueSize = 0;
    return STATUS_BUFFER_TOO_SMALL;
}

NTSTATUS ValidatePropertyBuffer(PPCPROPERTY_REQUEST request, ULONG valueSize, ULONG instanceSize) {
    if (request == nullptr || valueSize == 0) {
        if (request != nullptr)
            request->ValueSize = 0;
        return STATUS_INVALID_PARAMETER;
    }
    // A caller with no value buffer is asking for the size: it gets valueSize back with
    // STATUS_BUFFER_OVERFLOW.
    if (request->ValueSize == 0) {
        request->ValueSize = valueSize;
        return STATUS_BUFFER_OVERFLOW;
    }
    NTSTATUS status;
    // Only an exact-size, non-null value buffer with a large enough instance passes. For example,
    // valueSize 4 with an 8-byte buffer gives STATUS_UNSUCCESSFUL.
    if (request->ValueSize < valueSize || request->InstanceSize < instanceSize)
        status = STATUS_BUFFER_TOO_SMALL;
    else if (request->ValueSize == valueSize && request->Value != nullptr)
        return STATUS_SUCCESS;
    else
        status = STATUS_UNSUCCESSFUL;
    request->ValueSize = 0;
    return status;
}
