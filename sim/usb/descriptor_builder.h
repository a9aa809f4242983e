// Builds the descriptors of a virtual USB device: the device descriptor, a complete configuration
// descriptor with UAC1 or UAC2 audio functions in it, and the string table.
#pragma once

#include <usb.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim::usb {

using Bytes = std::vector<uint8_t>;

enum class Speed : uint8_t { Full, High };
enum class UacVersion : uint8_t { Uac1 = 1, Uac2 = 2 };
enum class SyncType : uint8_t { None = 0, Async = 1, Adaptive = 2, Sync = 3 };

// Little-endian appends, the byte order of every multi-byte descriptor field.
void Put8(Bytes& out, uint32_t v);
void Put16(Bytes& out, uint32_t v);
void Put24(Bytes& out, uint32_t v);
void Put32(Bytes& out, uint32_t v);

// String descriptors by index; index 0 is the language table. Builder errors (a bad parameter
// in a profile) throw std::invalid_argument: they are programming mistakes, not device faults.
class StringTable {
  public:
    std::vector<uint16_t> languages{USB_LANGUAGE_ID_ENGLISH_US};
    bool string0Stalls = false; // the device stalls GET_DESCRIPTOR(STRING, 0)
    uint8_t manufacturer = 0;   // indices for the device descriptor, 0 = none
    uint8_t product = 0;
    uint8_t serialNumber = 0;

    uint8_t Add(std::u16string text); // takes the next free index
    StringTable& Set(uint8_t index, std::u16string text);
    StringTable& Manufacturer(std::u16string text);
    StringTable& Product(std::u16string text);
    StringTable& SerialNumber(std::u16string text);

    const std::u16string* Find(uint8_t index) const;
    // What the device answers for GET_DESCRIPTOR(STRING, index); nullopt means it stalls. The
    // language is not checked: the devices we model answer every LANGID alike.
    std::optional<Bytes> Descriptor(uint8_t index) const;

  private:
    std::map<uint8_t, std::u16string> strings_;
};

class DeviceDescriptorBuilder {
  public:
    DeviceDescriptorBuilder();
    DeviceDescriptorBuilder& Usb(uint16_t bcdUsb);
    DeviceDescriptorBuilder& Class(uint8_t cls, uint8_t subclass, uint8_t protocol);
    DeviceDescriptorBuilder& MaxPacketSize0(uint8_t size);
    DeviceDescriptorBuilder& Ids(uint16_t vendorId, uint16_t productId);
    DeviceDescriptorBuilder& Release(uint16_t bcdDevice);
    DeviceDescriptorBuilder& Strings(uint8_t manufacturer, uint8_t product, uint8_t serialNumber);
    DeviceDescriptorBuilder& Strings(const StringTable& table);
    DeviceDescriptorBuilder& Configurations(uint8_t count);
    Bytes Build() const; // 18 bytes

  private:
    uint16_t bcdUsb_ = 0x0200;
    uint8_t class_ = 0, subclass_ = 0, protocol_ = 0;
    uint8_t maxPacketSize0_ = 64;
    uint16_t vendorId_ = 0, productId_ = 0, bcdDevice_ = 0x0100;
    uint8_t manufacturer_ = 0, product_ = 0, serialNumber_ = 0;
    uint8_t configurations_ = 1;
};

// ---------------------------------------------------------------------------------------------
// Audio function parts. Fields marked UAC1 or UAC2 are ignored under the other version.

struct InputTerminal {
    uint8_t id = 0;
    uint16_t terminalType = USB_AUDIO_TERMINAL_USB_STREAMING;
    uint8_t assocTerminal = 0;
    uint8_t channels = 2;
    uint32_t channelConfig = 0x3; // UAC1 keeps the low 16 bits
    uint8_t channelNames = 0;
    uint8_t clockSource = 0; // UAC2
    uint16_t controls = 0;   // UAC2
    uint8_t iTerminal = 0;
};

struct OutputTerminal {
    uint8_t id = 0;
    uint16_t terminalType = USB_AUDIO_TERMINAL_SPEAKER;
    uint8_t assocTerminal = 0;
    uint8_t source = 0;
    uint8_t clockSource = 0; // UAC2
    uint16_t controls = 0;   // UAC2
    uint8_t iTerminal = 0;
};

// controls: master (channel 0) first, then one bitmap per channel. UAC1 bitmaps have one bit per
// control (USB_AUDIO1_FU_CONTROL_BIT), UAC2 two (USB_AUDIO2_FU_CONTROL_BITS).
struct FeatureUnit {
    uint8_t id = 0;
    uint8_t source = 0;
    std::vector<uint32_t> controls{};
    uint8_t controlSize = 0; // UAC1 bControlSize; 0 = the fewest bytes that hold every bitmap
    uint8_t iFeature = 0;
};

