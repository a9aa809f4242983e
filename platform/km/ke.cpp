// IRQL, spin locks, dispatcher objects and waits, timers, DPC queueing, time and threads.
#include "ke_internal.h"

#include <atomic>
#include <sstream>
#include <thread>

using km::Kernel;
using sim::rule::kIrqlLowerInvalid;

namespace {
// Each thread carries its own IRQL, starting at PASSIVE_LEVEL; it is only a number, raised and
// lowered by the IRQL and spin lock routines and checked by blocking calls.
thread_local KIRQL tIrql = PASSIVE_LEVEL;
thread_local char tSpinToken; // its address identifies the thread that holds a spin lock

// The clock is reached through the machine, not the kernel object, so that the kernel's own
// service threads can still wait while the kernel is being torn down.
sim::Scheduler& Clock() { return sim::Machine::Current().Clock(); }
// The scheduler's mutex guards the dispatcher state in this file: signal states, wait lists, the
// waiter fields of threads and timer ids.
std::mutex& SchedLock() { return Clock().Lock(); }

// Formats an address for failure reports and object descriptions.
std::string Hex(const void* p) {
    std::ostringstream out;
    out << p;
    return out.str();
}

// ---- wait satisfaction (scheduler lock held) ----
bool IsSignalledFor(const DISPATCHER_HEADER* h, PKTHREAD thread) {
    // An owned mutex counts as signalled for its owner even when its count is zero or below, which
    // lets the owner acquire it again recursively.
    if (h->Type == MutantObject)
        return h->SignalState > 0 || reinterpret_cast<const KMUTANT*>(h)->OwnerThread == thread;
    return h->SignalState > 0;
}

// Takes one object for a satisfied wait. Synchronization events and timers reset to 0, so only one
// waiter gets them. Notification events and timers, and thread objects, are left as they are, so
// every waiter passes. A mutex's count drops by one per acquisition: 1 free, 0 held once, -1 held
// twice.
void AcquireFor(DISPATCHER_HEADER* h, PKTHREAD thread) {
    switch (h->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
        h->SignalState = 0;
        break;
    case SemaphoreObject:
        --h->SignalState;
        break;
    case MutantObject:
        --h->SignalState;
        reinterpret_cast<KMUTANT*>(h)->OwnerThread = thread;
        break;
    default:
        break;
    }
}

// Tests whether the thread's wait is satisfied now and, when so, takes the objects. Returns the
// wait status, or STATUS_PENDING when not satisfied.
NTSTATUS TrySatisfy(PKTHREAD thread, DISPATCHER_HEADER* const* objects, ULONG count, WAIT_TYPE type) {
    // For WaitAny the lowest-indexed signalled object wins and is the only one taken: with object
    // 0 unsignalled and object 1 signalled, the result is STATUS_WAIT_0 + 1.
    if (type == WaitAny) {
        for (ULONG i = 0; i < count; ++i)
            if (IsSignalledFor(objects[i], thread)) {
                AcquireFor(objects[i], thread);
                return STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
            }
        return STATUS_PENDING;
    }
    // WaitAll checks every object before taking any, so an unsatisfied wait leaves all counts
    // untouched.
    for (ULONG i = 0; i < count; ++i)
        if (!IsSignalledFor(objects[i], thread))
            return STATUS_PENDING;
    for (ULONG i = 0; i < count; ++i)
        AcquireFor(objects[i], thread);
    return STATUS_WAIT_0;
}

// Rebuilds the object list from the thread's wait blocks, so a waiter reached through one object
// is judged on its whole wait, which is every object for WaitAll.
NTSTATUS TrySatisfyWaiter(PKTHREAD thread) {
    DISPATCHER_HEADER* objects[MAXIMUM_WAIT_OBJECTS];
    for (ULONG i = 0; i < thread->waitCount; ++i)
        objects[i] = thread->waitBlocks[i].Object;
    return TrySatisfy(thread, objects, thread->waitCount, thread->waitType);
}

// Any blocking call at DISPATCH_LEVEL or above fails the run.
void CheckCanBlock(const char* what) {
    if (tIrql >= DISPATCH_LEVEL)
        sim::Fail(sim::rule::kIrqlWait, std::string(what) + " at IRQL " + std::to_string(tIrql));
}

NTSTATUS WaitObjects(ULONG count, PVOID objectsIn[], WAIT_TYPE type, PLARGE_INTEGER timeout,
                     PKWAIT_BLOCK blocks, const char* api) {
    // Beyond THREAD_WAIT_OBJECTS the caller must supply wait blocks, since the thread's own blocks
    // are used when none are given.
    if (count > MAXIMUM_WAIT_OBJECTS || (count > THREAD_WAIT_OBJECTS && blocks == nullptr))
        sim::Fail(sim::rule::kInvalidCall, std::string(api) + " with too many objects");
    DISPATCHER_HEADER* objects[MAXIMUM_WAIT_OBJECTS];
    for (ULONG i = 0; i < count; ++i) {
        objects[i] = static_cast<DISPATCHER_HEADER*>(objectsIn[i]);
        // Initialized is set only by InitializeHeader, so an object that never went through one of
        // the initialise routines is caught here.
        if (objects[i]->Initialized == 0)
            sim::Fail(sim::rule::kInvalidCall, std::string(api) + " on an object never initialised");
    }
    // Waiting at DISPATCH_LEVEL is only allowed with a zero time-out.
    bool poll = timeout != nullptr && timeout->QuadPart == 0;
    if (!poll)
        CheckCanBlock(api);
    sim::Scheduler& clock = Clock();
    PKTHREAD self = km::CurrentKThread();
    std::unique_lock<std::mutex> held(clock.Lock());
    // Fast path: a wait that is already satisfied returns at once without linking any wait block.
    NTSTATUS status = TrySatisfy(self, objects, count, type);
    if (status != STATUS_PENDING)
        return status;
    // A zero time-out polls: when unsatisfied it answers STATUS_TIMEOUT without blocking, which is
    // why only it skipped the IRQL check above.
    if (poll)
        return STATUS_TIMEOUT;
    if (blocks == nullptr)
        blocks = self->ownBlocks;
    // The text names every object waited on, for the scheduler's description of this blocked
    // thread.
    std::string what = std::string(api) + "(";
    for (ULONG i = 0; i < count; ++i) {
        blocks[i].Thread = self;
        blocks[i].Object = objects[i];
        blocks[i].WaitKey = static_cast<USHORT>(i);
        blocks[i].WaitType = static_cast<UCHAR>(type);
        blocks[i].Linked = 1;
        // Each block joins the tail of its object's wait list, so WakeWaitersLocked serves waiters
        // in arrival order.
        InsertTailList(&objects[i]->WaitListHead, &blocks[i].WaitListEntry);
        what += (i ? ", " : "") + km::DescribeObject(objects[i]);
    }
    what += ")";
    self->waiting = true;
    self->waitType = type;
    self->waitCount = count;
    self->waitBlocks = blocks;
    // STATUS_TIMEOUT stays unless WakeWaitersLocked stores the satisfied status before waking the
    // thread.
    self->waitStatus = STATUS_TIMEOUT;
    // A null time-out gives a deadline of -1.
    sim::VirtualTime deadline = km::DeadlineFromTimeout(timeout, clock.NowLocked());
    clock.Block(held, deadline, what);
    // A signaller that satisfied the wait cleared `waiting`; otherwise it timed out.
    self->waiting = false;
    // Every block is unlinked whether the wait was satisfied or timed out, so no wait list keeps
    // pointing at these blocks once this returns.
    for (ULONG i = 0; i < count; ++i) {
        RemoveEntryList(&blocks[i].WaitListEntry);
        blocks[i].Linked = 0;
    }
    self->waitBlocks = nullptr;
    self->waitCount = 0;
    return self->waitStatus;
}

// ---- spin lock core ----
void AcquireRaw(PKSPIN_LOCK lock) {
    // The address of the thread-local tSpinToken differs per thread, so storing it in the lock
    // records which thread holds it; 0 means free.
    ULONG_PTR token = reinterpret_cast<ULONG_PTR>(&tSpinToken);
    // Checked before spinning, since a holder spinning on its own lock would never get it.
    if (__atomic_load_n(lock, __ATOMIC_RELAXED) == token)
        sim::Fail(sim::rule::kSpinLockRecursive, "spin lock " + Hex(lock) + " acquired again by its holder");
    ULONG_PTR expected = 0;
    // A failed compare-exchange writes the lock's current value into expected, so it is reset to 0
    // before each retry.
    while (!__atomic_compare_exchange_n(lock, &expected, token, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        expected = 0;
        std::this_thread::yield();
    }
}

void ReleaseRaw(PKSPIN_LOCK lock) {
    ULONG_PTR token = reinterpret_cast<ULONG_PTR>(&tSpinToken);
    // Release must come from the holding thread at exactly DISPATCH_LEVEL, so callers lower the
    // IRQL only after this.
    if (__atomic_load_n(lock, __ATOMIC_RELAXED) != token)
        sim::Fail(sim::rule::kSpinLockNotHeld, "spin lock " + Hex(lock) + " released by a thread that does not hold it");
    if (tIrql != DISPATCH_LEVEL)
        sim::Fail(sim::rule::kSpinLockWrongIrql, "spin lock " + Hex(lock) + " released at IRQL " + std::to_string(tIrql));
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}

// Used by the AtDpcLevel acquires, which do not raise IRQL themselves.
void RequireDispatch(const char* api) {
    if (tIrql < DISPATCH_LEVEL)
        sim::Fail(sim::rule::kSpinLockWrongIrql, std::string(api) + " called below DISPATCH_LEVEL");
}

// ---- timers (scheduler lock held) ----
void FireTimerLocked(PKTIMER timer);

// Records the due virtual time and registers a scheduler timer whose id marks the KTIMER as
// pending; a zero id means not pending.
void ArmTimerLocked(PKTIMER timer, sim::VirtualTime when) {
    Kernel& kernel = Kernel::Get();
    timer->DueTime = static_cast<ULONGLONG>(when);
    timer->SimTimerId = kernel.Clock().AddTimer(when, [timer] { FireTimerLocked(timer); });
}

void FireTimerLocked(PKTIMER timer) {
    Kernel& kernel = Kernel::Get();
    // The id is cleared first so that KeCancelTimer or KeSetTimerEx on a fired one-shot timer sees
    // it as no longer pending.
    timer->SimTimerId = 0;
    timer->Header.SignalState = 1;
    km::WakeWaitersLocked(&timer->Header);
    // A periodic timer re-arms from its firing time: Period 10 fired at virtual time T fires next
    // at T plus 10 milliseconds. A one-shot timer stops being noted as active.
    if (timer->Period > 0)
        ArmTimerLocked(timer, kernel.Clock().NowLocked() + sim::Milliseconds(timer->Period));
    else
        kernel.NoteTimer(timer, false);
    // The DPC receives the current system time split into its low and high 32-bit halves as its
    // two system arguments.
    if (timer->Dpc != nullptr) {
        LARGE_INTEGER now;
        now.QuadPart = km::kSystemTimeAtBoot + kernel.Clock().NowLocked();
        timer->Dpc->SystemArgument1 = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(now.u.LowPart));
        timer->Dpc->SystemArgument2 = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(now.u.HighPart));
        kernel.QueueDpc(timer->Dpc, true);
    }
}

