// Shared by the USB device layer tests: a CUSBCL with a recording result check, a bus in front
// of the simulated port that records what the device's PDO receives and can answer descriptor
// reads with scripted bytes, and a machine with a host controller and one plugged device.
#pragma once

#include "usb/usbcl.h"
#include "util/pool.h"

#include "kernel.h"
#include "pnp.h"
#include "sim/usb/usb_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace usbtest {

using sim::usb::Bytes;

// Test double for the USB layer that records every call to CheckTransferResult and can override
// its result, and exposes the layer's two lookaside lists to tests.
class TestUsb : public CUSBCL {
  public:
    // Records the call count, the IRP status, the URB function and the context's owner, then
    // returns verdict when one is set and the IRP's own status otherwise. Both urb and context are
    // dereferenced, so neither may be null.
    NTSTATUS CheckTransferResult(NTSTATUS irpStatus, PURB urb,
                                 UsbRequestContext* context) override {
        ++checks;
        lastIrpStatus = irpStatus;
        lastFunction = urb->UrbHeader.Function;
        lastContextOwner = context->owner;
        return verdict.has_value() ? *verdict : irpStatus;
    }

    std::atomic<int> checks{0};
    NTSTATUS lastIrpStatus = STATUS_PENDING;
    // Stays 0xFFFF until the first check, so a test can tell that no check has run yet.
    USHORT lastFunction = 0xFFFF;
    CUSBCL* lastContextOwner = nullptr;
    // A value of nullopt makes the check pass the IRP's status through unchanged.
    std::optional<NTSTATUS> verdict; // replaces the IRP's status when set

    // Returns the addresses of the layer's lists so tests can inspect what the layer allocated
    // from them.
    PNPAGED_LOOKASIDE_LIST RequestContexts() { return &requestContexts_; }
    PNPAGED_LOOKASIDE_LIST IsochronousUrbs() { return &isochronousUrbs_; }
};

// One URB as the PDO received it.
struct SeenUrb {
    USHORT function = 0;
    ULONG length = 0; // TransferBufferLength asked for
    // GET_DESCRIPTOR_FROM_DEVICE
    UCHAR descriptorType = 0;
    UCHAR index = 0;
    USHORT language = 0;
    // class and vendor requests
    ULONG flags = 0;
    UCHAR request = 0;
    USHORT value = 0;
    // Named wIndex so it stays apart from the descriptor index above.
    USHORT wIndex = 0;
};

// Bus handler placed between the PnP node and the simulated port. It logs each submitted URB, may
// answer descriptor reads itself, and forwards everything else to the port.
class InterceptingBus : public km::BusHandler {
  public:
    explicit InterceptingBus(std::shared_ptr<sim::usb::DevicePort> port) : port_(std::move(port)) {}

    // Only IOCTL_INTERNAL_USB_SUBMIT_URB requests that carry a URB are inspected. When Record
    // gives a status, the IRP is answered here and the port never sees it. Every other IRP,
    // including class and vendor requests after they are logged, goes to the port.
    NTSTATUS HandleIrp(PDEVICE_OBJECT pdo, PIRP irp) override {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        if (sp->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL &&
            sp->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB &&
            sp->Parameters.Others.Argument1 != nullptr) {
            auto* urb = static_cast<PURB>(sp->Parameters.Others.Argument1);
            if (std::optional<NTSTATUS> answered = Record(urb))
                return *answered;
        }
        return port_->HandleIrp(pdo, irp);
    }

    // Answers for GET_DESCRIPTOR(type, index), one per request in turn, the last one repeating;
    // nullopt stalls.
    void Script(UCHAR type, UCHAR index, std::vector<std::optional<Bytes>> answers) {
        std::lock_guard<std::mutex> guard(lock_);
        scripts_[{type, index}] = std::move(answers);
    }

    // Returns a copy made under the lock, so callers can iterate it while completions keep
    // appending.
    std::vector<SeenUrb> Seen() {
        std::lock_guard<std::mutex> guard(lock_);
        return seen_;
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(lock_);
        return seen_.size();
    }
    // Filters a snapshot from Seen, so it never holds the lock while filtering.
    std::vector<SeenUrb> DescriptorReads(UCHAR type) {
        std::vector<SeenUrb> out;
        for (const SeenUrb& s : Seen())
            if (s.function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE && s.descriptorType == type)
                out.push_back(s);
        return out;
    }

