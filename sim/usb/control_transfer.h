// A control transfer on a virtual device's default pipe as the device sees it: the setup packet,
// the device's answer, and the record of one transfer that the device keeps for tests.
#pragma once

#include <usb.h>

#include "sim/core/clock.h"
#include "sim/usb/descriptor_builder.h"

#include <cstdio>
#include <string>

namespace sim::usb {

// The eight setup bytes of a control transfer, decoded.
struct SetupPacket {
    uint8_t requestType = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;

    bool In() const { return (requestType & USB_REQUEST_DIRECTION_IN) != 0; }
    uint8_t Type() const { return requestType & 0x60; }      // USB_REQUEST_TYPE_*
    uint8_t Recipient() const { return requestType & 0x1F; } // USB_REQUEST_RECIPIENT_*

    friend bool operator==(const SetupPacket&, const SetupPacket&) = default;
};

// "A1 02 0100 1000 0010": the five fields in hex, as a bus analyser prints them.
inline std::string Describe(const SetupPacket& setup) {
    char text[32];
    std::snprintf(text, sizeof(text), "%02X %02X %04X %04X %04X", setup.requestType, setup.request,
                  setup.value, setup.index, setup.length);
    return text;
}

// How the device answered a control request: a stall, or success with the data of an IN
// request (the device sends at most wLength bytes of it; a shorter answer is a short packet).
struct ControlResult {
    bool stall = false;
    Bytes data{};

    static ControlResult Stall() { return {true, {}}; }
    static ControlResult Ok(Bytes data = {}) { return {false, std::move(data)}; }
};

// One control transfer as it went over the wire.
struct ControlRecord {
    SetupPacket setup{};
    Bytes out{}; // the host's data stage of an OUT request
    bool stall = false;
    bool injected = false; // a stall the test injected at the controller, not the device's answer
    Bytes in{};            // the device's data stage of an IN request, at most wLength bytes
    VirtualTime time = 0;
};

} // namespace sim::usb
