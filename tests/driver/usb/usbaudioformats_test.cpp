// Formats, rates and packet sizes of the audio class model: packet arithmetic as a table, then
// format selection, rate queries and the device clock against virtual devices, with the exact
// requests they send.
#include "tests/driver/usb/audiofixture.h"

namespace audiotest {
namespace {

using sim::usb::AlternateSetting;
using sim::usb::AudioFunction;
using sim::usb::ConfigurationBuilder;
using sim::usb::DeviceDescriptorBuilder;
using sim::usb::RateRange;
using sim::usb::UacVersion;

// ---------------------------------------------------------------------------------------------
// Packet arithmetic

TEST(AudioPacketSizes, FromFormatAndEndpoint) {
    // One row pairs an endpoint (speed, bInterval, wMaxPacketSize) and a stream format with the
    // sizes ComputePacketSizes must derive from them.
    struct Case {
        const char* what;
        bool highSpeed;
        UCHAR bInterval;
        USHORT wMaxPacketSize;
        ULONG channels, bits, rate;
        StreamPacketSizes expected; // interval, frame, nominal, min, max, bytes per ms
    };
    // Full-speed rows size packets per 1 ms frame. 48000 Hz is 48 samples a frame, so 6-byte
    // frames (2 channels × 3 bytes) give a nominal 288 with one frame either side, 282 and 294.
    // 44100 Hz is 44.1 samples, so the nominal 264 (44 × 6) is also the minimum and the maximum is
    // 270 (45 × 6). bytesPerMs is the endpoint's wMaxPacketSize, and bInterval is ignored.
    const Case cases[] = {
        {"FS 44100, 24 in 3", false, 1, 294, 2, 24, 44100, {1, 6, 264, 264, 270, 294}},
        {"FS 48000, 24 in 3", false, 1, 294, 2, 24, 48000, {1, 6, 288, 282, 294, 294}},
        {"FS packets every frame whatever bInterval says",
         false,
         4,
         294,
         2,
         24,
         48000,
         {1, 6, 288, 282, 294, 294}},
        {"HS 96000, 32-bit stereo, two transactions",
         true,
         1,
         0x0C00,
         2,
         32,
         96000,
         {1, 8, 96, 88, 104, 8 * 2 * 1024}},
        {"HS one packet a millisecond", true, 4, 400, 2, 32, 44100, {8, 8, 352, 352, 360, 400}},
        {"HS bInterval 2", true, 2, 200, 2, 16, 48000, {2, 4, 48, 44, 52, 4 * 200}},
        {"HS bInterval 5 is kept to one packet a millisecond",
         true,
         5,
         400,
         2,
         32,
         48000,
         {8, 8, 384, 376, 392, 400}},
        {"HS bInterval 16", true, 16, 400, 2, 32, 48000, {8, 8, 384, 376, 392, 400}},
        {"HS bInterval 0", true, 0, 100, 2, 16, 48000, {1, 4, 24, 20, 28, 800}},
        {"HS 768000, 8 channels, three transactions",
         true,
         1,
         0x1000 | 1024,
         8,
         32,
         768000,
         {1, 32, 3072, 3040, 3104, 8 * 3 * 1024}},
        {"no format", true, 1, 100, 0, 0, 0, {1, 0, 0, 0, 0, 0}},
    };
    // High-speed rows size per microframe. At 96000 Hz that is 12 samples, so 8-byte frames give
    // 96, with 88 and 104 either side. Bits 11–12 of wMaxPacketSize count extra transactions:
    // 0x0C00 is two of 1024, so bytesPerMs is 8 × 2048. bInterval n polls every 2^(n-1)
    // microframes and is capped at 8, so 4, 5 and 16 all give 8. bInterval 0 counts as 1, and
    // bInterval 2 gives four 200-byte packets a millisecond.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A 7-byte isochronous, asynchronous (attributes 0x05) OUT endpoint at 0x01; only
        // wMaxPacketSize and bInterval change from row to row.
        USB_ENDPOINT_DESCRIPTOR endpoint{
            7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x01, 0x05, c.wMaxPacketSize, c.bInterval};
        StreamPacketSizes s;
        // The all-zero format row still yields interval 1, with every size zero.
        CUSBAudioCL::ComputePacketSizes(c.channels, c.bits, c.rate, &endpoint, c.highSpeed, &s);
        EXPECT_EQ(s.interval, c.expected.interval);
        EXPECT_EQ(s.frameBytes, c.expected.frameBytes);
        EXPECT_EQ(s.nominal, c.expected.nominal);
        EXPECT_EQ(s.minimum, c.expected.minimum);
        EXPECT_EQ(s.maximum, c.expected.maximum);
        EXPECT_EQ(s.bytesPerMs, c.expected.bytesPerMs);
    }
}

// ---------------------------------------------------------------------------------------------

// A UAC1 duplex function of the given alternates: IT 1 -> OT 2 for playback on endpoint 0x01,
// IT 3 -> OT 4 for capture on endpoint 0x82.
DeviceProfile Uac1Device(std::vector<AlternateSetting> render,
                         std::vector<AlternateSetting> capture, Speed speed = Speed::Full) {
    // The control interface takes number 0, so the streaming interfaces are numbered from 1.
    AudioFunction fn(UacVersion::Uac1, speed);
    fn.ControlInterface(0)
        .Add(sim::usb::InputTerminal{.id = 1})
        .Add(sim::usb::OutputTerminal{.id = 2, .source = 1})
        .Add(sim::usb::InputTerminal{.id = 3, .terminalType = USB_AUDIO_TERMINAL_LINE_CONNECTOR})
        .Add(sim::usb::OutputTerminal{
            .id = 4, .terminalType = USB_AUDIO_TERMINAL_USB_STREAMING, .source = 3});
    // Each alternate is forced onto its direction's fixed endpoint, whatever the caller put there.
    for (AlternateSetting& a : render)
        a.endpoint = 0x01;
    for (AlternateSetting& a : capture)
        a.endpoint = 0x82;
    // Render takes interface 1 when it has alternates; capture takes the next number, which is 1
    // on a capture-only device.
    UCHAR number = 1;
    if (!render.empty())
        fn.Add(sim::usb::StreamingInterface{
            .number = number++, .terminalLink = 1, .alternates = render});
    if (!capture.empty())
        fn.Add(sim::usb::StreamingInterface{
            .number = number++, .terminalLink = 4, .alternates = capture});
    // bcdUSB 2.0 is used for a high-speed device and 1.1 otherwise.
    Bytes device = DeviceDescriptorBuilder()
                       .Usb(speed == Speed::High ? 0x0200 : 0x0110)
                       .Ids(0x1234, 0x0100)
                       .Build();
    return FromBytes(device, ConfigurationBuilder().Audio(fn).Build(), speed);
}

// Adds checks on what format selection leaves behind in the device's control log and in the
// model's pipe bindings.
class AudioFormats : public AudioFixture {
  protected:
    // Standard SET_INTERFACE requests the latest device saw since the log was last cleared.
    std::vector<std::pair<int, int>> InterfaceSelections() {
        // Each pair is (wIndex, wValue), that is (interface, alternate); class requests and other
        // standard requests are skipped.
        std::vector<std::pair<int, int>> out;
        for (const ControlRecord& r : Device().ControlLog())
            if (r.setup.Type() == USB_REQUEST_TYPE_STANDARD &&
                r.setup.request == USB_REQUEST_SET_INTERFACE)
                out.push_back({r.setup.index, r.setup.value});
        return out;
    }
    // Every record's pipes are those of its current alternate's endpoints.
    void ExpectPipesBound() {
        // Walks the model's linked list of streaming-interface records. An alternate without a
        // data or feedback endpoint must leave that pipe null, and the virtual device must agree
        // on which alternate is current.
        for (StreamingInterfaceRecord* r = Model().GetStreamingInterfaces(); r != nullptr;
             r = r->next) {
            const AlternateSettingEntry& e = r->alternates[r->currentAlternate];
            EXPECT_EQ(r->dataPipe, e.dataEndpoint
                                       ? Model().FindPipe(e.dataEndpoint->bEndpointAddress)
                                       : nullptr);
            EXPECT_EQ(r->feedbackPipe, e.feedbackEndpoint
                                           ? Model().FindPipe(e.feedbackEndpoint->bEndpointAddress)
                                           : nullptr);
            EXPECT_EQ(Device().CurrentAlternate(r->interfaceNumber), int(r->currentAlternate));
        }
    }
};

// ---------------------------------------------------------------------------------------------
// Selecting a format

TEST_F(AudioFormats, PlainSelectionOnAFullSpeedDevice) {
    // The full-speed UAC1 duplex profile, started fresh for this test.
    ASSERT_EQ(Start("uac1-fs-duplex"), STATUS_SUCCESS);
    CUSBAudioCL& m = Model();
    StreamingInterfaceRecord* render = m.GetRenderInterface();
    ULONG channels = 0, bits = 0, transfer = 0;
    // Render at 48000 Hz, 2 channels of 24 bits, 4 ms transfers: alternate 2 carries this format
    // exactly.
    ASSERT_EQ(
        m.SelectStreamingFormat(FALSE, kFormatTagPcm, 2, 24, 48000, 4, &channels, &bits, &transfer),
        STATUS_SUCCESS);
    EXPECT_EQ(channels, 2u);
    EXPECT_EQ(bits, 24u);
    EXPECT_EQ(render->currentAlternate, 2u);
    std::vector<ControlRecord> log = Requests();
    // One UAC1 SET CUR to endpoint 0x01: class request (0x22) to an endpoint, sampling-frequency
    // selector in the high byte of wValue, 3 bytes of data.
    EXPECT_EQ(Packets(log), Packets({{0x22, 0x01, 0x0100, 0x0001, 3}}));
    // The rate goes out in three bytes, low byte first.
    EXPECT_EQ(log.at(0).out, (Bytes{0x80, 0xBB, 0x00}));
    // 48 samples a frame × 6 bytes gives 288. The minimum and maximum are one 6-byte frame either
    // side, and minBelowNominal is set because the minimum is under the nominal.
    EXPECT_EQ(render->bytesPerFrame, 6u);
    EXPECT_EQ(render->nominalPacketBytes, 288u);
    EXPECT_EQ(render->minPacketBytes, 282u);
    EXPECT_EQ(render->maxPacketBytes, 294u);
    EXPECT_TRUE(render->minBelowNominal);
    EXPECT_EQ(render->sampleRate, 48000u);
    // A full-speed packet goes out each millisecond, so a 4 ms transfer holds four packets of the
    // maximum size.
    EXPECT_EQ(transfer, 4 * render->alternates[2].dataEndpoint->wMaxPacketSize);
    ASSERT_NE(m.GetPatternRow(), nullptr);
    EXPECT_EQ(m.GetPatternRow()->rate, 48000u);
    // At full speed a packet goes out every frame.
    EXPECT_EQ(m.GetRenderPacketInterval(), 1u);
    ASSERT_NE(render->dataPipe, nullptr);
    EXPECT_EQ(render->dataPipe->EndpointAddress, 0x01);
    ASSERT_NE(render->feedbackPipe, nullptr);
    EXPECT_EQ(render->feedbackPipe->EndpointAddress, 0x81);
    EXPECT_EQ(render->latestFeedback, 48u << 16); // nominal: 48 samples a frame
    EXPECT_EQ(render->feedbackInUse, 0u);
    // The nominal feedback is 48 samples a frame in 16.16 fixed point.
    EXPECT_EQ(m.GetNominalFeedback(FALSE), 48u << 16);
    ExpectPipesBound();

    // The rate changes on the same alternate, with 1 ms transfers.
    ASSERT_EQ(
        m.SelectStreamingFormat(FALSE, kFormatTagPcm, 2, 24, 44100, 1, &channels, &bits, &transfer),
        STATUS_SUCCESS);
    // 44.1 samples a frame: 44 × 6 = 264 is both nominal and minimum, so minBelowNominal is
    // cleared; 45 × 6 = 270 is the maximum.
    EXPECT_EQ(render->nominalPacketBytes, 264u);
    EXPECT_EQ(render->minPacketBytes, 264u);
    EXPECT_EQ(render->maxPacketBytes, 270u);
    EXPECT_FALSE(render->minBelowNominal);
    EXPECT_EQ(m.GetPatternRow()->rate, 44100u);
    // Changing only the rate sends one more SET CUR, of the same form as before.
    EXPECT_EQ(Packets(Requests()), Packets({{0x22, 0x01, 0x0100, 0x0001, 3}}));

    // All zero: back to the zero-bandwidth alternate.
    ASSERT_EQ(m.SelectStreamingFormat(FALSE, 0, 0, 0, 0, 4, &channels, &bits, &transfer),
              STATUS_SUCCESS);
    // Alternate 0 has no endpoints, so both pipes are released and every size drops to zero.
    EXPECT_EQ(render->currentAlternate, 0u);
    EXPECT_EQ(render->dataPipe, nullptr);
    EXPECT_EQ(render->feedbackPipe, nullptr);
    EXPECT_EQ(render->nominalPacketBytes, 0u);
    EXPECT_EQ(transfer, 0u);
    EXPECT_EQ(m.GetPatternRow()->rate, 44100u); // the last render rate stays
    // Returning to alternate 0 sends no class request.
    EXPECT_TRUE(Requests().empty());
    ExpectPipesBound();
}

TEST_F(AudioFormats, PlainSelectionOnAHighSpeedDevice) {
    // The high-speed UAC2 duplex profile.
    ASSERT_EQ(Start("uac2-hs-duplex"), STATUS_SUCCESS);
    CUSBAudioCL& m = Model();
    StreamingInterfaceRecord* capture = m.GetCaptureInterface();
    ULONG channels = 0, bits = 0, transfer = 0;
    // Capture at 96000 Hz asking for 24 bits.
    ASSERT_EQ(
        m.SelectStreamingFormat(TRUE, kFormatTagPcm, 2, 24, 96000, 1, &channels, &bits, &transfer),
        STATUS_SUCCESS);
    // 24 bits come in 4-byte subslots: the container is reported.
    EXPECT_EQ(bits, 32u);
    EXPECT_EQ(capture->currentAlternate, 2u);
    // 2 channels × 4-byte subslots; 12 samples a microframe make 96 bytes, with one 8-byte frame
    // of slack each way.
    EXPECT_EQ(capture->bytesPerFrame, 8u);
    EXPECT_EQ(capture->nominalPacketBytes, 96u);
    EXPECT_EQ(capture->minPacketBytes, 88u);
    EXPECT_EQ(capture->maxPacketBytes, 104u);
    // Two GET RANGE reads (0xA1, 0x02) of the clock entity 0x10 named in wIndex's high byte, of 16
    // and then 74 bytes. In the UAC2 layout, 74 bytes is a 2-byte count and six 12-byte subranges.
    // A 4-byte SET CUR (0x21, 0x01) of the rate follows.
    EXPECT_EQ(Packets(Requests()), Packets({{0xA1, 0x02, 0x0100, 0x1000, 16},
                                            {0xA1, 0x02, 0x0100, 0x1000, 74},
                                            {0x21, 0x01, 0x0100, 0x1000, 4}}));
    // The virtual clock entity 0x10 now runs at the rate that was set.
    EXPECT_EQ(Device().SampleRate(0x10), 96000u);
    // 96 samples a millisecond over 8 microframes is 12 a microframe, in 16.16.
    EXPECT_EQ(m.GetNominalFeedback(TRUE), (96u << 16) / 8);
    ExpectPipesBound();

    // Render at the same rate, 16 bits and 2 ms transfers, while capture stays selected.
    ASSERT_EQ(
        m.SelectStreamingFormat(FALSE, kFormatTagPcm, 2, 16, 96000, 2, &channels, &bits, &transfer),
        STATUS_SUCCESS);
    StreamingInterfaceRecord* render = m.GetRenderInterface();
    // Render starts its feedback at the nominal value.
    EXPECT_EQ(render->latestFeedback, (96u << 16) / 8); // 12 samples a microframe
    EXPECT_EQ(m.GetPatternRow()->microframe.count, 1u);
    // The transfer is 2 ms × 8 microframes × the base packet size in the low 11 bits of
    // wMaxPacketSize; the bits above count extra transactions.
    EXPECT_EQ(transfer, 2 * 8 * ULONG(render->alternates[1].dataEndpoint->wMaxPacketSize & 0x7FF));
    ExpectPipesBound();
}

TEST_F(AudioFormats, RenderRateWithoutAPatternIsRefusedBeforeAnythingChanges) {
    ASSERT_EQ(Start("uac1-fs-continuous"), STATUS_SUCCESS);
    // A continuous-rate UAC1 device that can carry rates the render pattern table lacks.
    CUSBAudioCL& m = Model();
    // The device carries 12000 Hz (8000 to 96000), the pattern table does not.
    EXPECT_EQ(m.IsFormatSupported(FALSE, kFormatTagPcm, 2, 16, 12000), STATUS_SUCCESS);
    ULONG channels = 0, bits = 0, transfer = 0;
    // Render selection needs a pattern row for the rate, and there is none for 12000.
    EXPECT_EQ(
        m.SelectStreamingFormat(FALSE, kFormatTagPcm, 2, 16, 12000, 1, &channels, &bits, &transfer),
        STATUS_NOT_SUPPORTED);
    // The refusal comes before SET_INTERFACE or any class request, so the alternate, the pattern
    // row and the control log are unchanged.
    EXPECT_EQ(m.GetRenderInterface()->currentAlternate, 0u);
    EXPECT_EQ(m.GetPatternRow(), nullptr);
    EXPECT_TRUE(Requests().empty());
    EXPECT_TRUE(InterfaceSelections().empty());
    // Capture has no pattern to find.
    EXPECT_EQ(
        m.SelectStreamingFormat(TRUE, kFormatTagPcm, 2, 16, 12000, 1, &channels, &bits, &transfer),
        STATUS_SUCCESS);
}

TEST_F(AudioFormats, ClosestAlternateWhenNoneMatchesExactly) {
    // A profile whose capture alternate carries 2 channels of 24 bits, with one byte of its
    // format-type descriptor patched below.
    DeviceProfile p = Profile("special-0944-020a"); // 2 channels of 24 bits in 3 bytes only
    Bytes& c = p.descriptors.configuration;
    c[FindIn(c, 2, 1, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AS_FORMAT_TYPE) + 4] = 4; // in 4 bytes
    ASSERT_EQ(Start(std::move(p)), STATUS_SUCCESS);
    // alternate starts at 9 so that a call which never writes it is caught.
    ULONG channels = 0, bits = 0, alternate = 9;
    // A request for 16 bits has no exact match; the closest alternate, 1, is chosen and its 32-bit
    // container is reported.
    ASSERT_EQ(Model().FindAlternateSetting(Model().GetCaptureInterface(), kFormatTagPcm, 2, 16,
                                           48000, &channels, &bits, &alternate),
              STATUS_SUCCESS);
    EXPECT_EQ(channels, 2u);
    EXPECT_EQ(bits, 32u);
    // Alternate 1 is the only one carrying PCM here.
    EXPECT_EQ(alternate, 1u);
    ULONG transfer = 0;
    ASSERT_EQ(Model().SelectStreamingFormat(TRUE, kFormatTagPcm, 2, 16, 48000, 1, &channels, &bits,
                                            &transfer),
              STATUS_SUCCESS);
    // 2 channels × 4 bytes.
    EXPECT_EQ(Model().GetCaptureInterface()->bytesPerFrame, 8u);

    // Another format family is not carried; another channel count of PCM is, by the closest.
    EXPECT_EQ(Model().IsFormatSupported(TRUE, kFormatTagIeeeFloat, 2, 32, 48000),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Model().IsFormatSupported(TRUE, kFormatTagALaw, 2, 8, 48000), STATUS_NOT_SUPPORTED);
    // Eight channels are accepted by falling back to the closest PCM alternate.
    EXPECT_EQ(Model().IsFormatSupported(TRUE, kFormatTagPcm, 8, 24, 48000), STATUS_SUCCESS);
    // A rate the clock refuses: the clock's answer.
    EXPECT_EQ(Model().IsFormatSupported(TRUE, kFormatTagPcm, 2, 24, 32000), STATUS_NOT_SUPPORTED);
    // All format values 0: alternate 0.
    EXPECT_EQ(Model().FindAlternateSetting(Model().GetCaptureInterface(), kFormatTagPcm, 2, 0,
                                           48000, &channels, &bits, &alternate),
              STATUS_SUCCESS);
    // Zero bits picks alternate 0, the zero-bandwidth one, and bits comes back 0.
    EXPECT_EQ(alternate, 0u);
    EXPECT_EQ(channels, 2u);
    EXPECT_EQ(bits, 0u);
}

TEST_F(AudioFormats, EightBitPcmNeedsItsOwnFormatTag) {
    // A full-speed UAC1 profile that has both a PCM8 alternate and an 8-bit alternate tagged PCM.
    ASSERT_EQ(Start("uac1-fs-pcm8"), STATUS_SUCCESS);
    ULONG channels = 0, bits = 0, alternate = 0;
    // Alternate 1 is PCM8; alternate 3, 8-bit PCM with wFormatTag 1, is not taken for 8 bits.
    ASSERT_EQ(Model().FindAlternateSetting(Model().GetRenderInterface(), kFormatTagPcm, 2, 8, 44100,
                                           &channels, &bits, &alternate),
              STATUS_SUCCESS);
    // The PCM8 alternate wins even though the caller asked with the plain PCM tag.
    EXPECT_EQ(alternate, 1u);
    EXPECT_EQ(bits, 8u);
}

TEST_F(AudioFormats, ImplicitFeedbackSelectionGivesTheSlackOfATransfer) {
    struct Case {
        const char* profile;
        LONG minExcess;
        ULONG maxExcess;
        ULONG minPacket, maxPacket;
    };
    // Each row gives a profile, the expected slack in bytes below and above the nominal transfer,
    // and the bounds on a microframe's packet.
    const Case cases[] = {
        {"uac2-hs-implicit-fb", -8, 8, 20, 28},
        // This device's packets may stray a frame further each way.
        {"special-0944-020a", -16, 16, 24, 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        ASSERT_EQ(Start(c.profile), STATUS_SUCCESS);
        CUSBAudioCL& m = Model();
        // Both profiles are run in implicit-feedback mode, which changes what selection reports.
        ASSERT_TRUE(m.IsImplicitFeedbackMode());
        ULONG channels = 0, bits = 0, nominal = 0, maxExcess = 0, transfer = 0;
        LONG minExcess = 0;
        // 2 channels in 3 bytes on the 0944 device; 16 bits on the other.
        const ULONG wanted = std::string(c.profile) == "special-0944-020a" ? 24 : 16;
        // This overload also returns the nominal transfer size and its slack.
        ASSERT_EQ(m.SelectStreamingFormat(FALSE, kFormatTagPcm, 2, wanted, 48000, 1, &channels,
                                          &bits, &nominal, &minExcess, &maxExcess, &transfer),
                  STATUS_SUCCESS);
        // A frame is 2 channels of the reported container bits, in bytes.
        const ULONG frame = 2 * bits / 8;
        EXPECT_EQ(nominal, 6 * frame * 8); // 6 frames a microframe, 8 microframes
        // On the first profile the 24-byte microframe packet (6 samples × 4 bytes) may shrink to
        // 20 or grow to 28, one frame either way; over a transfer the slack is ±8 bytes.
        EXPECT_EQ(minExcess, c.minExcess);
        EXPECT_EQ(maxExcess, c.maxExcess);
        StreamingInterfaceRecord* render = m.GetRenderInterface();
        EXPECT_EQ(render->minPacketBytes, c.minPacket);
        EXPECT_EQ(render->maxPacketBytes, c.maxPacket);
        EXPECT_EQ(render->sampleRate, 0u); // left to the plain selection
        // Implicit-feedback selection leaves the pattern row unset.
        EXPECT_EQ(m.GetPatternRow(), nullptr);
    }
}

// A high-speed UAC1 endpoint polled less than once a millisecond: the pipe is kept to one
// packet a millisecond and the packets are sized for it.
TEST_F(AudioFormats, SlowHighSpeedEndpointIsKeptToOnePacketAMillisecond) {
    // bInterval 6 asks for one packet every 32 microframes.
    AlternateSetting alt{.rates = {48000}, .interval = 6};
    // A render-only UAC1 device at high speed, built from this one alternate.
    ASSERT_EQ(Start(Uac1Device({alt}, {}, Speed::High)), STATUS_SUCCESS);
    ULONG channels = 0, bits = 0, transfer = 0;
    ASSERT_EQ(Model().SelectStreamingFormat(FALSE, kFormatTagPcm, 2, 16, 48000, 1, &channels, &bits,
                                            &transfer),
              STATUS_SUCCESS);
    StreamingInterfaceRecord* render = Model().GetRenderInterface();
    ASSERT_NE(render->dataPipe, nullptr);
    // The pipe is opened with bInterval 4 instead, one packet every 8 microframes, that is once a
    // millisecond.
    EXPECT_EQ(render->dataPipe->Interval, 4);
    EXPECT_EQ(Model().GetRenderPacketInterval(), 8u);
    // 48 samples × 4 bytes (2 channels of 16 bits) fill each millisecond packet.
    EXPECT_EQ(render->nominalPacketBytes, 48u * 4);
    // Feedback stays per microframe whatever the packet interval.
    EXPECT_EQ(Model().GetNominalFeedback(FALSE), 6u << 16);
}

// ---------------------------------------------------------------------------------------------
// The UAC1 rate probe of inputs without a sampling-frequency control

TEST_F(AudioFormats, RateProbeOfAFixedRateInputRestoresAlternateAndPipes) {
    // A UAC1 profile whose input has no sampling-frequency control but whose endpoint rate can be
    // read.
    ASSERT_EQ(Start("uac1-fs-no-freq-control-readable"), STATUS_SUCCESS);
    CUSBAudioCL& m = Model();
    // Only the probe's own requests are left in the log.
    Device().ClearControlLog();
    // The probe sets interface 2 to alternate 1 and reads the endpoint's rate with a UAC1 GET CUR
    // (0xA2, 0x81) to 0x82. It then returns the interface to alternate 0 and leaves the pipes as
    // they were.
    EXPECT_EQ(m.IsFormatSupported(TRUE, kFormatTagPcm, 2, 16, 48000), STATUS_SUCCESS);
    EXPECT_EQ(InterfaceSelections(), (std::vector<std::pair<int, int>>{{2, 1}, {2, 0}}));
    EXPECT_EQ(Packets(Requests()), Packets({{0xA2, 0x81, 0x0100, 0x0082, 3}}));
    EXPECT_EQ(m.GetCaptureInterface()->currentAlternate, 0u);
    ExpectPipesBound();
    // The endpoint runs at 48000: 44100 is listed but not what it does.
    EXPECT_EQ(m.IsFormatSupported(TRUE, kFormatTagPcm, 2, 16, 44100), STATUS_NOT_SUPPORTED);
    // Playback is not probed.
    Requests();
    // The Requests() call above emptied the log, so any probe here would show.
    EXPECT_EQ(m.IsFormatSupported(FALSE, kFormatTagPcm, 2, 16, 44100), STATUS_SUCCESS);
    EXPECT_TRUE(Requests().empty());
}

TEST_F(AudioFormats, RateProbeNeverSwitchesARunningInput) {
    ASSERT_EQ(Start("uac1-fs-no-freq-control-readable"), STATUS_SUCCESS);
    CUSBAudioCL& m = Model();
    ULONG channels = 0, bits = 0, transfer = 0;
    ASSERT_EQ(
        m.SelectStreamingFormat(TRUE, kFormatTagPcm, 2, 16, 48000, 1, &channels, &bits, &transfer),
        STATUS_SUCCESS);
    StreamingInterfaceRecord* capture = m.GetCaptureInterface();
    // Capture is now streaming on alternate 1.
    ASSERT_EQ(capture->currentAlternate, 1u);
    PUSBD_PIPE_INFORMATION pipe = capture->dataPipe;
    ASSERT_NE(pipe, nullptr);
    Device().ClearControlLog();
    // 24 bits would need alternate 2, which cannot be probed while alternate 1 streams; the
    // running alternate is only asked.
    channels = bits = 0;
    // The probe must neither switch the alternate nor rebind the pipe while alternate 1 streams.
    ULONG alternate = 0;
    EXPECT_EQ(
        m.FindAlternateSetting(capture, kFormatTagPcm, 2, 24, 48000, &channels, &bits, &alternate),
        STATUS_SUCCESS);
    // The running alternate answers, even though it is not the closest format to 24 bits.
    EXPECT_EQ(alternate, 1u);
    EXPECT_TRUE(InterfaceSelections().empty());
    // Only the rate is read, from the endpoint of the running alternate.
    EXPECT_EQ(Packets(Requests()), Packets({{0xA2, 0x81, 0x0100, 0x0082, 3}}));
    EXPECT_EQ(capture->currentAlternate, 1u);
    EXPECT_EQ(capture->dataPipe, pipe);
    ExpectPipesBound();
}

TEST_F(AudioFormats, InputWhoseRateCannotBeReadIsRefused) {
    // This input can neither set nor report its rate.
    ASSERT_EQ(Start("uac1-fs-no-freq-control"), STATUS_SUCCESS);
    // A capture rate that cannot be confirmed is refused, and the interface stays on alternate 0.
    EXPECT_EQ(Model().IsFormatSupported(TRUE, kFormatTagPcm, 2, 16, 48000), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Model().GetCaptureInterface()->currentAlternate, 0u);
    ExpectPipesBound();
    // Its output has no sampling-frequency control either: nothing is sent when it starts.
    ULONG channels = 0, bits = 0, transfer = 0;
    // Draining the log so that any rate request sent during the selection would show.
    Requests();
    ASSERT_EQ(Model().SelectStreamingFormat(FALSE, kFormatTagPcm, 2, 16, 48000, 1, &channels, &bits,
                                            &transfer),
              STATUS_SUCCESS);
    EXPECT_TRUE(Requests().empty());
}

// ---------------------------------------------------------------------------------------------
// Rates

TEST_F(AudioFormats, Uac1RateRangeInsideTheBounds) {
    // One discrete alternate with 44100 and 96000 Hz, and one 24-bit alternate with a continuous
    // range from 8000 to 48000 Hz.
    AlternateSetting discrete{.rates = {44100, 96000}};
    AlternateSetting continuous{
        .subslotBytes = 3, .bits = 24, .continuousRates = RateRange{8000, 48000}};
    ASSERT_EQ(Start(Uac1Device({discrete, continuous}, {})), STATUS_SUCCESS);
    struct Case {
        ULONG lower, upper, minimum, maximum;
    };
    // In the last row nothing lies between 50000 and 90000, so the minimum comes back as the upper
    // bound and the maximum as the lower bound.
    const Case cases[] = {
        {0, 0xFFFFFFFF, 8000, 96000},
        {44100, 48000, 44100, 48000},
        {11025, 22050, 11025, 22050}, // inside the continuous range
        {50000, 90000, 90000, 50000}, // nothing there: the bounds come back crossed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lower << ".." << c.upper);
        // The outputs go in as the bounds of the query and come out narrowed to the rates found
        // inside them.
        ULONG minimum = c.lower, maximum = c.upper;
        EXPECT_EQ(Model().GetSampleRateRange(Model().GetRenderInterface(), &minimum, &maximum),
                  STATUS_SUCCESS);
        EXPECT_EQ(minimum, c.minimum);
        EXPECT_EQ(maximum, c.maximum);
    }
    // UAC1 accepts null outputs.
    EXPECT_EQ(Model().GetSampleRateRange(Model().GetRenderInterface(), nullptr, nullptr),
              STATUS_SUCCESS);
    // UAC1 ranges come from the descriptors alone, with no request sent.
    EXPECT_TRUE(Requests().empty());
}

TEST_F(AudioFormats, Uac2RateRangeComesFromTheClock) {
    // A UAC2 profile whose render and capture interfaces use different clocks.
    ASSERT_EQ(Start("uac2-hs-two-clocks"), STATUS_SUCCESS);
    ULONG minimum = 0, maximum = 0xFFFFFFFF;
    ASSERT_EQ(Model().GetSampleRateRange(Model().GetCaptureInterface(), &minimum, &maximum),
              STATUS_SUCCESS);
    // The capture clock carries 44100 to 96000 Hz.
    EXPECT_EQ(minimum, 44100u);
    EXPECT_EQ(maximum, 96000u);
    minimum = 0;
    maximum = 0xFFFFFFFF;
    ASSERT_EQ(Model().GetSampleRateRange(Model().GetRenderInterface(), &minimum, &maximum),
              STATUS_SUCCESS);
    // The render clock reaches 192000 Hz.
    EXPECT_EQ(maximum, 192000u);
    // The render query ends on a 74-byte GET RANGE of the clock entity 0x10.
    EXPECT_EQ(Packets(Requests()).back(), SetupText({0xA1, 0x02, 0x0100, 0x1000, 74}));
    // Unlike UAC1, a null minimum is refused here.
    EXPECT_EQ(Model().GetSampleRateRange(Model().GetRenderInterface(), nullptr, &maximum),
              STATUS_INVALID_PARAMETER);
}

TEST_F(AudioFormats, SupportedRates) {
    struct Case {
        const char* what;
        std::function<DeviceProfile()> device;
        std::vector<std::pair<ULONG, NTSTATUS>> rates;
    };
    // A rate is supported only if every direction's clock or interface carries it; a device with
    // no streaming interface refuses the request itself.
    const Case cases[] = {
        {"UAC2 asks the clock",
         [] { return Profile("uac2-hs-duplex"); },
         {{96000, STATUS_SUCCESS}, {32000, STATUS_INVALID_PARAMETER}}},
        {"UAC2 capture clock decides",
         [] { return Profile("uac2-hs-two-clocks"); },
         {{96000, STATUS_SUCCESS}, {192000, STATUS_INVALID_PARAMETER}}},
        {"UAC1 capture interface decides",
         [] {
             // Render lists 96000 and capture does not, so capture decides.
             return Uac1Device({AlternateSetting{.rates = {44100, 48000, 96000}}},
                               {AlternateSetting{.rates = {44100, 48000}}});
         },
         {{48000, STATUS_SUCCESS}, {96000, STATUS_INVALID_PARAMETER}}},
        {"UAC1 continuous",
         [] { return Profile("uac1-fs-continuous"); },
         {{8000, STATUS_SUCCESS}, {96000, STATUS_SUCCESS}, {96001, STATUS_INVALID_PARAMETER}}},
        {"no streaming interface",
         [] { return Profile("uac2-hs-ac-only"); },
         {{48000, STATUS_INVALID_DEVICE_REQUEST}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts the fixture on a new device.
        ASSERT_EQ(Start(c.device()), STATUS_SUCCESS);
        for (const auto& [rate, status] : c.rates)
            EXPECT_EQ(Model().IsSampleRateSupported(rate), status) << rate;
    }
}

TEST_F(AudioFormats, DeviceRateIsConfiguredOnlyWhenTheClocksTakeIt) {
    struct Case {
        const char* what;
        std::function<DeviceProfile()> device;
        ULONG rate;
        bool taken;
        size_t sets; // SET CUR requests sent
    };
    // On UAC2 one SET CUR goes to each distinct clock; UAC1 rows expect none, whether or not the
    // rate is taken.
    const Case cases[] = {
        {"one shared clock is set once", [] { return Profile("uac2-hs-duplex"); }, 96000, true, 1},
        {"a rate the clock refuses", [] { return Profile("uac2-hs-duplex"); }, 12345, false, 1},
        {"both clocks", [] { return Profile("uac2-hs-two-clocks"); }, 96000, true, 2},
        {"the capture clock refuses", [] { return Profile("uac2-hs-two-clocks"); }, 192000, false,
         2},
        {"through a selector", [] { return Profile("uac2-hs-clock-selector"); }, 192000, true, 2},
        {"UAC1: every direction lists it", [] { return Profile("uac1-fs-duplex"); }, 88200, true,
         0},
        {"UAC1: not listed", [] { return Profile("uac1-fs-duplex"); }, 22050, false, 0},
        {"UAC1: only the render interface lists it",
         [] {
             return Uac1Device({AlternateSetting{.rates = {44100, 48000, 96000}}},
                               {AlternateSetting{.rates = {44100, 48000}}});
         },
         96000, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Start(c.device()), STATUS_SUCCESS);
        CUSBAudioCL& m = Model();
        // A freshly started device has no configured rate.
        EXPECT_EQ(m.GetConfiguredRate(), 0u);
        NTSTATUS status = m.SetDeviceSampleRate(c.rate);
        EXPECT_EQ(NT_SUCCESS(status), c.taken) << std::hex << status;
        // A refused rate leaves the configured rate at 0.
        EXPECT_EQ(m.GetConfiguredRate(), c.taken ? c.rate : 0u);
        size_t sets = 0;
        // Counts class-to-interface SET CUR requests (bmRequestType 0x21, bRequest 0x01). The
        // refusing rows expect them even though the rate is not taken.
        for (const ControlRecord& r : Requests())
            sets += r.setup.requestType == 0x21 && r.setup.request == 0x01;
        EXPECT_EQ(sets, c.sets);
    }
    // A later refusal keeps the rate configured before it.
    ASSERT_EQ(Start("uac2-hs-duplex"), STATUS_SUCCESS);
    ASSERT_EQ(Model().SetDeviceSampleRate(48000), STATUS_SUCCESS);
    // The refusal must not overwrite 48000.
    EXPECT_NE(Model().SetDeviceSampleRate(12345), STATUS_SUCCESS);
    EXPECT_EQ(Model().GetConfiguredRate(), 48000u);
}

TEST_F(AudioFormats, ClockStability) {
    ASSERT_EQ(Start("uac1-fs-duplex"), STATUS_SUCCESS);
    // UAC1 has no clock entity, and its clock is reported stable without any request.
    EXPECT_TRUE(Model().IsClockStable(TRUE));
    EXPECT_TRUE(Requests().empty());
    ASSERT_EQ(Start("uac2-hs-slow-clock"), STATUS_SUCCESS);
    // This clock takes time to settle after a rate change.
    ASSERT_EQ(Model().SetDeviceSampleRate(96000), STATUS_SUCCESS);
    EXPECT_FALSE(Model().IsClockStable(FALSE));
    // 260 ms of virtual time pass before the clock is asked again.
    Sleep(sim::Milliseconds(260));
    EXPECT_TRUE(Model().IsClockStable(FALSE));
    EXPECT_TRUE(Model().IsClockStable(TRUE));
    ASSERT_EQ(Start("uac2-hs-output-fb"), STATUS_SUCCESS);
    // With no capture interface, the capture clock is reported as not stable.
    EXPECT_FALSE(Model().IsClockStable(TRUE)); // no capture interface
}

// ---------------------------------------------------------------------------------------------
// Capabilities

TEST_F(AudioFormats, BestFormat) {
    struct Case {
        const char* profile;
        BOOLEAN capture;
        USHORT tag;
        ULONG rate;
        NTSTATUS status;
        ULONG channels, bits;
    };
    // An unmatched rate or format gives STATUS_NO_MATCH, A-law gives STATUS_NOT_SUPPORTED, and a
    // missing direction gives STATUS_INVALID_DEVICE_REQUEST. On the PCM8 device, 16 bits is
    // reported as best at 8000 Hz.
    const Case cases[] = {
        {"uac2-hs-duplex", FALSE, kFormatTagPcm, 48000, STATUS_SUCCESS, 2, 32},
        {"uac2-hs-duplex", FALSE, kFormatTagPcm, 32000, STATUS_NO_MATCH, 0, 0},
        {"uac2-hs-duplex", FALSE, kFormatTagIeeeFloat, 48000, STATUS_NO_MATCH, 0, 0},
        {"uac2-hs-duplex", FALSE, kFormatTagALaw, 48000, STATUS_NOT_SUPPORTED, 0, 0},
        {"uac2-hs-output-768k", FALSE, kFormatTagPcm, 768000, STATUS_SUCCESS, 2, 32},
        {"uac2-hs-capture-only", FALSE, kFormatTagPcm, 48000, STATUS_INVALID_DEVICE_REQUEST, 0, 0},
        {"uac1-fs-duplex", TRUE, kFormatTagPcm, 48000, STATUS_SUCCESS, 2, 24},
        // The best alternate has to carry the rate.
        {"uac1-fs-duplex", TRUE, kFormatTagPcm, 22050, STATUS_NO_MATCH, 0, 0},
        {"uac1-fs-pcm8", FALSE, kFormatTagPcm, 8000, STATUS_SUCCESS, 2, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.profile << " " << c.tag << " " << c.rate);
        ASSERT_EQ(Start(c.profile), STATUS_SUCCESS);
        ULONG channels = 0, bits = 0;
        // Every failing row expects channels and bits to read 0.
        EXPECT_EQ(Model().GetBestFormat(c.capture, c.tag, c.rate, &channels, &bits), c.status);
        EXPECT_EQ(channels, c.channels);
        EXPECT_EQ(bits, c.bits);
    }
}

TEST_F(AudioFormats, StreamCapabilities) {
    struct Case {
        const char* profile;
        BOOLEAN capture;
        NTSTATUS status;
        ULONG maxChannels, minBits, maxBits, minRate, maxRate;
    };
    const Case cases[] = {
        {"uac2-hs-output-768k", FALSE, STATUS_SUCCESS, 8, 24, 32, 44100, 768000},
        {"uac2-hs-multi-alt", TRUE, STATUS_SUCCESS, 2, 16, 32, 44100, 384000},
        {"uac1-fs-duplex", FALSE, STATUS_SUCCESS, 2, 16, 24, 32000, 96000},
        {"uac1-fs-continuous", TRUE, STATUS_SUCCESS, 2, 16, 24, 8000, 96000},
        {"uac2-hs-output-fb", TRUE, STATUS_INVALID_PARAMETER, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        ASSERT_EQ(Start(c.profile), STATUS_SUCCESS);
        // Each output is filled with 9 beforehand so one left untouched is seen; outputs are
        // compared only on success.
        ULONG v[5] = {9, 9, 9, 9, 9};
        EXPECT_EQ(Model().GetStreamCapabilities(c.capture, &v[0], &v[1], &v[2], &v[3], &v[4]),
                  c.status);
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(v[0], c.maxChannels);
            EXPECT_EQ(v[1], c.minBits);
            EXPECT_EQ(v[2], c.maxBits);
            EXPECT_EQ(v[3], c.minRate);
            EXPECT_EQ(v[4], c.maxRate);
        }
    }
}

} // namespace
} // namespace audiotest
