// The scheduler of virtual time. Every thread that touches the platform is a sim thread; time
// moves only when all of them are blocked in a scheduler wait, and then jumps to the earliest
// deadline.
#pragma once

#include "sim/core/clock.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class Scheduler;

enum class ThreadKind {
    Guest,   // created by the platform for deliverable code (system threads, Win32 threads)
    Service, // part of the machine (DPC thread, work queue, host controller, devices): idle is normal
    Attached // an outside thread (a test's, vlorsim's) attached by a ThreadGuard
};

enum class WakeReason { Signalled, TimedOut };

// One sim thread. Owned by the scheduler; stays valid until the scheduler is destroyed.
class SimThread {
public:
    const std::string& Name() const { return name_; }
    ThreadKind Kind() const { return kind_; }
    Scheduler& Owner() const { return *owner_; }
    bool Exited() const { return exited_; }
    // Where the platform keeps its per-thread state (the kernel thread object, say).
    void* platformData = nullptr;
    // Run under the scheduler lock when the thread ends (signals the thread object).
    std::function<void()> onExitLocked;

private:
    friend class Scheduler;
    friend class ThreadGuard;
    Scheduler* owner_ = nullptr;
    std::string name_;
    ThreadKind kind_ = ThreadKind::Guest;
    std::condition_variable wake_;
    bool blocked_ = false;
    bool exited_ = false;
    WakeReason reason_ = WakeReason::Signalled;
    std::string waitingOn_;
    uint64_t timeoutId_ = 0;
    std::thread os_;
};

// Thrown by ExitCurrentThread to unwind a guest thread to its trampoline.
struct ThreadExitRequest {};

struct SchedulerConfig {
    VirtualTime timeLimit = Seconds(3600); // a run that passes it fails
    double wallPace = 0.0;                 // 0: free running; 1.0: virtual time follows the wall clock
};

class Scheduler {
public:
    explicit Scheduler(SchedulerConfig config = {});
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // The one lock over the clock, every dispatcher object and every wait list.
    std::mutex& Lock() { return lock_; }

    VirtualTime Now() const;
    VirtualTime NowLocked() const { return now_; } // scheduler lock held
    void SetTimeLimit(VirtualTime limit);

    // Starts a sim thread; it counts as runnable before the OS thread starts. `prepare` runs
    // before the OS thread exists (to set platformData and onExitLocked).
    SimThread* Spawn(std::string name, ThreadKind kind, std::function<void()> body,
                     const std::function<void(SimThread*)>& prepare = {});
    // Ends the calling guest thread from anywhere inside its body.
    [[noreturn]] static void ExitCurrentThread();
    // Waits (outside a scheduler wait, so only from non-sim threads) for a thread to end.
    void JoinOsThread(SimThread* thread);

    // The calling thread's sim thread, or null for a thread the scheduler does not know.
    static SimThread* Current();

    // Blocks the calling sim thread until Wake or the deadline (absolute virtual time, or -1 for
    // none). Called with the scheduler lock held by `held`; returns with it held.
    WakeReason Block(std::unique_lock<std::mutex>& held, VirtualTime deadline, std::string what);
    // Marks a blocked thread runnable again; scheduler lock held.
    void Wake(SimThread* thread);

    // A callback the clock runs, under the scheduler lock, when virtual time reaches `when`.
    // It may only change state and wake threads; it must not block.
    uint64_t AddTimer(VirtualTime when, std::function<void()> fire);
    bool CancelTimer(uint64_t id); // scheduler lock held; false when it already fired
    bool HasPendingDeadline() const;

    // For reports: every live thread and what it waits on. Scheduler lock held.
    std::string DescribeThreadsLocked() const;

private:
    friend class ThreadGuard;
    struct Deadline {
        uint64_t id;
        std::function<void()> fire; // empty for a thread's time-out
        SimThread* thread;          // the thread whose time-out this is, else null
    };

    void Attach(SimThread* thread);
    void Detach(SimThread* thread);
    void ExitLocked(SimThread* thread);
    void PumpLoop();
    void FireDueLocked();
    void RunnableChangedLocked();
    void ReportDeadlockLocked();

    SchedulerConfig config_;
    mutable std::mutex lock_;
    std::condition_variable pumpWake_;
    VirtualTime now_ = 0;
    int runnable_ = 0;
    bool stopping_ = false;
    uint64_t nextTimerId_ = 1;
    std::multimap<VirtualTime, Deadline> deadlines_;
    std::map<uint64_t, std::multimap<VirtualTime, Deadline>::iterator> deadlineById_;
    std::vector<std::unique_ptr<SimThread>> threads_;
    std::thread pump_;
};

// Attaches the calling outside thread (a test's own) for its lifetime.
class ThreadGuard {
public:
    ThreadGuard(Scheduler& scheduler, std::string name);
    ~ThreadGuard();
    ThreadGuard(const ThreadGuard&) = delete;
    ThreadGuard& operator=(const ThreadGuard&) = delete;

private:
    Scheduler& scheduler_;
    SimThread* thread_;
    SimThread* previous_;
};

} // namespace sim
