// USB 2.0 chapter 9 and USB Audio Class 1.0 / 2.0 constants and packed descriptor layouts, as the
// device puts them on the wire (little-endian, no padding).
#pragma once

#include "ntdef.h"

// ---------------------------------------------------------------------------------------------
// Standard requests and descriptor types (USB 2.0, 9.4)

#define USB_REQUEST_GET_STATUS 0x00
// Each code goes in the bRequest byte of the setup packet declared below. Values 0x02 and 0x04
// have no constant here.
#define USB_REQUEST_CLEAR_FEATURE 0x01
#define USB_REQUEST_SET_FEATURE 0x03
#define USB_REQUEST_SET_ADDRESS 0x05
#define USB_REQUEST_GET_DESCRIPTOR 0x06
#define USB_REQUEST_SET_DESCRIPTOR 0x07
#define USB_REQUEST_GET_CONFIGURATION 0x08
#define USB_REQUEST_SET_CONFIGURATION 0x09
#define USB_REQUEST_GET_INTERFACE 0x0A
#define USB_REQUEST_SET_INTERFACE 0x0B
#define USB_REQUEST_SYNC_FRAME 0x0C

// Each code fills bDescriptorType of the matching struct below and the high byte of a
// GET_DESCRIPTOR wValue. For example,
// USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(USB_STRING_DESCRIPTOR_TYPE, 2) gives 0x0302.
#define USB_DEVICE_DESCRIPTOR_TYPE 0x01
#define USB_CONFIGURATION_DESCRIPTOR_TYPE 0x02
#define USB_STRING_DESCRIPTOR_TYPE 0x03
#define USB_INTERFACE_DESCRIPTOR_TYPE 0x04
#define USB_ENDPOINT_DESCRIPTOR_TYPE 0x05
#define USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE 0x06
#define USB_OTHER_SPEED_CONFIGURATION_DESCRIPTOR_TYPE 0x07
#define USB_INTERFACE_POWER_DESCRIPTOR_TYPE 0x08
#define USB_OTG_DESCRIPTOR_TYPE 0x09
#define USB_DEBUG_DESCRIPTOR_TYPE 0x0A
#define USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE 0x0B

// wValue of GET_DESCRIPTOR: type in the high byte, index in the low byte.
#define USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(d, i) ((USHORT)((USHORT)(d) << 8 | (i)))

// bmRequestType fields
#define USB_REQUEST_DIRECTION_IN 0x80
// bmRequestType is the OR of one direction, one type and one recipient. A device-to-host class
// request to an interface is 0x80 | 0x20 | 0x01 = 0xA1. OUT is bit 7 clear, so it needs no
// constant.
#define USB_REQUEST_TYPE_STANDARD 0x00
#define USB_REQUEST_TYPE_CLASS 0x20
#define USB_REQUEST_TYPE_VENDOR 0x40
#define USB_REQUEST_RECIPIENT_DEVICE 0x00
#define USB_REQUEST_RECIPIENT_INTERFACE 0x01
#define USB_REQUEST_RECIPIENT_ENDPOINT 0x02
#define USB_REQUEST_RECIPIENT_OTHER 0x03

// Standard feature selectors
#define USB_FEATURE_ENDPOINT_STALL 0x00
// A selector goes in wValue of SET_FEATURE or CLEAR_FEATURE. ENDPOINT_STALL pairs with the
// endpoint recipient; remote wakeup and test mode pair with the device recipient.
#define USB_FEATURE_REMOTE_WAKEUP 0x01
#define USB_FEATURE_TEST_MODE 0x02

// Configuration bmAttributes (bit 7 must always be set)
#define USB_CONFIG_POWERED_MASK 0xC0
// The two power bits share the mask 0xC0, and bit 7 stays set even when self-powered. A
// self-powered configuration with remote wakeup has bmAttributes 0x80 | 0x40 | 0x20 = 0xE0.
#define USB_CONFIG_BUS_POWERED 0x80
#define USB_CONFIG_SELF_POWERED 0x40
#define USB_CONFIG_REMOTE_WAKEUP 0x20

// Endpoint address and bmAttributes
#define USB_ENDPOINT_DIRECTION_MASK 0x80
// bEndpointAddress keeps the number in bits 3..0 and the direction in bit 7. So 0x81 is IN
// endpoint 1 and 0x02 is OUT endpoint 2. DIRECTION_IN yields 0x80 rather than 1, so test it
// against zero, not against TRUE.
#define USB_ENDPOINT_ADDRESS_MASK 0x0F
#define USB_ENDPOINT_DIRECTION_OUT(addr) (!((addr)&USB_ENDPOINT_DIRECTION_MASK))
#define USB_ENDPOINT_DIRECTION_IN(addr) ((addr)&USB_ENDPOINT_DIRECTION_MASK)

// Bits 1..0 of endpoint bmAttributes give the transfer type.
#define USB_ENDPOINT_TYPE_MASK 0x03
#define USB_ENDPOINT_TYPE_CONTROL 0x00
#define USB_ENDPOINT_TYPE_ISOCHRONOUS 0x01
#define USB_ENDPOINT_TYPE_BULK 0x02
#define USB_ENDPOINT_TYPE_INTERRUPT 0x03

// Bits 3..2 give the synchronisation type. It is read only for isochronous endpoints.
#define USB_ENDPOINT_SYNCHRONIZATION_MASK 0x0C
#define USB_ENDPOINT_SYNCHRONIZATION_NONE 0x00
#define USB_ENDPOINT_SYNCHRONIZATION_ASYNCHRONOUS 0x04
#define USB_ENDPOINT_SYNCHRONIZATION_ADAPTIVE 0x08
#define USB_ENDPOINT_SYNCHRONIZATION_SYNCHRONOUS 0x0C

