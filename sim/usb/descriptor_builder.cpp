// Descriptor builder: device descriptor, configuration descriptor, audio functions, strings.
#include "sim/usb/descriptor_builder.h"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace sim::usb {

// Only the low 8 bits of v are kept, so the higher bits are dropped. The wider writers below are
// built on this call.
void Put8(Bytes& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
}

// Low byte first. For example, Put16(out, 0x1234) appends 34 12.
void Put16(Bytes& out, uint32_t v) {
    Put8(out, v);
    Put8(out, v >> 8);
}

// Writes the low 16 bits first, then bits 23..16. For example, 48000 (0xBB80) appends 80 BB 00,
// the form UAC1 uses for sample rates.
void Put24(Bytes& out, uint32_t v) {
    Put16(out, v);
    Put8(out, v >> 16);
}

// Two 16-bit halves, low half first, so 0x11223344 appends 44 33 22 11.
void Put32(Bytes& out, uint32_t v) {
    Put16(out, v);
    Put16(out, v >> 16);
}

namespace {

// Every builder error goes through here, so all of them surface as std::invalid_argument. Because
// it never returns, callers need no value after the call.
[[noreturn]] void Fail(const std::string& what) {
    throw std::invalid_argument(what);
}

// Rejects values above 255 instead of letting the cast wrap. Without it, 256 mixer inputs would
// silently be written as a count of 0.
uint8_t Checked8(size_t v, const char* what) {
    if (v > 0xFF) {
        Fail(std::string(what) + " does not fit in a byte");
    }
    return static_cast<uint8_t>(v);
}

// Every class-specific descriptor is assembled with a placeholder length, then patched.
size_t Begin(Bytes& out, uint8_t type, uint8_t subtype) {
    // Returns the offset of the placeholder bLength byte. The caller appends the descriptor's
    // remaining fields and then passes this offset to End. The offset must still be inside out
    // when End runs.
    size_t at = out.size();
    Put8(out, 0);
    Put8(out, type);
    Put8(out, subtype);
    return at;
}

void End(Bytes& out, size_t at) {
    // The length covers everything appended since Begin, including the three header bytes. For
    // example, a UAC1 input terminal is 3 + 1 + 2 + 1 + 1 + 2 + 1 + 1 = 12. A descriptor over 255
    // bytes throws.
    out[at] = Checked8(out.size() - at, "descriptor length");
}

// The fewest bytes (at least 1, at most 4) that hold every value.
uint8_t BytesFor(std::span<const uint32_t> values) {
    // OR-ing all the values gives a single value whose highest non-zero byte decides the width. An
    // empty span yields 1.
    uint32_t all = 0;
    for (uint32_t v : values) {
        all |= v;
    }
    uint8_t n = 1;
    // For example, {0x03, 0x0100} ORs to 0x0103. Shifting it right by 8 leaves 1, so n becomes 2.
    // Shifting by 16 leaves 0, so the loop stops at 2.
    while (n < 4 && (all >> (8 * n)) != 0) {
        ++n;
    }
    return n;
}

// Little-endian, n bytes. Any bits above 8*n are dropped, so a controlSize smaller than a bitmap
// truncates that bitmap.
void PutN(Bytes& out, uint32_t v, uint8_t n) {
    for (uint8_t i = 0; i < n; ++i) {
        Put8(out, v >> (8 * i));
    }
}

// One bit per channel from bit 0: 2 channels give 0x3, 6 give 0x3F. At 32 or more the result is
// all ones, because shifting a 32-bit value by 32 is undefined. Zero channels give 0.
uint32_t DefaultChannelConfig(uint8_t channels) {
    return channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1;
}

void PutInterface(Bytes& out, uint8_t number, uint8_t alternate, uint8_t endpoints, uint8_t cls,
                  uint8_t subclass, uint8_t protocol, uint8_t iInterface) {
    // The standard interface descriptor, with its fields written in wire order. bLength comes from
    // the header's struct, so that struct's size must match these nine fields.
    Put8(out, sizeof(USB_INTERFACE_DESCRIPTOR));
    Put8(out, USB_INTERFACE_DESCRIPTOR_TYPE);
    Put8(out, number);
    Put8(out, alternate);
    Put8(out, endpoints);
    Put8(out, cls);
    Put8(out, subclass);
    Put8(out, protocol);
    Put8(out, iInterface);
}

void PutEndpoint(Bytes& out, uint8_t address, uint8_t attributes, uint16_t maxPacketSize,
                 uint8_t interval) {
    // The plain endpoint descriptor, without bRefresh or bSynchAddress. UAC1 audio endpoints need
    // those two extra bytes and are written by hand instead of through this helper.
    Put8(out, sizeof(USB_ENDPOINT_DESCRIPTOR));
    Put8(out, USB_ENDPOINT_DESCRIPTOR_TYPE);
    Put8(out, address);
    Put8(out, attributes);
    Put16(out, maxPacketSize);
    Put8(out, interval);
}

} // namespace

