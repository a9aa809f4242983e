// The simulated host controller seen from a client driver: URBs sent to a device's physical
// device object from a sim thread, their answers and their timing on the virtual clock.
#include "sim/usb/usb_bus.h"

#include <usbbusif.h>
#include <usbdi.h>
#include <usbioctl.h>

#include "tests/support/testmachine.h"

#include <gtest/gtest.h>

#include <vector>

namespace sim::usb {
namespace {

// One 1 ms frame on the virtual clock; control transfers and isochronous frames below are counted
// in this unit.
constexpr VirtualTime kFrame = kTicksPerMillisecond;

// An asynchronous submission: what its completion routine saw.
struct Async {
    // Holds the URB bytes for the lifetime of the submission; the controller reads and writes the
    // URB in place until it completes.
    std::vector<uint8_t> storage; // the URB
    std::vector<uint8_t> data;    // its transfer buffer
    PIRP irp = nullptr;
    IO_STATUS_BLOCK iosb{};
    KEVENT done;
    // Counted so that tests can catch a URB completed twice, or not at all.
    int completions = 0;
    NTSTATUS status = STATUS_PENDING;
    NTSTATUS dispatchStatus = STATUS_PENDING;
    // Stays -1 until a completion is seen.
    VirtualTime at = -1;
    KIRQL irql = PASSIVE_LEVEL;
    bool insideCall = false;
    SimThread* thread = nullptr;
    // True only while IoCallDriver runs, so the completion routine can tell an answer given inside
    // the call (`insideCall`) from one given later.
    bool calling = false;

    explicit Async(size_t urbBytes) : storage(urbBytes, 0) {
        KeInitializeEvent(&done, NotificationEvent, FALSE);
    }
    // The destructor frees the IRP, but a test that removes the device must call Release first.
    ~Async() { Release(); }
    // The IRP goes back before a driver unloads, which counts IRPs still allocated.
    void Release() {
        if (irp != nullptr) {
            IoFreeIrp(irp);
            irp = nullptr;
        }
    }
    PURB Urb() { return reinterpret_cast<PURB>(storage.data()); }
    _URB_ISOCH_TRANSFER& Iso() { return Urb()->UrbIsochronousTransfer; }
};

// Records the status, the virtual time, the IRQL and the thread of the completion, then wakes any
// waiter. Returning STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager from finishing the IRP,
// so it stays with the Async until Release frees it.
NTSTATUS AsyncCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* a = static_cast<Async*>(context);
    ++a->completions;
    a->status = irp->IoStatus.Status;
    a->at = sim::Machine::Current().Clock().Now();
    a->irql = KeGetCurrentIrql();
    a->insideCall = a->calling;
    a->thread = Scheduler::Current();
    KeSetEvent(&a->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

struct ControlOutcome {
    NTSTATUS status;
    USBD_STATUS usbd;
    ULONG length;
};

class UsbTest : public testing::Test {
  protected:
    // Machine settings go to the test machine at construction. Controller settings are read only
    // in SetUp, so a derived constructor can still change `controllerSettings_` before the
    // controller exists.
    explicit UsbTest(MachineSettings settings = {}) : machine_(settings) {}

    void SetUp() override { controller_ = &HostController::Create(controllerSettings_); }

    // By default the device is plugged without being started. ASSERT inside this helper returns
    // only from the helper, so callers carry on with the old `device_` if the profile is missing.
    void PlugProfile(const char* name, PlugOptions options = {.start = false}) {
        std::optional<DeviceProfile> p = FindProfile(name);
        ASSERT_TRUE(p) << name;
        PlugDevice(std::move(*p), options);
    }
    void PlugDevice(DeviceProfile p, PlugOptions options = {.start = false}) {
        // Assigning to `device_` destroys any device plugged earlier, which the loops over
        // profiles rely on.
        device_ = Plug(*controller_, std::move(p), options);
        target_ = device_->Pdo();
    }

    VirtualTime Now() { return machine_.Now(); }
    uint32_t Frame() { return controller_->FrameNumber(); }
    void Sleep(VirtualTime t) {
        LARGE_INTEGER d;
        // A negative interval is relative, so the thread sleeps `t` ticks of virtual time.
        d.QuadPart = -t;
        KeDelayExecutionThread(KernelMode, FALSE, &d);
    }

    // As a driver's synchronous submission does it.
    NTSTATUS SubmitSync(PURB urb) {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        // With `TRUE` as the internal flag the IRP is IRP_MJ_INTERNAL_DEVICE_CONTROL. The I/O
        // manager frees it at completion and signals `event`, which is why the stack event and
        // status block are enough here.
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, target_, nullptr, 0,
                                                 nullptr, 0, TRUE, &event, &iosb);
        IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
        NTSTATUS status = IoCallDriver(target_, irp);
        // A pending URB is waited for without a timeout; a status returned straight away is final.
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            status = iosb.Status;
        }
        return status;
    }

    void SubmitAsync(Async& a) {
        // The stack size is taken from the target, so the IRP has a location for every driver in
        // the stack above which `target_` sits.
        a.irp = IoAllocateIrp(target_->StackSize, FALSE);
        PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(a.irp);
        sp->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        sp->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        sp->Parameters.Others.Argument1 = a.Urb();
        // The routine is invoked on success, error and cancel alike, so every completion is
        // recorded.
        IoSetCompletionRoutine(a.irp, AsyncCompletion, &a, TRUE, TRUE, TRUE);
        a.calling = true;
        a.dispatchStatus = IoCallDriver(target_, a.irp);
        a.calling = false;
    }

    // With an IRP the I/O manager frees at completion; `at` is when the waiter woke.
    void SubmitManaged(Async& a) {
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, target_, nullptr, 0,
                                                 nullptr, 0, TRUE, &a.done, &a.iosb);
        IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = a.Urb();
        a.dispatchStatus = IoCallDriver(target_, irp);
    }
    // Since no completion routine ran, `status`, `at` and `completions` are filled in here on
    // waking; `at` is therefore the waiter's wake time.
    void WaitManaged(Async& a) {
        Wait(a);
        a.status = a.iosb.Status;
        a.at = Now();
        ++a.completions;
    }

    void Wait(Async& a) {
        LARGE_INTEGER timeout;
        // Five seconds of wall or virtual wait; an unanswered URB then fails the assertion instead
        // of hanging the test.
        timeout.QuadPart = -sim::Seconds(5);
        ASSERT_EQ(KeWaitForSingleObject(&a.done, Executive, KernelMode, FALSE, &timeout),
                  STATUS_SUCCESS);
    }

