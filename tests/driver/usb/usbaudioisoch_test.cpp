// Isochronous and feedback requests of the audio class model against virtual devices: OUT packet
// sizes on the wire in the pattern, explicit-feedback and implicit-feedback modes, the
// length-prefixed packets of the one product, captured packets and their length check, the
// feedback reads, their decoding and the limits of a usable value.
#include "tests/driver/usb/audiofixture.h"
#include "tests/driver/usb/usbclfixture.h"

#include <cstring>

namespace audiotest {
namespace {

using sim::usb::AlternateSetting;
using sim::usb::AudioFunction;
using sim::usb::ConfigurationBuilder;
using sim::usb::DeviceDescriptorBuilder;
using sim::usb::FeedbackEndpoint;
using sim::usb::SyncType;
using sim::usb::UacVersion;
using usbtest::Completion;
using usbtest::OnTransfer;

// One OUT transfer as the device's PDO received it.
struct SeenOut {
    std::vector<ULONG> packets; // lengths, from the offsets
    Bytes data;                 // the transfer buffer
};

// Records every isochronous OUT URB on its way to the port.
class RecordingBus : public km::BusHandler {
  public:
    explicit RecordingBus(std::shared_ptr<sim::usb::DevicePort> port) : port_(std::move(port)) {}

    // Only isochronous OUT transfers (direction bit clear) are recorded; every IRP, recorded or
    // not, is then passed on to the port.
    NTSTATUS HandleIrp(PDEVICE_OBJECT pdo, PIRP irp) override {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        if (sp->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL &&
            sp->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB) {
            auto* urb = static_cast<PURB>(sp->Parameters.Others.Argument1);
            if (urb != nullptr && urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER &&
                USBD_TRANSFER_DIRECTION(urb->UrbIsochronousTransfer.TransferFlags) == 0)
                Record(urb->UrbIsochronousTransfer);
        }
        return port_->HandleIrp(pdo, irp);
    }

    // Returns what was recorded since the last call and empties the list under the lock.
    std::vector<SeenOut> Take() {
        std::lock_guard<std::mutex> guard(lock_);
        return std::exchange(seen_, {});
    }

  private:
    void Record(const struct _URB_ISOCH_TRANSFER& iso) {
        SeenOut s;
        const ULONG n = iso.NumberOfPackets;
        for (ULONG i = 0; i < n; ++i) {
            // A packet's length is the gap to the next packet's offset, and the last one runs to
            // TransferBufferLength. Offsets 0, 176 and 352 in a 532-byte buffer give 176, 176 and
            // 180.
            const ULONG end = i + 1 < n ? iso.IsoPacket[i + 1].Offset : iso.TransferBufferLength;
            s.packets.push_back(end - iso.IsoPacket[i].Offset);
        }
        // The MDL's virtual address is used when no buffer pointer is given; with neither, only
        // the lengths are kept.
        const UCHAR* data = static_cast<const UCHAR*>(iso.TransferBuffer);
        if (data == nullptr && iso.TransferBufferMDL != nullptr)
            data = static_cast<const UCHAR*>(MmGetMdlVirtualAddress(iso.TransferBufferMDL));
        if (data != nullptr)
            s.data.assign(data, data + iso.TransferBufferLength);
        // The lock pairs with Take, so recording and taking never touch seen_ at once.
        std::lock_guard<std::mutex> guard(lock_);
        seen_.push_back(std::move(s));
    }

