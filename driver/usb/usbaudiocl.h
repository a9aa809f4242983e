// CUSBAudioCL: the driver's model of one USB Audio Class 1.0 or 2.0 device, built on CUSBCL:
// its entities, its streaming interfaces with their alternate settings, formats, rates and
// packet sizes.
#pragma once

#include "usbcl.h"
#include "usbaudioclock.h"
#include "usbaudioentity.h"
#include "usbaudiofeatureunit.h"
#include "usbaudioterminal.h"
#include "sampleratepatterntable.h"
#include "usbaudioisoch.h"

// bmRequestType of the audio class requests.
constexpr UCHAR kClassSetInterface = 0x21;
constexpr UCHAR kClassGetInterface = 0xA1;
constexpr UCHAR kClassSetEndpoint = 0x22;
constexpr UCHAR kClassGetEndpoint = 0xA2;

// WAVE_FORMAT tags the format questions are asked with.
constexpr USHORT kFormatTagPcm = 1;
constexpr USHORT kFormatTagIeeeFloat = 3;
constexpr USHORT kFormatTagALaw = 6;
constexpr USHORT kFormatTagMuLaw = 7;

// One alternate setting of a streaming interface. Every pointer points into CUSBCL's
// configuration descriptor, or is null; a class-specific descriptor is only taken when it is
// long enough for what is read from it.
struct AlternateSettingEntry {
    PUSB_INTERFACE_DESCRIPTOR interfaceDescriptor;
    PUSB_ENDPOINT_DESCRIPTOR dataEndpoint;
    const UCHAR* generalDescriptor; // AS_GENERAL
    const UCHAR* formatDescriptor;  // FORMAT_TYPE; null for a type I format without channels
    const UCHAR* endpointGeneral;   // EP_GENERAL of the data endpoint
    PUSB_ENDPOINT_DESCRIPTOR feedbackEndpoint;
};

struct StreamingInterfaceRecord {
    StreamingInterfaceRecord* next;
    UCHAR interfaceNumber;
    UCHAR isInput;          // the data endpoint of alternate setting 1 is IN
    ULONG alternateCount;   // consecutive alternate numbers from 0
    ULONG currentAlternate; // selected on the device
    AlternateSettingEntry* alternates;
    CUSBAudioTerminal* terminal; // bTerminalLink of alternate setting 1
    PUSBD_PIPE_INFORMATION dataPipe;
    ULONG bytesPerFrame;
    ULONG nominalPacketBytes;
    ULONG minPacketBytes;
    ULONG maxPacketBytes;
    BOOLEAN minBelowNominal;
    PUSBD_PIPE_INFORMATION feedbackPipe;
    ULONG feedbackInUse;     // 16.16, under feedbackLock
    ULONG latestFeedback;    // 16.16, under feedbackLock
    KSPIN_LOCK feedbackLock; // in-stack queued
    ULONG lastRawFeedback;
    ULONG feedbackFraction;
    ULONG sampleRate;
    USHORT interfaceMode;
};

// The type I format of an alternate setting, from AS_GENERAL and FORMAT_TYPE.
struct AlternateFormat {
    ULONG channels;
    ULONG subslotBytes;
    ULONG bits;       // bBitResolution
    UCHAR formatType; // bFormatType
    USHORT formatTag; // UAC1 wFormatTag; under UAC2 the WAVE tag bmFormats names, or 0
    ULONG formats;    // UAC2 bmFormats; 0 under UAC1
    ULONG rateCount;  // UAC1 discrete rates; 0 for a continuous range (and under UAC2)
    ULONG lowerRate;  // UAC1 continuous range
    ULONG upperRate;
};

// Packet arithmetic of one format on one data endpoint.
struct StreamPacketSizes {
    ULONG interval;   // H: (micro)frames per packet
    ULONG frameBytes; // F: bytes per audio frame
    ULONG nominal;    // bytes of a nominal packet
    ULONG minimum;
    ULONG maximum;
    ULONG bytesPerMs; // C: the most the endpoint moves per millisecond
};

