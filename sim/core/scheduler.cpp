// Virtual-time scheduler: the runnable count, blocking and waking, deadlines and the pump.
#include "sim/core/scheduler.h"

#include "sim/core/verifier.h"

#include <chrono>
#include <sstream>

namespace sim {
namespace {
// Points at the sim thread of the calling OS thread. The Spawn trampoline and ThreadGuard set it,
// and it stays null on threads the scheduler never saw, which is what Block and Current rely on.
thread_local SimThread* tCurrent = nullptr;
} // namespace

Scheduler::Scheduler(SchedulerConfig config) : config_(config) {
    // The pump runs from construction until the destructor sets stopping_, and it is the only code
    // that advances now_.
    pump_ = std::thread([this] { PumpLoop(); });
}

Scheduler::~Scheduler() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    pumpWake_.notify_all();
    // The pump is stopped and joined first, so neither the clock nor a timer callback moves while
    // the threads are checked and joined.
    pump_.join();
    std::string leaked;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Attached threads are left out because their ThreadGuard ends them. Any other thread not
        // yet exited is named, for example "dpc, worker", and Fail aborts before the joins below.
        for (auto& t : threads_)
            if (!t->exited_ && t->kind_ != ThreadKind::Attached)
                leaked += (leaked.empty() ? "" : ", ") + t->name_;
    }
    if (!leaked.empty())
        Fail(rule::kThreadLeak, "threads still alive when the machine was destroyed: " + leaked);
    // Joins the OS threads of exited spawned threads. An attached thread's os_ was never started,
    // so it is not joinable and is skipped.
    for (auto& t : threads_)
        if (t->os_.joinable())
            t->os_.join();
}

VirtualTime Scheduler::Now() const {
    std::lock_guard<std::mutex> guard(lock_);
    return now_;
}

void Scheduler::SetTimeLimit(VirtualTime limit) {
    std::lock_guard<std::mutex> guard(lock_);
    config_.timeLimit = limit;
}

SimThread* Scheduler::Current() { return tCurrent; }

SimThread* Scheduler::Spawn(std::string name, ThreadKind kind, std::function<void()> body,
                            const std::function<void(SimThread*)>& prepare) {
    auto owned = std::make_unique<SimThread>();
    SimThread* thread = owned.get();
    thread->owner_ = this;
    thread->name_ = std::move(name);
    thread->kind_ = kind;
    if (prepare)
        prepare(thread);
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The count rises before the OS thread exists. Otherwise the pump could see zero runnable
        // in that gap and advance time or report a deadlock.
        ++runnable_;
        threads_.push_back(std::move(owned));
    }
    thread->os_ = std::thread([this, thread, body = std::move(body)] {
        // The SimThread stays valid here because threads_ owns it until the scheduler is
        // destroyed.
        tCurrent = thread;
        try {
            // Only ThreadExitRequest is swallowed. Both a normal return and ExitCurrentThread end
            // in ExitLocked.
            body();
        } catch (const ThreadExitRequest&) {
        }
        std::lock_guard<std::mutex> guard(lock_);
        ExitLocked(thread);
    });
    return thread;
}

void Scheduler::ExitCurrentThread() { throw ThreadExitRequest{}; }

void Scheduler::JoinOsThread(SimThread* thread) {
    // A thread cannot join itself, so a call from the thread being joined does nothing.
    if (thread->os_.joinable() && thread->os_.get_id() != std::this_thread::get_id())
        thread->os_.join();
}

void Scheduler::ExitLocked(SimThread* thread) {
    // The callback runs before the count drops. If it wakes a waiter, for example with one
    // runnable thread, the count goes 1 to 2 to 1 and never reads zero.
    if (thread->onExitLocked)
        thread->onExitLocked();
    thread->exited_ = true;
    --runnable_;
    RunnableChangedLocked();
}

void Scheduler::Attach(SimThread* thread) {
    std::lock_guard<std::mutex> guard(lock_);
    ++runnable_;
    // threads_ takes ownership of the guard's new SimThread. Detach never removes it, so it stays
    // as an exited entry.
    threads_.emplace_back(thread);
}

