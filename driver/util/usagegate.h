// A gate that callers pass through while an object may be torn down: teardown closes it and waits
// until everyone inside has left.
#pragma once

#include <ntddk.h>

class CUsageGate {
public:
    // open = 0 creates the gate closed.
    void Initialize(LONG open);
    // FALSE when the gate is closed; else the caller is inside until Leave.
    BOOLEAN Enter();
    void Leave();
    // Refuses new users and waits (PASSIVE_LEVEL) until the current ones have left.
    void CloseAndWait();
    void Reopen();

private:
    KSPIN_LOCK lock_;
    KEVENT idle_; // signalled exactly when no user is inside
    LONG users_;
    LONG closed_;
};
