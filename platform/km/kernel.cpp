// The kernel's per-machine state: object and handle tables, the resource tracker behind the
// unload checks, the DPC thread and the delayed work queue.
#include "ke_internal.h"

#include <sstream>

namespace km {
namespace {
// Serializes first-use creation in Get, so two threads that both miss the unlocked lookup cannot
// each add a Kernel to the same machine.
std::mutex gCreateLock;
}

// Gives the noun used in CheckUnload's leak messages. A value outside the listed cases falls
// through to the generic "resource".
const char* ResourceName(Resource r) {
    switch (r) {
    case Resource::Irp: return "IRP";
    case Resource::WorkItem: return "work item";
    case Resource::Mdl: return "MDL";
    case Resource::Lookaside: return "lookaside list";
    case Resource::Handle: return "handle";
    }
    return "resource";
}

// Reads the tag's bytes starting from the least significant one, so 0x41424344 prints as "DCBA".
// Any byte outside printable ASCII (32..126) becomes '.', so the result is always four characters.
std::string TagText(ULONG tag) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        text += (c >= 32 && c < 127) ? c : '.';
    }
    return text;
}

// dpcReady_ and workReady_ are synchronization events, so each wait by a service loop consumes one
// signal. dpcIdle_ is a notification event that starts signalled because the queue starts empty,
// so FlushDpcs on a fresh kernel returns at once.
Kernel::Kernel(sim::Machine& machine) : machine_(machine) {
    InitializeListHead(&dpcQueue_);
    KeInitializeEvent(&dpcReady_, SynchronizationEvent, FALSE);
    KeInitializeEvent(&dpcIdle_, NotificationEvent, TRUE);
    KeInitializeEvent(&workReady_, SynchronizationEvent, FALSE);
}

// The adopt callback gives each service thread its own KTHREAD, recorded in adopted_, so the loops
// can wait on kernel events like any kernel thread.
void Kernel::StartServiceThreads() {
    auto adopt = [this](sim::SimThread* t) { AdoptThread(t); };
    dpcThread_ = Clock().Spawn("DPC", sim::ThreadKind::Service, [this] { DpcLoop(); }, adopt);
    workThread_ = Clock().Spawn("delayed work queue", sim::ThreadKind::Service, [this] { WorkLoop(); }, adopt);
}

// stopping_ is set and both ready events are signalled under the scheduler lock. Each loop then
// wakes, drains its queue, sees stopping_ and returns, so both joins can complete.
Kernel::~Kernel() {
    {
        std::lock_guard<std::mutex> guard(Clock().Lock());
        stopping_ = true;
        SignalEventLocked(&dpcReady_);
        SignalEventLocked(&workReady_);
    }
    if (dpcThread_ != nullptr)
        Clock().JoinOsThread(dpcThread_);
    if (workThread_ != nullptr)
        Clock().JoinOsThread(workThread_);
    // Adopted KTHREADs are freed here. A sim thread that is still alive has its platformData
    // cleared first, so it is not left pointing at freed memory.
    for (KTHREAD* t : adopted_) {
        if (t->sim != nullptr && !t->sim->Exited())
            t->sim->platformData = nullptr;
        delete t;
    }
}

// Uses double-checked creation: an unlocked lookup handles the common case, and a second lookup
// under gCreateLock catches a kernel added by a racing thread. A machine that is tearing down
// fails the call instead of getting a new kernel.
Kernel& Kernel::Get() {
    sim::Machine& machine = sim::Machine::Current();
    if (Kernel* k = machine.FindExtension<Kernel>())
        return *k;
    std::lock_guard<std::mutex> guard(gCreateLock);
    if (Kernel* k = machine.FindExtension<Kernel>())
        return *k;
    if (machine.TearingDown())
        sim::Fail(sim::rule::kInvalidCall, "a kernel call while the machine is being torn down");
    // The service threads start only after the extension is registered with the machine.
    Kernel& k = machine.AddExtension(std::make_unique<Kernel>(machine));
    k.StartServiceThreads();
    return k;
}

// The thread header starts at state 0, meaning not signalled, so waiters on the thread block until
// the header is signalled.
PKTHREAD Kernel::AdoptThread(sim::SimThread* thread) {
    auto* k = new KTHREAD;
    InitializeHeader(&k->Header, ThreadObject, 0);
    k->sim = thread;
    {
        std::lock_guard<std::mutex> guard(tablesLock_);
        adopted_.push_back(k);
    }
    thread->platformData = k;
    return k;
}

