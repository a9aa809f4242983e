// A system thread owned by an object: started with a body to run, stopped by waiting for it.
#pragma once

#include <ntddk.h>

// The body of a system thread. The owner signals its worker to finish before it calls Stop.
class ISystemThreadBody {
public:
    virtual ~ISystemThreadBody() = default;
    virtual void RunThread() = 0;
};

class CSystemThread {
public:
    CSystemThread() = default;
    CSystemThread(const CSystemThread&) = delete;
    CSystemThread& operator=(const CSystemThread&) = delete;

    NTSTATUS Start(ISystemThreadBody* body);
    BOOLEAN IsRunning() const { return thread_ != nullptr; }
    // Waits for the thread to end and releases it; nothing happens without a thread.
    void Stop();

private:
    static void ThreadEntry(PVOID context);

    PKTHREAD thread_ = nullptr;
    ISystemThreadBody* body_ = nullptr;
};