POBJECT_TYPE gThreadTypeValue = reinterpret_cast<POBJECT_TYPE>(0x7468); // a tag, never dereferenced
} // namespace

// ObReferenceObjectByHandle compares against this value to restrict a lookup to thread handles.
POBJECT_TYPE* PsThreadType = &gThreadTypeValue;

namespace km {

// Every dispatcher object goes through here, which sets the Initialized flag WaitObjects insists
// on and gives the object an empty wait list.
void InitializeHeader(DISPATCHER_HEADER* header, KOBJECTS type, LONG state) {
    header->Type = static_cast<UCHAR>(type);
    header->Initialized = 1;
    header->SignalState = state;
    InitializeListHead(&header->WaitListHead);
}

// Walks the waiters in list order under the scheduler lock. For objects other than mutexes the
// walk stops once the count is used up: a synchronization event reset by its first waiter wakes
// only that one, while a notification event left at 1 wakes them all. A woken thread's blocks stay
// linked until it unlinks them itself; its cleared waiting flag keeps later passes from satisfying
// it twice.
void WakeWaitersLocked(DISPATCHER_HEADER* header) {
    sim::Scheduler& clock = sim::Machine::Current().Clock();
    for (PLIST_ENTRY e = header->WaitListHead.Flink; e != &header->WaitListHead; e = e->Flink) {
        if (header->SignalState <= 0 && header->Type != MutantObject)
            break;
        KWAIT_BLOCK* block = CONTAINING_RECORD(e, KWAIT_BLOCK, WaitListEntry);
        PKTHREAD thread = block->Thread;
        if (!thread->waiting)
            continue;
        NTSTATUS status = TrySatisfyWaiter(thread);
        if (status == STATUS_PENDING)
            continue;
        thread->waitStatus = status;
        thread->waiting = false;
        clock.Wake(thread->sim);
    }
}

// Sets the state to 1 rather than adding to it, so setting an event that is already signalled
// changes nothing.
void SignalEventLocked(PRKEVENT event) {
    event->Header.SignalState = 1;
    WakeWaitersLocked(&event->Header);
}

// Builds the text used in failure reports and blocked-wait descriptions, adding a thread's name or
// a mutex owner's name when known.
std::string DescribeObject(const DISPATCHER_HEADER* h) {
    const char* kind = "object";
    switch (h->Type) {
    case EventNotificationObject: kind = "NotificationEvent"; break;
    case EventSynchronizationObject: kind = "SynchronizationEvent"; break;
    case MutantObject: kind = "Mutex"; break;
    case SemaphoreObject: kind = "Semaphore"; break;
    case ThreadObject: kind = "Thread"; break;
    case TimerNotificationObject: kind = "NotificationTimer"; break;
    case TimerSynchronizationObject: kind = "SynchronizationTimer"; break;
    }
    std::string text = std::string(kind) + " " + Hex(h);
    if (h->Type == ThreadObject) {
        auto* t = reinterpret_cast<const KTHREAD*>(h);
        if (t->sim != nullptr)
            text += " \"" + t->sim->Name() + "\"";
    }
    if (h->Type == MutantObject) {
        auto* m = reinterpret_cast<const KMUTANT*>(h);
        if (m->OwnerThread != nullptr && m->OwnerThread->sim != nullptr)
            text += " owned by \"" + m->OwnerThread->sim->Name() + "\"";
    }
    return text;
}

// A null time-out gives -1. Zero or negative is relative: now 1000 and -500 give 1500. A positive
// value is an absolute system time, rebased by kSystemTimeAtBoot and clamped to now when already
// past.
sim::VirtualTime DeadlineFromTimeout(const LARGE_INTEGER* timeout, sim::VirtualTime now) {
    if (timeout == nullptr)
        return -1;
    if (timeout->QuadPart <= 0)
        return now - timeout->QuadPart;
    sim::VirtualTime absolute = timeout->QuadPart - kSystemTimeAtBoot;
    return absolute < now ? now : absolute;
}

} // namespace km

