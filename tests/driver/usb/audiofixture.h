// Shared by the audio class model tests: virtual audio devices plugged into a test machine, each
// with a CUSBAudioCL started on it, the class requests the device saw, and descriptor surgery
// for malformed configurations.
#pragma once

#include "usb/usbaudiocl.h"
#include "util/pool.h"

#include "kernel.h"
#include "sim/usb/descriptor_file.h"
#include "sim/usb/usb_bus.h"
#include "tests/support/testmachine.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace audiotest {

using sim::usb::Bytes;
using sim::usb::ControlRecord;
using sim::usb::DeviceProfile;
using sim::usb::SetupPacket;
using sim::usb::Speed;

struct ModelDeleter {
    void operator()(CUSBAudioCL* p) const { delete p; }
};
using ModelPtr = std::unique_ptr<CUSBAudioCL, ModelDeleter>;

inline DeviceProfile Profile(const char* name) {
    std::optional<DeviceProfile> p = sim::usb::FindProfile(name);
    EXPECT_TRUE(p.has_value()) << name;
    return p.value_or(DeviceProfile{});
}

// A device from descriptor bytes: IDs from the device descriptor, clocks guessed by the sim.
inline DeviceProfile FromBytes(Bytes device, Bytes configuration, Speed speed) {
    return sim::usb::ProfileFromDescriptors("bytes", {std::move(device), std::move(configuration)},
                                            speed);
}

// One of the real devices kept beside the project.
inline DeviceProfile RealDevice(const std::string& name, Speed speed) {
    sim::usb::DescriptorFileResult r =
        sim::usb::LoadDescriptorFile(std::string(VLOR_DEVICES_DIR) + "/" + name + ".hex");
    EXPECT_TRUE(r.ok) << r.error;
    return sim::usb::ProfileFromDescriptors(name, r.descriptors, speed);
}

// ---------------------------------------------------------------------------------------------
// Descriptor surgery. Offsets are from the start of the configuration descriptor.

inline std::vector<size_t> DescriptorOffsets(const Bytes& config) {
    std::vector<size_t> out;
    for (size_t at = 0; at + 2 <= config.size() && config[at] >= 2; at += config[at])
        out.push_back(at);
    return out;
}

