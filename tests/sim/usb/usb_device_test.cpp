// The device model on its own: IN packets sized by the sample clock, the feedback value and its
// encoding, the OUT FIFO's counters, loopback, and the routing of class and vendor requests.
#include "sim/usb/usb_device.h"

#include <gtest/gtest.h>

#include <numeric>

namespace sim::usb {
namespace {

constexpr VirtualTime kFrame = kTicksPerMillisecond;
constexpr VirtualTime kMicroframe = kFrame / 8;

UsbDevice MakeDevice(const char* name) {
    std::optional<DeviceProfile> p = FindProfile(name);
    if (!p) {
        throw std::runtime_error(name);
    }
    return UsbDevice(std::move(*p));
}

ControlResult Request(UsbDevice& d, SetupPacket s, Bytes out = {}, VirtualTime now = 0) {
    return d.Control(s, out, now);
}

// Configures the device and selects `alt` on `iface`.
void Stream(UsbDevice& d, uint8_t iface, uint8_t alt) {
    ASSERT_FALSE(Request(d, {0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0}).stall);
    ASSERT_FALSE(Request(d, {0x01, USB_REQUEST_SET_INTERFACE, alt, iface, 0}).stall);
}

Bytes Le(uint32_t v, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = uint8_t(v >> (8 * i));
    }
    return b;
}

TEST(UsbDevice, InPacketsCarryTheWholeFramesTheClockProduced) {
    struct Case {
        const char* profile;
        uint32_t rate;
        double ppm;
        VirtualTime period;
        int packets;
        uint64_t expectedFrames;
        std::vector<size_t> firstSizes; // bytes
    } cases[] = {
        // 44.1 frames a millisecond: nine packets of 44 and one of 45.
        {"uac1-fs-duplex",
         44100,
         0,
         kFrame,
         10,
         441,
         {176, 176, 176, 176, 176, 176, 176, 176, 176, 180}},
        {"uac1-fs-duplex", 48000, 0, kFrame, 1000, 48000, {192, 192}},
        // A fast device clock: +100 ppm at 48 kHz gives 4.8 frames more a second.
        {"uac1-fs-duplex", 48000, 100, kFrame, 1000, 48004, {192, 192}},
        {"uac2-hs-duplex", 48000, 0, kMicroframe, 8000, 48000, {24, 24}},
        {"uac2-hs-duplex", 44100, -50, kMicroframe, 8000, 44097, {20, 24, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " at " + std::to_string(c.rate));
        UsbDevice d = MakeDevice(c.profile);
        d.SetPpm(c.ppm, 0);
        const bool uac1 = !d.IsAudioClass2();
        const uint8_t iface = 2, in = 0x82;
        Stream(d, iface, 1);
        ControlResult set =
            uac1 ? Request(d, {0x22, USB_AUDIO1_SET_CUR, 0x0100, in, 3}, Le(c.rate, 3))
                 : Request(d, {0x21, USB_AUDIO2_CUR, 0x0100, 0x1000, 4}, Le(c.rate, 4));
        ASSERT_FALSE(set.stall);
        uint64_t frames = 0;
        Bytes buffer(1024);
        for (int k = 0; k < c.packets; ++k) {
            size_t n = d.IsochIn(in, buffer, k * c.period, c.period);
            EXPECT_EQ(n % 4, 0u); // stereo 16-bit frames, never split
            if (size_t(k) < c.firstSizes.size()) {
                EXPECT_EQ(n, c.firstSizes[k]) << "packet " << k;
            }
            frames += n / 4;
        }
        EXPECT_EQ(frames, c.expectedFrames);
    }
}

TEST(UsbDevice, CaptureCarriesARampUnlessLoopedBack) {
    DeviceProfile p = *FindProfile("uac2-hs-duplex");
    p.behaviour.loopback = false;
    UsbDevice d(std::move(p));
    Stream(d, 2, 1);
    Bytes buffer(24);
    ASSERT_EQ(d.IsochIn(0x82, buffer, 0, kMicroframe), 24u);
    ASSERT_EQ(d.IsochIn(0x82, buffer, kMicroframe, kMicroframe), 24u);
    EXPECT_EQ(buffer[0], 6); // the seventh frame of the stream
    EXPECT_EQ(buffer[20], 11);
}

TEST(UsbDevice, FeedbackIsEncodedForTheBusSpeed) {
    struct Case {
        const char* profile;
        uint8_t iface;
        double ppm;
        Bytes expected;
    } cases[] = {
        {"uac1-fs-duplex", 1, 0, {0x00, 0x00, 0x0C}},          // 48.0 in 10.14
        {"uac2-hs-duplex", 1, 0, {0x00, 0x00, 0x06, 0x00}},    // 6.0 in 16.16
        {"uac2-hs-duplex", 1, 1000, {0x89, 0x01, 0x06, 0x00}}, // 6.006
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        UsbDevice d = MakeDevice(c.profile);
        d.SetPpm(c.ppm, 0);
        Stream(d, c.iface, 1);
        Bytes packet(8, 0xEE);
        size_t n = d.IsochIn(0x81, packet, 0, kFrame);
        ASSERT_EQ(n, c.expected.size());
        EXPECT_EQ(Bytes(packet.begin(), packet.begin() + ptrdiff_t(n)), c.expected);
    }
}

TEST(UsbDevice, FifoLevelSteersFeedbackAndCountsOverAndUnderruns) {
    UsbDevice d = MakeDevice("uac1-fs-duplex"); // 48 kHz, 16-bit stereo: 192 bytes a frame
    Stream(d, 1, 1);
    const uint32_t nominal = 48u << 16;
    EXPECT_EQ(d.FeedbackValue(0x81, 0), nominal);

    // 2 ms of data in the first frame starts playing; 4 more ms arrive within 2 ms: the level
    // rises above the target and the device asks for less.
    Bytes packet(384, 1);
    VirtualTime t = 0;
    for (int k = 0; k < 3; ++k, t += kFrame) {
        d.IsochOut(0x01, packet, t, kFrame);
    }
    EXPECT_LT(d.FeedbackValue(0x81, t), nominal);
    EXPECT_EQ(d.Counters(0x01).underrunEvents, 0u);

    // Far more than 16 ms at once: the rest is dropped.
    Bytes flood(192 * 40, 2);
    d.IsochOut(0x01, flood, t, kFrame);
    StreamCounters c = d.Counters(0x01);
    EXPECT_EQ(c.overrunEvents, 1u);
    EXPECT_GT(c.overrunFrames, 0u);
    EXPECT_EQ(c.fifoFrames, 768u);

    // Nothing more arrives: the level falls below the target and the device asks for more,
    // then the FIFO runs dry.
    EXPECT_GT(d.FeedbackValue(0x81, t + Milliseconds(15)), nominal);
    c = d.Counters(0x01);
    EXPECT_EQ(c.underrunEvents, 0u);
    d.IsochOut(0x01, {}, t + Milliseconds(20), kFrame);
    c = d.Counters(0x01);
    EXPECT_EQ(c.underrunEvents, 1u);
    EXPECT_EQ(c.underrunFrames, 4u * 48);
    EXPECT_EQ(c.fifoFrames, 0u);
}

TEST(UsbDevice, LoopbackReturnsWhatWasPlayed) {
    UsbDevice d = MakeDevice("uac1-fs-duplex");
    Stream(d, 1, 1);
    ASSERT_FALSE(Request(d, {0x01, USB_REQUEST_SET_INTERFACE, 1, 2, 0}).stall);
    Bytes played, captured, packet(192), in(256);
    for (int k = 0; k < 20; ++k) {
        const VirtualTime t = k * kFrame;
        std::iota(packet.begin(), packet.end(), uint8_t(k * 7 + 1));
        played.insert(played.end(), packet.begin(), packet.end());
        d.IsochOut(0x01, packet, t, kFrame);
        size_t n = d.IsochIn(0x82, in, t, kFrame);
        captured.insert(captured.end(), in.begin(), in.begin() + ptrdiff_t(n));
    }
    // Playing starts with 2 ms in the FIFO, at the second frame: the first captured millisecond
    // is silence, and then what was played comes back in order.
    ASSERT_EQ(captured.size(), played.size());
    EXPECT_EQ(Bytes(captured.begin(), captured.begin() + 192), Bytes(192, 0));
    EXPECT_EQ(Bytes(captured.begin() + 192, captured.end()),
              Bytes(played.begin(), played.end() - 192));
}

TEST(UsbDevice, LengthPrefixedOutPacketsPlayOnlyTheirAudio) {
    UsbDevice d = MakeDevice("special-2e7a-0c3d"); // 48 kHz, 16-bit stereo: 24 bytes a microframe
    Stream(d, 1, 1);
    Bytes played;
    d.SetPlaybackSink([&](uint8_t, std::span<const uint8_t> frames, size_t) {
        played.insert(played.end(), frames.begin(), frames.end());
    });
    Bytes sent;
    for (int k = 0; k < 40; ++k) {
        Bytes packet = Le(24, 4);
        for (int i = 0; i < 24; ++i) {
            packet.push_back(uint8_t(k * 24 + i + 1));
        }
        sent.insert(sent.end(), packet.begin() + 4, packet.end());
        d.IsochOut(0x01, packet, k * kMicroframe, kMicroframe);
    }
    d.IsochOut(0x01, {}, 40 * kMicroframe, kMicroframe);
    ASSERT_FALSE(played.empty());
    EXPECT_EQ(played, Bytes(sent.begin(), sent.begin() + ptrdiff_t(played.size())));
    EXPECT_EQ(d.Counters(0x01).badPrefixes, 0u);

    // A count that disagrees with the packet: the audio it holds still counts.
    Bytes wrong = Le(100, 4);
    wrong.resize(4 + 24, 7);
    d.IsochOut(0x01, wrong, 41 * kMicroframe, kMicroframe);
    d.IsochOut(0x01, Bytes{1, 2}, 42 * kMicroframe, kMicroframe);
    EXPECT_EQ(d.Counters(0x01).badPrefixes, 2u);
}

TEST(UsbDevice, ClassRequestsReachTheHandlerFirstThenTheBuiltInOnes) {
    UsbDevice d = MakeDevice("uac2-hs-multi-alt"); // clock 0x10, valid 20 ms after a change
    int seen = 0;
    d.SetClassHandler([&](const SetupPacket& s, std::span<const uint8_t>, VirtualTime) {
        ++seen;
        if (s.request == 0x77) {
            return std::optional<ControlResult>(ControlResult::Ok({1, 2, 3}));
        }
        return std::optional<ControlResult>();
    });
    EXPECT_EQ(Request(d, {0xA1, 0x77, 0, 0, 3}).data, (Bytes{1, 2, 3}));

    struct Case {
        SetupPacket setup;
        Bytes out;
        VirtualTime at;
        bool stall;
        Bytes data;
    } cases[] = {
        {{0xA1, USB_AUDIO2_CUR, 0x0100, 0x1000, 4}, {}, 0, false, Le(48000, 4)},
        {{0x21, USB_AUDIO2_CUR, 0x0100, 0x1000, 4}, Le(96000, 4), Milliseconds(1), false, {}},
        {{0xA1, USB_AUDIO2_CUR, 0x0100, 0x1000, 4}, {}, Milliseconds(2), false, Le(96000, 4)},
        {{0xA1, USB_AUDIO2_CUR, 0x0200, 0x1000, 1}, {}, Milliseconds(20), false, {0}},
        {{0xA1, USB_AUDIO2_CUR, 0x0200, 0x1000, 1}, {}, Milliseconds(21), false, {1}},
        {{0x21, USB_AUDIO2_CUR, 0x0100, 0x1000, 4}, Le(12345, 4), Milliseconds(22), true, {}},
        {{0xA1, USB_AUDIO2_CUR, 0x0100, 0x2000, 4}, {}, 0, true, {}}, // no such clock
        {{0xA1, USB_AUDIO2_CUR, 0x0100, 0x1001, 4}, {}, 0, true, {}}, // not the AC interface
        {{0x41, 0, 1, 1, 0}, {}, 0, true, {}},                        // no vendor mode here
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.setup.requestType) + "/" + std::to_string(c.setup.value) +
                     " at " + std::to_string(c.at));
        ControlResult r = Request(d, c.setup, c.out, c.at);
        EXPECT_EQ(r.stall, c.stall);
        if (!c.stall) {
            EXPECT_EQ(r.data, c.data);
        }
    }
    EXPECT_EQ(d.SampleRate(0x10), 96000u);
    EXPECT_EQ(seen, 1 + int(std::size(cases)));