    ControlOutcome Descriptor(UCHAR type, UCHAR index, USHORT language, void* buffer,
                              ULONG length) {
        URB urb{};
        UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), type, index,
                                     language, buffer, nullptr, length, nullptr);
        NTSTATUS status = SubmitSync(&urb);
        // The controller overwrites TransferBufferLength with the number of bytes it actually
        // moved, and that is what the tests compare.
        return {status, urb.UrbHeader.Status, urb.UrbControlDescriptorRequest.TransferBufferLength};
    }

    ControlOutcome Request(USHORT function, bool in, UCHAR request, USHORT value, USHORT index,
                           void* buffer, ULONG length) {
        URB urb{};
        UsbBuildVendorRequest(&urb, function, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                              in ? USBD_TRANSFER_DIRECTION_IN : 0, 0, request, value, index, buffer,
                              nullptr, length, nullptr);
        NTSTATUS status = SubmitSync(&urb);
        return {status, urb.UrbHeader.Status,
                urb.UrbControlVendorClassRequest.TransferBufferLength};
    }

    // Selects the configuration with every interface at alternate 0.
    void Configure() {
        // Reads up to 4096 bytes first, then trims to wTotalLength. The descriptor is re-read
        // through `c` once the size is known.
        config_.assign(4096, 0);
        ASSERT_TRUE(NT_SUCCESS(
            Descriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, config_.data(), 4096).status));
        auto* c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config_.data());
        config_.resize(c->wTotalLength);
        c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config_.data());
        std::vector<USBD_INTERFACE_LIST_ENTRY> list;
        for (LONG n = 0; n < c->bNumInterfaces; ++n) {
            // Looks up interface `n` at alternate 0, matching any class, subclass and protocol;
            // interfaces not found are left out of the list.
            if (auto* d = USBD_ParseConfigurationDescriptorEx(c, c, n, 0, -1, -1, -1)) {
                list.push_back({d, nullptr});
            }
        }
        // The null entry ends the list USBD_CreateConfigurationRequestEx walks.
        list.push_back({nullptr, nullptr});
        PURB urb = USBD_CreateConfigurationRequestEx(c, list.data());
        ASSERT_NE(urb, nullptr);
        ASSERT_EQ(SubmitSync(urb), STATUS_SUCCESS);
        configHandle_ = urb->UrbSelectConfiguration.ConfigurationHandle;
        EXPECT_NE(configHandle_, nullptr);
        for (auto& e : list) {
            if (e.Interface != nullptr) {
                EXPECT_NE(e.Interface->InterfaceHandle, nullptr);
                EXPECT_EQ(e.Interface->NumberOfPipes, e.InterfaceDescriptor->bNumEndpoints);
            }
        }
        // The configuration URB is pool memory allocated by USBD_CreateConfigurationRequestEx, so
        // it is released with ExFreePool.
        ExFreePool(urb);
    }

    std::vector<USBD_PIPE_INFORMATION> SelectAlternate(UCHAR iface, UCHAR alt,
                                                       NTSTATUS expected = STATUS_SUCCESS) {
        // Room for up to four pipes. Pipe information is copied only when success is expected,
        // because a refused request leaves the interface fields unspecified.
        std::vector<uint8_t> storage(GET_SELECT_INTERFACE_REQUEST_SIZE(4), 0);
        auto* urb = reinterpret_cast<PURB>(storage.data());
        UsbBuildSelectInterfaceRequest(urb, USHORT(storage.size()), configHandle_, iface, alt);
        EXPECT_EQ(SubmitSync(urb), expected);
        auto& info = urb->UrbSelectInterface.Interface;
        std::vector<USBD_PIPE_INFORMATION> pipes;
        for (ULONG i = 0; NT_SUCCESS(expected) && i < info.NumberOfPipes; ++i) {
            pipes.push_back(info.Pipes[i]);
        }
        return pipes;
    }

    // An isochronous URB of `packets` packets of `size` bytes each, into or out of `buffer`.
    std::unique_ptr<Async> Isoch(USBD_PIPE_HANDLE pipe, ULONG packets, ULONG size,
                                 ULONG flags = USBD_START_ISO_TRANSFER_ASAP, ULONG startFrame = 0) {
        // One descriptor beyond what the packets need is allocated, and Hdr.Length covers the
        // whole storage. For example, 8 packets of 100 bytes give an 800-byte buffer with offsets
        // 0, 100, …, 700.
        auto a =
            std::make_unique<Async>(GET_ISO_URB_SIZE(packets) + sizeof(USBD_ISO_PACKET_DESCRIPTOR));
        std::vector<uint8_t>& buffer = a->data;
        buffer.assign(size_t(packets) * size, 0);
        auto& r = a->Iso();
        r.Hdr.Length = USHORT(a->storage.size());
        r.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        r.PipeHandle = pipe;
        r.TransferFlags = flags;
        r.TransferBuffer = buffer.data();
        r.TransferBufferLength = ULONG(buffer.size());
        r.StartFrame = startFrame;
        r.NumberOfPackets = packets;
        for (ULONG i = 0; i < packets; ++i) {
            // The controller fills in each packet's Length and Status on completion; the offsets
            // are the only per-packet input.
            r.IsoPacket[i].Offset = i * size;
        }
        return a;
    }

    std::unique_ptr<Async> PipeRequest(USHORT function, USBD_PIPE_HANDLE pipe) {
        // Used for abort and reset, which carry nothing beyond the pipe handle.
        auto a = std::make_unique<Async>(sizeof(_URB_PIPE_REQUEST));
        a->Urb()->UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
        a->Urb()->UrbHeader.Function = function;
        a->Urb()->UrbPipeRequest.PipeHandle = pipe;
        return a;
    }

    static USBD_PIPE_HANDLE Handle(const std::vector<USBD_PIPE_INFORMATION>& pipes, UCHAR address) {
        for (const auto& p : pipes) {
            if (p.EndpointAddress == address) {
                return p.PipeHandle;
            }
        }
        // Returns nullptr when no pipe has that endpoint address, which callers assert against.
        return nullptr;
    }

    // The completion came from the controller's thread at DISPATCH_LEVEL, after the call.
    void ExpectDeliveredLater(const Async& a) {
        EXPECT_EQ(a.completions, 1);
        EXPECT_EQ(a.irql, DISPATCH_LEVEL);
        EXPECT_FALSE(a.insideCall);
        EXPECT_NE(a.thread, Scheduler::Current());
        // STATUS_PENDING from the dispatch call shows the controller queued the URB instead of
        // finishing it synchronously.
        EXPECT_EQ(a.dispatchStatus, STATUS_PENDING);
    }

    ControllerSettings controllerSettings_{};
    testsupport::TestMachine machine_;
    HostController* controller_ = nullptr;
    std::unique_ptr<PluggedDevice> device_;
    PDEVICE_OBJECT target_ = nullptr;
    std::vector<uint8_t> config_;
    USBD_CONFIGURATION_HANDLE configHandle_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Descriptors, configuration, control requests

TEST_F(UsbTest, DescriptorReadsReturnExactlyTheLengthAskedOrTheDescriptorsOwn) {
    PlugProfile("uac2-hs-duplex");
    const DeviceProfile& p = device_->Device().Profile();
    const uint8_t serial = p.strings.serialNumber;
    const Bytes serialDescriptor = *p.strings.Descriptor(serial);
    struct Case {
        UCHAR type, index;
        USHORT language;
        ULONG asked, expected;
        Bytes whole;
    } cases[] = {
        {USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 18, 18, p.descriptors.device},
        {USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 8, 8, p.descriptors.device},
        {USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 64, 18, p.descriptors.device},
        {USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 9, 9, p.descriptors.configuration},
        {USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 0xFFFF, ULONG(p.descriptors.configuration.size()),
         p.descriptors.configuration},
        {USB_STRING_DESCRIPTOR_TYPE, 0, 0, 4, 4, {4, 3, 0x09, 0x04}},
        {USB_STRING_DESCRIPTOR_TYPE, 0, 0, 255, 4, {4, 3, 0x09, 0x04}},
        {USB_STRING_DESCRIPTOR_TYPE, serial, 0x0409, 2, 2, serialDescriptor},
        {USB_STRING_DESCRIPTOR_TYPE, serial, 0x0409, 255, ULONG(serialDescriptor.size()),
         serialDescriptor},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " asked " + std::to_string(c.asked));
        // Pre-filled with 0xEE so any byte written past the expected length shows up.
        std::vector<uint8_t> buffer(c.asked, 0xEE);
        ControlOutcome r = Descriptor(c.type, c.index, c.language, buffer.data(), c.asked);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.usbd, USBD_STATUS_SUCCESS);
        ASSERT_EQ(r.length, c.expected);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + c.expected),
                  Bytes(c.whole.begin(), c.whole.begin() + c.expected));
        EXPECT_TRUE(std::all_of(buffer.begin() + c.expected, buffer.end(),
                                [](uint8_t b) { return b == 0xEE; }));
    }
    // Control transfers take a frame each.
    EXPECT_EQ(Now(), VirtualTime(std::size(cases)) * kFrame);
}

