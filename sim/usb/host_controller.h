// A simulated USB host controller and the ports its devices sit on. A port is the bus driver
// behind a device's physical device object: it answers IOCTL_INTERNAL_USB_SUBMIT_URB, the
// controller-name query and the USBDI bus interface. The controller runs the bus schedule in
// (micro)frames on the virtual clock, on a service thread that wakes once per frame with work,
// exchanges each packet with the device model at its own (micro)frame time and completes
// transfers at DISPATCH_LEVEL after their last frame, never inside IoCallDriver.
#pragma once

#include <pnp.h>
#include <usb.h>

#include "sim/machine/machine.h"
#include "sim/usb/usb_device.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace sim::usb {

struct ControllerSettings {
    Speed speed = Speed::High;
    std::u16string name = u"\\Device\\USBFDO-0"; // the controller's device object
    // What IOCTL_USB_USER_REQUEST / USBUSER_GET_CONTROLLER_INFO_0 reports.
    uint32_t pciVendorId = 0x8086;
    uint32_t pciDeviceId = 0x1E2D;
    uint32_t pciRevision = 4;
    uint32_t rootPorts = 2;
    uint32_t flavor = 1000; // USB_CONTROLLER_FLAVOR: EHCI_Generic
    uint32_t hcFeatureFlags = 0;
    // An idle isochronous pipe's first ASAP transfer starts this many frames after the current.
    uint32_t asapStartFrames = 2;
};

// Isochronous packets per URB the controller accepts.
inline constexpr uint32_t kMaxIsoPacketsFullSpeed = 255;
inline constexpr uint32_t kMaxIsoPacketsHighSpeed = 1024;

// The NTSTATUS an IRP completes with for a URB status.
NTSTATUS NtStatusFromUsbd(USBD_STATUS status);

// Control requests by their setup fields; an empty field matches every value.
struct ControlMatch {
    std::optional<uint8_t> requestType{};
    std::optional<uint8_t> request{};
    std::optional<uint16_t> value{};
    std::optional<uint16_t> index{};

    bool Matches(const SetupPacket& setup) const;
};

// Transfers by endpoint (0: requests on the default pipe) and URB function.
struct TransferMatch {
    std::optional<uint8_t> endpoint{};
    std::optional<uint16_t> function{};
};

enum class PacketFault {
    ZeroLength, // the device sends nothing in the packet
    Oversized,  // the device sends `length` bytes (0: one more than the pipe's maximum)
    Error,      // the packet fails with `status`
};

struct PacketFaultSpec {
    uint8_t endpoint = 0;
    PacketFault kind = PacketFault::Error;
    uint32_t length = 0;
    USBD_STATUS status = USBD_STATUS_XACT_ERROR;
};

// A completion delayed by this never comes (until the pipe is aborted or the device leaves).
inline constexpr VirtualTime kNeverComplete = -1;

class HostController;

// One device on the controller. Shared by the controller and the device's PnP node.
class DevicePort : public km::BusHandler {
  public:
    DevicePort(HostController& controller, std::shared_ptr<UsbDevice> device, uint32_t id);
    NTSTATUS HandleIrp(PDEVICE_OBJECT pdo, PIRP irp) override;

    HostController& Controller() const { return controller_; }
    UsbDevice& Device() const { return *device_; }
    uint32_t Id() const { return id_; }
    bool HighSpeed() const;
    bool Gone() const;

    // Fault injection. Each arms `count` occurrences after letting `skip` matching ones pass.
    void StallControl(const ControlMatch& match, uint32_t count = 1);
    void FailCompletion(const TransferMatch& match, USBD_STATUS status, uint32_t skip = 0,
                        uint32_t count = 1);
    void DelayCompletion(const TransferMatch& match, VirtualTime delay, uint32_t skip = 0,
                         uint32_t count = 1);
    void InjectPacketFault(const PacketFaultSpec& fault, uint32_t skip = 0, uint32_t count = 1);

    // Bulk or interrupt IN data for the device to send; a pending transfer takes it at its
    // next poll.
    void QueueIn(uint8_t endpoint, Bytes data);

    size_t PendingUrbs() const; // accepted and not completed
    uint64_t AcceptedUrbs() const;
    uint64_t CompletedUrbs() const;

  private:
    HostController& controller_;
    std::shared_ptr<UsbDevice> device_;
    uint32_t id_;
};

class HostController : public sim::MachineExtension {
  public:
    // Builds a controller on the live machine, which owns it, and starts its frame thread.
    static HostController& Create(ControllerSettings settings = {});
    ~HostController() override;
    HostController(const HostController&) = delete;
    HostController& operator=(const HostController&) = delete;

    const ControllerSettings& Settings() const { return settings_; }
    // The named device object that answers IOCTL_USB_USER_REQUEST.
    PDEVICE_OBJECT ControllerDevice() const { return controllerDevice_; }

    // A device arrives on a port of its own. Give the port to the device's PnP node as its bus.
    std::shared_ptr<DevicePort> Connect(std::shared_ptr<UsbDevice> device);
    // The device leaves the bus: its pending URBs fail with USBD_STATUS_DEVICE_GONE (completed
    // before this returns; PASSIVE_LEVEL, sim thread), and later ones fail at once.
    void Disconnect(DevicePort& port);
    // At virtual time `when`, on a thread of its own: Disconnect, then `then` (the PnP side).
    void ScheduleRemoval(std::shared_ptr<DevicePort> port, VirtualTime when,
                         std::function<void()> then);

    // The 32-bit bus frame number (1 ms frames from the machine's usbFrameStart) at a time.
    uint32_t FrameNumberAt(VirtualTime t) const;
    uint32_t FrameNumber() const;

  private:
    friend class DevicePort;
    struct State;

    explicit HostController(ControllerSettings settings);
    void Start();

    ControllerSettings settings_;
    uint32_t frameStart_ = 0;
    PDEVICE_OBJECT controllerDevice_ = nullptr;
    std::unique_ptr<State> state_;
};

} // namespace sim::usb
