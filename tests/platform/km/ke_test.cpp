// Kernel dispatcher objects, waits, timers, DPCs, system threads, spin locks and IRQL, with the
// verifier checks that guard them.
#include <wdm.h>

#include "kernel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Every test gets a fresh simulated machine. The guard is declared after the machine because
// members are built in declaration order and the guard needs machine.Clock(); it registers the
// test's thread on that clock under the name "test".
struct KernelFixture : testing::Test {
    sim::Machine machine;
    sim::ThreadGuard guard{machine.Clock(), "test"};

    sim::VirtualTime Now() { return machine.Clock().Now(); }
    // A negative QuadPart is how the kernel wait and timer calls tell a relative interval from an
    // absolute time, so negating a duration makes it a relative timeout;
    // Relative(sim::Seconds(10)) holds -sim::Seconds(10).
    static LARGE_INTEGER Relative(sim::VirtualTime t) {
        LARGE_INTEGER v;
        v.QuadPart = -t;
        return v;
    }
};

using Ke = KernelFixture;
using KeDeathTest = KernelFixture;

// Runs `body` on a system thread and waits for it to end.
template <class F> void OnSystemThread(F body) {
    // The start routine takes a single PVOID, so the callable is boxed and the box's address is
    // passed. The box lives on this frame, which is only valid because the function waits below
    // for the thread to end before returning.
    struct Box {
        F f;
    } box{body};
    HANDLE h;
    // The start routine lambda captures nothing, so it converts to the plain function pointer
    // PsCreateSystemThread expects.
    ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                   [](PVOID c) { static_cast<Box*>(c)->f(); }, &box),
              STATUS_SUCCESS);
    // The handle is turned into a referenced thread object so the handle can be closed at once
    // while the object stays valid for the wait.
    PVOID thread;
    ASSERT_EQ(ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    ZwClose(h);
    // With no timeout this returns only once the thread has ended, because the thread object
    // becomes signalled when its thread ends.
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
}

// The clock starts at zero and a timed wait moves it exactly to the deadline, so after the 10
// second wait Now() reads exactly sim::Seconds(10).
TEST_F(Ke, TimedWaitsReturnTimeoutAtTheirDeadline) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER tenSeconds = Relative(sim::Seconds(10));
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &tenSeconds), STATUS_TIMEOUT);
    EXPECT_EQ(Now(), sim::Seconds(10));
    // A zero timeout only polls: it reports STATUS_TIMEOUT without moving the clock, which is why
    // the next check still reads 10 seconds.
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    EXPECT_EQ(Now(), sim::Seconds(10));
    LARGE_INTEGER delay = Relative(sim::Milliseconds(7));
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    EXPECT_EQ(Now(), sim::Seconds(10) + sim::Milliseconds(7));
}

// Runs the same three-waiter scenario once per event type and compares how many waiters each type
// releases.
TEST_F(Ke, NotificationEventReleasesAllWaitersSynchronizationEventOne) {
    struct Case {
        EVENT_TYPE type;
        int expectedWoken;
    };
    for (Case c : {Case{NotificationEvent, 3}, Case{SynchronizationEvent, 1}}) {
        KEVENT event, go;
        KeInitializeEvent(&event, c.type, FALSE);
        KeInitializeEvent(&go, NotificationEvent, FALSE);
        // The Ctx is shared by all three threads, so the counter is only ever changed with
        // InterlockedIncrement.
        LONG woken = 0;
        struct Ctx {
            KEVENT* event;
            LONG* woken;
        } ctx{&event, &woken};
        HANDLE handles[3];
        PVOID threads[3];
        for (int i = 0; i < 3; ++i) {
            PsCreateSystemThread(&handles[i], THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                 [](PVOID p) {
                                     auto* x = static_cast<Ctx*>(p);
                                     LARGE_INTEGER t;
                                     // Each waiter gives up after 100 ms. With a synchronization
                                     // event only one wait succeeds; the other two time out
                                     // without counting, which gives the expected 1.
                                     t.QuadPart = -sim::Milliseconds(100);
                                     if (KeWaitForSingleObject(x->event, Executive, KernelMode, FALSE, &t) == STATUS_SUCCESS)
                                         InterlockedIncrement(x->woken);
                                 },
                                 &ctx);
            ObReferenceObjectByHandle(handles[i], THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &threads[i], nullptr);
            ZwClose(handles[i]);
        }
        // The 1 ms delay lets all three threads reach their wait before the event is set.
        LARGE_INTEGER settle = Relative(sim::Milliseconds(1));
        KeDelayExecutionThread(KernelMode, FALSE, &settle);
        KeSetEvent(&event, 0, FALSE);
        // WaitAll on the three thread objects returns once every thread has ended, that is, after
        // each wait has either succeeded or hit its 100 ms timeout.
        EXPECT_EQ(KeWaitForMultipleObjects(3, threads, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr),
                  STATUS_SUCCESS);
        for (PVOID t : threads)
            ObDereferenceObject(t);
        EXPECT_EQ(woken, c.expectedWoken) << "event type " << c.type;
        // A notification event stays signalled after releasing its waiters (state 1), while a
        // synchronization event is consumed by the one waiter it releases (state 0).
        EXPECT_EQ(KeReadStateEvent(&event), c.type == NotificationEvent ? 1 : 0);
    }
}

