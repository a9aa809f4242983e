// Feature unit: control bitmaps of both class versions and the mute and volume requests.
#include "usbaudiofeatureunit.h"

#include "usbaudiocl.h"
#include "usbaudiodescriptor.h"
#include "util/trace.h"

namespace {

// This is the direction bit of bmRequestType. ControlRequest compares against it to choose get or
// set, and under UAC1 adds it to the request code.
constexpr UCHAR kDirectionGet = 0x80;
constexpr UCHAR kDirectionSet = 0x00;
// These are UAC2 request codes. The direction travels through GetControl or SetControl, not in the
// code.
constexpr UCHAR kUac2Cur = 1, kUac2Range = 2;
// These are UAC1 set codes. The matching get code is the same value plus kDirectionGet, so MIN 2
// becomes 0x82.
constexpr UCHAR kUac1Cur = 1, kUac1Min = 2, kUac1Max = 3, kUac1Res = 4;

} // namespace

// Resolves the source ID against the owner's entities. A missing source fails linking with
// STATUS_NOT_SUPPORTED and leaves source_ null.
NTSTATUS CUSBAudioFeatureUnit::Link() {
    source_ = owner_->FindEntity(DescriptorU8(descriptor_, UacField::kFeatureSource));
    if (source_ == nullptr) {
        TraceError("FeatureUnit %u: source %u not found", GetID(),
                   DescriptorU8(descriptor_, UacField::kFeatureSource));
        return STATUS_NOT_SUPPORTED;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioFeatureUnit::GetName(char* buffer, ULONG size) {
    return FormatName(buffer, size, "Feature");
}

// The index is ignored, since a feature unit names exactly one source.
LONG CUSBAudioFeatureUnit::GetSourceID(ULONG) {
    return DescriptorU8(descriptor_, UacField::kFeatureSource);
}

// UAC2 has 6 bytes besides the 4-byte bitmaps. For example, bLength 18 gives (18 - 6) / 4 = 3
// entries: the master and two channels.
LONG CUSBAudioFeatureUnit::GetControlCount() {
    const ULONG length = DescriptorLength(descriptor_);
    if (IsAudioClass2())
        return length < 6 ? 0 : static_cast<LONG>((length - 6) / 4);
    // bLength counts 7 bytes besides the bitmaps; the device chooses their size.
    if (length < 7)
        return 0;
    const ULONG size = DescriptorU8(descriptor_, UacField::kUac1FeatureControlSize);
    // Example: bLength 13 with a bControlSize of 2 gives (13 - 7) / 2 = 3 entries.
    return size == 0 ? 0 : static_cast<LONG>((length - 7) / size);
}

// Channel 0 is the master. UAC2 gives each control two bits, one for read and one for write, while
// UAC1 gives one bit per control, so access only matters under UAC2.
BOOLEAN CUSBAudioFeatureUnit::HasChannelControl(UCHAR channel, UCHAR control, UCHAR access) {
    if (channel >= GetControlCount())
        return FALSE;
    if (IsAudioClass2()) {
        if (control >= 16)
            return FALSE;
        const ULONG controls =
            DescriptorU32(descriptor_, UacField::kUac2FeatureControls + 4u * channel);
        // Example: a writable volume (control 1) needs mask 2 << 2 = 0x8, and a readable one needs
        // 0x4. An access of 0 gives mask 0 and therefore FALSE.
        const ULONG mask = static_cast<ULONG>(access & 3) << (2 * control);
        return mask != 0 && (controls & mask) == mask;
    }
    const ULONG size = DescriptorU8(descriptor_, UacField::kUac1FeatureControlSize);
    // Only the first four bytes of a wider bitmap are read, little-endian, so controls beyond bit
    // 31 report FALSE. Example: with bControlSize 2, channel 1 reads the two bytes starting at
    // kUac1FeatureControls + 2.
    const ULONG bytes = size < 4 ? size : 4;
    if (control >= 8 * bytes)
        return FALSE;
    const ULONG at = UacField::kUac1FeatureControls + size * channel;
    ULONG controls = 0;
    for (ULONG i = 0; i < bytes; ++i)
        controls |= static_cast<ULONG>(DescriptorU8(descriptor_, at + i)) << (8 * i);
    return (controls >> control) & 1;
}

BOOLEAN CUSBAudioFeatureUnit::HasControlOnAnyChannel(UCHAR control) {
    const LONG count = GetControlCount();
    // Channels are UCHAR, so at most indexes 0 to 254 are checked. Only read access is asked for.
    for (LONG c = 0; c < count && c < 255; ++c) {
        if (HasChannelControl(static_cast<UCHAR>(c), control, kControlRead))
            return TRUE;
    }
    return FALSE;
}

// Only mute and volume pass, and only with the request code and length each one takes. Anything
// else, or a control the channel lacks in the needed direction, returns STATUS_NOT_SUPPORTED
// before the device is asked.
NTSTATUS CUSBAudioFeatureUnit::ControlRequest(UCHAR channel, UCHAR control, UCHAR direction,
                                              UCHAR request, void* buffer, USHORT length) {
    BOOLEAN allowed = FALSE;
    if (control == kFeatureMute) {
        allowed = request == 1 && length == 1;
    } else if (control == kFeatureVolume) {
        allowed = IsAudioClass2() ? (request == kUac2Cur && length == 2) ||
                                        (request == kUac2Range && length == 8)
                                  : request >= kUac1Cur && request <= kUac1Res && length == 2;
    }
    if (!allowed)
        return STATUS_NOT_SUPPORTED;
    const BOOLEAN get = direction == kDirectionGet;
    if (!HasChannelControl(channel, control, get ? kControlRead : kControlWrite))
        return STATUS_NOT_SUPPORTED;
    // UAC1 get codes are request + 0x80, so GET_CUR is 0x81. The selector is the index plus 1, so
    // mute is 1 and volume is 2.
    const UCHAR code = IsAudioClass2() ? request : static_cast<UCHAR>(request + direction);
    const UCHAR selector = static_cast<UCHAR>(control + 1);
    return get ? GetControl(code, selector, channel, length, buffer)
               : SetControl(code, selector, channel, length, buffer);
}

NTSTATUS CUSBAudioFeatureUnit::GetMute(UCHAR channel, UCHAR* value) {
    return ControlRequest(channel, kFeatureMute, kDirectionGet, 1, value, 1);
}

NTSTATUS CUSBAudioFeatureUnit::SetMute(UCHAR channel, UCHAR value) {
    return ControlRequest(channel, kFeatureMute, kDirectionSet, 1, &value, 1);
}

// The two bytes are read little-endian and taken as signed: 0x00, 0xFF gives -256, that is -1 dB.
// *value is written only on success.
NTSTATUS CUSBAudioFeatureUnit::GetVolume(UCHAR channel, SHORT* value) {
    UCHAR bytes[2] = {};
    NTSTATUS status = ControlRequest(channel, kFeatureVolume, kDirectionGet, 1, bytes, 2);
    if (NT_SUCCESS(status))
        *value = static_cast<SHORT>(DescriptorU16(bytes, 0));
    return status;
}

// The low byte goes first, so -256 is sent as 0x00, 0xFF.
NTSTATUS CUSBAudioFeatureUnit::SetVolume(UCHAR channel, SHORT value) {
    UCHAR bytes[2] = {static_cast<UCHAR>(value),
                      static_cast<UCHAR>(static_cast<USHORT>(value) >> 8)};
    return ControlRequest(channel, kFeatureVolume, kDirectionSet, 1, bytes, 2);
}

// Under UAC2 a single RANGE request is sent; its first two bytes are the subrange count, followed
// by min, max and resolution at offsets 2, 4 and 6. Under UAC1 MIN, MAX and RES are three separate
// reads. A failure returns at once and leaves any outputs already written in place.
NTSTATUS CUSBAudioFeatureUnit::GetVolumeRange(UCHAR channel, SHORT* minimum, SHORT* maximum,
                                              USHORT* resolution) {
    if (IsAudioClass2()) {
        // Only the first subrange counts; wNumSubRanges is not looked at.
        UCHAR range[8] = {};
        NTSTATUS status =
            ControlRequest(channel, kFeatureVolume, kDirectionGet, kUac2Range, range, 8);
        if (NT_SUCCESS(status)) {
            *minimum = static_cast<SHORT>(DescriptorU16(range, 2));
            *maximum = static_cast<SHORT>(DescriptorU16(range, 4));
            *resolution = DescriptorU16(range, 6);
        }
        return status;
    }
    UCHAR bytes[2] = {};
    NTSTATUS status = ControlRequest(channel, kFeatureVolume, kDirectionGet, kUac1Min, bytes, 2);
    if (!NT_SUCCESS(status))
        return status;
    *minimum = static_cast<SHORT>(DescriptorU16(bytes, 0));
    status = ControlRequest(channel, kFeatureVolume, kDirectionGet, kUac1Max, bytes, 2);
    if (!NT_SUCCESS(status))
        return status;
    *maximum = static_cast<SHORT>(DescriptorU16(bytes, 0));
    status = ControlRequest(channel, kFeatureVolume, kDirectionGet, kUac1Res, bytes, 2);
    if (NT_SUCCESS(status))
        *resolution = DescriptorU16(bytes, 0);
    return status;
}
