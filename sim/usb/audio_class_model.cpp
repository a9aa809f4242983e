// The audio function's class semantics: entities read from the AudioControl descriptors, their
// controls, the UAC1 endpoint controls, and the class request protocol of both versions.
#include "sim/usb/audio_class_model.h"

#include <algorithm>
#include <cmath>

namespace sim::usb {
namespace {

// Reads up to `bytes` bytes, least significant first, stopping at the end of the span, so a short
// span reads as zeros in the high bytes. {0x44,0xAC,0x00} with 3 gives 44100.
uint32_t Le(std::span<const uint8_t> b, size_t bytes) {
    uint32_t v = 0;
    for (size_t i = 0; i < bytes && i < b.size(); ++i) {
        v |= uint32_t(b[i]) << (8 * i);
    }
    return v;
}

// Appends the low `bytes` bytes of v, least significant first: 48000 with 3 gives 80 BB 00.
void PutLe(Bytes& out, uint32_t v, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) {
        out.push_back(uint8_t(v >> (8 * i)));
    }
}

Bytes LeBytes(uint32_t v, size_t bytes) {
    Bytes out;
    PutLe(out, v, bytes);
    return out;
}

// Treats the top bit of the low `bytes` bytes as the sign. With 2 bytes, 0xFF00 gives (0x7F00 -
// 0x8000) = -256, and with 1 byte, 0x80 gives -128.
int32_t SignExtend(uint32_t v, size_t bytes) {
    const unsigned bits = unsigned(8 * bytes);
    if (bits >= 32) {
        return int32_t(v);
    }
    const uint32_t sign = 1u << (bits - 1);
    v &= (1u << bits) - 1;
    return int32_t(v ^ sign) - int32_t(sign);
}

// Vendor-specific interfaces are accepted as well, so the subclass check that follows decides.
bool IsAudioClass(uint8_t cls) {
    return cls == USB_DEVICE_CLASS_AUDIO || cls == USB_DEVICE_CLASS_VENDOR_SPECIFIC;
}

// UAC1 volume's "silence" value; it lies outside every range and is always accepted.
constexpr int32_t kSilence = -0x8000;

// Rates offered by a UAC2 clock source that has no behaviour entry; each is a single fixed rate.
const std::vector<RateRange> kDefaultClockRates{{44100, 44100, 0},   {48000, 48000, 0},
                                                {88200, 88200, 0},   {96000, 96000, 0},
                                                {176400, 176400, 0}, {192000, 192000, 0}};

} // namespace

// ---------------------------------------------------------------------------------------------
// Sample clock

uint64_t SampleClock::SamplesAt(VirtualTime t) const {
    // After the epoch, the samples added are elapsed ticks times the ppm-adjusted rate over ticks
    // per second, rounded down. At 48000 Hz and +100 ppm, one second adds floor(48004.8) = 48004.
    if (t <= epoch) {
        return base;
    }
    long double r = (long double)rate * (1.0L + (long double)ppm / 1e6L);
    long double samples = (long double)(t - epoch) * r / (long double)kTicksPerSecond;
    return base + uint64_t(std::floor(samples));
}

// Uses the nominal rate, ignores ppm, and truncates.
uint64_t SampleClock::FramesIn(VirtualTime duration) const {
    return uint64_t((long double)duration * rate / (long double)kTicksPerSecond);
}

// Rebases so the sample count carries on without a jump: base takes the count at `now`, and the
// epoch only moves forward. changedAt starts the settling window that Valid checks.
void SampleClock::Retune(uint32_t newRate, VirtualTime now) {
    base = SamplesAt(now);
    epoch = std::max(epoch, now);
    rate = newRate;
    changedAt = now;
}

// Rebases the same way as Retune but leaves changedAt alone, so a ppm change does not make the
// clock invalid.
void SampleClock::SetPpm(double newPpm, VirtualTime now) {
    base = SamplesAt(now);
    epoch = std::max(epoch, now);
    ppm = newPpm;
}

// ---------------------------------------------------------------------------------------------
// Reading the descriptors