// Bits 5..4 give the usage. For example, 0x05 is an isochronous (0x01), asynchronous (0x04) data
// endpoint, and 0x11 is an isochronous feedback endpoint with no synchronisation.
#define USB_ENDPOINT_USAGE_MASK 0x30
#define USB_ENDPOINT_USAGE_DATA 0x00
#define USB_ENDPOINT_USAGE_FEEDBACK 0x10
#define USB_ENDPOINT_USAGE_IMPLICIT_FEEDBACK 0x20

// wMaxPacketSize: bits 10..0 the size, bits 12..11 the additional transactions per microframe
// of a high-bandwidth high-speed endpoint.
#define USB_ENDPOINT_MAX_PACKET_SIZE_MASK 0x07FF
// Mask first, then shift. For 0x1400, the size is 0x1400 & 0x07FF = 1024 and the extra count is
// (0x1400 & 0x1800) >> 11 = 2. That gives three transactions of up to 1024 bytes per microframe.
#define USB_ENDPOINT_ADDITIONAL_TRANSACTIONS_SHIFT 11
#define USB_ENDPOINT_ADDITIONAL_TRANSACTIONS_MASK 0x1800

// Class codes (device, interface or function)
#define USB_DEVICE_CLASS_RESERVED 0x00
// These codes fill bDeviceClass, bInterfaceClass or bFunctionClass. An audio function names class
// 0x01 at the interface or association level.
#define USB_DEVICE_CLASS_AUDIO 0x01
#define USB_DEVICE_CLASS_COMMUNICATIONS 0x02
#define USB_DEVICE_CLASS_HUMAN_INTERFACE 0x03
#define USB_DEVICE_CLASS_STORAGE 0x08
#define USB_DEVICE_CLASS_HUB 0x09
#define USB_DEVICE_CLASS_APPLICATION_SPECIFIC 0xFE
#define USB_DEVICE_CLASS_MISCELLANEOUS 0xEF
#define USB_DEVICE_CLASS_VENDOR_SPECIFIC 0xFF

// Device class triple announcing interface association descriptors
#define USB_MISC_SUBCLASS_COMMON 0x02
// A device descriptor with class 0xEF, subclass 0x02 and protocol 0x01 tells the host the
// configuration contains interface association descriptors.
#define USB_MISC_PROTOCOL_IAD 0x01

// String descriptor 0 lists supported language IDs instead of text. Other string indexes are then
// requested with one of those IDs in wIndex.
#define USB_LANGUAGE_ID_ENGLISH_US 0x0409

#pragma pack(push, 1)

// Every descriptor starts with these two bytes. A configuration blob is therefore walked by
// advancing bLength bytes at a time and switching on bDescriptorType. A bLength of 0 would never
// advance that walk.
typedef struct _USB_COMMON_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
} USB_COMMON_DESCRIPTOR, *PUSB_COMMON_DESCRIPTOR;

// The i-fields are string descriptor indexes, with 0 meaning no string. bMaxPacketSize0 sizes
// endpoint 0, and bcdUSB is BCD, so USB 2.0 is 0x0200.
typedef struct _USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
} USB_DEVICE_DESCRIPTOR, *PUSB_DEVICE_DESCRIPTOR;

// Carries the device-descriptor fields the device would report at its other speed. It has no IDs
// or string indexes, so it is 10 bytes rather than 18.
typedef struct _USB_DEVICE_QUALIFIER_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    UCHAR bNumConfigurations;
    UCHAR bReserved;
} USB_DEVICE_QUALIFIER_DESCRIPTOR, *PUSB_DEVICE_QUALIFIER_DESCRIPTOR;

// wTotalLength covers this header plus every descriptor that follows in the configuration. A host
// reads 9 bytes first, then asks again with wLength set to wTotalLength. MaxPower 250 means 500
// mA.
typedef struct _USB_CONFIGURATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT wTotalLength;
    UCHAR bNumInterfaces;
    UCHAR bConfigurationValue;
    UCHAR iConfiguration;
    UCHAR bmAttributes;
    UCHAR MaxPower; // 2 mA units
} USB_CONFIGURATION_DESCRIPTOR, *PUSB_CONFIGURATION_DESCRIPTOR;

// Groups interfaces bFirstInterface through bFirstInterface + bInterfaceCount - 1. With first 0
// and count 3, the function owns interfaces 0, 1 and 2.
typedef struct _USB_INTERFACE_ASSOCIATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bFirstInterface;
    UCHAR bInterfaceCount;
    UCHAR bFunctionClass;
    UCHAR bFunctionSubClass;
    UCHAR bFunctionProtocol;
    UCHAR iFunction;
} USB_INTERFACE_ASSOCIATION_DESCRIPTOR, *PUSB_INTERFACE_ASSOCIATION_DESCRIPTOR;

// One descriptor appears per alternate setting, so a bInterfaceNumber can repeat with different
// bAlternateSetting values. bNumEndpoints counts the endpoint descriptors that follow, not
// endpoint 0.
typedef struct _USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
} USB_INTERFACE_DESCRIPTOR, *PUSB_INTERFACE_DESCRIPTOR;

