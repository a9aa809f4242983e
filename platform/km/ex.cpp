// Pool with types and tags, lookaside lists (without caching, as the verifier runs them, so
// every leak and double free shows), MDLs with identity mapping, the timer resolution.
#include "ke_internal.h"

#include <cstdlib>
#include <cstring>

using km::Kernel;

namespace {
// Bit 0 of the pool type decides this, so any odd type value counts as paged and any even one as
// non-paged.
bool IsPagedType(POOL_TYPE type) { return (static_cast<int>(type) & 1) != 0; }
constexpr unsigned char kFreshPoolFill = 0xA5; // pool is not zeroed: code that relies on it shows
} // namespace

// The IRQL check runs before ShouldFailPool, so a paged request at DISPATCH_LEVEL or above is
// reported even when the kernel would also have chosen to fail it. ShouldFailPool can fail chosen
// requests by tag and size, and the caller then gets null just as it does when malloc fails.
PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag) {
    if (IsPagedType(type) && KeGetCurrentIrql() >= DISPATCH_LEVEL)
        sim::Fail(sim::rule::kIrqlPageablePool, "paged pool '" + km::TagText(tag) + "' allocated at IRQL " +
                                                    std::to_string(KeGetCurrentIrql()));
    Kernel& kernel = Kernel::Get();
    if (kernel.ShouldFailPool(tag, bytes))
        return nullptr;
    // A zero-byte request still gets a distinct one-byte block that can be tracked and freed. The
    // fill below then writes nothing.
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr)
        return nullptr;
    std::memset(p, kFreshPoolFill, bytes);
    // TrackPool records the tag, type and size against the pointer. The UntrackPool call in
    // ExFreePoolWithTag is its pair, so a block that is never freed stays on the kernel's books.
    kernel.TrackPool(p, tag, type, bytes);
    return p;
}

PVOID ExAllocatePool(POOL_TYPE type, SIZE_T bytes) { return ExAllocatePoolWithTag(type, bytes, 0x656E6F4E /* "None" */); }

void ExFreePoolWithTag(PVOID p, ULONG tag) {
    if (p == nullptr)
        sim::Fail(sim::rule::kPoolDoubleFree, "ExFreePoolWithTag of a null pointer");
    // The block is untracked while its memory is still allocated, and only then handed back to the
    // heap.
    Kernel::Get().UntrackPool(p, tag);
    std::free(p);
}

void ExFreePool(PVOID p) { ExFreePoolWithTag(p, 0); }

ULONG ExSetTimerResolution(ULONG desiredTime, BOOLEAN setResolution) {
    // Nothing is stored. With setResolution FALSE the default comes back whatever was asked for
    // earlier. Otherwise the request is only clamped from below: 1000 gives 5000, and 20000 stays
    // 20000.
    constexpr ULONG kMinimum = 5000, kDefault = 156250;
    if (!setResolution)
        return kDefault;
    return desiredTime < kMinimum ? kMinimum : desiredTime;
}

// ---- lookaside lists ----
namespace {
void InitLookaside(PLOOKASIDE_LIST_EX list, POOL_TYPE type, SIZE_T size, ULONG tag, USHORT depth) {
    // Zeroing the whole list clears the callbacks and the Outstanding count. Callers therefore set
    // their callbacks only after this returns.
    std::memset(list, 0, sizeof *list);
    list->Type = type;
    list->Size = static_cast<ULONG>(size);
    list->Tag = tag;
    // Depth is recorded, but no entries are ever cached, so every allocate and free goes straight
    // through.
    list->Depth = depth;
    list->Live = 1;
    // The tracked entry carries the message reported if the list is never deleted.
    // DeleteLookaside's Untrack removes it.
    Kernel::Get().Track(km::Resource::Lookaside, list, "lookaside list '" + km::TagText(tag) + "' never deleted");
}

PVOID AllocateEntry(PLOOKASIDE_LIST_EX list) {
    if (!list->Live)
        sim::Fail(sim::rule::kInvalidCall, "allocation from a lookaside list that is not initialised");
    PVOID p;
    // The Ex callback wins over the legacy one. With neither set, the entry comes from pool using
    // the list's type, size and tag.
    if (list->AllocateEx != nullptr)
        p = list->AllocateEx(list->Type, list->Size, list->Tag, list);
    else if (list->Allocate != nullptr)
        p = list->Allocate(list->Type, list->Size, list->Tag);
    else
        p = ExAllocatePoolWithTag(list->Type, list->Size, list->Tag);
    // Outstanding counts only entries actually handed out, so a failed allocation leaves it
    // unchanged.
    if (p != nullptr)
        InterlockedIncrement(&list->Outstanding);
    return p;
}

void FreeEntry(PLOOKASIDE_LIST_EX list, PVOID entry) {
    if (!list->Live)
        sim::Fail(sim::rule::kInvalidCall, "free to a lookaside list that is not initialised");
    // The count drops before the entry is released, whichever of the three free paths is taken.
    InterlockedDecrement(&list->Outstanding);
    if (list->FreeEx != nullptr)
        list->FreeEx(entry, list);
    else if (list->Free != nullptr)
        list->Free(entry);
    else
        ExFreePoolWithTag(entry, list->Tag);
}

void DeleteLookaside(PLOOKASIDE_LIST_EX list) {
    if (!list->Live)
        sim::Fail(sim::rule::kInvalidCall, "delete of a lookaside list that is not initialised");
    // Clearing Live makes any later allocate, free or second delete on this list fail as
    // uninitialised.
    list->Live = 0;
    Kernel::Get().Untrack(km::Resource::Lookaside, list);
}
} // namespace

