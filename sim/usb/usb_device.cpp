// The virtual device's wire behaviour: standard requests, class and vendor request routing,
// sample clocks and the isochronous streams.
#include "sim/usb/usb_device.h"

#include <algorithm>
#include <cmath>

namespace sim::usb {
namespace {

constexpr uint8_t kEndpointTypeMask = USB_ENDPOINT_TYPE_MASK;

uint32_t Le(std::span<const uint8_t> b, size_t bytes) {
    uint32_t v = 0;
    for (size_t i = 0; i < bytes && i < b.size(); ++i) {
        v |= uint32_t(b[i]) << (8 * i);
    }
    return v;
}

Bytes LeBytes(uint32_t v, size_t bytes) {
    Bytes out(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        out[i] = uint8_t(v >> (8 * i));
    }
    return out;
}

// A recognisable default capture signal: every byte of frame k carries a byte of k.
void RampSource(uint8_t, uint64_t firstFrame, std::span<uint8_t> frames, size_t frameBytes) {
    for (size_t i = 0; i < frames.size(); ++i) {
        uint64_t k = firstFrame + i / frameBytes;
        frames[i] = uint8_t(k >> (8 * ((i % frameBytes) % 4)));
    }
}

ConfigurationInfo Parsed(const Bytes& configuration) {
    ConfigurationInfo info;
    std::string error;
    if (!ParseConfiguration(configuration, &info, &error)) {
        info = ConfigurationInfo{};
    }
    return info;
}

} // namespace

UsbDevice::UsbDevice(DeviceProfile profile, DeviceModelOptions options)
    : profile_(std::move(profile)), options_(options),
      config_(Parsed(profile_.descriptors.configuration)), audio_(config_, profile_.behaviour),
      captureSource_(RampSource) {}

// ---------------------------------------------------------------------------------------------
// Control transfers

ControlResult UsbDevice::Control(const SetupPacket& setup, std::span<const uint8_t> out,
                                 VirtualTime now) {
    ControlResult result;
    std::optional<ControlResult> handled;
    if (setup.Type() != USB_REQUEST_TYPE_STANDARD) {
        ControlHandler handler;
        {
            std::lock_guard<std::mutex> guard(lock_);
            handler = classHandler_;
        }
        if (handler) {
            handled = handler(setup, out, now);
        }
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (handled) {
        result = std::move(*handled);
    } else if (setup.Type() == USB_REQUEST_TYPE_STANDARD) {
        result = Standard(setup, out, now);
    } else {
        result = BuiltInClass(setup, out, now).value_or(ControlResult::Stall());
    }
    if (!setup.In() || result.stall) {
        result.data.clear();
    } else if (result.data.size() > setup.length) {
        result.data.resize(setup.length);
    }
    ControlRecord record{.setup = setup, .stall = result.stall, .in = result.data, .time = now};
    if (!setup.In()) {
        record.out.assign(out.begin(), out.end());
    }
    log_.push_back(std::move(record));
    return result;
}

void UsbDevice::RecordInjectedStall(const SetupPacket& setup, std::span<const uint8_t> out,
                                    VirtualTime now) {
    std::lock_guard<std::mutex> guard(lock_);
    ControlRecord record{.setup = setup, .stall = true, .injected = true, .time = now};
    if (!setup.In()) {
        record.out.assign(out.begin(), out.end());
    }
    log_.push_back(std::move(record));
}

std::vector<ControlRecord> UsbDevice::ControlLog() const {
    std::lock_guard<std::mutex> guard(lock_);
    return log_;
}

std::vector<ControlRecord> UsbDevice::ClassRequestLog() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<ControlRecord> out;
    for (const ControlRecord& r : log_) {
        if (r.setup.Type() != USB_REQUEST_TYPE_STANDARD) {
            out.push_back(r);
        }
    }
    return out;
}

void UsbDevice::ClearControlLog() {
    std::lock_guard<std::mutex> guard(lock_);
    log_.clear();
}

void UsbDevice::SetClassHandler(ControlHandler handler) {
    std::lock_guard<std::mutex> guard(lock_);
    classHandler_ = std::move(handler);
}

std::optional<ControlResult> UsbDevice::Descriptor(const SetupPacket& setup) const {
    const uint8_t type = uint8_t(setup.value >> 8), index = uint8_t(setup.value);
    const Bytes& device = profile_.descriptors.device;
    switch (type) {
    case USB_DEVICE_DESCRIPTOR_TYPE:
        return ControlResult::Ok(device);
    case USB_CONFIGURATION_DESCRIPTOR_TYPE:
        if (index != 0) {
            return std::nullopt;
        }
        return ControlResult::Ok(profile_.descriptors.configuration);
    case USB_STRING_DESCRIPTOR_TYPE:
        if (std::optional<Bytes> s = profile_.strings.Descriptor(index)) {
            return ControlResult::Ok(*s);
        }
        return std::nullopt;
    case USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE: {
        // Only a high-speed device has another speed to describe.
        if (profile_.speed != Speed::High || device.size() < sizeof(USB_DEVICE_DESCRIPTOR)) {
            return std::nullopt;
        }
        Bytes q{sizeof(USB_DEVICE_QUALIFIER_DESCRIPTOR),
                USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE,
                device[2],
                device[3],
                device[4],
                device[5],
                device[6],
                device[7],
                device[17],
                0};
        return ControlResult::Ok(q);
    }
    default:
        return std::nullopt;
    }
}

ControlResult UsbDevice::Standard(const SetupPacket& setup, std::span<const uint8_t>,
                                  VirtualTime now) {
    const uint8_t recipient = setup.Recipient();
    const uint8_t low = uint8_t(setup.index);
    switch (setup.request) {
    case USB_REQUEST_GET_DESCRIPTOR:
        if (!setup.In() || recipient != USB_REQUEST_RECIPIENT_DEVICE) {
            return ControlResult::Stall();
        }
        return Descriptor(setup).value_or(ControlResult::Stall());
    case USB_REQUEST_SET_ADDRESS:
        return ControlResult::Ok();
    case USB_REQUEST_SET_CONFIGURATION: {
        uint8_t value = uint8_t(setup.value);
        if (value != 0 && value != config_.configurationValue) {
            return ControlResult::Stall();
        }
        configuration_ = value;
        for (auto& [number, alt] : alternates_) {
            StopStreams(number);
        }
        alternates_.clear();
        halted_.clear();
        if (value != 0) {
            for (const InterfaceInfo& i : config_.interfaces) {
                alternates_[i.number] = 0;
            }
        }
        return ControlResult::Ok();
    }
    case USB_REQUEST_GET_CONFIGURATION:
        return ControlResult::Ok({configuration_});
    case USB_REQUEST_SET_INTERFACE:
        if (configuration_ == 0 || recipient != USB_REQUEST_RECIPIENT_INTERFACE ||
            !SelectAlternate(low, uint8_t(setup.value), now)) {
            return ControlResult::Stall();
        }
        return ControlResult::Ok();
    case USB_REQUEST_GET_INTERFACE: {
        auto it = alternates_.find(low);
        if (configuration_ == 0 || it == alternates_.end()) {
            return ControlResult::Stall();
        }
        return ControlResult::Ok({it->second});
    }
    case USB_REQUEST_GET_STATUS: {
        uint8_t status = 0;
        if (recipient == USB_REQUEST_RECIPIENT_DEVICE) {
            status = (config_.attributes & USB_CONFIG_SELF_POWERED) ? 1 : 0;
        } else if (recipient == USB_REQUEST_RECIPIENT_ENDPOINT) {
            auto it = halted_.find(low);
            status = it != halted_.end() && it->second ? 1 : 0;
        }
        return ControlResult::Ok({status, 0});
    }
    case USB_REQUEST_CLEAR_FEATURE:
    case USB_REQUEST_SET_FEATURE: {
        const bool set = setup.request == USB_REQUEST_SET_FEATURE;
        if (recipient == USB_REQUEST_RECIPIENT_ENDPOINT &&
            setup.value == USB_FEATURE_ENDPOINT_STALL) {
            halted_[low] = set;
            return ControlResult::Ok();
        }
        if (recipient == USB_REQUEST_RECIPIENT_DEVICE && setup.value == USB_FEATURE_REMOTE_WAKEUP) {
            return ControlResult::Ok();
        }
        return ControlResult::Stall();
    }
    default:
        return ControlResult::Stall();
    }
}

std::optional<ControlResult>
UsbDevice::BuiltInClass(const SetupPacket& setup, std::span<const uint8_t> out, VirtualTime now) {
    const uint8_t recipient = setup.Recipient();
    if (setup.Type() == USB_REQUEST_TYPE_CLASS) {
        // A rate or selection change takes effect from now: what the clocks consumed so far
        // was consumed at the old settings.
        if (!setup.In()) {
            AdvanceAll(now);
        }
        return audio_.Handle(setup, out, now, alternates_);
    }

    // The vendor mode request: 0x41, bRequest 0, wValue the mode, wIndex the interface.
    if (setup.Type() == USB_REQUEST_TYPE_VENDOR && recipient == USB_REQUEST_RECIPIENT_INTERFACE &&
        setup.request == 0 && !setup.In()) {
        const uint8_t iface = uint8_t(setup.index);
        if (!profile_.behaviour.AcceptsVendorMode(iface)) {
            return ControlResult::Stall();
        }
        modes_[iface] = setup.value;
        return ControlResult::Ok();
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Configuration state

uint8_t UsbDevice::CurrentConfiguration() const {
    std::lock_guard<std::mutex> guard(lock_);
    return configuration_;
}

int UsbDevice::CurrentAlternate(uint8_t interfaceNumber) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = alternates_.find(interfaceNumber);
    return it == alternates_.end() ? -1 : it->second;
}

bool UsbDevice::EndpointHalted(uint8_t endpoint) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = halted_.find(endpoint);
    return it != halted_.end() && it->second;
}

void UsbDevice::SetEndpointHalted(uint8_t endpoint, bool halted) {
    std::lock_guard<std::mutex> guard(lock_);
    halted_[endpoint] = halted;
}

uint16_t UsbDevice::InterfaceMode(uint8_t interfaceNumber) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = modes_.find(interfaceNumber);
    return it == modes_.end() ? 0 : it->second;
}