// ---- IRQL ----
KIRQL KeGetCurrentIrql() { return tIrql; }

// Only raising is allowed here; a lower level fails the run. oldIrql receives the level to restore
// later.
void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql) {
    if (newIrql < tIrql)
        sim::Fail(kIrqlLowerInvalid, "KeRaiseIrql to " + std::to_string(newIrql) + " from " + std::to_string(tIrql));
    *oldIrql = tIrql;
    tIrql = newIrql;
}

// Lowering to a level above the current one fails the run.
void KeLowerIrql(KIRQL newIrql) {
    if (newIrql > tIrql)
        sim::Fail(kIrqlLowerInvalid, "KeLowerIrql to " + std::to_string(newIrql) + " from " + std::to_string(tIrql));
    tIrql = newIrql;
}

KIRQL KeRaiseIrqlToDpcLevel() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

// ---- spin locks ----
void KeInitializeSpinLock(PKSPIN_LOCK lock) { *lock = 0; }

// Raises before taking the lock; KeReleaseSpinLock undoes these in reverse order because
// ReleaseRaw insists on DISPATCH_LEVEL.
void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql) {
    KeRaiseIrql(DISPATCH_LEVEL, oldIrql);
    AcquireRaw(lock);
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock) {
    KIRQL old;
    KeAcquireSpinLock(lock, &old);
    return old;
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql) {
    ReleaseRaw(lock);
    KeLowerIrql(newIrql);
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
    RequireDispatch("KeAcquireSpinLockAtDpcLevel");
    AcquireRaw(lock);
}