void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free,
                                     ULONG flags, SIZE_T size, ULONG tag, USHORT depth) {
    // The NX flag selects NonPagedPoolNx; without it the list uses NonPagedPool. The callbacks are
    // stored after InitLookaside, whose memset would otherwise wipe them.
    InitLookaside(list, (flags & POOL_NX_ALLOCATION) ? NonPagedPoolNx : NonPagedPool, size, tag, depth);
    list->Allocate = allocate;
    list->Free = free;
}

PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list) { return AllocateEntry(list); }
void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list, PVOID entry) { FreeEntry(list, entry); }
void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list) { DeleteLookaside(list); }

NTSTATUS ExInitializeLookasideListEx(PLOOKASIDE_LIST_EX list, PALLOCATE_FUNCTION_EX allocate, PFREE_FUNCTION_EX free,
                                     POOL_TYPE type, ULONG, SIZE_T size, ULONG tag, USHORT depth) {
    InitLookaside(list, type, size, tag, depth);
    list->AllocateEx = allocate;
    list->FreeEx = free;
    return STATUS_SUCCESS;
}

PVOID ExAllocateFromLookasideListEx(PLOOKASIDE_LIST_EX list) { return AllocateEntry(list); }
void ExFreeToLookasideListEx(PLOOKASIDE_LIST_EX list, PVOID entry) { FreeEntry(list, entry); }
void ExDeleteLookasideListEx(PLOOKASIDE_LIST_EX list) { DeleteLookaside(list); }

// ---- MDLs ----
PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN, PIRP irp) {
    // Value-initialised, so Next, MdlFlags and MappedSystemVa start null or zero. Size covers only
    // the header, because no page array follows.
    auto* mdl = new MDL{};
    mdl->StartVa = virtualAddress;
    mdl->ByteCount = length;
    mdl->Size = sizeof(MDL);
    Kernel::Get().Track(km::Resource::Mdl, mdl, "MDL of " + std::to_string(length) + " bytes");
    if (irp != nullptr) {
        // A primary MDL becomes the IRP's MdlAddress. A secondary one is appended at the tail of
        // the existing chain. For example, with A already attached, a secondary B gives A->Next ==
        // B, and a further secondary C gives B->Next == C.
        if (!secondaryBuffer || irp->MdlAddress == nullptr) {
            irp->MdlAddress = mdl;
        } else {
            PMDL last = irp->MdlAddress;
            while (last->Next != nullptr)
                last = last->Next;
            last->Next = mdl;
        }
    }
    return mdl;
}

void IoFreeMdl(PMDL mdl) {
    // Untrack returns false for an MDL that is not tracked, which covers a second free and a
    // pointer IoAllocateMdl never returned.
    if (!Kernel::Get().Untrack(km::Resource::Mdl, mdl))
        sim::Fail(sim::rule::kPoolDoubleFree, "IoFreeMdl of an MDL that is not allocated (freed twice?)");
    delete mdl;
}

void MmBuildMdlForNonPagedPool(PMDL mdl) {
    // Mapping is the identity. Setting MDL_SOURCE_IS_NONPAGED_POOL lets
    // MmGetSystemAddressForMdlSafe return this address without mapping again.
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

// Locking and unlocking only toggle the flag; no pages are touched.
void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE, LOCK_OPERATION) { mdl->MdlFlags |= MDL_PAGES_LOCKED; }
void MmUnlockPages(PMDL mdl) { mdl->MdlFlags &= ~MDL_PAGES_LOCKED; }

PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE, MEMORY_CACHING_TYPE, PVOID, ULONG, ULONG priority) {
    // The last priority requested is kept on the kernel, where it can be inspected afterwards.
    Kernel::Get().lastMappingPriority = priority;
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return mdl->MappedSystemVa;
}

void MmUnmapLockedPages(PVOID, PMDL mdl) { mdl->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA; }

PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority) {
    // An address is already valid if the MDL was mapped or built over non-paged pool. Only
    // otherwise does this map it, with the caller's priority.
    if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))
        return mdl->MappedSystemVa;
    return MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, priority);
}
