// The built-in device profiles. A profile is one entry in kProfiles: a function that states what
// makes the device different and hands the rest to the shared audio device plan.
#include "sim/usb/profiles.h"

#include "sim/usb/descriptor_walk.h"

#include <algorithm>
#include <functional>
#include <set>

namespace sim::usb {

// A rate passes when it lies inside some range and is a whole number of resolution steps above
// that range's minimum. A single-rate range or a zero resolution admits every rate inside it.
// Example: with {44100, 48000, 100}, 44200 is accepted because (44200 - 44100) % 100 == 0, and
// 44150 is not. With no ranges at all, nothing is accepted.
bool ClockBehaviour::Accepts(uint32_t rate) const {
    for (const RateRange& r : ranges) {
        // Out-of-range ranges are skipped first, so rate - r.min below never wraps as an unsigned
        // value.
        if (rate < r.min || rate > r.max) {
            continue;
        }
        if (r.min == r.max || r.resolution == 0 || (rate - r.min) % r.resolution == 0) {
            return true;
        }
    }
    return false;
}

// Stricter than Accepts. Zero is never taken. A clock with no ranges takes every other rate.
// Otherwise the rate must pass Accepts, and a rate listed in refusedRates is turned down even when
// a range covers it, as the selector-fallback profile's first clock does for 96000.
bool ClockBehaviour::Takes(uint32_t rate) const {
    return rate != 0 && (ranges.empty() || Accepts(rate)) &&
           std::find(refusedRates.begin(), refusedRates.end(), rate) == refusedRates.end();
}

// Linear search by entity id, returning the first clock with that id or null. The pointer points
// into clocks, so it is only valid until that vector next grows.
const ClockBehaviour* DeviceBehaviour::FindClock(uint8_t id) const {
    for (const ClockBehaviour& c : clocks) {
        if (c.id == id) {
            return &c;
        }
    }
    return nullptr;
}

// True only for interface numbers listed in vendorModeInterfaces; an empty list refuses every
// interface.
bool DeviceBehaviour::AcceptsVendorMode(uint8_t interfaceNumber) const {
    return std::find(vendorModeInterfaces.begin(), vendorModeInterfaces.end(), interfaceNumber) !=
           vendorModeInterfaces.end();
}

namespace {

// Our own product IDs under the maker's vendor ID, clear of every pair the driver or the ASIO
// driver treats specially.
constexpr uint16_t kVendorId = 0x2E7A;

// Entity and endpoint numbering shared by the planned devices.
constexpr uint8_t kClockId = 0x10; // clock sources are 0x10, 0x11, ...
// Clock source ids stay below this one only while a plan has at most sixteen clocks, since clock i
// is 0x10 + i and the sixteenth is 0x1F.
constexpr uint8_t kClockSelectorId = 0x20;
// Playback chain ids: the USB streaming input terminal, its feature unit and the output terminal.
// The playback streaming interface links to kPlaybackIt.
constexpr uint8_t kPlaybackIt = 1, kPlaybackFu = 2, kPlaybackOt = 3;
// Capture chain ids. The capture streaming interface links to kCaptureOt, because on capture the
// USB-facing terminal is the output one.
constexpr uint8_t kCaptureIt = 4, kCaptureFu = 5, kCaptureOt = 6;
// Id of the optional up/down-mix processing unit. It is written only when processingUnit is not
// None and the plan has playback.
constexpr uint8_t kProcessingUnit = 7;
// Bit 7 marks IN: 0x01 is the OUT data endpoint, 0x81 the feedback IN endpoint and 0x82 the
// capture IN endpoint. In UAC1 plans the data endpoint addresses also serve as ClockBehaviour ids.
constexpr uint8_t kPlaybackEndpoint = 0x01, kFeedbackEndpoint = 0x81, kCaptureEndpoint = 0x82;

// A UAC2 terminal whose connector control can be read (bmControls D3..2).
constexpr uint16_t kConnectorReadable = USB_AUDIO2_CONTROL_READ_ONLY << 2;

// One alternate setting's sample layout, written positionally in the plans. {2, 16} is 16-bit
// audio in 2-byte subslots, and {4, 32, 2} also sets a channel count of 2 that overrides the
// plan's.
struct Format {
    // Bytes per sample slot, while bits counts the bits that carry audio, so {4, 24} is 24-bit
    // audio in 4-byte slots.
    uint8_t subslotBytes;
    uint8_t bits;
    uint8_t channels = 0;                       // 0: the plan's
    uint16_t formatTag = USB_AUDIO1_FORMAT_PCM; // UAC1
    uint32_t formats = USB_AUDIO2_FORMAT_PCM;   // UAC2
};

// Profiles initialise this positionally in the order name, description, productId, product,
// serial, string0Stalls, vendorId. The special profiles pass false for string0Stalls only to reach
// vendorId.
struct Identity {
    // Reported by ListProfiles. FindProfile matches the kProfiles key instead, and each profile
    // here uses the same string for both.
    std::string name{};
    std::string description{};
    uint16_t productId = 0;
    std::u16string product{};
    std::u16string serial{}; // empty: the device has no serial number string
    // When set, the string table is marked to stall requests for string descriptor 0.
    bool string0Stalls = false;
    uint16_t vendorId = kVendorId;
};

// How the OUT stream is paced.
enum class PlaybackSync : uint8_t {
    ExplicitFeedback, // asynchronous, with a feedback endpoint
    Adaptive,         // the device follows the host; no feedback
    Implicit,         // asynchronous, paced by the capture stream's packet sizes
};

// Says where MakeAudioProfile writes the mix processing unit: not at all, between the playback
// feature unit and the output terminal in descriptor order, or after every other entity. In both
// placed cases the playback output terminal takes its input from the unit.
enum class UnitPlace : uint8_t { None, InChain, LastEntity };

// One UAC2 clock source.
struct ClockPlan {
    // Each range becomes a range of the ClockBehaviour whose id is 0x10 plus this clock's index.
    std::vector<RateRange> ranges{};
    // Rates inside the ranges that the clock still refuses to be set to; see
    // ClockBehaviour::Takes.
    std::vector<uint32_t> refused{};
};

// A device with one audio function: playback IT -> FU -> OT, capture IT -> FU -> OT, under
// UAC2 on one clock source unless the plan says otherwise. An empty format list leaves that
// direction out.
struct AudioPlan {
    // Picks the descriptor family and the rate model. UAC2 builds clock entities, while UAC1 lists
    // rates in the format descriptors and keys rate behaviour by endpoint address.
    UacVersion version = UacVersion::Uac2;
    // Also picks bcdUSB: 0x0200 for high speed, otherwise 0x0110.
    Speed speed = Speed::High;
    std::vector<uint32_t> rates{};              // UAC1 format lists; the UAC2 clock by default
    std::optional<RateRange> continuousRates{}; // UAC1: bSamFreqType 0 instead of the list
    // Channel count of the terminals, feature units and mix unit, and of any Format whose channels
    // is 0.
    uint8_t channels = 2;
    // Each entry becomes one playback alternate setting. An empty list leaves out the playback
    // chain, its streaming interface and any mix unit.
    std::vector<Format> playback{};
    std::vector<Format> capture{};
    uint16_t outputTerminalType = USB_AUDIO_TERMINAL_SPEAKER;
    uint16_t inputTerminalType = USB_AUDIO_TERMINAL_LINE_CONNECTOR;
    // Decides, for each playback alternate, whether it gets feedback endpoint 0x81, adaptive sync,
    // or neither.
    PlaybackSync playbackSync = PlaybackSync::ExplicitFeedback;
    bool captureImplicitFeedback = false;       // the capture data endpoint's usage type
    bool samplingFrequencyControl = true;       // UAC1 EP_GENERAL bmAttributes bit 0
    uint32_t playbackMasterControls = 0;        // added to the playback feature unit's master
    UnitPlace processingUnit = UnitPlace::None; // UAC1 up/down-mix unit after the playback FU