// For high-speed isochronous endpoints the service period is 2^(bInterval - 1) microframes. So 1
// means every microframe and 4 means every eighth microframe (1 ms).
typedef struct _USB_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    USHORT wMaxPacketSize;
    UCHAR bInterval;
} USB_ENDPOINT_DESCRIPTOR, *PUSB_ENDPOINT_DESCRIPTOR;

// bString holds (bLength - 2) / 2 UTF-16LE code units, not NUL-terminated.
typedef struct _USB_STRING_DESCRIPTOR {
    // A string of n code units takes 2 + 2n bytes, so "Hi" has bLength 6. sizeof gives 4, which is
    // the header plus one unit.
    UCHAR bLength;
    UCHAR bDescriptorType;
    WCHAR bString[1];
} USB_STRING_DESCRIPTOR, *PUSB_STRING_DESCRIPTOR;

// The eight bytes of a control transfer's setup stage.
typedef struct _USB_DEFAULT_PIPE_SETUP_PACKET {
    // wValue and wIndex take their meaning from bRequest, and wLength caps the data stage. Reading
    // a configuration header is bmRequestType 0x80, bRequest 0x06, wValue 0x0200, wIndex 0,
    // wLength 9.
    UCHAR bmRequestType;
    UCHAR bRequest;
    USHORT wValue;
    USHORT wIndex;
    USHORT wLength;
} USB_DEFAULT_PIPE_SETUP_PACKET, *PUSB_DEFAULT_PIPE_SETUP_PACKET;

#pragma pack(pop)

// The asserts pin each packed layout to its wire size. Adding a field or losing pack(1) stops the
// build.
static_assert(sizeof(USB_COMMON_DESCRIPTOR) == 2);
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
static_assert(sizeof(USB_DEVICE_QUALIFIER_DESCRIPTOR) == 10);
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
static_assert(sizeof(USB_INTERFACE_ASSOCIATION_DESCRIPTOR) == 8);
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);
static_assert(sizeof(USB_STRING_DESCRIPTOR) == 4);
static_assert(sizeof(USB_DEFAULT_PIPE_SETUP_PACKET) == 8);

// ---------------------------------------------------------------------------------------------
// USB Audio Class 1.0 and 2.0

#define USB_AUDIO_SUBCLASS_UNDEFINED 0x00
// These go in bInterfaceSubClass (or bFunctionSubClass) under class USB_DEVICE_CLASS_AUDIO.
#define USB_AUDIO_SUBCLASS_AUDIOCONTROL 0x01
#define USB_AUDIO_SUBCLASS_AUDIOSTREAMING 0x02
#define USB_AUDIO_SUBCLASS_MIDISTREAMING 0x03

// bInterfaceProtocol / bFunctionProtocol
#define USB_AUDIO_PROTOCOL_UNDEFINED 0x00 // every UAC1 interface
// The protocol byte decides whether the AUDIO1 or AUDIO2 layouts below apply to an interface's
// class-specific descriptors.
#define USB_AUDIO_PROTOCOL_IP_VERSION_02_00 0x20

// Values of bcdADC in the AudioControl header, in BCD.
#define USB_AUDIO_BCD_ADC_1_0 0x0100
#define USB_AUDIO_BCD_ADC_2_0 0x0200

// Class-specific descriptor types
#define USB_AUDIO_CS_UNDEFINED 0x20
// Class-specific descriptors use these in bDescriptorType and then carry a bDescriptorSubtype. A
// subtype is only unique within its interface subclass: 0x01 is the AC header in a control
// interface but AS general in a streaming interface.
#define USB_AUDIO_CS_DEVICE 0x21
#define USB_AUDIO_CS_CONFIGURATION 0x22
#define USB_AUDIO_CS_STRING 0x23
#define USB_AUDIO_CS_INTERFACE 0x24
#define USB_AUDIO_CS_ENDPOINT 0x25

// AudioControl interface descriptor subtypes; both versions agree up to the feature unit.
#define USB_AUDIO_AC_HEADER 0x01
#define USB_AUDIO_AC_INPUT_TERMINAL 0x02
#define USB_AUDIO_AC_OUTPUT_TERMINAL 0x03
#define USB_AUDIO_AC_MIXER_UNIT 0x04
#define USB_AUDIO_AC_SELECTOR_UNIT 0x05
#define USB_AUDIO_AC_FEATURE_UNIT 0x06
// From 0x07 the versions diverge. 0x07 is a processing unit in UAC1 but an effect unit in UAC2,
// and 0x08 is extension versus processing. Decide the version before comparing subtypes.
#define USB_AUDIO1_AC_PROCESSING_UNIT 0x07
#define USB_AUDIO1_AC_EXTENSION_UNIT 0x08
#define USB_AUDIO2_AC_EFFECT_UNIT 0x07
#define USB_AUDIO2_AC_PROCESSING_UNIT 0x08
#define USB_AUDIO2_AC_EXTENSION_UNIT 0x09
// Clock entities exist only in UAC2. Terminals and AS interfaces reach them through bCSourceID.
#define USB_AUDIO2_AC_CLOCK_SOURCE 0x0A
#define USB_AUDIO2_AC_CLOCK_SELECTOR 0x0B
#define USB_AUDIO2_AC_CLOCK_MULTIPLIER 0x0C
#define USB_AUDIO2_AC_SAMPLE_RATE_CONVERTER 0x0D

// AudioStreaming interface descriptor subtypes
#define USB_AUDIO_AS_GENERAL 0x01
#define USB_AUDIO_AS_FORMAT_TYPE 0x02
// Subtype 0x03 of a streaming interface is format-specific in UAC1 but an encoder in UAC2.
#define USB_AUDIO1_AS_FORMAT_SPECIFIC 0x03
#define USB_AUDIO2_AS_ENCODER 0x03
#define USB_AUDIO2_AS_DECODER 0x04

