// The kernel's per-machine state and the platform-internal services the kernel's source files
// share: the object and handle tables, the resource tracker behind the unload checks, the DPC
// thread and the delayed work queue. Not a Windows header: deliverables never include it.
#pragma once

#include "wdm.h"

#include "sim/core/scheduler.h"
#include "sim/core/verifier.h"
#include "sim/machine/machine.h"

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace km {

// What the unload check counts, besides pool.
enum class Resource { Irp, WorkItem, Mdl, Lookaside, Handle };
const char* ResourceName(Resource r);

enum class HandleKind { Thread, Key, File, Other };

class Kernel : public sim::MachineExtension {
public:
    explicit Kernel(sim::Machine& machine);
    ~Kernel() override;

    // The live machine's kernel, created on first use.
    static Kernel& Get();

    sim::Machine& Machine() { return machine_; }
    sim::Scheduler& Clock() { return machine_.Clock(); }

    // Handles of the kernel handle table. `close` runs when the handle is closed.
    HANDLE InsertHandle(HandleKind kind, void* object, std::function<void()> close);
    void* LookupHandle(HANDLE handle, HandleKind kind); // null when absent or of another kind
    void* LookupAnyHandle(HANDLE handle);
    size_t OpenHandles(HandleKind kind);
    NTSTATUS CloseHandle(HANDLE handle);

    // Reference-counted kernel objects (threads, file objects). `destroy` runs at the last
    // dereference.
    void RegisterObject(void* object, std::function<void()> destroy);
    LONG_PTR ReferenceObject(void* object);
    LONG_PTR DereferenceObject(void* object);
    bool IsObject(void* object);

    // Resources whose leak the unload check reports.
    void Track(Resource kind, const void* p, std::string what);
    bool Untrack(Resource kind, const void* p);
    size_t Outstanding(Resource kind);

    // Pool blocks.
    void TrackPool(const void* p, ULONG tag, POOL_TYPE type, SIZE_T bytes);
    // Fails the run on an unknown block or a wrong tag; returns the block's size.
    SIZE_T UntrackPool(const void* p, ULONG tag);
    std::string DescribePool(); // outstanding blocks by tag, "" when none
    size_t PoolBlocks();

    // Work on the delayed work queue (a PASSIVE_LEVEL service thread).
    void QueueWork(std::function<void()> work);
    // Queues a DPC for the DPC thread (scheduler lock held by the caller when `locked`).
    bool QueueDpc(PKDPC dpc, bool locked);
    bool RemoveDpc(PKDPC dpc);
    void FlushDpcs();
    size_t QueuedDpcs();

    // Checks what a driver must have given back when it unloads; fails the run otherwise.
    void CheckUnload(const std::string& driverName);

    // A kernel thread object for a sim thread the kernel did not start (DPC thread, test thread).
    PKTHREAD AdoptThread(sim::SimThread* thread);

    // Pool allocations that the next allocations should fail (fault injection): the predicate
    // sees the tag and size and answers true to fail that allocation.
    void SetPoolFailure(std::function<bool(ULONG tag, SIZE_T bytes)> shouldFail);
    bool ShouldFailPool(ULONG tag, SIZE_T bytes);

    // The page priority of the last MDL mapping (drivers choose it by Windows version).
    ULONG lastMappingPriority = 0;

    // Guest threads still running (system threads of the driver).
    size_t LiveGuestThreads();
    void NoteGuestThread(int delta);

    // Timers set and not yet expired or cancelled.
    void NoteTimer(PKTIMER timer, bool set);

private:
    void StartServiceThreads();
    void DpcLoop();
    void WorkLoop();

    sim::Machine& machine_;
    std::mutex tablesLock_;
    std::map<HANDLE, std::tuple<HandleKind, void*, std::function<void()>>> handles_;
    uintptr_t nextHandle_ = 0x1000;
    struct ObjectRecord {
        LONG_PTR refs;
        std::function<void()> destroy;
    };
    std::map<void*, ObjectRecord> objects_;
    std::map<Resource, std::map<const void*, std::string>> tracked_;
    struct PoolBlock {
        ULONG tag;
        POOL_TYPE type;
        SIZE_T bytes;
    };
    std::map<const void*, PoolBlock> pool_;
    std::map<PKTIMER, bool> timers_;
    int liveGuestThreads_ = 0;
    std::vector<KTHREAD*> adopted_;
    std::function<bool(ULONG, SIZE_T)> poolFailure_;

    // DPC queue and work queue: guarded by the scheduler lock.
    LIST_ENTRY dpcQueue_;
    KEVENT dpcReady_;
    KEVENT dpcIdle_;
    std::deque<std::function<void()>> work_;
    KEVENT workReady_;
    bool stopping_ = false;
    sim::SimThread* dpcThread_ = nullptr;
    sim::SimThread* workThread_ = nullptr;
    bool dpcRunning_ = false;
};

// Lock-held forms of the dispatcher operations, for the clock's callbacks and the kernel's own use.
void SignalEventLocked(PRKEVENT event);
void WakeWaitersLocked(DISPATCHER_HEADER* header);

// The pool type and tag as a printable string.
std::string TagText(ULONG tag);

} // namespace km
