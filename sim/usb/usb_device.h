// The behaviour of a virtual USB audio device on the wire: its descriptors and strings, the
// standard requests, the audio class requests (AudioClassModel) and the vendor mode request, a
// log of every control transfer, and the data its isochronous endpoints send and take (IN
// packets sized by the clock, an OUT FIFO, explicit feedback, a loopback path). Times are
// virtual; the host controller says when each packet is.
#pragma once

#include "sim/core/clock.h"
#include "sim/usb/audio_class_model.h"
#include "sim/usb/control_transfer.h"
#include "sim/usb/descriptor_walk.h"
#include "sim/usb/profiles.h"

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>

namespace sim::usb {

// A handler for class and vendor requests, consulted before the built-in ones; nullopt passes
// the request on. `out` holds the host's data of an OUT request.
using ControlHandler = std::function<std::optional<ControlResult>(
    const SetupPacket& setup, std::span<const uint8_t> out, VirtualTime now)>;

// Fills `frames` (whole audio frames of frameBytes each) for an IN stream that is not looped
// back; firstFrame counts the frames the stream has sent since it started.
using CaptureSource = std::function<void(uint8_t endpoint, uint64_t firstFrame,
                                         std::span<uint8_t> frames, size_t frameBytes)>;
// Sees the audio an OUT stream plays, as the device clock consumes it from the FIFO.
using PlaybackSink =
    std::function<void(uint8_t endpoint, std::span<const uint8_t> frames, size_t frameBytes)>;

struct StreamCounters {
    uint64_t packets = 0;
    uint64_t bytes = 0;
    uint64_t underrunEvents = 0; // OUT: times the FIFO ran dry while playing
    uint64_t underrunFrames = 0; // OUT: frames the clock wanted and the FIFO lacked
    uint64_t overrunEvents = 0;  // OUT: packets that did not fit into the FIFO
    uint64_t overrunFrames = 0;  // OUT: frames dropped for want of room
    uint64_t fifoFrames = 0;     // OUT: the FIFO's level after the last event
    uint64_t badPrefixes = 0;    // OUT, length-prefixed: non-empty packets whose count
                                 // disagrees with their size (what audio they hold is played)
};

struct DeviceModelOptions {
    VirtualTime fifoTarget = Milliseconds(2);    // OUT: playing starts at this level; feedback
                                                 // steers towards it
    VirtualTime fifoCapacity = Milliseconds(16); // OUT: frames beyond this are dropped
};

class UsbDevice {
  public:
    explicit UsbDevice(DeviceProfile profile, DeviceModelOptions options = {});
    UsbDevice(const UsbDevice&) = delete;
    UsbDevice& operator=(const UsbDevice&) = delete;

    const DeviceProfile& Profile() const { return profile_; }
    Speed BusSpeed() const { return profile_.speed; }
    bool IsAudioClass2() const { return audio_.IsAudioClass2(); }
    // The configuration as parsed; empty interfaces when the descriptors cannot be walked.
    const ConfigurationInfo& Configuration() const { return config_; }

    // A control transfer on the default pipe, standard requests included. An IN answer is cut
    // to wLength, as the device sends no more than the host asked for.
    ControlResult Control(const SetupPacket& setup, std::span<const uint8_t> out, VirtualTime now);
    void SetClassHandler(ControlHandler handler);

    // Every control transfer the device saw, in order, with its answer: what a bus analyser on
    // the device's cable would show. The controller adds the stalls a test injected there.
    std::vector<ControlRecord> ControlLog() const;
    std::vector<ControlRecord> ClassRequestLog() const; // class and vendor requests only
    void ClearControlLog();
    void RecordInjectedStall(const SetupPacket& setup, std::span<const uint8_t> out,
                             VirtualTime now);

    // Audio class state: the jack behind a terminal's connector control, a feature unit
    // control's value (1/256 dB for volume), the input a clock selector is on.
    void SetConnected(uint8_t terminal, bool connected);
    std::optional<int32_t> FeatureValue(uint8_t unit, uint8_t selector, uint8_t channel) const;
    std::optional<uint8_t> ClockSelectorInput(uint8_t selector) const;

    // The state the standard requests set.
    uint8_t CurrentConfiguration() const;
    int CurrentAlternate(uint8_t interfaceNumber) const; // -1 before configuration
    bool EndpointHalted(uint8_t endpoint) const;
    void SetEndpointHalted(uint8_t endpoint, bool halted);

