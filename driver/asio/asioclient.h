// One open "\asio" handle: its state and the operations the request hooks run for it.
#pragma once

#include "util/pool.h"

class CUSBAudioAdapter;

enum class AsioClientState : ULONG {
    Closed = 0,
    Open = 1,
    Owner = 2,
    Prepared = 3,
    Running = 4,
};

class CAsioClient : public CPoolObject {
public:
    explicit CAsioClient(CUSBAudioAdapter* adapter) : adapter_(adapter), state_(AsioClientState::Closed) {}
    virtual ~CAsioClient() = default;

    virtual NTSTATUS Open(PIRP irp);
    virtual NTSTATUS Cleanup(PIRP irp);
    virtual NTSTATUS Close(PIRP irp);
    virtual NTSTATUS Read(PIRP irp);
    virtual NTSTATUS Write(PIRP irp);
    virtual NTSTATUS DeviceControl(PIRP irp);

    AsioClientState State() const { return state_; }
    CUSBAudioAdapter* Adapter() const { return adapter_; }

private:
    CUSBAudioAdapter* adapter_;
    AsioClientState state_;
};

// The operation a request hook runs on the handle's client.
typedef NTSTATUS (CAsioClient::*AsioClientOperation)(PIRP irp);