  private:
    // Logs the URB and returns a status only when a script supplies the answer; nullopt means the
    // port must handle the request.
    std::optional<NTSTATUS> Record(PURB urb) {
        std::lock_guard<std::mutex> guard(lock_);
        SeenUrb s;
        s.function = urb->UrbHeader.Function;
        switch (s.function) {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
            auto& r = urb->UrbControlDescriptorRequest;
            s.length = r.TransferBufferLength;
            s.descriptorType = r.DescriptorType;
            s.index = r.Index;
            s.language = r.LanguageId;
            // The read is logged before the script lookup, so reads without a script still appear
            // in Seen.
            seen_.push_back(s);
            // The key is (type, index) only, so the language ID plays no part in choosing an
            // answer.
            auto script = scripts_.find({r.DescriptorType, r.Index});
            // With no script, or an empty answer list, the read is left to the simulated device.
            if (script == scripts_.end() || script->second.empty())
                return std::nullopt;
            std::optional<Bytes> answer = script->second.front();
            // The last answer is never removed. With answers {A, B}, the first read gets A, the
            // second gets B, and every later read gets B again.
            if (script->second.size() > 1)
                script->second.erase(script->second.begin());
            // A nullopt entry ends the read with a stall: the URB status is set, and the matching
            // NTSTATUS is returned.
            if (!answer) {
                urb->UrbHeader.Status = USBD_STATUS_STALL_PID;
                return sim::usb::NtStatusFromUsbd(USBD_STATUS_STALL_PID);
            }
            // Copies no more than the caller asked for and reports the actual length. Asking for 9
            // bytes against an 18-byte answer copies 9; asking for 255 copies all 18.
            const ULONG n = std::min<ULONG>(r.TransferBufferLength, ULONG(answer->size()));
            memcpy(r.TransferBuffer, answer->data(), n);
            r.TransferBufferLength = n;
            urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
            return STATUS_SUCCESS;
        }
        // Class and vendor requests are logged with their setup fields but are always forwarded to
        // the port.
        case URB_FUNCTION_CLASS_DEVICE:
        case URB_FUNCTION_CLASS_INTERFACE:
        case URB_FUNCTION_CLASS_ENDPOINT:
        case URB_FUNCTION_CLASS_OTHER:
        case URB_FUNCTION_VENDOR_DEVICE:
        case URB_FUNCTION_VENDOR_INTERFACE:
        case URB_FUNCTION_VENDOR_ENDPOINT:
        case URB_FUNCTION_VENDOR_OTHER: {
            auto& r = urb->UrbControlVendorClassRequest;
            s.length = r.TransferBufferLength;
            s.flags = r.TransferFlags;
            s.request = r.Request;
            s.value = r.Value;
            s.wIndex = r.Index;
            break;
        }
        // Any other function is logged with only its function code.
        default:
            break;
        }
        seen_.push_back(s);
        return std::nullopt;
    }

    std::shared_ptr<sim::usb::DevicePort> port_;
    std::mutex lock_;
    std::vector<SeenUrb> seen_;
    std::map<std::pair<UCHAR, UCHAR>, std::vector<std::optional<Bytes>>> scripts_;
};

// What a transfer's callback reported.
struct Completion {
    // A notification event, so it stays signalled after the first callback and later waits return
    // at once.
    KEVENT done;
    std::atomic<int> calls{0};
    NTSTATUS status = STATUS_PENDING;
    ULONG bytes = 0;
    ULONG startFrame = 0;
    ULONG frames = 0;
    KIRQL irql = PASSIVE_LEVEL;
    // Stays -1 until a callback has run.
    sim::VirtualTime at = -1;

    Completion() { KeInitializeEvent(&done, NotificationEvent, FALSE); }
};

// Transfer callback whose context must be a Completion. It fills every field before bumping calls
// and setting the event, so a thread woken by Wait sees the finished values.
inline VOID OnTransfer(NTSTATUS status, ULONG bytes, ULONG startFrame, PVOID context,
                       ULONG frames) {
    auto* c = static_cast<Completion*>(context);
    c->status = status;
    c->bytes = bytes;
    c->startFrame = startFrame;
    c->frames = frames;
    c->irql = KeGetCurrentIrql();
    c->at = sim::Machine::Current().Clock().Now();
    ++c->calls;
    KeSetEvent(&c->done, IO_NO_INCREMENT, FALSE);
}

class UsbClFixture : public testing::Test {
  protected:
    explicit UsbClFixture(sim::usb::ControllerSettings settings = {}) : settings_(settings) {}

    // A fresh controller is created for each test from the settings given to the constructor.
    void SetUp() override { controller_ = &sim::usb::HostController::Create(settings_); }

    // Waits one millisecond of virtual time before destroying the layer. It then checks that no
    // IRPs or lookaside lists are still held and that DescribePool returns an empty string.
    void TearDown() override {
        // Completions still finishing after their callbacks end before the layer goes.
        Sleep(sim::kTicksPerMillisecond);
        usb_.reset();
        // The layer gives back everything it took.
        EXPECT_EQ(km::Kernel::Get().Outstanding(km::Resource::Irp), 0u);
        EXPECT_EQ(km::Kernel::Get().Outstanding(km::Resource::Lookaside), 0u);
        EXPECT_EQ(km::Kernel::Get().DescribePool(), "");
    }

