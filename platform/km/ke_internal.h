// Platform-internal view of kernel threads and waits, shared by the kernel's source files.
#pragma once

#include "kernel.h"

struct _KTHREAD {
    DISPATCHER_HEADER Header; // signalled when the thread ends
    sim::SimThread* sim = nullptr;
    KPRIORITY priority = 8;
    // The wait in progress: guarded by the scheduler lock.
    bool waiting = false;
    WAIT_TYPE waitType = WaitAny;
    ULONG waitCount = 0;
    PKWAIT_BLOCK waitBlocks = nullptr;
    NTSTATUS waitStatus = STATUS_SUCCESS;
    KWAIT_BLOCK ownBlocks[THREAD_WAIT_OBJECTS + 1] = {};
    bool systemThread = false;
};

namespace km {

// The calling sim thread's kernel thread, created on first use for threads the kernel did not
// start (the DPC thread, an attached test thread).
PKTHREAD CurrentKThread();
void InitializeHeader(DISPATCHER_HEADER* header, KOBJECTS type, LONG state);
// Describes a dispatcher object for deadlock reports.
std::string DescribeObject(const DISPATCHER_HEADER* header);
// Absolute virtual deadline of a kernel time-out: -1 for none (null), else the clock's time.
sim::VirtualTime DeadlineFromTimeout(const LARGE_INTEGER* timeout, sim::VirtualTime now);
// System time (100 ns since 1601) at virtual time 0.
constexpr LONGLONG kSystemTimeAtBoot = 134100000000000000LL;

} // namespace km
