// RunWithDevice and the status names the tool prints.
#include "machinerun.h"

#include "adapter/driverentry.h"
#include "adapter/usbaudioadapter.h"
#include "pnp.h"
#include "sim/machine/machine.h"
#include "sim/usb/usb_bus.h"

#include <cstdio>

namespace vlorsim {

// The driver is registered before the device is plugged so the plug can start it, the controller
// takes the profile's speed, and body runs while the device is still up. The inner block ends the
// thread guard before the machine is destroyed.
void RunWithDevice(const sim::usb::DeviceProfile& profile, const std::function<void(const StartedDevice&)>& body) {
    sim::Machine machine;
    {
        sim::ThreadGuard guard(machine.Clock(), "vlorsim");
        km::pnp::RegisterDriver(u"vloraudio", DriverEntry);
        sim::usb::ControllerSettings settings;
        settings.speed = profile.speed;
        sim::usb::HostController& controller = sim::usb::HostController::Create(settings);
        std::unique_ptr<sim::usb::PluggedDevice> device = sim::usb::Plug(controller, profile);
        // adapter stays null when the start fails.
        StartedDevice started{device->StartStatus(), nullptr};
        if (NT_SUCCESS(started.startStatus)) {
            // The driver's device object is the one attached to the PDO. Its extension holds the
            // adapter that describe reads.
            PDEVICE_OBJECT fdo = device->Pdo()->AttachedDevice;
            started.adapter = static_cast<CUSBAudioAdapter*>(GetAdapterExtension(fdo)->adapter);
        }
        body(started);
        // Removal happens only for a node still in the Started state, so a device whose start
        // failed is left alone.
        if (km::pnp::State(device->Node()) == km::NodeState::Started)
            km::pnp::RemoveNode(device->Node());
    }
}

// Table codes print as their name followed by the hex value. Any other code prints as "status "
// with eight hex digits.
std::string DescribeStatus(NTSTATUS status) {
    struct Name {
        NTSTATUS status;
        const char* name;
    };
    static const Name kNames[] = {
        {STATUS_UNSUCCESSFUL, "STATUS_UNSUCCESSFUL"},
        {STATUS_NOT_SUPPORTED, "STATUS_NOT_SUPPORTED"},
        {STATUS_INVALID_PARAMETER, "STATUS_INVALID_PARAMETER"},
        {STATUS_INVALID_DEVICE_REQUEST, "STATUS_INVALID_DEVICE_REQUEST"},
        {STATUS_INVALID_DEVICE_STATE, "STATUS_INVALID_DEVICE_STATE"},
        {STATUS_INSUFFICIENT_RESOURCES, "STATUS_INSUFFICIENT_RESOURCES"},
        {STATUS_DEVICE_DATA_ERROR, "STATUS_DEVICE_DATA_ERROR"},
        {STATUS_DEVICE_NOT_CONNECTED, "STATUS_DEVICE_NOT_CONNECTED"},
        {STATUS_NO_MATCH, "STATUS_NO_MATCH"},
        {STATUS_NOT_FOUND, "STATUS_NOT_FOUND"},
        {STATUS_OBJECT_NAME_NOT_FOUND, "STATUS_OBJECT_NAME_NOT_FOUND"},
        {STATUS_BUFFER_TOO_SMALL, "STATUS_BUFFER_TOO_SMALL"},
        {STATUS_IO_DEVICE_ERROR, "STATUS_IO_DEVICE_ERROR"},
    };
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(status));
    for (const Name& n : kNames)
        if (n.status == status)
            return std::string(n.name) + " (" + hex + ")";
    return std::string("status ") + hex;
}

sim::usb::Speed DefaultSpeed(const sim::usb::DescriptorSet& descriptors) {
    const auto& c = descriptors.configuration;
    // Steps through descriptors by each one's length byte. The loop stops on a length below 2,
    // since such a step could not advance, and it needs 8 bytes so it can read offset 7.
    for (size_t at = 0; at + 8 <= c.size() && c[at] >= 2; at += c[at]) {
        // In an interface descriptor, offsets 5, 6 and 7 are class, subclass and protocol.
        // Subclass 1 with class 1 or 0xFF is taken as audio control.
        bool audioControl = c[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && c[at + 6] == 1;
        if (audioControl && (c[at + 5] == 1 || c[at + 5] == 0xFF))
            return c[at + 7] == 0x20 ? sim::usb::Speed::High : sim::usb::Speed::Full;
    }
    return sim::usb::Speed::Full;
}

} // namespace vlorsim
