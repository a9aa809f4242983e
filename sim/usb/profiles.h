// Named built-in virtual USB audio devices: their descriptors, strings and the behaviour the
// device model gives them. Tests and vlorsim pick a device by name.
#pragma once

#include "sim/core/clock.h"
#include "sim/usb/descriptor_builder.h"
#include "sim/usb/descriptor_file.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::usb {

// One sample clock of the device. UAC2: a clock source, by its clock ID. UAC1 has no clock
// entities; there the clock is set through an endpoint's sampling-frequency control and id is
// that data endpoint's address.
struct ClockBehaviour {
    uint8_t id = 0;
    std::vector<RateRange> ranges{}; // answered to RANGE requests, in this order
    uint32_t initialRate = 48000;
    // Listed in the ranges but refused when set (the clock cannot lock to them): SET CUR stalls.
    std::vector<uint32_t> refusedRates{};
    bool valid = true; // false: CLOCK_VALID always reads 0 (an external clock without a signal)

    // A discrete entry (min == max) takes its one rate; a range with a resolution takes the
    // steps from min; a range without one (UAC1 continuous) takes every rate inside it.
    bool Accepts(uint32_t rate) const;
    // Whether a SET CUR of the rate succeeds: accepted (an empty list takes any rate) and not
    // refused.
    bool Takes(uint32_t rate) const;
};

// A feature unit's volume range in 1/256 dB, one UAC2 RANGE subrange.
struct VolumeRange {
    int16_t min = -96 * 256;
    int16_t max = 0;
    uint16_t resolution = 256;
};

struct DeviceBehaviour {
    std::vector<ClockBehaviour> clocks{};
    VirtualTime clockValidDelay = 0; // CLOCK_VALID reads 0 this long after a rate change
    std::vector<uint8_t> vendorModeInterfaces{}; // accept the vendor mode request; others stall it
    bool loopback = false;                       // OUT audio comes back on the IN stream
    double ppm = 0.0;                            // sample clock offset from the bus clock

    // Every feature unit's volume control, on every channel: the subranges RANGE answers (UAC1
    // MIN and MAX span them all, RES is the first one's) and the value it starts at.
    std::vector<VolumeRange> volume{VolumeRange{}};
    int16_t initialVolume = 0;
    // Terminals whose connector control reports nothing plugged in (UAC2).
    std::vector<uint8_t> unpluggedTerminals{};
    // UAC1: GET_CUR of the endpoint sampling frequency is answered even where EP_GENERAL has no
    // sampling-frequency control, as some devices do; SET_CUR still stalls there.
    bool rateReadableWithoutControl = false;
    // Every OUT packet is {32-bit little-endian byte count n, n bytes of audio}.
    bool lengthPrefixedOut = false;

    const ClockBehaviour* FindClock(uint8_t id) const;
    bool AcceptsVendorMode(uint8_t interfaceNumber) const;
};

struct DeviceProfile {
    std::string name{};
    std::string description{};
    Speed speed = Speed::High;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    DescriptorSet descriptors{}; // device descriptor and complete configuration descriptor
    StringTable strings{};
    DeviceBehaviour behaviour{};
};

struct ProfileSummary {
    std::string name{};
    std::string description{};
};

// Each call builds a fresh copy, so a test may change its profile freely.
std::optional<DeviceProfile> FindProfile(std::string_view name);
std::vector<ProfileSummary> ListProfiles();

// A device for descriptors from elsewhere (a file). IDs come from the device descriptor, the
// strings it names get placeholder texts, the clocks are read from the audio function (UAC1
// rates from the format descriptors; every UAC2 clock source 44100 to 192000 Hz).
DeviceProfile ProfileFromDescriptors(std::string name, DescriptorSet descriptors, Speed speed);

} // namespace sim::usb
