// CUSBAudioFeatureUnit: a feature unit's per-channel control bitmaps and its mute and volume
// requests.
#pragma once

#include "usbaudioentity.h"

// Control indexes as the driver counts them; the selector sent is index + 1.
constexpr UCHAR kFeatureMute = 0;
constexpr UCHAR kFeatureVolume = 1;

constexpr UCHAR kControlRead = 1;
constexpr UCHAR kControlWrite = 2;

class CUSBAudioFeatureUnit : public CUSBAudioEntity {
  public:
    using CUSBAudioEntity::CUSBAudioEntity;
    CUSBAudioFeatureUnit* AsFeatureUnit() override { return this; }

    NTSTATUS Link() override;
    NTSTATUS GetName(char* buffer, ULONG size) override;
    LONG GetSourceID(ULONG) override;
    CUSBAudioEntity* GetSource() const { return source_; }

    // Entries of bmaControls, the master channel 0 included; 0 for a descriptor too short for
    // any or with a bControlSize of 0. Never negative.
    LONG GetControlCount();
    // access: kControlRead or kControlWrite (UAC2 only tells them apart).
    BOOLEAN HasChannelControl(UCHAR channel, UCHAR control, UCHAR access);
    BOOLEAN HasControlOnAnyChannel(UCHAR control);

    NTSTATUS GetMute(UCHAR channel, UCHAR* value);
    NTSTATUS SetMute(UCHAR channel, UCHAR value);
    // 1/256 dB
    NTSTATUS GetVolume(UCHAR channel, SHORT* value);
    NTSTATUS SetVolume(UCHAR channel, SHORT value);
    NTSTATUS GetVolumeRange(UCHAR channel, SHORT* minimum, SHORT* maximum, USHORT* resolution);

  private:
    // Checks the request against what the unit offers, then sends it. request is the UAC2 code
    // (CUR 1, RANGE 2) or the UAC1 set code (CUR 1 ... RES 4); get is 0x80, set 0.
    NTSTATUS ControlRequest(UCHAR channel, UCHAR control, UCHAR direction, UCHAR request,
                            void* buffer, USHORT length);

    CUSBAudioEntity* source_;
};
