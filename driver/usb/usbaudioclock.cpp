// The UAC2 clock source and clock selector: rates, ranges, validity and input selection.
#include "usbaudioclock.h"

#include "usbaudiocl.h"
#include "usbaudiodescriptor.h"
#include "util/trace.h"

namespace {

// Answers sample-rate questions for UAC2 clock entities through the class control requests
// inherited from the entity (GetControl, SetControl, ReadPartial). A clock source reads its RANGE
// parameter block in two requests, first to learn the subrange count and then for the whole block,
// and scans the 12-byte subranges for bounds or membership. A clock selector has no rates of its
// own: it follows its input pins through the owner's FindClock, recursing into nested selectors,
// and on a set it picks the first input that takes the rate and switches to it. Loop detection
// happens only in the selector's Link, which sets looped_; from then on every rate operation on
// that selector is refused.
constexpr ULONG kSubrangeBytes = 12;

struct Subrange {
    ULONG minimum;
    ULONG maximum;
    ULONG resolution;
};

// Offset 2 skips wNumSubRanges, and each subrange is dMIN, dMAX, dRES in little-endian order. For
// example, index 1 gives at = 14 with fields at 14, 18 and 22. The caller keeps index below the
// count that ReadRanges actually received.
Subrange SubrangeAt(const UCHAR* block, ULONG index) {
    const ULONG at = 2 + index * kSubrangeBytes;
    return {DescriptorU32(block, at), DescriptorU32(block, at + 4), DescriptorU32(block, at + 8)};
}

BOOLEAN SubrangeCarries(const Subrange& r, ULONG rate) {
    if (rate < r.minimum || rate > r.maximum)
        return FALSE;
    // A fixed-rate subrange carries its one rate whatever dRES says. Otherwise the rate must land
    // on a dRES step from dMIN, and a zero dRES carries nothing. For example, 44100..48000 with
    // step 3900 carries 48000, because 3900 % 3900 = 0.
    if (r.minimum == r.maximum)
        return TRUE;
    return r.resolution != 0 && (rate - r.minimum) % r.resolution == 0;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Clock source

NTSTATUS CUSBAudioClockSource::Link() {
    // Only UAC2 functions have clock entities, so linking under UAC1 is refused.
    return IsAudioClass2() ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

NTSTATUS CUSBAudioClockSource::GetName(char* buffer, ULONG size) {
    return FormatName(buffer, size, "ClockSource");
}

NTSTATUS CUSBAudioClockSource::GetSampleRate(ULONG* rate) {
    UCHAR value[4] = {};
    NTSTATUS status =
        GetControl(USB_AUDIO2_CUR, USB_AUDIO2_CS_SAM_FREQ_CONTROL, 0, sizeof(value), value);
    if (NT_SUCCESS(status))
        *rate = DescriptorU32(value, 0);
    return status;
}

NTSTATUS CUSBAudioClockSource::SetSampleRate(ULONG rate) {
    // The CUR parameter is the rate as four little-endian bytes.
    UCHAR value[4] = {static_cast<UCHAR>(rate), static_cast<UCHAR>(rate >> 8),
                      static_cast<UCHAR>(rate >> 16), static_cast<UCHAR>(rate >> 24)};
    return SetControl(USB_AUDIO2_CUR, USB_AUDIO2_CS_SAM_FREQ_CONTROL, 0, sizeof(value), value);
}

NTSTATUS CUSBAudioClockSource::ReadRanges(PUCHAR* block, ULONG* count) {
    *block = nullptr;
    *count = 0;
    // The first request learns how many subranges there are.
    UCHAR head[16] = {};
    ULONG transferred = 0;
    // Only the first two bytes (wNumSubRanges) are needed here, and a short reply is accepted as
    // long as it has them.
    NTSTATUS status = ReadPartial(USB_AUDIO2_RANGE, USB_AUDIO2_CS_SAM_FREQ_CONTROL, 0, sizeof(head),
                                  head, &transferred);
    if (!NT_SUCCESS(status))
        return status;
    if (transferred < 2) {
        TraceError("ClockSource %u: RANGE reply of %u bytes", GetID(), transferred);
        return STATUS_DEVICE_DATA_ERROR;
    }
    ULONG n = DescriptorU16(head, 0);
    // This bound keeps the block size within a USHORT wLength: 12 * 5461 + 2 = 65534.
    if (n > kMaxClockSubranges) {
        TraceError("ClockSource %u: %u subranges do not fit a control transfer", GetID(), n);
        return STATUS_UNSUCCESSFUL;
    }
    if (n == 0) {
        TraceError("ClockSource %u: no sampling-frequency subranges", GetID());
        return STATUS_NOT_SUPPORTED;
    }
    // For example, n = 3 gives 38 bytes.
    const ULONG size = kSubrangeBytes * n + 2;
    auto* buffer =
        static_cast<PUCHAR>(AllocateZeroedPool(size, gDriverPool.poolType, kPoolTagDriver));
    if (buffer == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    transferred = 0;
    status = ReadPartial(USB_AUDIO2_RANGE, USB_AUDIO2_CS_SAM_FREQ_CONTROL, 0,
                         static_cast<USHORT>(size), buffer, &transferred);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(buffer, kPoolTagDriver);
        return status;
    }
    // Only the subranges that actually came are read.
    const ULONG received = transferred >= 2 ? (transferred - 2) / kSubrangeBytes : 0;
    if (received < n) {
        TraceWarning("ClockSource %u: RANGE announced %u subranges and sent %u", GetID(), n,
                     received);
        n = received;
    }
    if (n == 0) {
        ExFreePoolWithTag(buffer, kPoolTagDriver);
        return STATUS_DEVICE_DATA_ERROR;
    }
    *block = buffer;
    *count = n;
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioClockSource::GetSampleRateRange(ULONG* minimum, ULONG* maximum, ULONG lower,
                                                  ULONG upper) {
    PUCHAR block = nullptr;
    ULONG count = 0;
    NTSTATUS status = ReadRanges(&block, &count);
    if (!NT_SUCCESS(status))
        return status;
    ULONG low = 0, high = 0;
    // The bounds only filter later replacements. For example, with [8000..48000] and
    // [44100..192000] and bounds 32000..96000, low stays 8000 and high stays 48000, because 192000
    // exceeds upper.
    for (ULONG i = 0; i < count; ++i) {
        const Subrange r = SubrangeAt(block, i);
        if (low == 0 || (r.minimum < low && r.minimum >= lower))
            low = r.minimum;
        if (high == 0 || (r.maximum > high && r.maximum <= upper))
            high = r.maximum;
    }
    ExFreePoolWithTag(block, kPoolTagDriver);
    *minimum = low;
    *maximum = high;
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioClockSource::IsSampleRateSupported(ULONG rate) {
    PUCHAR block = nullptr;
    ULONG count = 0;
    NTSTATUS status = ReadRanges(&block, &count);
    if (!NT_SUCCESS(status))
        return status;
    BOOLEAN supported = FALSE;
    for (ULONG i = 0; i < count && !supported; ++i)
        supported = SubrangeCarries(SubrangeAt(block, i), rate);
    ExFreePoolWithTag(block, kPoolTagDriver);
    return supported ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

BOOLEAN CUSBAudioClockSource::IsValid() {
    // Without a readable validity control the clock is taken as always valid.
    if ((DescriptorU8(descriptor_, UacField::kClockSourceControls) & 0x04) == 0)
        return TRUE;
    UCHAR valid = 0;
    NTSTATUS status = GetControl(USB_AUDIO2_CUR, USB_AUDIO2_CS_CLOCK_VALID_CONTROL, 0, 1, &valid);
    // A failed request counts as invalid, the same as a reply of 0.
    return NT_SUCCESS(status) && valid != 0;
}

// ---------------------------------------------------------------------------------------------
// Clock selector

NTSTATUS CUSBAudioClockSelector::Link() {
    if (!IsAudioClass2())
        return STATUS_NOT_SUPPORTED;
    // A selector that can reach itself would recurse without end on every rate question.
    for (ULONG pin = 1; pin <= GetInputPinCount(); ++pin) {
        CUSBAudioClock* clock = owner_->FindClock(static_cast<UCHAR>(GetSourceID(pin - 1)));
        // clock == this catches a direct self-reference, and DependsOn catches a cycle through
        // other selectors.
        if (clock != nullptr && (clock == this || clock->DependsOn(this, 1))) {
            TraceError("ClockSelector %u: input %u leads back to the selector", GetID(), pin);
            looped_ = TRUE;
            return STATUS_NOT_SUPPORTED;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioClockSelector::GetName(char* buffer, ULONG size) {
    return FormatName(buffer, size, "ClockSelector");
}

ULONG CUSBAudioClockSelector::GetInputPinCount() const {
    return DescriptorU8(descriptor_, UacField::kClockSelectorPins);
}

LONG CUSBAudioClockSelector::GetSourceID(ULONG index) {
    if (index >= GetInputPinCount())
        return -1;
    return DescriptorU8(descriptor_, UacField::kClockSelectorSources + index);
}

BOOLEAN CUSBAudioClockSelector::DependsOn(const CUSBAudioClock* clock, ULONG depth) {
    // Running past the depth limit is reported as a dependency, so a cycle that never reaches
    // `clock` still ends and shows up as a loop.
    if (depth >= kMaxClockDepth)
        return TRUE;
    for (ULONG pin = 1; pin <= GetInputPinCount(); ++pin) {
        CUSBAudioClock* input = owner_->FindClock(static_cast<UCHAR>(GetSourceID(pin - 1)));
        // Meeting this selector again below itself is also treated as a dependency, because it
        // means a loop lies on the path.
        if (input != nullptr &&
            (input == clock || input == this || input->DependsOn(clock, depth + 1)))
            return TRUE;
    }
    return FALSE;
}

CUSBAudioClock* CUSBAudioClockSelector::InputClock(ULONG pin) {
    if (looped_ || pin < 1 || pin > GetInputPinCount())
        return nullptr;
    return owner_->FindClock(static_cast<UCHAR>(GetSourceID(pin - 1)));
}

NTSTATUS CUSBAudioClockSelector::GetCurrentInput(UCHAR* pin) {
    const ULONG pins = GetInputPinCount();
    // A selector with no inputs fails. A single input needs no device request, since only pin 1
    // can be selected.
    if (pins == 0)
        return STATUS_UNSUCCESSFUL;
    if (pins == 1) {
        *pin = 1;
        return STATUS_SUCCESS;
    }
    // The device answers with a one-byte pin number, which InputClock then range-checks.
    return GetControl(USB_AUDIO2_CUR, USB_AUDIO2_CX_CLOCK_SELECTOR_CONTROL, 0, 1, pin);
}

NTSTATUS CUSBAudioClockSelector::SetCurrentInput(UCHAR pin) {
    return SetControl(USB_AUDIO2_CUR, USB_AUDIO2_CX_CLOCK_SELECTOR_CONTROL, 0, 1, &pin);
}

CUSBAudioClock* CUSBAudioClockSelector::SelectedClock() {
    UCHAR pin = 0;
    if (!NT_SUCCESS(GetCurrentInput(&pin)))
        return nullptr;
    return InputClock(pin);
}

NTSTATUS CUSBAudioClockSelector::GetSampleRate(ULONG* rate) {
    if (looped_)
        return STATUS_NOT_SUPPORTED;
    CUSBAudioClock* clock = SelectedClock();
    return clock != nullptr ? clock->GetSampleRate(rate) : STATUS_NOT_SUPPORTED;
}

BOOLEAN CUSBAudioClockSelector::IsValid() {
    if (looped_)
        return FALSE;
    CUSBAudioClock* clock = SelectedClock();
    return clock != nullptr && clock->IsValid();
}

NTSTATUS CUSBAudioClockSelector::GetSampleRateRange(ULONG* minimum, ULONG* maximum, ULONG lower,
                                                    ULONG upper) {
    *minimum = 0;
    *maximum = 0;
    if (looped_)
        return STATUS_NOT_SUPPORTED;
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    BOOLEAN answered = FALSE;
    // A pin that names no clock aborts the whole answer, while an input whose range request fails
    // is skipped. The merged range is the lowest minimum and highest maximum over the inputs that
    // answered.
    for (ULONG pin = 1; pin <= GetInputPinCount(); ++pin) {
        CUSBAudioClock* clock = InputClock(pin);
        if (clock == nullptr)
            return STATUS_NOT_SUPPORTED;
        ULONG low = 0, high = 0;
        status = clock->GetSampleRateRange(&low, &high, lower, upper);
        if (!NT_SUCCESS(status))
            continue;
        answered = TRUE;
        if (*minimum == 0 || low < *minimum)
            *minimum = low;
        if (*maximum == 0 || high > *maximum)
            *maximum = high;
    }
    // An input without a range (an external clock, say) does not hide the others' ranges.
    return answered ? STATUS_SUCCESS : status;
}

NTSTATUS CUSBAudioClockSelector::IsSampleRateSupported(ULONG rate) {
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    // Succeeds on the first input that carries the rate. A missing clock stops the search, and
    // otherwise the last input's failure is returned.
    for (ULONG pin = 1; pin <= GetInputPinCount(); ++pin) {
        CUSBAudioClock* clock = InputClock(pin);
        if (clock == nullptr)
            return STATUS_NOT_SUPPORTED;
        status = clock->IsSampleRateSupported(rate);
        if (NT_SUCCESS(status))
            return status;
    }
    return status;
}

NTSTATUS CUSBAudioClockSelector::SetSampleRate(ULONG rate) {
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    for (ULONG pin = 1; pin <= GetInputPinCount(); ++pin) {
        CUSBAudioClock* clock = InputClock(pin);
        if (clock == nullptr)
            return STATUS_NOT_SUPPORTED;
        // The rate is checked, then set on the input clock, and only then is the selector switched
        // to it. If SetCurrentInput fails, that clock keeps the new rate and the loop goes on to
        // the next pin.
        status = clock->IsSampleRateSupported(rate);
        if (NT_SUCCESS(status))
            status = clock->SetSampleRate(rate);
        if (NT_SUCCESS(status))
            status = SetCurrentInput(static_cast<UCHAR>(pin));
        if (NT_SUCCESS(status))
            return status;
        TraceWarning("ClockSelector %u: input %u does not take %u Hz (0x%08X)", GetID(), pin, rate,
                     static_cast<ULONG>(status));
    }
    // This is the status of the last pin tried, or STATUS_NOT_SUPPORTED when there are no pins.
    return status;
}