struct MixerUnit {
    uint8_t id = 0;
    std::vector<uint8_t> sources{};
    uint8_t channels = 2;
    uint32_t channelConfig = 0x3;
    uint8_t channelNames = 0;
    std::vector<uint8_t> mixerControls{0x00}; // the programmable-mixing bitmap, as bytes
    uint8_t controls = 0;                     // UAC2
    uint8_t iMixer = 0;
};

struct SelectorUnit {
    uint8_t id = 0;
    std::vector<uint8_t> sources{};
    uint8_t controls = 0; // UAC2
    uint8_t iSelector = 0;
};

struct ProcessingUnit {
    uint8_t id = 0;
    uint16_t processType = 0;
    std::vector<uint8_t> sources{};
    uint8_t channels = 2;
    uint32_t channelConfig = 0x3;
    uint8_t channelNames = 0;
    uint32_t controls = 0;   // UAC1: bControlSize bytes; UAC2: 16 bits
    uint8_t controlSize = 0; // UAC1; 0 = the fewest bytes that hold controls (at least 1)
    uint8_t iProcessing = 0;
    std::vector<uint8_t> specific{}; // process-specific bytes after iProcessing
};

// UAC2 only; adding one to a UAC1 function is an error.
struct ClockSource {
    uint8_t id = 0;
    uint8_t attributes = USB_AUDIO2_CLOCK_INTERNAL_PROGRAMMABLE;
    uint8_t controls = USB_AUDIO2_CLOCK_FREQUENCY_CONTROL(USB_AUDIO2_CONTROL_PROGRAMMABLE) |
                       USB_AUDIO2_CLOCK_VALIDITY_CONTROL(USB_AUDIO2_CONTROL_READ_ONLY);
    uint8_t assocTerminal = 0;
    uint8_t iClockSource = 0;
};

struct ClockSelector {
    uint8_t id = 0;
    std::vector<uint8_t> sources{};
    uint8_t controls = USB_AUDIO2_CONTROL_PROGRAMMABLE;
    uint8_t iClockSelector = 0;
};

struct ClockMultiplier {
    uint8_t id = 0;
    uint8_t source = 0;
    uint8_t controls = 0;
    uint8_t iClockMultiplier = 0;
};

struct RateRange {
    uint32_t min = 0;
    uint32_t max = 0;
    uint32_t resolution = 0; // UAC2 dRES; a discrete rate has min == max and resolution 0
};

struct FeedbackEndpoint {
    uint8_t address = 0x81;     // an IN endpoint
    uint16_t maxPacketSize = 0; // 0: 3 bytes (10.14) at full speed, 4 (16.16) at high speed
    uint8_t interval = 0;       // bInterval; 0: 1 at full speed, 4 (one per ms) at high speed
    uint8_t refresh = 5;        // UAC1 bRefresh: a report every 2^refresh ms
};

struct AlternateSetting {
    uint8_t number = 0; // 0: the previous alternate + 1

    // Format (type I)
    uint16_t formatTag = USB_AUDIO1_FORMAT_PCM; // UAC1 wFormatTag
    uint32_t formats = USB_AUDIO2_FORMAT_PCM;   // UAC2 bmFormats
    uint8_t channels = 2;
    uint32_t channelConfig = 0xFFFFFFFF; // UAC2 AS_GENERAL; all ones: derived from channels
    uint8_t subslotBytes = 2;
    uint8_t bits = 16;
    uint8_t delay = 1;                          // UAC1 bDelay
    std::vector<uint32_t> rates{};              // UAC1 discrete rates; UAC2 sizes packets by them
    std::optional<RateRange> continuousRates{}; // UAC1 bSamFreqType 0
    uint32_t maxRate = 0;                       // sizes packets when no rate is listed (UAC2)

    // Data endpoint
    uint8_t endpoint = 0x01;
    SyncType sync = SyncType::Async;
    bool implicitFeedbackData = false; // usage type implicit feedback (a capture endpoint that
                                       // paces playback)
    uint16_t maxPacketSize = 0;        // bits 10..0; 0: sized for the highest rate plus a frame
    uint8_t transactions = 0;          // high-bandwidth transactions per microframe (1..3); 0 auto
    uint8_t interval = 1;              // bInterval

    // Class-specific endpoint
    bool samplingFrequencyControl = true; // UAC1 bmAttributes bit 0
    bool pitchControl = false;            // UAC1 bmAttributes bit 1
    bool maxPacketsOnly = false;
    uint8_t lockDelayUnits = 0;
    uint16_t lockDelay = 0;