// ---- handles ----
HANDLE Kernel::InsertHandle(HandleKind kind, void* object, std::function<void()> close) {
    std::lock_guard<std::mutex> guard(tablesLock_);
    // Handle values start at 0x1000 and step by 4 (0x1000, 0x1004, …). nextHandle_ only grows, so
    // a closed handle's value is not handed out again.
    HANDLE h = reinterpret_cast<HANDLE>(nextHandle_);
    nextHandle_ += 4;
    handles_[h] = {kind, object, std::move(close)};
    return h;
}

// Returns null both for an unknown handle and for one of another kind, so a caller cannot use a
// key handle as a thread handle.
void* Kernel::LookupHandle(HANDLE handle, HandleKind kind) {
    std::lock_guard<std::mutex> guard(tablesLock_);
    auto it = handles_.find(handle);
    if (it == handles_.end() || std::get<0>(it->second) != kind)
        return nullptr;
    return std::get<1>(it->second);
}

void* Kernel::LookupAnyHandle(HANDLE handle) {
    std::lock_guard<std::mutex> guard(tablesLock_);
    auto it = handles_.find(handle);
    return it == handles_.end() ? nullptr : std::get<1>(it->second);
}

size_t Kernel::OpenHandles(HandleKind kind) {
    std::lock_guard<std::mutex> guard(tablesLock_);
    size_t n = 0;
    for (auto& [h, entry] : handles_)
        if (std::get<0>(entry) == kind)
            ++n;
    return n;
}

// Closing an unknown handle fails the run. The close callback is moved out and the entry erased
// under tablesLock_. The callback then runs after the lock is released, so it may call back into
// the tables without deadlocking.
NTSTATUS Kernel::CloseHandle(HANDLE handle) {
    std::function<void()> close;
    {
        std::lock_guard<std::mutex> guard(tablesLock_);
        auto it = handles_.find(handle);
        if (it == handles_.end()) {
            std::ostringstream out;
            out << "ZwClose of handle " << handle << ", which is not open";
            sim::Fail(sim::rule::kHandleInvalid, out.str());
        }
        close = std::move(std::get<2>(it->second));
        handles_.erase(it);
    }
    if (close)
        close();
    return STATUS_SUCCESS;
}

// ---- objects ----
void Kernel::RegisterObject(void* object, std::function<void()> destroy) {
    std::lock_guard<std::mutex> guard(tablesLock_);
    objects_[object] = {1, std::move(destroy)};
}

LONG_PTR Kernel::ReferenceObject(void* object) {
    std::lock_guard<std::mutex> guard(tablesLock_);
    auto it = objects_.find(object);
    if (it == objects_.end())
        sim::Fail(sim::rule::kInvalidCall, "ObReferenceObject on something that is not a kernel object");
    return ++it->second.refs;
}

// When the count reaches 0 the record is erased and destroy runs outside the lock. A later
// dereference of the same pointer then fails as not being a kernel object.
LONG_PTR Kernel::DereferenceObject(void* object) {
    std::function<void()> destroy;
    LONG_PTR refs;
    {
        std::lock_guard<std::mutex> guard(tablesLock_);
        auto it = objects_.find(object);
        if (it == objects_.end())
            sim::Fail(sim::rule::kInvalidCall, "ObDereferenceObject on something that is not a kernel object "
                                               "(or one already destroyed)");
        refs = --it->second.refs;
        if (refs == 0) {
            destroy = std::move(it->second.destroy);
            objects_.erase(it);
        }
    }
    if (destroy)
        destroy();
    return refs;
}

bool Kernel::IsObject(void* object) {
    std::lock_guard<std::mutex> guard(tablesLock_);
    return objects_.count(object) != 0;
}

// ---- tracked resources ----
void Kernel::Track(Resource kind, const void* p, std::string what) {
    std::lock_guard<std::mutex> guard(tablesLock_);
    tracked_[kind][p] = std::move(what);
}

bool Kernel::Untrack(Resource kind, const void* p) {
    std::lock_guard<std::mutex> guard(tablesLock_);
    return tracked_[kind].erase(p) != 0;
}

size_t Kernel::Outstanding(Resource kind) {
    std::lock_guard<std::mutex> guard(tablesLock_);
    return tracked_[kind].size();
}

void Kernel::TrackPool(const void* p, ULONG tag, POOL_TYPE type, SIZE_T bytes) {
    std::lock_guard<std::mutex> guard(tablesLock_);
    pool_[p] = {tag, type, bytes};
}

