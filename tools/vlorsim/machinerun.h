// Running the stack for one device: a machine, its host controller, the driver installed, the
// device plugged in and started; torn down cleanly afterwards.
#pragma once

#include "sim/usb/descriptor_file.h"
#include "sim/usb/profiles.h"

#include <ntddk.h>

#include <functional>
#include <string>

class CUSBAudioAdapter;

namespace vlorsim {

struct StartedDevice {
    NTSTATUS startStatus;
    CUSBAudioAdapter* adapter; // null unless the start succeeded
};

// Runs `body` on the machine's attached thread with the device started (or refused).
void RunWithDevice(const sim::usb::DeviceProfile& profile, const std::function<void(const StartedDevice&)>& body);

// "STATUS_NOT_SUPPORTED (0xC00000BB)".
std::string DescribeStatus(NTSTATUS status);

// High speed for an Audio Class 2.0 function, full speed otherwise.
sim::usb::Speed DefaultSpeed(const sim::usb::DescriptorSet& descriptors);

} // namespace vlorsim