    std::optional<FeedbackEndpoint> feedback{};
    bool feedbackFirst = false; // list the feedback endpoint before the data endpoint
};

// Alternate 0 (no endpoints) always comes first and is not listed in alternates.
struct StreamingInterface {
    uint8_t number = 1;
    uint8_t terminalLink = 0;
    std::vector<AlternateSetting> alternates{};
    uint8_t iInterface = 0;
};

// One audio function: the AudioControl interface with its entities and the AudioStreaming
// interfaces. Entities are written in the order they are added.
class AudioFunction {
  public:
    AudioFunction(UacVersion version, Speed speed);

    AudioFunction& ControlInterface(uint8_t number, uint8_t iInterface = 0);
    AudioFunction& InterfaceClass(uint8_t cls); // 0xFF for vendor-class audio devices
    AudioFunction& Association(bool present);   // the IAD; default on for UAC2, off for UAC1
    AudioFunction& Category(uint8_t category);  // UAC2 header bCategory
    AudioFunction& InterruptEndpoint(uint8_t address, uint16_t maxPacketSize, uint8_t interval);

    AudioFunction& Add(const InputTerminal& t);
    AudioFunction& Add(const OutputTerminal& t);
    AudioFunction& Add(const FeatureUnit& u);
    AudioFunction& Add(const MixerUnit& u);
    AudioFunction& Add(const SelectorUnit& u);
    AudioFunction& Add(const ProcessingUnit& u);
    AudioFunction& Add(const ClockSource& c);
    AudioFunction& Add(const ClockSelector& c);
    AudioFunction& Add(const ClockMultiplier& c);
    AudioFunction& Add(const StreamingInterface& s);

    UacVersion Version() const { return version_; }
    Speed BusSpeed() const { return speed_; }
    void AppendTo(Bytes& out) const;

    // wMaxPacketSize of a data endpoint as the builder fills it in (size and mult bits).
    static uint16_t DataPacketSize(const AlternateSetting& alt, UacVersion version, Speed speed);

  private:
    void AppendStreaming(Bytes& out, const StreamingInterface& s) const;
    void AppendDataEndpoint(Bytes& out, const AlternateSetting& alt) const;
    void AppendFeedbackEndpoint(Bytes& out, const AlternateSetting& alt) const;

    UacVersion version_;
    Speed speed_;
    uint8_t controlInterface_ = 0;
    uint8_t controlString_ = 0;
    uint8_t interfaceClass_ = USB_DEVICE_CLASS_AUDIO;
    bool association_;
    uint8_t category_ = USB_AUDIO2_CATEGORY_IO_BOX;
    std::optional<USB_ENDPOINT_DESCRIPTOR> interrupt_;
    Bytes entities_; // class-specific AudioControl descriptors after the header
    std::vector<StreamingInterface> streaming_;
};

// A complete configuration descriptor; wTotalLength and bNumInterfaces are computed.
class ConfigurationBuilder {
  public:
    explicit ConfigurationBuilder(uint8_t configurationValue = 1);

    ConfigurationBuilder& Attributes(uint8_t bmAttributes); // bit 7 is always set
    ConfigurationBuilder& MaxPowerMilliamps(unsigned milliamps);
    ConfigurationBuilder& StringIndex(uint8_t iConfiguration);

    ConfigurationBuilder& Association(uint8_t firstInterface, uint8_t count, uint8_t cls,
                                      uint8_t subclass, uint8_t protocol, uint8_t iFunction = 0);
    ConfigurationBuilder& Interface(uint8_t number, uint8_t alternate, uint8_t numEndpoints,
                                    uint8_t cls, uint8_t subclass, uint8_t protocol,
                                    uint8_t iInterface = 0);
    ConfigurationBuilder& Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacketSize,
                                   uint8_t interval);
    ConfigurationBuilder& Raw(std::span<const uint8_t> descriptors);
    ConfigurationBuilder& Audio(const AudioFunction& function);

    // For deliberately inconsistent devices only.
    ConfigurationBuilder& OverrideNumInterfaces(uint8_t count);
    ConfigurationBuilder& OverrideTotalLength(uint16_t length);

    Bytes Build() const;

  private:
    uint8_t value_;
    uint8_t attributes_ = USB_CONFIG_BUS_POWERED;
    uint8_t maxPower_ = 50; // 100 mA
    uint8_t string_ = 0;
    Bytes body_;
    std::optional<uint8_t> numInterfaces_;
    std::optional<uint16_t> totalLength_;
};

} // namespace sim::usb