    // UAC2 clocks: empty is one clock with `rates`. separateClocks puts playback on the first
    // and capture on the second; clockSelector puts both behind a selector over all of them.
    std::vector<ClockPlan> clocks{};
    bool separateClocks = false;
    bool clockSelector = false;

    uint8_t interfaceClass = USB_DEVICE_CLASS_AUDIO; // 0xFF for vendor-class audio
    std::optional<bool> association{};               // the IAD; the builder's default if unset
    // Runs on each planned streaming interface before it is added, so it can renumber the
    // interface or edit and clear its alternates.
    std::function<void(StreamingInterface&, bool playback)> editStreaming{};
    std::vector<StreamingInterface> extraStreaming{}; // after the planned ones
    Bytes extraInterfaces{};                          // other functions, after the audio one
    // MakeAudioProfile copies this into the profile first and then appends the generated clocks,
    // so clocks set here stay ahead of them.
    DeviceBehaviour behaviour{}; // clocks and loopback are filled in from the plan
};

// Returns the control bits for one feature-unit channel: volume on every channel, mute only on the
// master. UAC1 uses one bit per control, and UAC2 a two-bit field per control, here marked
// host-programmable.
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

// controls[0] is the master channel and controls[1..channels] are the logical channels, so a
// stereo unit has three entries. masterExtra is ORed onto the master only, as the continuous-rate
// profile does for bass boost.
FeatureUnit MakeFeatureUnit(UacVersion v, uint8_t id, uint8_t source, uint8_t channels,
                            uint32_t masterExtra = 0) {
    FeatureUnit fu{.id = id, .source = source};
    fu.controls.push_back(FeatureControls(v, true) | masterExtra);
    for (uint8_t c = 0; c < channels; ++c) {
        fu.controls.push_back(FeatureControls(v, false));
    }
    return fu;
}

// An explicit clocks list wins. Otherwise the plan's rates become one clock of zero-width ranges,
// so Uac2DuplexPlan yields one clock with six single rates.
std::vector<ClockPlan> ClocksOf(const AudioPlan& plan) {
    if (!plan.clocks.empty()) {
        return plan.clocks;
    }
    ClockPlan c;
    for (uint32_t r : plan.rates) {
        c.ranges.push_back({r, r, 0});
    }
    return {c};
}

// Gives the largest rate a plan can run at, which MakeAlternates writes as a UAC2 alternate's
// maxRate. For UAC2 both the listed rates and every clock range count. Example:
// uac2-hs-output-768k gives 768000. uac2-hs-two-clocks gives 192000 even for capture, whose own
// clock stops at 96000.
uint32_t HighestRate(const AudioPlan& plan) {
    uint32_t rate = plan.continuousRates ? plan.continuousRates->max : 0;
    for (uint32_t r : plan.rates) {
        rate = std::max(rate, r);
    }
    if (plan.version == UacVersion::Uac2) {
        for (const ClockPlan& c : ClocksOf(plan)) {
            for (const RateRange& r : c.ranges) {
                rate = std::max(rate, r.max);
            }
        }
    }
    return rate;
}

// Makes one alternate per Format, in list order. Every alternate starts asynchronous. UAC1 copies
// the rate list or continuous range into the format, while UAC2 records only maxRate because its
// rates live on the clock entity.
std::vector<AlternateSetting> MakeAlternates(const AudioPlan& plan,
                                             const std::vector<Format>& formats, bool playback,
                                             uint8_t endpoint) {
    std::vector<AlternateSetting> alts;
    for (const Format& f : formats) {
        AlternateSetting alt;
        alt.formatTag = f.formatTag;
        alt.formats = f.formats;
        alt.channels = f.channels != 0 ? f.channels : plan.channels;
        alt.subslotBytes = f.subslotBytes;
        alt.bits = f.bits;
        alt.endpoint = endpoint;
        alt.sync = SyncType::Async;
        alt.samplingFrequencyControl = plan.samplingFrequencyControl;
        if (plan.version == UacVersion::Uac1) {
            alt.rates = plan.rates;
            alt.continuousRates = plan.continuousRates;
        } else {
            alt.maxRate = HighestRate(plan);
        }
        // Explicit feedback attaches endpoint 0x81, adaptive switches the sync type, and implicit
        // leaves an asynchronous OUT endpoint without a feedback endpoint of its own.
        if (playback) {
            switch (plan.playbackSync) {
            case PlaybackSync::ExplicitFeedback:
                alt.feedback = FeedbackEndpoint{.address = kFeedbackEndpoint};
                break;
            case PlaybackSync::Adaptive:
                alt.sync = SyncType::Adaptive;
                break;
            case PlaybackSync::Implicit:
                break;
            }
        } else {
            // Only capture alternates carry the implicit-feedback usage flag, taken from the plan.
            alt.implicitFeedbackData = plan.captureImplicitFeedback;
        }
        alts.push_back(alt);
    }
    return alts;
}

// The first of 48000, 44100 and the lowest listed rate that the clock takes.
uint32_t InitialRate(const ClockBehaviour& c) {
    // 48000 is tried before 44100. Example: the selector profile's clock 0x10 {44100, 88200,
    // 176400} does not take 48000 and so starts at 44100. A clock with no ranges takes 48000
    // unless it refuses it.
    for (uint32_t r : {48000u, 44100u}) {
        if (c.Takes(r)) {
            return r;
        }
    }
    // Reached only when both common rates fail Takes. It falls back to 48000 when there are no
    // ranges, else to the first range's minimum.
    return c.ranges.empty() ? 48000 : c.ranges.front().min;
}

// Turns an identity and a plan into descriptors plus behaviour in a fixed order: strings, device
// descriptor, clock entities, playback chain, capture chain, trailing unit, streaming interfaces,
// extra interfaces. Entity ids come from the shared constants, so plans vary which parts exist but
// not their numbering.
DeviceProfile MakeAudioProfile(const Identity& id, const AudioPlan& plan) {
    const UacVersion v = plan.version;
    const bool uac2 = v == UacVersion::Uac2;
    // UAC1 plans get no clock entities, so this stays empty for them.
    const std::vector<ClockPlan> clocks = uac2 ? ClocksOf(plan) : std::vector<ClockPlan>{};

    DeviceProfile p;
    p.name = id.name;
    p.description = id.description;
    p.speed = plan.speed;
    p.vendorId = id.vendorId;
    p.productId = id.productId;
    p.strings.string0Stalls = id.string0Stalls;
    // Manufacturer and product strings are always set; the serial number only when it is
    // non-empty.
    p.strings.Manufacturer(u"Vlor Simulated Devices").Product(id.product);
    if (!id.serial.empty()) {
        p.strings.SerialNumber(id.serial);
    }

    AudioFunction fn(v, plan.speed);
    fn.ControlInterface(0).InterfaceClass(plan.interfaceClass);
    if (plan.association) {
        fn.Association(*plan.association);
    }
    // An explicit association wins; otherwise UAC2 plans get an IAD and UAC1 plans do not. With an
    // IAD the device descriptor declares the miscellaneous, common-class, IAD triple.
    const bool iad = plan.association.value_or(uac2);

    DeviceDescriptorBuilder device;
    device.Usb(plan.speed == Speed::High ? 0x0200 : 0x0110)
        .Ids(id.vendorId, id.productId)
        .Strings(p.strings);
    if (iad) {
        device.Class(USB_DEVICE_CLASS_MISCELLANEOUS, USB_MISC_SUBCLASS_COMMON,
                     USB_MISC_PROTOCOL_IAD);
    }

    // Clock entities first, then the two terminal chains.
    uint8_t playbackClock = 0, captureClock = 0;
    // Clock ids are assigned by position, clock i being 0x10 + i. This matches the ClockBehaviour
    // ids made near the end.
    if (uac2) {
        for (size_t i = 0; i < clocks.size(); ++i) {
            fn.Add(ClockSource{.id = uint8_t(kClockId + i)});
        }
        // Both directions default to the first clock.
        playbackClock = captureClock = kClockId;
        // A selector takes precedence: both terminals point at 0x20 and separateClocks is ignored.
        // The selector's inputs are every clock, in index order.
        if (plan.clockSelector) {
            ClockSelector sel{.id = kClockSelectorId};
            for (size_t i = 0; i < clocks.size(); ++i) {
                sel.sources.push_back(uint8_t(kClockId + i));
            }
            fn.Add(sel);
            playbackClock = captureClock = kClockSelectorId;
        } else if (plan.separateClocks && clocks.size() > 1) {
            captureClock = kClockId + 1;
        }
    }
    // UAC1 terminals get no connector control bits.
    const uint16_t connector = uac2 ? kConnectorReadable : 0;
    // Built up front but added only where processingUnit asks. Its one source is the playback
    // feature unit and its channels follow the plan. The specific bytes are passed through as
    // written.
    ProcessingUnit mix{.id = kProcessingUnit,
                       .processType = 1, // up/down-mix
                       .sources = {kPlaybackFu},
                       .channels = plan.channels,
                       .controls = 1,                // enable
                       .specific = {1, 0x03, 0x00}}; // one mode: left and right
    if (!plan.playback.empty()) {
        fn.Add(InputTerminal{.id = kPlaybackIt,
                             .terminalType = USB_AUDIO_TERMINAL_USB_STREAMING,
                             .channels = plan.channels,
                             .clockSource = playbackClock})
            .Add(MakeFeatureUnit(v, kPlaybackFu, kPlaybackIt, plan.channels,
                                 plan.playbackMasterControls));
        // InChain writes the unit before the output terminal, and LastEntity writes it after the
        // capture chain below. Either way the output terminal's source is the unit.
        if (plan.processingUnit == UnitPlace::InChain) {
            fn.Add(mix);
        }
        fn.Add(OutputTerminal{.id = kPlaybackOt,
                              .terminalType = plan.outputTerminalType,
                              .source = plan.processingUnit != UnitPlace::None ? kProcessingUnit
                                                                               : kPlaybackFu,
                              .clockSource = playbackClock,
                              .controls = connector});
    }
    // The capture chain runs from a device-side input terminal of plan.inputTerminalType, through
    // the feature unit, to the USB streaming output terminal that the capture interface links to.
    if (!plan.capture.empty()) {
        fn.Add(InputTerminal{.id = kCaptureIt,
                             .terminalType = plan.inputTerminalType,
                             .channels = plan.channels,
                             .clockSource = captureClock,
                             .controls = connector})
            .Add(MakeFeatureUnit(v, kCaptureFu, kCaptureIt, plan.channels))
            .Add(OutputTerminal{.id = kCaptureOt,
                                .terminalType = USB_AUDIO_TERMINAL_USB_STREAMING,
                                .source = kCaptureFu,
                                .clockSource = captureClock});
    }
    // Skipped without playback, since the unit's only source is the playback feature unit.
    if (plan.processingUnit == UnitPlace::LastEntity && !plan.playback.empty()) {
        fn.Add(mix);
    }

    // Streaming interfaces are numbered from 1 in the order they are added, right after
    // AudioControl interface 0. A capture-only device therefore has capture as interface 1.
    uint8_t nextInterface = 1;
    auto addStreaming = [&](bool playback) {
        StreamingInterface s{
            .number = nextInterface++,
            .terminalLink = playback ? kPlaybackIt : kCaptureOt,
            .alternates = MakeAlternates(plan, playback ? plan.playback : plan.capture, playback,
                                         playback ? kPlaybackEndpoint : kCaptureEndpoint)};
        // The edit runs after numbering and nextInterface is not adjusted, so a changed number
        // ends up only in that interface's descriptor.
        if (plan.editStreaming) {
            plan.editStreaming(s, playback);
        }
        fn.Add(s);
    };
    if (!plan.playback.empty()) {
        addStreaming(true);
    }
    if (!plan.capture.empty()) {
        addStreaming(false);
    }
    // Extra streaming interfaces are added unchanged, keeping the numbers they carry.
    for (const StreamingInterface& s : plan.extraStreaming) {
        fn.Add(s);
    }

    ConfigurationBuilder config;
    // Self-powered at 100 mA. The raw extraInterfaces bytes follow the audio function and keep
    // their written interface numbers, e.g. 3 after interfaces 0 to 2.
    config.Attributes(USB_CONFIG_SELF_POWERED).MaxPowerMilliamps(100).Audio(fn);
    config.Raw(plan.extraInterfaces);
    p.descriptors.device = device.Build();
    p.descriptors.configuration = config.Build();

    // Copying first keeps profile-specific behaviour fields. The clocks below are appended, not
    // replaced.
    p.behaviour = plan.behaviour;
    // UAC2 gets one ClockBehaviour per clock plan, with id 0x10 + i, starting at InitialRate.
    if (uac2) {
        for (size_t i = 0; i < clocks.size(); ++i) {
            ClockBehaviour c{.id = uint8_t(kClockId + i),
                             .ranges = clocks[i].ranges,
                             .refusedRates = clocks[i].refused};
            c.initialRate = InitialRate(c);
            p.behaviour.clocks.push_back(c);
        }
    } else {
        // UAC1 gets one rate set: the continuous range first, then each listed rate.
        ClockBehaviour rates;
        if (plan.continuousRates) {
            rates.ranges.push_back(*plan.continuousRates);
        }
        for (uint32_t r : plan.rates) {
            rates.ranges.push_back(RateRange{r, r, 0});
        }
        rates.initialRate = InitialRate(rates);
        // The same object is pushed once per present direction with only its id changed. Both
        // endpoints (0x01, 0x82) therefore start with identical ranges and initial rate.
        for (bool playback : {true, false}) {
            if (!(playback ? plan.playback : plan.capture).empty()) {
                rates.id = playback ? kPlaybackEndpoint : kCaptureEndpoint;
                p.behaviour.clocks.push_back(rates);
            }
        }
    }
    // Loopback is on only when both directions exist; a profile may override it afterwards.
    p.behaviour.loopback = !plan.playback.empty() && !plan.capture.empty();
    return p;
}

// Each rate becomes a zero-width range, which Accepts matches only exactly.
std::vector<RateRange> Discrete(const std::vector<uint32_t>& rates) {
    std::vector<RateRange> out;
    for (uint32_t r : rates) {
        out.push_back({r, r, 0});
    }
    return out;
}

// Six ascending rates. ManySubranges subtracts this count, and several profiles reuse the list as
// their clock.
const std::vector<uint32_t> kRatesTo192k{44100, 48000, 88200, 96000, 176400, 192000};
const std::vector<uint32_t> kRatesTo384k{44100,  48000,  88200,  96000,
                                         176400, 192000, 352800, 384000};
const std::vector<uint32_t> kRatesTo768k{44100,  48000,  88200,  96000,  176400,
                                         192000, 352800, 384000, 705600, 768000};

// The default UAC2 plan: high speed, stereo, one clock of the six rates, and 16-bit in 2 bytes
// plus 24-bit in 4 bytes for both directions, with explicit feedback.
AudioPlan Uac2DuplexPlan() {
    return AudioPlan{
        .rates = kRatesTo192k, .playback = {{2, 16}, {4, 24}}, .capture = {{2, 16}, {4, 24}}};
}

// The UAC1 counterpart at full speed, with 24-bit audio packed in 3 bytes and the rates listed in
// each format descriptor.
AudioPlan Uac1DuplexPlan() {
    return AudioPlan{.version = UacVersion::Uac1,
                     .speed = Speed::Full,
                     .rates = {32000, 44100, 48000, 88200, 96000},
                     .playback = {{2, 16}, {3, 24}},
                     .capture = {{2, 16}, {3, 24}}};
}

// A clock whose RANGE answer holds `count` subranges: single rates from 8000 up, then the usual
// ones, so that the range still spans 8000 to 192000 and the common rates are there.
ClockPlan ManySubranges(size_t count) {
    // Callers pass at least six, so filler stays non-negative. Example: 5461 gives filler 5455,
    // i.e. rates 8000 to 13454, followed by the six common rates, for 5461 ranges in all.
    ClockPlan c;
    const size_t filler = count - kRatesTo192k.size();
    for (size_t k = 0; k < filler; ++k) {
        c.ranges.push_back({uint32_t(8000 + k), uint32_t(8000 + k), 0});
    }
    for (uint32_t r : kRatesTo192k) {
        c.ranges.push_back({r, r, 0});
    }
    return c;
}

// Interface descriptors of a function beside the audio one.
Bytes OtherInterface(uint8_t number, uint8_t cls, uint8_t subclass, uint8_t protocol,
                     std::initializer_list<Bytes> more) {
    // An interface descriptor for alternate 0 with no string. bNumEndpoints at offset 4 is filled
    // in once the following descriptors are counted.
    Bytes b{9, USB_INTERFACE_DESCRIPTOR_TYPE, number, 0, 0, cls, subclass, protocol, 0};
    uint8_t endpoints = 0;
    for (const Bytes& d : more) {
        // Only descriptors whose type byte is the endpoint type count toward bNumEndpoints; class
        // descriptors are copied but not counted.
        endpoints += d.size() > 1 && d[1] == USB_ENDPOINT_DESCRIPTOR_TYPE ? 1 : 0;
        b.insert(b.end(), d.begin(), d.end());
    }
    b[4] = endpoints;
    return b;
}

// A 7-byte endpoint descriptor. wMaxPacketSize is little-endian, so 512 is written as 0x00 then
// 0x02.
Bytes EndpointBytes(uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval) {
    return {7,          USB_ENDPOINT_DESCRIPTOR_TYPE, address,
            attributes, uint8_t(maxPacket),           uint8_t(maxPacket >> 8),
            interval};
}

// ---------------------------------------------------------------------------------------------
// The profiles

DeviceProfile Uac1FsDuplex() {
    // Identity is positional; string0Stalls and vendorId keep their defaults here.
    return MakeAudioProfile(
        {"uac1-fs-duplex",
         "UAC1 full speed, stereo playback and capture, 16/24-bit, 32000 to 96000 Hz, "
         "asynchronous OUT with a 3-byte explicit feedback endpoint",
         0xF001, u"UAC1 Full-Speed Duplex", u"VSF1000001"},
        Uac1DuplexPlan());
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
    // Interface 1 is the playback streaming interface because numbering starts at 1 after the
    // AudioControl interface.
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
    // Coarse steps down low, fine ones near full scale.
    plan.behaviour.volume = {{-96 * 256, -48 * 256, 256}, {-48 * 256, 0, 128}};
    return MakeAudioProfile({"uac2-hs-multi-alt",
                             "UAC2 high speed duplex with four playback and three capture "
                             "alternates (16, 24 in 3, 24 in 4, 32 bits), 44100 to 384000 Hz; "
                             "the clock turns valid 20 ms after a rate change; volume RANGE "
                             "has two subranges",
                             0xF004, u"UAC2 High-Speed Multi-Format", u"VSH2000004"},
                            plan);
}

DeviceProfile Uac2HsNoSerial() {
    // The empty serial makes MakeAudioProfile skip SerialNumber.
    return MakeAudioProfile({"uac2-hs-no-serial", "uac2-hs-duplex without a serial number string",
                             0xF005, u"UAC2 High-Speed Duplex (no serial)", u""},
                            Uac2DuplexPlan());
}

// The trailing true is string0Stalls.
DeviceProfile Uac2HsString0Stall() {
    return MakeAudioProfile({"uac2-hs-string0-stall",
                             "uac2-hs-duplex whose string descriptor 0 (language table) stalls",
                             0xF006, u"UAC2 High-Speed Duplex (string 0 stalls)", u"VSH2000006",
                             true},
                            Uac2DuplexPlan());
}

// UAC1 variants

DeviceProfile Uac1FsContinuous() {
    AudioPlan plan = Uac1DuplexPlan();
    // With the list cleared, both the format descriptors and the endpoint rate sets carry only the
    // 8000 to 96000 range. InitialRate finds 48000 inside it.
    plan.rates.clear();
    plan.continuousRates = RateRange{8000, 96000, 0};
    plan.playbackMasterControls = USB_AUDIO1_FU_CONTROL_BIT(USB_AUDIO_FU_BASS_BOOST_CONTROL);
    return MakeAudioProfile({"uac1-fs-continuous",
                             "UAC1 full speed duplex whose formats give a continuous rate range, "
                             "8000 to 96000 Hz (bSamFreqType 0); the playback feature unit has "
                             "bass boost on its master channel (bControlSize 2)",
                             0xF101, u"UAC1 Continuous-Rate Duplex", u"VSF1000101"},
                            plan);
}

DeviceProfile Uac1FsPcm8() {
    AudioPlan plan = Uac1DuplexPlan();
    plan.rates = {8000, 16000, 22050, 44100, 48000};
    // Fields are {subslotBytes, bits, channels, formatTag}; a channels of 0 keeps the plan's
    // stereo. Playback gets three alternates, capture two.
    plan.playback = {{1, 8, 0, USB_AUDIO1_FORMAT_PCM8}, {2, 16}, {1, 8, 0, USB_AUDIO1_FORMAT_PCM}};
    plan.capture = {{1, 8, 0, USB_AUDIO1_FORMAT_PCM8}, {2, 16}};
    return MakeAudioProfile({"uac1-fs-pcm8",
                             "UAC1 full speed duplex, 8000 to 48000 Hz, with 8-bit PCM8 "
                             "alternates (wFormatTag 2) beside 16-bit PCM; playback alternate 3 "
                             "is 8-bit PCM (wFormatTag 1) in 1-byte subframes",
                             0xF102, u"UAC1 PCM8 Duplex", u"VSF1000102"},
                            plan);
}

DeviceProfile Uac1FsProcessingLast() {
    AudioPlan plan = Uac1DuplexPlan();
    // Puts the mix unit after the capture chain while the speaker still takes its input from it.
    plan.processingUnit = UnitPlace::LastEntity;
    return MakeAudioProfile({"uac1-fs-processing-last",
                             "uac1-fs-duplex with an up/down-mix processing unit between the "
                             "playback feature unit and the speaker, written as the last entity "
                             "of the AudioControl interface",
                             0xF103, u"UAC1 Processing Unit Last", u"VSF1000103"},
                            plan);
}

DeviceProfile Uac1FsProcessingUnit() {
    AudioPlan plan = Uac1DuplexPlan();
    // Puts the mix unit between the playback feature unit and the speaker in descriptor order.
    plan.processingUnit = UnitPlace::InChain;
    return MakeAudioProfile({"uac1-fs-processing-unit",
                             "uac1-fs-duplex with an up/down-mix processing unit between the "
                             "playback feature unit and the speaker, written in chain order "
                             "(not the last entity)",
                             0xF104, u"UAC1 Processing Unit", u"VSF1000104"},
                            plan);
}

AudioPlan NoFrequencyControlPlan() {
    AudioPlan plan = Uac1DuplexPlan();
    plan.rates = {44100, 48000};
    // Both listed rates stay in the rate set, so InitialRate starts the endpoints at 48000.
    plan.samplingFrequencyControl = false;
    return plan;
}

DeviceProfile Uac1FsNoFreqControl() {
    return MakeAudioProfile({"uac1-fs-no-freq-control",
                             "UAC1 full speed duplex listing 44100 and 48000 Hz whose EP_GENERAL "
                             "bmAttributes bit 0 is clear: no sampling-frequency control, every "
                             "endpoint sampling-frequency request stalls; runs at 48000 Hz",
                             0xF105, u"UAC1 Fixed Rate", u"VSF1000105"},
                            NoFrequencyControlPlan());
}

DeviceProfile Uac1FsNoFreqControlReadable() {
    AudioPlan plan = NoFrequencyControlPlan();
    // Only this behaviour flag differs from uac1-fs-no-freq-control; the descriptors are the same
    // plan.
    plan.behaviour.rateReadableWithoutControl = true;
    return MakeAudioProfile({"uac1-fs-no-freq-control-readable",
                             "uac1-fs-no-freq-control that still answers GET_CUR of the endpoint "
                             "sampling frequency (48000 Hz); SET_CUR stalls",
                             0xF106, u"UAC1 Fixed Rate (readable)", u"VSF1000106"},
                            plan);
}

// UAC2 clocks

DeviceProfile Uac2HsTwoClocks() {
    AudioPlan plan = Uac2DuplexPlan();
    // separateClocks puts capture on 0x11, whose list stops at 96000. HighestRate still scans both
    // clocks, so every alternate's maxRate is 192000.
    plan.clocks = {{Discrete(kRatesTo192k)}, {Discrete({44100, 48000, 88200, 96000})}};
    plan.separateClocks = true;
    return MakeAudioProfile({"uac2-hs-two-clocks",
                             "UAC2 high speed duplex with playback on clock source 0x10 (44100 "
                             "to 192000 Hz) and capture on clock source 0x11 (44100 to 96000 Hz)",
                             0xF201, u"UAC2 Two Clock Domains", u"VSH2000201"},
                            plan);
}

DeviceProfile Uac2HsClockSelector() {
    AudioPlan plan = Uac2DuplexPlan();
    // InitialRate starts clock 0x10 at 44100 (it lacks 48000) and clock 0x11 at 48000.
    plan.clocks = {{Discrete({44100, 88200, 176400})}, {Discrete({48000, 96000, 192000})}};
    plan.clockSelector = true;
    return MakeAudioProfile({"uac2-hs-clock-selector",
                             "UAC2 high speed duplex whose terminals use clock selector 0x20 over "
                             "two clock sources: 0x10 for 44100, 88200 and 176400 Hz, 0x11 for "
                             "48000, 96000 and 192000 Hz; input 1 is selected at first",
                             0xF202, u"UAC2 Clock Selector", u"VSH2000202"},
                            plan);
}

DeviceProfile Uac2HsClockSelectorOne() {
    AudioPlan plan = Uac2DuplexPlan();
    // With no clocks list, ClocksOf makes one clock from the rates, so the selector has a single
    // input.
    plan.clockSelector = true;
    return MakeAudioProfile({"uac2-hs-clock-selector-one",
                             "UAC2 high speed duplex whose terminals use clock selector 0x20 with "
                             "a single input, clock source 0x10 (44100 to 192000 Hz)",
                             0xF203, u"UAC2 One-Input Clock Selector", u"VSH2000203"},
                            plan);
}

DeviceProfile Uac2HsSelectorFallback() {
    AudioPlan plan = Uac2DuplexPlan();
    // Each ClockPlan is {ranges, refused}: clock 0x10 refuses 96000 although it lists it, and
    // still starts at 48000.
    plan.clocks = {{Discrete({44100, 48000, 96000}), {96000}}, {Discrete(kRatesTo192k)}};
    plan.clockSelector = true;
    return MakeAudioProfile({"uac2-hs-selector-fallback",
                             "UAC2 high speed duplex behind clock selector 0x20 whose first "
                             "clock (0x10) lists 44100, 48000 and 96000 Hz but refuses to be set "
                             "to 96000 and lacks 192000; the second (0x11) takes 44100 to 192000",
                             0xF204, u"UAC2 Clock Selector Fallback", u"VSH2000204"},
                            plan);
}

DeviceProfile Uac2HsSlowClock() {
    AudioPlan plan = Uac2DuplexPlan();
    plan.behaviour.clockValidDelay = Milliseconds(250);
    return MakeAudioProfile({"uac2-hs-slow-clock",
                             "uac2-hs-duplex whose clock stays invalid for 250 ms after a rate "
                             "change",
                             0xF205, u"UAC2 Slow Clock", u"VSH2000205"},
                            plan);
}

DeviceProfile Uac2HsRange5461() {
    AudioPlan plan = Uac2DuplexPlan();
    // 5461 ranges: 5455 single rates from 8000 to 13454 plus the six common ones.
    plan.clocks = {ManySubranges(5461)};
    return MakeAudioProfile({"uac2-hs-range-5461",
                             "uac2-hs-duplex whose clock RANGE answer has 5461 subranges, the "
                             "most that fit a 65535-byte request (8000 to 13454 Hz one by one, "
                             "then 44100 to 192000)",
                             0xF206, u"UAC2 5461 Subranges", u"VSH2000206"},
                            plan);
}

DeviceProfile Uac2HsRange5462() {
    AudioPlan plan = Uac2DuplexPlan();
    // Filler 5456, i.e. 8000 to 13455, then the six common rates.
    plan.clocks = {ManySubranges(5462)};
    return MakeAudioProfile({"uac2-hs-range-5462",
                             "uac2-hs-duplex whose clock RANGE answer has 5462 subranges, one "
                             "more than a request can carry",
                             0xF207, u"UAC2 5462 Subranges", u"VSH2000207"},
                            plan);
}

// Streaming variants

DeviceProfile Uac2HsOutput768k() {
    // plan.channels 8 sizes the terminals and feature unit, while each Format's third field gives
    // that alternate's own channel count (2, 4, 8).
    AudioPlan plan{.rates = kRatesTo768k,
                   .channels = 8,
                   .playback = {{4, 32, 2}, {4, 32, 4}, {3, 24, 8}},
                   .outputTerminalType = USB_AUDIO_TERMINAL_HEADPHONES};
    return MakeAudioProfile({"uac2-hs-output-768k",
                             "UAC2 high speed, playback only, 44100 to 768000 Hz, explicit "
                             "feedback; alternates 2 ch 32-bit, 4 ch 32-bit and 8 ch 24-bit, "
                             "the last two on high-bandwidth endpoints (2 and 3 transactions "
                             "a microframe)",
                             0xF301, u"UAC2 768 kHz Output", u"VSH2000301"},
                            plan);
}

DeviceProfile Uac2HsImplicitFeedback() {
    AudioPlan plan = Uac2DuplexPlan();
    // Implicit playback gets no 0x81 endpoint. Capture alternates carry the implicit-feedback
    // usage flag instead.
    plan.playbackSync = PlaybackSync::Implicit;
    plan.captureImplicitFeedback = true;
    return MakeAudioProfile({"uac2-hs-implicit-fb",
                             "UAC2 high speed duplex without a feedback endpoint: playback is "
                             "asynchronous and paced by the capture endpoint, whose usage type "
                             "is implicit feedback",
                             0xF302, u"UAC2 Implicit Feedback", u"VSH2000302"},
                            plan);
}

DeviceProfile Uac2HsFeedbackFirst() {
    AudioPlan plan = Uac2DuplexPlan();
    // Playback alternates set feedbackFirst; capture alternates set it to false.
    plan.editStreaming = [](StreamingInterface& s, bool playback) {
        for (AlternateSetting& a : s.alternates) {
            a.feedbackFirst = playback;
        }
    };
    return MakeAudioProfile({"uac2-hs-feedback-first",
                             "uac2-hs-duplex whose playback alternates list the feedback (IN) "
                             "endpoint before the OUT data endpoint",
                             0xF303, u"UAC2 Feedback Endpoint First", u"VSH2000303"},
                            plan);
}

// Structure edge cases

DeviceProfile Uac2HsCaptureOnly() {
    AudioPlan plan = Uac2DuplexPlan();
    // Without playback there is no playback chain or mix unit, capture becomes interface 1, and
    // loopback is off.
    plan.playback.clear();
    plan.inputTerminalType = USB_AUDIO_TERMINAL_MICROPHONE;
    return MakeAudioProfile({"uac2-hs-capture-only",
                             "UAC2 high speed, capture only (microphone), 16/24-bit, 44100 to "
                             "192000 Hz",
                             0xF401, u"UAC2 Capture Only", u"VSH2000401"},
                            plan);
}

DeviceProfile Uac2HsAcOnly() {
    AudioPlan plan = Uac2DuplexPlan();
    plan.playback.clear();
    // Both lists empty leaves only the clock source: no terminals, feature units or streaming
    // interfaces, and loopback off.
    plan.capture.clear();
    return MakeAudioProfile({"uac2-hs-ac-only",
                             "UAC2 high speed AudioControl interface (one clock source) without "
                             "any AudioStreaming interface",
                             0xF402, u"UAC2 Control Only", u"VSH2000402"},
                            plan);
}

DeviceProfile Uac2HsAsAltZeroOnly() {
    AudioPlan plan = Uac2DuplexPlan();
    // Clearing the list removes every planned capture alternate; the interface itself is still
    // added.
    plan.editStreaming = [](StreamingInterface& s, bool playback) {
        if (!playback) {
            s.alternates.clear();
        }
    };
    DeviceProfile p = MakeAudioProfile({"uac2-hs-as-alt0-only",
                                        "uac2-hs-duplex whose capture AudioStreaming interface "
                                        "(2) has only alternate setting 0",
                                        0xF403, u"UAC2 Alternate 0 Only", u"VSH2000403"},
                                       plan);
    p.behaviour.loopback = false; // nothing can capture
    return p;
}

DeviceProfile Uac2HsInterfaceGap() {
    AudioPlan plan = Uac2DuplexPlan();
    plan.association = false; // an IAD cannot span a missing interface
    // Capture keeps its place after playback but is written as interface 3.
    plan.editStreaming = [](StreamingInterface& s, bool playback) {
        if (!playback) {
            s.number = 3;
        }
    };
    return MakeAudioProfile({"uac2-hs-interface-gap",
                             "uac2-hs-duplex with AudioControl 0, playback AudioStreaming 1 and "
                             "capture AudioStreaming 3 (no interface 2), without an IAD",
                             0xF404, u"UAC2 Interface Gap", u"VSH2000404"},
                            plan);
}

DeviceProfile Uac2HsAltGap() {
    AudioPlan plan = Uac2DuplexPlan();
    plan.editStreaming = [](StreamingInterface& s, bool playback) {
        // alternates[1] is the second planned format, {4, 24}, so that one is renumbered 3.
        if (playback && s.alternates.size() > 1) {
            s.alternates[1].number = 3;
        }
    };
    return MakeAudioProfile({"uac2-hs-alt-gap",
                             "uac2-hs-duplex whose playback interface has alternates 0, 1 and 3 "
                             "(no 2); alternate 3 is the 24-bit one",
                             0xF405, u"UAC2 Alternate Gap", u"VSH2000405"},
                            plan);
}

DeviceProfile Uac2HsTwoCapture() {
    AudioPlan plan = Uac2DuplexPlan();
    // Built by hand rather than through MakeAlternates, so maxRate is set explicitly. It uses its
    // own IN endpoint 0x83 on the same capture terminal.
    AlternateSetting second{.channels = 2, .subslotBytes = 2, .bits = 16, .endpoint = 0x83};
    second.maxRate = 192000;
    plan.extraStreaming = {
        StreamingInterface{.number = 3, .terminalLink = kCaptureOt, .alternates = {second}}};
    return MakeAudioProfile({"uac2-hs-two-capture",
                             "uac2-hs-duplex with a second capture AudioStreaming interface (3, "
                             "endpoint 0x83) on the same terminal",
                             0xF406, u"UAC2 Two Capture Interfaces", u"VSH2000406"},
                            plan);
}

// Feature units, terminals and units the driver builds its topology from.
DeviceProfile Uac2HsTopology() {
    using B = std::initializer_list<uint32_t>;
    // ORs the UAC2 control field of each selector, all with the same access value.
    auto bits = [](B selectors, uint32_t access) {
        uint32_t v = 0;
        for (uint32_t s : selectors) {
            v |= USB_AUDIO2_FU_CONTROL_BITS(s, access);
        }
        return v;
    };
    const uint32_t rw = USB_AUDIO2_CONTROL_PROGRAMMABLE, ro = USB_AUDIO2_CONTROL_READ_ONLY;
    const Identity id{"uac2-hs-topology",
                      "UAC2 high speed duplex with varied units: playback feature unit 2 has "
                      "mute, volume, bass and treble on its master channel, a read-only volume "
                      "on channel 1 and nothing on channel 2; capture runs microphone 4 -> "
                      "selector unit 7 -> feature unit 5 (input gain and phase inverter on the "
                      "master) -> OT 6; mixer unit 8 mixes microphone 4 alone; the speaker's "
                      "connector is readable and the microphone is unplugged",
                      0xF501, u"UAC2 Topology", u"VSH2000501"};
    const Speed speed = Speed::High;
    AudioFunction fn(UacVersion::Uac2, speed);
    // The function is assembled by hand instead of through MakeAudioProfile. Selector unit 7 and
    // mixer unit 8 are literal ids, and the chain ids reuse the shared constants.
    fn.ControlInterface(0)
        .Add(ClockSource{.id = kClockId})
        .Add(InputTerminal{.id = kPlaybackIt, .clockSource = kClockId})
        .Add(FeatureUnit{.id = kPlaybackFu,
                         .source = kPlaybackIt,
                         .controls = {bits({USB_AUDIO_FU_MUTE_CONTROL, USB_AUDIO_FU_VOLUME_CONTROL,
                                            USB_AUDIO_FU_BASS_CONTROL, USB_AUDIO_FU_TREBLE_CONTROL},
                                           rw),
                                      bits({USB_AUDIO_FU_VOLUME_CONTROL}, ro), 0}})
        .Add(OutputTerminal{.id = kPlaybackOt,
                            .source = kPlaybackFu,
                            .clockSource = kClockId,
                            .controls = kConnectorReadable})
        .Add(InputTerminal{.id = kCaptureIt,
                           .terminalType = USB_AUDIO_TERMINAL_MICROPHONE,
                           .clockSource = kClockId,
                           .controls = kConnectorReadable})
        .Add(SelectorUnit{.id = 7, .sources = {kCaptureIt}})
        .Add(FeatureUnit{.id = kCaptureFu,
                         .source = 7,
                         .controls = {bits({USB_AUDIO2_FU_INPUT_GAIN_CONTROL,
                                            USB_AUDIO2_FU_PHASE_INVERTER_CONTROL},
                                           rw),
                                      0, 0}})
        .Add(OutputTerminal{.id = kCaptureOt,
                            .terminalType = USB_AUDIO_TERMINAL_USB_STREAMING,
                            .source = kCaptureFu,
                            .clockSource = kClockId})
        .Add(MixerUnit{.id = 8, .sources = {kCaptureIt}, .mixerControls = {0x00, 0x00}});
    // Used only for its formats and sync settings when building the two alternates.
    AudioPlan plan = Uac2DuplexPlan();
    for (bool playback : {true, false}) {
        fn.Add(StreamingInterface{
            .number = uint8_t(playback ? 1 : 2),
            .terminalLink = playback ? kPlaybackIt : kCaptureOt,
            .alternates = MakeAlternates(plan, playback ? plan.playback : plan.capture, playback,
                                         playback ? kPlaybackEndpoint : kCaptureEndpoint)});
    }

    DeviceProfile p;
    p.name = id.name;
    p.description = id.description;
    p.speed = speed;
    p.vendorId = id.vendorId;
    p.productId = id.productId;
    p.strings.Manufacturer(u"Vlor Simulated Devices").Product(id.product).SerialNumber(id.serial);
    // No Usb call here, so the builder's own default bcdUSB applies. The IAD class triple is
    // always set.
    p.descriptors.device =
        DeviceDescriptorBuilder()
            .Ids(id.vendorId, id.productId)
            .Class(USB_DEVICE_CLASS_MISCELLANEOUS, USB_MISC_SUBCLASS_COMMON, USB_MISC_PROTOCOL_IAD)
            .Strings(p.strings)
            .Build();
    // No MaxPowerMilliamps call, so the builder's default power value applies.
    p.descriptors.configuration =
        ConfigurationBuilder().Attributes(USB_CONFIG_SELF_POWERED).Audio(fn).Build();
    // Single clock of the six discrete rates; initialRate is left at ClockBehaviour's own default
    // rather than computed with InitialRate.
    ClockBehaviour clock{.id = kClockId, .ranges = Discrete(kRatesTo192k)};
    p.behaviour.clocks = {clock};
    // The capture input terminal is reported unplugged.
    p.behaviour.unpluggedTerminals = {kCaptureIt};
    p.behaviour.loopback = true;
    return p;
}

// The vendor and product ID pairs the driver treats specially

AudioPlan PatternModeOutputPlan() {
    // Adaptive playback has no feedback endpoint, and every OUT packet is expected with a length
    // prefix.
    AudioPlan plan{.rates = kRatesTo192k,
                   .playback = {{2, 16}, {3, 24}},
                   .playbackSync = PlaybackSync::Adaptive};
    plan.behaviour.lengthPrefixedOut = true;
    return plan;
}

DeviceProfile Special2e7a0c3d() {
    AudioPlan plan = PatternModeOutputPlan();
    // Class 0xFF lands on the AudioControl interface through ControlInterface's InterfaceClass.
    plan.interfaceClass = USB_DEVICE_CLASS_VENDOR_SPECIFIC;
    return MakeAudioProfile({"special-2e7a-0c3d",
                             "vendor 0x2E7A product 0x0C3D: UAC2 high speed playback only with "
                             "AudioControl and AudioStreaming interfaces of class 0xFF, adaptive "
                             "OUT without feedback; every OUT packet is {32-bit byte count, audio}",
                             0x0C3D, u"Vendor-Class Output", u"VSH2000C3D", false, 0x2E7A},
                            plan);
}

// Same plan as above, but with the default audio interface class.
DeviceProfile Special2e7a0c3dClass1() {
    return MakeAudioProfile({"special-2e7a-0c3d-class1",
                             "vendor 0x2E7A product 0x0C3D with standard audio interfaces (class "
                             "1) instead of class 0xFF",
                             0x0C3D, u"Vendor-Class Output (class 1)", u"VSH2001C3D", false,
                             0x2E7A},
                            PatternModeOutputPlan());
}

DeviceProfile Special04991504() {
    AudioPlan plan = Uac2DuplexPlan();
    plan.interfaceClass = USB_DEVICE_CLASS_VENDOR_SPECIFIC;
    // A vendor MIDI-like function on bulk endpoints beside the audio one.
    plan.extraInterfaces = OtherInterface(3, USB_DEVICE_CLASS_VENDOR_SPECIFIC, 0x03, 0x00,
                                          {EndpointBytes(0x03, USB_ENDPOINT_TYPE_BULK, 512, 0),
                                           EndpointBytes(0x84, USB_ENDPOINT_TYPE_BULK, 512, 0)});
    return MakeAudioProfile({"special-0499-1504",
                             "vendor 0x0499 product 0x1504: UAC2 high speed duplex with audio "
                             "interfaces of class 0xFF, plus vendor interface 3 (bulk 0x03 and "
                             "0x84) outside the audio function",
                             0x1504, u"Vendor-Class Duplex", u"VSH2001504", false, 0x0499},
                            plan);
}

DeviceProfile Special20b10002() {
    AudioPlan plan = Uac2DuplexPlan();
    // DFU run-time interface with its functional descriptor.
    plan.extraInterfaces = OtherInterface(
        3, 0xFE, 0x01, 0x01, {Bytes{9, 0x21, 0x0B, 0xFF, 0x00, 0x00, 0x10, 0x10, 0x01}});
    return MakeAudioProfile({"special-20b1-0002",
                             "vendor 0x20B1 product 0x0002: UAC2 high speed duplex plus a DFU "
                             "interface (3) outside the audio function",
                             0x0002, u"Duplex with DFU", u"VSH2000002", false, 0x20B1},
                            plan);
}

// Playback only, so the extra interface is number 2, after interfaces 0 and 1.
DeviceProfile Special054c09d5() {
    AudioPlan plan{.rates = kRatesTo384k,
                   .playback = {{2, 16}, {3, 24}, {4, 32}},
                   .outputTerminalType = USB_AUDIO_TERMINAL_HEADPHONES};
    // A HID interface (report descriptor of 32 bytes) with an interrupt IN endpoint.
    plan.extraInterfaces = OtherInterface(2, 0x03, 0x00, 0x00,
                                          {Bytes{9, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 32, 0},
                                           EndpointBytes(0x83, USB_ENDPOINT_TYPE_INTERRUPT, 8, 4)});
    return MakeAudioProfile({"special-054c-09d5",
                             "vendor 0x054C product 0x09D5: UAC2 high speed playback only, 44100 "
                             "to 384000 Hz, explicit feedback, plus a HID interface (2) with an "
                             "interrupt endpoint outside the audio function",
                             0x09D5, u"Output with HID", u"VSH20009D5", false, 0x054C},
                            plan);
}

DeviceProfile Special0944020a() {
    // Implicit playback pacing with 3-byte 24-bit audio in both directions, on one clock of the
    // six rates.
    AudioPlan plan{.rates = kRatesTo192k,
                   .playback = {{3, 24}},
                   .capture = {{3, 24}},
                   .playbackSync = PlaybackSync::Implicit,
                   .captureImplicitFeedback = true};
    return MakeAudioProfile({"special-0944-020a",
                             "vendor 0x0944 product 0x020A: UAC2 high speed duplex, 24-bit in "
                             "3 bytes, implicit feedback (the capture endpoint paces playback)",
                             0x020A, u"Implicit Feedback Duplex", u"VSH200020A", false, 0x0944},
                            plan);
}

// A name and a factory; profiles are built only on demand.
struct ProfileEntry {
    std::string_view name;
    DeviceProfile (*make)();
};

// Table order is the order ListProfiles reports. Each key equals the name its factory sets.
const ProfileEntry kProfiles[] = {
    {"uac1-fs-duplex", Uac1FsDuplex},
    {"uac2-hs-duplex", Uac2HsDuplex},
    {"uac2-hs-output-fb", Uac2HsOutputFeedback},
    {"uac2-hs-multi-alt", Uac2HsMultiAlt},
    {"uac2-hs-no-serial", Uac2HsNoSerial},
    {"uac2-hs-string0-stall", Uac2HsString0Stall},
    {"uac1-fs-continuous", Uac1FsContinuous},
    {"uac1-fs-pcm8", Uac1FsPcm8},
    {"uac1-fs-processing-last", Uac1FsProcessingLast},
    {"uac1-fs-processing-unit", Uac1FsProcessingUnit},
    {"uac1-fs-no-freq-control", Uac1FsNoFreqControl},
    {"uac1-fs-no-freq-control-readable", Uac1FsNoFreqControlReadable},
    {"uac2-hs-two-clocks", Uac2HsTwoClocks},
    {"uac2-hs-clock-selector", Uac2HsClockSelector},
    {"uac2-hs-clock-selector-one", Uac2HsClockSelectorOne},
    {"uac2-hs-selector-fallback", Uac2HsSelectorFallback},
    {"uac2-hs-slow-clock", Uac2HsSlowClock},
    {"uac2-hs-range-5461", Uac2HsRange5461},
    {"uac2-hs-range-5462", Uac2HsRange5462},
    {"uac2-hs-output-768k", Uac2HsOutput768k},
    {"uac2-hs-implicit-fb", Uac2HsImplicitFeedback},
    {"uac2-hs-feedback-first", Uac2HsFeedbackFirst},
    {"uac2-hs-capture-only", Uac2HsCaptureOnly},
    {"uac2-hs-ac-only", Uac2HsAcOnly},
    {"uac2-hs-as-alt0-only", Uac2HsAsAltZeroOnly},
    {"uac2-hs-interface-gap", Uac2HsInterfaceGap},
    {"uac2-hs-alt-gap", Uac2HsAltGap},
    {"uac2-hs-two-capture", Uac2HsTwoCapture},
    {"uac2-hs-topology", Uac2HsTopology},
    {"special-2e7a-0c3d", Special2e7a0c3d},
    {"special-2e7a-0c3d-class1", Special2e7a0c3dClass1},
    {"special-0499-1504", Special04991504},
    {"special-20b1-0002", Special20b10002},
    {"special-054c-09d5", Special054c09d5},
    {"special-0944-020a", Special0944020a},
};

} // namespace

// Exact, case-sensitive match against the table keys. Each call builds a fresh profile, and an
// unknown name gives nullopt.
std::optional<DeviceProfile> FindProfile(std::string_view name) {
    for (const ProfileEntry& e : kProfiles) {
        if (e.name == name) {
            return e.make();
        }
    }
    return std::nullopt;
}

// Builds every profile, the large subrange ones included, just to read its name and description.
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
    // Derives identity and rate behaviour from raw descriptors: ids and string indices from the
    // device descriptor, clocks from UAC2 clock source entities, endpoint rate sets from UAC1
    // format descriptors, and loopback when both an IN and an OUT data endpoint appear. The
    // descriptors are kept as given.
    DeviceProfile p;
    p.name = std::move(name);
    p.description = "device described by loaded descriptors";
    p.speed = speed;
    const Bytes& dev = descriptors.device;
    // A shorter device descriptor is kept but yields no ids and no strings.
    if (dev.size() >= sizeof(USB_DEVICE_DESCRIPTOR)) {
        // idVendor is at offsets 8-9 and idProduct at 10-11, little-endian.
        p.vendorId = uint16_t(dev[8] | dev[9] << 8);
        p.productId = uint16_t(dev[10] | dev[11] << 8);
        // Offsets 14, 15 and 16 hold the string indices for manufacturer, product and serial
        // number. An index of 0 means no string; each other index gets placeholder text.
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
    // On a parse failure the behaviour stays empty (no clocks, no loopback) and the error text is
    // discarded.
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
                    // Each clock source's id is read from byte 3. An id already present is
                    // skipped; a new one gets the six common rates.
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
            // The data endpoint is the first one without the feedback usage bits. Interfaces with
            // only feedback endpoints, or with none, are skipped.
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
            // UAC2 format descriptors are too short to list rates and stop here, so only UAC1 adds
            // endpoint rate sets.
            if (format == nullptr || format->Length() < 8) {
                continue;
            }
            // Byte 7 is the rate count. A count of 0 means a continuous range whose 3-byte bounds
            // sit at 8 and 11, which needs 14 bytes. Otherwise there are count discrete rates from
            // byte 8, e.g. count 2 in 14 bytes reads rates at offsets 8 and 11.
            uint8_t count = format->U8(7);
            std::vector<RateRange> ranges;
            if (count == 0 && format->Length() >= 14) {
                ranges.push_back({format->U24(8), format->U24(11), 0});
            }
            // The bound stops at the descriptor's end when the count claims more rates than fit.
            for (uint8_t k = 0; k < count && 8 + 3 * (k + 1) <= format->Length(); ++k) {
                uint32_t r = format->U24(8 + 3 * k);
                ranges.push_back({r, r, 0});
            }
            if (ranges.empty()) {
                continue;
            }
            // Rate sets are keyed by endpoint address; when several entries match, the last one is
            // used.
            ClockBehaviour* clock = nullptr;
            for (ClockBehaviour& c : p.behaviour.clocks) {
                clock = c.id == data->address ? &c : clock;
            }
            if (clock == nullptr) {
                // The pointer is taken after push_back, so it refers to the new element.
                p.behaviour.clocks.push_back({.id = data->address});
                clock = &p.behaviour.clocks.back();
            }
            for (const RateRange& r : ranges) {
                // A range is skipped when both of its ends are already accepted, so alternates
                // repeating the same list add nothing twice.
                if (!clock->Accepts(r.min) || !clock->Accepts(r.max)) {
                    clock->ranges.push_back(r);
                }
            }
        }
        for (ClockBehaviour& c : p.behaviour.clocks) {
            // Starts at 48000 when it is accepted or the clock has no ranges, otherwise at the
            // first range's minimum. This covers clock sources and endpoint rate sets alike.
            c.initialRate = c.Accepts(48000) || c.ranges.empty() ? 48000 : c.ranges.front().min;
        }
        // Loopback needs an IN and an OUT streaming data endpoint.
        p.behaviour.loopback = capture && playback;
    }
    // Moved last because dev refers into descriptors and is read above.
    p.descriptors = std::move(descriptors);
    return p;
}

} // namespace sim::usb