    // ASSERT_TRUE returns from this function when the profile is unknown, so PlugDevice is not
    // reached.
    void PlugProfile(const char* name) {
        std::optional<sim::usb::DeviceProfile> p = sim::usb::FindProfile(name);
        ASSERT_TRUE(p) << name;
        PlugDevice(std::move(*p));
    }

    // The order matters: the device connects to the controller to get its port, the intercepting
    // bus wraps that port, and the PnP node is created with that bus before its PDO is taken. A
    // fresh, uninitialized layer replaces any earlier one; Initialize must follow.
    void PlugDevice(sim::usb::DeviceProfile profile) {
        km::DeviceNodeConfig config;
        config.instanceId = sim::usb::UsbInstanceId(profile);
        config.hardwareIds = sim::usb::UsbHardwareIds(profile);
        config.service = u"vloraudio";
        device_ = std::make_shared<sim::usb::UsbDevice>(std::move(profile));
        port_ = controller_->Connect(device_);
        bus_ = std::make_shared<InterceptingBus>(port_);
        config.bus = bus_;
        node_ = km::pnp::AddNode(std::move(config));
        pdo_ = km::pnp::Pdo(node_);
        usb_.emplace();
    }

    // A vendor-class device of the given descriptors.
    void PlugDescriptors(Bytes configuration, sim::usb::Speed speed = sim::usb::Speed::High) {
        // High speed reports bcdUSB 0x0200, and any other speed reports 0x0110.
        Bytes device = sim::usb::DeviceDescriptorBuilder()
                           .Usb(speed == sim::usb::Speed::High ? 0x0200 : 0x0110)
                           .Ids(0x1234, 0x5678)
                           .Build();
        PlugDevice(sim::usb::ProfileFromDescriptors("test", {device, configuration}, speed));
    }

    // poolSize is passed to the layer unchanged; the default is 0.
    void Initialize(ULONG poolSize = 0) {
        ASSERT_EQ(usb_->Initialize(pdo_, poolSize), STATUS_SUCCESS);
    }

    // Selects the configuration with every interface found, at alternate 0.
    void Configure() {
        // The interface list is freed before the status is checked, so a failed request does not
        // leak it.
        ULONG count = 0;
        PUSBD_INTERFACE_LIST_ENTRY list = usb_->CreateInterfaceList(&count);
        ASSERT_NE(list, nullptr);
        NTSTATUS status = usb_->ConfigurationRequest(list, LONG(count));
        ExFreePool(list);
        ASSERT_EQ(status, STATUS_SUCCESS);
    }

    // The pipe of an endpoint after selecting its interface's alternate.
    PUSBD_PIPE_INFORMATION Select(UCHAR interfaceNumber, UCHAR alternate, UCHAR endpoint) {
        // These use EXPECT rather than ASSERT because ASSERT can only return from void functions.
        // On failure, the pipe returned may be null.
        EXPECT_EQ(usb_->SelectAlternate(interfaceNumber, alternate), STATUS_SUCCESS);
        PUSBD_PIPE_INFORMATION pipe = usb_->FindPipe(endpoint);
        EXPECT_NE(pipe, nullptr);
        return pipe;
    }

    void Wait(Completion& c) {
        LARGE_INTEGER timeout;
        // A negative value is a relative timeout, here five seconds of virtual time.
        timeout.QuadPart = -sim::Seconds(5);
        ASSERT_EQ(KeWaitForSingleObject(&c.done, Executive, KernelMode, FALSE, &timeout),
                  STATUS_SUCCESS);
    }

    void Sleep(sim::VirtualTime t) {
        LARGE_INTEGER d;
        // Negated so the delay is relative to now.
        d.QuadPart = -t;
        KeDelayExecutionThread(KernelMode, FALSE, &d);
    }

    // Declared first, so the machine is built before the thread guard that uses its clock and is
    // destroyed after every other member.
    sim::Machine machine_;
    sim::ThreadGuard guard_{machine_.Clock(), "test"};
    sim::usb::ControllerSettings settings_;
    sim::usb::HostController* controller_ = nullptr;
    std::shared_ptr<sim::usb::UsbDevice> device_;
    std::shared_ptr<sim::usb::DevicePort> port_;
    std::shared_ptr<InterceptingBus> bus_;
    km::DeviceNode* node_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    // Held in an optional so PlugDevice can build the layer after the PDO exists, and TearDown can
    // destroy it before checking for leaks.
    std::optional<TestUsb> usb_;
};

} // namespace usbtest