// A tag of 0 skips the tag comparison. Otherwise the tag must equal the one recorded by TrackPool.
SIZE_T Kernel::UntrackPool(const void* p, ULONG tag) {
    std::lock_guard<std::mutex> guard(tablesLock_);
    auto it = pool_.find(p);
    if (it == pool_.end()) {
        std::ostringstream out;
        out << "ExFreePoolWithTag of " << p << ", which is not an allocated pool block (freed twice?)";
        sim::Fail(sim::rule::kPoolDoubleFree, out.str());
    }
    if (tag != 0 && tag != it->second.tag)
        sim::Fail(sim::rule::kPoolWrongTag, "pool block tagged '" + TagText(it->second.tag) +
                                                "' freed with tag '" + TagText(tag) + "'");
    SIZE_T bytes = it->second.bytes;
    pool_.erase(it);
    return bytes;
}

// Groups outstanding blocks by tag, in ascending tag order. For example, two blocks of 16 and 32
// bytes under tag 0x41424344 give "'DCBA': 2 block(s), 48 bytes; ".
std::string Kernel::DescribePool() {
    std::lock_guard<std::mutex> guard(tablesLock_);
    std::map<ULONG, std::pair<size_t, SIZE_T>> byTag;
    for (auto& [p, block] : pool_) {
        auto& entry = byTag[block.tag];
        ++entry.first;
        entry.second += block.bytes;
    }
    std::ostringstream out;
    for (auto& [tag, entry] : byTag)
        out << "'" << TagText(tag) << "': " << entry.first << " block(s), " << entry.second << " bytes; ";
    return out.str();
}

size_t Kernel::PoolBlocks() {
    std::lock_guard<std::mutex> guard(tablesLock_);
    return pool_.size();
}

void Kernel::SetPoolFailure(std::function<bool(ULONG, SIZE_T)> shouldFail) {
    std::lock_guard<std::mutex> guard(tablesLock_);
    poolFailure_ = std::move(shouldFail);
}

// The predicate is copied under the lock and called after the lock is released, so it never runs
// while tablesLock_ is held. With no predicate set, no allocation fails.
bool Kernel::ShouldFailPool(ULONG tag, SIZE_T bytes) {
    std::function<bool(ULONG, SIZE_T)> predicate;
    {
        std::lock_guard<std::mutex> guard(tablesLock_);
        predicate = poolFailure_;
    }
    return predicate && predicate(tag, bytes);
}

void Kernel::NoteGuestThread(int delta) {
    std::lock_guard<std::mutex> guard(tablesLock_);
    liveGuestThreads_ += delta;
}

size_t Kernel::LiveGuestThreads() {
    std::lock_guard<std::mutex> guard(tablesLock_);
    return static_cast<size_t>(liveGuestThreads_);
}

// Only whether a timer is present matters; CheckUnload counts the entries.
void Kernel::NoteTimer(PKTIMER timer, bool set) {
    std::lock_guard<std::mutex> guard(tablesLock_);
    if (set)
        timers_[timer] = true;
    else
        timers_.erase(timer);
}

// ---- DPCs (scheduler lock guards the queue) ----
bool Kernel::QueueDpc(PKDPC dpc, bool locked) {
    std::unique_lock<std::mutex> held(Clock().Lock(), std::defer_lock);
    if (!locked)
        held.lock();
    if (dpc->DpcData != nullptr)
        return false;
    dpc->DpcData = dpc;
    InsertTailList(&dpcQueue_, &dpc->DpcListEntry);
    dpcIdle_.Header.SignalState = 0;
    SignalEventLocked(&dpcReady_);
    return true;
}

// dpcIdle_ is signalled only when the queue is empty and no routine is running. Otherwise the DPC
// thread signals it when the current batch ends.
bool Kernel::RemoveDpc(PKDPC dpc) {
    std::lock_guard<std::mutex> guard(Clock().Lock());
    if (dpc->DpcData == nullptr)
        return false;
    RemoveEntryList(&dpc->DpcListEntry);
    dpc->DpcData = nullptr;
    if (IsListEmpty(&dpcQueue_) && !dpcRunning_)
        SignalEventLocked(&dpcIdle_);
    return true;
}

void Kernel::FlushDpcs() { KeWaitForSingleObject(&dpcIdle_, Executive, KernelMode, FALSE, nullptr); }

size_t Kernel::QueuedDpcs() {
    std::lock_guard<std::mutex> guard(Clock().Lock());
    size_t n = 0;
    for (PLIST_ENTRY e = dpcQueue_.Flink; e != &dpcQueue_; e = e->Flink)
        ++n;
    return n;
}

