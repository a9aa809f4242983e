// Test helper: reads an audio function's streaming side out of a parsed configuration, the way a
// host would see it (interfaces, directions, endpoints, formats), for comparison with facts.
#pragma once

#include "sim/usb/descriptor_walk.h"

#include <usb.h>

#include <string>
#include <vector>

namespace testusb {

// One non-zero alternate setting of a streaming interface; a field left at zero means that part
// was not found in the descriptors.
struct AltSummary {
    int alternate = 0;
    int channels = 0;
    int subslotBytes = 0;
    int bits = 0;
    uint32_t formats = 0;          // UAC1 wFormatTag, UAC2 bmFormats
    std::vector<uint32_t> rates{}; // UAC1 discrete rates, or {lower, upper} when continuous
    bool continuous = false;
    uint8_t dataEndpoint = 0;
    uint8_t dataAttributes = 0;
    uint16_t maxPacketSize = 0;
    uint8_t interval = 0;
    uint8_t synchAddress = 0; // UAC1 data endpoint's bSynchAddress
    uint8_t feedbackEndpoint = 0;
    bool hasEndpointGeneral = false;
};

// capture is taken from the direction of the data endpoint of the first non-zero alternate seen
// for the interface.
struct StreamSummary {
    int interface = 0;
    bool capture = false;
    std::vector<AltSummary> alternates{}; // alternate 1 and up
};

struct AudioSummary {
    int uacVersion = 0;
    int controlInterface = -1;
    std::vector<sim::usb::DescriptorRef>
        entities{}; // class-specific AC descriptors after the header
    std::vector<StreamSummary> streams{};
};

// Walks the interfaces in parse order: the first audio control interface fixes the UAC version,
// and the streaming interfaces are read with that version's layout, any value other than 2 meaning
// the UAC1 layout.
inline AudioSummary Summarize(const sim::usb::ConfigurationInfo& info) {
    using namespace sim::usb;
    AudioSummary s;
    for (const InterfaceInfo& i : info.interfaces) {
        if (i.interfaceClass != USB_DEVICE_CLASS_AUDIO &&
            i.interfaceClass != USB_DEVICE_CLASS_VENDOR_SPECIFIC) {
            continue; // HID and DFU interfaces reuse the subclass numbers
        }
        // Only the first audio control interface is summarized; a later one is treated as neither
        // control nor streaming and skipped.
        if (i.interfaceSubClass == USB_AUDIO_SUBCLASS_AUDIOCONTROL && s.controlInterface < 0) {
            s.controlInterface = i.number;
            const DescriptorRef* header = i.FindExtra(USB_AUDIO_CS_INTERFACE, USB_AUDIO_AC_HEADER);
            if (header != nullptr) {
                // bcdADC is read at offset 3 of the header; anything other than 2.0 counts as
                // UAC1.
                s.uacVersion = header->U16(3) == USB_AUDIO_BCD_ADC_2_0 ? 2 : 1;
            }
            for (const DescriptorRef& d : i.extra) {
                if (d.Type() == USB_AUDIO_CS_INTERFACE && d.Subtype() != USB_AUDIO_AC_HEADER) {
                    s.entities.push_back(d);
                }
            }
            continue;
        }
        if (i.interfaceSubClass != USB_AUDIO_SUBCLASS_AUDIOSTREAMING) {
            continue;
        }
        // Alternates of one interface arrive one after another, so a new stream is opened only
        // when the interface number changes.
        if (s.streams.empty() || s.streams.back().interface != i.number) {
            s.streams.push_back(StreamSummary{.interface = i.number});
        }
        // Alternate 0 opens the stream entry but adds no alternate, so alternates hold 1 and up.
        if (i.alternate == 0) {
            continue;
        }
        AltSummary a;
        a.alternate = i.alternate;
        const DescriptorRef* general = i.FindExtra(USB_AUDIO_CS_INTERFACE, USB_AUDIO_AS_GENERAL);
        const DescriptorRef* format = i.FindExtra(USB_AUDIO_CS_INTERFACE, USB_AUDIO_AS_FORMAT_TYPE);
        if (s.uacVersion == 2) {
            if (general != nullptr) {
                // UAC2 layout: bmFormats is 4 bytes at offset 6 and bNrChannels at offset 10 of
                // AS_GENERAL; subslot size and bit resolution sit at offsets 4 and 5 of the format
                // descriptor.
                a.formats = general->U32(6);
                a.channels = general->U8(10);
            }
            if (format != nullptr) {
                a.subslotBytes = format->U8(4);
                a.bits = format->U8(5);
            }
        } else {
            if (general != nullptr) {
                a.formats = general->U16(5);
            }
            if (format != nullptr) {
                a.channels = format->U8(4);
                a.subslotBytes = format->U8(5);
                a.bits = format->U8(6);
                // bSamFreqType: 0 means a continuous range given as lower and upper rate,
                // otherwise that many discrete rates, each 3 bytes from offset 8.
                int n = format->U8(7);
                a.continuous = n == 0;
                for (int k = 0; k < (n == 0 ? 2 : n); ++k) {
                    a.rates.push_back(format->U24(8 + 3 * k));
                }
            }
        }
        for (const EndpointInfo& e : i.endpoints) {
            // Endpoints are told apart by usage bits; the first non-feedback endpoint is the data
            // endpoint and any later one is ignored.
            if ((e.attributes & USB_ENDPOINT_USAGE_MASK) == USB_ENDPOINT_USAGE_FEEDBACK) {
                a.feedbackEndpoint = e.address;
            } else if (a.dataEndpoint == 0) {
                a.dataEndpoint = e.address;
                a.dataAttributes = e.attributes;
                a.maxPacketSize = e.maxPacketSize;
                a.interval = e.interval;
                a.synchAddress = e.synchAddress;
                for (const DescriptorRef& d : e.extra) {
                    a.hasEndpointGeneral |=
                        d.Type() == USB_AUDIO_CS_ENDPOINT && d.Subtype() == USB_AUDIO_EP_GENERAL;
                }
            }
        }
        if (s.streams.back().alternates.empty()) {
            s.streams.back().capture = USB_ENDPOINT_DIRECTION_IN(a.dataEndpoint) != 0;
        }
        s.streams.back().alternates.push_back(a);
    }
    return s;
}

} // namespace testusb