bool UsbDevice::SelectAlternate(uint8_t interfaceNumber, uint8_t alternate, VirtualTime now) {
    const InterfaceInfo* alt = config_.Find(interfaceNumber, alternate);
    if (alt == nullptr) {
        return false;
    }
    StopStreams(interfaceNumber);
    alternates_[interfaceNumber] = alternate;
    uint8_t dataEndpoint = 0;
    for (const EndpointInfo& e : alt->endpoints) {
        if ((e.attributes & USB_ENDPOINT_USAGE_MASK) != USB_ENDPOINT_USAGE_FEEDBACK) {
            dataEndpoint = e.address;
            break;
        }
    }
    for (const EndpointInfo& e : alt->endpoints) {
        if ((e.attributes & kEndpointTypeMask) != USB_ENDPOINT_TYPE_ISOCHRONOUS) {
            continue;
        }
        Stream s;
        s.endpoint = e.address;
        s.interfaceNumber = interfaceNumber;
        s.in = USB_ENDPOINT_DIRECTION_IN(e.address) != 0;
        s.feedback = (e.attributes & USB_ENDPOINT_USAGE_MASK) == USB_ENDPOINT_USAGE_FEEDBACK;
        s.clockRoute =
            audio_.ClockRoute(*alt, s.feedback && dataEndpoint != 0 ? dataEndpoint : e.address);
        s.frameBytes = s.feedback ? 0 : FrameBytesOf(*alt);
        s.consumedUntil = now;
        streams_[e.address] = std::move(s);
    }
    return true;
}

