// Pool helpers.
#include "pool.h"

// Starts as no-execute nonpaged pool with no-execute MDL mappings; DriverEntry may replace both.
DriverPoolSettings gDriverPool = {NonPagedPoolNx, NormalPagePriority | MdlMappingNoExecute};

PVOID AllocateZeroedPool(SIZE_T size, POOL_TYPE type, ULONG tag) {
    PVOID p = ExAllocatePoolWithTag(type, size, tag);
    if (p != nullptr)
        RtlZeroMemory(p, size);
    return p;
}

void FreePoolIfSet(PVOID p) {
    // Tag 0 frees the block without a tag check, so blocks of any of the driver's tags can come
    // here.
    if (p != nullptr)
        ExFreePoolWithTag(p, 0);
}