// The nth descriptor of a type (and class-specific subtype when given) inside the interface
// block of (interface, alternate); npos when there is none.
inline size_t FindIn(const Bytes& config, int interfaceNumber, int alternate, uint8_t type,
                     int subtype = -1, int nth = 0) {
    bool inside = interfaceNumber < 0;
    for (size_t at : DescriptorOffsets(config)) {
        if (config[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && interfaceNumber >= 0) {
            inside = config[at + 2] == interfaceNumber && config[at + 3] == alternate;
            if (type == USB_INTERFACE_DESCRIPTOR_TYPE && inside && nth-- == 0)
                return at;
            continue;
        }
        if (inside && config[at + 1] == type && (subtype < 0 || config[at + 2] == subtype) &&
            nth-- == 0)
            return at;
    }
    return std::string::npos;
}

// Puts `replacement` where the descriptor at `at` was and keeps wTotalLength of the
// configuration and of the AudioControl header around it right.
inline void Replace(Bytes& config, size_t at, const Bytes& replacement) {
    const long delta = long(replacement.size()) - long(config[at]);
    size_t header = FindIn(config, -1, 0, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AC_HEADER);
    if (header != std::string::npos && header < at) {
        const bool uac2 = (config[header + 3] | config[header + 4] << 8) == 0x0200;
        const size_t field = header + (uac2 ? 6 : 5);
        const size_t total = config[field] | config[field + 1] << 8;
        if (at < header + total) {
            config[field] = uint8_t(total + delta);
            config[field + 1] = uint8_t((total + delta) >> 8);
        }
    }
    config.erase(config.begin() + long(at), config.begin() + long(at) + config[at]);
    config.insert(config.begin() + long(at), replacement.begin(), replacement.end());
    const size_t length = config.size();
    config[2] = uint8_t(length);
    config[3] = uint8_t(length >> 8);
}

// The descriptor at `at` with its bLength and size cut to `length` bytes.
inline void Shorten(Bytes& config, size_t at, uint8_t length) {
    Bytes cut(config.begin() + long(at), config.begin() + long(at) + length);
    cut[0] = length;
    Replace(config, at, cut);
}

// ---------------------------------------------------------------------------------------------

class AudioFixture : public testing::Test {
  protected:
    AudioFixture() : controller_(&sim::usb::HostController::Create()) {}

    ~AudioFixture() override {
        // The models give back all they took before the machine goes.
        models_.clear();
        EXPECT_EQ(km::Kernel::Get().DescribePool(), "");
    }

    // Plugs the device and initialises a model on it (and configures it when asked and the
    // initialisation succeeded). Returns the status of the last step run.
    NTSTATUS Start(DeviceProfile profile, bool configure = true) {
        // Each plugged device needs an instance of its own; the serial number names it.
        if (const std::u16string* serial = profile.strings.Find(profile.strings.serialNumber))
            profile.strings.Set(profile.strings.serialNumber,
                                *serial + u"-" + char16_t(u'A' + plugged_.size() % 26) +
                                    char16_t(u'A' + plugged_.size() / 26));
        plugged_.push_back(sim::usb::Plug(*controller_, std::move(profile), {.start = false}));
        models_.emplace_back(new (NonPagedPoolNx, kPoolTagDriver) CUSBAudioCL());
        NTSTATUS status = Model().InitializeDevice(plugged_.back()->Pdo(), 24);
        if (NT_SUCCESS(status) && configure)
            status = Model().ConfigureDevice();
        Device().ClearControlLog();
        return status;
    }
    NTSTATUS Start(const char* name, bool configure = true) {
        return Start(Profile(name), configure);
    }

    // The latest device and its model.
    CUSBAudioCL& Model() { return *models_.back(); }
    sim::usb::UsbDevice& Device() { return plugged_.back()->Device(); }

    // Class and vendor requests the latest device saw since the last call.
    std::vector<ControlRecord> Requests() {
        std::vector<ControlRecord> log = Device().ClassRequestLog();
        Device().ClearControlLog();
        return log;
    }
    // Answers class requests before the device model does; nullopt passes them on.
    void Answer(sim::usb::ControlHandler handler) { Device().SetClassHandler(std::move(handler)); }

    void Sleep(sim::VirtualTime t) {
        LARGE_INTEGER d;
        d.QuadPart = -t;
        KeDelayExecutionThread(KernelMode, FALSE, &d);
    }

    testsupport::TestMachine machine_;
    sim::usb::HostController* controller_;
    std::vector<std::unique_ptr<sim::usb::PluggedDevice>> plugged_;
    std::vector<ModelPtr> models_;
};

// A setup packet as the tests write it.
struct Setup {
    uint8_t requestType;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;
};

inline bool operator==(const Setup& a, const SetupPacket& b) {
    return a.requestType == b.requestType && a.request == b.request && a.value == b.value &&
           a.index == b.index && a.length == b.length;
}

inline std::string SetupText(const SetupPacket& s) {
    char text[64];
    snprintf(text, sizeof(text), "%02X %02X %04X %04X %u", s.requestType, s.request, s.value,
             s.index, s.length);
    return text;
}

// The requests, each as "type request value index length".
inline std::vector<std::string> Packets(const std::vector<ControlRecord>& log) {
    std::vector<std::string> out;
    for (const ControlRecord& r : log)
        out.push_back(SetupText(r.setup));
    return out;
}
inline std::vector<std::string> Packets(std::initializer_list<Setup> setups) {
    std::vector<std::string> out;
    for (const Setup& s : setups)
        out.push_back(SetupText({s.requestType, s.request, s.value, s.index, s.length}));
    return out;
}

} // namespace audiotest
