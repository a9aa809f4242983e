// CSystemThread.
#include "systemthread.h"

NTSTATUS CSystemThread::Start(ISystemThreadBody* body) {
    if (body == nullptr)
        return STATUS_INVALID_PARAMETER;
    // One thread per object: a second Start before Stop is refused.
    if (thread_ != nullptr)
        return STATUS_DEVICE_BUSY;
    body_ = body;
    HANDLE handle;
    // The body, not this object, is the thread's context. The static ThreadEntry calls RunThread
    // on it.
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ThreadEntry, body);
    if (!NT_SUCCESS(status)) {
        body_ = nullptr;
        return status;
    }
    PVOID object = nullptr;
    // The referenced thread object outlives the closed handle and is what Stop waits on.
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &object, nullptr);
    ZwClose(handle);
    if (!NT_SUCCESS(status)) {
        // The thread runs on but cannot be waited for; keep the body so it stays valid.
        return status;
    }
    thread_ = static_cast<PKTHREAD>(object);
    return STATUS_SUCCESS;
}

void CSystemThread::ThreadEntry(PVOID context) {
    static_cast<ISystemThreadBody*>(context)->RunThread();
    // Ends the thread once the body returns, which signals the thread object that Stop waits for.
    PsTerminateSystemThread(STATUS_SUCCESS);
}

void CSystemThread::Stop() {
    if (thread_ == nullptr)
        return;
    // Waits with no timeout until RunThread returns, so the body must already have been told to
    // finish, and the caller runs at PASSIVE_LEVEL.
    KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread_);
    thread_ = nullptr;
    body_ = nullptr;
}
