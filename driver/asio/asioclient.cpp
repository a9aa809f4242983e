// The "\asio" handle's operations. The control protocol and the audio transfers are served by
// the ASIO engine; until a handle owns a running engine, reads and writes are refused.
#include "asioclient.h"

NTSTATUS CAsioClient::Open(PIRP) {
    state_ = AsioClientState::Open;
    return STATUS_SUCCESS;
}

NTSTATUS CAsioClient::Cleanup(PIRP) { return STATUS_SUCCESS; }

NTSTATUS CAsioClient::Close(PIRP) {
    state_ = AsioClientState::Closed;
    return STATUS_SUCCESS;
}

NTSTATUS CAsioClient::Read(PIRP) { return STATUS_UNSUCCESSFUL; }

NTSTATUS CAsioClient::Write(PIRP) { return STATUS_UNSUCCESSFUL; }

NTSTATUS CAsioClient::DeviceControl(PIRP) { return STATUS_INVALID_DEVICE_REQUEST; }
