// The virtual-time scheduler: deadlines, progress, deadlock and time-limit reports.
#include "sim/core/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>

namespace sim {
namespace {

// A one-shot flag sim threads can wait on, built from the scheduler's primitives only.
struct Flag {
    // Only read or written with the scheduler's lock held, in both Wait and Set.
    bool set = false;
    // Sim threads that are blocked in Wait, waiting to be woken by Set.
    std::vector<SimThread*> waiters;

    // The deadline is absolute virtual time, and -1 means no deadline. On timeout it returns
    // without rechecking set.
    void Wait(Scheduler& s, VirtualTime deadline = -1) {
        std::unique_lock<std::mutex> held(s.Lock());
        while (!set) {
            // This is re-added on every pass, because Set empties the list after waking everyone.
            waiters.push_back(Scheduler::Current());
            // The reason string "flag" is what the deadlock report prints after "waits on".
            if (s.Block(held, deadline, "flag") == WakeReason::TimedOut)
                return;
        }
    }
    void Set(Scheduler& s) {
        std::lock_guard<std::mutex> guard(s.Lock());
        set = true;
        // Wake is called under the scheduler lock, matching the lock Block releases while the
        // waiter sleeps.
        for (SimThread* t : waiters)
            s.Wake(t);
        // Clearing keeps a later Set from waking threads that have already left Wait.
        waiters.clear();
    }
};

TEST(Scheduler, TimedWaitEndsAtItsDeadline) {
    Scheduler s;
    ThreadGuard guard(s, "test");
    Flag never;
    // The deadline is absolute, so from time 0 this wait ends at exactly 10 s. The next wait adds
    // 3 ms to Now().
    never.Wait(s, Seconds(10));
    EXPECT_EQ(s.Now(), Seconds(10));
    never.Wait(s, s.Now() + Milliseconds(3));
    EXPECT_EQ(s.Now(), Seconds(10) + Milliseconds(3));
}

TEST(Scheduler, TimeJumpsToTheEarliestDeadlineAmongThreads) {
    Scheduler s;
    ThreadGuard guard(s, "test");
    Flag done, never;
    VirtualTime wokeAt = 0;
    s.Spawn("sleeper", ThreadKind::Guest, [&] {
        never.Wait(s, Milliseconds(5));
        wokeAt = s.Now();
        done.Set(s);
    });
    // With the main thread waiting forever and the sleeper waiting until 5 ms, the clock jumps
    // straight to 5 ms.
    done.Wait(s);
    EXPECT_EQ(wokeAt, Milliseconds(5));
    EXPECT_EQ(s.Now(), Milliseconds(5));
}

TEST(Scheduler, PingPongMakesProgressWithoutTime) {
    Scheduler s;
    ThreadGuard guard(s, "test");
    // Each channel's turn counter ends at 2 * kRounds = 1000, one step per move by each of the two
    // players.
    constexpr int kPairs = 4, kRounds = 500;
    std::atomic<int> finished{0};
    Flag allDone;
    struct Channel {
        std::mutex m;
        int turn = 0;
        std::vector<SimThread*> waiters;
    };
    std::vector<std::unique_ptr<Channel>> channels;
    for (int p = 0; p < kPairs; ++p)
        channels.push_back(std::make_unique<Channel>());
    auto player = [&](Channel& c, int me) {
        for (int round = 0; round < kRounds; ++round) {
            std::unique_lock<std::mutex> held(s.Lock());
            // The parity of turn picks who moves: ping (me = 0) on even turns, pong (me = 1) on
            // odd ones.
            while (c.turn % 2 != me) {
                c.waiters.push_back(Scheduler::Current());
                s.Block(held, -1, "turn");
            }
            ++c.turn;
            for (SimThread* t : c.waiters)
                s.Wake(t);
            c.waiters.clear();
        }
        // The last of the 2 * kPairs = 8 players to finish releases the main thread.
        if (++finished == 2 * kPairs)
            allDone.Set(s);
    };
    for (int p = 0; p < kPairs; ++p) {
        s.Spawn("ping " + std::to_string(p), ThreadKind::Guest, [&, p] { player(*channels[p], 0); });
        s.Spawn("pong " + std::to_string(p), ThreadKind::Guest, [&, p] { player(*channels[p], 1); });
    }
    allDone.Wait(s);
    EXPECT_EQ(finished.load(), 2 * kPairs);
    for (auto& c : channels)
        EXPECT_EQ(c->turn, 2 * kRounds);
    // Every wait here has no deadline, so the clock has no reason to move.
    EXPECT_EQ(s.Now(), 0);
}

TEST(Scheduler, TimeStandsStillWhileAThreadIsRunnable) {
    Scheduler s;
    ThreadGuard guard(s, "test");
    Flag done, never;
    std::atomic<bool> stop{false};
    int sleeps = 0;
    s.Spawn("ticker", ThreadKind::Guest, [&] {
        while (!stop) {
            // Each sleep is 1 ms past the current time, so one can only time out once the clock
            // advances.
            never.Wait(s, s.Now() + Milliseconds(1));
            ++sleeps;
        }
        done.Set(s);
    });
    VirtualTime before = s.Now();
    volatile uint64_t work = 0;
    // The main thread stays runnable during this host-side work, so the ticker's 1 ms deadline
    // cannot be reached.
    for (int i = 0; i < 2'000'000; ++i)
        work = work + static_cast<uint64_t>(i);
    std::this_thread::yield();
    EXPECT_EQ(s.Now(), before);
    stop = true;
    done.Wait(s);
    // The clock can first advance only after stop is set and main blocks in done.Wait, so at most
    // one sleep completes.
    EXPECT_LE(sleeps, 1);
}

TEST(Scheduler, TimerCallbacksFireInOrderOfTime) {
    Scheduler s;
    ThreadGuard guard(s, "test");
    std::vector<int> order;
    Flag done;
    {
        // Timers are added and cancelled while holding the scheduler lock. AddTimer returns the id
        // that CancelTimer takes.
        std::lock_guard<std::mutex> lock(s.Lock());
        s.AddTimer(Milliseconds(3), [&] { order.push_back(3); });
        s.AddTimer(Milliseconds(1), [&] { order.push_back(1); });
        uint64_t cancelled = s.AddTimer(Milliseconds(2), [&] { order.push_back(2); });
        EXPECT_TRUE(s.CancelTimer(cancelled));
    }
    Flag never;
    // Waiting until 4 ms lets the 1 ms and 3 ms timers fire in time order. The cancelled 2 ms
    // timer never runs.
    never.Wait(s, Milliseconds(4));
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

TEST(SchedulerDeathTest, DeadlockIsReportedWithEveryThread) {
    // Both threads block with no deadline and no one to wake them. The report must name each
    // thread and its wait reason.
    EXPECT_DEATH(
        {
            Scheduler s;
            ThreadGuard guard(s, "main test thread");
            Flag never;
            Flag alsoNever;
            s.Spawn("stuck worker", ThreadKind::Guest, [&] { alsoNever.Wait(s); });
            never.Wait(s);
        },
        "DEADLOCK.*main test thread.*waits on flag.*stuck worker");
}

TEST(SchedulerDeathTest, RunPastTheTimeLimitFails) {
    // The 2 s deadline lies past the 1 s limit, so advancing the clock to it must abort.
    EXPECT_DEATH(
        {
            SchedulerConfig config;
            config.timeLimit = Seconds(1);
            Scheduler s(config);
            ThreadGuard guard(s, "test");
            Flag never;
            never.Wait(s, Seconds(2));
        },
        "VIRTUAL_TIME_LIMIT");
}

// There is no ThreadGuard, so the calling thread is unknown to the scheduler when it blocks.
TEST(SchedulerDeathTest, BlockingFromAnUnknownThreadFails) {
    EXPECT_DEATH(
        {
            Scheduler s;
            std::unique_lock<std::mutex> held(s.Lock());
            s.Block(held, -1, "anything");
        },
        "CALL_FROM_NON_SIM_THREAD");
}

} // namespace
} // namespace sim
