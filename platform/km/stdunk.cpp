// The standard unknown's pool allocation.
#include "stdunk.h"

void* CUnknown::operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept {
    void* p = ExAllocatePoolWithTag(poolType, size, tag);
    if (p != nullptr)
        RtlZeroMemory(p, size);
    return p;
}
