// CUsageGate.
#include "usagegate.h"

void CUsageGate::Initialize(LONG open) {
    KeInitializeSpinLock(&lock_);
    // A notification event signalled at start: an unused gate is idle, so CloseAndWait then
    // returns at once.
    KeInitializeEvent(&idle_, NotificationEvent, TRUE);
    users_ = 0;
    closed_ = open == 0 ? 1 : 0;
}

BOOLEAN CUsageGate::Enter() {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&lock_, &handle);
    BOOLEAN entered = FALSE;
    if (!closed_) {
        // The first user entering clears idle under the lock, so the event and users_ change
        // together.
        if (users_++ == 0)
            KeClearEvent(&idle_);
        entered = TRUE;
    }
    KeReleaseInStackQueuedSpinLock(&handle);
    return entered;
}

void CUsageGate::Leave() {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&lock_, &handle);
    // The last user to leave signals idle. Each successful Enter needs exactly one Leave, and a
    // failed Enter needs none.
    if (--users_ == 0)
        KeSetEvent(&idle_, IO_NO_INCREMENT, FALSE);
    KeReleaseInStackQueuedSpinLock(&handle);
}

void CUsageGate::CloseAndWait() {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&lock_, &handle);
    closed_ = 1;
    KeReleaseInStackQueuedSpinLock(&handle);
    // The wait happens after the lock is released. closed_ already refuses new users, so idle
    // stays signalled once it is reached.
    KeWaitForSingleObject(&idle_, Executive, KernelMode, FALSE, nullptr);
}

// Only the flag is reset. users_ is 0 after CloseAndWait, so the gate works as if freshly opened.
void CUsageGate::Reopen() { closed_ = 0; }
