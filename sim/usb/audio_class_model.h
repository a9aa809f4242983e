// The USB Audio Class side of a virtual device: the entities its AudioControl descriptors declare
// (clock sources, selectors and multipliers, terminals, units), the values of their controls, the
// UAC1 endpoint controls, and the answers to UAC1 and UAC2 class requests as real devices give
// them. Everything is read from the configuration descriptor, so a device loaded from bytes gets
// the same semantics as a built-in one; the profile's behaviour adds what descriptors cannot say
// (rates, refusals, validity delay, volume ranges, unplugged jacks).
#pragma once

#include "sim/core/clock.h"
#include "sim/usb/control_transfer.h"
#include "sim/usb/descriptor_walk.h"
#include "sim/usb/profiles.h"

#include <map>
#include <optional>
#include <span>
#include <vector>

namespace sim::usb {

// A device sample clock: counts samples at the rate in force since its last change, offset from
// the bus clock by ppm.
struct SampleClock {
    uint8_t id = 0;
    uint32_t rate = 48000;
    double ppm = 0.0;
    VirtualTime epoch = 0;      // where the current rate (and offset) took over
    uint64_t base = 0;          // samples counted before the epoch
    VirtualTime changedAt = -1; // last rate change or relock, for the validity delay

    uint64_t SamplesAt(VirtualTime t) const;
    uint64_t FramesIn(VirtualTime duration) const; // at the nominal rate
    void Retune(uint32_t newRate, VirtualTime now);
    void SetPpm(double newPpm, VirtualTime now);
};

class AudioClassModel {
  public:
    AudioClassModel(const ConfigurationInfo& config, const DeviceBehaviour& behaviour);

    bool HasAudioControl() const { return hasControl_; }
    bool IsAudioClass2() const { return uac2_; }
    uint8_t ControlInterface() const { return controlInterface_; }

    // A class request. nullopt when it is not addressed to this audio function (another
    // interface, the device); a stall when it is but the device refuses it. `alternates` holds
    // the alternate setting each interface is at.
    std::optional<ControlResult> Handle(const SetupPacket& setup, std::span<const uint8_t> out,
                                        VirtualTime now,
                                        const std::map<uint8_t, uint8_t>& alternates);

    // What a stream's clock is found by: UAC2 the clock entity its terminal names (a selector
    // is followed at every lookup, so the stream moves with the selection), UAC1 the data
    // endpoint.
    uint8_t ClockRoute(const InterfaceInfo& alt, uint8_t dataEndpoint) const;
    SampleClock& ClockFor(uint8_t route);
    // By clock source ID (UAC2) or data endpoint address (UAC1).
    SampleClock* FindClock(uint8_t id);
    const SampleClock* FindClock(uint8_t id) const;
    void SetPpm(double ppm, VirtualTime now);

    // Plugs or unplugs the jack behind a terminal's connector control.
    void SetConnected(uint8_t terminal, bool connected);
    // Current control values, for tests: a feature unit control (1/256 dB for volume), the input
    // a clock selector is on.
    std::optional<int32_t> FeatureValue(uint8_t unit, uint8_t selector, uint8_t channel) const;
    std::optional<uint8_t> SelectorInput(uint8_t selector) const;

  private:
    enum class Kind : uint8_t {
        InputTerminal,
        OutputTerminal,
        Mixer,
        Selector,
        Feature,
        Effect,
        Processing,
        Extension,
        ClockSource,
        ClockSelector,
        ClockMultiplier,
        Other,
    };
    struct Entity {
        Kind kind = Kind::Other;
        Bytes bytes{};
        DescriptorRef Ref() const { return {0, bytes}; }
    };
    struct Clock {
        SampleClock clock{};
        ClockBehaviour behaviour{};
        uint8_t controls = 0; // UAC2 clock source bmControls
    };
    struct ClockSelectorState {
        std::vector<uint8_t> inputs{};
        uint8_t controls = 0;
        uint8_t current = 1;
    };
    struct FeatureState {
        std::vector<uint32_t> controls{};                        // per channel, master first
        std::map<std::pair<uint8_t, uint8_t>, int32_t> values{}; // (selector, channel)
    };
    // One alternate setting that carries a UAC1 data endpoint.
    struct EndpointAlternate {
        uint8_t interfaceNumber = 0;
        uint8_t alternate = 0;
        uint8_t attributes = 0; // EP_GENERAL bmAttributes
        bool continuous = false;
        std::vector<uint32_t> rates{}; // discrete, or {lower, upper}
    };
    struct Cluster {
        uint8_t channels = 2;
        uint32_t config = 0x3;
        uint8_t names = 0;
    };
    // The parameter block of one feature unit control.
    struct ControlLayout {
        uint8_t size = 0; // 0: not modelled (the request stalls)
        bool ranged = false;
        bool isSigned = false;
        std::vector<VolumeRange> ranges{};
    };
    enum class Attribute : uint8_t { Cur, Range, Min, Max, Res };

    void ReadEntities(const InterfaceInfo& control);
    void ReadEndpoints(const ConfigurationInfo& config);
    void AddClock(uint8_t id, const ClockBehaviour* behaviour, std::vector<RateRange> fallback);
    const Entity* FindEntity(uint8_t id) const;
    std::optional<Attribute> Decode(const SetupPacket& setup) const;

    ControlResult ClockSourceRequest(Clock& c, const SetupPacket& setup, Attribute a,
                                     std::span<const uint8_t> out, VirtualTime now);
    ControlResult ClockSelectorRequest(ClockSelectorState& s, const SetupPacket& setup, Attribute a,
                                       std::span<const uint8_t> out, VirtualTime now);
    ControlResult ClockMultiplierRequest(const Entity& e, const SetupPacket& setup, Attribute a);
    ControlResult TerminalRequest(const Entity& e, const SetupPacket& setup, Attribute a);
    ControlResult FeatureRequest(FeatureState& f, const SetupPacket& setup, Attribute a,
                                 std::span<const uint8_t> out);
    ControlResult EndpointRequest(const SetupPacket& setup, Attribute a,
                                  std::span<const uint8_t> out, VirtualTime now,
                                  const std::map<uint8_t, uint8_t>& alternates);

    ControlLayout LayoutOf(uint8_t selector) const;
    int32_t Clamp(const ControlLayout& layout, uint8_t selector, int32_t v) const;
    int32_t CurrentValue(const FeatureState& f, uint8_t selector, uint8_t channel) const;
    uint32_t FeatureAccess(const FeatureState& f, uint8_t selector, uint8_t channel) const;
    Clock* Resolve(uint8_t id, int depth);
    Cluster ClusterOf(uint8_t id, int depth) const;
    bool Valid(const Clock& c, VirtualTime now) const;

    bool hasControl_ = false;
    bool uac2_ = false;
    uint8_t controlInterface_ = 0;
    VirtualTime validDelay_ = 0;
    std::vector<VolumeRange> volume_{};
    int16_t initialVolume_ = 0;
    bool rateReadableWithoutControl_ = false;

    std::map<uint8_t, Entity> entities_;
    std::map<uint8_t, Clock> clocks_; // UAC2 by clock source ID, UAC1 by data endpoint
    std::map<uint8_t, ClockSelectorState> selectors_;
    std::map<uint8_t, FeatureState> features_;
    std::map<uint8_t, bool> connected_;                           // by terminal ID
    std::map<uint8_t, std::vector<EndpointAlternate>> endpoints_; // UAC1 data endpoints
    std::map<uint8_t, uint8_t> pitch_;                            // UAC1, by endpoint
};

} // namespace sim::usb