// Notification events stay signalled after a satisfied wait, so the same set events answer
// repeated waits. With events 1 and 2 set, WaitAny answers index 1; after 1 is reset it answers 2;
// with none set, both WaitAny and WaitAll time out after 2 ms.
TEST_F(Ke, WaitAnyAnswersTheLowestSignalledIndex) {
    KEVENT events[3];
    PVOID objects[3];
    for (int i = 0; i < 3; ++i) {
        KeInitializeEvent(&events[i], NotificationEvent, FALSE);
        objects[i] = &events[i];
    }
    KeSetEvent(&events[2], 0, FALSE);
    KeSetEvent(&events[1], 0, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
              STATUS_WAIT_1);
    KeResetEvent(&events[1]);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
              STATUS_WAIT_2);
    KeResetEvent(&events[2]);
    LARGE_INTEGER t = Relative(sim::Milliseconds(2));
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &t, nullptr), STATUS_TIMEOUT);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, &t, nullptr), STATUS_TIMEOUT);
}

// The owning thread acquires twice without blocking, and the mutex only becomes free after two
// releases. other starts as STATUS_PENDING so a thread that never stored a result fails both
// checks.
TEST_F(Ke, MutexIsRecursiveForItsOwnerAndBlocksOthers) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    NTSTATUS other = STATUS_PENDING;
    OnSystemThread([&] {
        LARGE_INTEGER t;
        t.QuadPart = -sim::Milliseconds(5);
        other = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &t);
    });
    EXPECT_EQ(other, STATUS_TIMEOUT);
    KeReleaseMutex(&mutex, FALSE);
    // One of the two acquisitions is still outstanding, so the mutex reads 0 (held); after the
    // second release it reads 1 (free).
    EXPECT_EQ(KeReadStateMutex(&mutex), 0);
    KeReleaseMutex(&mutex, FALSE);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
    OnSystemThread([&] {
        other = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
        KeReleaseMutex(&mutex, FALSE);
    });
    EXPECT_EQ(other, STATUS_SUCCESS);
}

// The semaphore starts at count 2 with limit 2. Two waits take it to 0 and the third times out
// after 1 ms. KeReleaseSemaphore returns the previous count, 0, and the adjustment of 2 brings it
// back to 2.
TEST_F(Ke, SemaphoreCountsDownAndBlocksAtZero) {
    KSEMAPHORE sem;
    KeInitializeSemaphore(&sem, 2, 2);
    LARGE_INTEGER t = Relative(sim::Milliseconds(1));
    EXPECT_EQ(KeWaitForSingleObject(&sem, Executive, KernelMode, FALSE, &t), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&sem, Executive, KernelMode, FALSE, &t), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&sem, Executive, KernelMode, FALSE, &t), STATUS_TIMEOUT);
    EXPECT_EQ(KeReleaseSemaphore(&sem, 0, 2, FALSE), 0);
    EXPECT_EQ(KeReadStateSemaphore(&sem), 2);
}

