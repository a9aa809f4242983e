// Safe iteration over a block of USB descriptors (each bounded by its bLength and by the block's
// end) and a structural view of a configuration descriptor: interfaces, alternates, endpoints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sim::usb {

// One descriptor, exactly bLength bytes. Field reads past its end give 0 rather than bytes of
// the next descriptor.
struct DescriptorRef {
    size_t offset = 0; // from the start of the walked block
    std::span<const uint8_t> bytes{};

    uint8_t Length() const { return U8(0); }
    uint8_t Type() const { return U8(1); }
    uint8_t Subtype() const { return U8(2); }
    uint8_t U8(size_t at) const { return at < bytes.size() ? bytes[at] : 0; }
    uint16_t U16(size_t at) const { return uint16_t(U8(at) | U8(at + 1) << 8); }
    uint32_t U24(size_t at) const { return U16(at) | uint32_t(U8(at + 2)) << 16; }
    uint32_t U32(size_t at) const { return U16(at) | uint32_t(U16(at + 2)) << 16; }
};

// Yields descriptors in order. Ends at the block's end, or early at a descriptor whose bLength is
// below 2 or reaches past the end; Error() then says which, and where.
class DescriptorWalker {
  public:
    explicit DescriptorWalker(std::span<const uint8_t> block) : block_(block) {}

    bool Next(DescriptorRef* out);
    const std::string& Error() const { return error_; }

  private:
    std::span<const uint8_t> block_;
    size_t pos_ = 0;
    std::string error_;
};

struct EndpointInfo {
    DescriptorRef descriptor{};
    uint8_t address = 0;
    uint8_t attributes = 0;
    uint16_t maxPacketSize = 0; // as written, mult bits included
    uint8_t interval = 0;
    uint8_t refresh = 0;                // 9-byte (UAC1) endpoint descriptors only
    uint8_t synchAddress = 0;           // 9-byte (UAC1) endpoint descriptors only
    std::vector<DescriptorRef> extra{}; // descriptors after it up to the next endpoint or interface
};

struct InterfaceInfo {
    DescriptorRef descriptor{};
    uint8_t number = 0;
    uint8_t alternate = 0;
    uint8_t numEndpoints = 0;
    uint8_t interfaceClass = 0;
    uint8_t interfaceSubClass = 0;
    uint8_t interfaceProtocol = 0;
    std::vector<DescriptorRef> extra{}; // descriptors between it and its first endpoint
    std::vector<EndpointInfo> endpoints{};

    // The first descriptor in extra of that type (and subtype, when given), or nullptr.
    const DescriptorRef* FindExtra(uint8_t type, int subtype = -1) const;
};

struct ConfigurationInfo {
    uint16_t totalLength = 0;
    uint8_t numInterfaces = 0;
    uint8_t configurationValue = 0;
    uint8_t attributes = 0;
    uint8_t maxPower = 0;
    std::vector<DescriptorRef> associations{}; // interface association descriptors
    std::vector<DescriptorRef> extra{};        // anything else before the first interface
    std::vector<InterfaceInfo> interfaces{};   // every alternate setting, in descriptor order

    const InterfaceInfo* Find(uint8_t number, uint8_t alternate) const;
    std::vector<const InterfaceInfo*> Alternates(uint8_t number) const;
};

// Splits a configuration descriptor into its parts. Fails (with the reason in *error) only when
// the bytes cannot be walked: too short, not a configuration descriptor, or a descriptor that
// breaks its bounds. Offsets of the references are from the start of config.
bool ParseConfiguration(std::span<const uint8_t> config, ConfigurationInfo* out,
                        std::string* error);

// Stricter: also wTotalLength equal to the block's size, bNumInterfaces equal to the number of
// distinct interface numbers, and every alternate setting with the endpoints it announces.
// Returns an empty string when all holds, else the first inconsistency found.
std::string CheckConfiguration(std::span<const uint8_t> config);

} // namespace sim::usb
