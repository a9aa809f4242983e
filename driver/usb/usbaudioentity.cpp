// CUSBAudioEntity: what every entity reads from its own descriptor; the processing and dummy units.
#include "usbaudioentity.h"

#include "usbaudiocl.h"
#include "usbaudiodescriptor.h"
#include "util/trace.h"

namespace {

// Where a descriptor names its inputs: up to three single IDs at fixed offsets, or a counted
// array (the count at countOffset, the IDs from countOffset + 1).
struct InputLayout {
    // Number of entries of fixed that are read; 0 when the inputs are counted or the subtype has
    // none.
    ULONG fixedCount;
    // Byte offsets into the descriptor. Only the first fixedCount are read, so unused slots stay
    // zero.
    ULONG fixed[3];
    // When TRUE, GetInputID ignores fixed and the count byte decides how many IDs follow it.
    BOOLEAN counted;
    ULONG countOffset;
};

// The same subtype value can mean different units in UAC1 and UAC2, so uac2 picks the layout. A
// subtype with no inputs, or one that exists only in the other class version, gets the all-zero
// layout, which GetInputCount turns into 0 inputs. Under UAC2 an input terminal lists only its
// clock.
InputLayout LayoutOf(UCHAR subtype, BOOLEAN uac2) {
    switch (subtype) {
    case USB_AUDIO_AC_INPUT_TERMINAL:
        return uac2 ? InputLayout{1, {UacField::kUac2InputClock}, FALSE, 0} : InputLayout{};
    case USB_AUDIO_AC_OUTPUT_TERMINAL:
        return uac2 ? InputLayout{2,
                                  {UacField::kUac2OutputSource, UacField::kUac2OutputClock},
                                  FALSE,
                                  0}
                    : InputLayout{1, {UacField::kUac1OutputSource}, FALSE, 0};
    case USB_AUDIO_AC_MIXER_UNIT:
    case USB_AUDIO_AC_SELECTOR_UNIT:
        return InputLayout{0, {}, TRUE, 4};
    case USB_AUDIO_AC_FEATURE_UNIT:
        return InputLayout{1, {UacField::kFeatureSource}, FALSE, 0};
    case 0x07: // UAC1 processing unit; UAC2 effect unit (wEffectType, then bSourceID)
        // The UAC2 effect unit has one source at offset 6. The UAC1 processing unit keeps its pin
        // count at offset 6 instead.
        return uac2 ? InputLayout{1, {6}, FALSE, 0} : InputLayout{0, {}, TRUE, 6};
    case 0x08: // UAC1 extension unit, UAC2 processing unit: a 16-bit type, then the pins
        return InputLayout{0, {}, TRUE, 6};
    case USB_AUDIO2_AC_EXTENSION_UNIT:
        return uac2 ? InputLayout{0, {}, TRUE, 6} : InputLayout{};
    case USB_AUDIO2_AC_CLOCK_SELECTOR:
        return uac2 ? InputLayout{0, {}, TRUE, UacField::kClockSelectorPins} : InputLayout{};
    case USB_AUDIO2_AC_CLOCK_MULTIPLIER:
        return uac2 ? InputLayout{1, {4}, FALSE, 0} : InputLayout{};
    case USB_AUDIO2_AC_SAMPLE_RATE_CONVERTER:
        // Three fixed offsets. GetInputCount keeps only those that lie inside bLength.
        return uac2 ? InputLayout{3, {4, 5, 6}, FALSE, 0} : InputLayout{};
    default:
        return InputLayout{};
    }
}

} // namespace

// The descriptor pointer is stored, not copied, so the bytes must outlive the entity. next starts
// null until the owner links the entity into its list.
CUSBAudioEntity::CUSBAudioEntity(CUSBAudioCL* owner, const UCHAR* descriptor)
    : next(nullptr), descriptor_(descriptor), owner_(owner) {}

CUSBAudioEntity::~CUSBAudioEntity() {}

UCHAR CUSBAudioEntity::GetID() const {
    return DescriptorU8(descriptor_, UacField::kId);
}

UCHAR CUSBAudioEntity::GetSubtype() const {
    return DescriptorSubtype(descriptor_);
}

BOOLEAN CUSBAudioEntity::IsAudioClass2() const {
    return owner_->IsAudioClass2();
}