TEST_F(UsbTest, MissingStringsStallAndFailTheRequest) {
    struct Case {
        const char* profile;
        UCHAR index;
    } cases[] = {{"uac2-hs-string0-stall", 0}, {"uac2-hs-no-serial", 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        PlugProfile(c.profile);
        // The buffer has room, but only 4 bytes are asked for; a stall must leave the returned
        // length at 0.
        uint8_t buffer[255];
        ControlOutcome r = Descriptor(USB_STRING_DESCRIPTOR_TYPE, c.index, 0, buffer, 4);
        EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(r.usbd, USBD_STATUS_STALL_PID);
        EXPECT_EQ(r.length, 0u);
    }
    EXPECT_EQ(device_->Device().Profile().descriptors.device[16], 0); // no iSerialNumber
}

TEST_F(UsbTest, SelectRequestsReportPipesAsTheEndpointsDescribeThem) {
    PlugProfile("uac2-hs-duplex");
    Configure();
    EXPECT_EQ(device_->Device().CurrentConfiguration(), 1);

    ConfigurationInfo info;
    std::string error;
    ASSERT_TRUE(ParseConfiguration(config_, &info, &error));
    for (UCHAR iface : {1, 2}) {
        for (const InterfaceInfo* alt : info.Alternates(iface)) {
            SCOPED_TRACE("interface " + std::to_string(iface) + " alternate " +
                         std::to_string(alt->alternate));
            // Every alternate of interfaces 1 and 2 is selected in turn, and the device must
            // report the newly chosen alternate each time.
            std::vector<USBD_PIPE_INFORMATION> pipes = SelectAlternate(iface, alt->alternate);
            EXPECT_EQ(device_->Device().CurrentAlternate(iface), alt->alternate);
            ASSERT_EQ(pipes.size(), alt->endpoints.size());
            for (size_t i = 0; i < pipes.size(); ++i) {
                const EndpointInfo& e = alt->endpoints[i];
                EXPECT_EQ(pipes[i].EndpointAddress, e.address);
                EXPECT_EQ(pipes[i].Interval, e.interval);
                EXPECT_EQ(pipes[i].PipeType, UsbdPipeTypeIsochronous);
                // Bits 11–12 of wMaxPacketSize count additional transactions in a high-speed
                // microframe, so only the low 11 bits are the packet size here.
                EXPECT_EQ(pipes[i].MaximumPacketSize, e.maxPacketSize & 0x7FF);
                EXPECT_NE(pipes[i].PipeHandle, nullptr);
            }
        }
    }
    // A stale configuration handle or an alternate the interface lacks is refused.
    SelectAlternate(1, 9, STATUS_INVALID_PARAMETER);
    USBD_CONFIGURATION_HANDLE real = configHandle_;
    // Any value other than the handle Configure received must be refused; the real handle is
    // restored afterwards for the rest of the test.
    configHandle_ = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(0x1234);
    SelectAlternate(1, 1, STATUS_INVALID_PARAMETER);
    configHandle_ = real;
}

TEST_F(UsbTest, HighBandwidthPipeReportsEveryTransactionOfAMicroframe) {
    Bytes device = DeviceDescriptorBuilder().Ids(0x1234, 0x5678).Build();
    Bytes config =
        ConfigurationBuilder()
            .Interface(0, 0, 0, USB_DEVICE_CLASS_VENDOR_SPECIFIC, 0, 0)
            .Interface(0, 1, 1, USB_DEVICE_CLASS_VENDOR_SPECIFIC, 0, 0)
            .Endpoint(0x81,
                      USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_SYNCHRONIZATION_ASYNCHRONOUS,
                      0x1000 | 512, 1)
            .Build();
    PlugDevice(ProfileFromDescriptors("high-bandwidth", {device, config}, Speed::High));
    Configure();
    std::vector<USBD_PIPE_INFORMATION> pipes = SelectAlternate(0, 1);
    ASSERT_EQ(pipes.size(), 1u);
    EXPECT_EQ(pipes[0].MaximumPacketSize, 3 * 512);
    EXPECT_EQ(pipes[0].Interval, 1);

    // Packets up to the whole 1536 bytes arrive; more is babble.
    auto a = Isoch(pipes[0].PipeHandle, 8, 2048);
    // The second argument picks the packet. With no length given, packet 0 gets a full-size answer
    // of 1536 bytes, and packet 1 gets 1537 bytes, one too many.
    device_->Port().InjectPacketFault({.endpoint = 0x81, .kind = PacketFault::Oversized});
    device_->Port().InjectPacketFault(
        {.endpoint = 0x81, .kind = PacketFault::Oversized, .length = 1537}, 1);
    SubmitAsync(*a);
    Wait(*a);
    EXPECT_EQ(a->Iso().IsoPacket[0].Length, 1536u);
    EXPECT_EQ(a->Iso().IsoPacket[0].Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(a->Iso().IsoPacket[1].Status, USBD_STATUS_BABBLE_DETECTED);
    EXPECT_EQ(a->Iso().ErrorCount, 1u);
}

TEST_F(UsbTest, ClassAndVendorRequestsAnswerStallOrShortData) {
    PlugProfile("uac2-hs-output-fb");
    uint8_t data[256] = {};
    // Control selectors go in the high byte of wValue and the clock entity 0x10 in the high byte
    // of wIndex, with interface 0 in the low byte.
    const USHORT samFreq = USB_AUDIO2_CS_SAM_FREQ_CONTROL << 8, clock = 0x10 << 8;
    auto rate = [&](uint32_t hz) {
        for (int i = 0; i < 4; ++i) {
            // Stores `hz` little-endian into the first four bytes, so each case writes its rate
            // before the request is sent; an IN case writes zeros.
            data[i] = uint8_t(hz >> (8 * i));
        }
    };
    struct Case {
        const char* what;
        USHORT function;
        bool in;
        UCHAR request;
        USHORT value, index;
        ULONG length;
        uint32_t writeRate;
        NTSTATUS status;
        USBD_STATUS usbd;
        ULONG returned;
    } cases[] = {
        {"get rate", URB_FUNCTION_CLASS_INTERFACE, true, USB_AUDIO2_CUR, samFreq, clock, 4, 0,
         STATUS_SUCCESS, USBD_STATUS_SUCCESS, 4},
        {"set rate", URB_FUNCTION_CLASS_INTERFACE, false, USB_AUDIO2_CUR, samFreq, clock, 4, 96000,
         STATUS_SUCCESS, USBD_STATUS_SUCCESS, 4},
        {"unsupported rate", URB_FUNCTION_CLASS_INTERFACE, false, USB_AUDIO2_CUR, samFreq, clock, 4,
         12345, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0},
        {"range, short answer", URB_FUNCTION_CLASS_INTERFACE, true, USB_AUDIO2_RANGE, samFreq,
         clock, 256, 0, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 2 + 8 * 12},
        {"vendor mode, accepted", URB_FUNCTION_VENDOR_INTERFACE, false, 0, 1, 1, 0, 0,
         STATUS_SUCCESS, USBD_STATUS_SUCCESS, 0},
        {"vendor mode, refused", URB_FUNCTION_VENDOR_INTERFACE, false, 0, 1, 0, 0, 0,
         STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0},
        {"unknown class request", URB_FUNCTION_CLASS_DEVICE, true, 0x55, 0, 0, 8, 0,
         STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rate(c.writeRate);
        ControlOutcome r = Request(c.function, c.in, c.request, c.value, c.index,
                                   c.length ? data : nullptr, c.length);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.usbd, c.usbd);
        EXPECT_EQ(r.length, c.returned);
    }
    // Only the accepted 96000 took effect; the stalled 12345 left the clock at the rate set before
    // it.
    EXPECT_EQ(device_->Device().SampleRate(0x10), 96000u);
    EXPECT_EQ(device_->Device().InterfaceMode(1), 1);

    // An injected stall hits the next matching request only.
    device_->Port().StallControl({.requestType = 0xA1, .request = USB_AUDIO2_CUR});
    EXPECT_EQ(
        Request(URB_FUNCTION_CLASS_INTERFACE, true, USB_AUDIO2_CUR, samFreq, clock, data, 4).usbd,
        USBD_STATUS_STALL_PID);
    EXPECT_EQ(
        Request(URB_FUNCTION_CLASS_INTERFACE, true, USB_AUDIO2_CUR, samFreq, clock, data, 4).usbd,
        USBD_STATUS_SUCCESS);
    // A length without a buffer never reaches the device.
    EXPECT_EQ(
        Request(URB_FUNCTION_CLASS_INTERFACE, true, USB_AUDIO2_CUR, samFreq, clock, nullptr, 4)
            .status,
        STATUS_INVALID_PARAMETER);
}

TEST_F(UsbTest, Uac1EndpointSamplingFrequency) {
    PlugProfile("uac1-fs-duplex");
    // UAC1 endpoint rates are three bytes, little-endian: 0x00AC44 = 44100.
    uint8_t hz[3] = {0x44, 0xAC, 0x00}; // 44100
    EXPECT_EQ(Request(URB_FUNCTION_CLASS_ENDPOINT, false, USB_AUDIO1_SET_CUR,
                      USB_AUDIO1_EP_SAMPLING_FREQ_CONTROL << 8, 0x82, hz, 3)
                  .status,
              STATUS_SUCCESS);
    uint8_t back[3] = {};
    ControlOutcome r = Request(URB_FUNCTION_CLASS_ENDPOINT, true, USB_AUDIO1_GET_CUR,
                               USB_AUDIO1_EP_SAMPLING_FREQ_CONTROL << 8, 0x82, back, 3);
    EXPECT_EQ(r.length, 3u);
    EXPECT_EQ(back[0] | back[1] << 8 | back[2] << 16, 44100);
    EXPECT_EQ(device_->Device().SampleRate(0x82), 44100u);
    // Rates are kept per endpoint, so setting 0x82 leaves playback endpoint 0x01 at its own rate.
    EXPECT_EQ(device_->Device().SampleRate(0x01), 48000u);
}

TEST_F(UsbTest, ControlLogHoldsTheBytesOnTheWire) {
    PlugProfile("uac2-hs-duplex");
    device_->Device().ClearControlLog();
    const USHORT samFreq = USB_AUDIO2_CS_SAM_FREQ_CONTROL << 8, clock = 0x10 << 8;
    uint8_t rate[4] = {0x00, 0x77, 0x01, 0x00}; // 96000
    ASSERT_EQ(
        Request(URB_FUNCTION_CLASS_INTERFACE, false, USB_AUDIO2_CUR, samFreq, clock, rate, 4).usbd,
        USBD_STATUS_SUCCESS);
    uint8_t range[16] = {};
    ControlOutcome r =
        Request(URB_FUNCTION_CLASS_INTERFACE, true, USB_AUDIO2_RANGE, samFreq, clock, range, 16);
    EXPECT_EQ(r.length, 16u);
    // A stall keyed on the request type alone, so it hits the next class IN request of any kind.
    device_->Port().StallControl({.requestType = 0xA1});
    EXPECT_EQ(
        Request(URB_FUNCTION_CLASS_INTERFACE, true, USB_AUDIO2_CUR, samFreq, clock, rate, 4).usbd,
        USBD_STATUS_STALL_PID);

    std::vector<ControlRecord> log = device_->Device().ClassRequestLog();
    ASSERT_EQ(log.size(), 3u);
    // 0x21 is a class OUT request to an interface. wValue 0x0100 and wIndex 0x1000 are the
    // selector and the clock shifted into their high bytes, and wLength is 4.
    EXPECT_EQ(log[0].setup, (SetupPacket{0x21, 0x01, 0x0100, 0x1000, 4}));
    EXPECT_EQ(log[0].out, (Bytes{0x00, 0x77, 0x01, 0x00}));
    EXPECT_EQ(log[1].setup, (SetupPacket{0xA1, 0x02, 0x0100, 0x1000, 16}));
    EXPECT_EQ(log[1].in, Bytes(range, range + 16));
    // The answer was cut to the 16 bytes asked for, but the log still shows the device's own
    // subrange count in the first byte.
    EXPECT_EQ(log[1].in[0], 6);
    // A stalled request is logged as well, and flagged as injected rather than refused by the
    // device.
    EXPECT_TRUE(log[2].stall);
    EXPECT_TRUE(log[2].injected);
    EXPECT_GT(log[1].time, log[0].time) << "one control transfer a frame";
}

TEST_F(UsbTest, ClockTurnsValidAfterItsSettlingTimeInVirtualTime) {
    PlugProfile("uac2-hs-multi-alt"); // valid 20 ms after a change
    const USHORT clock = 0x10 << 8;
    uint8_t rate[4] = {0x00, 0x77, 0x01, 0x00};
    ASSERT_EQ(Request(URB_FUNCTION_CLASS_INTERFACE, false, USB_AUDIO2_CUR,
                      USB_AUDIO2_CS_SAM_FREQ_CONTROL << 8, clock, rate, 4)
                  .usbd,
              USBD_STATUS_SUCCESS);
    const VirtualTime changed = device_->Device().ClassRequestLog().back().time;
    // Poll every millisecond, as a driver waiting for the clock does.
    VirtualTime validAt = -1;
    for (int k = 0; k < 100 && validAt < 0; ++k) {
        // Starts at 0xEE so a request that wrote nothing would fail the check below that it is 0
        // or 1.
        uint8_t valid = 0xEE;
        ControlOutcome r = Request(URB_FUNCTION_CLASS_INTERFACE, true, USB_AUDIO2_CUR,
                                   USB_AUDIO2_CS_CLOCK_VALID_CONTROL << 8, clock, &valid, 1);
        ASSERT_EQ(r.usbd, USBD_STATUS_SUCCESS);
        ASSERT_EQ(r.length, 1u);
        if (valid == 1) {
            validAt = device_->Device().ClassRequestLog().back().time;
        } else {
            ASSERT_EQ(valid, 0);
            // Each round costs one frame for the control transfer and one for the sleep, so the
            // change is seen at most about two frames late; hence the 20–23 ms bounds.
            Sleep(kFrame);
        }
    }
    ASSERT_GE(validAt, 0);
    EXPECT_GE(validAt - changed, Milliseconds(20));
    EXPECT_LT(validAt - changed, Milliseconds(23));
}

// ---------------------------------------------------------------------------------------------
// The isochronous schedule

class UsbStreamTest : public UsbTest {
  protected:
    explicit UsbStreamTest(MachineSettings settings = {}) : UsbTest(settings) {}

    // uac2-hs-duplex capturing 16-bit stereo at 48 kHz: 24 bytes a microframe, 8 packets a frame.
    // Without loopback the capture carries the device's ramp.
    void StartCapture(bool loopback = true) {
        // At 48 kHz a microframe carries 6 sample frames × 2 channels × 2 bytes = 24 bytes, which
        // the packet lengths below rely on.
        DeviceProfile p = *FindProfile("uac2-hs-duplex");
        p.behaviour.loopback = loopback;
        PlugDevice(std::move(p));
        Configure();
        // Configure and SelectAlternate cost three control transfers, one frame each, before any
        // streaming starts.
        capture_ = Handle(SelectAlternate(2, 1), 0x82);
        ASSERT_NE(capture_, nullptr);
    }

    USBD_PIPE_HANDLE capture_ = nullptr;
};

TEST_F(UsbStreamTest, AsapTransfersStartAheadOnAnIdlePipeThenFollowBackToBack) {
    StartCapture(false);
    const uint64_t frame = Now() / kFrame;
    const uint32_t bus = Frame();
    auto first = Isoch(capture_, 8, 100);
    auto second = Isoch(capture_, 16, 100);
    SubmitAsync(*first);
    SubmitAsync(*second);
    // On an idle pipe an ASAP transfer starts two frames ahead of the current frame. The second
    // then follows right after the first's single frame, at +3, and takes two frames.
    EXPECT_EQ(first->Iso().StartFrame, bus + 2);
    EXPECT_EQ(second->Iso().StartFrame, bus + 3);
    Wait(*second);
    ASSERT_EQ(first->completions, 1);
    ExpectDeliveredLater(*first);
    ExpectDeliveredLater(*second);
    // Each completes at the end of its last frame.
    EXPECT_EQ(first->at, VirtualTime(frame + 3) * kFrame);
    EXPECT_EQ(second->at, VirtualTime(frame + 5) * kFrame);
    for (Async* a : {first.get(), second.get()}) {
        EXPECT_EQ(a->status, STATUS_SUCCESS);
        EXPECT_EQ(a->Iso().Hdr.Status, USBD_STATUS_SUCCESS);
        EXPECT_EQ(a->Iso().ErrorCount, 0u);
        for (ULONG i = 0; i < a->Iso().NumberOfPackets; ++i) {
            EXPECT_EQ(a->Iso().IsoPacket[i].Length, 24u);
            EXPECT_EQ(a->Iso().IsoPacket[i].Status, USBD_STATUS_SUCCESS);
        }
        EXPECT_EQ(a->Iso().TransferBufferLength, 24u * a->Iso().NumberOfPackets);
    }
    // The ramp goes on across the two transfers: frame 48 starts the second one.
    EXPECT_EQ(second->data[0], 48);

    // The pipe ran dry: the next transfer starts ahead again.
    auto third = Isoch(capture_, 8, 100);
    SubmitAsync(*third);
    EXPECT_EQ(third->Iso().StartFrame, Frame() + 2);
    Wait(*third);
    EXPECT_EQ(third->completions, 1);

    // Ten more frames pass to prove no transfer completes a second time and the port holds no URB.
    Sleep(10 * kFrame);
    EXPECT_EQ(first->completions + second->completions + third->completions, 3);
    EXPECT_EQ(device_->Port().PendingUrbs(), 0u);
    EXPECT_EQ(device_->Port().AcceptedUrbs(), device_->Port().CompletedUrbs());
}

TEST_F(UsbStreamTest, OutPacketsAreReadInTheirOwnFrames) {
    // Playing from the first packet on, so that the sink sees the packets as the device has them.
    PlugProfile("uac2-hs-duplex", {.start = false, .model = {.fifoTarget = 0}});
    Configure();
    USBD_PIPE_HANDLE out = Handle(SelectAlternate(1, 1), 0x01);
    Bytes played;
    device_->Device().SetPlaybackSink([&](uint8_t, std::span<const uint8_t> f, size_t) {
        played.insert(played.end(), f.begin(), f.end());
    });
    auto a = Isoch(out, 16, 24);
    SubmitAsync(*a);
    // An ASAP start two frames ahead; 16 packets span two frames, so completion comes at start + 2
    // frames.
    const VirtualTime start = Now() + 2 * kFrame;
    // Written after the submission and before its frames: the device gets this.
    std::fill(a->data.begin(), a->data.end(), 0x5A);
    Wait(*a);
    ExpectDeliveredLater(*a);
    EXPECT_EQ(a->at, start + 2 * kFrame);
    StreamCounters c = device_->Device().Counters(0x01);
    EXPECT_EQ(c.packets, 16u);
    EXPECT_EQ(c.bytes, 16u * 24);
    // The endpoint counted all 16 packets, while the sink had been handed 15 when the URB
    // completed.
    ASSERT_EQ(played.size(), 15u * 24);
    EXPECT_TRUE(std::all_of(played.begin(), played.end(), [](uint8_t b) { return b == 0x5A; }));
}

TEST_F(UsbStreamTest, ExplicitStartFramesMustLieAheadAndClearOfTheSchedule) {
    StartCapture();
    auto scheduled = Isoch(capture_, 16, 100);
    // Sixteen packets take frames +2 and +3, so +3 collides with them while +4 is the first free
    // frame.
    SubmitAsync(*scheduled); // frames +2 and +3
    struct Case {
        int32_t ahead;
        NTSTATUS status;
    } cases[] = {{0, STATUS_UNSUCCESSFUL},    {-3, STATUS_UNSUCCESSFUL}, {3, STATUS_UNSUCCESSFUL},
                 {1024, STATUS_UNSUCCESSFUL}, {4, STATUS_PENDING},       {1023, STATUS_PENDING}};
    std::vector<std::unique_ptr<Async>> accepted;
    const uint32_t bus = Frame();
    const VirtualTime now = Now();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ahead);
        // Flags 0 leaves out USBD_START_ISO_TRANSFER_ASAP, so StartFrame is taken as given.
        auto a = Isoch(capture_, 8, 100, 0, bus + uint32_t(c.ahead));
        SubmitAsync(*a);
        EXPECT_EQ(a->dispatchStatus, c.status);
        if (c.status == STATUS_PENDING) {
            EXPECT_EQ(a->Iso().StartFrame, bus + uint32_t(c.ahead));
            accepted.push_back(std::move(a));
        } else {
            EXPECT_EQ(a->Iso().Hdr.Status, USBD_STATUS_BAD_START_FRAME);
            EXPECT_EQ(a->completions, 1);
            EXPECT_TRUE(a->insideCall); // refused at once
        }
    }
    for (auto& a : accepted) {
        Wait(*a);
        ExpectDeliveredLater(*a);
        // One frame of packets ends one frame after its start: an explicit start of bus + 4
        // completes at now + 5 frames.
        EXPECT_EQ(a->at, now + VirtualTime(a->Iso().StartFrame - bus + 1) * kFrame);
    }
}