    // The controller port that every IRP is passed on to.
    std::shared_ptr<sim::usb::DevicePort> port_;
    std::mutex lock_;
    // The transfers recorded since the last Take.
    std::vector<SeenOut> seen_;
};

// A UAC1 full-speed playback-only device (IT 1 -> OT 2, endpoint 0x01), so no clock is shared
// with a capture side: with a 3-byte feedback endpoint 0x81, or adaptive without one.
DeviceProfile Uac1Playback(bool feedback) {
    // Two channels of 16 bits (4-byte frames) at 44100 or 48000 Hz.
    AlternateSetting alt;
    alt.channels = 2;
    alt.subslotBytes = 2;
    alt.bits = 16;
    alt.rates = {44100, 48000};
    alt.endpoint = 0x01;
    // With feedback, the OUT endpoint is paired with feedback endpoint 0x81; without it, the
    // endpoint is adaptive and no feedback pipe is opened.
    if (feedback)
        alt.feedback = FeedbackEndpoint{.address = 0x81};
    else
        alt.sync = SyncType::Adaptive;
    AudioFunction fn(UacVersion::Uac1, Speed::Full);
    fn.ControlInterface(0)
        .Add(sim::usb::InputTerminal{.id = 1})
        .Add(sim::usb::OutputTerminal{.id = 2, .source = 1})
        .Add(sim::usb::StreamingInterface{.number = 1, .terminalLink = 1, .alternates = {alt}});
    Bytes device = DeviceDescriptorBuilder().Usb(0x0110).Ids(0x1234, 0x0101).Build();
    return FromBytes(device, ConfigurationBuilder().Audio(fn).Build(), Speed::Full);
}

// The profile with every endpoint descriptor of `address` given bInterval `interval`.
DeviceProfile WithInterval(DeviceProfile p, UCHAR address, UCHAR interval) {
    // The profile is taken by value and the changed copy is returned.
    Bytes& config = p.descriptors.configuration;
    // Byte 1 of a descriptor is its type; in an endpoint descriptor, byte 2 is bEndpointAddress
    // and byte 6 is bInterval.
    for (size_t at : DescriptorOffsets(config))
        if (config[at + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && config[at + 2] == address)
            config[at + 6] = interval;
    return p;
}

class Isoch : public testing::Test {
  protected:
    Isoch() : controller_(&sim::usb::HostController::Create()) {}

    ~Isoch() override {
        // Completions finishing after their callbacks end before the model goes.
        Sleep(sim::kTicksPerMillisecond);
        // The model goes first so that the IRP and pool checks below cover everything it released.
        model_.reset();
        EXPECT_EQ(km::Kernel::Get().Outstanding(km::Resource::Irp), 0u);
        EXPECT_EQ(km::Kernel::Get().DescribePool(), "");
    }

    // Builds a device node whose bus is a RecordingBus around the controller port, so every URB
    // the model sends is seen before the device gets it.
    void Start(DeviceProfile profile) {
        km::DeviceNodeConfig config;
        config.instanceId = sim::usb::UsbInstanceId(profile);
        config.hardwareIds = sim::usb::UsbHardwareIds(profile);
        config.service = u"vloraudio";
        device_ = std::make_shared<sim::usb::UsbDevice>(std::move(profile));
        port_ = controller_->Connect(device_);
        bus_ = std::make_shared<RecordingBus>(port_);
        config.bus = bus_;
        PDEVICE_OBJECT pdo = km::pnp::Pdo(km::pnp::AddNode(std::move(config)));
        // Placement-allocated from non-paged pool with the driver's tag, so the destructor's pool
        // check covers the model too.
        model_.reset(new (NonPagedPoolNx, kPoolTagDriver) CUSBAudioCL());
        ASSERT_EQ(model_->InitializeDevice(pdo, 24), STATUS_SUCCESS);
        ASSERT_EQ(model_->ConfigureDevice(), STATUS_SUCCESS);
    }
    void Start(const char* name) { Start(Profile(name)); }

    // Render or capture, 2 channels of 16 bits; transfers are 8 ms unless asked otherwise.
    void Select(BOOLEAN capture, ULONG rate, ULONG transferMs = 8) {
        ULONG channels = 0, bits = 0, transfer = 0;
        ASSERT_EQ(model_->SelectStreamingFormat(capture, kFormatTagPcm, 2, 16, rate, transferMs,
                                                &channels, &bits, &transfer),
                  STATUS_SUCCESS);
    }

    StreamingInterfaceRecord* Render() { return model_->GetRenderInterface(); }

    // Sends `bytes` of a counting pattern and waits for the callback; answers what went out.
    SeenOut Send(ULONG bytes, ULONG transferMs, NTSTATUS expected = STATUS_SUCCESS) {
        // Byte i is i × 7 + 1 modulo 256, so misplaced or repeated bytes change the payload.
        std::vector<UCHAR> audio(bytes);
        for (ULONG i = 0; i < bytes; ++i)
            audio[i] = UCHAR(i * 7 + 1);
        Completion c;
        NTSTATUS status =
            model_->SendPlaybackData(audio.data(), nullptr, bytes, transferMs, OnTransfer, &c);
        EXPECT_EQ(status, expected);
        // A refused send records nothing and has no callback to wait for.
        if (!NT_SUCCESS(status))
            return {};
        Wait(c);
        EXPECT_EQ(c.status, STATUS_SUCCESS);
        std::vector<SeenOut> seen = bus_->Take();
        // One send must produce exactly one URB.
        EXPECT_EQ(seen.size(), 1u);
        return seen.empty() ? SeenOut{} : seen.front();
    }

    // Writes the model's feedback state directly, without a feedback read.
    void SetFeedback(ULONG inUse, ULONG fraction) {
        Render()->feedbackInUse = inUse;
        Render()->feedbackFraction = fraction;
    }

    // A feedback read of the read size; answers the callback's record.
    void ReadFeedback(Completion& c) {
        const ULONG size = model_->GetFeedbackReadSize();
        ASSERT_NE(size, 0u);
        // A zeroed buffer of exactly the model's read size.
        feedbackBuffer_.assign(size, 0);
        ASSERT_EQ(model_->RecvFeedback(feedbackBuffer_.data(), size, OnTransfer, &c),
                  STATUS_SUCCESS);
        Wait(c);
    }

    void Wait(Completion& c) {
        LARGE_INTEGER timeout;
        // A negative value is a relative timeout of 5 s.
        timeout.QuadPart = -sim::Seconds(5);
        ASSERT_EQ(KeWaitForSingleObject(&c.done, Executive, KernelMode, FALSE, &timeout),
                  STATUS_SUCCESS);
    }

    void Sleep(sim::VirtualTime t) {
        LARGE_INTEGER d;
        // A negative value is a relative delay.
        d.QuadPart = -t;
        KeDelayExecutionThread(KernelMode, FALSE, &d);
    }

    testsupport::TestMachine machine_;
    sim::usb::HostController* controller_;
    std::shared_ptr<sim::usb::UsbDevice> device_;
    std::shared_ptr<sim::usb::DevicePort> port_;
    std::shared_ptr<RecordingBus> bus_;
    ModelPtr model_;
    std::vector<UCHAR> feedbackBuffer_;
};

std::vector<ULONG> Repeat(ULONG value, size_t count) {
    return std::vector<ULONG>(count, value);
}

std::vector<ULONG> Join(std::vector<ULONG> a, const std::vector<ULONG>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---------------------------------------------------------------------------------------------
// OUT transfers

TEST_F(Isoch, PatternModeAt44100FullSpeedFollowsTheFramePattern) {
    // An adaptive device has no feedback pipe, so packet sizes follow the rate pattern alone.
    Start(Uac1Playback(false));
    Select(FALSE, 44100);
    ASSERT_EQ(Render()->feedbackPipe, nullptr);
    // The 10 ms pattern (45, then 9 x 44) against 8 ms transfers: the 45 moves two packets on
    // each time, and every fifth transfer has none.
    struct Step {
        ULONG bytes;
        int longPacket; // index of the 180-byte packet, -1 for none
        ULONG positionAfter;
    };
    // 441 samples per 10 ms with 4-byte frames: 44 samples is 176 bytes and 45 is 180. From
    // position 0 the long frame is packet 0 (7 × 176 + 180 = 1412), and the position moves to 8.
    // From 8 the next long frame, at 10, is packet 2, leaving 16 mod 10 = 6; packets 4 and 6
    // follow. From 2 the next would be packet 8, past the end, so the transfer is 1408 and the
    // position returns to 0.
    const Step steps[] = {{1412, 0, 8}, {1412, 2, 6}, {1412, 4, 4}, {1412, 6, 2}, {1408, -1, 0}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.positionAfter);
        // Feedback 0 asks for sizing by the pattern.
        const ULONG bytes = model_->GetBytesForPackets(8, 0);
        EXPECT_EQ(bytes, s.bytes);
        // Asking does not move the pattern.
        EXPECT_EQ(model_->GetBytesForPackets(8, 0), bytes);
        std::vector<ULONG> expected = Repeat(176, 8);
        if (s.longPacket >= 0)
            expected[size_t(s.longPacket)] = 180;
        EXPECT_EQ(Send(bytes, 8).packets, expected);
        EXPECT_EQ(model_->GetPatternPosition(), s.positionAfter);
    }
    // The device received all five transfers in full.
    EXPECT_EQ(device_->Counters(0x01).bytes, 4 * 1412u + 1408u);
}

TEST_F(Isoch, ExplicitFeedbackAtFullSpeedCarriesTheFraction) {
    // Full-speed playback with a 3-byte feedback endpoint.
    Start(Uac1Playback(true));
    Select(FALSE, 44100);
    ASSERT_NE(Render()->feedbackPipe, nullptr);

    // 44.125 samples × 8 frames is 353 samples, or 1412 bytes: the eighths add up to one whole
    // sample, which goes in the last packet.
    const ULONG eighth = 44 * 65536 + 8192; // 44.125 samples a frame
    SetFeedback(eighth, 0);
    EXPECT_EQ(model_->GetBytesForPackets(8, eighth), 1412u);
    EXPECT_EQ(Send(1412, 8).packets, Join(Repeat(176, 7), {180}));
    EXPECT_EQ(Render()->feedbackFraction, 0u);

    // 8 × 44.0625 is 352.5 samples: 352 go out (1408 bytes), and the half, 32768 in 16.16, stays
    // in feedbackFraction.
    const ULONG sixteenth = 44 * 65536 + 4096; // 44.0625
    SetFeedback(sixteenth, 0);
    EXPECT_EQ(model_->GetBytesForPackets(8, sixteenth), 1408u);
    EXPECT_EQ(Send(1408, 8).packets, Repeat(176, 8));
    EXPECT_EQ(Render()->feedbackFraction, 32768u);
    // The half sample left over completes in the next transfer's eighth packet.
    EXPECT_EQ(model_->GetBytesForPackets(8, sixteenth), 1412u);
    EXPECT_EQ(Send(1412, 8).packets, Join(Repeat(176, 7), {180}));
    EXPECT_EQ(Render()->feedbackFraction, 0u);
}

TEST_F(Isoch, ExplicitFeedbackFarFromNominalIsNeverUsedForSizing) {
    Start(Uac1Playback(true));
    // At 48000 Hz the nominal is 48 samples × 4 bytes, 192 a frame.
    Select(FALSE, 48000);
    // 0 would never reach the transfer's length; 4.0 would make it 64 packets long.
    for (ULONG wild : {0u, 4u << 16, 0xFFFFFFFFu}) {
        SCOPED_TRACE(wild);
        SetFeedback(wild, 0);
        // Each wild value is replaced by the nominal for sizing.
        EXPECT_EQ(model_->GetBytesForPackets(8, wild), 8 * 192u);
        EXPECT_EQ(Send(8 * 192, 8).packets, Repeat(192, 8));
    }
    // A transfer longer than one URB holds is refused before anything is taken.
    SetFeedback(48 << 16, 0);
    Send(65 * 192, 8, STATUS_INVALID_PARAMETER);
    // A zero-length transfer is refused too.
    Send(0, 8, STATUS_INVALID_PARAMETER);
}

TEST_F(Isoch, HighSpeedFeedbackIsPerMicroframeWhateverThePacketInterval) {
    // A packet every second microframe.
    Start(WithInterval(Profile("uac2-hs-output-fb"), 0x01, 2));
    // 1 ms transfers at 48000 Hz.
    Select(FALSE, 48000, 1);
    // bInterval 2 means a packet every second microframe, four a millisecond.
    ASSERT_EQ(model_->GetRenderPacketInterval(), 2u);
    EXPECT_EQ(model_->GetRenderNominalFeedback(), 0x60000u); // 6 samples a microframe

    // What the device reports is the nominal value, and is used as it is.
    Completion c;
    ReadFeedback(c);
    EXPECT_EQ(c.status, STATUS_SUCCESS);
    // The completion's bytes field carries the decoded feedback value, not a byte count.
    EXPECT_EQ(c.bytes, 0x60000u);
    EXPECT_EQ(model_->LimitFeedbackValue(c.bytes), 0x60000u);

    // One millisecond is four packets of 12 samples (F = 4), from the device's value and from
    // the value of a whole packet interval alike.
    for (ULONG v : {c.bytes, 2 * c.bytes}) {
        SCOPED_TRACE(v);
        SetFeedback(v, 0);
        // 6 samples × 8 microframes × 4 bytes is 192 bytes, sent as 4 packets of 12 samples, 48
        // bytes each.
        EXPECT_EQ(model_->GetBytesForPackets(1, v), 192u);
        EXPECT_EQ(Send(192, 1).packets, Repeat(48, 4));
    }
    // A length that does not fill whole milliseconds is spread over a whole one; the fraction
    // stays.
    SetFeedback(0x60000 + 0x8000, 0x1234);
    // 6.5 samples a microframe, but 120 bytes are only 30 samples: 8, 8, 7 and 7 samples across
    // the 4 packets, that is 32, 32, 28 and 28 bytes.
    EXPECT_EQ(Send(120, 1).packets, Join(Repeat(32, 2), Repeat(28, 2)));
    EXPECT_EQ(Render()->feedbackFraction, 0x1234u);
}

TEST_F(Isoch, ImplicitFeedbackSizesFromTheNominalPacket) {
    // Duplex UAC1 at full speed runs render in implicit-feedback mode.
    Start("uac1-fs-duplex");
    ASSERT_TRUE(model_->IsImplicitFeedbackMode());
    Select(FALSE, 48000); // N 192, Nmin 188, Nmax 196
    struct Case {
        ULONG bytes;
        std::vector<ULONG> packets;
    };
    // 1544 is 8 bytes over nominal, so two packets grow to 196; 1528 is 8 under, so the last two
    // shrink to 188. 36 over cannot fit even if all eight packets grew by 4 (32 bytes), so the
    // excess goes in a ninth packet.
    const Case cases[] = {
        {1536, Repeat(192, 8)},
        {1544, Join(Repeat(196, 2), Repeat(192, 6))},
        {1528, Join(Repeat(192, 6), Repeat(188, 2))},
        {1536 + 9 * 4, Join(Repeat(192, 8), {36})}, // beyond the slack: nominal packets
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(Send(c.bytes, 8).packets, c.packets);
    }
    // The first model is released before the next Start replaces the device under it.
    model_.reset();

    // High speed: N 24, Nmin 20, Nmax 28 a microframe; short packets fill the millisecond.
    Start("uac2-hs-implicit-fb");
    ASSERT_TRUE(model_->IsImplicitFeedbackMode());
    Select(FALSE, 48000, 1);
    // 200 bytes: two packets grow to 28. 100 bytes: four nominal packets, then one of 4 bytes and
    // zero-length packets for the rest of the millisecond.
    const Case highSpeed[] = {
        {192, Repeat(24, 8)},
        {200, Join(Repeat(28, 2), Repeat(24, 6))},
        {100, Join(Repeat(24, 4), {4, 0, 0, 0})},
    };
    for (const Case& c : highSpeed) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(Send(c.bytes, 1).packets, c.packets);
    }
}

TEST_F(Isoch, LengthPrefixedPacketsCarryTheirCount) {
    // A profile whose OUT packets each start with a length prefix.
    Start("special-2e7a-0c3d");
    Select(FALSE, 48000, 1);
    ASSERT_EQ(Render()->feedbackPipe, nullptr);
    const ULONG bytes = model_->GetBytesForPackets(1, 0);
    ASSERT_EQ(bytes, 192u); // 8 microframes of 6 samples
    std::vector<UCHAR> audio(bytes);
    for (ULONG i = 0; i < bytes; ++i)
        audio[i] = UCHAR(i + 3);

    // From a buffer, and from an MDL that is not mapped yet.
    PMDL mdl = IoAllocateMdl(audio.data(), bytes, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    for (bool fromMdl : {false, true}) {
        SCOPED_TRACE(fromMdl);
        Completion c;
        // Each send passes either the buffer or the MDL, never both.
        ASSERT_EQ(model_->SendPlaybackData(fromMdl ? nullptr : audio.data(),
                                           fromMdl ? mdl : nullptr, bytes, 1, OnTransfer, &c),
                  STATUS_SUCCESS);
        Wait(c);
        EXPECT_EQ(c.status, STATUS_SUCCESS);
        std::vector<SeenOut> seen = bus_->Take();
        ASSERT_EQ(seen.size(), 1u);
        // Each packet is a 4-byte length followed by 24 bytes of audio.
        EXPECT_EQ(seen[0].packets, Repeat(28, 8));
        ASSERT_EQ(seen[0].data.size(), bytes + 4 * 8);
        for (size_t j = 0; j < 8; ++j) {
            const UCHAR* p = seen[0].data.data() + 28 * j;
            // The prefix is a little-endian 32-bit count of the audio bytes after it.
            EXPECT_EQ(p[0] | p[1] << 8 | p[2] << 16 | p[3] << 24, 24);
            // Packet j carries audio bytes 24j to 24j + 23, in order.
            EXPECT_EQ(memcmp(p + 4, audio.data() + 24 * j, 24), 0) << j;
        }
    }
    IoFreeMdl(mdl);
    const sim::usb::StreamCounters counters = device_->Counters(0x01);
    // Two transfers of 8 packets each, and the device found every prefix valid.
    EXPECT_EQ(counters.packets, 16u);
    EXPECT_EQ(counters.badPrefixes, 0u);
}

TEST_F(Isoch, RequestsWithoutTheirPipe) {
    Start("uac2-hs-output-fb");
    Completion c;
    std::vector<UCHAR> buffer(1024);
    // Alternate 0: no data pipe yet.
    EXPECT_EQ(model_->SendPlaybackData(buffer.data(), nullptr, 192, 1, OnTransfer, &c),
              STATUS_NOT_SUPPORTED);
    // A feedback read is refused while no feedback pipe exists.
    EXPECT_EQ(model_->RecvFeedback(buffer.data(), 16, OnTransfer, &c), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(model_->GetFeedbackReadSize(), 0u);
    DRMFORWARD drm{};
    EXPECT_EQ(model_->GetPipeInfo(FALSE, &drm), STATUS_UNSUCCESSFUL);
    // No capture interface at all.
    EXPECT_EQ(model_->RecvCaptureData(buffer.data(), 1024, 1, OnTransfer, &c),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(model_->GetPipeInfo(TRUE, &drm), STATUS_UNSUCCESSFUL);

    Select(FALSE, 48000, 1);
    // After selection, the forward info names the target device and the render data pipe's handle.
    ASSERT_EQ(model_->GetPipeInfo(FALSE, &drm), STATUS_SUCCESS);
    EXPECT_EQ(drm.Flags, 0u);
    EXPECT_EQ(drm.DeviceObject, model_->GetTargetDevice());
    EXPECT_EQ(drm.FileObject, nullptr);
    EXPECT_EQ(drm.Context, Render()->dataPipe->PipeHandle);
    // No refused request called the callback.
    EXPECT_EQ(c.calls, 0);
}

// ---------------------------------------------------------------------------------------------
// IN transfers

TEST_F(Isoch, CapturedPacketsOutsideTheLimitsFailTheTransfer) {
    Start("uac1-fs-duplex");
    Select(TRUE, 48000); // packets of 188 to 196 bytes
    StreamingInterfaceRecord* capture = model_->GetCaptureInterface();
    // Room for 8 packets of the pipe's maximum size.
    const ULONG bytes = 8 * capture->dataPipe->MaximumPacketSize;
    // A null buffer is refused before any transfer is sent.
    EXPECT_EQ(model_->RecvCaptureData(nullptr, bytes, 8, nullptr, nullptr),
              STATUS_INVALID_PARAMETER);
    struct Case {
        const char* what;
        std::optional<sim::usb::PacketFaultSpec> fault;
        NTSTATUS expected;
        ULONG bytes;
    };
    // One packet of the transfer is faulted and the rest stay nominal, so the reported bytes are 7
    // × 192 plus what that packet carried: 0, 200 or 0.
    const Case cases[] = {
        {"every packet nominal", std::nullopt, STATUS_SUCCESS, 8 * 192},
        {"an empty packet",
         sim::usb::PacketFaultSpec{.endpoint = 0x82, .kind = sim::usb::PacketFault::ZeroLength},
         STATUS_UNEXPECTED_IO_ERROR, 7 * 192},
        {"a packet a frame too long",
         sim::usb::PacketFaultSpec{
             .endpoint = 0x82, .kind = sim::usb::PacketFault::Oversized, .length = 200},
         STATUS_UNEXPECTED_IO_ERROR, 7 * 192 + 200},
        {"a failed packet",
         sim::usb::PacketFaultSpec{.endpoint = 0x82, .kind = sim::usb::PacketFault::Error},
         STATUS_UNEXPECTED_IO_ERROR, 7 * 192},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        if (k.fault)
            port_->InjectPacketFault(*k.fault, 3);
        std::vector<UCHAR> buffer(bytes);
        Completion c;
        ASSERT_EQ(model_->RecvCaptureData(buffer.data(), bytes, 8, OnTransfer, &c), STATUS_SUCCESS);
        Wait(c);
        // Any empty, oversized or failed packet fails the whole transfer with
        // STATUS_UNEXPECTED_IO_ERROR, yet the bytes that did arrive are still counted.
        EXPECT_EQ(c.status, k.expected);
        EXPECT_EQ(c.bytes, k.bytes);
    }
}

// ---------------------------------------------------------------------------------------------
// Feedback

TEST_F(Isoch, FeedbackReadsAtBothSpeeds) {
    struct Case {
        const char* what;
        std::function<DeviceProfile()> profile;
        ULONG readSize;
        ULONG nominal;
    };
    // At full speed, 12 bytes read are four 3-byte 10.14 values, and 0x300000 is 48 samples a
    // frame in 16.16. At high speed, four 4-byte values are read, and 0x60000 is 6 samples a
    // microframe.
    const Case cases[] = {
        {"full speed, 10.14 in 3 bytes", [] { return Uac1Playback(true); }, 12, 0x00300000},
        {"high speed, 16.16 in 4 bytes", [] { return Profile("uac2-hs-output-fb"); }, 16,
         0x00060000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Start(k.profile());
        Select(FALSE, 48000, 1);
        EXPECT_EQ(model_->GetFeedbackReadSize(), k.readSize); // four milliseconds
        EXPECT_EQ(model_->GetRenderNominalFeedback(), k.nominal);
        Completion c;
        ReadFeedback(c);
        EXPECT_EQ(c.status, STATUS_SUCCESS);
        EXPECT_EQ(c.bytes, k.nominal);
        EXPECT_EQ(c.frames, 0u);
        // The decoded value is also kept as the last raw feedback.
        EXPECT_EQ(Render()->lastRawFeedback, k.nominal);

        // A read whose packets all come back empty hands on the last value.
        port_->InjectPacketFault({.endpoint = 0x81, .kind = sim::usb::PacketFault::ZeroLength}, 0,
                                 4);
        Completion empty;
        ReadFeedback(empty);
        EXPECT_EQ(empty.status, STATUS_SUCCESS);
        // With every packet empty, the value last read is handed on.
        EXPECT_EQ(empty.bytes, k.nominal);

        // A failed read: its status, value 0, start frame 0.
        port_->FailCompletion({.endpoint = 0x81}, USBD_STATUS_XACT_ERROR);
        Completion failed;
        ReadFeedback(failed);
        EXPECT_FALSE(NT_SUCCESS(failed.status));
        EXPECT_EQ(failed.bytes, 0u);
        EXPECT_EQ(failed.startFrame, 0u);
        // The failed read's completion finishes before the model is released.
        Sleep(sim::kTicksPerMillisecond);
        model_.reset();
    }
}

TEST(FeedbackDecode, PacketsOfEveryKind) {
    struct Packet {
        ULONG offset, length;
        USBD_STATUS status;
    };
    struct Case {
        const char* what;
        std::vector<Packet> packets;
        ULONG lastIn;
        ULONG average, lastOut;
    };
    // Buffer: a 10.14 value a at 0, a 16.16 value b at 4, 0xFFFFFFFF at 8.
    const ULONG a = 0x0C0123, b = 0x00301234;
    // a is stored low byte first in three bytes with a zero pad, then b in four bytes, then
    // 0xFFFFFFFF.
    const std::vector<UCHAR> data = {0x23, 0x01, 0x0C, 0,    0x34, 0x12,
                                     0x30, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    const USBD_STATUS ok = USBD_STATUS_SUCCESS, bad = USBD_STATUS_XACT_ERROR;
    // 3-byte packets are 10.14 values shifted left by 2 into 16.16. An empty packet repeats the
    // last good value. Failed, odd-length and out-of-buffer packets are skipped. Row one averages
    // a<<2, a<<2 again for the empty packet, and b. With nothing usable the result is 0 and last
    // is unchanged. The last row needs a sum wider than 32 bits for two 0xFFFFFFFF values to
    // average to 0xFFFFFFFF.
    const Case cases[] = {
        {"3, empty, 4 and a failed one",
         {{0, 3, ok}, {4, 0, ok}, {4, 4, ok}, {8, 4, bad}},
         0,
         ((a << 2) * 2 + b) / 3,
         b},
        {"empty packets repeat the last value",
         {{0, 0, ok}, {4, 0, ok}},
         0x300000,
         0x300000,
         0x300000},
        {"odd lengths are skipped", {{0, 2, ok}, {4, 5, ok}, {4, 4, ok}}, 0, b, b},
        {"nothing usable", {{0, 3, bad}, {4, 1, ok}}, 0x123, 0, 0x123},
        {"a packet reaching past the buffer is skipped",
         {{10, 4, ok}, {0, 3, ok}},
         0,
         a << 2,
         a << 2},
        {"large values do not wrap the sum", {{8, 4, ok}, {8, 4, ok}}, 0, 0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Zeroed storage for the URB header and one packet descriptor per packet.
        std::vector<UCHAR> storage(IsochronousUrbBytes(ULONG(c.packets.size())), 0);
        auto* urb = reinterpret_cast<PURB>(storage.data());
        auto& iso = urb->UrbIsochronousTransfer;
        iso.Hdr.Length = USHORT(storage.size());
        iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        iso.NumberOfPackets = ULONG(c.packets.size());
        for (size_t i = 0; i < c.packets.size(); ++i) {
            iso.IsoPacket[i].Offset = c.packets[i].offset;
            iso.IsoPacket[i].Length = c.packets[i].length;
            iso.IsoPacket[i].Status = c.packets[i].status;
        }
        // last goes in as the previous value and comes out as the last usable one.
        ULONG last = c.lastIn;
        EXPECT_EQ(CUSBAudioCL::DecodeFeedbackPackets(urb, data.data(), ULONG(data.size()), &last),
                  c.average);
        EXPECT_EQ(last, c.lastOut);
    }
}

TEST_F(Isoch, FeedbackLimitsAroundNominal) {
    struct Case {
        const char* what;
        std::function<DeviceProfile()> profile;
        ULONG nominal;
    };
    const Case devices[] = {
        {"full speed", [] { return Uac1Playback(true); }, 0x00300000},
        {"high speed", [] { return Profile("uac2-hs-output-fb"); }, 0x00060000},
    };
    for (const Case& d : devices) {
        SCOPED_TRACE(d.what);
        Start(d.profile());
        Select(FALSE, 48000, 1);
        const ULONG n = d.nominal;
        // A usable value lies within one sample (0x10000 in 16.16) of the nominal, bounds
        // included. Anything further, 0 and 0xFFFF among them, becomes the nominal. At full speed
        // n is 0x300000, so 0x310001 comes back as 0x300000.
        const std::pair<ULONG, ULONG> values[] = {
            {0, n},
            {0xFFFF, n},
            {n + 0x10000, n + 0x10000},
            {n + 0x10001, n},
            {n - 0x10000, n - 0x10000},
            {n - 0x10001, n},
            {n + 0x1234, n + 0x1234},
        };
        for (auto [in, out] : values)
            EXPECT_EQ(model_->LimitFeedbackValue(in), out) << std::hex << in;
        // Each device's model is released before the next Start.
        model_.reset();
    }
}

} // namespace
} // namespace audiotest