// Leaves IRQL unchanged and still fails unless the caller is at DISPATCH_LEVEL.
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) { ReleaseRaw(lock); }

// The handle only records the lock and the IRQL to restore; the lock is taken exactly as by
// KeAcquireSpinLock, with no queue of waiters.
void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle) {
    handle->LockQueue.Lock = lock;
    handle->LockQueue.Next = nullptr;
    KeAcquireSpinLock(lock, &handle->OldIrql);
}

void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE handle) {
    KeReleaseSpinLock(handle->LockQueue.Lock, handle->OldIrql);
}

void KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle) {
    handle->LockQueue.Lock = lock;
    handle->LockQueue.Next = nullptr;
    KeAcquireSpinLockAtDpcLevel(lock);
}

void KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE handle) {
    ReleaseRaw(handle->LockQueue.Lock);
}

// ---- events ----
void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
    // Notification events stay signalled until reset; synchronization events reset when a waiter
    // takes them.
    km::InitializeHeader(&event->Header,
                         type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject,
                         state ? 1 : 0);
}

// Returns the state before the set; waiters are woken under the same lock.
LONG KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN) {
    std::lock_guard<std::mutex> guard(SchedLock());
    LONG previous = event->Header.SignalState;
    km::SignalEventLocked(event);
    return previous;
}