// The initial values cannot come from a real run, so a DPC that never ran fails the IRQL and time
// checks instead of passing by accident.
struct DpcRecord {
    KIRQL irql = 0xFF;
    sim::VirtualTime at = -1;
    int runs = 0;
    KEVENT done;
};

// Records the IRQL and virtual time the DPC ran at and counts runs, then sets done so the test
// thread can wait for the DPC instead of polling.
void RecordDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* r = static_cast<DpcRecord*>(context);
    r->irql = KeGetCurrentIrql();
    r->at = sim::Machine::Current().Clock().Now();
    ++r->runs;
    KeSetEvent(&r->done, 0, FALSE);
}

// Holds the DPC thread inside a DPC until released, so what is queued behind it stays queued.
struct BlockingDpc {
    KDPC dpc;
    // The flags are atomics because the DPC thread writes entered and reads release while the test
    // thread does the reverse; Run spins with yield until the test sets release.
    std::atomic<bool> entered{false}, release{false};
    static void Run(PKDPC, PVOID context, PVOID, PVOID) {
        auto* self = static_cast<BlockingDpc*>(context);
        self->entered = true;
        while (!self->release)
            std::this_thread::yield();
    }
};

TEST_F(Ke, DpcRunsOnTheDpcThreadAtDispatchLevelAndQueuesOnce) {
    BlockingDpc blocker;
    KeInitializeDpc(&blocker.dpc, BlockingDpc::Run, &blocker);
    DpcRecord record;
    KeInitializeEvent(&record.done, SynchronizationEvent, FALSE);
    KDPC dpc;
    KeInitializeDpc(&dpc, RecordDpc, &record);
    // The blocker is queued first, so the DPC thread stays inside it and the recording DPC cannot
    // run until release is set.
    ASSERT_TRUE(KeInsertQueueDpc(&blocker.dpc, nullptr, nullptr));
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    // Inserting a DPC that is already queued returns FALSE and does not queue it a second time,
    // which the single run counted below confirms.
    EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr)); // still queued behind the blocker
    EXPECT_EQ(record.runs, 0);                               // never run inline
    blocker.release = true;
    KeWaitForSingleObject(&record.done, Executive, KernelMode, FALSE, nullptr);
    // done is set inside RecordDpc before it returns; flushing makes sure the DPC has fully
    // finished before its record and the stack KDPC are inspected.
    KeFlushQueuedDpcs();
    EXPECT_EQ(record.runs, 1);
    EXPECT_EQ(record.irql, DISPATCH_LEVEL);
    EXPECT_TRUE(blocker.entered);
}

