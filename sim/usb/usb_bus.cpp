// Plugging virtual devices: the device model, its port and its PnP node.
#include "sim/usb/usb_bus.h"

#include <cstdio>

namespace sim::usb {
namespace {

std::u16string Ascii(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

std::u16string VidPid(const DeviceProfile& p) {
    char text[32];
    snprintf(text, sizeof(text), "USB\\VID_%04X&PID_%04X", p.vendorId, p.productId);
    return Ascii(text);
}

} // namespace

std::u16string UsbInstanceId(const DeviceProfile& profile) {
    const std::u16string* serial = profile.strings.serialNumber != 0
                                       ? profile.strings.Find(profile.strings.serialNumber)
                                       : nullptr;
    return VidPid(profile) + u"\\" + (serial != nullptr && !serial->empty() ? *serial : u"1");
}

std::vector<std::u16string> UsbHardwareIds(const DeviceProfile& profile) {
    const Bytes& d = profile.descriptors.device;
    const unsigned release = d.size() >= 14 ? unsigned(d[12] | d[13] << 8) : 0;
    char text[16];
    snprintf(text, sizeof(text), "&REV_%04X", release);
    return {VidPid(profile) + Ascii(text), VidPid(profile)};
}

PluggedDevice::PluggedDevice(HostController& controller, std::shared_ptr<DevicePort> port,
                             km::DeviceNode* node)
    : controller_(controller), port_(std::move(port)), node_(node) {}

NTSTATUS PluggedDevice::Start() {
    return km::pnp::StartNode(node_);
}

void PluggedDevice::SurpriseRemove() {
    controller_.Disconnect(*port_);
    km::pnp::SurpriseRemove(node_);
}

void PluggedDevice::SurpriseRemoveAt(VirtualTime when) {
    km::DeviceNode* node = node_;
    controller_.ScheduleRemoval(port_, when, [node] { km::pnp::SurpriseRemove(node); });
}

std::unique_ptr<PluggedDevice> Plug(HostController& controller, DeviceProfile profile,
                                    const PlugOptions& options) {
    km::DeviceNodeConfig config;
    config.instanceId = UsbInstanceId(profile);
    config.hardwareIds = UsbHardwareIds(profile);
    config.service = options.service;
    auto device = std::make_shared<UsbDevice>(std::move(profile), options.model);
    std::shared_ptr<DevicePort> port = controller.Connect(device);
    config.bus = port;
    km::DeviceNode* node = km::pnp::AddNode(std::move(config));
    auto plugged = std::make_unique<PluggedDevice>(controller, port, node);
    if (options.start) {
        plugged->startStatus_ = km::pnp::StartNode(node);
    }
    return plugged;
}

} // namespace sim::usb
