// Pool with types and tags, lookaside lists, memory descriptor lists.
#pragma once

#include "ke.h"

// NonPagedPoolExecute shares the value 0 with NonPagedPool. The Nx forms are the base type plus
// POOL_NX_ALLOCATION; for example, 516 = 512 + NonPagedPoolCacheAligned (4).
typedef enum _POOL_TYPE {
    NonPagedPool = 0,
    NonPagedPoolExecute = 0,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolNx = 512,
    NonPagedPoolNxCacheAligned = 516,
} POOL_TYPE;

// Bit that is OR-ed into a base pool type to request non-executable memory.
#define POOL_NX_ALLOCATION 512

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag);
PVOID ExAllocatePool(POOL_TYPE type, SIZE_T bytes);
// The tag must be the one given at allocation, unless it is 0.
void ExFreePoolWithTag(PVOID p, ULONG tag); // tag 0 matches any tag
void ExFreePool(PVOID p);

ULONG ExSetTimerResolution(ULONG desiredTime, BOOLEAN setResolution);

// ---- lookaside lists ----
typedef PVOID ALLOCATE_FUNCTION(POOL_TYPE type, SIZE_T bytes, ULONG tag);
// The Allocate and Free pair serve the NPaged form; the Ex pair also receives the list.
typedef ALLOCATE_FUNCTION* PALLOCATE_FUNCTION;
typedef void FREE_FUNCTION(PVOID buffer);
typedef FREE_FUNCTION* PFREE_FUNCTION;
typedef struct _LOOKASIDE_LIST_EX* PLOOKASIDE_LIST_EX;
typedef PVOID ALLOCATE_FUNCTION_EX(POOL_TYPE type, SIZE_T bytes, ULONG tag, PLOOKASIDE_LIST_EX lookaside);
typedef ALLOCATE_FUNCTION_EX* PALLOCATE_FUNCTION_EX;
typedef void FREE_FUNCTION_EX(PVOID buffer, PLOOKASIDE_LIST_EX lookaside);
typedef FREE_FUNCTION_EX* PFREE_FUNCTION_EX;

// One layout behind both lookaside forms; the fields are the platform's.
typedef struct _LOOKASIDE_LIST_EX {
    // Entries given back and kept for reuse.
    SINGLE_LIST_ENTRY FreeList;
    KSPIN_LOCK Lock;
    USHORT Depth;
    USHORT FreeCount;
    ULONG Size;
    ULONG Tag;
    POOL_TYPE Type;
    // The NPaged initializer takes Allocate and Free, and the Ex initializer takes AllocateEx and
    // FreeEx; both pairs sit side by side here.
    PALLOCATE_FUNCTION Allocate;
    PFREE_FUNCTION Free;
    PALLOCATE_FUNCTION_EX AllocateEx;
    PFREE_FUNCTION_EX FreeEx;
    LONG Outstanding; // entries handed out and not given back
    UCHAR Live;
} LOOKASIDE_LIST_EX, NPAGED_LOOKASIDE_LIST, *PNPAGED_LOOKASIDE_LIST;

// The list must be initialized before any allocation from it and deleted before its memory is
// reused.
void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PALLOCATE_FUNCTION allocate,
                                     PFREE_FUNCTION free, ULONG flags, SIZE_T size, ULONG tag,
                                     USHORT depth);
PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside);
void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PVOID entry);
void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside);

// Unlike the NPaged initializer, this one takes the pool type explicitly and reports failure as an
// NTSTATUS.
NTSTATUS ExInitializeLookasideListEx(PLOOKASIDE_LIST_EX lookaside, PALLOCATE_FUNCTION_EX allocate,
                                     PFREE_FUNCTION_EX free, POOL_TYPE type, ULONG flags, SIZE_T size,
                                     ULONG tag, USHORT depth);
PVOID ExAllocateFromLookasideListEx(PLOOKASIDE_LIST_EX lookaside);
void ExFreeToLookasideListEx(PLOOKASIDE_LIST_EX lookaside, PVOID entry);
void ExDeleteLookasideListEx(PLOOKASIDE_LIST_EX lookaside);

// ---- memory descriptor lists (identity mapping: the system address is the buffer itself) ----
typedef struct _IRP IRP, *PIRP;

// StartVa plus ByteOffset is the first byte of the described buffer, and ByteCount is its length;
// Next chains further MDLs.
typedef struct _MDL {
    struct _MDL* Next;
    CSHORT Size;
    CSHORT MdlFlags;
    // Meaningful when MdlFlags carries MDL_MAPPED_TO_SYSTEM_VA.
    PVOID MappedSystemVa;
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
} MDL, *PMDL;

#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004

typedef enum _MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 } MEMORY_CACHING_TYPE;
typedef enum _MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 } MM_PAGE_PRIORITY;
// OR-ed into the priority argument of MmGetSystemAddressForMdlSafe or
// MmMapLockedPagesSpecifyCache.
#define MdlMappingNoExecute 0x40000000
typedef enum _LOCK_OPERATION { IoReadAccess, IoWriteAccess, IoModifyAccess } LOCK_OPERATION;

PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN chargeQuota, PIRP irp);
void IoFreeMdl(PMDL mdl);
// Used for buffers from nonpaged pool in place of probing and locking.
void MmBuildMdlForNonPagedPool(PMDL mdl);
// Each successful call must be balanced by MmUnlockPages on the same MDL.
void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE mode, LOCK_OPERATION operation);
void MmUnlockPages(PMDL mdl);
PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE mode, MEMORY_CACHING_TYPE cacheType,
                                   PVOID requestedAddress, ULONG bugCheckOnFailure, ULONG priority);
void MmUnmapLockedPages(PVOID baseAddress, PMDL mdl);
PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority);
// For example, StartVa 0x1000 with ByteOffset 0x20 gives 0x1020.
inline PVOID MmGetMdlVirtualAddress(PMDL mdl) { return static_cast<PUCHAR>(mdl->StartVa) + mdl->ByteOffset; }
inline ULONG MmGetMdlByteCount(PMDL mdl) { return mdl->ByteCount; }
