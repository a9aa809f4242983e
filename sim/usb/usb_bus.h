// Plugging a virtual USB device into the machine: its device model on a port of a host
// controller, and the PnP node whose physical device object that port answers for.
#pragma once

#include "sim/usb/host_controller.h"

#include <memory>
#include <string>
#include <vector>

namespace sim::usb {

struct PlugOptions {
    std::u16string service = u"vloraudio";
    bool start = true; // start the node at once (loads the service's driver when installed)
    DeviceModelOptions model{};
};

class PluggedDevice {
  public:
    PluggedDevice(HostController& controller, std::shared_ptr<DevicePort> port,
                  km::DeviceNode* node);

    km::DeviceNode* Node() const { return node_; }
    PDEVICE_OBJECT Pdo() const { return km::pnp::Pdo(node_); }
    DevicePort& Port() const { return *port_; }
    UsbDevice& Device() const { return port_->Device(); }
    const std::u16string& InstanceId() const { return km::pnp::InstanceId(node_); }
    NTSTATUS StartStatus() const { return startStatus_; } // of the start Plug made, if it did

    NTSTATUS Start();
    // The device leaves its bus: pending URBs fail, then the PnP manager learns of it.
    void SurpriseRemove();
    void SurpriseRemoveAt(VirtualTime when);

  private:
    friend std::unique_ptr<PluggedDevice> Plug(HostController&, DeviceProfile, const PlugOptions&);
    HostController& controller_;
    std::shared_ptr<DevicePort> port_;
    km::DeviceNode* node_;
    NTSTATUS startStatus_ = STATUS_SUCCESS;
};

// "USB\VID_xxxx&PID_yyyy\" and the serial number string, or "1" for a device without one.
std::u16string UsbInstanceId(const DeviceProfile& profile);
// "USB\VID_xxxx&PID_yyyy&REV_zzzz", then "USB\VID_xxxx&PID_yyyy".
std::vector<std::u16string> UsbHardwareIds(const DeviceProfile& profile);

std::unique_ptr<PluggedDevice> Plug(HostController& controller, DeviceProfile profile,
                                    const PlugOptions& options = {});

} // namespace sim::usb
