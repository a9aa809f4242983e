// Kernel executive: IRQL, spin locks, dispatcher objects and waits, timers, DPCs, threads, time,
// interlocked operations and list helpers.
#pragma once

#include "../ntstatus.h"

// KIRQL values are ordered numerically; code at a given level is only interrupted by a higher
// level.
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 15

// Most objects one KeWaitForMultipleObjects call may take. Above THREAD_WAIT_OBJECTS, the caller
// must supply waitBlockArray.
#define MAXIMUM_WAIT_OBJECTS 64
#define THREAD_WAIT_OBJECTS 3

// Thread priorities run from 0 to 31; 16 and above are the real-time range.
#define LOW_PRIORITY 0
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY 31
#define MAXIMUM_PRIORITY 32

// Priority boosts passed as the increment to KeSetEvent and KeReleaseSemaphore.
#define IO_NO_INCREMENT 0
#define EVENT_INCREMENT 1
#define SEMAPHORE_INCREMENT 1

#define SYNCHRONIZE 0x00100000L
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
// 0x000F0000 | 0x00100000 | 0xFFFF = 0x001FFFFF.
#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_ALL 0x10000000L

// ---- IRQL ----
KIRQL KeGetCurrentIrql();
// newIrql must not be below the current level; oldIrql receives the previous level, to be passed
// later to KeLowerIrql.
void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql);
void KeLowerIrql(KIRQL newIrql);
KIRQL KeRaiseIrqlToDpcLevel();

// ---- spin locks: real locks that raise to DISPATCH_LEVEL ----
typedef ULONG_PTR KSPIN_LOCK, *PKSPIN_LOCK;

// Node of a queued spin lock; each waiter links its own node into the lock's queue.
typedef struct _KSPIN_LOCK_QUEUE {
    struct _KSPIN_LOCK_QUEUE* volatile Next;
    PKSPIN_LOCK volatile Lock;
} KSPIN_LOCK_QUEUE, *PKSPIN_LOCK_QUEUE;

// Lives on the caller's stack and must stay in place from acquire to release, since the queue
// links point into it.
typedef struct _KLOCK_QUEUE_HANDLE {
    KSPIN_LOCK_QUEUE LockQueue;
    KIRQL OldIrql;
} KLOCK_QUEUE_HANDLE, *PKLOCK_QUEUE_HANDLE;

void KeInitializeSpinLock(PKSPIN_LOCK lock);
void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql);
// Returns the previous IRQL, which must be handed back to KeReleaseSpinLock.
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock);
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql);
// The AtDpcLevel and FromDpcLevel forms expect the caller to be at DISPATCH_LEVEL already, and
// leave IRQL unchanged.
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);
void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle);
void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE handle);
void KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle);
void KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE handle);

// ---- dispatcher objects ----
typedef enum _KOBJECTS {
    // Stored in DISPATCHER_HEADER.Type; the values 3, 4 and 7 are not used here.
    EventNotificationObject = 0,
    EventSynchronizationObject = 1,
    MutantObject = 2,
    SemaphoreObject = 5,
    ThreadObject = 6,
    TimerNotificationObject = 8,
    TimerSynchronizationObject = 9,
} KOBJECTS;

// A notification event stays signaled and releases every waiter until it is reset; a
// synchronization event resets itself after releasing one waiter.
typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;
typedef enum _TIMER_TYPE { NotificationTimer, SynchronizationTimer } TIMER_TYPE;
typedef enum _WAIT_TYPE { WaitAll, WaitAny } WAIT_TYPE;
typedef enum _KWAIT_REASON { Executive = 0, UserRequest = 6, Suspended = 5 } KWAIT_REASON;

// A SignalState above 0 means signaled; for a semaphore it is the current count.
typedef struct _DISPATCHER_HEADER {
    UCHAR Type; // KOBJECTS
    UCHAR Initialized;
    LONG SignalState;
    LIST_ENTRY WaitListHead; // KWAIT_BLOCKs of threads waiting on the object
} DISPATCHER_HEADER;

typedef struct _KTHREAD KTHREAD, *PKTHREAD, *PRKTHREAD;
typedef struct _KTHREAD ETHREAD, *PETHREAD;