TEST_F(UsbStreamTest, RefusesTransfersItCannotSchedule) {
    StartCapture();
    struct Case {
        const char* what;
        ULONG packets;
        std::function<void(_URB_ISOCH_TRANSFER&)> spoil;
    } cases[] = {
        {"no packets", 0, {}},
        {"more than 1024 packets", 1032, {}},
        {"part of a frame", 12, {}},
        {"URB shorter than its packets", 8,
         [](_URB_ISOCH_TRANSFER& r) { r.Hdr.Length = USHORT(GET_ISO_URB_SIZE(7)); }},
        {"no buffer", 8, [](_URB_ISOCH_TRANSFER& r) { r.TransferBuffer = nullptr; }},
        {"offsets out of order", 8, [](_URB_ISOCH_TRANSFER& r) { r.IsoPacket[3].Offset = 10000; }},
        {"unknown pipe", 8, [](_URB_ISOCH_TRANSFER& r) { r.PipeHandle = &r; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto a = Isoch(capture_, c.packets, 100);
        if (c.spoil) {
            c.spoil(a->Iso());
        }
        SubmitAsync(*a);
        EXPECT_EQ(a->completions, 1);
        EXPECT_EQ(a->status, STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(a->Iso().Hdr.Status == USBD_STATUS_INVALID_PARAMETER ||
                    a->Iso().Hdr.Status == USBD_STATUS_INVALID_PIPE_HANDLE);
    }
    EXPECT_EQ(device_->Port().AcceptedUrbs(), 3u); // the configuration's own requests
}

TEST_F(UsbStreamTest, AbortCancelsEverythingPendingAndCompletesAfterIt) {
    StartCapture();
    std::vector<std::unique_ptr<Async>> transfers;
    // Three two-frame transfers fill frames +2 to +7 back to back.
    for (int k = 0; k < 3; ++k) {
        transfers.push_back(Isoch(capture_, 16, 100));
        SubmitAsync(*transfers.back());
    }
    // One tick past the first frame +2 boundary, so some of the data has moved and some has not.
    Sleep(2 * kFrame + 1); // the first transfer's first frame has been exchanged
    const VirtualTime abortedAt = Now();
    auto abort = PipeRequest(URB_FUNCTION_ABORT_PIPE, capture_);
    SubmitAsync(*abort);
    Wait(*abort);
    EXPECT_EQ(abort->status, STATUS_SUCCESS);
    ExpectDeliveredLater(*abort);
    for (auto& t : transfers) {
        EXPECT_EQ(t->completions, 1);
        EXPECT_EQ(t->status, STATUS_CANCELLED);
        EXPECT_EQ(t->Iso().Hdr.Status, USBD_STATUS_CANCELED);
        // Cancelled transfers complete at the abort's own virtual time, before the abort request
        // itself completes.
        EXPECT_EQ(t->at, abortedAt);
    }
    Sleep(20 * kFrame);
    for (auto& t : transfers) {
        EXPECT_EQ(t->completions, 1);
    }
    // An aborted pipe is idle again.
    auto next = Isoch(capture_, 8, 100);
    SubmitAsync(*next);
    // The abort also clears the schedule, so ASAP starts two frames ahead once more.
    EXPECT_EQ(next->Iso().StartFrame, Frame() + 2);
    Wait(*next);
}

TEST_F(UsbStreamTest, ResetWaitsForAnIdlePipe) {
    StartCapture();
    // Forty packets keep the pipe busy for five frames while the reset is tried.
    auto t = Isoch(capture_, 40, 100);
    SubmitAsync(*t);
    auto busy = PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, capture_);
    SubmitAsync(*busy);
    // Checked straight after the call: a reset on a busy pipe is refused synchronously.
    EXPECT_EQ(busy->status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(busy->Urb()->UrbHeader.Status, USBD_STATUS_ERROR_BUSY);
    auto abort = PipeRequest(URB_FUNCTION_ABORT_PIPE, capture_);
    SubmitAsync(*abort);
    Wait(*abort);
    auto reset = PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, capture_);
    SubmitAsync(*reset);
    Wait(*reset);
    EXPECT_EQ(reset->status, STATUS_SUCCESS);
    ExpectDeliveredLater(*reset);
}

TEST_F(UsbStreamTest, InjectedFaultsHitTheChosenPacketsAndCompletions) {
    StartCapture();
    DevicePort& port = device_->Port();
    port.InjectPacketFault({.endpoint = 0x82, .kind = PacketFault::ZeroLength}, 1);
    port.InjectPacketFault(
        {.endpoint = 0x82, .kind = PacketFault::Error, .status = USBD_STATUS_CRC}, 2);
    port.InjectPacketFault({.endpoint = 0x82, .kind = PacketFault::Oversized}, 3);
    auto packets = Isoch(capture_, 8, 200);
    SubmitAsync(*packets);
    Wait(*packets);
    auto& r = packets->Iso();
    EXPECT_EQ(packets->status, STATUS_SUCCESS);
    EXPECT_EQ(r.IsoPacket[0].Length, 24u);
    // A zero-length packet is a success with no data and does not count toward ErrorCount.
    EXPECT_EQ(r.IsoPacket[1].Length, 0u);
    EXPECT_EQ(r.IsoPacket[1].Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(r.IsoPacket[2].Status, USBD_STATUS_CRC);
    // The CRC packet is the only error and carries no data.
    EXPECT_EQ(r.IsoPacket[2].Length, 0u);
    EXPECT_EQ(r.IsoPacket[3].Length, 100u); // the pipe's maximum: 25 frames
    EXPECT_EQ(r.IsoPacket[4].Length, 24u);
    EXPECT_EQ(r.ErrorCount, 1u);

    // The last argument picks the URB, counting from 0: the failure hits the second of the three,
    // and the delay hits the third.
    port.FailCompletion({.endpoint = 0x82}, USBD_STATUS_DEV_NOT_RESPONDING, 1);
    port.DelayCompletion({.endpoint = 0x82}, 5 * kFrame, 2);
    auto ok = Isoch(capture_, 8, 100);
    auto failed = Isoch(capture_, 8, 100);
    auto late = Isoch(capture_, 8, 100);
    SubmitAsync(*ok);
    SubmitAsync(*failed);
    SubmitAsync(*late);
    const VirtualTime start = Now() + 2 * kFrame;
    Wait(*late);
    EXPECT_EQ(ok->status, STATUS_SUCCESS);
    EXPECT_EQ(ok->at, start + kFrame);
    EXPECT_EQ(failed->status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(failed->Iso().Hdr.Status, USBD_STATUS_DEV_NOT_RESPONDING);
    // The failed transfer still ends at the end of its own frame; only its status changes.
    EXPECT_EQ(failed->at, start + 2 * kFrame);
    EXPECT_EQ(late->status, STATUS_SUCCESS);
    // Without the delay the third would end at start + 3 frames; five more frames make start + 8.
    EXPECT_EQ(late->at, start + 8 * kFrame);
}

TEST_F(UsbStreamTest, CaptureAndRenderShareOneFrameSpace) {
    StartCapture();
    USBD_PIPE_HANDLE render = Handle(SelectAlternate(1, 1), 0x01);
    auto out = Isoch(render, 16, 24);
    auto in = Isoch(capture_, 16, 100);
    SubmitAsync(*out);
    SubmitAsync(*in);
    // Render and capture draw on one frame counter, so two ASAP submissions on idle pipes start in
    // the same frame and finish together.
    EXPECT_EQ(out->Iso().StartFrame, in->Iso().StartFrame);
    Wait(*out);
    Wait(*in);
    EXPECT_EQ(out->at, in->at);
}

TEST_F(UsbTest, InterruptInWaitsForDataAndBulkOutGoesOut) {
    Bytes device = DeviceDescriptorBuilder().Ids(0x1234, 0x0001).Build();
    Bytes config = ConfigurationBuilder()
                       .Interface(0, 0, 2, USB_DEVICE_CLASS_VENDOR_SPECIFIC, 0, 0)
                       .Endpoint(0x83, USB_ENDPOINT_TYPE_INTERRUPT, 16, 4)
                       .Endpoint(0x02, USB_ENDPOINT_TYPE_BULK, 512, 0)
                       .Build();
    PlugDevice(ProfileFromDescriptors("interrupt-and-bulk", {device, config}, Speed::High));
    Configure();
    std::vector<USBD_PIPE_INFORMATION> pipes = SelectAlternate(0, 0);
    ASSERT_EQ(pipes.size(), 2u);
    EXPECT_EQ(pipes[0].PipeType, UsbdPipeTypeInterrupt);
    EXPECT_EQ(pipes[1].PipeType, UsbdPipeTypeBulk);

    auto transfer = [&](USBD_PIPE_HANDLE pipe, ULONG length) {
        auto a = std::make_unique<Async>(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
        a->data.assign(length, 0x33);
        UsbBuildInterruptOrBulkTransferRequest(a->Urb(), sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER),
                                               pipe, a->data.data(), nullptr, length,
                                               USBD_SHORT_TRANSFER_OK, nullptr);
        return a;
    };
    auto in = transfer(pipes[0].PipeHandle, 16);
    SubmitAsync(*in);
    Sleep(10 * kFrame);
    EXPECT_EQ(in->completions, 0); // the device has nothing to say
    device_->Port().QueueIn(0x83, {1, 2, 3});
    const VirtualTime queued = Now();
    Wait(*in);
    ExpectDeliveredLater(*in);
    EXPECT_EQ(in->status, STATUS_SUCCESS);
    // Queued data reaches a waiting interrupt transfer one frame later.
    EXPECT_EQ(in->at, queued + kFrame);
    EXPECT_EQ(in->Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 3u);
    EXPECT_EQ(Bytes(in->data.begin(), in->data.begin() + 3), (Bytes{1, 2, 3}));

    auto out = transfer(pipes[1].PipeHandle, 100);
    SubmitAsync(*out);
    Wait(*out);
    EXPECT_EQ(out->status, STATUS_SUCCESS);
    ASSERT_EQ(device_->Device().OutData(0x02).size(), 1u);
    // The 100 bytes arrive at the device as one recorded transfer.
    EXPECT_EQ(device_->Device().OutData(0x02)[0], Bytes(100, 0x33));

    // A waiting IN transfer ends with the abort.
    auto waiting = transfer(pipes[0].PipeHandle, 16);
    SubmitAsync(*waiting);
    auto abort = PipeRequest(URB_FUNCTION_ABORT_PIPE, pipes[0].PipeHandle);
    SubmitAsync(*abort);
    Wait(*abort);
    EXPECT_EQ(waiting->completions, 1);
    EXPECT_EQ(waiting->status, STATUS_CANCELLED);
}

// ---------------------------------------------------------------------------------------------
// The frame counter

class UsbWrapTest : public UsbStreamTest {
  protected:
    // The counter starts 16 frames before it wraps, so the test can reach the wrap in a few
    // frames.
    UsbWrapTest() : UsbStreamTest(MachineSettings{.usbFrameStart = 0xFFFFFFF0}) {}
};

TEST_F(UsbWrapTest, FrameNumbersWrapAtThirtyTwoBits) {
    StartCapture(); // three control transfers: three frames
    ASSERT_EQ(Frame(), 0xFFFFFFF3u);
    Sleep(11 * kFrame);
    // 0xFFFFFFF3 + 11 = 0xFFFFFFFE.
    ASSERT_EQ(Frame(), 0xFFFFFFFEu);
    auto first = Isoch(capture_, 8, 100);
    auto second = Isoch(capture_, 16, 100);
    SubmitAsync(*first);
    SubmitAsync(*second);
    // ASAP starts two frames ahead: 0xFFFFFFFE + 2 wraps to 0, and the second transfer follows in
    // frame 1 and ends in frame 2.
    EXPECT_EQ(first->Iso().StartFrame, 0u);
    EXPECT_EQ(second->Iso().StartFrame, 1u);
    // An explicit start frame counts across the wrap.
    auto explicitStart = Isoch(capture_, 8, 100, 0, 5);
    SubmitAsync(*explicitStart);
    EXPECT_EQ(explicitStart->dispatchStatus, STATUS_PENDING);
    Wait(*explicitStart);
    // It completes at the end of frame 5, so the counter then reads 6 and no time passes between
    // completion and the check.
    EXPECT_EQ(explicitStart->at, Now());
    EXPECT_EQ(Frame(), 6u);

    URB urb{};
    urb.UrbHeader.Length = sizeof(_URB_GET_CURRENT_FRAME_NUMBER);
    urb.UrbHeader.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
    EXPECT_EQ(SubmitSync(&urb), STATUS_SUCCESS);
    EXPECT_EQ(urb.UrbGetCurrentFrameNumber.FrameNumber, 6u);
}

// ---------------------------------------------------------------------------------------------
// The bus interface and the controller

NTSTATUS QueryInterface(PDEVICE_OBJECT pdo, USHORT size, USHORT version, void* out,
                        const GUID& guid = USB_BUS_INTERFACE_USBDI_GUID) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, pdo, nullptr, 0, nullptr, &event, &iosb);
    // PnP IRPs start as STATUS_NOT_SUPPORTED, so a stack that does not answer the query leaves
    // that status.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MinorFunction = IRP_MN_QUERY_INTERFACE;
    sp->Parameters.QueryInterface.InterfaceType = &guid;
    sp->Parameters.QueryInterface.Size = size;
    sp->Parameters.QueryInterface.Version = version;
    sp->Parameters.QueryInterface.Interface = static_cast<PINTERFACE>(out);
    NTSTATUS status = IoCallDriver(pdo, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    return status;
}

TEST_F(UsbTest, BusInterfaceTellsTheSpeedAndTheFrame) {
    struct Case {
        const char* profile;
        BOOLEAN highSpeed;
    } cases[] = {{"uac2-hs-duplex", TRUE}, {"uac1-fs-duplex", FALSE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        PlugProfile(c.profile);
        USB_BUS_INTERFACE_USBDI_V1 bus{};
        ASSERT_EQ(QueryInterface(target_, sizeof(bus), USB_BUSIF_USBDI_VERSION_1, &bus),
                  STATUS_SUCCESS);
        EXPECT_EQ(bus.Size, 72);
        EXPECT_EQ(bus.Version, 1);
        EXPECT_EQ(bus.IsDeviceHighSpeed(bus.BusContext), c.highSpeed);
        ULONG frame = 0;
        // One tick past three frames, so dividing by kFrame gives a whole frame number without
        // landing on a boundary.
        Sleep(3 * kFrame + 1);
        EXPECT_EQ(bus.QueryBusTime(bus.BusContext, &frame), STATUS_SUCCESS);
        EXPECT_EQ(frame, Now() / kFrame);
        USBD_VERSION_INFORMATION v{};
        bus.GetUSBDIVersion(bus.BusContext, &v, nullptr);
        EXPECT_EQ(v.Supported_USB_Version, 0x200u);
    }
    // These checks use the last device plugged by the loop.
    USB_BUS_INTERFACE_USBDI_V1 bus{};
    EXPECT_EQ(QueryInterface(target_, sizeof(bus), 2, &bus), STATUS_NOT_SUPPORTED);
    // 64 bytes is less than the V1 interface structure, so the size check fails before the version
    // is considered.
    EXPECT_EQ(QueryInterface(target_, 64, USB_BUSIF_USBDI_VERSION_1, &bus),
              STATUS_INVALID_PARAMETER);
    const GUID other = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    EXPECT_EQ(QueryInterface(target_, sizeof(bus), 1, &bus, other), STATUS_NOT_SUPPORTED);
}

class UsbControllerTest : public UsbTest {
  protected:
    UsbControllerTest() {
        // Set in the constructor because SetUp creates the controller from `controllerSettings_`.
        controllerSettings_.pciVendorId = 0x1022;
        controllerSettings_.pciDeviceId = 0x43B9;
        controllerSettings_.flavor = OHCI_Generic;
        controllerSettings_.name = u"\\Device\\USBFDO-3";
    }
};

TEST_F(UsbControllerTest, NameAndIdentityReachTheClient) {
    PlugProfile("uac2-hs-duplex");
    auto queryName = [&](void* buffer, ULONG size) {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, target_,
                                                 nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
        IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = buffer;
        IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument2 =
            reinterpret_cast<PVOID>(ULONG_PTR(size));
        NTSTATUS status = IoCallDriver(target_, irp);
        // The name query must answer synchronously, since the event and status block live on this
        // lambda's stack and are never waited on.
        EXPECT_NE(status, STATUS_PENDING);
        return status;
    };
    // First the length alone, then the whole name, as a client asks for it.
    std::vector<uint8_t> small(6, 0);
    // Six bytes hold the ActualLength field and little else, so the first call only learns the
    // length.
    ASSERT_EQ(queryName(small.data(), 6), STATUS_SUCCESS);
    const ULONG bytes = reinterpret_cast<PUSB_HUB_NAME>(small.data())->ActualLength;
    // The 16-character name takes 32 bytes.
    EXPECT_EQ(bytes, 16u * sizeof(WCHAR));
    // Four extra bytes leave room for the ActualLength field in front of the characters.
    std::vector<uint8_t> full(bytes + 4, 0);
    ASSERT_EQ(queryName(full.data(), ULONG(full.size())), STATUS_SUCCESS);
    std::u16string name(reinterpret_cast<PUSB_HUB_NAME>(full.data())->HubName,
                        bytes / sizeof(WCHAR));
    EXPECT_EQ(name, u"\\Device\\USBFDO-3");
    EXPECT_EQ(queryName(nullptr, 6), STATUS_INVALID_PARAMETER);

    // The name opens the controller, which reports its PCI identity and flavor.
    PFILE_OBJECT file = nullptr;
    ASSERT_EQ(km::fileio::OpenPath(name, &file), STATUS_SUCCESS);
    USBUSER_CONTROLLER_INFO_0 info{};
    info.Header.UsbUserRequest = USBUSER_GET_CONTROLLER_INFO_0;
    info.Header.RequestBufferLength = sizeof(info);
    // The same structure serves as input and output, so the header's request code goes in and the
    // results come back over it.
    km::fileio::IoResult r = km::fileio::DeviceControl(file, IOCTL_USB_USER_REQUEST, &info,
                                                       sizeof(info), &info, sizeof(info));
    km::fileio::Close(file);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, sizeof(info));
    EXPECT_EQ(info.Header.UsbUserStatusCode, UsbUserSuccess);
    EXPECT_EQ(info.Header.ActualBufferLength, sizeof(info));
    EXPECT_EQ(info.Info0.PciVendorId, 0x1022u);
    EXPECT_EQ(info.Info0.PciDeviceId, 0x43B9u);
    EXPECT_EQ(info.Info0.ControllerFlavor, OHCI_Generic);

    // A request the controller does not know is answered in the header.
    USBUSER_REQUEST_HEADER other{};
    other.UsbUserRequest = 0x77;
    other.RequestBufferLength = sizeof(other);
    IO_STATUS_BLOCK iosb{};
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // Sent straight to the controller's device object, not to the device's stack.
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_USB_USER_REQUEST,
                                             controller_->ControllerDevice(), &other, sizeof(other),
                                             &other, sizeof(other), FALSE, &event, &iosb);
    EXPECT_EQ(IoCallDriver(controller_->ControllerDevice(), irp), STATUS_SUCCESS);
    // The IRP succeeds; the refusal appears only in UsbUserStatusCode.
    EXPECT_EQ(other.UsbUserStatusCode, UsbUserInvalidRequestCode);
}

// ---------------------------------------------------------------------------------------------
// Removal

// A function driver that only passes everything down, so that PnP runs its real sequences.
NTSTATUS PassDispatch(PDEVICE_OBJECT device, PIRP irp) {
    // PassAddDevice stored the lower device in the extension.
    PDEVICE_OBJECT lower = *static_cast<PDEVICE_OBJECT*>(device->DeviceExtension);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    // Create, close and cleanup are completed here; everything else goes down the stack.
    if (sp->MajorFunction == IRP_MJ_CREATE || sp->MajorFunction == IRP_MJ_CLOSE ||
        sp->MajorFunction == IRP_MJ_CLEANUP) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
    // Skipping the location hands the lower driver this driver's stack location unchanged.
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = IoCallDriver(lower, irp);
    // On remove, the device is detached and deleted only after the request has gone down.
    if (sp->MajorFunction == IRP_MJ_PNP && sp->MinorFunction == IRP_MN_REMOVE_DEVICE) {
        IoDetachDevice(lower);
        IoDeleteDevice(device);
    }
    return status;
}

NTSTATUS PassAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT fdo;
    // The extension holds just the lower device pointer.
    NTSTATUS status = IoCreateDevice(driver, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_UNKNOWN,
                                     0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *static_cast<PDEVICE_OBJECT*>(fdo->DeviceExtension) = IoAttachDeviceToDeviceStack(fdo, pdo);
    // The flag is cleared so PnP can send requests to the new device.
    fdo->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
    return STATUS_SUCCESS;
}

NTSTATUS PassEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // Every major function goes to PassDispatch, so no IRP is left without a handler.
    for (auto& f : driver->MajorFunction) {
        f = PassDispatch;
    }
    driver->DriverExtension->AddDevice = PassAddDevice;
    // An empty unload routine, which the pass-through driver needs so it can be unloaded.
    driver->DriverUnload = [](PDRIVER_OBJECT) {};
    return STATUS_SUCCESS;
}

class UsbRemovalTest : public UsbStreamTest {
  protected:
    // uac2-hs-duplex under the pass-through driver; requests go to the top of its stack.
    void StartUnderDriver() {
        km::pnp::RegisterDriver(u"vloraudio", PassEntry);
        // Default options start the device, so the registered driver is loaded on it.
        PlugProfile("uac2-hs-duplex", {});
        ASSERT_EQ(device_->StartStatus(), STATUS_SUCCESS);
        // From here URBs enter at the top of the stack and pass through PassDispatch.
        target_ = IoGetAttachedDevice(device_->Pdo());
        Configure();
        capture_ = Handle(SelectAlternate(2, 1), 0x82);
    }
};

TEST_F(UsbRemovalTest, SurpriseRemovalFailsWhatIsPendingBeforeThePdoGoes) {
    StartUnderDriver();
    // Eighty packets is ten frames, so both transfers are still pending at the removal five frames
    // ahead.
    auto first = Isoch(capture_, 80, 100);
    auto second = Isoch(capture_, 80, 100);
    // Managed IRPs are freed by the I/O manager at completion, so no test-owned IRP is left when
    // the node goes away.
    SubmitManaged(*first);
    SubmitManaged(*second);
    const VirtualTime removal = Now() + 5 * kFrame;
    device_->SurpriseRemoveAt(removal);
    WaitManaged(*first);
    WaitManaged(*second);
    for (Async* a : {first.get(), second.get()}) {
        EXPECT_EQ(a->dispatchStatus, STATUS_PENDING);
        EXPECT_EQ(a->status, STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(a->Iso().Hdr.Status, USBD_STATUS_DEVICE_GONE);
        // Both pending transfers fail at the removal's own virtual time.
        EXPECT_EQ(a->at, removal);
    }
    // One more frame lets PnP finish before the node state is checked.
    Sleep(kFrame);
    EXPECT_EQ(km::pnp::State(device_->Node()), km::NodeState::Gone);
    EXPECT_TRUE(device_->Port().Gone());
}

TEST_F(UsbStreamTest, RequestsAfterTheDeviceLeftFailAtOnce) {
    StartCapture();
    // After the disconnect, URBs and control requests fail inside the call, with no frame passing.
    controller_->Disconnect(device_->Port());
    auto a = Isoch(capture_, 8, 100);
    SubmitAsync(*a);
    EXPECT_EQ(a->completions, 1);
    EXPECT_EQ(a->status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(a->Iso().Hdr.Status, USBD_STATUS_DEVICE_GONE);
    uint8_t d[18];
    ControlOutcome r = Descriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, d, 18);
    EXPECT_EQ(r.status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(r.usbd, USBD_STATUS_DEVICE_GONE);
}

TEST_F(UsbRemovalTest, OrderlyRemovalAfterEverythingCameBackIsClean) {
    StartUnderDriver();
    auto a = Isoch(capture_, 8, 100);
    SubmitAsync(*a);
    Wait(*a);
    // Freed before removal, because the removal counts IRPs still allocated.
    a->Release();
    EXPECT_EQ(km::pnp::RemoveNode(device_->Node()), STATUS_SUCCESS);
    // The removal unconfigures the device.
    EXPECT_EQ(device_->Device().CurrentConfiguration(), 0);
}

using UsbRemovalDeathTest = UsbRemovalTest;

TEST_F(UsbRemovalDeathTest, UrbNeverCompletedWhenTheDriverLeavesIsAVerifierFailure) {
    // The block runs in a child process, which must die with the URB_NEVER_COMPLETED failure once
    // the driver leaves with a URB that will never complete.
    EXPECT_DEATH(
        {
            StartUnderDriver();
            device_->Port().DelayCompletion({.endpoint = 0x82}, kNeverComplete);
            auto a = Isoch(capture_, 8, 100);
            SubmitAsync(*a);
            Sleep(10 * kFrame);
            km::pnp::RemoveNode(device_->Node());
        },
        "URB_NEVER_COMPLETED");
}

} // namespace
} // namespace sim::usb