// Clears the state without touching waiters; threads already woken keep their satisfied wait.
LONG KeResetEvent(PRKEVENT event) {
    std::lock_guard<std::mutex> guard(SchedLock());
    LONG previous = event->Header.SignalState;
    event->Header.SignalState = 0;
    return previous;
}

void KeClearEvent(PRKEVENT event) { KeResetEvent(event); }

LONG KeReadStateEvent(PRKEVENT event) {
    std::lock_guard<std::mutex> guard(SchedLock());
    return event->Header.SignalState;
}

// ---- mutexes ----
void KeInitializeMutex(PRKMUTEX mutex, ULONG) {
    // A count of 1 marks the mutex free with no owner.
    km::InitializeHeader(&mutex->Header, MutantObject, 1);
    mutex->OwnerThread = nullptr;
    mutex->Abandoned = 0;
}

LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN) {
    PKTHREAD self = km::CurrentKThread();
    std::lock_guard<std::mutex> guard(SchedLock());
    // Fails when the caller is not the owner, or when the count shows the mutex is not held at
    // all.
    if (mutex->OwnerThread != self || mutex->Header.SignalState > 0)
        sim::Fail(sim::rule::kMutexNotOwner, "KeReleaseMutex on " + km::DescribeObject(&mutex->Header) +
                                                 " by a thread that does not own it");
    LONG previous = mutex->Header.SignalState;
    // Only the release that brings the count back to 1 frees the mutex: held twice (-1), the first
    // release gives 0 and keeps the owner, the second gives 1, clears the owner and wakes waiters.
    if (++mutex->Header.SignalState == 1) {
        mutex->OwnerThread = nullptr;
        km::WakeWaitersLocked(&mutex->Header);
    }
    return previous;
}

LONG KeReadStateMutex(PRKMUTEX mutex) {
    std::lock_guard<std::mutex> guard(SchedLock());
    return mutex->Header.SignalState;
}