// One block per object a thread waits on, linked into that object's WaitListHead; WaitKey is the
// object's index in the wait.
typedef struct _KWAIT_BLOCK {
    LIST_ENTRY WaitListEntry;
    PKTHREAD Thread;
    DISPATCHER_HEADER* Object;
    USHORT WaitKey;
    UCHAR WaitType;
    UCHAR Linked;
} KWAIT_BLOCK, *PKWAIT_BLOCK;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef struct _KMUTANT {
    DISPATCHER_HEADER Header; // SignalState 1 free, <= 0 owned (recursion depth 1 - state)
    PKTHREAD OwnerThread;
    UCHAR Abandoned;
} KMUTANT, *PKMUTANT, KMUTEX, *PKMUTEX, *PRKMUTEX;

typedef struct _KSEMAPHORE {
    // Upper bound on the semaphore's SignalState.
    DISPATCHER_HEADER Header;
    LONG Limit;
} KSEMAPHORE, *PKSEMAPHORE, *PRKSEMAPHORE;

typedef struct _KDPC KDPC, *PKDPC, *PRKDPC;

typedef struct _KTIMER {
    DISPATCHER_HEADER Header;
    ULONGLONG DueTime;   // absolute virtual time of the next expiry
    LONG Period;         // ms, 0 for a one-shot timer
    PKDPC Dpc;
    ULONGLONG SimTimerId; // the clock's pending deadline, 0 when not set
} KTIMER, *PKTIMER, *PRKTIMER;

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
// Returns the previous state. Passing wait TRUE means the caller goes straight on to a wait call.
LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);
// KeResetEvent reports the previous state; KeClearEvent does the same reset without reporting it.
LONG KeResetEvent(PRKEVENT event);
void KeClearEvent(PRKEVENT event);
LONG KeReadStateEvent(PRKEVENT event);

// The mutex starts free, with SignalState 1 as described on KMUTANT.
void KeInitializeMutex(PRKMUTEX mutex, ULONG level);
LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN wait);
LONG KeReadStateMutex(PRKMUTEX mutex);

// count becomes the initial SignalState and limit its maximum.
void KeInitializeSemaphore(PRKSEMAPHORE semaphore, LONG count, LONG limit);
// adjustment is added to the count; the previous count is returned.
LONG KeReleaseSemaphore(PRKSEMAPHORE semaphore, KPRIORITY increment, LONG adjustment, BOOLEAN wait);
LONG KeReadStateSemaphore(PRKSEMAPHORE semaphore);

// Timeout: null waits forever; negative is relative (100 ns), positive an absolute system time.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                               BOOLEAN alertable, PLARGE_INTEGER timeout);
// count may be at most MAXIMUM_WAIT_OBJECTS, and waitBlockArray may be null only when count is at
// most THREAD_WAIT_OBJECTS.
NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType,
                                  KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                                  PLARGE_INTEGER timeout, PKWAIT_BLOCK waitBlockArray);
#define KeWaitForMutexObject KeWaitForSingleObject
// interval follows the timeout convention; for example, -10000 is a relative 1 ms.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval);
// Busy-waits on the processor without giving up the thread.
void KeStallExecutionProcessor(ULONG microseconds);

// ---- DPCs: queued to the machine's DPC thread, run at DISPATCH_LEVEL, never inline ----
typedef void KDEFERRED_ROUTINE(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

struct _KDPC {
    UCHAR Type;
    UCHAR Importance;
    USHORT Number;
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    PVOID DpcData; // non-null while queued
};

void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context);
// Returns FALSE when the DPC is already queued, in which case the new arguments are not taken.
BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID argument1, PVOID argument2);
BOOLEAN KeRemoveQueueDpc(PRKDPC dpc);
// Returns after every DPC queued so far has run.
void KeFlushQueuedDpcs();
void KeSetImportanceDpc(PRKDPC dpc, int importance);
#define LowImportance 0
#define MediumImportance 1
#define HighImportance 2

// ---- timers ----
void KeInitializeTimer(PKTIMER timer);
void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type);
// dueTime follows the wait timeout convention; for example, -50000000 is a relative 5 s. Returns
// TRUE if the timer was already set.
BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc);
// periodMs of 0 makes a one-shot timer; otherwise the timer re-arms every periodMs after the first
// expiry.
BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG periodMs, PKDPC dpc);
// Returns TRUE if the timer was still pending when cancelled.
BOOLEAN KeCancelTimer(PKTIMER timer);
BOOLEAN KeReadStateTimer(PKTIMER timer);

