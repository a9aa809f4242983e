// Loads a device's descriptors from a file: the 18-byte device descriptor followed by the
// complete configuration descriptor, as raw bytes or as whitespace-separated hex bytes.
#pragma once

#include "sim/usb/descriptor_builder.h"

#include <span>
#include <string>

namespace sim::usb {

struct DescriptorSet {
    Bytes device;        // 18 bytes
    Bytes configuration; // wTotalLength bytes
};

struct DescriptorFileResult {
    bool ok = false;
    DescriptorSet descriptors;
    std::string error; // one line naming the reason when !ok
};

// Raw when the contents start with a device descriptor's first two bytes (0x12 0x01), else hex
// text: tokens of one or two hex digits (an optional 0x prefix), '#' starting a comment.
// The configuration must be exactly the rest of the contents. Only the outer frame is checked;
// what lies inside the configuration descriptor is the consumer's to judge.
DescriptorFileResult ParseDescriptorImage(std::span<const uint8_t> contents);
DescriptorFileResult LoadDescriptorFile(const std::string& path);

} // namespace sim::usb