class CUSBAudioCL : public CUSBCL {
  public:
    CUSBAudioCL();
    ~CUSBAudioCL() override;

    // A successful capture transfer with a packet outside the capture interface's packet
    // limits becomes STATUS_UNEXPECTED_IO_ERROR; every other status stands.
    NTSTATUS CheckTransferResult(NTSTATUS irpStatus, PURB urb, UsbRequestContext* context) override;

    // PASSIVE_LEVEL, at device start. Reads the descriptors and builds the model.
    virtual NTSTATUS InitializeDevice(PDEVICE_OBJECT deviceObject, ULONG irpPoolSize);
    // Selects the configuration, alternate setting 0 everywhere, and binds the pipes.
    virtual NTSTATUS ConfigureDevice();
    virtual NTSTATUS EnumerateStreamingInterfaces();
    virtual NTSTATUS ParseStreamingInterface(StreamingInterfaceRecord* record);

    // Entities from after the header up to the end of the AudioControl block.
    NTSTATUS ParseControlInterface(const UCHAR* header);
    PUSBD_INTERFACE_LIST_ENTRY CreateAudioInterfaceList(ULONG* count);
    // Points every record's pipes at the current alternate's endpoints; after every change.
    NTSTATUS BindPipes();
    NTSTATUS NormalizePipeInterval(PUSBD_PIPE_INFORMATION pipe);

    CUSBAudioEntity* FindEntity(UCHAR id) const;
    // FindEntity, but only a clock source or selector.
    CUSBAudioClock* FindClock(UCHAR id) const;
    BOOLEAN IsAudioClass2() const { return isAudioClass2_; }
    // A class request to an entity of the AudioControl interface. `transferred` (optional)
    // receives the bytes the device sent or took.
    NTSTATUS EntityRequest(UCHAR bmRequestType, UCHAR bRequest, UCHAR controlSelector,
                           UCHAR channel, UCHAR entityId, USHORT wLength, void* buffer,
                           ULONG* transferred = nullptr);
    ULONG GetCurrentAlternate(BOOLEAN capture) const;
    // Playback is paced by the capture stream (or by the one clock both share).
    BOOLEAN IsImplicitFeedbackMode() const;

    // Formats and rates.
    NTSTATUS FindAlternateSetting(StreamingInterfaceRecord* record, USHORT formatTag,
                                  ULONG channels, ULONG bits, ULONG rate, ULONG* outChannels,
                                  ULONG* outBits, ULONG* outAlternate);
    NTSTATUS IsFormatSupported(BOOLEAN capture, USHORT formatTag, ULONG channels, ULONG bits,
                               ULONG rate);
    // All format values 0 return the direction to alternate setting 0.
    NTSTATUS SelectStreamingFormat(BOOLEAN capture, USHORT formatTag, ULONG channels, ULONG bits,
                                   ULONG rate, ULONG transferMs, ULONG* outChannels, ULONG* outBits,
                                   ULONG* outTransferBytes);
    // The implicit-feedback form: no pattern, no feedback reset; the slack of a transfer.
    NTSTATUS SelectStreamingFormat(BOOLEAN capture, USHORT formatTag, ULONG channels, ULONG bits,
                                   ULONG rate, ULONG transferMs, ULONG* outChannels, ULONG* outBits,
                                   ULONG* outNominalBytes, LONG* outMinExcessFrames,
                                   ULONG* outMaxExcessFrames, ULONG* outTransferBytes);
    NTSTATUS GetBestFormat(BOOLEAN capture, USHORT formatTag, ULONG rate, ULONG* channels,
                           ULONG* bits);
    NTSTATUS GetStreamCapabilities(BOOLEAN capture, ULONG* maxChannels, ULONG* minBits,
                                   ULONG* maxBits, ULONG* minRate, ULONG* maxRate);
    // *minRate and *maxRate come in as bounds and go out as the range inside them.
    NTSTATUS GetSampleRateRange(StreamingInterfaceRecord* record, ULONG* minRate, ULONG* maxRate);
    // STATUS_INVALID_PARAMETER when the device does not take the rate.
    NTSTATUS IsSampleRateSupported(ULONG rate);
    // Sets the device's clocks; the rate becomes the configured one only when every clock took
    // it (UAC1 devices take it at stream start, on each endpoint).
    NTSTATUS SetDeviceSampleRate(ULONG rate);
    BOOLEAN IsClockStable(BOOLEAN capture);
    // The nominal feedback value of the selected format, 16.16 samples per (micro)frame.
    ULONG GetNominalFeedback(BOOLEAN capture);