// Prints the three raw header bytes and the ID, prefixed by the kind that GetTypeName reports.
void CUSBAudioEntity::Dump() {
    TraceDump("%s bLength %u bDescriptorType 0x%02X bDescriptorSubtype 0x%02X bUnitID %u",
              GetTypeName(), descriptor_[0], descriptor_[1], descriptor_[2], GetID());
}

// A transfer that succeeds with fewer bytes than asked becomes STATUS_DEVICE_DATA_ERROR, so
// callers may trust the whole buffer on success. For example, a 2-byte read that returns 1 byte
// fails instead of leaving the high byte stale. Failures from ReadPartial pass through unchanged.
NTSTATUS CUSBAudioEntity::GetControl(UCHAR request, UCHAR selector, UCHAR channel, USHORT length,
                                     void* buffer) {
    ULONG transferred = 0;
    NTSTATUS status = ReadPartial(request, selector, channel, length, buffer, &transferred);
    if (NT_SUCCESS(status) && transferred < length) {
        TraceError("%s %u: control 0x%02X answered %u of %u bytes", GetTypeName(), GetID(),
                   selector, transferred, length);
        status = STATUS_DEVICE_DATA_ERROR;
    }
    return status;
}

// Sends the request through the owner to this entity's ID. transferred receives the byte count the
// owner reports, so the caller can see a short reply.
NTSTATUS CUSBAudioEntity::ReadPartial(UCHAR request, UCHAR selector, UCHAR channel, USHORT length,
                                      void* buffer, ULONG* transferred) {
    return owner_->EntityRequest(kClassGetInterface, request, selector, channel, GetID(), length,
                                 buffer, transferred);
}

// Takes the same path as ReadPartial in the set direction, and asks for no byte count.
NTSTATUS CUSBAudioEntity::SetControl(UCHAR request, UCHAR selector, UCHAR channel, USHORT length,
                                     void* buffer) {
    return owner_->EntityRequest(kClassSetInterface, request, selector, channel, GetID(), length,
                                 buffer, nullptr);
}

