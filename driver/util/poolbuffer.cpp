// PoolBuffer.
#include "poolbuffer.h"

NTSTATUS PoolBuffer::Resize(ULONG n) {
    FreePoolIfSet(block);
    block = nullptr;
    size = 0;
    if (n == 0)
        return STATUS_SUCCESS;
    // Rounded up to a multiple of 4, so n = 5 allocates 8 bytes. size keeps n, so callers see only
    // the bytes they asked for.
    SIZE_T rounded = (static_cast<SIZE_T>(n) + 3) & ~static_cast<SIZE_T>(3);
    block = AllocateZeroedPool(rounded, gDriverPool.poolType, kPoolTagDriver);
    if (block == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    size = n;
    return STATUS_SUCCESS;
}
