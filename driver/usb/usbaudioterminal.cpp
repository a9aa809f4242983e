// Input and output terminals: links to source and clock, controls, connector state.
#include "usbaudioterminal.h"

#include "usbaudioclock.h"
#include "usbaudiocl.h"
#include "usbaudiodescriptor.h"
#include "util/trace.h"

USHORT CUSBAudioTerminal::GetTerminalType() const {
    return DescriptorU16(descriptor_, UacField::kTerminalType);
}

BOOLEAN CUSBAudioTerminal::IsInputTerminal() const {
    return GetSubtype() == USB_AUDIO_AC_INPUT_TERMINAL;
}

NTSTATUS CUSBAudioTerminal::LinkClock(ULONG offset) {
    clock_ = owner_->FindClock(DescriptorU8(descriptor_, offset));
    if (clock_ == nullptr) {
        TraceError("%s %u: clock %u is not a clock entity", GetTypeName(), GetID(),
                   DescriptorU8(descriptor_, offset));
        return STATUS_NOT_SUPPORTED;
    }
    return STATUS_SUCCESS;
}

BOOLEAN CUSBAudioTerminal::HasControlOf(ULONG index, ULONG controlCount) {
    if (index >= controlCount) {
        TraceError("%s %u: no control %u", GetTypeName(), GetID(), index);
        return FALSE;
    }
    const ULONG field = (GetControls() >> (2 * index)) & 3;
    if (field == 2) {
        TraceError("%s %u: control %u has the reserved access value 2", GetTypeName(), GetID(),
                   index);
        return FALSE;
    }
    return field != 0;
}

LONG CUSBAudioTerminal::IsConnected() {
    if (!HasControl(1))
        return -1;
    // The cluster: bNrChannels, bmChannelConfig, iChannelNames.
    UCHAR cluster[6] = {};
    NTSTATUS status =
        GetControl(USB_AUDIO2_CUR, USB_AUDIO2_TE_CONNECTOR_CONTROL, 0, sizeof(cluster), cluster);
    if (status != STATUS_SUCCESS)
        return -1;
    return cluster[0] != 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------

NTSTATUS CUSBAudioInputTerminal::Link() {
    if (!IsAudioClass2()) {
        clock_ = nullptr;
        return STATUS_SUCCESS;
    }
    return LinkClock(UacField::kUac2InputClock);
}

NTSTATUS CUSBAudioInputTerminal::GetName(char* buffer, ULONG size) {
    return FormatName(buffer, size, "IT");
}

LONG CUSBAudioInputTerminal::GetClockSourceID() {
    return IsAudioClass2() ? DescriptorU8(descriptor_, UacField::kUac2InputClock) : -1;
}

ULONG CUSBAudioInputTerminal::GetControls() {
    return IsAudioClass2() ? DescriptorU16(descriptor_, UacField::kUac2InputControls) : 0;
}

// ---------------------------------------------------------------------------------------------

NTSTATUS CUSBAudioOutputTerminal::Link() {
    source_ = owner_->FindEntity(static_cast<UCHAR>(GetSourceID(0)));
    if (source_ == nullptr) {
        TraceError("OutputTerminal %u: source %d not found", GetID(), GetSourceID(0));
        return STATUS_NOT_SUPPORTED;
    }
    if (!IsAudioClass2()) {
        clock_ = nullptr;
        return STATUS_SUCCESS;
    }
    return LinkClock(UacField::kUac2OutputClock);
}

NTSTATUS CUSBAudioOutputTerminal::GetName(char* buffer, ULONG size) {
    return FormatName(buffer, size, "OT");
}

LONG CUSBAudioOutputTerminal::GetSourceID(ULONG) {
    // bSourceID sits at the same offset in both versions.
    return DescriptorU8(descriptor_, UacField::kUac1OutputSource);
}

LONG CUSBAudioOutputTerminal::GetClockSourceID() {
    return IsAudioClass2() ? DescriptorU8(descriptor_, UacField::kUac2OutputClock) : -1;
}

ULONG CUSBAudioOutputTerminal::GetControls() {
    return IsAudioClass2() ? DescriptorU16(descriptor_, UacField::kUac2OutputControls) : 0;
}
