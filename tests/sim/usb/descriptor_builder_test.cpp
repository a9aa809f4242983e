// Descriptor builder output against bytes worked out by hand from the USB and audio class layouts.
#include "sim/usb/descriptor_builder.h"
#include "sim/usb/descriptor_walk.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace sim::usb {
namespace {

// Each int is narrowed to a byte, so the tables can be written as plain hex literals.
Bytes Hex(std::initializer_list<int> bytes) {
    return Bytes(bytes.begin(), bytes.end());
}

TEST(DescriptorBuilderTest, DeviceDescriptor) {
    StringTable strings;
    strings.Manufacturer(u"M").Product(u"P").SerialNumber(u"S");
    // Expect the 18-byte layout with each 16-bit field little-endian; string indices 1, 2 and 3
    // come from the order in which manufacturer, product and serial were added.
    Bytes d = DeviceDescriptorBuilder()
                  .Usb(0x0200)
                  .Class(0xEF, 0x02, 0x01)
                  .MaxPacketSize0(64)
                  .Ids(0x2E7A, 0xF002)
                  .Release(0x0123)
                  .Strings(strings)
                  .Build();
    EXPECT_EQ(d, Hex({0x12, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40, 0x7A, 0x2E, 0x02, 0xF0, 0x23,
                      0x01, 0x01, 0x02, 0x03, 0x01}));
}

TEST(DescriptorBuilderTest, StringTableAnswers) {
    StringTable t;
    t.languages = {0x0409, 0x0407};
    t.Product(u"AB");
    // String 0 is the language table: 2 header bytes plus 2 bytes per language ID, 6 in all.
    EXPECT_EQ(t.Descriptor(0), Hex({0x06, 0x03, 0x09, 0x04, 0x07, 0x04}));
    EXPECT_EQ(t.Descriptor(t.product), Hex({0x06, 0x03, 'A', 0x00, 'B', 0x00}));
    EXPECT_FALSE(t.Descriptor(7).has_value()) << "an unknown index stalls";
    t.string0Stalls = true;
    EXPECT_FALSE(t.Descriptor(0).has_value());
    EXPECT_TRUE(t.Descriptor(t.product).has_value()) << "only the language table stalls";

    // bLength is one byte: a long string is cut to 126 characters.
    t.Set(9, std::u16string(200, u'x'));
    // 126 UTF-16 units take 252 bytes plus the 2-byte header, 254; 127 would need 256, which
    // bLength cannot hold.
    EXPECT_EQ(t.Descriptor(9)->size(), 254u);
    EXPECT_EQ((*t.Descriptor(9))[0], 254);
}

// A UAC1 playback function: IT 1 -> FU 2 -> OT 3, interface 1 with one alternate, asynchronous
// with explicit feedback.
TEST(DescriptorBuilderTest, Uac1FunctionBytes) {
    // The totals follow from the descriptor sizes: all descriptors sum to 0x7A = 122 bytes, and
    // the header's 40 covers header, IT, FU and OT. The data endpoint's 0xC4 = 196 is 49 frames of
    // 4 bytes, one frame above the 48 of a millisecond at 48000.
    AudioFunction fn(UacVersion::Uac1, Speed::Full);
    fn.ControlInterface(0)
        .Add(InputTerminal{.id = 1, .channels = 2, .channelConfig = 0x3})
        .Add(FeatureUnit{.id = 2, .source = 1, .controls = {0x03, 0x02, 0x02}})
        .Add(OutputTerminal{.id = 3, .terminalType = USB_AUDIO_TERMINAL_SPEAKER, .source = 2})
        .Add(StreamingInterface{
            .number = 1,
            .terminalLink = 1,
            .alternates = {AlternateSetting{.subslotBytes = 2,
                                            .bits = 16,
                                            .rates = {44100, 48000},
                                            .endpoint = 0x01,
                                            .sync = SyncType::Async,
                                            .feedback = FeedbackEndpoint{.address = 0x81}}}});
    Bytes config = ConfigurationBuilder().Audio(fn).Build();

    // clang-format off
    Bytes expected = Hex({
        0x09, 0x02, 0x7A, 0x00, 0x02, 0x01, 0x00, 0x80, 0x32,       // configuration
        0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00,       // AC interface
        0x09, 0x24, 0x01, 0x00, 0x01, 0x28, 0x00, 0x01, 0x01,       // header, 40 bytes, AS 1
        0x0C, 0x24, 0x02, 0x01, 0x01, 0x01, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00, // IT
        0x0A, 0x24, 0x06, 0x02, 0x01, 0x01, 0x03, 0x02, 0x02, 0x00, // FU, bControlSize 1
        0x09, 0x24, 0x03, 0x03, 0x01, 0x03, 0x00, 0x02, 0x00,       // OT
        0x09, 0x04, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00,       // AS alt 0
        0x09, 0x04, 0x01, 0x01, 0x02, 0x01, 0x02, 0x00, 0x00,       // AS alt 1, 2 endpoints
        0x07, 0x24, 0x01, 0x01, 0x01, 0x01, 0x00,                   // AS_GENERAL PCM
        0x0E, 0x24, 0x02, 0x01, 0x02, 0x02, 0x10, 0x02, 0x44, 0xAC, 0x00, 0x80, 0xBB, 0x00,
        0x09, 0x05, 0x01, 0x05, 0xC4, 0x00, 0x01, 0x00, 0x81,       // data, 49 x 4, synch 0x81
        0x07, 0x25, 0x01, 0x01, 0x00, 0x00, 0x00,                   // EP_GENERAL, freq control
        0x09, 0x05, 0x81, 0x11, 0x03, 0x00, 0x01, 0x05, 0x00,       // feedback, 3 bytes
    });
    // clang-format on
    EXPECT_EQ(config, expected);
    // CheckConfiguration returns an empty string when it finds nothing to report.
    EXPECT_EQ(CheckConfiguration(config), "");
}

// A UAC2 playback function with its IAD and clock source.
TEST(DescriptorBuilderTest, Uac2FunctionBytes) {
    // Here the sum is 0x86 = 134 bytes, IAD included, and 46 for the header through OT. The data
    // endpoint's 78 bytes are 13 frames of 6: 96000 Hz gives 12 frames per microframe, plus one.
    // With no sync given the endpoint still comes out as 0x05, and the feedback endpoint is 4
    // bytes at high speed.
    AudioFunction fn(UacVersion::Uac2, Speed::High);
    fn.ControlInterface(0)
        .Add(ClockSource{.id = 0x10})
        .Add(InputTerminal{.id = 1, .channels = 2, .clockSource = 0x10})
        .Add(OutputTerminal{.id = 3, .source = 1, .clockSource = 0x10})
        .Add(StreamingInterface{
            .number = 1,
            .terminalLink = 1,
            .alternates = {AlternateSetting{.subslotBytes = 3,
                                            .bits = 24,
                                            .maxRate = 96000,
                                            .endpoint = 0x01,
                                            .feedback = FeedbackEndpoint{.address = 0x81}}}});
    Bytes config = ConfigurationBuilder().Audio(fn).Build();

    // clang-format off
    Bytes expected = Hex({
        0x09, 0x02, 0x86, 0x00, 0x02, 0x01, 0x00, 0x80, 0x32,       // configuration
        0x08, 0x0B, 0x00, 0x02, 0x01, 0x00, 0x20, 0x00,             // IAD, 2 interfaces
        0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x20, 0x00,       // AC interface
        0x09, 0x24, 0x01, 0x00, 0x02, 0x08, 0x2E, 0x00, 0x00,       // header, 46 bytes
        0x08, 0x24, 0x0A, 0x10, 0x03, 0x07, 0x00, 0x00,             // clock source
        0x11, 0x24, 0x02, 0x01, 0x01, 0x01, 0x00, 0x10, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00,
              0x00, 0x00, 0x00,                                     // IT
        0x0C, 0x24, 0x03, 0x03, 0x01, 0x03, 0x00, 0x01, 0x10, 0x00, 0x00, 0x00, // OT
        0x09, 0x04, 0x01, 0x00, 0x00, 0x01, 0x02, 0x20, 0x00,       // AS alt 0
        0x09, 0x04, 0x01, 0x01, 0x02, 0x01, 0x02, 0x20, 0x00,       // AS alt 1
        0x10, 0x24, 0x01, 0x01, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x02, 0x03, 0x00, 0x00,
              0x00, 0x00,                                           // AS_GENERAL
        0x06, 0x24, 0x02, 0x01, 0x03, 0x18,                         // FORMAT_TYPE I
        0x07, 0x05, 0x01, 0x05, 0x4E, 0x00, 0x01,                   // data, 13 x 6
        0x08, 0x25, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,             // EP_GENERAL
        0x07, 0x05, 0x81, 0x11, 0x04, 0x00, 0x04,                   // feedback, 4 bytes
    });
    // clang-format on
    EXPECT_EQ(config, expected);
    EXPECT_EQ(CheckConfiguration(config), "");
}

// The class-specific descriptor of each kind of entity, as the builder writes it.
struct EntityCase {
    const char* name;
    UacVersion version;
    std::function<void(AudioFunction&)> add;
    Bytes expected;
};

void PrintTo(const EntityCase& c, std::ostream* os) {
    *os << c.name;
}

// Without the association the output starts with the 9-byte AC interface descriptor followed by
// the header, whose bLength is at out[9]; both are skipped so only the entity descriptors are
// compared.
Bytes EntityBytes(const EntityCase& c) {
    AudioFunction fn(c.version, Speed::High);
    fn.Association(false);
    c.add(fn);
    Bytes out;
    fn.AppendTo(out);
    size_t afterHeader = 9 + out[9]; // AC interface, then the header
    return Bytes(out.begin() + afterHeader, out.end());
}

class EntityBytesTest : public testing::TestWithParam<EntityCase> {};

TEST_P(EntityBytesTest, Matches) {
    EXPECT_EQ(EntityBytes(GetParam()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Entities, EntityBytesTest,
    testing::Values(
        EntityCase{
            "Uac1Mixer", UacVersion::Uac1,
            [](AudioFunction& f) {
                // Under UAC1 a mixer ends in bmControls and iMixer; the UAC2 form below adds a
                // 4-byte channel config and a trailing bmControls byte, growing from 13 to 16
                // bytes.
                f.Add(MixerUnit{.id = 5, .sources = {1, 2}, .mixerControls = {0xFF}});
            },
            Hex({0x0D, 0x24, 0x04, 0x05, 0x02, 0x01, 0x02, 0x02, 0x03, 0x00, 0x00, 0xFF, 0x00})},
        EntityCase{"Uac2Mixer", UacVersion::Uac2,
                   [](AudioFunction& f) {
                       f.Add(MixerUnit{.id = 5, .sources = {1, 2}, .mixerControls = {0xFF}});
                   },
                   Hex({0x10, 0x24, 0x04, 0x05, 0x02, 0x01, 0x02, 0x02, 0x03, 0x00, 0x00, 0x00,
                        0x00, 0xFF, 0x00, 0x00})},
        EntityCase{"Uac1Selector", UacVersion::Uac1,
                   [](AudioFunction& f) {
                       f.Add(SelectorUnit{.id = 7, .sources = {5, 6}});
                   },
                   Hex({0x08, 0x24, 0x05, 0x07, 0x02, 0x05, 0x06, 0x00})},
        EntityCase{"Uac2Selector", UacVersion::Uac2,
                   [](AudioFunction& f) {
                       f.Add(SelectorUnit{.id = 7, .sources = {5, 6}, .controls = 0x03});
                   },
                   Hex({0x09, 0x24, 0x05, 0x07, 0x02, 0x05, 0x06, 0x03, 0x00})},
        EntityCase{"Uac1Processing", UacVersion::Uac1,
                   [](AudioFunction& f) {
                       f.Add(ProcessingUnit{
                           .id = 8, .processType = 1, .sources = {7}, .controls = 0x01});
                   },
                   Hex({0x0F, 0x24, 0x07, 0x08, 0x01, 0x00, 0x01, 0x07, 0x02, 0x03, 0x00, 0x00,
                        0x01, 0x01, 0x00})},
        EntityCase{"Uac2Processing", UacVersion::Uac2,
                   [](AudioFunction& f) {
                       f.Add(ProcessingUnit{
                           .id = 8, .processType = 1, .sources = {7}, .controls = 0x01});
                   },
                   Hex({0x11, 0x24, 0x08, 0x08, 0x01, 0x00, 0x01, 0x07, 0x02, 0x03, 0x00, 0x00,
                        0x00, 0x00, 0x01, 0x00, 0x00})},
        EntityCase{"Uac1FeatureTwoByteControls", UacVersion::Uac1,
                   [](AudioFunction& f) {
                       // bass boost (bit 8) on the master channel needs bControlSize 2
                       f.Add(FeatureUnit{.id = 2, .source = 1, .controls = {0x0103, 0x0002}});
                   },
                   Hex({0x0B, 0x24, 0x06, 0x02, 0x01, 0x02, 0x03, 0x01, 0x02, 0x00, 0x00})},
        EntityCase{
            "Uac2Feature", UacVersion::Uac2,
            [](AudioFunction&
                   f) { f.Add(FeatureUnit{.id = 2, .source = 1, .controls = {0x0F, 0x0C, 0x0C}}); },
            Hex({0x12, 0x24, 0x06, 0x02, 0x01, 0x0F, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x0C,
                 0x00, 0x00, 0x00, 0x00})},
        EntityCase{
            "Uac2ClockSelector", UacVersion::Uac2,
            [](AudioFunction& f) { f.Add(ClockSelector{.id = 0x12, .sources = {0x10, 0x11}}); },
            Hex({0x09, 0x24, 0x0B, 0x12, 0x02, 0x10, 0x11, 0x03, 0x00})},
        EntityCase{"Uac2ClockMultiplier", UacVersion::Uac2,
                   [](AudioFunction& f) { f.Add(ClockMultiplier{.id = 0x13, .source = 0x10}); },
                   Hex({0x07, 0x24, 0x0C, 0x13, 0x10, 0x00, 0x00})}),
    [](const testing::TestParamInfo<EntityCase>& info) { return info.param.name; });

TEST(DescriptorBuilderTest, ClockEntitiesRefusedUnderUac1) {
    AudioFunction fn(UacVersion::Uac1, Speed::Full);
    // Clock entities exist only in UAC2, so adding one to a UAC1 function throws.
    EXPECT_THROW(fn.Add(ClockSource{.id = 1}), std::invalid_argument);
    EXPECT_THROW(fn.Add(ClockSelector{.id = 2, .sources = {1}}), std::invalid_argument);
}

TEST(DescriptorBuilderTest, Uac1HeaderListsEveryStreamingInterface) {
    AudioFunction fn(UacVersion::Uac1, Speed::Full);
    fn.ControlInterface(0)
        .Add(StreamingInterface{.number = 1, .terminalLink = 1})
        .Add(StreamingInterface{.number = 3, .terminalLink = 2});
    Bytes config = ConfigurationBuilder().Audio(fn).Build();
    ConfigurationInfo info;
    ASSERT_TRUE(ParseConfiguration(config, &info, nullptr));
    const DescriptorRef* header = info.interfaces[0].FindExtra(USB_AUDIO_CS_INTERFACE, 1);
    ASSERT_NE(header, nullptr);
    // The UAC1 header grows by one byte per streaming interface: 8 + 2 = 10, listing interfaces 1
    // and 3 in the order they were added.
    EXPECT_EQ(header->Length(), 10);
    EXPECT_EQ(header->U16(5), 10) << "wTotalLength: the header alone";
    EXPECT_EQ(header->U8(7), 2);
    EXPECT_EQ(header->U8(8), 1);
    EXPECT_EQ(header->U8(9), 3);
    // Interfaces 0, 1 and 3 make three, even though the numbers leave a gap.
    EXPECT_EQ(info.numInterfaces, 3);
}

TEST(DescriptorBuilderTest, Uac1ContinuousRateRange) {
    AudioFunction fn(UacVersion::Uac1, Speed::Full);
    fn.ControlInterface(0).Add(StreamingInterface{
        .number = 1,
        .terminalLink = 1,
        .alternates = {AlternateSetting{.continuousRates = RateRange{8000, 48000},
                                        .sync = SyncType::Adaptive,
                                        .samplingFrequencyControl = false}}});
    Bytes config = ConfigurationBuilder().Audio(fn).Build();
    ConfigurationInfo info;
    ASSERT_TRUE(ParseConfiguration(config, &info, nullptr));
    const InterfaceInfo* alt = info.Find(1, 1);
    ASSERT_NE(alt, nullptr);
    const DescriptorRef* format = alt->FindExtra(USB_AUDIO_CS_INTERFACE, 2);
    ASSERT_NE(format, nullptr);
    // bSamFreqType 0 followed by the lower and upper rate as 3-byte values: 8000 is 40 1F 00 and
    // 48000 is 80 BB 00.
    EXPECT_EQ(
        Bytes(format->bytes.begin(), format->bytes.end()),
        Hex({0x0E, 0x24, 0x02, 0x01, 0x02, 0x02, 0x10, 0x00, 0x40, 0x1F, 0x00, 0x80, 0xBB, 0x00}));
    ASSERT_EQ(alt->endpoints.size(), 1u);
    // 0x09 is isochronous adaptive; adaptive sync has no feedback endpoint, so bSynchAddress is 0.
    EXPECT_EQ(alt->endpoints[0].attributes, 0x09);
    EXPECT_EQ(alt->endpoints[0].synchAddress, 0);
    ASSERT_EQ(alt->endpoints[0].extra.size(), 1u);
    EXPECT_EQ(alt->endpoints[0].extra[0].U8(3), 0x00) << "no sampling frequency control";
}

// Alternate numbering, endpoint order and the implicit-feedback usage bits.
TEST(DescriptorBuilderTest, AlternateLayoutOptions) {
    AudioFunction fn(UacVersion::Uac2, Speed::High);
    fn.ControlInterface(0).Add(StreamingInterface{
        .number = 1,
        .terminalLink = 1,
        .alternates = {
            AlternateSetting{.endpoint = 0x01,
                             .feedback = FeedbackEndpoint{.address = 0x81},
                             .feedbackFirst = true},
            AlternateSetting{.number = 3, .endpoint = 0x82, .implicitFeedbackData = true}}});
    Bytes config = ConfigurationBuilder().Audio(fn).Build();
    ASSERT_EQ(CheckConfiguration(config), "");
    ConfigurationInfo info;
    ASSERT_TRUE(ParseConfiguration(config, &info, nullptr));
    const InterfaceInfo* first = info.Find(1, 1);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->endpoints.size(), 2u);
    // feedbackFirst puts the feedback endpoint ahead of the data endpoint in the interface's
    // endpoint list.
    EXPECT_EQ(first->endpoints[0].address, 0x81);
    EXPECT_EQ(first->endpoints[1].address, 0x01);
    ASSERT_EQ(first->endpoints[1].extra.size(), 1u) << "EP_GENERAL follows the data endpoint";
    // An explicit number of 3 leaves no alternate 2.
    EXPECT_EQ(info.Find(1, 2), nullptr);
    const InterfaceInfo* third = info.Find(1, 3);
    ASSERT_NE(third, nullptr);
    // 0x25 marks an isochronous asynchronous endpoint whose usage bits say implicit feedback data.
    EXPECT_EQ(third->endpoints[0].attributes, 0x25);
}

struct PacketCase {
    const char* name;
    Speed speed;
    AlternateSetting alt;
    uint16_t expected;
};

void PrintTo(const PacketCase& c, std::ostream* os) {
    *os << c.name;
}

class PacketSizeTest : public testing::TestWithParam<PacketCase> {};

TEST_P(PacketSizeTest, Matches) {
    const PacketCase& c = GetParam();
    // Cases with discrete rates are built as UAC1, cases using maxRate as UAC2.
    UacVersion v = c.alt.rates.empty() ? UacVersion::Uac2 : UacVersion::Uac1;
    EXPECT_EQ(AudioFunction::DataPacketSize(c.alt, v, c.speed), c.expected);
}

// The expected sizes fit one frame more than the rate needs per service interval, rounded up:
// 44100 at full speed is 44.1 frames, so 45 + 1 = 46 frames of 4 bytes, 184. Above 1024 bytes per
// microframe a packet splits into transactions, with the extra count in bits 12:11, so 0x0800
// means two and 0x1000 three.
INSTANTIATE_TEST_SUITE_P(
    Sizes, PacketSizeTest,
    testing::Values(
        // 97 frames of 6 bytes each ms
        PacketCase{"FullSpeed96k24",
                   Speed::Full,
                   {.subslotBytes = 3, .bits = 24, .rates = {44100, 96000}},
                   582},
        PacketCase{"FullSpeed44k16", Speed::Full, {.subslotBytes = 2, .rates = {44100}}, 184},
        // 25 frames of 4 bytes each microframe
        PacketCase{"HighSpeed192k16", Speed::High, {.maxRate = 192000}, 100},
        // bInterval 4: one packet per 8 microframes
        PacketCase{"HighSpeedEveryMs", Speed::High, {.maxRate = 48000, .interval = 4}, 196},
        // 97 x 16 = 1552 bytes: two transactions of 776
        PacketCase{"HighBandwidthTwo",
                   Speed::High,
                   {.channels = 4, .subslotBytes = 4, .bits = 32, .maxRate = 768000},
                   0x0800 | 776},
        PacketCase{"ExplicitSizeAndMult",
                   Speed::High,
                   {.maxPacketSize = 1024, .transactions = 3},
                   0x1000 | 1024}),
    [](const testing::TestParamInfo<PacketCase>& info) { return info.param.name; });

TEST(DescriptorBuilderTest, ImpossiblePacketSizesAreRefused) {
    // 8 channels of 4 bytes over 97 frames are 3104 bytes: too much for one full-speed packet, and
    // more than the 3 x 1024 bytes a high-bandwidth microframe carries.
    AlternateSetting fullSpeed{.channels = 8, .subslotBytes = 4, .rates = {96000}};
    EXPECT_THROW(AudioFunction::DataPacketSize(fullSpeed, UacVersion::Uac1, Speed::Full),
                 std::invalid_argument);
    AlternateSetting highSpeed{.channels = 8, .subslotBytes = 4, .maxRate = 768000};
    EXPECT_THROW(AudioFunction::DataPacketSize(highSpeed, UacVersion::Uac2, Speed::High),
                 std::invalid_argument);
}

TEST(DescriptorBuilderTest, OverridesWriteInconsistentTotals) {
    // The overrides write totals that disagree with the content: one interface but bNumInterfaces
    // 2, and a wTotalLength of 100 that the bytes do not have.
    Bytes config = ConfigurationBuilder()
                       .Interface(0, 0, 0, 0xFF, 0, 0)
                       .OverrideNumInterfaces(2)
                       .OverrideTotalLength(100)
                       .Build();
    EXPECT_EQ(config[2], 100);
    EXPECT_EQ(config[4], 2);
    EXPECT_NE(CheckConfiguration(config), "");
}

} // namespace
} // namespace sim::usb