// Class-specific endpoint descriptor subtype
#define USB_AUDIO_EP_GENERAL 0x01

// Format types
#define USB_AUDIO_FORMAT_TYPE_I 0x01
#define USB_AUDIO_FORMAT_TYPE_II 0x02
#define USB_AUDIO_FORMAT_TYPE_III 0x03

// UAC1 wFormatTag values of type I formats
#define USB_AUDIO1_FORMAT_PCM 0x0001
// UAC1 gives one enumerated wFormatTag per AS interface.
#define USB_AUDIO1_FORMAT_PCM8 0x0002
#define USB_AUDIO1_FORMAT_IEEE_FLOAT 0x0003
#define USB_AUDIO1_FORMAT_ALAW 0x0004
#define USB_AUDIO1_FORMAT_MULAW 0x0005

// UAC2 bmFormats bits of type I formats
#define USB_AUDIO2_FORMAT_PCM 0x00000001
// UAC2 bmFormats is a bitmap, so one interface can set several bits. PCM is value 1 in UAC1 but
// bit 0 here.
#define USB_AUDIO2_FORMAT_PCM8 0x00000002
#define USB_AUDIO2_FORMAT_IEEE_FLOAT 0x00000004
#define USB_AUDIO2_FORMAT_ALAW 0x00000008
#define USB_AUDIO2_FORMAT_MULAW 0x00000010
#define USB_AUDIO2_FORMAT_TYPE_I_RAW_DATA 0x80000000

// Terminal types
#define USB_AUDIO_TERMINAL_USB_UNDEFINED 0x0100
// The high byte gives the category (0x01 USB, 0x02 input, 0x03 output, 0x04 bidirectional, 0x06
// external) and the low byte the kind. The USB streaming terminal is the one an AS interface names
// in bTerminalLink.
#define USB_AUDIO_TERMINAL_USB_STREAMING 0x0101
#define USB_AUDIO_TERMINAL_USB_VENDOR 0x01FF
#define USB_AUDIO_TERMINAL_INPUT_UNDEFINED 0x0200
#define USB_AUDIO_TERMINAL_MICROPHONE 0x0201
#define USB_AUDIO_TERMINAL_OUTPUT_UNDEFINED 0x0300
#define USB_AUDIO_TERMINAL_SPEAKER 0x0301
#define USB_AUDIO_TERMINAL_HEADPHONES 0x0302
#define USB_AUDIO_TERMINAL_HEADSET 0x0402
#define USB_AUDIO_TERMINAL_EXTERNAL_UNDEFINED 0x0600
#define USB_AUDIO_TERMINAL_ANALOG_CONNECTOR 0x0601
#define USB_AUDIO_TERMINAL_DIGITAL_AUDIO_INTERFACE 0x0602
#define USB_AUDIO_TERMINAL_LINE_CONNECTOR 0x0603
#define USB_AUDIO_TERMINAL_SPDIF_INTERFACE 0x0605

// UAC2 function categories (AC header bCategory)
#define USB_AUDIO2_CATEGORY_DESKTOP_SPEAKER 0x01
// bCategory exists only in the UAC2 AC header.
#define USB_AUDIO2_CATEGORY_HEADSET 0x04
#define USB_AUDIO2_CATEGORY_CONVERTER 0x06
#define USB_AUDIO2_CATEGORY_IO_BOX 0x08
#define USB_AUDIO2_CATEGORY_PRO_AUDIO 0x0A
#define USB_AUDIO2_CATEGORY_OTHER 0xFF

// Class request codes. UAC1 gets are the set code with bit 7 set.
#define USB_AUDIO1_SET_CUR 0x01
// For example, SET_CUR 0x01 becomes GET_CUR 0x01 | 0x80 = 0x81. The direction also appears in
// bmRequestType.
#define USB_AUDIO1_SET_MIN 0x02
#define USB_AUDIO1_SET_MAX 0x03
#define USB_AUDIO1_SET_RES 0x04
#define USB_AUDIO1_GET_CUR 0x81
#define USB_AUDIO1_GET_MIN 0x82
#define USB_AUDIO1_GET_MAX 0x83
#define USB_AUDIO1_GET_RES 0x84
#define USB_AUDIO1_GET_STAT 0xFF
// UAC2 uses one code per attribute, and direction comes only from bmRequestType bit 7. A get of
// CUR on an interface entity is bmRequestType 0xA1 with bRequest 0x01.
#define USB_AUDIO2_CUR 0x01
#define USB_AUDIO2_RANGE 0x02
#define USB_AUDIO2_MEM 0x03