    // RANGE: the sub-range count, then {min, max, res} per rate.
    ControlResult range = Request(d, {0xA1, USB_AUDIO2_RANGE, 0x0100, 0x1000, 512});
    ASSERT_FALSE(range.stall);
    ASSERT_EQ(range.data.size(), 2u + 8 * 12);
    EXPECT_EQ(range.data[0], 8);
    EXPECT_EQ(Bytes(range.data.begin() + 2, range.data.begin() + 6), Le(44100, 4));
}

TEST(UsbDevice, VendorModeRequestIsAcceptedOnlyWhereTheProfileSaysSo) {
    UsbDevice d = MakeDevice("uac2-hs-output-fb"); // accepts it on interface 1
    EXPECT_FALSE(Request(d, {0x41, 0, 3, 1, 0}).stall);
    EXPECT_EQ(d.InterfaceMode(1), 3);
    EXPECT_TRUE(Request(d, {0x41, 0, 3, 0, 0}).stall);
    EXPECT_EQ(d.InterfaceMode(0), 0);
}

TEST(UsbDevice, StandardRequestsFollowTheDescriptors) {
    UsbDevice d = MakeDevice("uac2-hs-string0-stall");
    EXPECT_TRUE(Request(d, {0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0300, 0, 255}).stall);
    EXPECT_FALSE(Request(d, {0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0600, 0, 10}).stall); // qualifier
    EXPECT_TRUE(Request(d, {0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0201, 0, 9}).stall);   // config 1
    EXPECT_TRUE(Request(d, {0x01, USB_REQUEST_SET_INTERFACE, 1, 1, 0}).stall); // not configured
    Stream(d, 1, 2);
    EXPECT_EQ(d.CurrentAlternate(1), 2);
    EXPECT_TRUE(Request(d, {0x01, USB_REQUEST_SET_INTERFACE, 9, 1, 0}).stall);
    EXPECT_EQ(d.CurrentAlternate(1), 2);
    EXPECT_EQ(MakeDevice("uac1-fs-duplex")
                  .Control({0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0600, 0, 10}, {}, 0)
                  .stall,
              true);
}

} // namespace
} // namespace sim::usb