void Scheduler::Detach(SimThread* thread) {
    std::lock_guard<std::mutex> guard(lock_);
    ExitLocked(thread);
}

WakeReason Scheduler::Block(std::unique_lock<std::mutex>& held, VirtualTime deadline,
                            std::string what) {
    SimThread* self = tCurrent;
    if (self == nullptr || self->owner_ != this)
        Fail(rule::kNotSimThread, "a blocking call (" + what + ") from a thread the machine does not know");
    // A deadline already reached times out without blocking or touching the count. For example,
    // with now_ 500 and a deadline of 500 it answers TimedOut at once.
    if (deadline >= 0 && deadline <= now_)
        return WakeReason::TimedOut;
    self->blocked_ = true;
    // Preset to Signalled. FireDueLocked overwrites it with TimedOut when the deadline wins.
    self->reason_ = WakeReason::Signalled;
    self->waitingOn_ = std::move(what);
    if (deadline >= 0) {
        // Time-outs share the timer id space, so Wake can remove one with CancelTimer.
        uint64_t id = nextTimerId_++;
        auto it = deadlines_.emplace(deadline, Deadline{id, {}, self});
        deadlineById_[id] = it;
        self->timeoutId_ = id;
    }
    // Dropping the count only after the deadline is registered lets the pump, woken at zero, jump
    // now_ straight to this deadline.
    --runnable_;
    RunnableChangedLocked();
    // The loop absorbs spurious wakeups, and the wait hands the lock back, so Block returns with
    // it held.
    while (self->blocked_)
        self->wake_.wait(held);
    self->waitingOn_.clear();
    return self->reason_;
}

void Scheduler::Wake(SimThread* thread) {
    // Returns without doing anything for a thread that already timed out or was never blocked.
    if (!thread->blocked_)
        return;
    // Cancelling stops a stale time-out from firing later at a thread blocked again. An id of 0
    // means none, since ids start at 1.
    if (thread->timeoutId_ != 0) {
        CancelTimer(thread->timeoutId_);
        thread->timeoutId_ = 0;
    }
    thread->blocked_ = false;
    thread->reason_ = WakeReason::Signalled;
    // The waker raises the count under the lock, so it never reads zero between the wake and the
    // thread's resumption.
    ++runnable_;
    thread->wake_.notify_one();
}

uint64_t Scheduler::AddTimer(VirtualTime when, std::function<void()> fire) {
    uint64_t id = nextTimerId_++;
    // A time in the past is clamped to now_. The timer then fires at the next pump pass and the
    // clock never runs backwards.
    if (when < now_)
        when = now_;
    auto it = deadlines_.emplace(when, Deadline{id, std::move(fire), nullptr});
    deadlineById_[id] = it;
    if (runnable_ == 0)
        pumpWake_.notify_one();
    return id;
}

bool Scheduler::CancelTimer(uint64_t id) {
    // Answers false for an id that already fired or was cancelled. Ids are never reused because
    // nextTimerId_ only grows.
    auto found = deadlineById_.find(id);
    if (found == deadlineById_.end())
        return false;
    deadlines_.erase(found->second);
    deadlineById_.erase(found);
    return true;
}

bool Scheduler::HasPendingDeadline() const { return !deadlines_.empty(); }

void Scheduler::RunnableChangedLocked() {
    // The pump is only nudged here, and its wait predicate rechecks the full condition.
    if (runnable_ == 0)
        pumpWake_.notify_one();
}

std::string Scheduler::DescribeThreadsLocked() const {
    std::ostringstream out;
    for (const auto& t : threads_) {
        if (t->exited_)
            continue;
        out << "  thread \"" << t->name_ << "\": ";
        if (t->blocked_)
            out << "waits on " << t->waitingOn_;
        else
            out << "runnable";
        out << "\n";
    }
    return out.str();
}

