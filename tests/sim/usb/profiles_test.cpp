// Built-in device profiles: every one is well formed, and each says what its name promises.
#include "sim/usb/profiles.h"

#include "tests/sim/usb/audio_summary.h"

#include <gtest/gtest.h>

#include <set>

namespace sim::usb {
namespace {

struct Expected {
    const char* name;
    Speed speed;
    int uacVersion;
    bool playback;
    bool capture;
    bool feedback; // explicit feedback endpoint on the OUT stream
    size_t playbackAlts;
    bool serial;
    bool string0Stalls;
};

void PrintTo(const Expected& e, std::ostream* os) {
    *os << e.name;
}

const Expected kExpected[] = {
    {"uac1-fs-duplex", Speed::Full, 1, true, true, true, 2, true, false},
    {"uac2-hs-duplex", Speed::High, 2, true, true, true, 2, true, false},
    {"uac2-hs-output-fb", Speed::High, 2, true, false, true, 3, true, false},
    {"uac2-hs-multi-alt", Speed::High, 2, true, true, true, 4, true, false},
    {"uac2-hs-no-serial", Speed::High, 2, true, true, true, 2, false, false},
    {"uac2-hs-string0-stall", Speed::High, 2, true, true, true, 2, true, true},
};

class ProfileTest : public testing::TestWithParam<Expected> {};

TEST_P(ProfileTest, IsWellFormedAndAsNamed) {
    const Expected& e = GetParam();
    std::optional<DeviceProfile> found = FindProfile(e.name);
    ASSERT_TRUE(found.has_value());
    const DeviceProfile& p = *found;
    EXPECT_EQ(p.name, e.name);
    EXPECT_FALSE(p.description.empty());
    EXPECT_EQ(p.speed, e.speed);

    const Bytes& dev = p.descriptors.device;
    ASSERT_EQ(dev.size(), 18u);
    EXPECT_EQ(dev[0], 18);
    EXPECT_EQ(dev[1], USB_DEVICE_DESCRIPTOR_TYPE);
    EXPECT_EQ(dev[8] | dev[9] << 8, p.vendorId);
    EXPECT_EQ(dev[10] | dev[11] << 8, p.productId);

    // Strings the device descriptor names must exist; the serial number only where promised.
    EXPECT_EQ(dev[16] != 0, e.serial);
    for (int i : {14, 15, 16}) {
        if (dev[i] != 0) {
            EXPECT_TRUE(p.strings.Descriptor(dev[i]).has_value()) << "string " << int(dev[i]);
        }
    }
    EXPECT_EQ(!p.strings.Descriptor(0).has_value(), e.string0Stalls);

    const Bytes& config = p.descriptors.configuration;
    ASSERT_EQ(CheckConfiguration(config), "");
    ConfigurationInfo info;
    ASSERT_TRUE(ParseConfiguration(config, &info, nullptr));
    testusb::AudioSummary audio = testusb::Summarize(info);
    EXPECT_EQ(audio.uacVersion, e.uacVersion);

    // The AC header's wTotalLength covers exactly the header and the entities after it.
    const InterfaceInfo* ac = info.Find(audio.controlInterface, 0);
    ASSERT_NE(ac, nullptr);
    const DescriptorRef* header = ac->FindExtra(USB_AUDIO_CS_INTERFACE, USB_AUDIO_AC_HEADER);
    ASSERT_NE(header, nullptr);
    size_t acBytes = header->Length();
    std::set<uint8_t> ids;
    for (const DescriptorRef& d : audio.entities) {
        acBytes += d.Length();
        EXPECT_TRUE(ids.insert(d.U8(3)).second) << "entity ID " << int(d.U8(3)) << " repeats";
    }
    EXPECT_EQ(header->U16(e.uacVersion == 2 ? 6 : 5), acBytes);

    const testusb::StreamSummary* playback = nullptr;
    const testusb::StreamSummary* capture = nullptr;
    for (const testusb::StreamSummary& s : audio.streams) {
        (s.capture ? capture : playback) = &s;
        const DescriptorRef* general =
            info.Find(s.interface, 1)->FindExtra(USB_AUDIO_CS_INTERFACE, USB_AUDIO_AS_GENERAL);
        ASSERT_NE(general, nullptr);
        EXPECT_TRUE(ids.count(general->U8(3))) << "bTerminalLink names an entity";
        for (const testusb::AltSummary& a : s.alternates) {
            SCOPED_TRACE("interface " + std::to_string(s.interface) + " alternate " +
                         std::to_string(a.alternate));
            EXPECT_TRUE(a.hasEndpointGeneral);
            EXPECT_EQ(USB_ENDPOINT_DIRECTION_IN(a.dataEndpoint) != 0, s.capture);
            EXPECT_EQ(a.dataAttributes & USB_ENDPOINT_TYPE_MASK, USB_ENDPOINT_TYPE_ISOCHRONOUS);
            EXPECT_GE(a.bits, 16);
            EXPECT_LE(a.bits, 8 * a.subslotBytes);
            if (e.speed == Speed::High) {
                EXPECT_LT(a.interval, 5) << "the driver refuses longer high-speed intervals";
            }
            // The clock's highest rate fits a packet with one frame to spare.
            uint32_t maxRate = 0;
            for (const ClockBehaviour& c : p.behaviour.clocks) {
                for (const RateRange& r : c.ranges) {
                    maxRate = std::max(maxRate, r.max);
                }
            }
            uint32_t perSecond = (e.speed == Speed::High ? 8000 : 1000) >> (a.interval - 1);
            uint32_t frames = (maxRate + perSecond - 1) / perSecond + 1;
            uint32_t capacity = (a.maxPacketSize & 0x7FF) * (((a.maxPacketSize >> 11) & 3) + 1);
            EXPECT_GE(capacity, frames * a.channels * a.subslotBytes);
            if (e.uacVersion == 1) {
                EXPECT_EQ(a.synchAddress, a.feedbackEndpoint);
                const ClockBehaviour* clock = p.behaviour.FindClock(a.dataEndpoint);
                ASSERT_NE(clock, nullptr) << "UAC1 rates are set per endpoint";
                for (uint32_t r : a.rates) {
                    EXPECT_TRUE(clock->Accepts(r)) << r;
                }
            }
        }
    }
    ASSERT_EQ(playback != nullptr, e.playback);
    ASSERT_EQ(capture != nullptr, e.capture);
    if (playback != nullptr) {
        EXPECT_EQ(playback->alternates.size(), e.playbackAlts);
        for (const testusb::AltSummary& a : playback->alternates) {
            EXPECT_EQ(a.feedbackEndpoint != 0, e.feedback);
            EXPECT_EQ(a.dataAttributes & USB_ENDPOINT_SYNCHRONIZATION_MASK,
                      e.feedback ? USB_ENDPOINT_SYNCHRONIZATION_ASYNCHRONOUS
                                 : USB_ENDPOINT_SYNCHRONIZATION_ADAPTIVE);
        }
    }

    // Every clock the device model serves: UAC2 clocks are the clock source entities.
    ASSERT_FALSE(p.behaviour.clocks.empty());
    for (const ClockBehaviour& c : p.behaviour.clocks) {
        EXPECT_TRUE(c.Accepts(c.initialRate));
        if (e.uacVersion == 2) {
            bool isSource = false;
            for (const DescriptorRef& d : audio.entities) {
                isSource |= d.Subtype() == USB_AUDIO2_AC_CLOCK_SOURCE && d.U8(3) == c.id;
            }
            EXPECT_TRUE(isSource) << "clock " << int(c.id);
        }
    }
    EXPECT_EQ(p.behaviour.loopback, e.playback && e.capture);
}

INSTANTIATE_TEST_SUITE_P(BuiltIn, ProfileTest, testing::ValuesIn(kExpected),
                         [](const testing::TestParamInfo<Expected>& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 c = c == '-' ? '_' : c;
                             }
                             return name;
                         });

TEST(ProfileRegistryTest, ListsEveryProfileOnceAndFindsByName) {
    std::vector<ProfileSummary> all = ListProfiles();
    std::set<std::string> names;
    std::set<std::pair<uint16_t, uint16_t>> ids;
    for (const ProfileSummary& s : all) {
        EXPECT_TRUE(names.insert(s.name).second) << s.name;
        std::optional<DeviceProfile> p = FindProfile(s.name);
        ASSERT_TRUE(p.has_value()) << s.name;
        EXPECT_EQ(p->description, s.description);
        EXPECT_TRUE(ids.insert({p->vendorId, p->productId}).second)
            << s.name << " shares its IDs with another profile";
    }
    for (const Expected& e : kExpected) {
        EXPECT_TRUE(names.count(e.name)) << e.name;
    }
    EXPECT_FALSE(FindProfile("no-such-device").has_value());
    EXPECT_FALSE(FindProfile("").has_value());
}

TEST(ProfileRegistryTest, BehaviourParameters) {
    DeviceProfile multi = *FindProfile("uac2-hs-multi-alt");
    EXPECT_GT(multi.behaviour.clockValidDelay, 0);
    DeviceProfile out = *FindProfile("uac2-hs-output-fb");
    EXPECT_TRUE(out.behaviour.AcceptsVendorMode(1));
    EXPECT_FALSE(out.behaviour.AcceptsVendorMode(0));
    DeviceProfile duplex = *FindProfile("uac2-hs-duplex");
    EXPECT_FALSE(duplex.behaviour.AcceptsVendorMode(1));
    EXPECT_EQ(duplex.behaviour.clocks.size(), 1u);
    EXPECT_TRUE(duplex.behaviour.clocks[0].Accepts(44100));
    EXPECT_TRUE(duplex.behaviour.clocks[0].Accepts(192000));
    EXPECT_FALSE(duplex.behaviour.clocks[0].Accepts(32000));
}

TEST(ClockBehaviourTest, AcceptsByRangeKind) {
    ClockBehaviour c{.ranges = {{44100, 44100, 0}, {48000, 96000, 48000}, {8000, 16000, 0}}};
    EXPECT_TRUE(c.Accepts(44100));
    EXPECT_FALSE(c.Accepts(44101));
    EXPECT_TRUE(c.Accepts(96000));
    EXPECT_FALSE(c.Accepts(72000)) << "not a step of 48000 from 48000";
    EXPECT_TRUE(c.Accepts(11025)) << "a continuous range takes every rate inside it";
    EXPECT_FALSE(c.Accepts(22050));
}

// A device from a file gets its IDs, strings and clocks from the descriptors alone.
TEST(ProfileFromDescriptorsTest, DerivesFromTheDescriptors) {
    DeviceProfile uac1 = *FindProfile("uac1-fs-duplex");
    DeviceProfile copy = ProfileFromDescriptors("file", uac1.descriptors, Speed::Full);
    EXPECT_EQ(copy.vendorId, uac1.vendorId);
    EXPECT_EQ(copy.productId, uac1.productId);
    EXPECT_EQ(copy.strings.serialNumber, uac1.strings.serialNumber);
    ASSERT_EQ(copy.behaviour.clocks.size(), 2u);
    for (const ClockBehaviour& c : copy.behaviour.clocks) {
        EXPECT_TRUE(uac1.behaviour.FindClock(c.id) != nullptr);
        for (uint32_t r : {32000u, 44100u, 48000u, 88200u, 96000u}) {
            EXPECT_TRUE(c.Accepts(r)) << r;
        }
        EXPECT_EQ(c.initialRate, 48000u);
    }
    EXPECT_TRUE(copy.behaviour.loopback);

    DeviceProfile uac2 = *FindProfile("uac2-hs-output-fb");
    DeviceProfile copy2 = ProfileFromDescriptors("file", uac2.descriptors, Speed::High);
    ASSERT_EQ(copy2.behaviour.clocks.size(), 1u);
    EXPECT_EQ(copy2.behaviour.clocks[0].id, uac2.behaviour.clocks[0].id);
    EXPECT_FALSE(copy2.behaviour.loopback);
}

TEST(ProfileFromDescriptorsTest, PublishedDevices) {
    DescriptorFileResult rode =
        LoadDescriptorFile(std::string(VLOR_DEVICES_DIR) + "/rode_ai1_uac1_fs_async_3byte_fb.hex");
    ASSERT_TRUE(rode.ok) << rode.error;
    DeviceProfile p = ProfileFromDescriptors("rode", rode.descriptors, Speed::Full);
    EXPECT_EQ(p.vendorId, 0x19F7);
    EXPECT_TRUE(p.strings.Descriptor(p.strings.serialNumber).has_value());
    std::set<uint8_t> clocks;
    for (const ClockBehaviour& c : p.behaviour.clocks) {
        clocks.insert(c.id);
        EXPECT_TRUE(c.Accepts(88200));
        EXPECT_FALSE(c.Accepts(192000));
    }
    EXPECT_EQ(clocks, (std::set<uint8_t>{0x03, 0x82}));

    DescriptorFileResult rtx = LoadDescriptorFile(std::string(VLOR_DEVICES_DIR) +
                                                  "/rtx6001_uac2_hs_implicit_fb_16_24_32bit.hex");
    ASSERT_TRUE(rtx.ok) << rtx.error;
    DeviceProfile q = ProfileFromDescriptors("rtx", rtx.descriptors, Speed::High);
    ASSERT_EQ(q.behaviour.clocks.size(), 1u) << "one clock source behind its selector";
    EXPECT_EQ(q.behaviour.clocks[0].id, 0x29);
}

} // namespace
} // namespace sim::usb