// ---- semaphores ----
void KeInitializeSemaphore(PRKSEMAPHORE semaphore, LONG count, LONG limit) {
    // The limit is enforced only on release; the starting count is not checked against it.
    km::InitializeHeader(&semaphore->Header, SemaphoreObject, count);
    semaphore->Limit = limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE semaphore, KPRIORITY, LONG adjustment, BOOLEAN) {
    std::lock_guard<std::mutex> guard(SchedLock());
    LONG previous = semaphore->Header.SignalState;
    // The sum is widened to 64 bits so a large adjustment cannot wrap. Count 2, limit 3 and
    // adjustment 2 give 4, over the limit, and fail the run.
    if (adjustment <= 0 || static_cast<LONGLONG>(previous) + adjustment > semaphore->Limit)
        sim::Fail(sim::rule::kSemaphoreLimit,
                  "KeReleaseSemaphore by " + std::to_string(adjustment) + " on a count of " +
                      std::to_string(previous) + " with limit " + std::to_string(semaphore->Limit));
    semaphore->Header.SignalState += adjustment;
    km::WakeWaitersLocked(&semaphore->Header);
    return previous;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE semaphore) {
    std::lock_guard<std::mutex> guard(SchedLock());
    return semaphore->Header.SignalState;
}

// ---- waits ----
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout) {
    // One object is a WaitAny of one, so success is STATUS_WAIT_0.
    PVOID objects[1] = {object};
    return WaitObjects(1, objects, WaitAny, timeout, nullptr, "KeWaitForSingleObject");
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType, KWAIT_REASON,
                                  KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout, PKWAIT_BLOCK blocks) {
    return WaitObjects(count, objects, waitType, timeout, blocks, "KeWaitForMultipleObjects");
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
    CheckCanBlock("KeDelayExecutionThread");
    sim::Scheduler& clock = Clock();
    // Called for its effect: it fails the run for a thread the machine does not know, and
    // otherwise gives the thread its KTHREAD.
    km::CurrentKThread();
    std::unique_lock<std::mutex> held(clock.Lock());
    sim::VirtualTime deadline = km::DeadlineFromTimeout(interval, clock.NowLocked());
    // A null interval gives deadline -1 and is rejected; a zero interval blocks until the current
    // virtual time.
    if (deadline < 0)
        sim::Fail(sim::rule::kInvalidCall, "KeDelayExecutionThread without an interval");
    clock.Block(held, deadline, "KeDelayExecutionThread");
    return STATUS_SUCCESS;
}

void KeStallExecutionProcessor(ULONG) {
    // Busy-waiting takes no virtual time: the work between two deadlines is instantaneous.
}

// ---- DPCs ----
void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
    dpc->Type = 0x13;
    dpc->Importance = MediumImportance;
    dpc->DeferredRoutine = routine;
    dpc->DeferredContext = context;
    // A null DpcData is how KeInsertQueueDpc tells a DPC that is not queued.
    dpc->DpcData = nullptr;
    dpc->DpcListEntry.Flink = dpc->DpcListEntry.Blink = nullptr;
}

BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID argument1, PVOID argument2) {
    Kernel& kernel = Kernel::Get(); // before the lock: the first call starts the DPC thread
    std::lock_guard<std::mutex> guard(SchedLock());
    // Already queued: the call answers FALSE and keeps the arguments of the earlier insert.
    if (dpc->DpcData != nullptr)
        return FALSE;
    dpc->SystemArgument1 = argument1;
    dpc->SystemArgument2 = argument2;
    return kernel.QueueDpc(dpc, true) ? TRUE : FALSE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC dpc) { return Kernel::Get().RemoveDpc(dpc) ? TRUE : FALSE; }

void KeFlushQueuedDpcs() {
    // Flushing may wait for DPCs to run, so it is barred at DISPATCH_LEVEL and above.
    CheckCanBlock("KeFlushQueuedDpcs");
    Kernel::Get().FlushDpcs();
}

void KeSetImportanceDpc(PRKDPC dpc, int importance) { dpc->Importance = static_cast<UCHAR>(importance); }

// ---- timers ----
void KeInitializeTimer(PKTIMER timer) { KeInitializeTimerEx(timer, NotificationTimer); }

void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type) {
    km::InitializeHeader(&timer->Header,
                         type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject, 0);
    timer->DueTime = 0;
    // Period 0 means one-shot.
    timer->Period = 0;
    timer->Dpc = nullptr;
    timer->SimTimerId = 0;
}

BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc) { return KeSetTimerEx(timer, dueTime, 0, dpc); }

BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG periodMs, PKDPC dpc) {
    Kernel& kernel = Kernel::Get();
    std::lock_guard<std::mutex> guard(kernel.Clock().Lock());
    // A pending timer is cancelled and replaced, and the return value tells whether it was
    // pending; the state is cleared so the timer is unsignalled until the new due time.
    BOOLEAN wasSet = timer->SimTimerId != 0;
    if (wasSet)
        kernel.Clock().CancelTimer(timer->SimTimerId);
    timer->Header.SignalState = 0;
    timer->Period = periodMs;
    timer->Dpc = dpc;
    kernel.NoteTimer(timer, true);
    // dueTime follows DeadlineFromTimeout: negative is relative, positive an absolute system time.
    ArmTimerLocked(timer, km::DeadlineFromTimeout(&dueTime, kernel.Clock().NowLocked()));
    return wasSet;
}

BOOLEAN KeCancelTimer(PKTIMER timer) {
    Kernel& kernel = Kernel::Get();
    std::lock_guard<std::mutex> guard(kernel.Clock().Lock());
    // Cancelling a timer that already fired or was never set answers FALSE; the signal state is
    // left as it is in either case.
    if (timer->SimTimerId == 0)
        return FALSE;
    kernel.Clock().CancelTimer(timer->SimTimerId);
    timer->SimTimerId = 0;
    kernel.NoteTimer(timer, false);
    return TRUE;
}

BOOLEAN KeReadStateTimer(PKTIMER timer) {
    std::lock_guard<std::mutex> guard(SchedLock());
    return timer->Header.SignalState > 0;
}

// ---- time ----
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency) {
    // The counter is the scheduler's virtual time, counted at kTicksPerSecond per second.
    if (frequency != nullptr)
        frequency->QuadPart = sim::kTicksPerSecond;
    LARGE_INTEGER value;
    value.QuadPart = Kernel::Get().Clock().Now();
    return value;
}

void KeQuerySystemTime(PLARGE_INTEGER currentTime) {
    // System time is the fixed boot time plus elapsed virtual time, the same sum timer DPCs
    // receive.
    currentTime->QuadPart = km::kSystemTimeAtBoot + Kernel::Get().Clock().Now();
}

void KeQuerySystemTimePrecise(PLARGE_INTEGER currentTime) { KeQuerySystemTime(currentTime); }

ULONGLONG KeQueryInterruptTime() { return static_cast<ULONGLONG>(Kernel::Get().Clock().Now()); }

ULONG KeQueryTimeIncrement() { return 156250; }

// ---- threads ----
namespace km {
namespace {
// Numbers system threads for their scheduler names, starting at 1.
std::atomic<int> gThreadSerial{0};
} // namespace

PKTHREAD CurrentKThread() {
    sim::SimThread* simThread = sim::Scheduler::Current();
    if (simThread == nullptr)
        sim::Fail(sim::rule::kNotSimThread, "a kernel call from a thread the machine does not know");
    // Threads spawned by PsCreateSystemThread have their KTHREAD linked at spawn; any other
    // machine thread gets one adopted on its first kernel call.
    auto* thread = static_cast<PKTHREAD>(simThread->platformData);
    return thread != nullptr ? thread : Kernel::Get().AdoptThread(simThread);
}
} // namespace km

NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG, POBJECT_ATTRIBUTES, HANDLE, PCLIENT_ID clientId,
                              PKSTART_ROUTINE startRoutine, PVOID context) {
    Kernel& kernel = Kernel::Get();
    // Lifetime: RegisterObject gets the deleter, the handle's close action drops one reference,
    // and the running thread holds another until it ends.
    auto* thread = new KTHREAD;
    km::InitializeHeader(&thread->Header, ThreadObject, 0);
    thread->systemThread = true;
    kernel.RegisterObject(thread, [thread] { delete thread; });
    *threadHandle = kernel.InsertHandle(km::HandleKind::Thread, thread,
                                        [thread] { Kernel::Get().DereferenceObject(thread); });
    if (clientId != nullptr) {
        clientId->UniqueProcess = nullptr;
        clientId->UniqueThread = thread;
    }
    // The running thread holds a reference of its own, dropped when it ends.
    kernel.ReferenceObject(thread);
    // Paired with the -1 in the exit action below.
    kernel.NoteGuestThread(+1);
    std::string name = "system thread " + std::to_string(++km::gThreadSerial);
    kernel.Clock().Spawn(
        name, sim::ThreadKind::Guest, [startRoutine, context] { startRoutine(context); },
        [thread](sim::SimThread* simThread) {
            // Links the scheduler thread and the KTHREAD both ways so CurrentKThread finds it from
            // inside the new thread.
            thread->sim = simThread;
            simThread->platformData = thread;
            simThread->onExitLocked = [thread] {
                // On exit the thread object becomes signalled and stays so, since AcquireFor
                // leaves thread objects unchanged; every waiter on it is released.
                thread->Header.SignalState = 1;
                km::WakeWaitersLocked(&thread->Header);
                Kernel& k = Kernel::Get();
                k.NoteGuestThread(-1);
                k.DereferenceObject(thread);
            };
        });
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS) {
    PKTHREAD self = km::CurrentKThread();
    // Only a thread created by PsCreateSystemThread may end itself here, and only at
    // PASSIVE_LEVEL.
    if (!self->systemThread)
        sim::Fail(sim::rule::kInvalidCall, "PsTerminateSystemThread outside a system thread");
    if (tIrql != PASSIVE_LEVEL)
        sim::Fail(sim::rule::kIrqlWait, "PsTerminateSystemThread at IRQL " + std::to_string(tIrql));
    sim::Scheduler::ExitCurrentThread();
}

PKTHREAD KeGetCurrentThread() { return km::CurrentKThread(); }
PETHREAD PsGetCurrentThread() { return km::CurrentKThread(); }

KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority) {
    // Only records the value and returns the previous one.
    KPRIORITY old = thread->priority;
    thread->priority = priority;
    return old;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD thread) { return thread->priority; }

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, POBJECT_TYPE objectType, KPROCESSOR_MODE,
                                   PVOID* object, POBJECT_HANDLE_INFORMATION) {
    Kernel& kernel = Kernel::Get();
    // With the thread type only thread handles match; any other type, null included, looks among
    // handles of every kind.
    void* found = objectType == *PsThreadType ? kernel.LookupHandle(handle, km::HandleKind::Thread)
                                              : kernel.LookupAnyHandle(handle);
    // An unknown handle answers STATUS_INVALID_HANDLE; a handle whose target is not a registered
    // object answers STATUS_OBJECT_TYPE_MISMATCH. On success the caller owns one reference and
    // drops it with ObDereferenceObject.
    if (found == nullptr || !kernel.IsObject(found))
        return found == nullptr ? STATUS_INVALID_HANDLE : STATUS_OBJECT_TYPE_MISMATCH;
    kernel.ReferenceObject(found);
    *object = found;
    return STATUS_SUCCESS;
}

LONG_PTR ObReferenceObject(PVOID object) { return Kernel::Get().ReferenceObject(object); }
LONG_PTR ObDereferenceObject(PVOID object) { return Kernel::Get().DereferenceObject(object); }

NTSTATUS ZwClose(HANDLE handle) { return Kernel::Get().CloseHandle(handle); }

// ---- interlocked lists ----
PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock) {
    // Returns the entry that was first before the insert, or null when the list was empty; the
    // spin lock raises to DISPATCH_LEVEL while it is held.
    KIRQL old;
    KeAcquireSpinLock(lock, &old);
    PLIST_ENTRY first = IsListEmpty(head) ? nullptr : head->Flink;
    InsertHeadList(head, entry);
    KeReleaseSpinLock(lock, old);
    return first;
}

// Returns the entry that was last before the insert, or null when the list was empty.
PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock) {
    KIRQL old;
    KeAcquireSpinLock(lock, &old);
    PLIST_ENTRY last = IsListEmpty(head) ? nullptr : head->Blink;
    InsertTailList(head, entry);
    KeReleaseSpinLock(lock, old);
    return last;
}

// Returns the removed entry, or null for an empty list.
PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY head, PKSPIN_LOCK lock) {
    KIRQL old;
    KeAcquireSpinLock(lock, &old);
    PLIST_ENTRY entry = IsListEmpty(head) ? nullptr : RemoveHeadList(head);
    KeReleaseSpinLock(lock, old);
    return entry;
}