// Control selectors
#define USB_AUDIO2_CS_SAM_FREQ_CONTROL 0x01
// A selector goes in the high byte of wValue, and the entity ID goes in the high byte of wIndex
// above the interface number. Reading the rate of clock 5 on interface 0 is 0xA1, 0x01, wValue
// 0x0100, wIndex 0x0500, wLength 4.
#define USB_AUDIO2_CS_CLOCK_VALID_CONTROL 0x02
#define USB_AUDIO2_CX_CLOCK_SELECTOR_CONTROL 0x01
#define USB_AUDIO2_CM_NUMERATOR_CONTROL 0x01
#define USB_AUDIO2_CM_DENOMINATOR_CONTROL 0x02
#define USB_AUDIO2_TE_COPY_PROTECT_CONTROL 0x01
#define USB_AUDIO2_TE_CONNECTOR_CONTROL 0x02
#define USB_AUDIO2_TE_OVERLOAD_CONTROL 0x03
#define USB_AUDIO2_AS_ACT_ALT_SETTING_CONTROL 0x01
#define USB_AUDIO2_AS_VAL_ALT_SETTINGS_CONTROL 0x02
#define USB_AUDIO2_AS_AUDIO_DATA_FORMAT_CONTROL 0x03
// UAC1 endpoint controls go to the endpoint recipient, with wIndex set to the endpoint address.
// Setting 48000 Hz on endpoint 0x01 is 0x22, 0x01, wValue 0x0100, wIndex 0x0001, wLength 3, with
// data bytes 80 BB 00.
#define USB_AUDIO1_EP_SAMPLING_FREQ_CONTROL 0x01
#define USB_AUDIO1_EP_PITCH_CONTROL 0x02
#define USB_AUDIO2_EP_PITCH_CONTROL 0x01
#define USB_AUDIO2_EP_DATA_OVERRUN_CONTROL 0x02
#define USB_AUDIO2_EP_DATA_UNDERRUN_CONTROL 0x03

#define USB_AUDIO_FU_MUTE_CONTROL 0x01
// Selectors 1 to 10 mean the same in both versions; the low byte of wValue picks the channel, 0
// being the master. Selectors from 0x0B on are UAC2 only.
#define USB_AUDIO_FU_VOLUME_CONTROL 0x02
#define USB_AUDIO_FU_BASS_CONTROL 0x03
#define USB_AUDIO_FU_MID_CONTROL 0x04
#define USB_AUDIO_FU_TREBLE_CONTROL 0x05
#define USB_AUDIO_FU_GRAPHIC_EQUALIZER_CONTROL 0x06
#define USB_AUDIO_FU_AUTOMATIC_GAIN_CONTROL 0x07
#define USB_AUDIO_FU_DELAY_CONTROL 0x08
#define USB_AUDIO_FU_BASS_BOOST_CONTROL 0x09
#define USB_AUDIO_FU_LOUDNESS_CONTROL 0x0A
#define USB_AUDIO2_FU_INPUT_GAIN_CONTROL 0x0B
#define USB_AUDIO2_FU_INPUT_GAIN_PAD_CONTROL 0x0C
#define USB_AUDIO2_FU_PHASE_INVERTER_CONTROL 0x0D
#define USB_AUDIO2_FU_UNDERFLOW_CONTROL 0x0E
#define USB_AUDIO2_FU_OVERFLOW_CONTROL 0x0F

// Feature unit bmaControls. UAC1: one bit per control, selector s at bit s - 1. UAC2: two bits
// per control, selector s at bits 2(s-1)+1..2(s-1), each pair an access value below.
#define USB_AUDIO1_FU_CONTROL_BIT(selector) (1u << ((selector)-1))
// The selector must be at least 1, and in UAC2 at most 16 for the pair to fit in a ULONG. UAC1
// volume is bit 1 = 0x2, and selector 9 needs bit 8, so bControlSize 2. In UAC2, programmable mute
// and volume give 0x3 | 0xC = 0xF.
#define USB_AUDIO2_FU_CONTROL_BITS(selector, access) ((ULONG)(access) << (2 * ((selector)-1)))

// UAC2 two-bit control access values
#define USB_AUDIO2_CONTROL_NONE 0x0
// Access value 0x2 has no name here. The 2-bit value is shifted into place by the macros around
// these constants.
#define USB_AUDIO2_CONTROL_READ_ONLY 0x1
#define USB_AUDIO2_CONTROL_PROGRAMMABLE 0x3

// UAC2 clock source bmAttributes (bits 1..0 type, bit 2 synchronised to SOF)
#define USB_AUDIO2_CLOCK_EXTERNAL 0x00
// Bits 1..0 hold exactly one of these four types, and the SOF bit is ORed on top. A programmable
// clock synchronised to SOF is 0x03 | 0x04 = 0x07.
#define USB_AUDIO2_CLOCK_INTERNAL_FIXED 0x01
#define USB_AUDIO2_CLOCK_INTERNAL_VARIABLE 0x02
#define USB_AUDIO2_CLOCK_INTERNAL_PROGRAMMABLE 0x03
#define USB_AUDIO2_CLOCK_SYNCHRONIZED_TO_SOF 0x04

// UAC2 clock source bmControls: frequency at bits 1..0, validity at bits 3..2
#define USB_AUDIO2_CLOCK_FREQUENCY_CONTROL(access) ((UCHAR)(access))
// Access values above 3 would spill into the neighbouring field. A programmable frequency with
// read-only validity is 0x03 | (0x01 << 2) = 0x07.
#define USB_AUDIO2_CLOCK_VALIDITY_CONTROL(access) ((UCHAR)((access) << 2))

// Class-specific isochronous endpoint bmAttributes
#define USB_AUDIO1_EP_SAMPLING_FREQUENCY 0x01
// A UAC1 endpoint that sets bit 0 here accepts USB_AUDIO1_EP_SAMPLING_FREQ_CONTROL; bit 1 does the
// same for pitch.
#define USB_AUDIO1_EP_PITCH 0x02
#define USB_AUDIO_EP_MAX_PACKETS_ONLY 0x80

#pragma pack(push, 1)