    // One isochronous packet of the (micro)frame starting at `start` and lasting `period`. IN:
    // the bytes the device sends, written to `out` as far as it reaches (the count may exceed
    // out.size(); the host controller judges that). OUT: the host's bytes.
    size_t IsochIn(uint8_t endpoint, std::span<uint8_t> out, VirtualTime start, VirtualTime period);
    void IsochOut(uint8_t endpoint, std::span<const uint8_t> data, VirtualTime start,
                  VirtualTime period);

    // Bulk and interrupt endpoints: IN data waits in a queue until the host polls for it (on a
    // bus, queue it through DevicePort::QueueIn, which tells the controller); OUT data is kept
    // for the test to read.
    void QueueIn(uint8_t endpoint, Bytes data);
    bool HasIn(uint8_t endpoint) const;
    std::optional<Bytes> TakeIn(uint8_t endpoint);
    void BulkOut(uint8_t endpoint, std::span<const uint8_t> data);
    std::vector<Bytes> OutData(uint8_t endpoint) const;

    // Clocks: by UAC2 clock source ID, or for UAC1 by data endpoint address.
    uint32_t SampleRate(uint8_t clockId) const;
    // The rate a streaming endpoint runs at now (through the selectors in force).
    uint32_t StreamRate(uint8_t endpoint) const;
    // The sample clocks' offset from the bus clock, from `now` on.
    void SetPpm(double ppm, VirtualTime now);
    uint16_t InterfaceMode(uint8_t interfaceNumber) const; // from the vendor mode request

    StreamCounters Counters(uint8_t endpoint) const;
    // The feedback value the endpoint would report now, in samples per (micro)frame, 16.16.
    uint32_t FeedbackValue(uint8_t feedbackEndpoint, VirtualTime now);

    void SetCaptureSource(CaptureSource source);
    void SetPlaybackSink(PlaybackSink sink);

  private:
    struct Stream {
        uint8_t endpoint = 0;
        uint8_t interfaceNumber = 0;
        bool in = false;
        bool feedback = false;  // an explicit feedback endpoint
        uint8_t clockRoute = 0; // AudioClassModel::ClockRoute
        size_t frameBytes = 0;
        // IN
        uint64_t framesSent = 0;
        // OUT
        bool playing = false;
        bool dry = false; // an underrun is in progress
        VirtualTime consumedUntil = 0;
        std::deque<uint8_t> fifo{};
    };

    ControlResult Standard(const SetupPacket& setup, std::span<const uint8_t> out, VirtualTime now);
    std::optional<ControlResult> BuiltInClass(const SetupPacket& setup,
                                              std::span<const uint8_t> out, VirtualTime now);
    std::optional<ControlResult> Descriptor(const SetupPacket& setup) const;
    bool SelectAlternate(uint8_t interfaceNumber, uint8_t alternate, VirtualTime now);
    void StopStreams(uint8_t interfaceNumber);
    size_t FrameBytesOf(const InterfaceInfo& alt) const;
    SampleClock& ClockOf(const Stream& s);
    void AdvanceAll(VirtualTime t);
    void Advance(Stream& out, VirtualTime t);
    uint64_t FifoFrames(const Stream& out) const;
    void Play(Stream& out, uint64_t frames, uint64_t missing);
    Stream* FindStream(uint8_t endpoint);
    const Stream* FindStream(uint8_t endpoint) const;
    Stream* OutStreamOf(uint8_t interfaceNumber);
    double FeedbackSamples(Stream& feedback, VirtualTime now);

    DeviceProfile profile_;
    DeviceModelOptions options_;
    ConfigurationInfo config_{};

    mutable std::mutex lock_;
    AudioClassModel audio_;
    std::vector<ControlRecord> log_;
    ControlHandler classHandler_;
    CaptureSource captureSource_;
    PlaybackSink playbackSink_;
    uint8_t configuration_ = 0;
    std::map<uint8_t, uint8_t> alternates_;
    std::map<uint8_t, uint16_t> modes_;
    std::map<uint8_t, bool> halted_;
    std::map<uint8_t, Stream> streams_;
    std::map<uint8_t, StreamCounters> counters_; // per endpoint, over every stream it carried
    std::deque<uint8_t> loopback_;               // played frames waiting for the IN stream
    size_t loopbackFrameBytes_ = 0;
    std::map<uint8_t, std::deque<Bytes>> inQueues_;
    std::map<uint8_t, std::vector<Bytes>> outData_;
};

} // namespace sim::usb