    // The vendor mode request (0 PCM, 1 native DSD on the devices that have it) to every
    // streaming interface in turn; the first refusal ends it.
    NTSTATUS SetInterfaceMode(USHORT mode);
    // Each interface's last mode again (after power-up).
    NTSTATUS RestoreInterfaceMode();
    // The mode of the first streaming interface, 0 without one.
    USHORT GetInterfaceMode() const;

    // Isochronous and feedback requests. Feedback values are 16.16 samples per frame at full
    // speed and per microframe at high speed, whatever the packet interval.
    ULONG GetBytesForPackets(ULONG transferMs, ULONG feedbackValue);
    NTSTATUS SendPlaybackData(void* buffer, PMDL mdl, ULONG bytes, ULONG transferMs,
                              TransferCompleteCallback callback, void* context);
    NTSTATUS RecvCaptureData(void* buffer, ULONG bytes, ULONG transferMs,
                             TransferCompleteCallback callback, void* context);
    ULONG GetFeedbackReadSize();
    // The callback receives the average of the read's packets as its byte count.
    NTSTATUS RecvFeedback(void* buffer, ULONG bytes, TransferCompleteCallback callback,
                          void* context);
    NTSTATUS GetPipeInfo(BOOLEAN capture, PDRMFORWARD drm);
    ULONG GetRenderNominalFeedback() const;
    // The value, or nominal when it is 0, below 1.0 or more than 1.0 away from nominal.
    ULONG LimitFeedbackValue(ULONG value) const;
    // Decodes the packets of a completed feedback read from `data` (bufferLength bytes): 3-byte
    // 10.14 and 4-byte 16.16 values, an empty packet repeating the last one. *lastRaw comes in
    // as the last value seen and goes out as the latest non-zero one; answers the average.
    static ULONG DecodeFeedbackPackets(PURB urb, const UCHAR* data, ULONG bufferLength,
                                       ULONG* lastRaw);
    ULONG GetPatternPosition() const { return patternPosition_; }

    static void ComputePacketSizes(ULONG channels, ULONG bits, ULONG rate,
                                   PUSB_ENDPOINT_DESCRIPTOR endpoint, BOOLEAN highSpeed,
                                   StreamPacketSizes* sizes);

    // What the model found, for the adapter and for describing the device.
    StreamingInterfaceRecord* GetRenderInterface() const { return renderInterface_; }
    StreamingInterfaceRecord* GetCaptureInterface() const { return captureInterface_; }
    StreamingInterfaceRecord* GetStreamingInterfaces() const { return streamingInterfaces_; }
    ULONG GetStreamingInterfaceCount() const { return streamingInterfaceCount_; }
    CUSBAudioEntity* GetEntities() const { return entities_; }
    BOOLEAN IsSharedClock() const { return sharedClock_; }
    ULONG GetConfiguredRate() const { return configuredRate_; }
    const SampleRatePatternRow* GetPatternRow() const { return patternRow_; }
    ULONG GetRenderPacketInterval() const { return renderPacketInterval_; }
    USHORT GetAudioClassRelease() const; // bcdADC
    PUSB_INTERFACE_DESCRIPTOR GetControlInterface() const { return controlInterface_; }
    // FALSE when the alternate has no usable AS_GENERAL and FORMAT_TYPE pair.
    BOOLEAN GetAlternateFormat(const StreamingInterfaceRecord* record, ULONG alternate,
                               AlternateFormat* format) const;
    // UAC1 discrete rate `index` of an alternate; 0 when there is none.
    ULONG GetAlternateRate(const StreamingInterfaceRecord* record, ULONG alternate,
                           ULONG index) const;

