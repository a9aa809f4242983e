// Reading fields of class-specific USB audio descriptors by byte offset, and the shortest length
// each descriptor must have before its fields may be read at all.
#pragma once

#include <wdm.h>
#include <usb.h>

// Every reader assumes the caller has checked that the field lies inside bLength.
inline UCHAR DescriptorU8(const UCHAR* d, ULONG offset) {
    return d[offset];
}
inline USHORT DescriptorU16(const UCHAR* d, ULONG offset) {
    return static_cast<USHORT>(d[offset] | d[offset + 1] << 8);
}
inline ULONG DescriptorU24(const UCHAR* d, ULONG offset) {
    return d[offset] | static_cast<ULONG>(d[offset + 1]) << 8 |
           static_cast<ULONG>(d[offset + 2]) << 16;
}
inline ULONG DescriptorU32(const UCHAR* d, ULONG offset) {
    return DescriptorU24(d, offset) | static_cast<ULONG>(d[offset + 3]) << 24;
}
inline UCHAR DescriptorLength(const UCHAR* d) {
    return d[0];
}
inline UCHAR DescriptorSubtype(const UCHAR* d) {
    return d[2];
}
// TRUE when bytes [offset, offset + size) lie inside the descriptor.
inline BOOLEAN DescriptorHas(const UCHAR* d, ULONG offset, ULONG size) {
    return offset + size <= d[0];
}

// Fixed offsets of the fields the driver reads (USB Audio Class 1.0 and 2.0).
namespace UacField {
constexpr ULONG kId = 3;
constexpr ULONG kTerminalType = 4;
constexpr ULONG kUac1OutputSource = 7;
constexpr ULONG kUac2InputClock = 7;
constexpr ULONG kUac2InputControls = 14;
constexpr ULONG kUac2OutputSource = 7;
constexpr ULONG kUac2OutputClock = 8;
constexpr ULONG kUac2OutputControls = 9;
constexpr ULONG kFeatureSource = 4;
constexpr ULONG kUac1FeatureControlSize = 5;
constexpr ULONG kUac1FeatureControls = 6;
constexpr ULONG kUac2FeatureControls = 5;
constexpr ULONG kClockSourceControls = 5;
constexpr ULONG kClockSelectorPins = 4;
constexpr ULONG kClockSelectorSources = 5;

constexpr ULONG kHeaderBcdAdc = 3;
constexpr ULONG kUac1HeaderTotalLength = 5;
constexpr ULONG kUac2HeaderTotalLength = 6;

constexpr ULONG kGeneralTerminalLink = 3;
constexpr ULONG kUac1GeneralFormatTag = 5;
constexpr ULONG kUac2GeneralFormatType = 5;
constexpr ULONG kUac2GeneralFormats = 6;
constexpr ULONG kUac2GeneralChannels = 10;

constexpr ULONG kFormatType = 3;
constexpr ULONG kUac1FormatChannels = 4;
constexpr ULONG kUac1FormatSubframeSize = 5;
constexpr ULONG kUac1FormatBitResolution = 6;
constexpr ULONG kUac1FormatRateType = 7;
constexpr ULONG kUac1FormatRates = 8;
constexpr ULONG kUac2FormatSubslotSize = 4;
constexpr ULONG kUac2FormatBitResolution = 5;

constexpr ULONG kEndpointGeneralAttributes = 3;
constexpr ULONG kUac1EndpointSynchAddress = 8;
} // namespace UacField