void UsbDevice::StopStreams(uint8_t interfaceNumber) {
    for (auto it = streams_.begin(); it != streams_.end();) {
        if (it->second.interfaceNumber != interfaceNumber) {
            ++it;
            continue;
        }
        if (!it->second.in && !it->second.feedback) {
            loopback_.clear();
            counters_[it->first].fifoFrames = 0;
        }
        it = streams_.erase(it);
    }
}

size_t UsbDevice::FrameBytesOf(const InterfaceInfo& alt) const {
    const DescriptorRef* format = alt.FindExtra(USB_AUDIO_CS_INTERFACE, USB_AUDIO_AS_FORMAT_TYPE);
    if (format == nullptr) {
        return 4;
    }
    size_t bytes = 0;
    if (!audio_.IsAudioClass2()) {
        bytes = size_t(format->U8(4)) * format->U8(5);
    } else if (const DescriptorRef* g =
                   alt.FindExtra(USB_AUDIO_CS_INTERFACE, USB_AUDIO_AS_GENERAL)) {
        bytes = size_t(g->U8(10)) * format->U8(4);
    }
    return bytes != 0 ? bytes : 4;
}

// ---------------------------------------------------------------------------------------------
// Clocks

SampleClock& UsbDevice::ClockOf(const Stream& s) {
    return audio_.ClockFor(s.clockRoute);
}