// Common head of every class-specific interface or endpoint descriptor.
typedef struct _USB_AUDIO_COMMON_DESCRIPTOR {
    // After matching CS_INTERFACE or CS_ENDPOINT, read bDescriptorSubtype through this head. Check
    // bLength against the chosen layout before casting to it.
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
} USB_AUDIO_COMMON_DESCRIPTOR, *PUSB_AUDIO_COMMON_DESCRIPTOR;

// Descriptors with variable-length arrays declare one element; bLength gives the real size and
// the fields after an array sit at offsets that depend on its length.

typedef struct _USB_AUDIO1_AC_HEADER_DESCRIPTOR {
    // baInterfaceNr lists the bInCollection streaming or MIDI interface numbers. Two interfaces
    // give bLength 10, and sizeof's 9 already counts one entry.
    UCHAR bLength; // 8 + bInCollection
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    USHORT bcdADC;
    USHORT wTotalLength; // header and every unit and terminal descriptor
    UCHAR bInCollection;
    UCHAR baInterfaceNr[1];
} USB_AUDIO1_AC_HEADER_DESCRIPTOR, *PUSB_AUDIO1_AC_HEADER_DESCRIPTOR;

// There is no interface list here; the interface association descriptor's range names the
// function's interfaces. wTotalLength sits at offset 5, one byte later than in UAC1.
typedef struct _USB_AUDIO2_AC_HEADER_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    USHORT bcdADC;
    UCHAR bCategory;
    USHORT wTotalLength;
    UCHAR bmControls;
} USB_AUDIO2_AC_HEADER_DESCRIPTOR, *PUSB_AUDIO2_AC_HEADER_DESCRIPTOR;

// bNrChannels counts the logical channels, and wChannelConfig marks which of them have spatial
// positions.
typedef struct _USB_AUDIO1_INPUT_TERMINAL_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bTerminalID;
    USHORT wTerminalType;
    UCHAR bAssocTerminal;
    UCHAR bNrChannels;
    USHORT wChannelConfig;
    UCHAR iChannelNames;
    UCHAR iTerminal;
} USB_AUDIO1_INPUT_TERMINAL_DESCRIPTOR, *PUSB_AUDIO1_INPUT_TERMINAL_DESCRIPTOR;

// Relative to UAC1, this adds a clock source ID, widens channel config to 32 bits at offset 9, and
// adds a 16-bit bmControls at offset 14. The offset-9 field is not 4-byte aligned for a ULONG
// pointer. The bmControls pairs follow the TE selectors: copy protect at bits 1..0, connector at
// 3..2, overload at 5..4.
typedef struct _USB_AUDIO2_INPUT_TERMINAL_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bTerminalID;
    USHORT wTerminalType;
    UCHAR bAssocTerminal;
    UCHAR bCSourceID;
    UCHAR bNrChannels;
    ULONG bmChannelConfig;
    UCHAR iChannelNames;
    USHORT bmControls;
    UCHAR iTerminal;
} USB_AUDIO2_INPUT_TERMINAL_DESCRIPTOR, *PUSB_AUDIO2_INPUT_TERMINAL_DESCRIPTOR;

// bSourceID names the unit or terminal feeding this output. Following bSourceID links backwards
// from outputs walks the audio graph.
typedef struct _USB_AUDIO1_OUTPUT_TERMINAL_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bTerminalID;
    USHORT wTerminalType;
    UCHAR bAssocTerminal;
    UCHAR bSourceID;
    UCHAR iTerminal;
} USB_AUDIO1_OUTPUT_TERMINAL_DESCRIPTOR, *PUSB_AUDIO1_OUTPUT_TERMINAL_DESCRIPTOR;

// Same as the UAC1 layout plus bCSourceID, with iTerminal moved after a 16-bit bmControls.
typedef struct _USB_AUDIO2_OUTPUT_TERMINAL_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bTerminalID;
    USHORT wTerminalType;
    UCHAR bAssocTerminal;
    UCHAR bSourceID;
    UCHAR bCSourceID;
    USHORT bmControls;
    UCHAR iTerminal;
} USB_AUDIO2_OUTPUT_TERMINAL_DESCRIPTOR, *PUSB_AUDIO2_OUTPUT_TERMINAL_DESCRIPTOR;

// Followed by (channels + 1) x bControlSize bytes of bmaControls, master first, then iFeature.
typedef struct _USB_AUDIO1_FEATURE_UNIT_DESCRIPTOR {
    UCHAR bLength; // 7 + (channels + 1) x bControlSize
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    // The channel count is (bLength - 7) / bControlSize - 1. Stereo with bControlSize 1 has
    // bLength 10, giving (10 - 7) / 1 - 1 = 2. With bControlSize 2, each entry is little-endian. A
    // bControlSize of 0 leaves that division undefined.
    UCHAR bUnitID;
    UCHAR bSourceID;
    UCHAR bControlSize;
    UCHAR bmaControls[1];
} USB_AUDIO1_FEATURE_UNIT_DESCRIPTOR, *PUSB_AUDIO1_FEATURE_UNIT_DESCRIPTOR;

typedef struct _USB_AUDIO2_FEATURE_UNIT_DESCRIPTOR {
    UCHAR bLength; // 6 + (channels + 1) x 4
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    // The channel count is (bLength - 6) / 4 - 1. Stereo has bLength 18, and iFeature sits at
    // offset 5 + 4 × 3 = 17.
    UCHAR bUnitID;
    UCHAR bSourceID;
    ULONG bmaControls[1]; // master first, then one per channel; then iFeature
} USB_AUDIO2_FEATURE_UNIT_DESCRIPTOR, *PUSB_AUDIO2_FEATURE_UNIT_DESCRIPTOR;

