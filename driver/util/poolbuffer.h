// A variable-size pool block, the buffer registry values are read into.
#pragma once

#include "pool.h"

struct PoolBuffer {
    ULONG size = 0;
    PVOID block = nullptr;

    PoolBuffer() = default;
    PoolBuffer(const PoolBuffer&) = delete;
    PoolBuffer& operator=(const PoolBuffer&) = delete;
    ~PoolBuffer() { Resize(0); }

    // Frees the old block; for n > 0 allocates a zero-filled block of n bytes rounded up to a
    // multiple of 4. A failed allocation leaves no block.
    NTSTATUS Resize(ULONG n);
};