// Builds the name in a 40-byte scratch buffer. The prefix is cut at 34 characters, which leaves
// room for "(", up to three digits of the UCHAR ID and ")". The result is then copied as far as it
// fits below size and is always terminated. Example: "Feature" with ID 12 gives "Feature(12)", 11
// characters; with size 8 the caller gets "Feature" and STATUS_BUFFER_OVERFLOW.
NTSTATUS CUSBAudioEntity::FormatName(char* buffer, ULONG size, const char* prefix) const {
    if (buffer == nullptr || size == 0)
        return STATUS_INVALID_PARAMETER;
    char text[40];
    ULONG n = 0;
    for (const char* p = prefix; *p != '\0' && n < sizeof(text) - 6; ++p)
        text[n++] = *p;
    text[n++] = '(';
    UCHAR id = GetID();
    char digits[3];
    ULONG count = 0;
    // Digits come out lowest first and are reversed below. The do-while makes ID 0 still write
    // "0".
    do {
        digits[count++] = static_cast<char>('0' + id % 10);
        id = static_cast<UCHAR>(id / 10);
    } while (id != 0);
    while (count > 0)
        text[n++] = digits[--count];
    text[n++] = ')';
    // size is at least 1 here, so copied is at most size - 1 and the terminator always fits.
    ULONG copied = n < size ? n : size - 1;
    RtlCopyMemory(buffer, text, copied);
    buffer[copied] = '\0';
    return copied == n ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

const char* CUSBAudioEntity::GetTypeName() const {
    const BOOLEAN uac2 = IsAudioClass2();
    switch (GetSubtype()) {
    case USB_AUDIO_AC_INPUT_TERMINAL:
        return "InputTerminal";
    case USB_AUDIO_AC_OUTPUT_TERMINAL:
        return "OutputTerminal";
    case USB_AUDIO_AC_MIXER_UNIT:
        return "MixerUnit";
    case USB_AUDIO_AC_SELECTOR_UNIT:
        return "SelectorUnit";
    case USB_AUDIO_AC_FEATURE_UNIT:
        return "FeatureUnit";
    case 0x07:
        return uac2 ? "EffectUnit" : "ProcessingUnit";
    case 0x08:
        return uac2 ? "ProcessingUnit" : "ExtensionUnit";
    case USB_AUDIO2_AC_EXTENSION_UNIT:
        return "ExtensionUnit";
    case USB_AUDIO2_AC_CLOCK_SOURCE:
        return "ClockSource";
    case USB_AUDIO2_AC_CLOCK_SELECTOR:
        return "ClockSelector";
    case USB_AUDIO2_AC_CLOCK_MULTIPLIER:
        return "ClockMultiplier";
    case USB_AUDIO2_AC_SAMPLE_RATE_CONVERTER:
        return "SampleRateConverter";
    default:
        return "Unknown";
    }
}

// For fixed inputs the count is one past the highest fixed offset inside bLength, so a short UAC2
// output terminal holding only its source reports 1. For counted inputs the count byte is capped
// by the bytes after it. Example: a mixer unit with its count at 4 and bLength 10 has 5 bytes
// after the count; a count of 3 gives 3, a count of 7 gives 5.
ULONG CUSBAudioEntity::GetInputCount() const {
    const InputLayout layout = LayoutOf(GetSubtype(), IsAudioClass2());
    ULONG count = 0;
    for (ULONG i = 0; i < layout.fixedCount; ++i) {
        if (DescriptorHas(descriptor_, layout.fixed[i], 1))
            count = i + 1;
    }
    if (layout.counted && DescriptorHas(descriptor_, layout.countOffset, 1)) {
        const ULONG pins = DescriptorU8(descriptor_, layout.countOffset);
        const ULONG room = DescriptorLength(descriptor_) - (layout.countOffset + 1);
        count = pins < room ? pins : room;
    }
    return count;
}

// An index at or past GetInputCount gives -1, which also covers subtypes with no inputs. Otherwise
// the byte read lies inside bLength, because the count was clipped to it.
LONG CUSBAudioEntity::GetInputID(ULONG index) const {
    if (index >= GetInputCount())
        return -1;
    const InputLayout layout = LayoutOf(GetSubtype(), IsAudioClass2());
    const ULONG offset = layout.counted ? layout.countOffset + 1 + index : layout.fixed[index];
    return DescriptorU8(descriptor_, offset);
}

// Every descriptor must reach the ID byte, and subtypes not listed need nothing more. Under UAC1
// the clock subtype values pass without a further check.
BOOLEAN CUSBAudioEntity::IsDescriptorUsable(const UCHAR* d, BOOLEAN uac2) {
    const ULONG length = DescriptorLength(d);
    if (length < UacField::kId + 1)
        return FALSE;
    switch (DescriptorSubtype(d)) {
    case USB_AUDIO_AC_INPUT_TERMINAL:
        return length >= (uac2 ? UacField::kUac2InputControls + 2 : UacField::kTerminalType + 2);
    case USB_AUDIO_AC_OUTPUT_TERMINAL:
        return length >=
               (uac2 ? UacField::kUac2OutputControls + 2 : UacField::kUac1OutputSource + 1);
    case USB_AUDIO_AC_FEATURE_UNIT:
        // The control bitmaps are counted from bLength; a unit too short for any has none.
        return length >= UacField::kFeatureSource + 1;
    case USB_AUDIO2_AC_CLOCK_SOURCE:
        return !uac2 || length >= UacField::kClockSourceControls + 1;
    case USB_AUDIO2_AC_CLOCK_SELECTOR:
        // Both bounds must hold: bLength must reach kClockSelectorSources, and it must also cover
        // one source byte for each pin counted at kClockSelectorPins.
        return !uac2 || (length >= UacField::kClockSelectorSources &&
                         length >= UacField::kClockSelectorSources +
                                       DescriptorU8(d, UacField::kClockSelectorPins));
    default:
        return TRUE;
    }
}

// Gives names such as "Processing(5)", cut the same way FormatName cuts every name.
NTSTATUS CUSBAudioProcessingUnit::GetName(char* buffer, ULONG size) {
    return FormatName(buffer, size, "Processing");
}

NTSTATUS CUSBAudioDummyUnit::GetName(char* buffer, ULONG size) {
    return FormatName(buffer, size, "Dummy");
}