// Mixer: baSourceID[bNrInPins], then bNrChannels, the channel cluster, bmControls and iMixer.
typedef struct _USB_AUDIO_MIXER_UNIT_DESCRIPTOR {
    UCHAR bLength; // UAC1 10 + p + n, UAC2 13 + p + n (n bitmap bytes)
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bUnitID;
    // bNrChannels follows the p source IDs, at offset 5 + p. With two inputs it is at offset 7.
    UCHAR bNrInPins;
    UCHAR baSourceID[1];
} USB_AUDIO_MIXER_UNIT_DESCRIPTOR, *PUSB_AUDIO_MIXER_UNIT_DESCRIPTOR;

// Selector: baSourceID[bNrInPins], then (UAC2 only) bmControls, then iSelector.
typedef struct _USB_AUDIO_SELECTOR_UNIT_DESCRIPTOR {
    UCHAR bLength; // UAC1 6 + p, UAC2 7 + p
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bUnitID;
    // iSelector sits at offset 5 + p in UAC1. In UAC2 it is at 6 + p, after the one-byte
    // bmControls.
    UCHAR bNrInPins;
    UCHAR baSourceID[1];
} USB_AUDIO_SELECTOR_UNIT_DESCRIPTOR, *PUSB_AUDIO_SELECTOR_UNIT_DESCRIPTOR;

// Processing: baSourceID[bNrInPins], then the output cluster, the controls (UAC1 bControlSize
// and bmControls, UAC2 a 16-bit bmControls), iProcessing and process-specific bytes.
typedef struct _USB_AUDIO_PROCESSING_UNIT_DESCRIPTOR {
    UCHAR bLength; // UAC1 13 + p + n + x, UAC2 16 + p + x
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bUnitID;
    // wProcessType decides how the process-specific bytes at the end are read. bNrInPins is at
    // offset 6.
    USHORT wProcessType;
    UCHAR bNrInPins;
    UCHAR baSourceID[1];
} USB_AUDIO_PROCESSING_UNIT_DESCRIPTOR, *PUSB_AUDIO_PROCESSING_UNIT_DESCRIPTOR;

// bmAttributes takes the USB_AUDIO2_CLOCK_ type and SOF values. bmControls is built with the
// frequency and validity macros.
typedef struct _USB_AUDIO2_CLOCK_SOURCE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bClockID;
    UCHAR bmAttributes;
    UCHAR bmControls;
    UCHAR bAssocTerminal;
    UCHAR iClockSource;
} USB_AUDIO2_CLOCK_SOURCE_DESCRIPTOR, *PUSB_AUDIO2_CLOCK_SOURCE_DESCRIPTOR;

// baCSourceID[bNrInPins], then bmControls and iClockSelector.
typedef struct _USB_AUDIO2_CLOCK_SELECTOR_DESCRIPTOR {
    UCHAR bLength; // 7 + p
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bClockID;
    // The CUR value of USB_AUDIO2_CX_CLOCK_SELECTOR_CONTROL is a 1-based pin number into
    // baCSourceID.
    UCHAR bNrInPins;
    UCHAR baCSourceID[1];
} USB_AUDIO2_CLOCK_SELECTOR_DESCRIPTOR, *PUSB_AUDIO2_CLOCK_SELECTOR_DESCRIPTOR;

typedef struct _USB_AUDIO2_CLOCK_MULTIPLIER_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bClockID;
    // The output rate is the source rate times the NUMERATOR control over the DENOMINATOR control.
    // Those two controls take bits 1..0 and 3..2 of bmControls.
    UCHAR bCSourceID;
    UCHAR bmControls;
    UCHAR iClockMultiplier;
} USB_AUDIO2_CLOCK_MULTIPLIER_DESCRIPTOR, *PUSB_AUDIO2_CLOCK_MULTIPLIER_DESCRIPTOR;

typedef struct _USB_AUDIO1_AS_GENERAL_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    // bTerminalLink is the ID of the USB streaming terminal this interface feeds or is fed by.
    // wFormatTag sits at offset 5.
    UCHAR bTerminalLink;
    UCHAR bDelay; // frames
    USHORT wFormatTag;
} USB_AUDIO1_AS_GENERAL_DESCRIPTOR, *PUSB_AUDIO1_AS_GENERAL_DESCRIPTOR;

// In UAC2 the format bitmap and the channel cluster move here from the format descriptor.
// bmFormats sits at offset 6 and bmChannelConfig at offset 11.
typedef struct _USB_AUDIO2_AS_GENERAL_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bTerminalLink;
    UCHAR bmControls;
    UCHAR bFormatType;
    ULONG bmFormats;
    UCHAR bNrChannels;
    ULONG bmChannelConfig;
    UCHAR iChannelNames;
} USB_AUDIO2_AS_GENERAL_DESCRIPTOR, *PUSB_AUDIO2_AS_GENERAL_DESCRIPTOR;

// Rates are 3-byte little-endian: bSamFreqType 0 gives a continuous range {lower, upper},
// otherwise bSamFreqType discrete rates.
typedef struct _USB_AUDIO1_FORMAT_TYPE_I_DESCRIPTOR {
    UCHAR bLength; // 8 + 3 x (bSamFreqType, or 2 for a range)
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bFormatType;
    UCHAR bNrChannels;
    // A frame takes bNrChannels × bSubframeSize bytes, so stereo 24-bit in 3-byte slots is 6
    // bytes. bBitResolution may be smaller than bSubframeSize × 8.
    UCHAR bSubframeSize;
    UCHAR bBitResolution;
    // Rate k is tSamFreq[k][0] | [1] << 8 | [2] << 16, so 48000 is 80 BB 00. Two discrete rates
    // give bLength 14, the same as a range.
    UCHAR bSamFreqType;
    UCHAR tSamFreq[1][3];
} USB_AUDIO1_FORMAT_TYPE_I_DESCRIPTOR, *PUSB_AUDIO1_FORMAT_TYPE_I_DESCRIPTOR;

