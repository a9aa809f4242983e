// CUSBAudioCL: the vendor mode request that switches the streaming interfaces (between PCM and
// native DSD on the devices that know it), and its restoration after power-up.
#include "usbaudiocl.h"

#include "util/trace.h"

namespace {

// Mode requests go out as this vendor request with this request number, and the mode itself rides
// in the request value.
constexpr UCHAR kVendorSetInterface = 0x41;
constexpr UCHAR kRequestInterfaceMode = 0;

} // namespace

// Passes the mode and the interface number to ControlRequest with no data. The record keeps the
// new mode only once the device accepts it, so a refused request leaves the stored mode unchanged.
NTSTATUS CUSBAudioCL::SendInterfaceMode(StreamingInterfaceRecord* record, USHORT mode) {
    NTSTATUS status = ControlRequest(kVendorSetInterface, kRequestInterfaceMode, mode,
                                     record->interfaceNumber, 0, nullptr);
    if (!NT_SUCCESS(status)) {
        TraceError("interface %u refuses mode %u, status 0x%08X", record->interfaceNumber, mode,
                   static_cast<ULONG>(status));
        return status;
    }
    record->interfaceMode = mode;
    return STATUS_SUCCESS;
}

// Stops at the first interface that refuses. Interfaces earlier in the list then keep the new mode
// and later ones keep their old one.
NTSTATUS CUSBAudioCL::SetInterfaceMode(USHORT mode) {
    PAGED_CODE();
    for (StreamingInterfaceRecord* r = streamingInterfaces_; r != nullptr; r = r->next) {
        NTSTATUS status = SendInterfaceMode(r, mode);
        if (!NT_SUCCESS(status))
            return status;
    }
    return STATUS_SUCCESS;
}

// Resends each interface's own stored mode rather than one common value, so interfaces left in
// different modes by a partial SetInterfaceMode are put back as they were.
NTSTATUS CUSBAudioCL::RestoreInterfaceMode() {
    PAGED_CODE();
    for (StreamingInterfaceRecord* r = streamingInterfaces_; r != nullptr; r = r->next) {
        NTSTATUS status = SendInterfaceMode(r, r->interfaceMode);
        if (!NT_SUCCESS(status))
            return status;
    }
    return STATUS_SUCCESS;
}

// Reports only the first interface's mode, and 0 when the list is empty.
USHORT CUSBAudioCL::GetInterfaceMode() const {
    return streamingInterfaces_ != nullptr ? streamingInterfaces_->interfaceMode : 0;
}