// Runs each batch at DISPATCH_LEVEL. DPCs are dequeued one at a time under the lock, and DpcData
// is cleared before the routine runs, so a routine can requeue itself. dpcRunning_ keeps RemoveDpc
// from reporting idle in the middle of a routine. stopping_ is read only after a drain, so every
// queued DPC runs before the thread exits.
void Kernel::DpcLoop() {
    while (true) {
        KeWaitForSingleObject(&dpcReady_, Executive, KernelMode, FALSE, nullptr);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        while (true) {
            PKDPC dpc;
            {
                std::lock_guard<std::mutex> guard(Clock().Lock());
                if (IsListEmpty(&dpcQueue_)) {
                    dpcRunning_ = false;
                    SignalEventLocked(&dpcIdle_);
                    break;
                }
                dpc = CONTAINING_RECORD(RemoveHeadList(&dpcQueue_), KDPC, DpcListEntry);
                dpc->DpcData = nullptr;
                dpcRunning_ = true;
            }
            dpc->DeferredRoutine(dpc, dpc->DeferredContext, dpc->SystemArgument1, dpc->SystemArgument2);
            // A routine that changed the IRQL and did not restore it fails the run.
            if (KeGetCurrentIrql() != DISPATCH_LEVEL)
                sim::Fail(sim::rule::kIrqlLowerInvalid, "a DPC routine returned at IRQL " +
                                                            std::to_string(KeGetCurrentIrql()));
        }
        KeLowerIrql(old);
        std::lock_guard<std::mutex> guard(Clock().Lock());
        if (stopping_)
            return;
    }
}

// ---- delayed work queue ----
void Kernel::QueueWork(std::function<void()> work) {
    std::lock_guard<std::mutex> guard(Clock().Lock());
    work_.push_back(std::move(work));
    SignalEventLocked(&workReady_);
}

// Runs work items in FIFO order at the IRQL this thread runs at, without the lock held. A work
// item that returns at any IRQL other than PASSIVE_LEVEL fails the run. As in DpcLoop, stopping_
// is checked only after the queue is empty.
void Kernel::WorkLoop() {
    while (true) {
        KeWaitForSingleObject(&workReady_, Executive, KernelMode, FALSE, nullptr);
        while (true) {
            std::function<void()> work;
            {
                std::lock_guard<std::mutex> guard(Clock().Lock());
                if (work_.empty())
                    break;
                work = std::move(work_.front());
                work_.pop_front();
            }
            work();
            if (KeGetCurrentIrql() != PASSIVE_LEVEL)
                sim::Fail(sim::rule::kIrqlLowerInvalid, "a work item returned at IRQL " +
                                                            std::to_string(KeGetCurrentIrql()));
        }
        std::lock_guard<std::mutex> guard(Clock().Lock());
        if (stopping_)
            return;
    }
}

// ---- the unload check ----
void Kernel::CheckUnload(const std::string& driverName) {
    std::string who = "driver \"" + driverName + "\" unloaded with ";
    {
        std::lock_guard<std::mutex> guard(tablesLock_);
        if (!timers_.empty())
            sim::Fail(sim::rule::kTimerSetAtUnload, who + std::to_string(timers_.size()) + " timer(s) still set");
    }
    if (size_t n = QueuedDpcs())
        sim::Fail(sim::rule::kDpcQueuedAtUnload, who + std::to_string(n) + " DPC(s) still queued");
    if (size_t n = LiveGuestThreads())
        sim::Fail(sim::rule::kThreadLeak, who + std::to_string(n) + " system thread(s) still running");
    // Joins the tracked descriptions with "; ", so the report names every outstanding resource of
    // that kind.
    auto check = [&](Resource kind, const char* rule) {
        std::lock_guard<std::mutex> guard(tablesLock_);
        auto& live = tracked_[kind];
        if (live.empty())
            return;
        std::string list;
        for (auto& [p, what] : live)
            list += (list.empty() ? "" : "; ") + what;
        sim::Fail(rule, who + std::to_string(live.size()) + " " + ResourceName(kind) + "(s) not freed: " + list);
    };
    check(Resource::Irp, sim::rule::kIrpLeak);
    check(Resource::WorkItem, sim::rule::kWorkItemLeak);
    check(Resource::Lookaside, sim::rule::kLookasideLeak);
    check(Resource::Mdl, sim::rule::kPoolLeak);
    // Only registry key and thread handles count here; file and other handles left open are not
    // reported.
    size_t keys = OpenHandles(HandleKind::Key), threads = OpenHandles(HandleKind::Thread);
    if (keys + threads > 0)
        sim::Fail(sim::rule::kHandleLeak, who + std::to_string(keys) + " registry key handle(s) and " +
                                              std::to_string(threads) + " thread handle(s) still open");
    if (PoolBlocks() > 0)
        sim::Fail(sim::rule::kPoolLeak, who + "pool not freed: " + DescribePool());
}

} // namespace km