TEST_F(Ke, TimersSignalAndQueueTheirDpcOnTime) {
    DpcRecord record;
    KeInitializeEvent(&record.done, SynchronizationEvent, FALSE);
    KDPC dpc;
    KeInitializeDpc(&dpc, RecordDpc, &record);
    KTIMER timer;
    KeInitializeTimerEx(&timer, NotificationTimer);
    LARGE_INTEGER due = Relative(sim::Milliseconds(20));
    // KeSetTimer returns FALSE because the timer was not already set. The timer itself is
    // signalled at the 20 ms deadline, and its DPC runs at that same virtual time.
    EXPECT_FALSE(KeSetTimer(&timer, due, &dpc));
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(Now(), sim::Milliseconds(20));
    KeWaitForSingleObject(&record.done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(record.at, sim::Milliseconds(20));

    // Periodic: three expiries a millisecond apart, then cancelled.
    LARGE_INTEGER first = Relative(sim::Milliseconds(1));
    // The period is 1 ms. done is a synchronization event, so each of the three waits consumes one
    // expiry's signal; runs is then 4, the one-shot expiry plus three periodic ones.
    KeSetTimerEx(&timer, first, 1, &dpc);
    for (int i = 0; i < 3; ++i)
        KeWaitForSingleObject(&record.done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(record.runs, 4);
    // The periodic timer is still set, so the first cancel returns TRUE and the second FALSE. The
    // flush then keeps any already queued DPC from touching record after this frame is gone.
    EXPECT_TRUE(KeCancelTimer(&timer));
    EXPECT_FALSE(KeCancelTimer(&timer));
    KeFlushQueuedDpcs();
}

// PsTerminateSystemThread ends the thread from inside the body, so the assignment after it never
// runs, yet OnSystemThread's wait still returns because the thread object is signalled.
TEST_F(Ke, SystemThreadObjectIsSignalledWhenTheThreadEnds) {
    bool ranToTheEnd = false;
    OnSystemThread([&] {
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        PsTerminateSystemThread(STATUS_SUCCESS);
        ranToTheEnd = true;
    });
    EXPECT_FALSE(ranToTheEnd);
    EXPECT_EQ(km::Kernel::Get().LiveGuestThreads(), 0u);
}

// Acquiring a spin lock raises to DISPATCH_LEVEL and hands back the previous PASSIVE_LEVEL, which
// the release restores. The in-stack queued form keeps the old IRQL in the handle instead.
TEST_F(Ke, SpinLocksRaiseToDispatchAndRestore) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    KeReleaseSpinLock(&lock, old);
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&lock, &handle);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseInStackQueuedSpinLock(&handle);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(Ke, PoolTracksTagsAndTheVersionCheckFollowsTheMachine) {
    // DescribePool lists blocks and bytes per tag, with the tag's characters in the reverse order
    // of the multi-character literal, as the expected text shows.
    PVOID p = ExAllocatePoolWithTag(NonPagedPoolNx, 64, 'ABSU');
    ASSERT_NE(p, nullptr);
    EXPECT_NE(km::Kernel::Get().DescribePool().find("'USBA': 1 block(s), 64 bytes"), std::string::npos);
    ExFreePoolWithTag(p, 'ABSU');
    EXPECT_EQ(km::Kernel::Get().PoolBlocks(), 0u);
    // The DDI version check compares against the machine's ntddiVersion setting, so lowering that
    // setting to NTDDI_WIN7 makes NTDDI_WIN8 unavailable.
    EXPECT_TRUE(RtlIsNtDdiVersionAvailable(NTDDI_WIN8));
    machine.MutableSettings().ntddiVersion = NTDDI_WIN7;
    EXPECT_FALSE(RtlIsNtDdiVersionAvailable(NTDDI_WIN8));
}

TEST_F(Ke, LookasideEntriesComeFromTaggedPool) {
    LOOKASIDE_LIST_EX list;
    // Entries are 32 bytes and come from pool under the list's tag, so an allocated entry appears
    // in the pool description.
    ExInitializeLookasideListEx(&list, nullptr, nullptr, NonPagedPoolNx, 0, 32, 'tseT', 0);
    PVOID a = ExAllocateFromLookasideListEx(&list);
    EXPECT_NE(km::Kernel::Get().DescribePool().find("'Test'"), std::string::npos);
    ExFreeToLookasideListEx(&list, a);
    ExDeleteLookasideListEx(&list);
    // The entry is freed and the list deleted before this check, so it finds nothing left; the
    // unload death tests below show what happens otherwise.
    km::Kernel::Get().CheckUnload("test");
}

// ---- verifier ----
TEST_F(KeDeathTest, WaitAtDispatchLevelFails) {
    // Each death block runs in a child process, and the verifier stops it with the named check,
    // which must match the child's output. Holding a spin lock puts the thread at DISPATCH_LEVEL,
    // where waiting with no timeout is rejected.
    EXPECT_DEATH(
        {
            KEVENT e;
            KeInitializeEvent(&e, NotificationEvent, FALSE);
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
        },
        "IRQL_WAIT_AT_DISPATCH");
}

// Releasing a lock that was never acquired is reported as SPINLOCK_RELEASE_NOT_HELD. Acquiring
// with the DPC-level variant while still at PASSIVE_LEVEL is expected to report
// SPINLOCK_RELEASE_WRONG_IRQL.
TEST_F(KeDeathTest, SpinLockMisuseFails) {
    EXPECT_DEATH(
        {
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
        },
        "SPINLOCK_RELEASE_NOT_HELD");
    EXPECT_DEATH(
        {
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            KeAcquireSpinLockAtDpcLevel(&lock);
        },
        "SPINLOCK_RELEASE_WRONG_IRQL");
}

TEST_F(KeDeathTest, MutexReleasedByANonOwnerFails) {
    // This thread never acquired the mutex, so its release is rejected.
    EXPECT_DEATH(
        {
            KMUTEX m;
            KeInitializeMutex(&m, 0);
            KeReleaseMutex(&m, FALSE);
        },
        "MUTEX_RELEASE_NOT_OWNER");
}

TEST_F(KeDeathTest, SemaphoreOverItsLimitFails) {
    // Count 1 already equals the limit 1, so releasing by 1 more is rejected.
    EXPECT_DEATH(
        {
            KSEMAPHORE s;
            KeInitializeSemaphore(&s, 1, 1);
            KeReleaseSemaphore(&s, 0, 1, FALSE);
        },
        "SEMAPHORE_LIMIT_EXCEEDED");
}

TEST_F(KeDeathTest, PoolMisuseFails) {
    // The blocks cover freeing under a different tag, freeing the same block twice, and allocating
    // pageable pool after raising to DISPATCH_LEVEL.
    EXPECT_DEATH(
        {
            PVOID p = ExAllocatePoolWithTag(NonPagedPoolNx, 8, 'ABSU');
            ExFreePoolWithTag(p, 'rCcP');
        },
        "POOL_FREE_WRONG_TAG");
    EXPECT_DEATH(
        {
            PVOID p = ExAllocatePoolWithTag(NonPagedPoolNx, 8, 'ABSU');
            ExFreePoolWithTag(p, 'ABSU');
            ExFreePoolWithTag(p, 'ABSU');
        },
        "POOL_DOUBLE_FREE");
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            ExAllocatePoolWithTag(PagedPool, 8, 'ABSU');
        },
        "IRQL_PAGEABLE_POOL_AT_DISPATCH");
}

