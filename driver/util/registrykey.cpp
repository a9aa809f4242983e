// Registry access for the device's hardware key.
#include "registrykey.h"

#include "safecopy.h"

// Nulling the handle makes a second Close, including the destructor's, do nothing.
void CRegistryKey::Close() {
    if (handle_ != nullptr) {
        ZwClose(handle_);
        handle_ = nullptr;
    }
}

NTSTATUS OpenDeviceRegistryKey(CRegistryKey* key, PDEVICE_OBJECT physicalDeviceObject) {
    // Opens the device's hardware key for all access. The handle goes straight into key, which
    // closes it when it is destroyed.
    return IoOpenDeviceRegistryKey(physicalDeviceObject, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, key->HandleAddress());
}

NTSTATUS QueryRegistryValue(CRegistryKey* key, PUNICODE_STRING name, PoolBuffer* buffer) {
    ULONG length = 0;
    // The first call passes no buffer and only learns the length the full information needs.
    NTSTATUS status = ZwQueryValueKey(key->Handle(), name, KeyValueFullInformation, nullptr, 0, &length);
    if (status != STATUS_SUCCESS && status != STATUS_BUFFER_TOO_SMALL)
        return status;
    // Resize frees whatever the buffer held before, so the same buffer can be passed again.
    status = buffer->Resize(length);
    if (!NT_SUCCESS(status))
        return status;
    ULONG result = 0;
    // Same information class as the sizing call, so a matching result length means the value kept
    // its size in between.
    status = ZwQueryValueKey(key->Handle(), name, KeyValueFullInformation, buffer->block, buffer->size, &result);
    if (!NT_SUCCESS(status))
        return status;
    // The value changed between the two reads.
    if (result != buffer->size)
        return STATUS_NO_MATCH;
    return STATUS_SUCCESS;
}

NTSTATUS QueryRegistryValue(CRegistryKey* key, PCWSTR name, PoolBuffer* buffer) {
    UNICODE_STRING counted;
    RtlInitUnicodeString(&counted, name);
    return QueryRegistryValue(key, &counted, buffer);
}

NTSTATUS ReadRegistryValueExact(CRegistryKey* key, PCWSTR name, ULONG type, PVOID destination, ULONG size) {
    PoolBuffer buffer;
    NTSTATUS status = QueryRegistryValue(key, name, &buffer);
    if (!NT_SUCCESS(status))
        return status;
    auto* info = static_cast<PKEY_VALUE_FULL_INFORMATION>(buffer.block);
    // Type and size must both match. For example, a 4-byte REG_DWORD read fails on a REG_BINARY of
    // 4 bytes or a REG_DWORD of another length.
    if (info->Type != type || info->DataLength != size)
        return STATUS_NO_MATCH;
    // Offsets come from the registry: keep the copy inside what was read.
    if (info->DataOffset > buffer.size || info->DataLength > buffer.size - info->DataOffset)
        return STATUS_NO_MATCH;
    // DataLength equals size at this point, so SafeCopy copies all of it.
    SafeCopy(destination, size, static_cast<PUCHAR>(buffer.block) + info->DataOffset, info->DataLength);
    return STATUS_SUCCESS;
}

NTSTATUS WriteRegistryValue(CRegistryKey* key, PCWSTR name, ULONG type, const void* data, ULONG size) {
    UNICODE_STRING counted;
    RtlInitUnicodeString(&counted, name);
    // The name's length comes from its terminator. The data is written as exactly size bytes, so a
    // string type needs its terminator counted in size.
    return ZwSetValueKey(key->Handle(), &counted, 0, type, const_cast<PVOID>(data), size);
}