typedef struct _USB_AUDIO2_FORMAT_TYPE_I_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bFormatType;
    // Only the slot size and resolution live here. Channels come from the AS general descriptor,
    // and rates come from the clock source through SAM_FREQ_CONTROL RANGE.
    UCHAR bSubslotSize;
    UCHAR bBitResolution;
} USB_AUDIO2_FORMAT_TYPE_I_DESCRIPTOR, *PUSB_AUDIO2_FORMAT_TYPE_I_DESCRIPTOR;

// The standard endpoint descriptor as UAC1 extends it (9 bytes).
typedef struct _USB_AUDIO1_ENDPOINT_DESCRIPTOR {
    // bLength 9 tells this apart from the 7-byte standard form. Its first 7 bytes match
    // USB_ENDPOINT_DESCRIPTOR, so they can be read through that layout.
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    USHORT wMaxPacketSize;
    UCHAR bInterval;
    UCHAR bRefresh;      // feedback endpoints: 2^bRefresh ms between reports
    UCHAR bSynchAddress; // data endpoints: the address of their feedback endpoint, or 0
} USB_AUDIO1_ENDPOINT_DESCRIPTOR, *PUSB_AUDIO1_ENDPOINT_DESCRIPTOR;

typedef struct _USB_AUDIO1_ISO_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    // bmAttributes takes USB_AUDIO1_EP_ and MAX_PACKETS_ONLY bits. bLockDelayUnits says whether
    // wLockDelay counts milliseconds (1) or decoded PCM samples (2).
    UCHAR bmAttributes;
    UCHAR bLockDelayUnits;
    USHORT wLockDelay;
} USB_AUDIO1_ISO_ENDPOINT_DESCRIPTOR, *PUSB_AUDIO1_ISO_ENDPOINT_DESCRIPTOR;

typedef struct _USB_AUDIO2_ISO_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    // bmAttributes keeps only bit 7. Pitch, overrun and underrun move to bmControls as two-bit
    // pairs at bits 1..0, 3..2 and 5..4.
    UCHAR bmAttributes;
    UCHAR bmControls;
    UCHAR bLockDelayUnits;
    USHORT wLockDelay;
} USB_AUDIO2_ISO_ENDPOINT_DESCRIPTOR, *PUSB_AUDIO2_ISO_ENDPOINT_DESCRIPTOR;

#pragma pack(pop)

// sizeof includes one element of any trailing array, so the UAC1 header's 9 is 8 plus one
// interface number. Size real descriptors from bLength, not sizeof.
static_assert(sizeof(USB_AUDIO_COMMON_DESCRIPTOR) == 3);
static_assert(sizeof(USB_AUDIO1_AC_HEADER_DESCRIPTOR) == 9);
static_assert(sizeof(USB_AUDIO2_AC_HEADER_DESCRIPTOR) == 9);
static_assert(sizeof(USB_AUDIO1_INPUT_TERMINAL_DESCRIPTOR) == 12);
static_assert(sizeof(USB_AUDIO2_INPUT_TERMINAL_DESCRIPTOR) == 17);
static_assert(sizeof(USB_AUDIO1_OUTPUT_TERMINAL_DESCRIPTOR) == 9);
static_assert(sizeof(USB_AUDIO2_OUTPUT_TERMINAL_DESCRIPTOR) == 12);
static_assert(sizeof(USB_AUDIO1_FEATURE_UNIT_DESCRIPTOR) == 7);
static_assert(sizeof(USB_AUDIO2_FEATURE_UNIT_DESCRIPTOR) == 9);
static_assert(sizeof(USB_AUDIO_MIXER_UNIT_DESCRIPTOR) == 6);
static_assert(sizeof(USB_AUDIO_SELECTOR_UNIT_DESCRIPTOR) == 6);
static_assert(sizeof(USB_AUDIO_PROCESSING_UNIT_DESCRIPTOR) == 8);
static_assert(sizeof(USB_AUDIO2_CLOCK_SOURCE_DESCRIPTOR) == 8);
static_assert(sizeof(USB_AUDIO2_CLOCK_SELECTOR_DESCRIPTOR) == 6);
static_assert(sizeof(USB_AUDIO2_CLOCK_MULTIPLIER_DESCRIPTOR) == 7);
static_assert(sizeof(USB_AUDIO1_AS_GENERAL_DESCRIPTOR) == 7);
static_assert(sizeof(USB_AUDIO2_AS_GENERAL_DESCRIPTOR) == 16);
static_assert(sizeof(USB_AUDIO1_FORMAT_TYPE_I_DESCRIPTOR) == 11);
static_assert(sizeof(USB_AUDIO2_FORMAT_TYPE_I_DESCRIPTOR) == 6);
static_assert(sizeof(USB_AUDIO1_ENDPOINT_DESCRIPTOR) == 9);
static_assert(sizeof(USB_AUDIO1_ISO_ENDPOINT_DESCRIPTOR) == 7);
static_assert(sizeof(USB_AUDIO2_ISO_ENDPOINT_DESCRIPTOR) == 8);