TEST_F(KeDeathTest, UnloadCheckReportsWhatWasLeft) {
    // The leak report names the tag and the block count. The lookaside list and timer are static
    // so they stay valid while the kernel still refers to them at the check.
    EXPECT_DEATH(
        {
            ExAllocatePoolWithTag(NonPagedPoolNx, 8, 'ABSU');
            km::Kernel::Get().CheckUnload("leaky");
        },
        "POOL_LEAK_AT_UNLOAD.*'USBA': 1 block");
    EXPECT_DEATH(
        {
            static LOOKASIDE_LIST_EX list;
            ExInitializeLookasideListEx(&list, nullptr, nullptr, NonPagedPoolNx, 0, 32, 'ABSU', 0);
            km::Kernel::Get().CheckUnload("leaky");
        },
        "LOOKASIDE_LEAK_AT_UNLOAD");
    EXPECT_DEATH(
        {
            static KTIMER timer;
            KeInitializeTimer(&timer);
            LARGE_INTEGER due;
            due.QuadPart = -sim::Seconds(1);
            KeSetTimer(&timer, due, nullptr);
            km::Kernel::Get().CheckUnload("leaky");
        },
        "TIMER_SET_AT_UNLOAD");
}

TEST_F(KeDeathTest, ThreadStillRunningAtUnloadFails) {
    // The thread waits forever on a never-set event, so it is still running when the unload check
    // runs. The event is static because the captureless lambda can only reach it that way.
    EXPECT_DEATH(
        {
            static KEVENT never;
            KeInitializeEvent(&never, NotificationEvent, FALSE);
            HANDLE h;
            PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                 [](PVOID) { KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr); },
                                 nullptr);
            ZwClose(h);
            km::Kernel::Get().CheckUnload("leaky");
        },
        "THREAD_RUNNING_AT_UNLOAD");
}

} // namespace