AudioClassModel::AudioClassModel(const ConfigurationInfo& config, const DeviceBehaviour& behaviour)
    : validDelay_(behaviour.clockValidDelay), volume_(behaviour.volume),
      initialVolume_(behaviour.initialVolume),
      rateReadableWithoutControl_(behaviour.rateReadableWithoutControl) {
    // Keeps the volume layout's ranges non-empty, which Lowest and Highest rely on when they read
    // front().
    if (volume_.empty()) {
        volume_.push_back(VolumeRange{});
    }
    // Only the first AudioControl interface at alternate 0 is read.
    for (const InterfaceInfo& i : config.interfaces) {
        if (IsAudioClass(i.interfaceClass) &&
            i.interfaceSubClass == USB_AUDIO_SUBCLASS_AUDIOCONTROL && i.alternate == 0) {
            hasControl_ = true;
            controlInterface_ = i.number;
            if (const DescriptorRef* h = i.FindExtra(USB_AUDIO_CS_INTERFACE, USB_AUDIO_AC_HEADER)) {
                // Bytes 3-4 of the header (bcdADC) choose UAC2; any other version is treated as
                // UAC1. This must happen before ReadEntities, whose kinds depend on uac2_.
                uac2_ = h->U16(3) == USB_AUDIO_BCD_ADC_2_0;
            }
            ReadEntities(i);
            break;
        }
    }
    // UAC1 clocks are keyed by endpoint address and UAC2 clocks by Clock Source entity id.
    if (!uac2_) {
        ReadEndpoints(config);
    }

    if (uac2_) {
        for (const auto& [id, e] : entities_) {
            if (e.kind == Kind::ClockSource) {
                AddClock(id, behaviour.FindClock(id), kDefaultClockRates);
            }
        }
    } else {
        for (const auto& [endpoint, alts] : endpoints_) {
            std::vector<RateRange> rates;
            for (const EndpointAlternate& a : alts) {
                // A continuous alternate with both bounds gives one range, e.g. {8000, 48000, 0};
                // otherwise each listed rate becomes a range of its own.
                if (a.continuous && a.rates.size() == 2) {
                    rates.push_back({a.rates[0], a.rates[1], 0});
                    continue;
                }
                for (uint32_t r : a.rates) {
                    rates.push_back({r, r, 0});
                }
            }
            AddClock(endpoint, behaviour.FindClock(endpoint), rates);
        }
    }
    // Behaviour clocks that no descriptor produced are added with their own settings.
    for (const ClockBehaviour& c : behaviour.clocks) {
        if (clocks_.count(c.id) == 0) {
            AddClock(c.id, &c, {});
        }
    }
    // A 48 kHz clock with id 0 makes sure clocks_ is never empty, which ClockRoute and ClockFor
    // rely on when they fall back to clocks_.begin().
    if (clocks_.empty()) {
        AddClock(0, nullptr, {{48000, 48000, 0}});
    }
    // No virtual time has passed yet, so ppm is set directly without rebasing.
    for (auto& [id, c] : clocks_) {
        c.clock.ppm = behaviour.ppm;
    }
    // Terminals not listed here read as connected in TerminalRequest.
    for (uint8_t t : behaviour.unpluggedTerminals) {
        connected_[t] = false;
    }
}

void AudioClassModel::ReadEntities(const InterfaceInfo& control) {
    for (const DescriptorRef& d : control.extra) {
        // The header is skipped, and so is any descriptor too short to hold an entity id at byte
        // 3.
        if (d.Type() != USB_AUDIO_CS_INTERFACE || d.Subtype() == USB_AUDIO_AC_HEADER ||
            d.Length() < 4) {
            continue;
        }
        Entity e;
        e.bytes.assign(d.bytes.begin(), d.bytes.end());
        switch (d.Subtype()) {
        case USB_AUDIO_AC_INPUT_TERMINAL:
            e.kind = Kind::InputTerminal;
            break;
        case USB_AUDIO_AC_OUTPUT_TERMINAL:
            e.kind = Kind::OutputTerminal;
            break;
        case USB_AUDIO_AC_MIXER_UNIT:
            e.kind = Kind::Mixer;
            break;
        case USB_AUDIO_AC_SELECTOR_UNIT:
            e.kind = Kind::Selector;
            break;
        case USB_AUDIO_AC_FEATURE_UNIT:
            e.kind = Kind::Feature;
            break;
        // UAC1 and UAC2 reuse these subtype codes for different units, so the kind depends on
        // uac2_, which the constructor has already set.
        case USB_AUDIO1_AC_PROCESSING_UNIT: // USB_AUDIO2_AC_EFFECT_UNIT
            e.kind = uac2_ ? Kind::Effect : Kind::Processing;
            break;
        case USB_AUDIO1_AC_EXTENSION_UNIT: // USB_AUDIO2_AC_PROCESSING_UNIT
            e.kind = uac2_ ? Kind::Processing : Kind::Extension;
            break;
        case USB_AUDIO2_AC_EXTENSION_UNIT:
            e.kind = uac2_ ? Kind::Extension : Kind::Other;
            break;
        case USB_AUDIO2_AC_CLOCK_SOURCE:
            e.kind = uac2_ ? Kind::ClockSource : Kind::Other;
            break;
        case USB_AUDIO2_AC_CLOCK_SELECTOR:
            e.kind = uac2_ ? Kind::ClockSelector : Kind::Other;
            break;
        case USB_AUDIO2_AC_CLOCK_MULTIPLIER:
            e.kind = uac2_ ? Kind::ClockMultiplier : Kind::Other;
            break;
        default:
            e.kind = Kind::Other;
            break;
        }
        const uint8_t id = d.U8(3);
        if (entities_.count(id) != 0) {
            continue; // a repeated ID: the first one answers
        }
        const DescriptorRef r = d;
        if (e.kind == Kind::ClockSelector) {
            ClockSelectorState s;
            // bNrInPins is at byte 4 and the source ids follow from byte 5, then bmControls: two
            // pins put the inputs at 5 and 6 and the controls at 7.
            const uint8_t pins = r.U8(4);
            for (uint8_t p = 0; p < pins && size_t(5 + p) < r.bytes.size(); ++p) {
                s.inputs.push_back(r.U8(5 + p));
            }
            s.controls = r.U8(5 + size_t(pins));
            selectors_[id] = s;
        } else if (e.kind == Kind::Feature) {
            FeatureState f;
            const size_t length = r.Length();
            // UAC2 has a 6-byte fixed part around 4-byte entries; length 14 gives (14 - 6) / 4 = 2
            // entries, the master channel and one more.
            if (uac2_) {
                // bmaControls (4 bytes a channel) from byte 5, then iFeature.
                const size_t count = length >= 6 ? (length - 6) / 4 : 0;
                for (size_t c = 0; c < count; ++c) {
                    f.controls.push_back(r.U32(5 + 4 * c));
                }
            } else if (const uint8_t size = r.U8(5); size != 0 && length >= 7) {
                // UAC1 has bControlSize at byte 5, entries from byte 6 and one trailing iFeature
                // byte: length 10 with size 1 gives 3 entries. Entries wider than 4 bytes are cut
                // to 4.
                const size_t count = (length - 7) / size;
                for (size_t c = 0; c < count; ++c) {
                    f.controls.push_back(
                        Le(r.bytes.subspan(6 + c * size), std::min<size_t>(size, 4)));
                }
            }
            features_[id] = f;
        }
        // Entities of kind Other are stored too, so their ids still count as taken.
        entities_.emplace(id, std::move(e));
    }
}