// ---- time: one virtual clock ----
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency);
void KeQuerySystemTime(PLARGE_INTEGER currentTime);
void KeQuerySystemTimePrecise(PLARGE_INTEGER currentTime);
// Counted in 100 ns units.
ULONGLONG KeQueryInterruptTime();
// Length of one clock tick in 100 ns units.
ULONG KeQueryTimeIncrement();

// ---- threads ----
typedef struct _CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;
typedef void KSTART_ROUTINE(PVOID context);
typedef KSTART_ROUTINE* PKSTART_ROUTINE;
typedef struct _OBJECT_TYPE* POBJECT_TYPE;
typedef struct _OBJECT_HANDLE_INFORMATION* POBJECT_HANDLE_INFORMATION;

NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG desiredAccess,
                              POBJECT_ATTRIBUTES objectAttributes, HANDLE processHandle,
                              PCLIENT_ID clientId, PKSTART_ROUTINE startRoutine, PVOID context);
// Never returns to its caller; it ends the current system thread.
[[noreturn]] NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus);
PKTHREAD KeGetCurrentThread();
PETHREAD PsGetCurrentThread();
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);
KPRIORITY KeQueryPriorityThread(PKTHREAD thread);
extern POBJECT_TYPE* PsThreadType;

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE objectType,
                                   KPROCESSOR_MODE accessMode, PVOID* object,
                                   POBJECT_HANDLE_INFORMATION handleInformation);
// Each reference taken must be balanced by ObDereferenceObject.
LONG_PTR ObReferenceObject(PVOID object);
LONG_PTR ObDereferenceObject(PVOID object);
#define ObfReferenceObject ObReferenceObject
#define ObfDereferenceObject ObDereferenceObject
NTSTATUS ZwClose(HANDLE handle);

// ---- interlocked operations ----
inline LONG InterlockedIncrement(LONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
// Increment and Decrement return the new value; for example, *p = 5 gives 4 after a decrement.
inline LONG InterlockedDecrement(LONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
// ExchangeAdd returns the old value and Add the new one. For example, *p = 5 plus 3: ExchangeAdd
// returns 5, Add returns 8, and both leave 8.
inline LONG InterlockedExchangeAdd(LONG volatile* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAdd(LONG volatile* p, LONG v) { return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }
// Or and And return the value before the operation.
inline LONG InterlockedOr(LONG volatile* p, LONG v) { return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAnd(LONG volatile* p, LONG v) { return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand) {
    // On a mismatch the builtin writes the current value into comparand; on a match comparand
    // already equals it. Either way the initial value is returned. For example, *p = 4, comparand
    // 4, exchange 9 stores 9 and returns 4; comparand 3 stores nothing and returns 4.
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline LONG64 InterlockedIncrement64(LONG64 volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedExchange64(LONG64 volatile* p, LONG64 v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedExchangeAdd64(LONG64 volatile* p, LONG64 v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedCompareExchange64(LONG64 volatile* p, LONG64 exchange, LONG64 comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline void KeMemoryBarrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// ---- doubly linked lists ----
inline void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
// An empty list is a head whose links point back at itself.
inline BOOLEAN IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
// Returns TRUE when the list is left empty. The removed entry's own links are not cleared.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry) {
    PLIST_ENTRY next = entry->Flink;
    PLIST_ENTRY prev = entry->Blink;
    prev->Flink = next;
    next->Blink = prev;
    return next == prev;
}
// On an empty list this returns the head itself and leaves the list unchanged, so callers test
// IsListEmpty first.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
    PLIST_ENTRY entry = head->Flink;
    RemoveEntryList(entry);
    return entry;
}
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY head) {
    PLIST_ENTRY entry = head->Blink;
    RemoveEntryList(entry);
    return entry;
}
// The tail is reached through head->Blink in constant time.
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    PLIST_ENTRY prev = head->Blink;
    entry->Flink = head;
    entry->Blink = prev;
    prev->Flink = entry;
    head->Blink = entry;
}
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    PLIST_ENTRY next = head->Flink;
    entry->Flink = next;
    entry->Blink = head;
    next->Blink = entry;
    head->Flink = entry;
}
// Interlocked list operations under a spin lock; the Remove forms answer null for an empty list.
PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock);
// The Insert forms return the entry that was first (or last) before the insertion, or null if the
// list was empty.
PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock);
PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY head, PKSPIN_LOCK lock);