void UsbDevice::AdvanceAll(VirtualTime t) {
    for (auto& [endpoint, s] : streams_) {
        if (!s.in && !s.feedback) {
            Advance(s, t);
        }
    }
}

uint32_t UsbDevice::SampleRate(uint8_t clockId) const {
    std::lock_guard<std::mutex> guard(lock_);
    const SampleClock* c = audio_.FindClock(clockId);
    return c != nullptr ? c->rate : 0;
}

uint32_t UsbDevice::StreamRate(uint8_t endpoint) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = streams_.find(endpoint);
    if (it == streams_.end()) {
        return 0;
    }
    return const_cast<UsbDevice*>(this)->ClockOf(it->second).rate;
}

void UsbDevice::SetPpm(double ppm, VirtualTime now) {
    std::lock_guard<std::mutex> guard(lock_);
    AdvanceAll(now);
    audio_.SetPpm(ppm, now);
}

void UsbDevice::SetConnected(uint8_t terminal, bool connected) {
    std::lock_guard<std::mutex> guard(lock_);
    audio_.SetConnected(terminal, connected);
}

std::optional<int32_t> UsbDevice::FeatureValue(uint8_t unit, uint8_t selector,
                                               uint8_t channel) const {
    std::lock_guard<std::mutex> guard(lock_);
    return audio_.FeatureValue(unit, selector, channel);
}

std::optional<uint8_t> UsbDevice::ClockSelectorInput(uint8_t selector) const {
    std::lock_guard<std::mutex> guard(lock_);
    return audio_.SelectorInput(selector);
}

// ---------------------------------------------------------------------------------------------
// Streams

UsbDevice::Stream* UsbDevice::FindStream(uint8_t endpoint) {
    auto it = streams_.find(endpoint);
    return it == streams_.end() ? nullptr : &it->second;
}

const UsbDevice::Stream* UsbDevice::FindStream(uint8_t endpoint) const {
    auto it = streams_.find(endpoint);
    return it == streams_.end() ? nullptr : &it->second;
}

UsbDevice::Stream* UsbDevice::OutStreamOf(uint8_t interfaceNumber) {
    for (auto& [endpoint, s] : streams_) {
        if (s.interfaceNumber == interfaceNumber && !s.in && !s.feedback) {
            return &s;
        }
    }
    return nullptr;
}

uint64_t UsbDevice::FifoFrames(const Stream& out) const {
    return out.frameBytes != 0 ? out.fifo.size() / out.frameBytes : 0;
}