// ---------------------------------------------------------------------------------------------

uint8_t StringTable::Add(std::u16string text) {
    // The new index is the highest used index plus one, not the lowest gap. An empty table starts
    // at 1, and after Set(5) the next Add returns 6. Once 255 is taken, the uint8_t cast wraps to
    // 0, which is rejected.
    uint8_t index = strings_.empty() ? 1 : static_cast<uint8_t>(strings_.rbegin()->first + 1);
    if (index == 0) {
        Fail("string table is full");
    }
    // operator[] overwrites any text already stored at this index.
    strings_[index] = std::move(text);
    return index;
}

// Replaces text at any index except 0. It does not touch the manufacturer, product or serialNumber
// fields, so those must be set separately.
StringTable& StringTable::Set(uint8_t index, std::u16string text) {
    if (index == 0) {
        Fail("string 0 is the language table");
    }
    strings_[index] = std::move(text);
    return *this;
}

// Each call takes a fresh index through Add. Calling it twice leaves the first string in the
// table, while manufacturer points only at the second.
StringTable& StringTable::Manufacturer(std::u16string text) {
    manufacturer = Add(std::move(text));
    return *this;
}

StringTable& StringTable::Product(std::u16string text) {
    product = Add(std::move(text));
    return *this;
}

StringTable& StringTable::SerialNumber(std::u16string text) {
    serialNumber = Add(std::move(text));
    return *this;
}

// The pointer refers into the map. Nothing here erases entries, so it stays valid as long as the
// table does. A later Set on the same index changes the text it points to.
const std::u16string* StringTable::Find(uint8_t index) const {
    auto it = strings_.find(index);
    return it == strings_.end() ? nullptr : &it->second;
}

