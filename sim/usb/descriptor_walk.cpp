// Descriptor walker and configuration parser.
#include "sim/usb/descriptor_walk.h"

#include <usb.h>

#include <set>

namespace sim::usb {

// Returns the next descriptor as a view into the block and advances by its bLength. Failure is
// sticky: once error_ is set, every later call returns false. Callers tell a clean end from a
// broken one only through Error(). Example: in a 20-byte block whose descriptor at offset 18 has
// bLength 4, Next fails with "only 2 bytes remain".
bool DescriptorWalker::Next(DescriptorRef* out) {
    if (!error_.empty() || pos_ >= block_.size()) {
        return false;
    }
    size_t left = block_.size() - pos_;
    uint8_t length = block_[pos_];
    // left < 2 catches a lone trailing byte with no room for a type. A bLength of 0 would never
    // advance pos_, and a bLength of 1 would not cover the type byte.
    if (left < 2 || length < 2) {
        error_ = "descriptor at offset " + std::to_string(pos_) + " has bLength " +
                 std::to_string(length) + " (below 2)";
        return false;
    }
    if (length > left) {
        error_ = "descriptor at offset " + std::to_string(pos_) + " has bLength " +
                 std::to_string(length) + " but only " + std::to_string(left) + " bytes remain";
        return false;
    }
    out->offset = pos_;
    out->bytes = block_.subspan(pos_, length);
    pos_ += length;
    return true;
}

// Searches extra in descriptor order, so the first match wins. A negative subtype matches any
// subtype of the given type.
const DescriptorRef* InterfaceInfo::FindExtra(uint8_t type, int subtype) const {
    for (const DescriptorRef& d : extra) {
        if (d.Type() == type && (subtype < 0 || d.Subtype() == subtype)) {
            return &d;
        }
    }
    return nullptr;
}

// Searches linearly and returns the first interface with both numbers. The pointer aims into
// interfaces and stays valid only while that vector is unchanged.
const InterfaceInfo* ConfigurationInfo::Find(uint8_t number, uint8_t alternate) const {
    for (const InterfaceInfo& i : interfaces) {
        if (i.number == number && i.alternate == alternate) {
            return &i;
        }
    }
    return nullptr;
}

// Collects every alternate setting that shares the interface number, in descriptor order. The
// result is empty when the number is unknown.
std::vector<const InterfaceInfo*> ConfigurationInfo::Alternates(uint8_t number) const {
    std::vector<const InterfaceInfo*> found;
    for (const InterfaceInfo& i : interfaces) {
        if (i.number == number) {
            found.push_back(&i);
        }
    }
    return found;
}

// Resets *out first, so a failed call leaves no parts from an earlier parse. The first descriptor
// walked is the configuration header. Every later one is filed under the most recent owner it
// belongs to. The references point into config, so config must outlive *out.
bool ParseConfiguration(std::span<const uint8_t> config, ConfigurationInfo* out,
                        std::string* error) {
    *out = ConfigurationInfo{};
    auto fail = [&](std::string why) {
        if (error != nullptr) {
            *error = std::move(why);
        }
        return false;
    };
    if (config.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        return fail("configuration descriptor is " + std::to_string(config.size()) +
                    " bytes, below 9");
    }
    // Only the lower bound of bLength is enforced. A longer header is walked as one descriptor of
    // that length.
    if (config[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE || config[0] < 9) {
        return fail("not a configuration descriptor (bLength " + std::to_string(config[0]) +
                    ", bDescriptorType " + std::to_string(config[1]) + ")");
    }

    DescriptorWalker walker(config);
    DescriptorRef d;
    if (!walker.Next(&d)) {
        return fail(walker.Error());
    }
    // wTotalLength is stored as written. Only CheckConfiguration compares it with the block's
    // size.
    out->totalLength = d.U16(2);
    out->numInterfaces = d.U8(4);
    out->configurationValue = d.U8(5);
    out->attributes = d.U8(7);
    out->maxPower = d.U8(8);

    while (walker.Next(&d)) {
        if (d.Type() == USB_INTERFACE_DESCRIPTOR_TYPE) {
            InterfaceInfo i;
            i.descriptor = d;
            i.number = d.U8(2);
            i.alternate = d.U8(3);
            i.numEndpoints = d.U8(4);
            i.interfaceClass = d.U8(5);
            i.interfaceSubClass = d.U8(6);
            i.interfaceProtocol = d.U8(7);
            out->interfaces.push_back(std::move(i));
        } else if (d.Type() == USB_ENDPOINT_DESCRIPTOR_TYPE && !out->interfaces.empty()) {
            // A 7-byte endpoint descriptor yields 0 for refresh and synchAddress, because
            // DescriptorRef reads past its end as 0.
            EndpointInfo e;
            e.descriptor = d;
            e.address = d.U8(2);
            e.attributes = d.U8(3);
            e.maxPacketSize = d.U16(4);
            e.interval = d.U8(6);
            e.refresh = d.U8(7);
            e.synchAddress = d.U8(8);
            out->interfaces.back().endpoints.push_back(std::move(e));
        } else if (d.Type() == USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE) {
            out->associations.push_back(d);
        } else if (out->interfaces.empty()) {
            out->extra.push_back(d);
        } else if (!out->interfaces.back().endpoints.empty()) {
            out->interfaces.back().endpoints.back().extra.push_back(d);
        } else {
            out->interfaces.back().extra.push_back(d);
        }
    }
    // The loop ends both at the block's end and at a broken descriptor. Only the walker's error
    // tells the two apart.
    if (!walker.Error().empty()) {
        return fail(walker.Error());
    }
    return true;
}

std::string CheckConfiguration(std::span<const uint8_t> config) {
    ConfigurationInfo info;
    std::string error;
    // Structural failures come back first with the parser's message. The checks below run only on
    // a block that walks cleanly.
    if (!ParseConfiguration(config, &info, &error)) {
        return error;
    }
    if (info.totalLength != config.size()) {
        return "wTotalLength is " + std::to_string(info.totalLength) + " but the block holds " +
               std::to_string(config.size()) + " bytes";
    }
    // The set counts each interface number once. Two alternates of interface 0 plus interface 1
    // make 2, which is what bNumInterfaces is compared against.
    std::set<uint8_t> numbers;
    for (const InterfaceInfo& i : info.interfaces) {
        numbers.insert(i.number);
        if (i.endpoints.size() != i.numEndpoints) {
            return "interface " + std::to_string(i.number) + " alternate " +
                   std::to_string(i.alternate) + " announces " + std::to_string(i.numEndpoints) +
                   " endpoints and has " + std::to_string(i.endpoints.size());
        }
    }
    if (numbers.size() != info.numInterfaces) {
        return "bNumInterfaces is " + std::to_string(info.numInterfaces) + " but " +
               std::to_string(numbers.size()) + " interfaces are described";
    }
    return {};
}

} // namespace sim::usb