// Hands `frames` frames from the FIFO's head to the listeners, then `missing` frames of silence.
void UsbDevice::Play(Stream& out, uint64_t frames, uint64_t missing) {
    const size_t bytes = size_t(frames) * out.frameBytes;
    Bytes played(out.fifo.begin(), out.fifo.begin() + ptrdiff_t(bytes));
    out.fifo.erase(out.fifo.begin(), out.fifo.begin() + ptrdiff_t(bytes));
    played.resize(bytes + size_t(missing) * out.frameBytes, 0);
    if (playbackSink_ && !played.empty()) {
        playbackSink_(out.endpoint, played, out.frameBytes);
    }
    if (profile_.behaviour.loopback) {
        const SampleClock& clock = ClockOf(out);
        loopbackFrameBytes_ = out.frameBytes;
        loopback_.insert(loopback_.end(), played.begin(), played.end());
        const size_t cap = size_t(clock.FramesIn(options_.fifoCapacity)) * out.frameBytes;
        if (loopback_.size() > cap) {
            loopback_.erase(loopback_.begin(),
                            loopback_.begin() + ptrdiff_t(loopback_.size() - cap));
        }
    }
}

// The device clock takes frames from the FIFO up to time t.
void UsbDevice::Advance(Stream& out, VirtualTime t) {
    if (!out.playing || t <= out.consumedUntil) {
        return;
    }
    const SampleClock& clock = ClockOf(out);
    const uint64_t demand = clock.SamplesAt(t) - clock.SamplesAt(out.consumedUntil);
    out.consumedUntil = t;
    const uint64_t level = FifoFrames(out);
    const uint64_t take = std::min(demand, level);
    StreamCounters& c = counters_[out.endpoint];
    if (demand > take) {
        c.underrunFrames += demand - take;
        if (!out.dry) {
            ++c.underrunEvents;
            out.dry = true;
        }
    }
    Play(out, take, demand - take);
    c.fifoFrames = FifoFrames(out);
}

size_t UsbDevice::IsochIn(uint8_t endpoint, std::span<uint8_t> out, VirtualTime start,
                          VirtualTime period) {
    std::lock_guard<std::mutex> guard(lock_);
    Stream* s = FindStream(endpoint);
    if (s == nullptr || !s->in) {
        return 0; // not streaming: the endpoint answers with nothing
    }
    StreamCounters& c = counters_[endpoint];
    ++c.packets;
    if (s->feedback) {
        const double samples = FeedbackSamples(*s, start);
        const bool high = profile_.speed == Speed::High;
        const uint32_t value = uint32_t(std::lround(samples * (high ? 65536.0 : 16384.0)));
        Bytes encoded = LeBytes(high ? value : value & 0xFFFFFF, high ? 4 : 3);
        std::copy_n(encoded.begin(), std::min(encoded.size(), out.size()), out.begin());
        c.bytes += encoded.size();
        return encoded.size();
    }
    const SampleClock& clock = ClockOf(*s);
    const uint64_t frames = clock.SamplesAt(start + period) - clock.SamplesAt(start);
    const size_t bytes = size_t(frames) * s->frameBytes;
    Bytes data(bytes, 0);
    if (profile_.behaviour.loopback) {
        for (auto& [e, o] : streams_) {
            if (!o.in && !o.feedback) {
                Advance(o, start + period);
            }
        }
        if (loopbackFrameBytes_ == s->frameBytes) {
            const size_t n = std::min(bytes, loopback_.size());
            std::copy_n(loopback_.begin(), n, data.begin());
            loopback_.erase(loopback_.begin(), loopback_.begin() + ptrdiff_t(n));
        }
    } else if (captureSource_) {
        captureSource_(endpoint, s->framesSent, data, s->frameBytes);
    }
    s->framesSent += frames;
    std::copy_n(data.begin(), std::min(bytes, out.size()), out.begin());
    c.bytes += bytes;
    return bytes;
}

