// The device's hardware registry key and the exact-type reads of its values.
#pragma once

#include "poolbuffer.h"

class CRegistryKey {
public:
    CRegistryKey() = default;
    CRegistryKey(const CRegistryKey&) = delete;
    CRegistryKey& operator=(const CRegistryKey&) = delete;
    ~CRegistryKey() { Close(); }

    void Close();
    HANDLE Handle() const { return handle_; }
    HANDLE* HandleAddress() { return &handle_; }

private:
    HANDLE handle_ = nullptr;
};

NTSTATUS OpenDeviceRegistryKey(CRegistryKey* key, PDEVICE_OBJECT physicalDeviceObject);
// The buffer receives a KEY_VALUE_FULL_INFORMATION; the caller frees it in every case.
NTSTATUS QueryRegistryValue(CRegistryKey* key, PUNICODE_STRING name, PoolBuffer* buffer);
NTSTATUS QueryRegistryValue(CRegistryKey* key, PCWSTR name, PoolBuffer* buffer);
// Copies the data only when both the type and the size match (else STATUS_NO_MATCH).
NTSTATUS ReadRegistryValueExact(CRegistryKey* key, PCWSTR name, ULONG type, PVOID destination, ULONG size);
NTSTATUS WriteRegistryValue(CRegistryKey* key, PCWSTR name, ULONG type, const void* data, ULONG size);
