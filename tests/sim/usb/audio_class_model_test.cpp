// The audio class semantics of the virtual devices, on the wire: each class request a driver
// sends, with the exact reply bytes or the stall a real UAC1 or UAC2 device gives; RANGE answers
// cut to wLength; clock validity in virtual time; streams following rates and selectors; the
// record of every control transfer.
#include "sim/usb/usb_device.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>

namespace sim::usb {

// Lets gtest print a SetupPacket through Describe when an assertion that compares setups fails,
// instead of dumping raw bytes.
void PrintTo(const SetupPacket& s, std::ostream* os) {
    *os << Describe(s);
}

namespace {

// One millisecond in virtual ticks; every time in these tests is written as a multiple or fraction
// of it.
constexpr VirtualTime kMs = kTicksPerMillisecond;

// Returns the device for a profile and creates it only on first use, so every later case with the
// same name talks to the same device and sees the state earlier cases left behind.
UsbDevice* Fresh(std::map<std::string, std::unique_ptr<UsbDevice>>& devices,
                 const std::string& name) {
    // operator[] inserts an empty pointer for an unseen name, so a null pointer here marks the
    // first use.
    auto& d = devices[name];
    if (!d) {
        std::optional<DeviceProfile> p = FindProfile(name);
        if (!p) {
            // An unknown profile name throws with the name as message, which gtest reports as a
            // failure of the whole test.
            throw std::runtime_error(name);
        }
        d = std::make_unique<UsbDevice>(std::move(*p));
    }
    return d.get();
}

// Little-endian bytes of v, lowest first, keeping n of them; for example Le(48000, 4) is 80 BB 00
// 00 and Le(48000, 2) is 80 BB.
Bytes Le(uint32_t v, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = uint8_t(v >> (8 * i));
    }
    return b;
}

// Joins the parts in the order given, to spell out a reply field by field.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Truncates to at most n bytes and never pads, matching a device that answers with no more than
// wLength.
Bytes Cut(Bytes b, size_t n) {
    b.resize(std::min(b.size(), n));
    return b;
}

// A UAC2 RANGE parameter block of `size`-byte values.
Bytes Range(std::initializer_list<std::array<int32_t, 3>> subranges, size_t size) {
    // Layout is a 2-byte subrange count followed by MIN, MAX and RES of each subrange at `size`
    // bytes; six 4-byte subranges make 2 + 6 * 12 = 74 bytes. A negative value goes through
    // uint32_t, so its low bytes keep the two's complement, e.g. -96 * 256 at 2 bytes is 00 A0.
    Bytes out = Le(uint32_t(subranges.size()), 2);
    for (const auto& r : subranges) {
        for (int32_t v : r) {
            Bytes b = Le(uint32_t(v), size);
            out.insert(out.end(), b.begin(), b.end());
        }
    }
    return out;
}

// Six discrete rates, each with MIN equal to MAX and RES 0, 74 bytes in all; the expected RANGE
// answer of the default UAC2 clock source.
const Bytes kRates192k = Range({{44100, 44100, 0},
                                {48000, 48000, 0},
                                {88200, 88200, 0},
                                {96000, 96000, 0},
                                {176400, 176400, 0},
                                {192000, 192000, 0}},
                               4);

// wValue and wIndex of an entity request: selector and channel, entity and interface 0.
constexpr uint16_t Cs(uint8_t selector, uint8_t channel = 0) {
    // wValue: control selector in the high byte, channel in the low byte; Cs(SAM) comes out as
    // 0x0100, as the log test checks.
    return uint16_t(selector << 8 | channel);
}
constexpr uint16_t Id(uint8_t entity) {
    // wIndex: entity ID in the high byte, interface 0 in the low byte, so Id(0x10) is 0x1000;
    // OR-ing in 1 addresses interface 1 instead.
    return uint16_t(entity << 8);
}

// bmRequestType values: class requests to an interface, device-to-host (0xA1) or host-to-device
// (0x21), and the same with an endpoint as recipient (0xA2, 0x22).
constexpr uint8_t kGet = 0xA1, kSet = 0x21, kGetEp = 0xA2, kSetEp = 0x22;
constexpr uint8_t CUR = USB_AUDIO2_CUR, RANGE = USB_AUDIO2_RANGE;
constexpr uint8_t SAM = USB_AUDIO2_CS_SAM_FREQ_CONTROL, VALID = USB_AUDIO2_CS_CLOCK_VALID_CONTROL;
constexpr uint8_t MUTE = USB_AUDIO_FU_MUTE_CONTROL, VOL = USB_AUDIO_FU_VOLUME_CONTROL;

// One control transfer and its expected outcome: `out` is the data stage of an OUT request, a
// reply of empty Bytes means success with no data while nullopt means a stall, and `at` is the
// virtual time of the transfer.
struct Case {
    const char* what;
    const char* profile;
    SetupPacket setup;
    Bytes out;
    std::optional<Bytes> reply; // nullopt: the device stalls
    VirtualTime at = 0;
};

// Names nullopt so that a stall reads as such in the table.
const std::nullopt_t kStall = std::nullopt;

// The profiles the table uses most.
constexpr const char* kUac2 = "uac2-hs-duplex";
constexpr const char* kUac1 = "uac1-fs-duplex";
constexpr const char* kTopology = "uac2-hs-topology";
constexpr const char* kMultiAlt = "uac2-hs-multi-alt";
constexpr const char* kSelector = "uac2-hs-clock-selector";
constexpr const char* kSelectorOne = "uac2-hs-clock-selector-one";
constexpr const char* kFallback = "uac2-hs-selector-fallback";
constexpr const char* kContinuous = "uac1-fs-continuous";
constexpr const char* kNoControl = "uac1-fs-no-freq-control";
constexpr const char* kReadable = "uac1-fs-no-freq-control-readable";
// The terminal connector control; its CUR answer is a 6-byte cluster whose first byte is 2 on a
// connected jack and all zeros when nothing is plugged in.
constexpr uint8_t CONNECTOR = USB_AUDIO2_TE_CONNECTOR_CONTROL;

// Cases of one profile run in order on one device, so a SET is seen by the GET after it.
const Case kCases[] = {
    // UAC2 clock source 0x10: sampling frequency CUR and RANGE, validity.
    {"rate", kUac2, {kGet, CUR, Cs(SAM), Id(0x10), 4}, {}, Le(48000, 4)},
    {"rate, 2 bytes asked", kUac2, {kGet, CUR, Cs(SAM), Id(0x10), 2}, {}, Le(48000, 2)},
    {"range, count only", kUac2, {kGet, RANGE, Cs(SAM), Id(0x10), 2}, {}, Le(6, 2)},
    {"range, first ask of 16",
     kUac2,
     {kGet, RANGE, Cs(SAM), Id(0x10), 16},
     {},
     Cut(kRates192k, 16)},
    {"range, 12n+2", kUac2, {kGet, RANGE, Cs(SAM), Id(0x10), 74}, {}, kRates192k},
    {"range, more than there is", kUac2, {kGet, RANGE, Cs(SAM), Id(0x10), 512}, {}, kRates192k},
    {"set rate", kUac2, {kSet, CUR, Cs(SAM), Id(0x10), 4}, Le(96000, 4), Bytes{}},
    {"rate after set", kUac2, {kGet, CUR, Cs(SAM), Id(0x10), 4}, {}, Le(96000, 4)},
    {"set unlisted rate", kUac2, {kSet, CUR, Cs(SAM), Id(0x10), 4}, Le(32000, 4), kStall},
    {"set rate, 3 bytes", kUac2, {kSet, CUR, Cs(SAM), Id(0x10), 3}, Le(48000, 3), kStall},
    {"rate unchanged by refusals", kUac2, {kGet, CUR, Cs(SAM), Id(0x10), 4}, {}, Le(96000, 4)},
    {"set range", kUac2, {kSet, RANGE, Cs(SAM), Id(0x10), 14}, Bytes(14, 0), kStall},
    {"rate on channel 1", kUac2, {kGet, CUR, Cs(SAM, 1), Id(0x10), 4}, {}, kStall},
    {"valid", kUac2, {kGet, CUR, Cs(VALID), Id(0x10), 1}, {}, Bytes{1}},
    {"set valid", kUac2, {kSet, CUR, Cs(VALID), Id(0x10), 1}, Bytes{1}, kStall},
    {"valid range", kUac2, {kGet, RANGE, Cs(VALID), Id(0x10), 8}, {}, kStall},
    {"MEM request", kUac2, {kGet, USB_AUDIO2_MEM, Cs(SAM), Id(0x10), 4}, {}, kStall},
    {"no such entity", kUac2, {kGet, CUR, Cs(SAM), Id(0x30), 4}, {}, kStall},
    {"interface control", kUac2, {kGet, CUR, Cs(1), Id(0), 1}, {}, kStall},
    {"streaming interface", kUac2, {kGet, CUR, Cs(SAM), uint16_t(Id(0x10) | 1), 4}, {}, kStall},
    {"UAC1 code on UAC2", kUac2, {kGet, USB_AUDIO1_GET_CUR, Cs(SAM), Id(0x10), 4}, {}, kStall},
    {"endpoint request", kUac2, {kGetEp, CUR, Cs(1), 0x82, 3}, {}, kStall},

    // UAC2 terminals: the connector cluster where bmControls has it.
    {"speaker connector", kUac2, {kGet, CUR, Cs(CONNECTOR), Id(3), 6}, {}, Bytes{2, 3, 0, 0, 0, 0}},
    {"line-in connector", kUac2, {kGet, CUR, Cs(CONNECTOR), Id(4), 6}, {}, Bytes{2, 3, 0, 0, 0, 0}},
    {"streaming terminal connector", kUac2, {kGet, CUR, Cs(CONNECTOR), Id(1), 6}, {}, kStall},
    {"set connector", kUac2, {kSet, CUR, Cs(CONNECTOR), Id(3), 6}, Bytes(6, 0), kStall},
    {"copy protect",
     kUac2,
     {kGet, CUR, Cs(USB_AUDIO2_TE_COPY_PROTECT_CONTROL), Id(3), 1},
     {},
     kStall},
    {"unplugged microphone", kTopology, {kGet, CUR, Cs(CONNECTOR), Id(4), 6}, {}, Bytes(6, 0)},

    // UAC2 feature unit 2: mute and volume on the master, volume on channels 1 and 2.
    {"mute", kUac2, {kGet, CUR, Cs(MUTE), Id(2), 1}, {}, Bytes{0}},
    {"set mute", kUac2, {kSet, CUR, Cs(MUTE), Id(2), 1}, Bytes{1}, Bytes{}},
    {"mute after set", kUac2, {kGet, CUR, Cs(MUTE), Id(2), 1}, {}, Bytes{1}},
    {"set mute, 2 bytes", kUac2, {kSet, CUR, Cs(MUTE), Id(2), 2}, Bytes{0, 0}, kStall},
    {"mute range", kUac2, {kGet, RANGE, Cs(MUTE), Id(2), 8}, {}, kStall},
    {"mute on channel 1", kUac2, {kGet, CUR, Cs(MUTE, 1), Id(2), 1}, {}, kStall},
    {"volume channel 1", kUac2, {kGet, CUR, Cs(VOL, 1), Id(2), 2}, {}, Le(0, 2)},
    {"volume range",
     kUac2,
     {kGet, RANGE, Cs(VOL, 1), Id(2), 8},
     {},
     Range({{-96 * 256, 0, 256}}, 2)},
    {"set volume -10 dB", kUac2, {kSet, CUR, Cs(VOL, 1), Id(2), 2}, Le(0xF600, 2), Bytes{}},
    {"volume after set", kUac2, {kGet, CUR, Cs(VOL, 1), Id(2), 2}, {}, Le(0xF600, 2)},
    {"other channel kept", kUac2, {kGet, CUR, Cs(VOL, 2), Id(2), 2}, {}, Le(0, 2)},
    {"set volume below range",
     kUac2,
     {kSet, CUR, Cs(VOL, 2), Id(2), 2},
     Le(uint32_t(-120 * 256), 2),
     Bytes{}},
    {"clamped", kUac2, {kGet, CUR, Cs(VOL, 2), Id(2), 2}, {}, Le(uint32_t(-96 * 256), 2)},
    {"channel 3 of 2", kUac2, {kGet, CUR, Cs(VOL, 3), Id(2), 2}, {}, kStall},
    {"bass not there", kUac2, {kGet, CUR, Cs(USB_AUDIO_FU_BASS_CONTROL), Id(2), 1}, {}, kStall},
    {"two volume subranges, 8 asked",
     kMultiAlt,
     {kGet, RANGE, Cs(VOL), Id(2), 8},
     {},
     Cut(Range({{-96 * 256, -48 * 256, 256}, {-48 * 256, 0, 128}}, 2), 8)},
    {"two volume subranges",
     kMultiAlt,
     {kGet, RANGE, Cs(VOL), Id(2), 14},
     {},
     Range({{-96 * 256, -48 * 256, 256}, {-48 * 256, 0, 128}}, 2)},
    {"read-only volume", kTopology, {kGet, CUR, Cs(VOL, 1), Id(2), 2}, {}, Le(0, 2)},
    {"set read-only volume", kTopology, {kSet, CUR, Cs(VOL, 1), Id(2), 2}, Le(0, 2), kStall},
    {"no controls on channel 2", kTopology, {kGet, CUR, Cs(VOL, 2), Id(2), 2}, {}, kStall},
    {"bass, one byte",
     kTopology,
     {kGet, RANGE, Cs(USB_AUDIO_FU_BASS_CONTROL), Id(2), 5},
     {},
     Range({{-128, 127, 1}}, 1)},
    {"set treble",
     kTopology,
     {kSet, CUR, Cs(USB_AUDIO_FU_TREBLE_CONTROL), Id(2), 1},
     Bytes{0xF0},
     Bytes{}},
    {"treble after set",
     kTopology,
     {kGet, CUR, Cs(USB_AUDIO_FU_TREBLE_CONTROL), Id(2), 1},
     {},
     Bytes{0xF0}},
    {"input gain",
     kTopology,
     {kGet, RANGE, Cs(USB_AUDIO2_FU_INPUT_GAIN_CONTROL), Id(5), 8},
     {},
     Range({{0, 60 * 256, 256}}, 2)},
    {"phase inverter",
     kTopology,
     {kGet, CUR, Cs(USB_AUDIO2_FU_PHASE_INVERTER_CONTROL), Id(5), 1},
     {},
     Bytes{0}},
    {"selector unit", kTopology, {kGet, CUR, Cs(1), Id(7), 1}, {}, kStall},
    {"mixer unit", kTopology, {kGet, CUR, Cs(1, 0), Id(8), 2}, {}, kStall},

    // Clock selectors.
    {"selector input", kSelector, {kGet, CUR, Cs(1), Id(0x20), 1}, {}, Bytes{1}},
    {"first clock", kSelector, {kGet, CUR, Cs(SAM), Id(0x10), 4}, {}, Le(44100, 4)},
    {"second clock", kSelector, {kGet, CUR, Cs(SAM), Id(0x11), 4}, {}, Le(48000, 4)},
    {"select input 2", kSelector, {kSet, CUR, Cs(1), Id(0x20), 1}, Bytes{2}, Bytes{}},
    {"input after select", kSelector, {kGet, CUR, Cs(1), Id(0x20), 1}, {}, Bytes{2}},
    {"select input 3 of 2", kSelector, {kSet, CUR, Cs(1), Id(0x20), 1}, Bytes{3}, kStall},
    {"select input 0", kSelector, {kSet, CUR, Cs(1), Id(0x20), 1}, Bytes{0}, kStall},
    {"input kept", kSelector, {kGet, CUR, Cs(1), Id(0x20), 1}, {}, Bytes{2}},
    {"selector input, 4 asked", kSelector, {kGet, CUR, Cs(1), Id(0x20), 4}, {}, Bytes{2}},
    {"selector validity", kSelector, {kGet, CUR, Cs(VALID), Id(0x20), 1}, {}, kStall},
    {"first clock lacks 48000", kSelector, {kSet, CUR, Cs(SAM), Id(0x10), 4}, Le(48000, 4), kStall},
    {"one input", kSelectorOne, {kGet, CUR, Cs(1), Id(0x20), 1}, {}, Bytes{1}},
    {"select the only input", kSelectorOne, {kSet, CUR, Cs(1), Id(0x20), 1}, Bytes{1}, Bytes{}},
    {"select input 2 of 1", kSelectorOne, {kSet, CUR, Cs(1), Id(0x20), 1}, Bytes{2}, kStall},
    {"listed 96000",
     kFallback,
     {kGet, RANGE, Cs(SAM), Id(0x10), 38},
     {},
     Range({{44100, 44100, 0}, {48000, 48000, 0}, {96000, 96000, 0}}, 4)},
    {"refused 96000", kFallback, {kSet, CUR, Cs(SAM), Id(0x10), 4}, Le(96000, 4), kStall},
    {"second clock takes it", kFallback, {kSet, CUR, Cs(SAM), Id(0x11), 4}, Le(96000, 4), Bytes{}},
    {"then the selector", kFallback, {kSet, CUR, Cs(1), Id(0x20), 1}, Bytes{2}, Bytes{}},

    // RANGE answers at the limit of a control transfer.
    {"5461: count",
     "uac2-hs-range-5461",
     {kGet, RANGE, Cs(SAM), Id(0x10), 16},
     {},
     Cat({Le(5461, 2), Le(8000, 4), Le(8000, 4), Le(0, 4), Le(8001, 2)})},
    {"5462: count",
     "uac2-hs-range-5462",
     {kGet, RANGE, Cs(SAM), Id(0x10), 16},
     {},
     Cat({Le(5462, 2), Le(8000, 4), Le(8000, 4), Le(0, 4), Le(8001, 2)})},

    // UAC1 feature unit 2: mute on the master, volume everywhere; request codes carry the
    // direction.
    {"UAC1 volume", kUac1, {kGet, USB_AUDIO1_GET_CUR, Cs(VOL), Id(2), 2}, {}, Le(0, 2)},
    {"UAC1 volume min",
     kUac1,
     {kGet, USB_AUDIO1_GET_MIN, Cs(VOL, 1), Id(2), 2},
     {},
     Le(uint32_t(-96 * 256), 2)},
    {"UAC1 volume max", kUac1, {kGet, USB_AUDIO1_GET_MAX, Cs(VOL, 1), Id(2), 2}, {}, Le(0, 2)},
    {"UAC1 volume res", kUac1, {kGet, USB_AUDIO1_GET_RES, Cs(VOL, 1), Id(2), 2}, {}, Le(256, 2)},
    {"UAC1 set volume",
     kUac1,
     {kSet, USB_AUDIO1_SET_CUR, Cs(VOL, 1), Id(2), 2},
     Le(0xF600, 2),
     Bytes{}},
    {"UAC1 volume after set",
     kUac1,
     {kGet, USB_AUDIO1_GET_CUR, Cs(VOL, 1), Id(2), 2},
     {},
     Le(0xF600, 2)},
    {"UAC1 silence",
     kUac1,
     {kSet, USB_AUDIO1_SET_CUR, Cs(VOL, 2), Id(2), 2},
     Le(0x8000, 2),
     Bytes{}},
    {"UAC1 silence kept",
     kUac1,
     {kGet, USB_AUDIO1_GET_CUR, Cs(VOL, 2), Id(2), 2},
     {},
     Le(0x8000, 2)},
    {"UAC1 set min", kUac1, {kSet, USB_AUDIO1_SET_MIN, Cs(VOL, 1), Id(2), 2}, Le(0, 2), kStall},
    {"UAC1 mute", kUac1, {kGet, USB_AUDIO1_GET_CUR, Cs(MUTE), Id(2), 1}, {}, Bytes{0}},
    {"UAC1 mute min", kUac1, {kGet, USB_AUDIO1_GET_MIN, Cs(MUTE), Id(2), 1}, {}, kStall},
    {"UAC1 mute on channel 1",
     kUac1,
     {kGet, USB_AUDIO1_GET_CUR, Cs(MUTE, 1), Id(2), 1},
     {},
     kStall},
    {"UAC1 get code with OUT",
     kUac1,
     {kSet, USB_AUDIO1_GET_CUR, Cs(VOL), Id(2), 2},
     Le(0, 2),
     kStall},
    {"UAC2 RANGE code on UAC1", kUac1, {kGet, USB_AUDIO2_RANGE, Cs(VOL), Id(2), 8}, {}, kStall},
    {"UAC1 terminal", kUac1, {kGet, USB_AUDIO1_GET_CUR, Cs(2), Id(3), 6}, {}, kStall},
    {"UAC1 bass boost",
     kContinuous,
     {kGet, USB_AUDIO1_GET_CUR, Cs(USB_AUDIO_FU_BASS_BOOST_CONTROL), Id(2), 1},
     {},
     Bytes{0}},
    {"UAC1 processing unit",
     "uac1-fs-processing-unit",
     {kGet, USB_AUDIO1_GET_CUR, Cs(1), Id(7), 1},
     {},
     kStall},

    // UAC1 endpoint sampling frequency, 3 bytes, where EP_GENERAL has the control.
    {"endpoint rate", kUac1, {kGetEp, USB_AUDIO1_GET_CUR, Cs(1), 0x82, 3}, {}, Le(48000, 3)},
    {"set endpoint rate",
     kUac1,
     {kSetEp, USB_AUDIO1_SET_CUR, Cs(1), 0x82, 3},
     Le(44100, 3),
     Bytes{}},
    {"endpoint rate after set",
     kUac1,
     {kGetEp, USB_AUDIO1_GET_CUR, Cs(1), 0x82, 3},
     {},
     Le(44100, 3)},
    {"other endpoint kept", kUac1, {kGetEp, USB_AUDIO1_GET_CUR, Cs(1), 0x01, 3}, {}, Le(48000, 3)},
    {"unlisted endpoint rate",
     kUac1,
     {kSetEp, USB_AUDIO1_SET_CUR, Cs(1), 0x82, 3},
     Le(22050, 3),
     kStall},
    {"endpoint rate, 4 bytes",
     kUac1,
     {kSetEp, USB_AUDIO1_SET_CUR, Cs(1), 0x82, 4},
     Le(48000, 4),
     kStall},
    {"feedback endpoint", kUac1, {kGetEp, USB_AUDIO1_GET_CUR, Cs(1), 0x81, 3}, {}, kStall},
    {"pitch without the control", kUac1, {kGetEp, USB_AUDIO1_GET_CUR, Cs(2), 0x82, 1}, {}, kStall},
    {"continuous, inside",
     kContinuous,
     {kSetEp, USB_AUDIO1_SET_CUR, Cs(1), 0x82, 3},
     Le(11025, 3),
     Bytes{}},
    {"continuous, outside",
     kContinuous,
     {kSetEp, USB_AUDIO1_SET_CUR, Cs(1), 0x82, 3},
     Le(192000, 3),
     kStall},
    {"no control: get", kNoControl, {kGetEp, USB_AUDIO1_GET_CUR, Cs(1), 0x82, 3}, {}, kStall},
    {"no control: set",
     kNoControl,
     {kSetEp, USB_AUDIO1_SET_CUR, Cs(1), 0x82, 3},
     Le(48000, 3),
     kStall},
    {"readable: get", kReadable, {kGetEp, USB_AUDIO1_GET_CUR, Cs(1), 0x82, 3}, {}, Le(48000, 3)},
    {"readable: set",
     kReadable,
     {kSetEp, USB_AUDIO1_SET_CUR, Cs(1), 0x82, 3},
     Le(44100, 3),
     kStall},

    // Vendor-class audio answers the same requests.
    {"class 0xFF clock", "special-2e7a-0c3d", {kGet, CUR, Cs(SAM), Id(0x10), 4}, {}, Le(48000, 4)},
};

// Replays the whole table in order; a mismatch in stalling stops the test at that case, because
// ASSERT returns from the test body and later cases could depend on the state it set.
TEST(AudioClassRequests, AnsweredAsTheDriverExpects) {
    // Lives for the whole loop, so a SET in one case stays visible to the GET of the next case of
    // that profile.
    std::map<std::string, std::unique_ptr<UsbDevice>> devices;
    for (const Case& c : kCases) {
        // Tags any failure with the profile, the case name and the setup bytes, since the loop
        // itself gives no line to point at.
        SCOPED_TRACE(std::string(c.profile) + ": " + c.what + " [" + Describe(c.setup) + "]");
        UsbDevice* d = Fresh(devices, c.profile);
        ControlResult r = d->Control(c.setup, c.out, c.at);
        ASSERT_EQ(r.stall, !c.reply.has_value());
        // Data is compared only where a reply is expected; for a success with no data the
        // comparison is against empty Bytes.
        if (c.reply) {
            EXPECT_EQ(r.data, *c.reply);
        }
    }
}

// The table asks these profiles for 16 bytes, 2 + 12 + 2, so the second subrange there is cut
// after two bytes of its MIN; here the whole answer is asked for at once.
TEST(AudioClassRequests, RangeWithTheMostSubrangesARequestCanCarry) {
    // 5461 subranges are 65534 bytes; 5462 are 65546, more than any wLength.
    for (uint32_t n : {5461u, 5462u}) {
        SCOPED_TRACE(n);
        UsbDevice d(*FindProfile("uac2-hs-range-" + std::to_string(n)));
        // 0xFFFF is the largest wLength a setup packet can carry.
        ControlResult r = d.Control({kGet, RANGE, Cs(SAM), Id(0x10), 0xFFFF}, {}, 0);
        ASSERT_FALSE(r.stall);
        // 12 * 5461 + 2 = 65534 fits whole; 12 * 5462 + 2 = 65546 is cut to 65535, so the last
        // subrange arrives incomplete.
        ASSERT_EQ(r.data.size(), std::min<size_t>(12 * n + 2, 0xFFFF));
        // The count field still states every subrange even when the block after it is cut.
        EXPECT_EQ(r.data[0] | r.data[1] << 8, int(n));
        // Only the 5461 block arrives complete, so only its final subrange can be checked: the
        // 192000 entry.
        if (n == 5461) {
            EXPECT_EQ(Bytes(r.data.end() - 12, r.data.end()),
                      Cat({Le(192000, 4), Le(192000, 4), Le(0, 4)}));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Clock validity in virtual time

TEST(AudioClockValidity, StaysInvalidForTheSettlingTimeAfterAChange) {
    // Shadows the table's Case inside this test; delay is the settling time the profile is
    // expected to keep the clock invalid after a rate change.
    struct Case {
        const char* profile;
        VirtualTime delay;
    } cases[] = {
        {"uac2-hs-duplex", 0}, {"uac2-hs-multi-alt", 20 * kMs}, {"uac2-hs-slow-clock", 250 * kMs}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        UsbDevice d(*FindProfile(c.profile));
        // A clock counts as valid only when the request succeeds and answers exactly the single
        // byte 1.
        auto valid = [&](VirtualTime at) {
            ControlResult r = d.Control({kGet, CUR, Cs(VALID), Id(0x10), 1}, {}, at);
            return !r.stall && r.data == Bytes{1};
        };
        EXPECT_TRUE(valid(0)) << "valid before any change";
        // The change is made at 5 ms, not 0, so the time before it is distinct from the time of
        // the change.
        const VirtualTime t = 5 * kMs;
        ASSERT_FALSE(d.Control({kSet, CUR, Cs(SAM), Id(0x10), 4}, Le(96000, 4), t).stall);
        // With a delay the clock must be invalid from the change up to one tick before it ends;
        // for the 20 ms profile that is 5 ms through 25 ms minus one tick, and it must be valid
        // again at exactly 25 ms.
        if (c.delay > 0) {
            EXPECT_FALSE(valid(t));
            EXPECT_FALSE(valid(t + c.delay - 1));
        }
        EXPECT_TRUE(valid(t + c.delay));
        // Setting the rate in force changes nothing.
        ASSERT_FALSE(d.Control({kSet, CUR, Cs(SAM), Id(0x10), 4}, Le(96000, 4), t + c.delay).stall);
        EXPECT_TRUE(valid(t + c.delay));
        // A refused rate does not unsettle the clock either.
        ASSERT_TRUE(d.Control({kSet, CUR, Cs(SAM), Id(0x10), 4}, Le(1234, 4), t + c.delay).stall);
        EXPECT_TRUE(valid(t + c.delay));
    }
}

TEST(AudioClockValidity, ASelectorSwitchRelocksAndAClockWithoutSignalNeverLocks) {
    DeviceProfile p = *FindProfile("uac2-hs-clock-selector");
    // A copied profile is edited before the device is built: a 10 ms settling time, and the second
    // clock marked as having no signal.
    p.behaviour.clockValidDelay = 10 * kMs;
    p.behaviour.clocks[1].valid = false; // 0x11: an external clock with nothing plugged in
    UsbDevice d(std::move(p));
    auto valid = [&](uint8_t clock, VirtualTime at) {
        // No separate stall check: the answer counts as valid only if its data is exactly {1}.
        return d.Control({kGet, CUR, Cs(VALID), Id(clock), 1}, {}, at).data == Bytes{1};
    };
    EXPECT_TRUE(valid(0x10, 0));
    EXPECT_FALSE(valid(0x11, 0));
    // Input 1 is already the selection, so selecting it again at 1 ms must leave clock 0x10 valid.
    ASSERT_FALSE(d.Control({kSet, CUR, Cs(1), Id(0x20), 1}, Bytes{1}, kMs).stall);
    EXPECT_TRUE(valid(0x10, kMs)) << "selecting the input already selected is no change";
    ASSERT_FALSE(d.Control({kSet, CUR, Cs(1), Id(0x20), 1}, Bytes{2}, 2 * kMs).stall);
    // Switching away at 2 ms and back at 3 ms does relock 0x10: invalid at 3 ms, valid at 3 + 10 =
    // 13 ms.
    ASSERT_FALSE(d.Control({kSet, CUR, Cs(1), Id(0x20), 1}, Bytes{1}, 3 * kMs).stall);
    EXPECT_FALSE(valid(0x10, 3 * kMs));
    EXPECT_TRUE(valid(0x10, 13 * kMs));
    // A clock without signal stays invalid no matter how much virtual time passes.
    EXPECT_FALSE(valid(0x11, Seconds(10)));
}

// ---------------------------------------------------------------------------------------------
// The stream clocks follow the rate and selection

// Configures the device and selects alternate 1 of the interface.
void StreamFrom(UsbDevice& d, uint8_t iface) {
    // The configuration must be set before an alternate is chosen; bmRequestType 0x00 is a
    // standard request to the device, 0x01 the same to an interface.
    ASSERT_FALSE(d.Control({0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0}, {}, 0).stall);
    ASSERT_FALSE(d.Control({0x01, USB_REQUEST_SET_INTERFACE, 1, iface, 0}, {}, 0).stall);
}

// Frames of 16-bit stereo the IN endpoint sends over one millisecond of microframes from `t`.
uint64_t FramesInAMillisecond(UsbDevice& d, uint8_t endpoint, VirtualTime t) {
    Bytes buffer(1024);
    uint64_t bytes = 0;
    for (int k = 0; k < 8; ++k) {
        bytes += d.IsochIn(endpoint, buffer, t + k * kMs / 8, kMs / 8);
    }
    return bytes / 4;
}

TEST(AudioStreamClocks, FollowTheSelectedClockAndTheirOwnDomain) {
    UsbDevice sel(*FindProfile("uac2-hs-clock-selector"));
    // The capture stream of interface 2 follows clock selector 0x20: input 1 selects clock 0x10 at
    // 44100, input 2 clock 0x11 at 48000.
    StreamFrom(sel, 2);
    EXPECT_EQ(sel.StreamRate(0x82), 44100u);
    EXPECT_EQ(FramesInAMillisecond(sel, 0x82, 0), 44u);
    ASSERT_FALSE(sel.Control({kSet, CUR, Cs(1), Id(0x20), 1}, Bytes{2}, 10 * kMs).stall);
    EXPECT_EQ(sel.StreamRate(0x82), 48000u);
    EXPECT_EQ(FramesInAMillisecond(sel, 0x82, 10 * kMs), 48u);
    // Changing the rate of the clock now selected, 0x11, carries straight to the stream: 96 frames
    // per millisecond.
    ASSERT_FALSE(sel.Control({kSet, CUR, Cs(SAM), Id(0x11), 4}, Le(96000, 4), 20 * kMs).stall);
    EXPECT_EQ(FramesInAMillisecond(sel, 0x82, 20 * kMs), 96u);
    EXPECT_EQ(sel.ClockSelectorInput(0x20), 2);

    UsbDevice two(*FindProfile("uac2-hs-two-clocks"));
    StreamFrom(two, 2);
    // Playback is started too, on interface 1, so that each direction has a running stream and a
    // rate change on one clock can be told apart from the other.
    ASSERT_FALSE(two.Control({0x01, USB_REQUEST_SET_INTERFACE, 1, 1, 0}, {}, 0).stall);
    ASSERT_FALSE(two.Control({kSet, CUR, Cs(SAM), Id(0x10), 4}, Le(192000, 4), kMs).stall);
    EXPECT_EQ(two.StreamRate(0x01), 192000u);
    EXPECT_EQ(two.StreamRate(0x82), 48000u) << "capture runs from its own clock";
    // 192000 Hz over 8000 microframes per second is 24 frames per microframe, returned as 16.16
    // fixed point, hence 24 << 16.
    EXPECT_EQ(two.FeedbackValue(0x81, kMs), 24u << 16) << "192 kHz in microframes";
    // Clock 0x11 of this profile is expected to stall on 192000, so this rate can only be reached
    // through 0x10.
    EXPECT_TRUE(two.Control({kSet, CUR, Cs(SAM), Id(0x11), 4}, Le(192000, 4), kMs).stall);
}

TEST(AudioStreamClocks, Uac1EndpointRateSetsThatStreamOnly) {
    UsbDevice d(*FindProfile("uac1-fs-continuous"));
    StreamFrom(d, 2);
    // The endpoint rate of 8000 gives 8 frames in a millisecond, 32 bytes of 16-bit stereo, while
    // playback endpoint 0x01 stays at 48000.
    ASSERT_FALSE(d.Control({kSetEp, USB_AUDIO1_SET_CUR, Cs(1), 0x82, 3}, Le(8000, 3), 0).stall);
    Bytes buffer(1024);
    EXPECT_EQ(d.IsochIn(0x82, buffer, 0, kMs), 8u * 4);
    EXPECT_EQ(d.SampleRate(0x01), 48000u);
}

// ---------------------------------------------------------------------------------------------
// The record of the wire

TEST(ControlLog, RecordsEveryTransferWithItsDataAndAnswer) {
    UsbDevice d(*FindProfile("uac2-hs-duplex"));
    // Five transfers: one standard, three audio class and one vendor request with bmRequestType
    // 0x41; the full log keeps all of them.
    d.Control({0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0}, {}, 0);
    d.Control({kSet, CUR, Cs(SAM), Id(0x10), 4}, Le(96000, 4), 2 * kMs);
    d.Control({kGet, RANGE, Cs(SAM), Id(0x10), 16}, {}, 3 * kMs);
    d.Control({kSet, CUR, Cs(SAM), Id(0x10), 4}, Le(1, 4), 4 * kMs);
    d.Control({0x41, 0, 3, 1, 0}, {}, 5 * kMs);

    std::vector<ControlRecord> all = d.ControlLog();
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].setup, (SetupPacket{0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0}));

    // The class log leaves out the standard SET_CONFIGURATION but keeps the vendor request, hence
    // four entries.
    std::vector<ControlRecord> cls = d.ClassRequestLog();
    ASSERT_EQ(cls.size(), 4u);
    // Recorded with its raw fields: Cs(SAM) is 0x0100 and Id(0x10) is 0x1000.
    EXPECT_EQ(cls[0].setup, (SetupPacket{kSet, CUR, 0x0100, 0x1000, 4}));
    EXPECT_EQ(cls[0].out, Le(96000, 4));
    EXPECT_FALSE(cls[0].stall);
    EXPECT_TRUE(cls[0].in.empty());
    EXPECT_EQ(cls[0].time, 2 * kMs);
    // The recorded IN data is what went on the wire, the 74-byte block cut to the 16 bytes asked
    // for.
    EXPECT_EQ(cls[1].in, Cut(kRates192k, 16)) << "the answer as sent, cut to wLength";
    EXPECT_TRUE(cls[1].out.empty());
    // Rate 1 is refused; the record still keeps the data stage the host sent.
    EXPECT_TRUE(cls[2].stall);
    EXPECT_FALSE(cls[2].injected);
    EXPECT_EQ(cls[2].out, Le(1, 4));
    // Describe prints bmRequestType, bRequest, wValue, wIndex and wLength in hex.
    EXPECT_EQ(Describe(cls[3].setup), "41 00 0003 0001 0000");
    EXPECT_TRUE(cls[3].stall) << "no vendor mode on this device";

    d.ClearControlLog();
    EXPECT_TRUE(d.ControlLog().empty());
}

TEST(ControlLog, HandlerAnswersAreRecordedToo) {
    UsbDevice d(*FindProfile("uac2-hs-duplex"));
    // The handler answers only request 0x77 and returns nullopt for every other request.
    d.SetClassHandler([](const SetupPacket& s, std::span<const uint8_t>, VirtualTime) {
        return s.request == 0x77 ? std::optional<ControlResult>(ControlResult::Ok({1, 2, 3}))
                                 : std::nullopt;
    });
    // The handler's three bytes are cut to wLength 2 on the wire, and the log keeps the cut
    // answer, not the handler's.
    EXPECT_EQ(d.Control({kGet, 0x77, 0, 0, 2}, {}, 0).data, (Bytes{1, 2}));
    ASSERT_EQ(d.ClassRequestLog().size(), 1u);
    EXPECT_EQ(d.ClassRequestLog()[0].in, (Bytes{1, 2}));
}

TEST(ControlLog, FeatureValuesAndJacksAreVisibleToTests) {
    UsbDevice d(*FindProfile("uac2-hs-duplex"));
    EXPECT_EQ(d.FeatureValue(2, VOL, 1), 0);
    // 0xFF00 as a signed 16-bit value is -256, one dB below 0 in steps of 1/256 dB, and
    // FeatureValue reports it signed.
    d.Control({kSet, CUR, Cs(VOL, 1), Id(2), 2}, Le(0xFF00, 2), 0);
    EXPECT_EQ(d.FeatureValue(2, VOL, 1), -256);
    // FeatureValue gives nullopt for a control the unit lacks on that channel, rather than a zero.
    EXPECT_EQ(d.FeatureValue(2, MUTE, 1), std::nullopt) << "no mute on channel 1";
    // An unplugged jack answers its connector cluster with six zero bytes; plugging it back
    // restores the channel count 2 in the first byte.
    d.SetConnected(3, false);
    EXPECT_EQ(d.Control({kGet, CUR, Cs(CONNECTOR), Id(3), 6}, {}, 0).data, Bytes(6, 0));
    d.SetConnected(3, true);
    EXPECT_EQ(d.Control({kGet, CUR, Cs(CONNECTOR), Id(3), 6}, {}, 0).data[0], 2);
}

// ---------------------------------------------------------------------------------------------
// Devices from bytes get the same semantics

TEST(AudioClassRequests, DevicesLoadedFromBytesAnswerFromTheirDescriptors) {
    DeviceProfile built = *FindProfile("uac2-hs-clock-selector");
    // A device rebuilt from the raw descriptor bytes alone must answer selector, feature unit and
    // connector requests the same way the built profile does.
    UsbDevice d(ProfileFromDescriptors("file", built.descriptors, Speed::High));
    EXPECT_EQ(d.Control({kGet, CUR, Cs(1), Id(0x20), 1}, {}, 0).data, Bytes{1});
    EXPECT_FALSE(d.Control({kSet, CUR, Cs(1), Id(0x20), 1}, Bytes{2}, 0).stall);
    EXPECT_EQ(d.Control({kGet, CUR, Cs(VOL, 2), Id(5), 2}, {}, 0).data, Le(0, 2));
    EXPECT_EQ(d.Control({kGet, CUR, Cs(CONNECTOR), Id(3), 6}, {}, 0).data,
              (Bytes{2, 3, 0, 0, 0, 0}));

    // Only a configuration, without any behaviour: a clock source still answers.
    DeviceProfile bare;
    bare.descriptors = built.descriptors;
    UsbDevice e(std::move(bare));
    EXPECT_EQ(e.Control({kGet, CUR, Cs(SAM), Id(0x11), 4}, {}, 0).data, Le(48000, 4));
    EXPECT_EQ(e.Control({kGet, RANGE, Cs(SAM), Id(0x11), 2}, {}, 0).data, Le(6, 2));
}

} // namespace
} // namespace sim::usb