void Scheduler::ReportDeadlockLocked() {
    std::ostringstream out;
    out << "every thread is blocked and nothing is pending at virtual time " << now_ << " (100 ns)\n"
        << DescribeThreadsLocked();
    Fail(rule::kDeadlock, out.str());
}

void Scheduler::FireDueLocked() {
    // Entries at the same time fire in insertion order. Each entry leaves both maps before it
    // acts, so a timer added at or before now_ by a callback fires in this same loop.
    while (!deadlines_.empty() && deadlines_.begin()->first <= now_) {
        auto it = deadlines_.begin();
        // The entry is moved out before erase so the callback outlives its map node.
        Deadline due = std::move(it->second);
        deadlineById_.erase(due.id);
        deadlines_.erase(it);
        if (due.thread != nullptr) {
            SimThread* t = due.thread;
            t->timeoutId_ = 0;
            if (t->blocked_) {
                t->blocked_ = false;
                t->reason_ = WakeReason::TimedOut;
                ++runnable_;
                t->wake_.notify_one();
            }
        } else if (due.fire) {
            // Runs with the scheduler lock held, so it must not block or take the lock.
            due.fire();
        }
    }
}

void Scheduler::PumpLoop() {
    std::unique_lock<std::mutex> held(lock_);
    // Time advances only while some outside thread is attached to drive the machine.
    auto attachedAlive = [this] {
        for (const auto& t : threads_)
            if (t->kind_ == ThreadKind::Attached && !t->exited_)
                return true;
        return false;
    };
    auto wallStart = std::chrono::steady_clock::now();
    VirtualTime virtualStart = now_;
    while (true) {
        // Time is frozen while no outside thread drives the machine.
        pumpWake_.wait(held, [&] { return stopping_ || (runnable_ == 0 && attachedAlive()); });
        if (stopping_)
            return;
        // Every thread is blocked and nothing is pending. Fail aborts, so the begin() below never
        // sees an empty map.
        if (deadlines_.empty()) {
            ReportDeadlockLocked();
        }
        VirtualTime next = deadlines_.begin()->first;
        // The limit is checked against the next deadline before the clock moves.
        if (next > config_.timeLimit) {
            std::ostringstream out;
            out << "the next deadline (" << next << ") lies past the machine's limit of "
                << config_.timeLimit << " (100 ns)\n"
                << DescribeThreadsLocked();
            Fail(rule::kTimeLimit, out.str());
        }
        if (config_.wallPace > 0) {
            // Gap example: a gap of 20,000,000 ticks is 2,000,000 µs, so the target is 2 s after
            // wallStart at pace 1.0 and 1 s at pace 2.0.
            auto target = wallStart + std::chrono::microseconds(static_cast<int64_t>(
                                          (next - virtualStart) / kTicksPerMicrosecond / config_.wallPace));
            // The lock is released while sleeping so threads and timers can change state. The pass
            // restarts if anything became runnable, and otherwise the earliest deadline is read
            // again.
            held.unlock();
            std::this_thread::sleep_until(target);
            held.lock();
            if (runnable_ != 0 || stopping_)
                continue;
            next = deadlines_.empty() ? next : deadlines_.begin()->first;
        }
        // Keeps the clock monotonic when the earliest deadline is a clamped one at or below now_.
        if (next > now_)
            now_ = next;
        FireDueLocked();
    }
}

ThreadGuard::ThreadGuard(Scheduler& scheduler, std::string name)
    : scheduler_(scheduler), thread_(new SimThread), previous_(tCurrent) {
    thread_->owner_ = &scheduler;
    thread_->name_ = std::move(name);
    thread_->kind_ = ThreadKind::Attached;
    scheduler_.Attach(thread_);
    tCurrent = thread_;
}

ThreadGuard::~ThreadGuard() {
    // Detach marks the thread exited and drops the count. The SimThread stays owned by the
    // scheduler, so pointers to it remain valid.
    scheduler_.Detach(thread_);
    tCurrent = previous_;
}

} // namespace sim