void UsbDevice::IsochOut(uint8_t endpoint, std::span<const uint8_t> data, VirtualTime start,
                         VirtualTime) {
    std::lock_guard<std::mutex> guard(lock_);
    Stream* s = FindStream(endpoint);
    if (s == nullptr || s->in) {
        return;
    }
    StreamCounters& c = counters_[endpoint];
    ++c.packets;
    c.bytes += data.size();
    if (profile_.behaviour.lengthPrefixedOut && !data.empty()) {
        const uint32_t count = data.size() >= 4 ? Le(data, 4) : 0;
        const size_t audio = data.size() >= 4 ? data.size() - 4 : 0;
        if (data.size() < 4 || count != audio) {
            ++c.badPrefixes;
        }
        data = data.subspan(data.size() >= 4 ? 4 : data.size(), std::min<size_t>(count, audio));
    }
    Advance(*s, start);
    const SampleClock& clock = ClockOf(*s);
    const size_t capacity = size_t(clock.FramesIn(options_.fifoCapacity)) * s->frameBytes;
    size_t accepted = std::min(data.size(), capacity - std::min(capacity, s->fifo.size()));
    if (accepted < data.size()) {
        ++c.overrunEvents;
        c.overrunFrames += (data.size() - accepted) / s->frameBytes;
    }
    s->fifo.insert(s->fifo.end(), data.begin(), data.begin() + ptrdiff_t(accepted));
    if (accepted != 0) {
        s->dry = false;
    }
    if (!s->playing && FifoFrames(*s) >= clock.FramesIn(options_.fifoTarget)) {
        s->playing = true;
        s->consumedUntil = start;
    }
    c.fifoFrames = FifoFrames(*s);
}

double UsbDevice::FeedbackSamples(Stream& feedback, VirtualTime now) {
    const SampleClock& clock = ClockOf(feedback);
    const double perSecond = profile_.speed == Speed::High ? 8000.0 : 1000.0;
    const double nominal = clock.rate * (1.0 + clock.ppm / 1e6) / perSecond;
    Stream* out = OutStreamOf(feedback.interfaceNumber);
    if (out == nullptr || !out->playing) {
        return nominal;
    }
    Advance(*out, now);
    // Steer the level back to the target over about 50 ms.
    const double error = double(clock.FramesIn(options_.fifoTarget)) - double(FifoFrames(*out));
    const double correction = std::clamp(error / (0.05 * perSecond), -1.0, 1.0);
    return nominal + correction;
}

uint32_t UsbDevice::FeedbackValue(uint8_t feedbackEndpoint, VirtualTime now) {
    std::lock_guard<std::mutex> guard(lock_);
    Stream* s = FindStream(feedbackEndpoint);
    if (s == nullptr || !s->feedback) {
        return 0;
    }
    return uint32_t(std::lround(FeedbackSamples(*s, now) * 65536.0));
}

StreamCounters UsbDevice::Counters(uint8_t endpoint) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = counters_.find(endpoint);
    return it == counters_.end() ? StreamCounters{} : it->second;
}

void UsbDevice::SetCaptureSource(CaptureSource source) {
    std::lock_guard<std::mutex> guard(lock_);
    captureSource_ = source ? std::move(source) : CaptureSource(RampSource);
}

void UsbDevice::SetPlaybackSink(PlaybackSink sink) {
    std::lock_guard<std::mutex> guard(lock_);
    playbackSink_ = std::move(sink);
}

// ---------------------------------------------------------------------------------------------
// Bulk and interrupt endpoints

void UsbDevice::QueueIn(uint8_t endpoint, Bytes data) {
    std::lock_guard<std::mutex> guard(lock_);
    inQueues_[endpoint].push_back(std::move(data));
}

bool UsbDevice::HasIn(uint8_t endpoint) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = inQueues_.find(endpoint);
    return it != inQueues_.end() && !it->second.empty();
}

std::optional<Bytes> UsbDevice::TakeIn(uint8_t endpoint) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = inQueues_.find(endpoint);
    if (it == inQueues_.end() || it->second.empty()) {
        return std::nullopt;
    }
    Bytes data = std::move(it->second.front());
    it->second.pop_front();
    return data;
}

void UsbDevice::BulkOut(uint8_t endpoint, std::span<const uint8_t> data) {
    std::lock_guard<std::mutex> guard(lock_);
    outData_[endpoint].emplace_back(data.begin(), data.end());
}

std::vector<Bytes> UsbDevice::OutData(uint8_t endpoint) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = outData_.find(endpoint);
    return it == outData_.end() ? std::vector<Bytes>{} : it->second;
}

} // namespace sim::usb
