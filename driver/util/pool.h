// Zero-filled pool allocation, the driver-wide pool choices and pool-backed C++ objects.
#pragma once

#include <ntddk.h>

// Pool tags, in the order they read in a pool dump.
constexpr ULONG kPoolTagDriver = 'ABSU';  // "USBA": every table and record of the driver
constexpr ULONG kPoolTagObject = 'rCcP';  // "PcCr": the adapter and miniport objects
constexpr ULONG kPoolTagPacket = 'TMPB';  // "BPMT": length-prefixed packet copies

// The pool type of every allocation and the page priority of every MDL mapping, chosen once by
// DriverEntry for the Windows version the driver runs on.
struct DriverPoolSettings {
    POOL_TYPE poolType;
    ULONG mdlPriority;
};
extern DriverPoolSettings gDriverPool;

PVOID AllocateZeroedPool(SIZE_T size, POOL_TYPE type, ULONG tag);
void FreePoolIfSet(PVOID p);

// Base of driver objects created with `new (poolType, tag) T(...)`: zero-filled pool, freed with
// plain delete.
class CPoolObject {
public:
    static void* operator new(size_t size, POOL_TYPE type, ULONG tag) { return AllocateZeroedPool(size, type, tag); }
    static void operator delete(void* p) { FreePoolIfSet(p); }
    static void operator delete(void* p, POOL_TYPE, ULONG) { FreePoolIfSet(p); }
};