std::optional<Bytes> StringTable::Descriptor(uint8_t index) const {
    Bytes out;
    if (index == 0) {
        if (string0Stalls) {
            return std::nullopt;
        }
        // 126 entries give 2 + 2 × 126 = 254, which fits the one-byte bLength. 127 entries would
        // need 256.
        size_t count = std::min<size_t>(languages.size(), 126);
        Put8(out, 2 + 2 * count);
        Put8(out, USB_STRING_DESCRIPTOR_TYPE);
        for (size_t i = 0; i < count; ++i) {
            Put16(out, languages[i]);
        }
        return out;
    }
    // An index with no text makes the device stall. An empty string instead answers with a 2-byte
    // descriptor.
    const std::u16string* text = Find(index);
    if (text == nullptr) {
        return std::nullopt;
    }
    size_t count = std::min<size_t>(text->size(), 126); // bLength is one byte
    Put8(out, 2 + 2 * count);
    Put8(out, USB_STRING_DESCRIPTOR_TYPE);
    for (size_t i = 0; i < count; ++i) {
        // Each UTF-16 code unit is written little-endian. There is no terminator; the length comes
        // from bLength alone.
        Put16(out, (*text)[i]);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------

DeviceDescriptorBuilder::DeviceDescriptorBuilder() = default;

DeviceDescriptorBuilder& DeviceDescriptorBuilder::Usb(uint16_t bcdUsb) {
    bcdUsb_ = bcdUsb;
    return *this;
}

DeviceDescriptorBuilder& DeviceDescriptorBuilder::Class(uint8_t cls, uint8_t subclass,
                                                        uint8_t protocol) {
    class_ = cls;
    subclass_ = subclass;
    protocol_ = protocol;
    return *this;
}

DeviceDescriptorBuilder& DeviceDescriptorBuilder::MaxPacketSize0(uint8_t size) {
    maxPacketSize0_ = size;
    return *this;
}

DeviceDescriptorBuilder& DeviceDescriptorBuilder::Ids(uint16_t vendorId, uint16_t productId) {
    vendorId_ = vendorId;
    productId_ = productId;
    return *this;
}

DeviceDescriptorBuilder& DeviceDescriptorBuilder::Release(uint16_t bcdDevice) {
    bcdDevice_ = bcdDevice;
    return *this;
}

DeviceDescriptorBuilder& DeviceDescriptorBuilder::Strings(uint8_t manufacturer, uint8_t product,
                                                          uint8_t serialNumber) {
    manufacturer_ = manufacturer;
    product_ = product;
    serialNumber_ = serialNumber;
    return *this;
}

// Copies the table's three indices at call time. Strings added to the table afterwards are not
// reflected unless this is called again.
DeviceDescriptorBuilder& DeviceDescriptorBuilder::Strings(const StringTable& table) {
    return Strings(table.manufacturer, table.product, table.serialNumber);
}

DeviceDescriptorBuilder& DeviceDescriptorBuilder::Configurations(uint8_t count) {
    configurations_ = count;
    return *this;
}

// Fields go out in the fixed order of the 18-byte device descriptor. No setter validates its
// value, so anything stored is written as is.
Bytes DeviceDescriptorBuilder::Build() const {
    Bytes out;
    Put8(out, sizeof(USB_DEVICE_DESCRIPTOR));
    Put8(out, USB_DEVICE_DESCRIPTOR_TYPE);
    Put16(out, bcdUsb_);
    Put8(out, class_);
    Put8(out, subclass_);
    Put8(out, protocol_);
    Put8(out, maxPacketSize0_);
    Put16(out, vendorId_);
    Put16(out, productId_);
    Put16(out, bcdDevice_);
    Put8(out, manufacturer_);
    Put8(out, product_);
    Put8(out, serialNumber_);
    Put8(out, configurations_);
    return out;
}

// ---------------------------------------------------------------------------------------------

AudioFunction::AudioFunction(UacVersion version, Speed speed)
    : version_(version), speed_(speed), association_(version == UacVersion::Uac2) {}

// The interface number is used both for the AudioControl interface and as the IAD's first
// interface.
AudioFunction& AudioFunction::ControlInterface(uint8_t number, uint8_t iInterface) {
    controlInterface_ = number;
    controlString_ = iInterface;
    return *this;
}

AudioFunction& AudioFunction::InterfaceClass(uint8_t cls) {
    interfaceClass_ = cls;
    return *this;
}

// Overrides the constructor default, which is on for UAC2 and off for UAC1.
AudioFunction& AudioFunction::Association(bool present) {
    association_ = present;
    return *this;
}

AudioFunction& AudioFunction::Category(uint8_t category) {
    category_ = category;
    return *this;
}

// Builds the descriptor now but stores it. AppendTo writes it after all the entities and before
// the streaming interfaces. The attributes are always the interrupt type, and a second call
// replaces the first.
AudioFunction& AudioFunction::InterruptEndpoint(uint8_t address, uint16_t maxPacketSize,
                                                uint8_t interval) {
    USB_ENDPOINT_DESCRIPTOR ep{};
    ep.bLength = sizeof(ep);
    ep.bDescriptorType = USB_ENDPOINT_DESCRIPTOR_TYPE;
    ep.bEndpointAddress = address;
    ep.bmAttributes = USB_ENDPOINT_TYPE_INTERRUPT;
    ep.wMaxPacketSize = maxPacketSize;
    ep.bInterval = interval;
    interrupt_ = ep;
    return *this;
}

// UAC1 writes a 12-byte terminal with only the low 16 bits of channelConfig. UAC2 adds bCSourceID,
// a 32-bit channel config and bmControls, for 17 bytes in all.
AudioFunction& AudioFunction::Add(const InputTerminal& t) {
    size_t at = Begin(entities_, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AC_INPUT_TERMINAL);
    Put8(entities_, t.id);
    Put16(entities_, t.terminalType);
    Put8(entities_, t.assocTerminal);
    if (version_ == UacVersion::Uac1) {
        Put8(entities_, t.channels);
        Put16(entities_, t.channelConfig);
        Put8(entities_, t.channelNames);
    } else {
        Put8(entities_, t.clockSource);
        Put8(entities_, t.channels);
        Put32(entities_, t.channelConfig);
        Put8(entities_, t.channelNames);
        Put16(entities_, t.controls);
    }
    Put8(entities_, t.iTerminal);
    End(entities_, at);
    return *this;
}

// The UAC1 form is 9 bytes. UAC2 inserts the clock source and the 16-bit controls before
// iTerminal, for 12 bytes.
AudioFunction& AudioFunction::Add(const OutputTerminal& t) {
    size_t at = Begin(entities_, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AC_OUTPUT_TERMINAL);
    Put8(entities_, t.id);
    Put16(entities_, t.terminalType);
    Put8(entities_, t.assocTerminal);
    Put8(entities_, t.source);
    if (version_ == UacVersion::Uac2) {
        Put8(entities_, t.clockSource);
        Put16(entities_, t.controls);
    }
    Put8(entities_, t.iTerminal);
    End(entities_, at);
    return *this;
}

// The check runs before Begin, so a rejected unit leaves entities_ unchanged. Under UAC1, controls
// {0x01, 0x02, 0x02} get bControlSize 1 and a 10-byte descriptor. Under UAC2, every bitmap is four
// bytes and no size byte is written.
AudioFunction& AudioFunction::Add(const FeatureUnit& u) {
    if (u.controls.empty()) {
        Fail("a feature unit needs at least the master control bitmap");
    }
    size_t at = Begin(entities_, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AC_FEATURE_UNIT);
    Put8(entities_, u.id);
    Put8(entities_, u.source);
    if (version_ == UacVersion::Uac1) {
        uint8_t size = u.controlSize != 0 ? u.controlSize : BytesFor(u.controls);
        Put8(entities_, size);
        for (uint32_t c : u.controls) {
            PutN(entities_, c, size);
        }
    } else {
        for (uint32_t c : u.controls) {
            Put32(entities_, c);
        }
    }
    Put8(entities_, u.iFeature);
    End(entities_, at);
    return *this;
}

// The source IDs and the mixerControls bytes are copied verbatim after their counts are checked.
// By default mixerControls holds one zero byte. Only UAC2 writes the bmControls byte.
AudioFunction& AudioFunction::Add(const MixerUnit& u) {
    size_t at = Begin(entities_, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AC_MIXER_UNIT);
    Put8(entities_, u.id);
    Put8(entities_, Checked8(u.sources.size(), "mixer inputs"));
    entities_.insert(entities_.end(), u.sources.begin(), u.sources.end());
    Put8(entities_, u.channels);
    if (version_ == UacVersion::Uac1) {
        Put16(entities_, u.channelConfig);
    } else {
        Put32(entities_, u.channelConfig);
    }
    Put8(entities_, u.channelNames);
    entities_.insert(entities_.end(), u.mixerControls.begin(), u.mixerControls.end());
    if (version_ == UacVersion::Uac2) {
        Put8(entities_, u.controls);
    }
    Put8(entities_, u.iMixer);
    End(entities_, at);
    return *this;
}

// bNrInPins is the number of source IDs that follow. Only UAC2 adds a controls byte before
// iSelector.
AudioFunction& AudioFunction::Add(const SelectorUnit& u) {
    size_t at = Begin(entities_, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AC_SELECTOR_UNIT);
    Put8(entities_, u.id);
    Put8(entities_, Checked8(u.sources.size(), "selector inputs"));
    entities_.insert(entities_.end(), u.sources.begin(), u.sources.end());
    if (version_ == UacVersion::Uac2) {
        Put8(entities_, u.controls);
    }
    Put8(entities_, u.iSelector);
    End(entities_, at);
    return *this;
}

// The processing-unit subtype value differs between the two versions, so it is picked before
// Begin.
AudioFunction& AudioFunction::Add(const ProcessingUnit& u) {
    uint8_t subtype = version_ == UacVersion::Uac1 ? USB_AUDIO1_AC_PROCESSING_UNIT
                                                   : USB_AUDIO2_AC_PROCESSING_UNIT;
    size_t at = Begin(entities_, USB_AUDIO_CS_INTERFACE, subtype);
    Put8(entities_, u.id);
    Put16(entities_, u.processType);
    Put8(entities_, Checked8(u.sources.size(), "processing unit inputs"));
    entities_.insert(entities_.end(), u.sources.begin(), u.sources.end());
    Put8(entities_, u.channels);
    if (version_ == UacVersion::Uac1) {
        Put16(entities_, u.channelConfig);
        Put8(entities_, u.channelNames);
        uint32_t controls[] = {u.controls};
        // Under UAC1, a zero controlSize sizes the field from the bitmap alone. Controls of 0
        // still yield one zero byte, because BytesFor never returns less than 1.
        uint8_t size = u.controlSize != 0 ? u.controlSize : BytesFor(controls);
        Put8(entities_, size);
        PutN(entities_, u.controls, size);
    } else {
        Put32(entities_, u.channelConfig);
        Put8(entities_, u.channelNames);
        Put16(entities_, u.controls);
    }
    Put8(entities_, u.iProcessing);
    // The process-specific bytes come after iProcessing but before End, so they count toward this
    // descriptor's bLength.
    entities_.insert(entities_.end(), u.specific.begin(), u.specific.end());
    End(entities_, at);
    return *this;
}

// The version check comes before Begin, so adding to a UAC1 function throws without leaving a
// partial descriptor in entities_.
AudioFunction& AudioFunction::Add(const ClockSource& c) {
    if (version_ != UacVersion::Uac2) {
        Fail("clock sources exist only in UAC2");
    }
    size_t at = Begin(entities_, USB_AUDIO_CS_INTERFACE, USB_AUDIO2_AC_CLOCK_SOURCE);
    Put8(entities_, c.id);
    Put8(entities_, c.attributes);
    Put8(entities_, c.controls);
    Put8(entities_, c.assocTerminal);
    Put8(entities_, c.iClockSource);
    End(entities_, at);
    return *this;
}

AudioFunction& AudioFunction::Add(const ClockSelector& c) {
    if (version_ != UacVersion::Uac2) {
        Fail("clock selectors exist only in UAC2");
    }
    size_t at = Begin(entities_, USB_AUDIO_CS_INTERFACE, USB_AUDIO2_AC_CLOCK_SELECTOR);
    Put8(entities_, c.id);
    Put8(entities_, Checked8(c.sources.size(), "clock selector inputs"));
    entities_.insert(entities_.end(), c.sources.begin(), c.sources.end());
    Put8(entities_, c.controls);
    Put8(entities_, c.iClockSelector);
    End(entities_, at);
    return *this;
}

AudioFunction& AudioFunction::Add(const ClockMultiplier& c) {
    if (version_ != UacVersion::Uac2) {
        Fail("clock multipliers exist only in UAC2");
    }
    size_t at = Begin(entities_, USB_AUDIO_CS_INTERFACE, USB_AUDIO2_AC_CLOCK_MULTIPLIER);
    Put8(entities_, c.id);
    Put8(entities_, c.source);
    Put8(entities_, c.controls);
    Put8(entities_, c.iClockMultiplier);
    End(entities_, at);
    return *this;
}

// The interface is stored by copy. Changes the caller makes to s afterwards are not seen, and
// every streaming interface is written after the whole AudioControl block, whatever order the
// calls came in.
AudioFunction& AudioFunction::Add(const StreamingInterface& s) {
    streaming_.push_back(s);
    return *this;
}

// When maxPacketSize is 0, the size is derived from the highest rate, the service interval and the
// frame size. An explicit maxPacketSize is used as given and only checked against the bus limits.
uint16_t AudioFunction::DataPacketSize(const AlternateSetting& alt, UacVersion version,
                                       Speed speed) {
    const bool high = speed == Speed::High;
    uint32_t size = alt.maxPacketSize;
    uint32_t transactions = alt.transactions;
    if (size == 0) {
        // The rate is the largest of maxRate and the listed rates, plus the continuous maximum
        // under UAC1. If none is set, it falls back to 48000.
        uint32_t rate = alt.maxRate;
        for (uint32_t r : alt.rates) {
            rate = std::max(rate, r);
        }
        if (version == UacVersion::Uac1 && alt.continuousRates) {
            rate = std::max(rate, alt.continuousRates->max);
        }
        if (rate == 0) {
            rate = 48000;
        }
        uint32_t interval = std::clamp<uint32_t>(alt.interval, 1, 16);
        // The interval is clamped to 1..16, and the period doubles with each step: 125 µs or 1000
        // µs at interval 1. At high speed, interval 4 gives 125 << 3 = 1000 µs.
        uint64_t periodUs = uint64_t(high ? 125 : 1000) << (interval - 1);
        // One frame more than the nominal packet: an asynchronous device may run fast.
        uint64_t frames = (rate * periodUs + 999'999) / 1'000'000 + 1;
        // Full speed at 48000 Hz with interval 1 gives ceil(48) + 1 = 49 frames. With 2 channels
        // of 2 bytes that is 196 bytes. High speed gives ceil(6) + 1 = 7 frames, or 28 bytes.
        uint64_t bytes = frames * alt.channels * alt.subslotBytes;
        if (transactions == 0) {
            // At high speed, a packet over 1024 bytes is split across transactions. For example,
            // 2500 bytes need 3 transactions of ceil(2500 / 3) = 834 bytes.
            transactions = high ? static_cast<uint32_t>((bytes + 1023) / 1024) : 1;
        }
        // Zero bytes, from zero channels or a zero subslot, would give zero transactions. Forcing
        // 1 keeps both the division below and the transactions - 1 below from going wrong.
        if (transactions == 0) {
            transactions = 1;
        }
        size = static_cast<uint32_t>((bytes + transactions - 1) / transactions);
    } else if (transactions == 0) {
        transactions = 1;
    }
    if (!high && (transactions != 1 || size > 1023)) {
        Fail("a full-speed isochronous packet holds at most 1023 bytes");
    }
    if (high && (transactions > 3 || size > 1024)) {
        Fail("a high-speed isochronous endpoint moves at most 3 x 1024 bytes a microframe");
    }
    // Bits 10..0 hold the size and the field above holds the extra transactions. Three
    // transactions of 834 bytes store 834 with 2 in that field.
    return static_cast<uint16_t>(size | (transactions - 1)
                                            << USB_ENDPOINT_ADDITIONAL_TRANSACTIONS_SHIFT);
}

void AudioFunction::AppendDataEndpoint(Bytes& out, const AlternateSetting& alt) const {
    // The SyncType value lands in attribute bits 3..2, so Async adds 0x04 to the isochronous type.
    uint8_t attributes = USB_ENDPOINT_TYPE_ISOCHRONOUS | static_cast<uint8_t>(alt.sync) << 2;
    if (alt.implicitFeedbackData) {
        attributes |= USB_ENDPOINT_USAGE_IMPLICIT_FEEDBACK;
    }
    uint16_t packet = DataPacketSize(alt, version_, speed_);
    // UAC1 needs the 9-byte audio endpoint form. Its bSynchAddress points at the feedback endpoint
    // when there is one, and is 0 otherwise.
    if (version_ == UacVersion::Uac1) {
        Put8(out, sizeof(USB_AUDIO1_ENDPOINT_DESCRIPTOR));
        Put8(out, USB_ENDPOINT_DESCRIPTOR_TYPE);
        Put8(out, alt.endpoint);
        Put8(out, attributes);
        Put16(out, packet);
        Put8(out, alt.interval);
        Put8(out, 0); // bRefresh: only feedback endpoints have one
        Put8(out, alt.feedback ? alt.feedback->address : 0);
    } else {
        PutEndpoint(out, alt.endpoint, attributes, packet, alt.interval);
    }

    // The class-specific endpoint is 7 bytes under UAC1 and 8 under UAC2. The extra UAC2 byte is
    // bmControls, where pitch control becomes a programmable pitch control.
    size_t at = Begin(out, USB_AUDIO_CS_ENDPOINT, USB_AUDIO_EP_GENERAL);
    uint8_t csAttributes = alt.maxPacketsOnly ? USB_AUDIO_EP_MAX_PACKETS_ONLY : 0;
    if (version_ == UacVersion::Uac1) {
        if (alt.samplingFrequencyControl) {
            csAttributes |= USB_AUDIO1_EP_SAMPLING_FREQUENCY;
        }
        if (alt.pitchControl) {
            csAttributes |= USB_AUDIO1_EP_PITCH;
        }
        Put8(out, csAttributes);
    } else {
        Put8(out, csAttributes);
        Put8(out, alt.pitchControl ? USB_AUDIO2_CONTROL_PROGRAMMABLE : 0);
    }
    Put8(out, alt.lockDelayUnits);
    Put16(out, alt.lockDelay);
    End(out, at);
}

// Dereferences alt.feedback, so it may only be called for an alternate that has one.
// AppendStreaming checks that before each call.
void AudioFunction::AppendFeedbackEndpoint(Bytes& out, const AlternateSetting& alt) const {
    const FeedbackEndpoint& fb = *alt.feedback;
    const bool high = speed_ == Speed::High;
    // Synchronisation type none with usage feedback: UAC1 hosts find it through bSynchAddress
    // and the usage bits keep it from being mistaken for a data endpoint.
    uint8_t attributes = USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_USAGE_FEEDBACK;
    // A zero maxPacketSize or interval falls back to the speed's default: 3 bytes every frame at
    // full speed, 4 bytes at interval 4 at high speed.
    uint16_t packet = fb.maxPacketSize != 0 ? fb.maxPacketSize : (high ? 4 : 3);
    uint8_t interval = fb.interval != 0 ? fb.interval : (high ? 4 : 1);
    if (version_ == UacVersion::Uac1) {
        Put8(out, sizeof(USB_AUDIO1_ENDPOINT_DESCRIPTOR));
        Put8(out, USB_ENDPOINT_DESCRIPTOR_TYPE);
        Put8(out, fb.address);
        Put8(out, attributes);
        Put16(out, packet);
        Put8(out, interval);
        // UAC1 feedback endpoints carry bRefresh from the profile. Their own bSynchAddress is 0.
        Put8(out, fb.refresh);
        Put8(out, 0);
    } else {
        PutEndpoint(out, fb.address, attributes, packet, interval);
    }
}

void AudioFunction::AppendStreaming(Bytes& out, const StreamingInterface& s) const {
    const uint8_t protocol = version_ == UacVersion::Uac2 ? USB_AUDIO_PROTOCOL_IP_VERSION_02_00 : 0;
    // Alternate 0 comes first with no endpoints and no class-specific descriptors. It shares
    // iInterface with the alternates that follow.
    PutInterface(out, s.number, 0, 0, interfaceClass_, USB_AUDIO_SUBCLASS_AUDIOSTREAMING, protocol,
                 s.iInterface);
    uint8_t alternate = 0;
    for (const AlternateSetting& alt : s.alternates) {
        // Numbers {0, 0, 5, 0} become alternates 1, 2, 5, 6. Duplicates are not checked.
        alternate = alt.number != 0 ? alt.number : static_cast<uint8_t>(alternate + 1);
        uint8_t endpoints = alt.feedback ? 2 : 1;
        PutInterface(out, s.number, alternate, endpoints, interfaceClass_,
                     USB_AUDIO_SUBCLASS_AUDIOSTREAMING, protocol, s.iInterface);

        // AS_GENERAL is 7 bytes under UAC1, with bDelay and wFormatTag. Under UAC2 it is 16 bytes,
        // with the format bitmap and the channel cluster.
        size_t at = Begin(out, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AS_GENERAL);
        Put8(out, s.terminalLink);
        if (version_ == UacVersion::Uac1) {
            Put8(out, alt.delay);
            Put16(out, alt.formatTag);
        } else {
            Put8(out, 0); // bmControls
            Put8(out, USB_AUDIO_FORMAT_TYPE_I);
            Put32(out, alt.formats);
            Put8(out, alt.channels);
            Put32(out, alt.channelConfig == 0xFFFFFFFF ? DefaultChannelConfig(alt.channels)
                                                       : alt.channelConfig);
            Put8(out, 0); // iChannelNames
        }
        End(out, at);

        // The UAC1 format type is 8 + 3 × (rate count) bytes with discrete rates, or 14 bytes for
        // a continuous range. The UAC2 form is 6 bytes, because UAC2 rates live in the clock
        // entity instead.
        at = Begin(out, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AS_FORMAT_TYPE);
        Put8(out, USB_AUDIO_FORMAT_TYPE_I);
        if (version_ == UacVersion::Uac1) {
            Put8(out, alt.channels);
            Put8(out, alt.subslotBytes);
            Put8(out, alt.bits);
            if (alt.continuousRates) {
                Put8(out, 0);
                Put24(out, alt.continuousRates->min);
                Put24(out, alt.continuousRates->max);
            } else {
                Put8(out, Checked8(alt.rates.size(), "discrete rate count"));
                for (uint32_t rate : alt.rates) {
                    Put24(out, rate);
                }
            }
        } else {
            Put8(out, alt.subslotBytes);
            Put8(out, alt.bits);
        }
        End(out, at);

        // feedbackFirst only changes the order of the two endpoints. The endpoint count written
        // above is 2 either way.
        if (alt.feedback && alt.feedbackFirst) {
            AppendFeedbackEndpoint(out, alt);
        }
        AppendDataEndpoint(out, alt);
        if (alt.feedback && !alt.feedbackFirst) {
            AppendFeedbackEndpoint(out, alt);
        }
    }
}

// The output order is the optional IAD, the AudioControl interface, its header, the entities, the
// interrupt endpoint, and then each streaming interface with its alternates.
void AudioFunction::AppendTo(Bytes& out) const {
    const bool uac2 = version_ == UacVersion::Uac2;
    const uint8_t protocol = uac2 ? USB_AUDIO_PROTOCOL_IP_VERSION_02_00 : 0;
    if (association_) {
        Put8(out, sizeof(USB_INTERFACE_ASSOCIATION_DESCRIPTOR));
        Put8(out, USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE);
        Put8(out, controlInterface_);
        // bInterfaceCount assumes the function's interfaces start at controlInterface_ and follow
        // it, one per streaming interface. The actual numbers are not compared with that range.
        Put8(out, Checked8(1 + streaming_.size(), "function interface count"));
        Put8(out, interfaceClass_);
        Put8(out, uac2 ? USB_AUDIO_SUBCLASS_UNDEFINED : USB_AUDIO_SUBCLASS_AUDIOCONTROL);
        Put8(out, protocol);
        Put8(out, 0);
    }
    // The AudioControl interface declares one endpoint exactly when an interrupt endpoint has been
    // set.
    PutInterface(out, controlInterface_, 0, interrupt_ ? 1 : 0, interfaceClass_,
                 USB_AUDIO_SUBCLASS_AUDIOCONTROL, protocol, controlString_);

    size_t at = Begin(out, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AC_HEADER);
    if (uac2) {
        Put16(out, USB_AUDIO_BCD_ADC_2_0);
        Put8(out, category_);
        // The UAC2 wTotalLength is the 9-byte header plus every entity. Each entity's length was
        // already patched when it was added.
        Put16(out, sizeof(USB_AUDIO2_AC_HEADER_DESCRIPTOR) + entities_.size());
        Put8(out, 0); // bmControls
    } else {
        // The UAC1 header is 8 bytes plus one interface number per streaming interface. With two
        // streaming interfaces it is 10 bytes, and wTotalLength is 10 plus the entities.
        size_t headerLength = 8 + streaming_.size();
        Put16(out, USB_AUDIO_BCD_ADC_1_0);
        Put16(out, headerLength + entities_.size());
        Put8(out, Checked8(streaming_.size(), "bInCollection"));
        for (const StreamingInterface& s : streaming_) {
            Put8(out, s.number);
        }
    }
    End(out, at);
    // out.size() - at is the header length just patched by End. The check runs before the entities
    // are appended, but after the header is already in out.
    size_t total = out.size() - at + entities_.size();
    if (total > 0xFFFF) {
        Fail("AudioControl block longer than 65535 bytes");
    }
    out.insert(out.end(), entities_.begin(), entities_.end());

    if (interrupt_) {
        PutEndpoint(out, interrupt_->bEndpointAddress, interrupt_->bmAttributes,
                    interrupt_->wMaxPacketSize, interrupt_->bInterval);
    }
    for (const StreamingInterface& s : streaming_) {
        AppendStreaming(out, s);
    }
}

// ---------------------------------------------------------------------------------------------

ConfigurationBuilder::ConfigurationBuilder(uint8_t configurationValue)
    : value_(configurationValue) {}

// Bit 7 is ORed in on every call, so 0x40 becomes 0xC0.
ConfigurationBuilder& ConfigurationBuilder::Attributes(uint8_t bmAttributes) {
    attributes_ = bmAttributes | USB_CONFIG_BUS_POWERED;
    return *this;
}

ConfigurationBuilder& ConfigurationBuilder::MaxPowerMilliamps(unsigned milliamps) {
    // bMaxPower counts 2 mA units, rounding up: 100 mA gives 50, 101 mA gives 51, and 510 mA gives
    // 255. 511 mA gives 256, which throws.
    maxPower_ = Checked8((milliamps + 1) / 2, "MaxPower");
    return *this;
}

ConfigurationBuilder& ConfigurationBuilder::StringIndex(uint8_t iConfiguration) {
    string_ = iConfiguration;
    return *this;
}

ConfigurationBuilder& ConfigurationBuilder::Association(uint8_t firstInterface, uint8_t count,
                                                        uint8_t cls, uint8_t subclass,
                                                        uint8_t protocol, uint8_t iFunction) {
    // The IAD goes into body_ at this point in the call sequence. Descriptors appear in exactly
    // the order the builder methods are called.
    Put8(body_, sizeof(USB_INTERFACE_ASSOCIATION_DESCRIPTOR));
    Put8(body_, USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE);
    Put8(body_, firstInterface);
    Put8(body_, count);
    Put8(body_, cls);
    Put8(body_, subclass);
    Put8(body_, protocol);
    Put8(body_, iFunction);
    return *this;
}

ConfigurationBuilder& ConfigurationBuilder::Interface(uint8_t number, uint8_t alternate,
                                                      uint8_t numEndpoints, uint8_t cls,
                                                      uint8_t subclass, uint8_t protocol,
                                                      uint8_t iInterface) {
    PutInterface(body_, number, alternate, numEndpoints, cls, subclass, protocol, iInterface);
    return *this;
}

ConfigurationBuilder& ConfigurationBuilder::Endpoint(uint8_t address, uint8_t attributes,
                                                     uint16_t maxPacketSize, uint8_t interval) {
    PutEndpoint(body_, address, attributes, maxPacketSize, interval);
    return *this;
}

// The bytes are copied unchecked. Build still walks them by their bLength bytes to count
// interfaces, so their lengths affect bNumInterfaces.
ConfigurationBuilder& ConfigurationBuilder::Raw(std::span<const uint8_t> descriptors) {
    body_.insert(body_.end(), descriptors.begin(), descriptors.end());
    return *this;
}

// Appends the function as it stands now. Entities or streaming interfaces added to it later do not
// reach this configuration.
ConfigurationBuilder& ConfigurationBuilder::Audio(const AudioFunction& function) {
    function.AppendTo(body_);
    return *this;
}

ConfigurationBuilder& ConfigurationBuilder::OverrideNumInterfaces(uint8_t count) {
    numInterfaces_ = count;
    return *this;
}

ConfigurationBuilder& ConfigurationBuilder::OverrideTotalLength(uint16_t length) {
    totalLength_ = length;
    return *this;
}

Bytes ConfigurationBuilder::Build() const {
    // bNumInterfaces counts interfaces, not alternate settings.
    std::set<uint8_t> numbers;
    // The walk steps from one descriptor start to the next by bLength. A zero bLength stops it,
    // since stepping by 0 would loop forever. Checking the type only at descriptor starts keeps
    // class-specific payload bytes from being counted.
    for (size_t at = 0; at + 1 < body_.size() && body_[at] != 0; at += body_[at]) {
        if (body_[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && at + 2 < body_.size()) {
            // Interface 0 plus interface 1 with alternates 0, 1 and 2 gives the set {0, 1}, so
            // bNumInterfaces is 2.
            numbers.insert(body_[at + 2]);
        }
    }
    // The 9-byte configuration header plus the body. The limit applies even when wTotalLength is
    // overridden.
    size_t total = sizeof(USB_CONFIGURATION_DESCRIPTOR) + body_.size();
    if (total > 0xFFFF) {
        Fail("configuration descriptor longer than 65535 bytes");
    }
    Bytes out;
    Put8(out, sizeof(USB_CONFIGURATION_DESCRIPTOR));
    Put8(out, USB_CONFIGURATION_DESCRIPTOR_TYPE);
    // Override values are written verbatim, with no check against the actual body.
    Put16(out, totalLength_ ? *totalLength_ : total);
    Put8(out, numInterfaces_ ? *numInterfaces_ : Checked8(numbers.size(), "bNumInterfaces"));
    Put8(out, value_);
    Put8(out, string_);
    Put8(out, attributes_);
    Put8(out, maxPower_);
    out.insert(out.end(), body_.begin(), body_.end());
    return out;
}

} // namespace sim::usb