  protected:
    ULONG configuredRate_;
    BOOLEAN widenPacketLimits_;
    const SampleRatePatternRow* patternRow_;
    ULONG patternPosition_;
    ULONG renderPacketInterval_;
    BOOLEAN isAudioClass2_;
    UCHAR interfaceClass_; // of the audio interfaces: 1, or 0xFF for the vendor-class devices
    PUSB_INTERFACE_DESCRIPTOR controlInterface_;
    const UCHAR* controlHeader_;
    const UCHAR* controlEnd_; // the entities end here: the header's total or the interface's end
    CUSBAudioEntity* entities_;
    ULONG streamingInterfaceCount_;
    StreamingInterfaceRecord* streamingInterfaces_;
    StreamingInterfaceRecord* renderInterface_;
    StreamingInterfaceRecord* captureInterface_;
    BOOLEAN sharedClock_;

  private:
    NTSTATUS ParseAudioFunction();
    void FreeModel();
    const UCHAR* ConfigurationEnd() const;
    // The next interface descriptor after `from`, or the end of the configuration.
    const UCHAR* BlockEnd(const UCHAR* from) const;
    const UCHAR* FindClassDescriptor(const UCHAR* from, const UCHAR* end, UCHAR type,
                                     UCHAR subtype) const;
    PUSB_ENDPOINT_DESCRIPTOR NextEndpoint(const UCHAR* from, const UCHAR* end) const;
    void ParseAlternate(AlternateSettingEntry* entry, const UCHAR* end);
    void ParseUac1Endpoints(AlternateSettingEntry* entry, const UCHAR* end);
    void ParseUac2Endpoints(AlternateSettingEntry* entry, const UCHAR* end);
    BOOLEAN IsUsableGeneral(const UCHAR* d) const;
    BOOLEAN IsUsableFormat(const UCHAR* general, const UCHAR* format) const;
    CUSBAudioEntity* CreateEntity(const UCHAR* descriptor, BOOLEAN* endOfParse);
    BOOLEAN IsVendorProduct(USHORT vendorId, USHORT productId) const;
    BOOLEAN ConfiguresEveryInterface() const;

    StreamingInterfaceRecord* RecordOf(BOOLEAN capture) const;
    CUSBAudioClock* ClockOf(const StreamingInterfaceRecord* record) const;
    // The alternate carries the rate by its UAC1 rate list (no device request).
    BOOLEAN ListsRate(const StreamingInterfaceRecord* record, ULONG alternate, ULONG rate) const;
    // UAC1 input alternates with several rates and no sampling-frequency control: ask the
    // endpoint which rate it runs at.
    BOOLEAN EndpointReportsRate(StreamingInterfaceRecord* record, ULONG alternate, ULONG rate);
    NTSTATUS SendInterfaceMode(StreamingInterfaceRecord* record, USHORT mode);
    NTSTATUS SelectAlternateAndBind(StreamingInterfaceRecord* record, ULONG alternate);
    NTSTATUS ClassRequest(UCHAR bmRequestType, UCHAR bRequest, USHORT wValue, USHORT wIndex,
                          USHORT wLength, void* buffer, ULONG* transferred);
    static NTSTATUS RecvFeedbackCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
    ULONG RenderInterval() const;
    NTSTATUS SelectFormatCommon(StreamingInterfaceRecord* record, USHORT formatTag, ULONG channels,
                                ULONG bits, ULONG rate, ULONG* selectedChannels,
                                ULONG* selectedBits, StreamPacketSizes* sizes);
};