void AudioClassModel::ReadEndpoints(const ConfigurationInfo& config) {
    for (const InterfaceInfo& i : config.interfaces) {
        if (!IsAudioClass(i.interfaceClass) ||
            i.interfaceSubClass != USB_AUDIO_SUBCLASS_AUDIOSTREAMING) {
            continue;
        }
        // The first format-type descriptor of the interface applies to all of its endpoints.
        const DescriptorRef* format = i.FindExtra(USB_AUDIO_CS_INTERFACE, USB_AUDIO_AS_FORMAT_TYPE);
        for (const EndpointInfo& e : i.endpoints) {
            // Only isochronous data endpoints are kept; feedback endpoints carry no rate control.
            if ((e.attributes & USB_ENDPOINT_TYPE_MASK) != USB_ENDPOINT_TYPE_ISOCHRONOUS ||
                (e.attributes & USB_ENDPOINT_USAGE_MASK) == USB_ENDPOINT_USAGE_FEEDBACK) {
                continue;
            }
            EndpointAlternate a{.interfaceNumber = i.number, .alternate = i.alternate};
            for (const DescriptorRef& d : e.extra) {
                // bmAttributes at byte 3 holds the sampling-frequency and pitch control bits that
                // EndpointRequest checks.
                if (d.Type() == USB_AUDIO_CS_ENDPOINT && d.Subtype() == USB_AUDIO_EP_GENERAL) {
                    a.attributes = d.U8(3);
                    break;
                }
            }
            if (format != nullptr && format->Length() >= 8) {
                // bSamFreqType at byte 7: 0 means continuous, with the lower and upper bounds at 8
                // and 11; otherwise it counts 3-byte discrete rates. The loop stops at the
                // descriptor's length.
                const uint8_t count = format->U8(7);
                a.continuous = count == 0;
                const size_t listed = a.continuous ? 2 : count;
                for (size_t k = 0; k < listed && 8 + 3 * (k + 1) <= format->Length(); ++k) {
                    a.rates.push_back(format->U24(8 + 3 * k));
                }
            }
            // One entry per alternate that uses this endpoint address, in interface order.
            endpoints_[e.address].push_back(std::move(a));
        }
    }
}

void AudioClassModel::AddClock(uint8_t id, const ClockBehaviour* behaviour,
                               std::vector<RateRange> fallback) {
    Clock c;
    if (behaviour != nullptr) {
        c.behaviour = *behaviour;
    } else {
        c.behaviour.id = id;
        c.behaviour.ranges = std::move(fallback);
        // With no ranges, or when 48 kHz is accepted, the clock starts at 48000; otherwise it
        // starts at the first range's minimum, so {44100} starts at 44100.
        const bool has48k = c.behaviour.ranges.empty() || c.behaviour.Accepts(48000);
        c.behaviour.initialRate = has48k ? 48000 : c.behaviour.ranges.front().min;
    }
    c.clock.id = id;
    c.clock.rate = c.behaviour.initialRate;
    // Default bmControls: frequency programmable (bits 0-1) and validity read-only (bits 2-3); a
    // Clock Source descriptor's own byte 5 replaces them.
    c.controls = USB_AUDIO2_CLOCK_FREQUENCY_CONTROL(USB_AUDIO2_CONTROL_PROGRAMMABLE) |
                 USB_AUDIO2_CLOCK_VALIDITY_CONTROL(USB_AUDIO2_CONTROL_READ_ONLY);
    if (const Entity* e = FindEntity(id); e != nullptr && e->kind == Kind::ClockSource) {
        c.controls = e->Ref().U8(5);
    }
    clocks_[id] = std::move(c);
}

