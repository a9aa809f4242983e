// The built-in device profiles. A profile is one entry in kProfiles: a function that states what
// makes the device different and hands the rest to the shared audio device plan.
#include "sim/usb/profiles.h"

#include "sim/usb/descriptor_walk.h"

#include <algorithm>
#include <set>

namespace sim::usb {

bool ClockBehaviour::Accepts(uint32_t rate) const {
    for (const RateRange& r : ranges) {
        if (rate < r.min || rate > r.max) {
            continue;
        }
        if (r.min == r.max || r.resolution == 0 || (rate - r.min) % r.resolution == 0) {
            return true;
        }
    }
    return false;
}

const ClockBehaviour* DeviceBehaviour::FindClock(uint8_t id) const {
    for (const ClockBehaviour& c : clocks) {
        if (c.id == id) {
            return &c;
        }
    }
    return nullptr;
}

bool DeviceBehaviour::AcceptsVendorMode(uint8_t interfaceNumber) const {
    return std::find(vendorModeInterfaces.begin(), vendorModeInterfaces.end(), interfaceNumber) !=
           vendorModeInterfaces.end();
}

namespace {

// Our own product IDs under the maker's vendor ID, clear of every pair the driver or the ASIO
// driver treats specially.
constexpr uint16_t kVendorId = 0x2E7A;

// Entity and endpoint numbering shared by the planned devices.
constexpr uint8_t kClockId = 0x10;
constexpr uint8_t kPlaybackIt = 1, kPlaybackFu = 2, kPlaybackOt = 3;
constexpr uint8_t kCaptureIt = 4, kCaptureFu = 5, kCaptureOt = 6;
constexpr uint8_t kPlaybackEndpoint = 0x01, kFeedbackEndpoint = 0x81, kCaptureEndpoint = 0x82;

struct Format {
    uint8_t subslotBytes;
    uint8_t bits;
};

struct Identity {
    std::string name{};
    std::string description{};
    uint16_t productId = 0;
    std::u16string product{};
    std::u16string serial{}; // empty: the device has no serial number string
    bool string0Stalls = false;
};

// A device with one audio function: playback IT -> FU -> OT, capture IT -> FU -> OT, under
// UAC2 all on one clock source. An empty format list leaves that direction out.
struct AudioPlan {
    UacVersion version = UacVersion::Uac2;
    Speed speed = Speed::High;
    std::vector<uint32_t> rates{};
    uint8_t channels = 2;
    std::vector<Format> playback{};
    std::vector<Format> capture{};
    uint16_t outputTerminalType = USB_AUDIO_TERMINAL_SPEAKER;
    bool playbackFeedback = true; // asynchronous OUT with an explicit feedback endpoint
    DeviceBehaviour behaviour{};  // clocks and loopback are filled in from the plan
};

uint32_t FeatureControls(UacVersion v, bool master) {
    if (v == UacVersion::Uac1) {
        return (master ? USB_AUDIO1_FU_CONTROL_BIT(USB_AUDIO_FU_MUTE_CONTROL) : 0) |
               USB_AUDIO1_FU_CONTROL_BIT(USB_AUDIO_FU_VOLUME_CONTROL);
    }
    return (master ? USB_AUDIO2_FU_CONTROL_BITS(USB_AUDIO_FU_MUTE_CONTROL,
                                                USB_AUDIO2_CONTROL_PROGRAMMABLE)
                   : 0) |
           USB_AUDIO2_FU_CONTROL_BITS(USB_AUDIO_FU_VOLUME_CONTROL, USB_AUDIO2_CONTROL_PROGRAMMABLE);
}

FeatureUnit MakeFeatureUnit(UacVersion v, uint8_t id, uint8_t source, uint8_t channels) {
    FeatureUnit fu{.id = id, .source = source};
    fu.controls.push_back(FeatureControls(v, true));
    for (uint8_t c = 0; c < channels; ++c) {
        fu.controls.push_back(FeatureControls(v, false));
    }
    return fu;
}

std::vector<AlternateSetting> MakeAlternates(const AudioPlan& plan,
                                             const std::vector<Format>& formats, bool playback) {
    std::vector<AlternateSetting> alts;
    for (const Format& f : formats) {
        AlternateSetting alt;
        alt.channels = plan.channels;
        alt.subslotBytes = f.subslotBytes;
        alt.bits = f.bits;
        alt.endpoint = playback ? kPlaybackEndpoint : kCaptureEndpoint;
        alt.sync = SyncType::Async;
        if (plan.version == UacVersion::Uac1) {
            alt.rates = plan.rates;
        } else {
            alt.maxRate = *std::max_element(plan.rates.begin(), plan.rates.end());
        }
        if (playback && plan.playbackFeedback) {
            alt.feedback = FeedbackEndpoint{.address = kFeedbackEndpoint};
        } else if (playback) {
            alt.sync = SyncType::Adaptive;
        }
        alts.push_back(alt);
    }
    return alts;
}

DeviceProfile MakeAudioProfile(const Identity& id, const AudioPlan& plan) {
    const UacVersion v = plan.version;
    const bool uac2 = v == UacVersion::Uac2;

    DeviceProfile p;
    p.name = id.name;
    p.description = id.description;
    p.speed = plan.speed;
    p.vendorId = kVendorId;
    p.productId = id.productId;
    p.strings.string0Stalls = id.string0Stalls;
    p.strings.Manufacturer(u"Vlor Simulated Devices").Product(id.product);
    if (!id.serial.empty()) {
        p.strings.SerialNumber(id.serial);
    }

    DeviceDescriptorBuilder device;
    device.Usb(plan.speed == Speed::High ? 0x0200 : 0x0110)
        .Ids(kVendorId, id.productId)
        .Strings(p.strings);
    if (uac2) {
        device.Class(USB_DEVICE_CLASS_MISCELLANEOUS, USB_MISC_SUBCLASS_COMMON,
                     USB_MISC_PROTOCOL_IAD);
    }

    AudioFunction fn(v, plan.speed);
    fn.ControlInterface(0);
    const uint8_t clock = uac2 ? kClockId : 0;
    if (uac2) {
        fn.Add(ClockSource{.id = kClockId});
    }
    uint8_t nextInterface = 1;
    if (!plan.playback.empty()) {
        fn.Add(InputTerminal{.id = kPlaybackIt,
                             .terminalType = USB_AUDIO_TERMINAL_USB_STREAMING,
                             .channels = plan.channels,
                             .clockSource = clock})
            .Add(MakeFeatureUnit(v, kPlaybackFu, kPlaybackIt, plan.channels))
            .Add(OutputTerminal{.id = kPlaybackOt,
                                .terminalType = plan.outputTerminalType,
                                .source = kPlaybackFu,
                                .clockSource = clock});
    }
    if (!plan.capture.empty()) {
        fn.Add(InputTerminal{.id = kCaptureIt,
                             .terminalType = USB_AUDIO_TERMINAL_LINE_CONNECTOR,
                             .channels = plan.channels,
                             .clockSource = clock})
            .Add(MakeFeatureUnit(v, kCaptureFu, kCaptureIt, plan.channels))
            .Add(OutputTerminal{.id = kCaptureOt,
                                .terminalType = USB_AUDIO_TERMINAL_USB_STREAMING,
                                .source = kCaptureFu,
                                .clockSource = clock});
    }
    if (!plan.playback.empty()) {
        fn.Add(StreamingInterface{.number = nextInterface++,
                                  .terminalLink = kPlaybackIt,
                                  .alternates = MakeAlternates(plan, plan.playback, true)});
    }
    if (!plan.capture.empty()) {
        fn.Add(StreamingInterface{.number = nextInterface++,
                                  .terminalLink = kCaptureOt,
                                  .alternates = MakeAlternates(plan, plan.capture, false)});
    }

    ConfigurationBuilder config;
    config.Attributes(USB_CONFIG_SELF_POWERED).MaxPowerMilliamps(100).Audio(fn);
    p.descriptors.device = device.Build();
    p.descriptors.configuration = config.Build();

    p.behaviour = plan.behaviour;
    ClockBehaviour rates;
    for (uint32_t r : plan.rates) {
        rates.ranges.push_back(RateRange{r, r, 0});
    }
    rates.initialRate =
        std::count(plan.rates.begin(), plan.rates.end(), 48000) != 0 ? 48000 : plan.rates.front();
    if (uac2) {
        rates.id = kClockId;
        p.behaviour.clocks.push_back(rates);
    } else {
        for (bool playback : {true, false}) {
            if (!(playback ? plan.playback : plan.capture).empty()) {
                rates.id = playback ? kPlaybackEndpoint : kCaptureEndpoint;
                p.behaviour.clocks.push_back(rates);
            }
        }
    }
    p.behaviour.loopback = !plan.playback.empty() && !plan.capture.empty();
    return p;
}

const std::vector<uint32_t> kRatesTo192k{44100, 48000, 88200, 96000, 176400, 192000};
const std::vector<uint32_t> kRatesTo384k{44100,  48000,  88200,  96000,
                                         176400, 192000, 352800, 384000};

AudioPlan Uac2DuplexPlan() {
    return AudioPlan{
        .rates = kRatesTo192k, .playback = {{2, 16}, {4, 24}}, .capture = {{2, 16}, {4, 24}}};
}

// ---------------------------------------------------------------------------------------------
// The profiles

DeviceProfile Uac1FsDuplex() {
    return MakeAudioProfile(
        {"uac1-fs-duplex",
         "UAC1 full speed, stereo playback and capture, 16/24-bit, 32000 to 96000 Hz, "
         "asynchronous OUT with a 3-byte explicit feedback endpoint",
         0xF001, u"UAC1 Full-Speed Duplex", u"VSF1000001"},
        AudioPlan{.version = UacVersion::Uac1,
                  .speed = Speed::Full,
                  .rates = {32000, 44100, 48000, 88200, 96000},
                  .playback = {{2, 16}, {3, 24}},
                  .capture = {{2, 16}, {3, 24}}});
}

DeviceProfile Uac2HsDuplex() {
    return MakeAudioProfile({"uac2-hs-duplex",
                             "UAC2 high speed, stereo playback and capture, 16/24-bit, one "
                             "clock source 44100 to 192000 Hz, asynchronous with feedback",
                             0xF002, u"UAC2 High-Speed Duplex", u"VSH2000001"},
                            Uac2DuplexPlan());
}

DeviceProfile Uac2HsOutputFeedback() {
    AudioPlan plan{.rates = kRatesTo384k,
                   .playback = {{2, 16}, {3, 24}, {4, 32}},
                   .outputTerminalType = USB_AUDIO_TERMINAL_HEADPHONES};
    plan.behaviour.vendorModeInterfaces = {1};
    return MakeAudioProfile({"uac2-hs-output-fb",
                             "UAC2 high speed, playback only, 16/24/32-bit, 44100 to 384000 Hz, "
                             "explicit 4-byte feedback endpoint; accepts the vendor mode request",
                             0xF003, u"UAC2 High-Speed Output", u"VSH2000003"},
                            plan);
}

DeviceProfile Uac2HsMultiAlt() {
    AudioPlan plan{.rates = kRatesTo384k,
                   .playback = {{2, 16}, {3, 24}, {4, 24}, {4, 32}},
                   .capture = {{2, 16}, {3, 24}, {4, 32}}};
    plan.behaviour.clockValidDelay = Milliseconds(20);
    return MakeAudioProfile({"uac2-hs-multi-alt",
                             "UAC2 high speed duplex with four playback and three capture "
                             "alternates (16, 24 in 3, 24 in 4, 32 bits), 44100 to 384000 Hz; "
                             "the clock turns valid 20 ms after a rate change",
                             0xF004, u"UAC2 High-Speed Multi-Format", u"VSH2000004"},
                            plan);
}

DeviceProfile Uac2HsNoSerial() {
    return MakeAudioProfile({"uac2-hs-no-serial", "uac2-hs-duplex without a serial number string",
                             0xF005, u"UAC2 High-Speed Duplex (no serial)", u""},
                            Uac2DuplexPlan());
}

DeviceProfile Uac2HsString0Stall() {
    return MakeAudioProfile({"uac2-hs-string0-stall",
                             "uac2-hs-duplex whose string descriptor 0 (language table) stalls",
                             0xF006, u"UAC2 High-Speed Duplex (string 0 stalls)", u"VSH2000006",
                             true},
                            Uac2DuplexPlan());
}

struct ProfileEntry {
    std::string_view name;
    DeviceProfile (*make)();
};

const ProfileEntry kProfiles[] = {
    {"uac1-fs-duplex", Uac1FsDuplex},
    {"uac2-hs-duplex", Uac2HsDuplex},
    {"uac2-hs-output-fb", Uac2HsOutputFeedback},
    {"uac2-hs-multi-alt", Uac2HsMultiAlt},
    {"uac2-hs-no-serial", Uac2HsNoSerial},
    {"uac2-hs-string0-stall", Uac2HsString0Stall},
};

} // namespace

std::optional<DeviceProfile> FindProfile(std::string_view name) {
    for (const ProfileEntry& e : kProfiles) {
        if (e.name == name) {
            return e.make();
        }
    }
    return std::nullopt;
}

std::vector<ProfileSummary> ListProfiles() {
    std::vector<ProfileSummary> out;
    for (const ProfileEntry& e : kProfiles) {
        DeviceProfile p = e.make();
        out.push_back({p.name, p.description});
    }
    return out;
}

// ---------------------------------------------------------------------------------------------

DeviceProfile ProfileFromDescriptors(std::string name, DescriptorSet descriptors, Speed speed) {
    DeviceProfile p;
    p.name = std::move(name);
    p.description = "device described by loaded descriptors";
    p.speed = speed;
    const Bytes& dev = descriptors.device;
    if (dev.size() >= sizeof(USB_DEVICE_DESCRIPTOR)) {
        p.vendorId = uint16_t(dev[8] | dev[9] << 8);
        p.productId = uint16_t(dev[10] | dev[11] << 8);
        if (dev[14] != 0) {
            p.strings.Set(dev[14], u"Manufacturer");
            p.strings.manufacturer = dev[14];
        }
        if (dev[15] != 0) {
            p.strings.Set(dev[15], u"Product");
            p.strings.product = dev[15];
        }
        if (dev[16] != 0) {
            p.strings.Set(dev[16], u"SIM0000001");
            p.strings.serialNumber = dev[16];
        }
    }

    ConfigurationInfo info;
    std::string error;
    if (ParseConfiguration(descriptors.configuration, &info, &error)) {
        bool capture = false, playback = false;
        for (const InterfaceInfo& i : info.interfaces) {
            // Other classes reuse subclass numbers (HID boot, DFU): only audio-shaped ones count.
            if (i.interfaceClass != USB_DEVICE_CLASS_AUDIO &&
                i.interfaceClass != USB_DEVICE_CLASS_VENDOR_SPECIFIC) {
                continue;
            }
            if (i.interfaceSubClass == USB_AUDIO_SUBCLASS_AUDIOCONTROL) {
                for (const DescriptorRef& d : i.extra) {
                    if (d.Type() == USB_AUDIO_CS_INTERFACE &&
                        d.Subtype() == USB_AUDIO2_AC_CLOCK_SOURCE &&
                        !p.behaviour.FindClock(d.U8(3))) {
                        ClockBehaviour c{.id = d.U8(3)};
                        for (uint32_t r : kRatesTo192k) {
                            c.ranges.push_back({r, r, 0});
                        }
                        p.behaviour.clocks.push_back(c);
                    }
                }
                continue;
            }
            if (i.interfaceSubClass != USB_AUDIO_SUBCLASS_AUDIOSTREAMING) {
                continue;
            }
            const EndpointInfo* data = nullptr;
            for (const EndpointInfo& e : i.endpoints) {
                if ((e.attributes & USB_ENDPOINT_USAGE_FEEDBACK) == 0) {
                    data = &e;
                    break;
                }
            }
            if (data == nullptr) {
                continue;
            }
            (USB_ENDPOINT_DIRECTION_IN(data->address) ? capture : playback) = true;
            // UAC1 format descriptors list rates: 8 bytes, then 3 per rate. UAC2 ones (6 bytes)
            // have none; there the clock source carries the rates.
            const DescriptorRef* format =
                i.FindExtra(USB_AUDIO_CS_INTERFACE, USB_AUDIO_AS_FORMAT_TYPE);
            if (format == nullptr || format->Length() < 8) {
                continue;
            }
            uint8_t count = format->U8(7);
            std::vector<RateRange> ranges;
            if (count == 0 && format->Length() >= 14) {
                ranges.push_back({format->U24(8), format->U24(11), 0});
            }
            for (uint8_t k = 0; k < count && 8 + 3 * (k + 1) <= format->Length(); ++k) {
                uint32_t r = format->U24(8 + 3 * k);
                ranges.push_back({r, r, 0});
            }
            if (ranges.empty()) {
                continue;
            }
            ClockBehaviour* clock = nullptr;
            for (ClockBehaviour& c : p.behaviour.clocks) {
                clock = c.id == data->address ? &c : clock;
            }
            if (clock == nullptr) {
                p.behaviour.clocks.push_back({.id = data->address});
                clock = &p.behaviour.clocks.back();
            }
            for (const RateRange& r : ranges) {
                if (!clock->Accepts(r.min) || !clock->Accepts(r.max)) {
                    clock->ranges.push_back(r);
                }
            }
        }
        for (ClockBehaviour& c : p.behaviour.clocks) {
            c.initialRate = c.Accepts(48000) || c.ranges.empty() ? 48000 : c.ranges.front().min;
        }
        p.behaviour.loopback = capture && playback;
    }
    p.descriptors = std::move(descriptors);
    return p;
}

} // namespace sim::usb
