// Built-in device profiles: every one is well formed and internally linked, and each has what its
// name promises.
#include "sim/usb/profiles.h"

#include "tests/sim/usb/audio_summary.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

namespace sim::usb {
namespace {

// A profile and what its descriptors say, for the checks below.
struct View {
    DeviceProfile profile{};
    ConfigurationInfo info{};
    testusb::AudioSummary audio{};

    // Throws runtime_error with the name when the registry has no such profile. The profile is
    // moved in first, because the configuration parse and the audio summary both read from it.
    explicit View(const std::string& name) {
        std::optional<DeviceProfile> p = FindProfile(name);
        if (!p) {
            throw std::runtime_error(name);
        }
        profile = std::move(*p);
        ParseConfiguration(profile.descriptors.configuration, &info, nullptr);
        audio = testusb::Summarize(info);
    }
    // Linear search on byte 3 of each class-specific entity, which is the terminal, unit or clock
    // ID. Returns the first match, or nullptr when no entity has that ID.
    const DescriptorRef* Entity(uint8_t id) const {
        for (const DescriptorRef& d : audio.entities) {
            if (d.U8(3) == id) {
                return &d;
            }
        }
        return nullptr;
    }
    // Leaves out streaming interfaces that have no audio alternates, such as alternate-0-only
    // ones. Keeps the order of audio.streams.
    std::vector<const testusb::StreamSummary*> Streams(bool capture) const {
        std::vector<const testusb::StreamSummary*> out;
        for (const testusb::StreamSummary& s : audio.streams) {
            if (!s.alternates.empty() && s.capture == capture) {
                out.push_back(&s);
            }
        }
        return out;
    }
    // The first playback stream with alternates, or nullptr when there is none.
    const testusb::StreamSummary* Playback() const {
        auto s = Streams(false);
        return s.empty() ? nullptr : s.front();
    }
    const testusb::StreamSummary* Capture() const {
        auto s = Streams(true);
        return s.empty() ? nullptr : s.front();
    }
    std::set<int> InterfaceNumbers() const {
        std::set<int> n;
        for (const InterfaceInfo& i : info.interfaces) {
            n.insert(i.number);
        }
        return n;
    }
    // Class code of alternate 0 of the AudioControl interface that the summary found.
    uint8_t ControlClass() const { return info.Find(audio.controlInterface, 0)->interfaceClass; }
    const ClockBehaviour* Clock(uint8_t id) const { return profile.behaviour.FindClock(id); }
};

// Subtypes from clock source through clock multiplier, so a selector also counts as a clock
// entity. A null pointer gives false.
bool IsClockEntity(const DescriptorRef* d) {
    return d != nullptr && d->Subtype() >= USB_AUDIO2_AC_CLOCK_SOURCE &&
           d->Subtype() <= USB_AUDIO2_AC_CLOCK_MULTIPLIER;
}

// Evaluated when the suite is instantiated, so every registered profile gets its own test case.
std::vector<std::string> AllNames() {
    std::vector<std::string> names;
    for (const ProfileSummary& s : ListProfiles()) {
        names.push_back(s.name);
    }
    return names;
}

// gtest names allow only letters, digits and underscores, so "uac2-hs-duplex" becomes
// "uac2_hs_duplex".
std::string TestName(const testing::TestParamInfo<std::string>& info) {
    std::string name = info.param;
    for (char& c : name) {
        c = c == '-' ? '_' : c;
    }
    return name;
}

// ---------------------------------------------------------------------------------------------
// Every profile

class EveryProfile : public testing::TestWithParam<std::string> {};

TEST_P(EveryProfile, IsWellFormedAndLinked) {
    const View v(GetParam());
    const DeviceProfile& p = v.profile;
    EXPECT_EQ(p.name, GetParam());
    EXPECT_FALSE(p.description.empty());

    const Bytes& dev = p.descriptors.device;
    // The ASSERT keeps the indexing below within the 18-byte device descriptor. idVendor sits at
    // bytes 8–9 and idProduct at 10–11, both little-endian.
    ASSERT_EQ(dev.size(), 18u);
    EXPECT_EQ(dev[0], 18);
    EXPECT_EQ(dev[1], USB_DEVICE_DESCRIPTOR_TYPE);
    EXPECT_EQ(dev[8] | dev[9] << 8, p.vendorId);
    EXPECT_EQ(dev[10] | dev[11] << 8, p.productId);
    // Bytes 14, 15 and 16 are the manufacturer, product and serial string indices. Index 0 means
    // no string, so it is skipped.
    for (int i : {14, 15, 16}) {
        if (dev[i] != 0) {
            EXPECT_TRUE(p.strings.Descriptor(dev[i]).has_value()) << "string " << int(dev[i]);
        }
    }

    // An empty result means the configuration passed. The ASSERTs stop the test before Find
    // results are dereferenced.
    ASSERT_EQ(CheckConfiguration(p.descriptors.configuration), "");
    ASSERT_GE(v.audio.controlInterface, 0);
    const InterfaceInfo* ac = v.info.Find(v.audio.controlInterface, 0);
    const DescriptorRef* header = ac->FindExtra(USB_AUDIO_CS_INTERFACE, USB_AUDIO_AC_HEADER);
    ASSERT_NE(header, nullptr);
    const bool uac2 = v.audio.uacVersion == 2;

    // The AC header's wTotalLength covers exactly the header and the entities after it.
    size_t acBytes = header->Length();
    // A false second from insert marks an entity ID that was already seen.
    std::set<uint8_t> ids;
    for (const DescriptorRef& d : v.audio.entities) {
        acBytes += d.Length();
        EXPECT_TRUE(ids.insert(d.U8(3)).second) << "entity ID " << int(d.U8(3)) << " repeats";
    }
    // wTotalLength is at offset 5 in a UAC1 header and at offset 6 in UAC2, after bCategory. A
    // 9-byte header with entities of 17, 18 and 12 bytes must report 56.
    EXPECT_EQ(header->U16(uac2 ? 6 : 5), acBytes);

    // Every link names an entity of the right kind.
    for (const DescriptorRef& d : v.audio.entities) {
        SCOPED_TRACE("entity " + std::to_string(d.U8(3)));
        switch (d.Subtype()) {
        // In UAC2, byte 7 of an input terminal is its clock source. UAC1 has no clock link there,
        // so nothing is checked.
        case USB_AUDIO_AC_INPUT_TERMINAL:
            if (uac2) {
                EXPECT_TRUE(IsClockEntity(v.Entity(d.U8(7))));
            }
            break;
        // Byte 7 is bSourceID in both versions. Byte 8 is the UAC2 clock source.
        case USB_AUDIO_AC_OUTPUT_TERMINAL:
            EXPECT_NE(v.Entity(d.U8(7)), nullptr);
            if (uac2) {
                EXPECT_TRUE(IsClockEntity(v.Entity(d.U8(8))));
            }
            break;
        // Byte 4 of a feature unit is its single source.
        case USB_AUDIO_AC_FEATURE_UNIT:
            EXPECT_NE(v.Entity(d.U8(4)), nullptr);
            break;
        case USB_AUDIO_AC_MIXER_UNIT:
        case USB_AUDIO_AC_SELECTOR_UNIT:
        case USB_AUDIO2_AC_CLOCK_SELECTOR:
            // Byte 4 is the pin count and bytes 5 onward are the source IDs. The clock-selector
            // subtype is checked only for UAC2 descriptors.
            if (d.Subtype() == USB_AUDIO2_AC_CLOCK_SELECTOR && !uac2) {
                break;
            }
            for (uint8_t k = 0; k < d.U8(4); ++k) {
                const DescriptorRef* source = v.Entity(d.U8(5 + k));
                EXPECT_NE(source, nullptr);
                if (d.Subtype() == USB_AUDIO2_AC_CLOCK_SELECTOR) {
                    EXPECT_TRUE(IsClockEntity(source));
                }
            }
            break;
        default:
            break;
        }
    }

    // The highest rate any clock lists is the worst case that every stream's packet size must
    // carry.
    uint32_t maxRate = 0;
    for (const ClockBehaviour& c : p.behaviour.clocks) {
        for (const RateRange& r : c.ranges) {
            maxRate = std::max(maxRate, r.max);
        }
    }
    for (const testusb::StreamSummary& s : v.audio.streams) {
        if (s.alternates.empty()) {
            continue;
        }
        // Byte 3 of the AS_GENERAL descriptor is bTerminalLink.
        const DescriptorRef* general =
            v.info.Find(s.interface, s.alternates.front().alternate)
                ->FindExtra(USB_AUDIO_CS_INTERFACE, USB_AUDIO_AS_GENERAL);
        ASSERT_NE(general, nullptr);
        const DescriptorRef* terminal = v.Entity(general->U8(3));
        ASSERT_NE(terminal, nullptr) << "bTerminalLink names an entity";
        // Capture streams leave the device, so they link to an output terminal. Playback streams
        // link to an input terminal. Either terminal must be of USB streaming type.
        EXPECT_EQ(terminal->Subtype(),
                  s.capture ? USB_AUDIO_AC_OUTPUT_TERMINAL : USB_AUDIO_AC_INPUT_TERMINAL);
        EXPECT_EQ(terminal->U16(4), USB_AUDIO_TERMINAL_USB_STREAMING);
        for (const testusb::AltSummary& a : s.alternates) {
            SCOPED_TRACE("interface " + std::to_string(s.interface) + " alternate " +
                         std::to_string(a.alternate));
            EXPECT_TRUE(a.hasEndpointGeneral);
            EXPECT_EQ(USB_ENDPOINT_DIRECTION_IN(a.dataEndpoint) != 0, s.capture);
            EXPECT_EQ(a.dataAttributes & USB_ENDPOINT_TYPE_MASK, USB_ENDPOINT_TYPE_ISOCHRONOUS);
            // The valid bits must fit the subslot. 24 bits in 3 bytes passes, but 24 in 2 fails.
            EXPECT_GE(a.bits, 8);
            EXPECT_LE(a.bits, 8 * a.subslotBytes);
            if (p.speed == Speed::High) {
                EXPECT_LT(a.interval, 5) << "the driver refuses longer high-speed intervals";
            }
            // The highest rate fits a packet with one frame to spare.
            const uint32_t perSecond = (p.speed == Speed::High ? 8000 : 1000) >> (a.interval - 1);
            // Rounds up and adds one spare frame. 192000 Hz at 8000 packets gives 24 + 1 = 25
            // frames, and 44100 at 1000 gives 45 + 1 = 46.
            const uint32_t frames = (maxRate + perSecond - 1) / perSecond + 1;
            // Bits 0–10 of wMaxPacketSize are the size and bits 11–12 are extra transactions.
            // 0x1400 gives 1024 × 3 = 3072 bytes.
            const uint32_t capacity =
                (a.maxPacketSize & 0x7FF) * (((a.maxPacketSize >> 11) & 3) + 1);
            EXPECT_GE(capacity, frames * a.channels * a.subslotBytes);
            // UAC1 clocks are keyed by the data endpoint address. Each rate an alternate lists
            // must be one that clock accepts.
            if (!uac2) {
                EXPECT_EQ(a.synchAddress, a.feedbackEndpoint);
                const ClockBehaviour* clock = v.Clock(a.dataEndpoint);
                ASSERT_NE(clock, nullptr) << "UAC1 rates are set per endpoint";
                for (uint32_t r : a.rates) {
                    EXPECT_TRUE(clock->Accepts(r)) << r;
                }
            }
        }
    }

    // Every clock the device model serves: UAC2 clocks are the clock source entities.
    ASSERT_FALSE(p.behaviour.clocks.empty());
    for (const ClockBehaviour& c : p.behaviour.clocks) {
        // A clock must be able to take its own starting rate.
        EXPECT_TRUE(c.Takes(c.initialRate)) << "clock " << int(c.id);
        if (uac2) {
            const DescriptorRef* d = v.Entity(c.id);
            EXPECT_TRUE(d != nullptr && d->Subtype() == USB_AUDIO2_AC_CLOCK_SOURCE)
                << "clock " << int(c.id);
        }
    }
    // Loopback is set exactly when the device has both a playback and a capture stream.
    EXPECT_EQ(p.behaviour.loopback, v.Playback() != nullptr && v.Capture() != nullptr);
}

INSTANTIATE_TEST_SUITE_P(BuiltIn, EveryProfile, testing::ValuesIn(AllNames()), TestName);

// ---------------------------------------------------------------------------------------------
// What each profile's name says

enum class Sync { None, Explicit, Adaptive, Implicit };

// One row per registry profile. The registry test below requires that the rows and the registry
// names match one for one.
struct Expected {
    const char* name;
    Speed speed;
    int uacVersion;
    uint16_t vendorId, productId;
    size_t playbackAlts; // 0: no playback interface
    size_t captureAlts;  // 0: no capture interface
    Sync playbackSync;
    bool serial;
};

// gtest uses this to print the parameter in failure messages, showing only the name.
void PrintTo(const Expected& e, std::ostream* os) {
    *os << e.name;
}

// Short aliases keep each table row on one line. V is the vendor ID shared by every non-special
// row.
constexpr Speed F = Speed::Full, H = Speed::High;
constexpr uint16_t V = 0x2E7A;

const Expected kExpected[] = {
    {"uac1-fs-duplex", F, 1, V, 0xF001, 2, 2, Sync::Explicit, true},
    {"uac2-hs-duplex", H, 2, V, 0xF002, 2, 2, Sync::Explicit, true},
    {"uac2-hs-output-fb", H, 2, V, 0xF003, 3, 0, Sync::Explicit, true},
    {"uac2-hs-multi-alt", H, 2, V, 0xF004, 4, 3, Sync::Explicit, true},
    {"uac2-hs-no-serial", H, 2, V, 0xF005, 2, 2, Sync::Explicit, false},
    {"uac2-hs-string0-stall", H, 2, V, 0xF006, 2, 2, Sync::Explicit, true},
    {"uac1-fs-continuous", F, 1, V, 0xF101, 2, 2, Sync::Explicit, true},
    {"uac1-fs-pcm8", F, 1, V, 0xF102, 3, 2, Sync::Explicit, true},
    {"uac1-fs-processing-last", F, 1, V, 0xF103, 2, 2, Sync::Explicit, true},
    {"uac1-fs-processing-unit", F, 1, V, 0xF104, 2, 2, Sync::Explicit, true},
    {"uac1-fs-no-freq-control", F, 1, V, 0xF105, 2, 2, Sync::Explicit, true},
    {"uac1-fs-no-freq-control-readable", F, 1, V, 0xF106, 2, 2, Sync::Explicit, true},
    {"uac2-hs-two-clocks", H, 2, V, 0xF201, 2, 2, Sync::Explicit, true},
    {"uac2-hs-clock-selector", H, 2, V, 0xF202, 2, 2, Sync::Explicit, true},
    {"uac2-hs-clock-selector-one", H, 2, V, 0xF203, 2, 2, Sync::Explicit, true},
    {"uac2-hs-selector-fallback", H, 2, V, 0xF204, 2, 2, Sync::Explicit, true},
    {"uac2-hs-slow-clock", H, 2, V, 0xF205, 2, 2, Sync::Explicit, true},
    {"uac2-hs-range-5461", H, 2, V, 0xF206, 2, 2, Sync::Explicit, true},
    {"uac2-hs-range-5462", H, 2, V, 0xF207, 2, 2, Sync::Explicit, true},
    {"uac2-hs-output-768k", H, 2, V, 0xF301, 3, 0, Sync::Explicit, true},
    {"uac2-hs-implicit-fb", H, 2, V, 0xF302, 2, 2, Sync::Implicit, true},
    {"uac2-hs-feedback-first", H, 2, V, 0xF303, 2, 2, Sync::Explicit, true},
    {"uac2-hs-capture-only", H, 2, V, 0xF401, 0, 2, Sync::None, true},
    {"uac2-hs-ac-only", H, 2, V, 0xF402, 0, 0, Sync::None, true},
    {"uac2-hs-as-alt0-only", H, 2, V, 0xF403, 2, 0, Sync::Explicit, true},
    {"uac2-hs-interface-gap", H, 2, V, 0xF404, 2, 2, Sync::Explicit, true},
    {"uac2-hs-alt-gap", H, 2, V, 0xF405, 2, 2, Sync::Explicit, true},
    {"uac2-hs-two-capture", H, 2, V, 0xF406, 2, 2, Sync::Explicit, true},
    {"uac2-hs-topology", H, 2, V, 0xF501, 2, 2, Sync::Explicit, true},
    {"special-2e7a-0c3d", H, 2, 0x2E7A, 0x0C3D, 2, 0, Sync::Adaptive, true},
    {"special-2e7a-0c3d-class1", H, 2, 0x2E7A, 0x0C3D, 2, 0, Sync::Adaptive, true},
    {"special-0499-1504", H, 2, 0x0499, 0x1504, 2, 2, Sync::Explicit, true},
    {"special-20b1-0002", H, 2, 0x20B1, 0x0002, 2, 2, Sync::Explicit, true},
    {"special-054c-09d5", H, 2, 0x054C, 0x09D5, 3, 0, Sync::Explicit, true},
    {"special-0944-020a", H, 2, 0x0944, 0x020A, 1, 1, Sync::Implicit, true},
};

class NamedProfile : public testing::TestWithParam<Expected> {};

TEST_P(NamedProfile, HasItsSpeedVersionIdsAndStreams) {
    const Expected& e = GetParam();
    const View v(e.name);
    EXPECT_EQ(v.profile.speed, e.speed);
    EXPECT_EQ(v.audio.uacVersion, e.uacVersion);
    EXPECT_EQ(v.profile.vendorId, e.vendorId);
    EXPECT_EQ(v.profile.productId, e.productId);
    // Byte 16 is iSerialNumber, and a non-zero value means the profile offers a serial string.
    EXPECT_EQ(v.profile.descriptors.device[16] != 0, e.serial);

    const testusb::StreamSummary* playback = v.Playback();
    const testusb::StreamSummary* capture = v.Capture();
    EXPECT_EQ(playback ? playback->alternates.size() : 0, e.playbackAlts);
    EXPECT_EQ(capture ? capture->alternates.size() : 0, e.captureAlts);
    if (playback != nullptr) {
        for (const testusb::AltSummary& a : playback->alternates) {
            const uint8_t sync = a.dataAttributes & USB_ENDPOINT_SYNCHRONIZATION_MASK;
            // A feedback endpoint is present exactly when Explicit is expected. The sync bits must
            // read adaptive for Adaptive rows and asynchronous for all others, including Implicit.
            EXPECT_EQ(a.feedbackEndpoint != 0, e.playbackSync == Sync::Explicit);
            EXPECT_EQ(sync, e.playbackSync == Sync::Adaptive
                                ? USB_ENDPOINT_SYNCHRONIZATION_ADAPTIVE
                                : USB_ENDPOINT_SYNCHRONIZATION_ASYNCHRONOUS);
        }
    }
    if (capture != nullptr) {
        for (const testusb::AltSummary& a : capture->alternates) {
            // Capture data endpoints carry the implicit-feedback usage exactly when playback is
            // expected to sync implicitly.
            EXPECT_EQ((a.dataAttributes & USB_ENDPOINT_USAGE_MASK) ==
                          USB_ENDPOINT_USAGE_IMPLICIT_FEEDBACK,
                      e.playbackSync == Sync::Implicit);
        }
    }
}

// Rebuilds a string TestParamInfo from the row's name so TestName's renaming is reused.
INSTANTIATE_TEST_SUITE_P(BuiltIn, NamedProfile, testing::ValuesIn(kExpected),
                         [](const testing::TestParamInfo<Expected>& info) {
                             return TestName({info.param.name, info.index});
                         });

// The particular property each structural or behavioural variant exists for.
struct Fact {
    const char* profile;
    const char* what;
    // Predicate over the parsed profile. Several facts may target one profile.
    std::function<bool(const View&)> holds;
};

// Reads the terminal's clock source: byte 7 for an input terminal, byte 8 otherwise.
uint8_t TerminalClock(const View& v, uint8_t terminal) {
    const DescriptorRef* d = v.Entity(terminal);
    return d->Subtype() == USB_AUDIO_AC_INPUT_TERMINAL ? d->U8(7) : d->U8(8);
}

// Returns empty when no entity has the ID. Otherwise returns the source IDs in descriptor order.
std::vector<uint8_t> SelectorInputs(const View& v, uint8_t id) {
    const DescriptorRef* d = v.Entity(id);
    std::vector<uint8_t> in;
    for (uint8_t k = 0; d != nullptr && k < d->U8(4); ++k) {
        in.push_back(d->U8(5 + k));
    }
    return in;
}

// False for a null stream, so a profile without that direction fails the fact.
bool EveryAlternate(const testusb::StreamSummary* s,
                    const std::function<bool(const testusb::AltSummary&)>& f) {
    return s != nullptr && std::all_of(s->alternates.begin(), s->alternates.end(), f);
}

// Alternate numbers of one interface, in the order info.Alternates gives them.
std::vector<int> Alternates(const View& v, uint8_t number) {
    std::vector<int> out;
    for (const InterfaceInfo* i : v.info.Alternates(number)) {
        out.push_back(i->alternate);
    }
    return out;
}

// Each profile is looked up anew per fact. For the range facts, a UAC2 range reply is 2 + 12 × n
// bytes: 5461 subranges make 65534, within a 16-bit length, while 5462 make 65546.
const Fact kFacts[] = {
    {"uac1-fs-continuous", "continuous 8000 to 96000 Hz on every alternate",
     [](const View& v) {
         return EveryAlternate(v.Playback(), [](const testusb::AltSummary& a) {
             return a.continuous && a.rates == std::vector<uint32_t>{8000, 96000};
         });
     }},
    {"uac1-fs-continuous", "bass boost on the playback master, bControlSize 2",
     [](const View& v) {
         // bControlSize sits at byte 5, and the master's bitmap is 0x0103 little-endian. That sets
         // bits 0, 1 and 8, which are mute, volume and bass boost.
         const DescriptorRef* fu = v.Entity(2);
         return fu->U8(5) == 2 && fu->U8(6) == 0x03 && fu->U8(7) == 0x01;
     }},
    {"uac1-fs-pcm8", "PCM8 8-bit, PCM 16-bit, PCM 8-bit in 1 byte",
     [](const View& v) {
         const auto& a = v.Playback()->alternates;
         return a[0].formats == USB_AUDIO1_FORMAT_PCM8 && a[0].bits == 8 &&
                a[0].subslotBytes == 1 && a[1].formats == USB_AUDIO1_FORMAT_PCM &&
                a[1].bits == 16 && a[2].formats == USB_AUDIO1_FORMAT_PCM && a[2].subslotBytes == 1;
     }},
    {"uac1-fs-processing-last", "a processing unit is the last entity and feeds the speaker",
     [](const View& v) {
         const DescriptorRef& last = v.audio.entities.back();
         // The output terminal (entity 3) takes its source from unit 7. Unit 7 is last in the list
         // and takes its own source from entity 2.
         return last.Subtype() == USB_AUDIO1_AC_PROCESSING_UNIT && last.U8(3) == 7 &&
                v.Entity(3)->U8(7) == 7 && last.U8(7) == 2;
     }},
    {"uac1-fs-processing-unit", "a processing unit in the chain, not last",
     [](const View& v) {
         return v.Entity(7)->Subtype() == USB_AUDIO1_AC_PROCESSING_UNIT &&
                v.Entity(3)->U8(7) == 7 &&
                v.audio.entities.back().Subtype() != USB_AUDIO1_AC_PROCESSING_UNIT;
     }},
    {"uac1-fs-no-freq-control", "EP_GENERAL bmAttributes bit 0 clear, two discrete rates",
     [](const View& v) {
         for (const auto& s : v.audio.streams) {
             for (const auto& a : s.alternates) {
                 const InterfaceInfo* i = v.info.Find(s.interface, a.alternate);
                 // The first class-specific descriptor of the first endpoint. Byte 3 is
                 // bmAttributes, where bit 0 is the sampling-frequency control.
                 const DescriptorRef& ep = i->endpoints.front().extra.front();
                 if ((ep.U8(3) & 1) != 0 || a.rates != std::vector<uint32_t>{44100, 48000}) {
                     return false;
                 }
             }
         }
         return true;
     }},
    {"uac1-fs-no-freq-control-readable", "answers the rate without the control",
     [](const View& v) { return v.profile.behaviour.rateReadableWithoutControl; }},
    {"uac2-hs-two-clocks", "playback and capture on different clock sources",
     [](const View& v) {
         // Terminals 1 and 3 run on clock 0x10 and terminals 4 and 6 on 0x11. Only 0x10 accepts
         // 192000.
         return TerminalClock(v, 1) == 0x10 && TerminalClock(v, 3) == 0x10 &&
                TerminalClock(v, 4) == 0x11 && TerminalClock(v, 6) == 0x11 &&
                !v.Clock(0x11)->Accepts(192000) && v.Clock(0x10)->Accepts(192000);
     }},
    {"uac2-hs-clock-selector", "both terminals on a selector over two clocks",
     [](const View& v) {
         return TerminalClock(v, 1) == 0x20 && TerminalClock(v, 6) == 0x20 &&
                SelectorInputs(v, 0x20) == std::vector<uint8_t>{0x10, 0x11} &&
                v.Clock(0x10)->Accepts(44100) && !v.Clock(0x10)->Accepts(48000) &&
                v.Clock(0x11)->Accepts(48000) && !v.Clock(0x11)->Accepts(44100);
     }},
    {"uac2-hs-clock-selector-one", "a selector with one input",
     [](const View& v) {
         return TerminalClock(v, 1) == 0x20 &&
                SelectorInputs(v, 0x20) == std::vector<uint8_t>{0x10};
     }},
    {"uac2-hs-selector-fallback", "the first clock lists 96000 but refuses it, lacks 192000",
     [](const View& v) {
         const ClockBehaviour* first = v.Clock(0x10);
         // The first clock lists 96000 (Accepts) but refuses to be set to it (Takes). The second
         // clock takes both 96000 and 192000.
         return SelectorInputs(v, 0x20) == std::vector<uint8_t>{0x10, 0x11} &&
                first->Accepts(96000) && !first->Takes(96000) && !first->Accepts(192000) &&
                v.Clock(0x11)->Takes(96000) && v.Clock(0x11)->Takes(192000);
     }},
    {"uac2-hs-slow-clock", "the clock settles for longer than the driver polls",
     [](const View& v) { return v.profile.behaviour.clockValidDelay > Milliseconds(100); }},
    {"uac2-hs-range-5461", "5461 subranges",
     [](const View& v) { return v.Clock(0x10)->ranges.size() == 5461; }},
    {"uac2-hs-range-5462", "5462 subranges",
     [](const View& v) { return v.Clock(0x10)->ranges.size() == 5462; }},
    {"uac2-hs-output-768k", "768000 Hz and 1, 2 and 3 transactions a microframe",
     [](const View& v) {
         const auto& a = v.Playback()->alternates;
         // Transactions per microframe from bits 11–12. For example, 0x1400 gives 2 + 1 = 3.
         auto mult = [](uint16_t size) { return ((size >> 11) & 3) + 1; };
         return v.Clock(0x10)->Takes(768000) && a[0].channels == 2 &&
                mult(a[0].maxPacketSize) == 1 && a[1].channels == 4 &&
                mult(a[1].maxPacketSize) == 2 && a[2].channels == 8 &&
                mult(a[2].maxPacketSize) == 3;
     }},
    {"uac2-hs-feedback-first", "the feedback endpoint comes before the data endpoint",
     [](const View& v) {
         // Alternate 1 of the playback interface, where endpoint IN 0x81 is listed before OUT
         // 0x01.
         const InterfaceInfo* i = v.info.Find(uint8_t(v.Playback()->interface), 1);
         return i->endpoints.size() == 2 && i->endpoints[0].address == 0x81 &&
                i->endpoints[1].address == 0x01;
     }},
    {"uac2-hs-capture-only", "one capture stream from a microphone",
     [](const View& v) {
         // Byte 4 of entity 4 is its wTerminalType.
         return v.audio.streams.size() == 1 && v.Entity(4)->U16(4) == USB_AUDIO_TERMINAL_MICROPHONE;
     }},
    {"uac2-hs-ac-only", "an AudioControl interface and nothing else",
     [](const View& v) {
         return v.audio.streams.empty() && v.InterfaceNumbers() == std::set<int>{0};
     }},
    {"uac2-hs-as-alt0-only", "interface 2 has only alternate 0",
     [](const View& v) { return Alternates(v, 2) == std::vector<int>{0}; }},
    {"uac2-hs-interface-gap", "interfaces 0, 1 and 3, no IAD",
     [](const View& v) {
         // Interface 2 is absent, no interface association is present, and capture sits on
         // interface 3.
         return v.InterfaceNumbers() == std::set<int>{0, 1, 3} && v.info.associations.empty() &&
                v.Capture()->interface == 3;
     }},
    {"uac2-hs-alt-gap", "playback alternates 0, 1 and 3",
     [](const View& v) {
         return Alternates(v, 1) == std::vector<int>{0, 1, 3};
     }},
    {"uac2-hs-two-capture", "two capture interfaces",
     [](const View& v) {
         auto c = v.Streams(true);
         // Both capture streams keep descriptor order, and the second one uses endpoint 0x83.
         return c.size() == 2 && c[0]->interface == 2 && c[1]->interface == 3 &&
                c[1]->alternates[0].dataEndpoint == 0x83;
     }},
    {"uac2-hs-topology",
     "feature unit 2: master rw mute/volume/bass/treble, ch1 ro volume, ch2 "
     "none; selector and mixer units; microphone unplugged",
     [](const View& v) {
         const DescriptorRef* fu = v.Entity(2);
         // UAC2 feature unit: 6 bytes plus 4 per channel including master. 0x33F sets both bits
         // for mute, volume, bass and treble, which means read-write. 0x4 sets only the read bit
         // of volume.
         return fu->Length() == 6 + 3 * 4 && fu->U32(5) == 0x33F && fu->U32(9) == 0x4 &&
                fu->U32(13) == 0 && v.Entity(7)->Subtype() == USB_AUDIO_AC_SELECTOR_UNIT &&
                v.Entity(8)->Subtype() == USB_AUDIO_AC_MIXER_UNIT && v.Entity(5)->U8(4) == 7 &&
                v.profile.behaviour.unpluggedTerminals == std::vector<uint8_t>{4};
     }},
    {"special-2e7a-0c3d", "class 0xFF audio interfaces, length-prefixed OUT packets",
     [](const View& v) {
         return v.ControlClass() == USB_DEVICE_CLASS_VENDOR_SPECIFIC &&
                v.info.Find(1, 1)->interfaceClass == USB_DEVICE_CLASS_VENDOR_SPECIFIC &&
                v.profile.behaviour.lengthPrefixedOut;
     }},
    {"special-2e7a-0c3d-class1", "standard class 1 interfaces",
     [](const View& v) { return v.ControlClass() == USB_DEVICE_CLASS_AUDIO; }},
    {"special-0499-1504", "class 0xFF audio and a vendor interface 3 with bulk endpoints",
     [](const View& v) {
         const InterfaceInfo* extra = v.info.Find(3, 0);
         // The low two bits of bmAttributes are the transfer type.
         return v.ControlClass() == USB_DEVICE_CLASS_VENDOR_SPECIFIC && extra != nullptr &&
                extra->interfaceSubClass == 0x03 && extra->endpoints.size() == 2 &&
                (extra->endpoints[0].attributes & 3) == USB_ENDPOINT_TYPE_BULK;
     }},
    {"special-20b1-0002", "a DFU interface 3",
     [](const View& v) {
         const InterfaceInfo* dfu = v.info.Find(3, 0);
         // Class 0xFE with subclass 0x01 is the DFU interface.
         return v.ControlClass() == USB_DEVICE_CLASS_AUDIO && dfu != nullptr &&
                dfu->interfaceClass == 0xFE && dfu->interfaceSubClass == 0x01;
     }},
    {"special-054c-09d5", "a HID interface 2 with an interrupt endpoint",
     [](const View& v) {
         const InterfaceInfo* hid = v.info.Find(2, 0);
         // Class 0x03 is HID. It must have exactly one endpoint, and that endpoint must be
         // interrupt.
         return hid != nullptr && hid->interfaceClass == 0x03 && hid->endpoints.size() == 1 &&
                (hid->endpoints[0].attributes & 3) == USB_ENDPOINT_TYPE_INTERRUPT;
     }},
    {"special-0944-020a", "24-bit in 3 bytes both ways",
     [](const View& v) {
         return v.Playback()->alternates[0].subslotBytes == 3 &&
                v.Capture()->alternates[0].bits == 24;
     }},
};

// A single test walks every fact. SCOPED_TRACE labels each failure with its profile and purpose,
// and a profile the registry lacks makes View throw.
TEST(ProfileFacts, EachVariantHasWhatItIsFor) {
    for (const Fact& f : kFacts) {
        SCOPED_TRACE(std::string(f.profile) + ": " + f.what);
        EXPECT_TRUE(f.holds(View(f.profile)));
    }
}

// Checks that names are unique, that each one is in kExpected and can be found, and that its
// description matches. Also checks that ID pairs are unique.
TEST(ProfileRegistryTest, ListsEveryProfileOnceAndFindsByName) {
    std::vector<ProfileSummary> all = ListProfiles();
    std::set<std::string> names, tabled;
    std::map<std::pair<uint16_t, uint16_t>, std::string> ids;
    for (const Expected& e : kExpected) {
        tabled.insert(e.name);
    }
    for (const ProfileSummary& s : all) {
        EXPECT_TRUE(names.insert(s.name).second) << s.name;
        EXPECT_TRUE(tabled.count(s.name)) << s.name << " is missing from the table of names";
        std::optional<DeviceProfile> p = FindProfile(s.name);
        ASSERT_TRUE(p.has_value()) << s.name;
        EXPECT_EQ(p->description, s.description);
        // Only variants of one special pair may share its IDs.
        auto [it, fresh] = ids.emplace(std::make_pair(p->vendorId, p->productId), s.name);
        // The first 17 characters of "special-2e7a-0c3d" are the whole name, so
        // "special-2e7a-0c3d-class1" may share its IDs only because it is registered after it.
        EXPECT_TRUE(fresh || (s.name.starts_with("special-") &&
                              s.name.starts_with(it->second.substr(0, 17))))
            << s.name << " shares its IDs with " << it->second;
    }
    // Equality also catches table rows that the registry does not list.
    EXPECT_EQ(names, tabled);
    EXPECT_FALSE(FindProfile("no-such-device").has_value());
    EXPECT_FALSE(FindProfile("").has_value());
}

TEST(ProfileRegistryTest, BehaviourParameters) {
    DeviceProfile multi = *FindProfile("uac2-hs-multi-alt");
    EXPECT_GT(multi.behaviour.clockValidDelay, 0);
    EXPECT_EQ(multi.behaviour.volume.size(), 2u);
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

TEST(ClockBehaviourTest, AcceptsByRangeKindAndTakesWhatItDoesNotRefuse) {
    // Ranges are min, max and resolution. A resolution of 0 is continuous, while 48000 steps from
    // 48000 allow only 48000 and 96000. 96000 is listed but refused.
    ClockBehaviour c{.ranges = {{44100, 44100, 0}, {48000, 96000, 48000}, {8000, 16000, 0}},
                     .refusedRates = {96000}};
    EXPECT_TRUE(c.Accepts(44100));
    EXPECT_FALSE(c.Accepts(44101));
    EXPECT_TRUE(c.Accepts(96000));
    EXPECT_FALSE(c.Takes(96000)) << "listed but refused";
    EXPECT_TRUE(c.Takes(48000));
    EXPECT_FALSE(c.Accepts(72000)) << "not a step of 48000 from 48000";
    EXPECT_TRUE(c.Accepts(11025)) << "a continuous range takes every rate inside it";
    EXPECT_FALSE(c.Accepts(22050));
    // A clock with no ranges takes any rate except 0.
    EXPECT_TRUE(ClockBehaviour{}.Takes(12345)) << "no list: any rate";
    EXPECT_FALSE(ClockBehaviour{}.Takes(0));
}

// A device from a file gets its IDs, strings and clocks from the descriptors alone.
TEST(ProfileFromDescriptorsTest, DerivesFromTheDescriptors) {
    DeviceProfile uac1 = *FindProfile("uac1-fs-duplex");
    // From uac1-fs-duplex's descriptors, two clocks keyed by endpoint must come back with the same
    // IDs. Each accepts the five listed rates and starts at 48000.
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
    // A playback-only UAC2 device yields one clock with the same ID and no loopback.
    DeviceProfile copy2 = ProfileFromDescriptors("file", uac2.descriptors, Speed::High);
    ASSERT_EQ(copy2.behaviour.clocks.size(), 1u);
    EXPECT_EQ(copy2.behaviour.clocks[0].id, uac2.behaviour.clocks[0].id);
    EXPECT_FALSE(copy2.behaviour.loopback);

    DeviceProfile selector = *FindProfile("uac2-hs-clock-selector");
    DeviceProfile copy3 = ProfileFromDescriptors("file", selector.descriptors, Speed::High);
    EXPECT_EQ(copy3.behaviour.clocks.size(), 2u) << "both sources behind the selector";
}

TEST(ProfileFromDescriptorsTest, PublishedDevices) {
    // A published device's descriptor file, loaded from the devices directory given by
    // VLOR_DEVICES_DIR.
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
    // UAC1 clocks are keyed by the endpoints 0x03 (OUT) and 0x82 (IN).
    EXPECT_EQ(clocks, (std::set<uint8_t>{0x03, 0x82}));

    DescriptorFileResult rtx = LoadDescriptorFile(std::string(VLOR_DEVICES_DIR) +
                                                  "/rtx6001_uac2_hs_implicit_fb_16_24_32bit.hex");
    ASSERT_TRUE(rtx.ok) << rtx.error;
    DeviceProfile q = ProfileFromDescriptors("rtx", rtx.descriptors, Speed::High);
    // The selector adds no clock of its own, so only source 0x29 is kept.
    ASSERT_EQ(q.behaviour.clocks.size(), 1u) << "one clock source behind its selector";
    EXPECT_EQ(q.behaviour.clocks[0].id, 0x29);
}

} // namespace
} // namespace sim::usb