const AudioClassModel::Entity* AudioClassModel::FindEntity(uint8_t id) const {
    auto it = entities_.find(id);
    return it == entities_.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------------------------
// Requests

std::optional<AudioClassModel::Attribute> AudioClassModel::Decode(const SetupPacket& setup) const {
    // UAC2 codes carry no direction; setup.In() tells GET from SET.
    if (uac2_) {
        switch (setup.request) {
        case USB_AUDIO2_CUR:
            return Attribute::Cur;
        case USB_AUDIO2_RANGE:
            return Attribute::Range;
        default:
            return std::nullopt; // MEM is not modelled
        }
    }
    // UAC1 request codes carry the direction in bit 7; it must agree with bmRequestType.
    if (((setup.request & 0x80) != 0) != setup.In()) {
        return std::nullopt;
    }
    switch (setup.request & 0x7F) {
    case USB_AUDIO1_SET_CUR:
        return Attribute::Cur;
    case USB_AUDIO1_SET_MIN:
        return Attribute::Min;
    case USB_AUDIO1_SET_MAX:
        return Attribute::Max;
    case USB_AUDIO1_SET_RES:
        return Attribute::Res;
    default:
        return std::nullopt;
    }
}

std::optional<ControlResult> AudioClassModel::Handle(const SetupPacket& setup,
                                                     std::span<const uint8_t> out, VirtualTime now,
                                                     const std::map<uint8_t, uint8_t>& alternates) {
    // nullopt means the model does not answer the request; a Stall result answers it by stalling.
    if (setup.Type() != USB_REQUEST_TYPE_CLASS || !hasControl_) {
        return std::nullopt;
    }
    const std::optional<Attribute> a = Decode(setup);
    if (setup.Recipient() == USB_REQUEST_RECIPIENT_ENDPOINT) {
        if (uac2_) {
            return std::nullopt; // no UAC2 endpoint control is modelled
        }
        return a ? EndpointRequest(setup, *a, out, now, alternates) : ControlResult::Stall();
    }
    if (setup.Recipient() != USB_REQUEST_RECIPIENT_INTERFACE ||
        uint8_t(setup.index) != controlInterface_) {
        return std::nullopt;
    }
    // wIndex holds the entity id in its high byte and the interface number in its low byte.
    const uint8_t id = uint8_t(setup.index >> 8);
    const Entity* e = FindEntity(id);
    if (!a || e == nullptr) {
        return ControlResult::Stall(); // id 0 (interface controls) included
    }
    switch (e->kind) {
    case Kind::ClockSource:
        // The constructor creates a clock for every UAC2 Clock Source, a selector state for every
        // Clock Selector and a feature state for every Feature Unit, so these at() lookups find
        // their entries.
        return ClockSourceRequest(clocks_.at(id), setup, *a, out, now);
    case Kind::ClockSelector:
        return ClockSelectorRequest(selectors_.at(id), setup, *a, out, now);
    case Kind::ClockMultiplier:
        return ClockMultiplierRequest(*e, setup, *a);
    case Kind::InputTerminal:
    case Kind::OutputTerminal:
        return TerminalRequest(*e, setup, *a);
    case Kind::Feature:
        return FeatureRequest(features_.at(id), setup, *a, out);
    default:
        return ControlResult::Stall();
    }
}

bool AudioClassModel::Valid(const Clock& c, VirtualTime now) const {
    // A clock reads invalid for validDelay_ after changedAt, and a negative changedAt never counts
    // as settling. With a 10 ms delay, a query 5 ms after a change reads 0.
    const bool settling = c.clock.changedAt >= 0 && now < c.clock.changedAt + validDelay_;
    return c.behaviour.valid && !settling;
}

ControlResult AudioClassModel::ClockSourceRequest(Clock& c, const SetupPacket& setup, Attribute a,
                                                  std::span<const uint8_t> out, VirtualTime now) {
    const uint8_t selector = uint8_t(setup.value >> 8);
    // Two bits per control: bit 0 means readable, and the value 3 (programmable) also allows
    // writes.
    const uint8_t frequency = c.controls & 3, validity = (c.controls >> 2) & 3;
    if (uint8_t(setup.value) != 0) {
        return ControlResult::Stall(); // clocks have no channels
    }
    if (selector == USB_AUDIO2_CS_SAM_FREQ_CONTROL && (frequency & 1) != 0) {
        if (setup.In() && a == Attribute::Cur) {
            return ControlResult::Ok(LeBytes(c.clock.rate, 4));
        }
        if (setup.In() && a == Attribute::Range) {
            // wNumSubRanges, then {dMIN, dMAX, dRES} per subrange; the host reads as much as
            // its wLength asks.
            Bytes r;
            r.reserve(2 + 12 * c.behaviour.ranges.size());
            // The 2-byte count is capped at 0xFFFF while every range is still written; two ranges
            // give 2 + 24 = 26 bytes.
            PutLe(r, uint32_t(std::min<size_t>(c.behaviour.ranges.size(), 0xFFFF)), 2);
            for (const RateRange& range : c.behaviour.ranges) {
                PutLe(r, range.min, 4);
                PutLe(r, range.max, 4);
                PutLe(r, range.resolution, 4);
            }
            return ControlResult::Ok(std::move(r));
        }
        if (!setup.In() && a == Attribute::Cur && frequency == USB_AUDIO2_CONTROL_PROGRAMMABLE) {
            const uint32_t rate = Le(out, 4);
            // Needs exactly 4 bytes and a rate the behaviour takes. Writing the current rate
            // succeeds without a retune, so validity is not reset.
            if (out.size() != 4 || !c.behaviour.Takes(rate)) {
                return ControlResult::Stall();
            }
            if (rate != c.clock.rate) {
                c.clock.Retune(rate, now);
            }
            return ControlResult::Ok();
        }
    }
    if (selector == USB_AUDIO2_CS_CLOCK_VALID_CONTROL && (validity & 1) != 0 && setup.In() &&
        a == Attribute::Cur) {
        return ControlResult::Ok({uint8_t(Valid(c, now) ? 1 : 0)});
    }
    return ControlResult::Stall();
}

ControlResult AudioClassModel::ClockSelectorRequest(ClockSelectorState& s, const SetupPacket& setup,
                                                    Attribute a, std::span<const uint8_t> out,
                                                    VirtualTime now) {
    const uint8_t access = s.controls & 3;
    if (uint8_t(setup.value >> 8) != USB_AUDIO2_CX_CLOCK_SELECTOR_CONTROL ||
        uint8_t(setup.value) != 0 || a != Attribute::Cur || (access & 1) == 0) {
        return ControlResult::Stall();
    }
    if (setup.In()) {
        return ControlResult::Ok({s.current});
    }
    // Pins are numbered from 1; 0 or a pin past the inputs stalls.
    if (access != USB_AUDIO2_CONTROL_PROGRAMMABLE || out.size() != 1 || out[0] == 0 ||
        out[0] > s.inputs.size()) {
        return ControlResult::Stall();
    }
    // Selecting the pin already in force does not restart the settling window.
    if (out[0] != s.current) {
        s.current = out[0];
        // The newly selected clock has to lock before it is valid again.
        if (Clock* c = Resolve(s.inputs[s.current - 1], 0)) {
            c->clock.changedAt = now;
        }
    }
    return ControlResult::Ok();
}

ControlResult AudioClassModel::ClockMultiplierRequest(const Entity& e, const SetupPacket& setup,
                                                      Attribute a) {
    // Numerator and denominator are read-only by definition; the model multiplies by one.
    const uint8_t selector = uint8_t(setup.value >> 8);
    const uint8_t controls = e.Ref().U8(5);
    // Numerator access sits in bits 0-1 and denominator access in bits 2-3; any other selector has
    // access 0 and stalls.
    const uint8_t access = selector == USB_AUDIO2_CM_NUMERATOR_CONTROL     ? (controls & 3)
                           : selector == USB_AUDIO2_CM_DENOMINATOR_CONTROL ? ((controls >> 2) & 3)
                                                                           : 0;
    if (!setup.In() || a != Attribute::Cur || (access & 1) == 0 || uint8_t(setup.value) != 0) {
        return ControlResult::Stall();
    }
    // 1 as a 2-byte value, for either selector.
    return ControlResult::Ok(LeBytes(1, 2));
}

ControlResult AudioClassModel::TerminalRequest(const Entity& e, const SetupPacket& setup,
                                               Attribute a) {
    if (!uac2_ || uint8_t(setup.value >> 8) != USB_AUDIO2_TE_CONNECTOR_CONTROL ||
        uint8_t(setup.value) != 0 || !setup.In() || a != Attribute::Cur) {
        return ControlResult::Stall();
    }
    const DescriptorRef d = e.Ref();
    // bmControls is at byte 14 of an input terminal and byte 9 of an output terminal; the
    // connector control is bits 2-3, and bit 2 means readable.
    const uint16_t controls = e.kind == Kind::InputTerminal ? d.U16(14) : d.U16(9);
    if (((controls >> 2) & 1) == 0) {
        return ControlResult::Stall();
    }
    // The cluster of what is plugged in; nothing plugged in reads as no channels.
    auto it = connected_.find(d.U8(3));
    // A terminal that SetConnected never named reads as connected.
    const bool connected = it == connected_.end() || it->second;
    const Cluster c = connected ? ClusterOf(d.U8(3), 0) : Cluster{0, 0, 0};
    Bytes r;
    // Six bytes: channel count, a 4-byte channel config, then the channel-names string index.
    PutLe(r, c.channels, 1);
    PutLe(r, c.config, 4);
    PutLe(r, c.names, 1);
    return ControlResult::Ok(std::move(r));
}

// Gives each selector its size in bytes, signedness, whether it has ranges, and those ranges. Size
// 0 makes the control stall, and unranged controls act as booleans. Delay takes 4 bytes in UAC2
// and 2 in UAC1.
AudioClassModel::ControlLayout AudioClassModel::LayoutOf(uint8_t selector) const {
    const std::vector<VolumeRange> tone{{-128, 127, 1}}; // 1/4 dB steps, one byte
    switch (selector) {
    case USB_AUDIO_FU_MUTE_CONTROL:
    case USB_AUDIO_FU_AUTOMATIC_GAIN_CONTROL:
    case USB_AUDIO_FU_BASS_BOOST_CONTROL:
    case USB_AUDIO_FU_LOUDNESS_CONTROL:
        return {1, false, false, {}};
    case USB_AUDIO_FU_VOLUME_CONTROL:
        return {2, true, true, volume_};
    case USB_AUDIO_FU_BASS_CONTROL:
    case USB_AUDIO_FU_MID_CONTROL:
    case USB_AUDIO_FU_TREBLE_CONTROL:
        return {1, true, true, tone};
    case USB_AUDIO_FU_DELAY_CONTROL: // 1/64 ms
        return {uint8_t(uac2_ ? 4 : 2), true, false, {{0, int16_t(0x7FFF), 1}}};
    case USB_AUDIO2_FU_INPUT_GAIN_CONTROL:
        return uac2_ ? ControlLayout{2, true, true, {{0, 60 * 256, 256}}} : ControlLayout{};
    case USB_AUDIO2_FU_INPUT_GAIN_PAD_CONTROL:
        return uac2_ ? ControlLayout{2, true, true, {{-20 * 256, 0, 20 * 256}}} : ControlLayout{};
    case USB_AUDIO2_FU_PHASE_INVERTER_CONTROL:
    case USB_AUDIO2_FU_UNDERFLOW_CONTROL:
    case USB_AUDIO2_FU_OVERFLOW_CONTROL:
        return uac2_ ? ControlLayout{1, false, false, {}} : ControlLayout{};
    default:
        return {}; // graphic equalizer and anything unknown
    }
}

// Two access bits as UAC2 has them (bit 0 readable, both programmable); a UAC1 control is
// either absent or both.
uint32_t AudioClassModel::FeatureAccess(const FeatureState& f, uint8_t selector,
                                        uint8_t channel) const {
    // Channel 0 is the first entry of bmaControls, and selectors run from 1 to 16. In UAC2, volume
    // (selector 2) reads bits 2-3, so 0b1100 gives 3 (programmable). In UAC1, bit selector - 1 set
    // gives 3.
    if (channel >= f.controls.size() || selector == 0 || selector > 16) {
        return 0;
    }
    const uint32_t bits = f.controls[channel];
    if (uac2_) {
        return (bits >> (2 * (selector - 1))) & 3;
    }
    return ((bits >> (selector - 1)) & 1) != 0 ? 3 : 0;
}

namespace {

// Callers pass non-empty ranges: volume_ is filled in the constructor, and the other ranged
// layouts list at least one range.
int32_t Lowest(const std::vector<VolumeRange>& ranges) {
    int32_t v = ranges.front().min;
    for (const VolumeRange& r : ranges) {
        v = std::min<int32_t>(v, r.min);
    }
    return v;
}

int32_t Highest(const std::vector<VolumeRange>& ranges) {
    int32_t v = ranges.front().max;
    for (const VolumeRange& r : ranges) {
        v = std::max<int32_t>(v, r.max);
    }
    return v;
}

} // namespace

// Unranged values become 0 or 1, and volume's silence value passes through. Everything else is
// clamped to the lowest and highest bounds over all ranges, ignoring gaps and resolution, so a
// tone write of -200 becomes -128.
int32_t AudioClassModel::Clamp(const ControlLayout& layout, uint8_t selector, int32_t v) const {
    if (!layout.ranged) {
        return v != 0 ? 1 : 0;
    }
    if (selector == USB_AUDIO_FU_VOLUME_CONTROL && v == kSilence) {
        return v;
    }
    return std::clamp(v, Lowest(layout.ranges), Highest(layout.ranges));
}

int32_t AudioClassModel::CurrentValue(const FeatureState& f, uint8_t selector,
                                      uint8_t channel) const {
    // A value never written starts at initialVolume_ for volume and 0 for the rest, both clamped
    // to the layout.
    auto it = f.values.find({selector, channel});
    if (it != f.values.end()) {
        return it->second;
    }
    return Clamp(LayoutOf(selector), selector,
                 selector == USB_AUDIO_FU_VOLUME_CONTROL ? initialVolume_ : 0);
}

ControlResult AudioClassModel::FeatureRequest(FeatureState& f, const SetupPacket& setup,
                                              Attribute a, std::span<const uint8_t> out) {
    const uint8_t selector = uint8_t(setup.value >> 8), channel = uint8_t(setup.value);
    const ControlLayout layout = LayoutOf(selector);
    const uint32_t access = FeatureAccess(f, selector, channel);
    // The readable bit is required even for writes.
    if (layout.size == 0 || (access & 1) == 0) {
        return ControlResult::Stall();
    }
    if (setup.In()) {
        switch (a) {
        case Attribute::Cur:
            // The value is cut to the control's size, so -256 in 2 bytes is 00 FF.
            return ControlResult::Ok(
                LeBytes(uint32_t(CurrentValue(f, selector, channel)), layout.size));
        case Attribute::Range: {
            if (!layout.ranged) {
                break;
            }
            // wNumSubRanges, then {MIN, MAX, RES} of the control's own size per subrange.
            Bytes r;
            PutLe(r, uint32_t(layout.ranges.size()), 2);
            for (const VolumeRange& range : layout.ranges) {
                PutLe(r, uint32_t(int32_t(range.min)), layout.size);
                PutLe(r, uint32_t(int32_t(range.max)), layout.size);
                PutLe(r, range.resolution, layout.size);
            }
            return ControlResult::Ok(std::move(r));
        }
        case Attribute::Min:
        case Attribute::Max:
        case Attribute::Res: {
            if (!layout.ranged) {
                break;
            }
            // MIN and MAX are taken over all ranges, and RES comes from the first range.
            const uint32_t v = a == Attribute::Min   ? uint32_t(Lowest(layout.ranges))
                               : a == Attribute::Max ? uint32_t(Highest(layout.ranges))
                                                     : layout.ranges.front().resolution;
            return ControlResult::Ok(LeBytes(v, layout.size));
        }
        }
        return ControlResult::Stall();
    }
    // Only a CUR write, on a programmable control, with exactly the control's size is accepted.
    if (a != Attribute::Cur || access != USB_AUDIO2_CONTROL_PROGRAMMABLE ||
        out.size() != layout.size) {
        return ControlResult::Stall();
    }
    const uint32_t raw = Le(out, layout.size);
    // Signed controls are sign-extended before clamping, so a 2-byte volume write of 0x8000
    // becomes -32768, the silence value, and is kept.
    f.values[{selector, channel}] =
        Clamp(layout, selector, layout.isSigned ? SignExtend(raw, layout.size) : int32_t(raw));
    return ControlResult::Ok();
}

ControlResult AudioClassModel::EndpointRequest(const SetupPacket& setup, Attribute a,
                                               std::span<const uint8_t> out, VirtualTime now,
                                               const std::map<uint8_t, uint8_t>& alternates) {
    // In UAC1, wIndex carries the endpoint address in its low byte.
    const uint8_t endpoint = uint8_t(setup.index);
    auto found = endpoints_.find(endpoint);
    if (found == endpoints_.end() || a != Attribute::Cur || uint8_t(setup.value) != 0) {
        return ControlResult::Stall();
    }
    // The alternate in force says what the endpoint offers; before one with the endpoint is
    // selected, its first alternate does.
    const EndpointAlternate* alt = &found->second.front();
    // alternates maps each interface number to its selected alternate; if several entries match,
    // the last one wins.
    for (const EndpointAlternate& candidate : found->second) {
        auto it = alternates.find(candidate.interfaceNumber);
        if (it != alternates.end() && it->second == candidate.alternate) {
            alt = &candidate;
        }
    }
    const uint8_t selector = uint8_t(setup.value >> 8);
    if (selector == USB_AUDIO1_EP_SAMPLING_FREQ_CONTROL) {
        const bool control = (alt->attributes & USB_AUDIO1_EP_SAMPLING_FREQUENCY) != 0;
        // In UAC1 the constructor adds a clock for every key of endpoints_, so this lookup finds
        // it.
        Clock& c = clocks_.at(endpoint);
        if (setup.In()) {
            if (!control && !rateReadableWithoutControl_) {
                return ControlResult::Stall();
            }
            // UAC1 sampling rates are 3 bytes.
            return ControlResult::Ok(LeBytes(c.clock.rate, 3));
        }
        const uint32_t rate = Le(out, 3);
        bool listed = false;
        if (alt->continuous) {
            listed = alt->rates.size() == 2 && rate >= alt->rates[0] && rate <= alt->rates[1];
        } else {
            listed = std::find(alt->rates.begin(), alt->rates.end(), rate) != alt->rates.end();
        }
        // A write needs the endpoint's control bit, exactly 3 bytes, a rate the alternate lists
        // (or lies within its continuous bounds), and a rate the behaviour takes.
        if (!control || out.size() != 3 || !listed || !c.behaviour.Takes(rate)) {
            return ControlResult::Stall();
        }
        if (rate != c.clock.rate) {
            c.clock.Retune(rate, now);
        }
        return ControlResult::Ok();
    }
    if (selector == USB_AUDIO1_EP_PITCH_CONTROL && (alt->attributes & USB_AUDIO1_EP_PITCH) != 0) {
        if (setup.In()) {
            return ControlResult::Ok({pitch_[endpoint]});
        }
        if (out.size() != 1) {
            return ControlResult::Stall();
        }
        // Pitch is stored as 0 or 1; any nonzero byte turns it on.
        pitch_[endpoint] = out[0] != 0 ? 1 : 0;
        return ControlResult::Ok();
    }
    return ControlResult::Stall();
}

// ---------------------------------------------------------------------------------------------
// Clocks and clusters

uint8_t AudioClassModel::ClockRoute(const InterfaceInfo& alt, uint8_t dataEndpoint) const {
    // UAC1 clocks are keyed by endpoint address, so the endpoint itself is the route. In UAC2,
    // bTerminalLink at byte 3 names a terminal whose clock source id is at byte 7 (input) or 8
    // (output); anything else falls back to the first clock.
    if (!uac2_) {
        return dataEndpoint;
    }
    if (const DescriptorRef* g = alt.FindExtra(USB_AUDIO_CS_INTERFACE, USB_AUDIO_AS_GENERAL)) {
        if (const Entity* t = FindEntity(g->U8(3))) {
            if (t->kind == Kind::InputTerminal) {
                return t->Ref().U8(7);
            }
            if (t->kind == Kind::OutputTerminal) {
                return t->Ref().U8(8);
            }
        }
    }
    return clocks_.begin()->first;
}

// Follows a selector's current pin, or a multiplier's source at byte 4, until it reaches a clock.
// A depth past 8 gives null, and an unselected pin also gives null.
AudioClassModel::Clock* AudioClassModel::Resolve(uint8_t id, int depth) {
    if (depth > 8) {
        return nullptr; // a loop of selectors and multipliers
    }
    if (auto s = selectors_.find(id); s != selectors_.end()) {
        const ClockSelectorState& sel = s->second;
        if (sel.current == 0 || sel.current > sel.inputs.size()) {
            return nullptr;
        }
        return Resolve(sel.inputs[sel.current - 1], depth + 1);
    }
    if (const Entity* e = FindEntity(id); e != nullptr && e->kind == Kind::ClockMultiplier) {
        return Resolve(e->Ref().U8(4), depth + 1);
    }
    auto c = clocks_.find(id);
    return c == clocks_.end() ? nullptr : &c->second;
}

// A route that resolves to no clock falls back to the first clock, which the constructor makes
// sure exists.
SampleClock& AudioClassModel::ClockFor(uint8_t route) {
    Clock* c = uac2_ ? Resolve(route, 0) : nullptr;
    if (!uac2_) {
        auto it = clocks_.find(route);
        c = it == clocks_.end() ? nullptr : &it->second;
    }
    return c != nullptr ? c->clock : clocks_.begin()->second.clock;
}

SampleClock* AudioClassModel::FindClock(uint8_t id) {
    auto it = clocks_.find(id);
    return it == clocks_.end() ? nullptr : &it->second.clock;
}

const SampleClock* AudioClassModel::FindClock(uint8_t id) const {
    auto it = clocks_.find(id);
    return it == clocks_.end() ? nullptr : &it->second.clock;
}

// Each clock is rebased at `now` before its ppm changes.
void AudioClassModel::SetPpm(double ppm, VirtualTime now) {
    for (auto& [id, c] : clocks_) {
        c.clock.SetPpm(ppm, now);
    }
}

void AudioClassModel::SetConnected(uint8_t terminal, bool connected) {
    connected_[terminal] = connected;
}

// Applies the same size and readable checks as a GET CUR, without going through a request.
std::optional<int32_t> AudioClassModel::FeatureValue(uint8_t unit, uint8_t selector,
                                                     uint8_t channel) const {
    auto f = features_.find(unit);
    if (f == features_.end() || LayoutOf(selector).size == 0 ||
        (FeatureAccess(f->second, selector, channel) & 1) == 0) {
        return std::nullopt;
    }
    return CurrentValue(f->second, selector, channel);
}

// Returns the 1-based pin in force, which stays 0 until a pin has been written.
std::optional<uint8_t> AudioClassModel::SelectorInput(uint8_t selector) const {
    auto it = selectors_.find(selector);
    if (it == selectors_.end()) {
        return std::nullopt;
    }
    return it->second.current;
}

// Follows source ids until it reaches an input terminal or a unit that states its own cluster;
// depth 16 stops loops. In UAC2 an input terminal holds bNrChannels at 8, a 4-byte config at 9 and
// names at 13; in UAC1 they are at 7, 8 (2 bytes) and 10.
AudioClassModel::Cluster AudioClassModel::ClusterOf(uint8_t id, int depth) const {
    const Entity* e = FindEntity(id);
    if (e == nullptr || depth > 16) {
        return {};
    }
    const DescriptorRef d = e->Ref();
    switch (e->kind) {
    case Kind::InputTerminal:
        return uac2_ ? Cluster{d.U8(8), d.U32(9), d.U8(13)} : Cluster{d.U8(7), d.U16(8), d.U8(10)};
    case Kind::OutputTerminal:
        return ClusterOf(d.U8(7), depth + 1);
    case Kind::Feature:
        return ClusterOf(d.U8(4), depth + 1);
    case Kind::Selector:
        return ClusterOf(d.U8(5), depth + 1);
    case Kind::Effect:
        return ClusterOf(d.U8(6), depth + 1);
    case Kind::Mixer: {
        // p is the number of input pins, so the cluster fields start right after the p source ids.
        const size_t p = d.U8(4);
        return uac2_ ? Cluster{d.U8(5 + p), d.U32(6 + p), d.U8(10 + p)}
                     : Cluster{d.U8(5 + p), d.U16(6 + p), d.U8(8 + p)};
    }
    case Kind::Processing:
    case Kind::Extension: {
        // bNrInPins is at byte 6 here, and the cluster follows the source ids.
        const size_t p = d.U8(6);
        return uac2_ ? Cluster{d.U8(7 + p), d.U32(8 + p), d.U8(12 + p)}
                     : Cluster{d.U8(7 + p), d.U16(8 + p), d.U8(10 + p)};
    }
    default:
        return {};
    }
}

} // namespace sim::usb
