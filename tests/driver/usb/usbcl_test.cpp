// The USB device layer: request mapping, packet counts and captured-data compaction as tables,
// then initialisation, strings, configuration, control requests and transfers against virtual
// devices on the simulated bus.
#include "tests/driver/usb/usbclfixture.h"

#include <cstring>
#include <string>

namespace usbtest {
namespace {

using sim::usb::ConfigurationBuilder;
using sim::usb::Speed;

// One frame of virtual time: a millisecond in ticks, so each Sleep below counts frames.
constexpr sim::VirtualTime kFrame = sim::kTicksPerMillisecond;

// ---------------------------------------------------------------------------------------------
// Pure parts

TEST(UsbControlMapping, RequestTypeGivesTheUrbFunction) {
    // Each case pairs a bmRequestType with the expected status and, on success only, the URB
    // function it maps to.
    struct Case {
        UCHAR requestType;
        NTSTATUS status;
        USHORT function;
    };
    // bmRequestType follows the USB layout: bit 7 is direction, bits 5-6 the type (0 standard, 1
    // class, 2 vendor, 3 reserved) and bits 0-4 the recipient (0 device, 1 interface, 2 endpoint,
    // 3 other). So 0x5F is vendor with recipient 31 and is refused. 0xA1 is IN, class and
    // interface, which gives URB_FUNCTION_CLASS_INTERFACE.
    const Case cases[] = {
        {0x00, STATUS_INVALID_PARAMETER, 0}, // standard
        {0x80, STATUS_INVALID_PARAMETER, 0},
        {0x60, STATUS_INVALID_PARAMETER, 0}, // reserved type
        {0x24, STATUS_INVALID_PARAMETER, 0}, // recipient 4
        {0x5F, STATUS_INVALID_PARAMETER, 0},
        {0x20, STATUS_SUCCESS, URB_FUNCTION_CLASS_DEVICE},
        {0xA1, STATUS_SUCCESS, URB_FUNCTION_CLASS_INTERFACE},
        {0x22, STATUS_SUCCESS, URB_FUNCTION_CLASS_ENDPOINT},
        {0xA3, STATUS_SUCCESS, URB_FUNCTION_CLASS_OTHER},
        {0xC0, STATUS_SUCCESS, URB_FUNCTION_VENDOR_DEVICE},
        {0x41, STATUS_SUCCESS, URB_FUNCTION_VENDOR_INTERFACE},
        {0x42, STATUS_SUCCESS, URB_FUNCTION_VENDOR_ENDPOINT},
        {0x43, STATUS_SUCCESS, URB_FUNCTION_VENDOR_OTHER},
    };
    for (const Case& c : cases) {
        // The output is compared only when the call succeeds, so a refusal may leave it at any
        // value.
        USHORT function = 0;
        EXPECT_EQ(CUSBCL::ControlRequestFunction(c.requestType, &function), c.status)
            << std::hex << int(c.requestType);
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(function, c.function) << std::hex << int(c.requestType);
        }
    }
}

TEST(UsbIsochronousPackets, WholeFramesAtHighSpeed) {
    sim::Machine machine;
    sim::ThreadGuard guard(machine.Clock(), "test");
    struct Case {
        const char* what;
        ULONG length;
        USHORT maxPacket;
        UCHAR interval;
        BOOLEAN highSpeed;
        ULONG packets;
    };
    // At full speed the count is ceil(length / maxPacket), e.g. 1537 / 192 = 8.005, which rounds
    // up to 9. At high speed packets come in whole frames of 8 >> (interval - 1) per frame. With
    // interval 2 there are 4 per frame, so 10 needed packets round up to 12. From interval 4 on
    // there is one per frame, so the count is just the packets needed.
    const Case cases[] = {
        {"full speed, exact", 1536, 192, 1, FALSE, 8},
        {"full speed, remainder", 1537, 192, 1, FALSE, 9},
        {"nothing to move", 0, 192, 1, FALSE, 0},
        {"full speed ignores the interval", 600, 100, 4, FALSE, 6},
        {"4 per frame, 10 needed", 1000, 100, 2, TRUE, 12},
        {"8 per frame, 8 needed", 800, 100, 1, TRUE, 8},
        {"8 per frame, 9 needed", 900, 100, 1, TRUE, 16},
        {"2 per frame", 300, 100, 3, TRUE, 4},
        {"1 per frame", 300, 100, 4, TRUE, 3},
        {"slower than a frame", 300, 100, 6, TRUE, 3},
        {"interval 0 taken as 1", 300, 100, 0, TRUE, 8},
        {"huge length, no overflow", 0xFFFFFFFF, 0xFFFF, 1, FALSE, 65537},
        {"huge length with a remainder", 0xFFFFFFFF, 0x8000, 1, FALSE, 131072},
    };
    // The last two cases show the rounding cannot add before dividing. 0xFFFFFFFF / 0xFFFF is
    // exactly 65537, and 0xFFFFFFFF / 0x8000 is 131071 with a remainder, giving 131072; length +
    // maxPacket - 1 would wrap past ULONG.
    for (const Case& c : cases)
        EXPECT_EQ(CUSBCL::IsochronousPacketCount(c.length, c.maxPacket, c.interval, c.highSpeed),
                  c.packets)
            << c.what;
}

// One isochronous packet as {offset, length}; the compaction table also uses it for a run {from,
// length} of the source buffer.
struct Packet {
    ULONG offset;
    ULONG length;
};

// An isochronous IN URB as the stack returns it, over a buffer whose byte i is i.
struct ReceivedTransfer {
    // Raw bytes of the URB, sized by IsochronousUrbBytes for the packet count, so IsoPacket[i]
    // stays inside it for each packet given.
    std::vector<uint8_t> urb;
    // Filled with byte i at index i (mod 256), so any moved run can be recognised by its values.
    std::vector<uint8_t> buffer;

    ReceivedTransfer(std::vector<Packet> packets, ULONG bufferLength)
        : urb(IsochronousUrbBytes(ULONG(packets.size()))), buffer(bufferLength) {
        // The header length is the whole variable-size URB, packet array included.
        auto& iso = Urb()->UrbIsochronousTransfer;
        iso.Hdr.Length = USHORT(urb.size());
        iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        iso.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
        iso.NumberOfPackets = ULONG(packets.size());
        for (size_t i = 0; i < packets.size(); ++i) {
            iso.IsoPacket[i].Offset = packets[i].offset;
            iso.IsoPacket[i].Length = packets[i].length;
        }
        for (size_t i = 0; i < buffer.size(); ++i)
            buffer[i] = uint8_t(i);
    }
    // Reinterprets the byte vector; valid only while urb is not resized.
    PURB Urb() { return reinterpret_cast<PURB>(urb.data()); }
};

TEST(UsbIsochronousCompaction, ReceivedPacketsEndUpContiguous) {
    struct Case {
        const char* what;
        std::vector<Packet> packets;
        ULONG bufferLength;
        ULONG bytes;
        // Runs of the source buffer that make up the result, in order: {from, length}.
        std::vector<Packet> expected;
    };
    // Trace of the first case: packets at 0 (192 bytes), 192 (empty) and 384 (188 bytes) give 192
    // + 188 = 380 bytes. The result is source bytes 0-191 followed by 384-571. In the last case
    // the offset 600 lies past the 384-byte buffer, so that packet adds nothing.
    const Case cases[] = {
        {"a gap closes", {{0, 192}, {192, 0}, {384, 188}}, 576, 380, {{0, 192}, {384, 188}}},
        {"contiguous stays", {{0, 192}, {192, 192}, {384, 100}}, 576, 484, {{0, 484}}},
        {"nothing received", {{0, 0}, {192, 0}, {384, 0}}, 576, 0, {}},
        {"first packet empty", {{0, 0}, {192, 10}, {384, 20}}, 576, 30, {{192, 10}, {384, 20}}},
        // A length past the buffer's end is cut at the end, never read beyond it.
        {"length past the end", {{0, 100}, {192, 500}}, 384, 292, {{0, 100}, {192, 192}}},
        {"offset past the end", {{0, 100}, {600, 50}}, 384, 100, {{0, 100}}},
    };
    for (const Case& c : cases) {
        ReceivedTransfer t(c.packets, c.bufferLength);
        // Compaction rewrites the buffer in place, so the expected runs are cut from this copy of
        // the untouched bytes.
        const std::vector<uint8_t> original = t.buffer;
        EXPECT_EQ(CUSBCL::CompactIsochronousIn(t.Urb(), t.buffer.data(), c.bufferLength), c.bytes)
            << c.what;
        std::vector<uint8_t> expected;
        for (const Packet& run : c.expected)
            expected.insert(expected.end(), original.begin() + run.offset,
                            original.begin() + run.offset + run.length);
        // Only the first `bytes` bytes are checked; what lies past the compacted data is left
        // unspecified.
        EXPECT_EQ(std::vector<uint8_t>(t.buffer.begin(), t.buffer.begin() + expected.size()),
                  expected)
            << c.what;
    }
}

// ---------------------------------------------------------------------------------------------
// Initialisation

using UsbClInitialize = UsbClFixture;

TEST_F(UsbClInitialize, ReadsTheDescriptorsAndFillsTheIrpPool) {
    struct Case {
        const char* profile;
        BOOLEAN highSpeed;
        ULONG poolSize;
        size_t irps;
    };
    // Pool size 0 is expected to give a default pool of 10 IRPs; a nonzero size gives exactly that
    // many.
    for (const Case& c :
         {Case{"uac2-hs-duplex", TRUE, 0, 10}, Case{"uac1-fs-duplex", FALSE, 24, 24}}) {
        SCOPED_TRACE(c.profile);
        PlugProfile(c.profile);
        ASSERT_EQ(usb_->Initialize(pdo_, c.poolSize), STATUS_SUCCESS);
        EXPECT_EQ(usb_->IsHighSpeed(), c.highSpeed);
        const sim::usb::DeviceProfile& p = device_->Profile();
        // 18 is the fixed size of a USB device descriptor; the driver's copy must match the
        // device's bytes exactly.
        EXPECT_EQ(Bytes(reinterpret_cast<const uint8_t*>(&usb_->GetDeviceDescriptor()),
                        reinterpret_cast<const uint8_t*>(&usb_->GetDeviceDescriptor()) + 18),
                  p.descriptors.device);
        PUSB_CONFIGURATION_DESCRIPTOR config = usb_->GetConfigurationDescriptor();
        ASSERT_NE(config, nullptr);
        // The stored configuration descriptor spans wTotalLength bytes and must equal what the
        // device holds.
        EXPECT_EQ(Bytes(reinterpret_cast<PUCHAR>(config),
                        reinterpret_cast<PUCHAR>(config) + config->wTotalLength),
                  p.descriptors.configuration);
        EXPECT_EQ(km::Kernel::Get().Outstanding(km::Resource::Irp), c.irps);
        // Descriptor reads, in order: device, configuration head and whole, language table.
        std::vector<SeenUrb> seen = bus_->Seen();
        // The configuration descriptor is read twice: first its 9-byte head for wTotalLength, then
        // the whole. The string descriptor 0 is read as a 4-byte head, then at its own bLength.
        ASSERT_EQ(seen.size(), 5u);
        EXPECT_EQ(seen[0].descriptorType, USB_DEVICE_DESCRIPTOR_TYPE);
        EXPECT_EQ(seen[0].length, 18u);
        EXPECT_EQ(seen[1].length, 9u);
        EXPECT_EQ(seen[2].length, config->wTotalLength);
        EXPECT_EQ(seen[3].descriptorType, USB_STRING_DESCRIPTOR_TYPE);
        EXPECT_EQ(seen[3].length, 4u);
        EXPECT_EQ(seen[4].length, 4u); // bLength of a one-language table
        EXPECT_TRUE(usb_->IsLanguageSupported(USB_LANGUAGE_ID_ENGLISH_US));
        // Destroying the object must hand back every pooled IRP; the count of outstanding IRPs
        // drops to 0.
        usb_.reset();
        EXPECT_EQ(km::Kernel::Get().Outstanding(km::Resource::Irp), 0u);
    }
}

TEST_F(UsbClInitialize, RefusesDescriptorsOfTheWrongLength) {
    PlugProfile("uac2-hs-duplex");
    const Bytes config = device_->Profile().descriptors.configuration;
    Bytes grown = config;
    // Byte 2 is the low byte of wTotalLength, so the grown copy differs from the first read by one
    // byte of claimed length.
    grown[2] = uint8_t(grown[2] + 1); // the second read claims one byte more than the first
    struct Case {
        const char* what;
        UCHAR type;
        std::vector<std::optional<Bytes>> answers;
        NTSTATUS status;
    };
    // Each answer list is served in order to reads of that descriptor type at index 0;
    // std::nullopt makes the read stall, as the stall cases' statuses show. In the wTotalLength
    // case, bytes 2-3 give 4, which is less than the 9-byte head.
    const Case cases[] = {
        {"short device descriptor",
         USB_DEVICE_DESCRIPTOR_TYPE,
         {Bytes(12, 1)},
         STATUS_NOT_SUPPORTED},
        {"short configuration head",
         USB_CONFIGURATION_DESCRIPTOR_TYPE,
         {Bytes(config.begin(), config.begin() + 7)},
         STATUS_NOT_SUPPORTED},
        {"wTotalLength below the head",
         USB_CONFIGURATION_DESCRIPTOR_TYPE,
         {Bytes{9, 2, 4, 0, 1, 1, 0, 0x80, 50}},
         STATUS_NOT_SUPPORTED},
        {"configuration changes its length",
         USB_CONFIGURATION_DESCRIPTOR_TYPE,
         {config, grown},
         STATUS_NOT_SUPPORTED},
        {"short language table", USB_STRING_DESCRIPTOR_TYPE, {Bytes{2, 3}}, STATUS_NOT_SUPPORTED},
        {"language table stalls",
         USB_STRING_DESCRIPTOR_TYPE,
         {std::nullopt},
         sim::usb::NtStatusFromUsbd(USBD_STATUS_STALL_PID)},
        {"language table stalls the second time",
         USB_STRING_DESCRIPTOR_TYPE,
         {Bytes{4, 3, 9, 4}, std::nullopt},
         sim::usb::NtStatusFromUsbd(USBD_STATUS_STALL_PID)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh object for each case, so a partly initialised one from the case before cannot
        // carry over.
        usb_.emplace();
        bus_->Script(c.type, 0, c.answers);
        EXPECT_EQ(usb_->Initialize(pdo_, 0), c.status);
        // Clearing the script restores the device's own answers before the next case scripts a
        // different type.
        bus_->Script(c.type, 0, {});
    }
}

TEST_F(UsbClInitialize, FailsWhenTheDeviceStallsItsLanguageTable) {
    PlugProfile("uac2-hs-string0-stall");
    const NTSTATUS status = usb_->Initialize(pdo_, 0);
    EXPECT_FALSE(NT_SUCCESS(status));
    EXPECT_EQ(status, sim::usb::NtStatusFromUsbd(USBD_STATUS_STALL_PID));
}

TEST_F(UsbClInitialize, FailedAllocationsAnswerInsufficientResources) {
    PlugProfile("uac2-hs-duplex");
    const ULONG total = ULONG(device_->Profile().descriptors.configuration.size());
    // Fails only the driver-tagged allocation the size of the whole configuration descriptor, so
    // the earlier reads still work and the failure lands on that buffer.
    km::Kernel::Get().SetPoolFailure(
        [total](ULONG tag, SIZE_T bytes) { return tag == kPoolTagDriver && bytes == total; });
    EXPECT_EQ(usb_->Initialize(pdo_, 0), STATUS_INSUFFICIENT_RESOURCES);
    km::Kernel::Get().SetPoolFailure(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Strings

using UsbClStrings = UsbClFixture;

// Builds a string descriptor whose bLength may disagree with its real size, with each UTF-16 unit
// little-endian. This lets cases send descriptors that claim more or less than they carry.
Bytes StringDescriptor(UCHAR bLength, std::u16string text) {
    Bytes d{bLength, USB_STRING_DESCRIPTOR_TYPE};
    for (char16_t c : text) {
        d.push_back(uint8_t(c));
        d.push_back(uint8_t(c >> 8));
    }
    return d;
}

// Reads the holder's characters one by one through GetString, up to GetLength.
std::u16string Text(const CUSBStringDescriptor& s) {
    std::u16string out;
    for (ULONG i = 0; i < s.GetLength(); ++i)
        out.push_back(*s.GetString(i));
    return out;
}

TEST_F(UsbClStrings, ReadsWhatTheDeviceSendsAndNoMore) {
    PlugProfile("uac2-hs-duplex");
    // A language table holding LANGIDs 0x0409 and 0x0407, each little-endian.
    bus_->Script(USB_STRING_DESCRIPTOR_TYPE, 0, {Bytes{6, 3, 0x09, 0x04, 0x07, 0x04}});
    Initialize();
    const NTSTATUS stall = sim::usb::NtStatusFromUsbd(USBD_STATUS_STALL_PID);
    struct Case {
        const char* what;
        std::vector<std::optional<Bytes>> answers;
        USHORT language;
        NTSTATUS status;
        std::u16string text;
        ULONG byteCount;
        size_t reads;
        USHORT askedLanguage;
    };
    // byteCount includes the 2-byte header, so "abc" is 8 and "ab" is 6. A string is read as a
    // head first, then at its bLength. When bLength is 2 there are no characters and the second
    // read is skipped. Failures before any read, or on the first read, leave the holder's "old" as
    // it was. A stall on the second read leaves the holder empty.
    const Case cases[] = {
        {"plain", {StringDescriptor(8, u"abc")}, 0x0407, STATUS_SUCCESS, u"abc", 8, 2, 0x0407},
        {"language 0 asks in the first LANGID",
         {StringDescriptor(6, u"ab")},
         0,
         STATUS_SUCCESS,
         u"ab",
         6,
         2,
         0x0409},
        {"bLength 2 is an empty string", {Bytes{2, 3}}, 0x0409, STATUS_SUCCESS, u"", 0, 1, 0x0409},
        {"odd bLength drops the half character",
         {StringDescriptor(7, u"abc")},
         0x0409,
         STATUS_SUCCESS,
         u"ab",
         6,
         2,
         0x0409},
        {"second read shorter than the first claimed",
         {StringDescriptor(10, u"abcd"), StringDescriptor(10, u"ab")},
         0x0409,
         STATUS_SUCCESS,
         u"ab",
         6,
         2,
         0x0409},
        {"second read claims more than was allocated",
         {StringDescriptor(6, u"ab"), StringDescriptor(0xFE, u"abcdefgh")},
         0x0409,
         STATUS_SUCCESS,
         u"ab",
         6,
         2,
         0x0409},
        {"first read stalls", {std::nullopt}, 0x0409, stall, u"old", 8, 1, 0x0409},
        {"second read stalls",
         {StringDescriptor(8, u"abc"), std::nullopt},
         0x0409,
         stall,
         u"",
         0,
         2,
         0x0409},
        {"language outside the table",
         {StringDescriptor(8, u"abc")},
         0x0C0C,
         STATUS_INVALID_DEVICE_REQUEST,
         u"old",
         8,
         0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bus_->Script(USB_STRING_DESCRIPTOR_TYPE, 5, c.answers);
        const size_t before = bus_->DescriptorReads(USB_STRING_DESCRIPTOR_TYPE).size();
        CUSBStringDescriptor holder;
        ASSERT_EQ(holder.Allocate(3), STATUS_SUCCESS);
        // Marks the holder with three UTF-16 units, no terminator, so each case shows whether the
        // call touched it.
        memcpy(holder.GetString(0), u"old", 6);
        EXPECT_EQ(usb_->GetStringDescriptor(5, &holder, c.language), c.status);
        EXPECT_EQ(Text(holder), c.text);
        EXPECT_EQ(holder.GetByteCount(), c.byteCount);
        std::vector<SeenUrb> reads = bus_->DescriptorReads(USB_STRING_DESCRIPTOR_TYPE);
        ASSERT_EQ(reads.size() - before, c.reads);
        // Every read of this call asks for index 5, and language 0 is replaced by the table's
        // first LANGID.
        for (size_t i = before; i < reads.size(); ++i) {
            EXPECT_EQ(reads[i].index, 5);
            EXPECT_EQ(reads[i].language, c.askedLanguage);
        }
        if (c.reads == 2) {
            // The second read asks for the first answer's bLength rounded down to even, e.g. 7
            // becomes 6, which drops the half character.
            EXPECT_EQ(reads.back().length, ULONG(c.answers.front()->at(0) & ~1u));
        }
    }
}

TEST_F(UsbClStrings, IndexZeroAndATooShortTableSendNothing) {
    PlugProfile("uac2-hs-duplex");
    // The table's head says 4 bytes, but the full read says bLength 3, so (3 - 2) / 2 leaves no
    // whole LANGID.
    bus_->Script(USB_STRING_DESCRIPTOR_TYPE, 0, {Bytes{4, 3, 0x09, 0x04}, Bytes{3, 3, 0x09, 0x04}});
    Initialize();
    CUSBStringDescriptor holder;
    // Neither refusal below may put anything on the bus; the count of seen URBs must not move.
    size_t before = bus_->Count();
    EXPECT_EQ(usb_->GetStringDescriptor(0, &holder, 0), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(bus_->Count(), before);
    // The table's second read said bLength 3: no language is usable.
    EXPECT_FALSE(usb_->IsLanguageSupported(0x0409));
    EXPECT_EQ(usb_->GetStringDescriptor(1, &holder, 0), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(bus_->Count(), before);
}

TEST_F(UsbClStrings, LanguageTableIsBoundedByWhatArrived) {
    PlugProfile("uac2-hs-duplex");
    // The head says 6 bytes; the full read's bLength says 254 and only 6 bytes are there.
    bus_->Script(
        USB_STRING_DESCRIPTOR_TYPE, 0,
        {Bytes{6, 3, 0x09, 0x04, 0x07, 0x04}, Bytes{0xFE, 3, 0x09, 0x04, 0x07, 0x04, 0x0C, 0x0C}});
    Initialize();
    EXPECT_TRUE(usb_->IsLanguageSupported(0x0409));
    EXPECT_TRUE(usb_->IsLanguageSupported(0x0407));
    EXPECT_FALSE(usb_->IsLanguageSupported(0x0C0C));
}

TEST_F(UsbClStrings, SerialNumberOfTheDevice) {
    struct Case {
        const char* profile;
        NTSTATUS status;
        std::u16string serial;
    };
    // A profile without a serial string gets INVALID_DEVICE_REQUEST and an empty holder instead of
    // a read.
    for (const Case& c : {Case{"uac2-hs-duplex", STATUS_SUCCESS, u"VSH2000001"},
                          Case{"uac2-hs-no-serial", STATUS_INVALID_DEVICE_REQUEST, u""}}) {
        SCOPED_TRACE(c.profile);
        PlugProfile(c.profile);
        Initialize();
        CUSBStringDescriptor holder;
        EXPECT_EQ(usb_->GetSerialNumberString(&holder, 0), c.status);
        EXPECT_EQ(Text(holder), c.serial);
    }
}

// ---------------------------------------------------------------------------------------------
// Control requests

using UsbClControl = UsbClFixture;

TEST_F(UsbClControl, RequestsReachTheDeviceAsAsked) {
    PlugProfile("uac2-hs-output-fb");
    Initialize();
    Configure();
    // A class request in: the clock source's current rate.
    ULONG rate = 0;
    // For this audio class request wValue carries the control selector in its high byte. wIndex
    // carries entity 0x10 in its high byte and interface 0 in its low byte, hence the 0x1000 seen
    // on the bus.
    ASSERT_EQ(usb_->ControlRequest(0xA1, USB_AUDIO2_CUR, USB_AUDIO2_CS_SAM_FREQ_CONTROL << 8,
                                   0x10 << 8, 4, &rate),
              STATUS_SUCCESS);
    EXPECT_EQ(rate, 48000u);
    SeenUrb in = bus_->Seen().back();
    EXPECT_EQ(in.function, URB_FUNCTION_CLASS_INTERFACE);
    EXPECT_EQ(in.flags, ULONG(USBD_TRANSFER_DIRECTION_IN));
    EXPECT_EQ(in.wIndex, 0x1000);
    EXPECT_EQ(in.length, 4u);

    // The vendor mode request, out without data: accepted by interface 1, stalled by interface 0.
    ASSERT_EQ(usb_->ControlRequest(0x41, 0, 1, 1, 0, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(device_->InterfaceMode(1), 1);
    SeenUrb out = bus_->Seen().back();
    EXPECT_EQ(out.function, URB_FUNCTION_VENDOR_INTERFACE);
    EXPECT_EQ(out.flags, 0u);
    EXPECT_EQ(out.value, 1);
    // The same request addressed to interface 0 must come back as a failure from the stall.
    EXPECT_FALSE(NT_SUCCESS(usb_->ControlRequest(0x41, 0, 1, 0, 0, nullptr)));

    // Refusals send nothing.
    const size_t before = bus_->Count();
    UCHAR byte = 0;
    // In order: a standard type, the reserved type, recipient 4, and an IN vendor request with
    // length 1 but no buffer.
    EXPECT_EQ(usb_->ControlRequest(0x00, 6, 0, 0, 1, &byte), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(usb_->ControlRequest(0x60, 0, 0, 0, 1, &byte), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(usb_->ControlRequest(0x44, 0, 0, 0, 1, &byte), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(usb_->ControlRequest(0xC1, 0, 0, 0, 1, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(bus_->Count(), before);
}

// ---------------------------------------------------------------------------------------------
// Configuration and alternate settings

using UsbClConfiguration = UsbClFixture;

TEST_F(UsbClConfiguration, AlternatesOpenAndReplacePipes) {
    PlugProfile("uac2-hs-duplex");
    // Before Initialize there is no configuration descriptor to look alternates up in.
    EXPECT_EQ(usb_->SelectAlternate(1, 1), STATUS_UNSUCCESSFUL); // no configuration descriptor
    Initialize();
    EXPECT_EQ(usb_->SelectAlternate(1, 1), STATUS_UNSUCCESSFUL); // not configured
    ULONG count = 99;
    // count is set to 99 first so the call has to overwrite it.
    PUSBD_INTERFACE_LIST_ENTRY list = usb_->CreateInterfaceList(&count);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(count, 3u);
    for (ULONG i = 0; i < count; ++i)
        EXPECT_EQ(list[i].InterfaceDescriptor->bInterfaceNumber, i);
    // The list holds count entries plus one whose InterfaceDescriptor is null, marking the end.
    EXPECT_EQ(list[count].InterfaceDescriptor, nullptr);
    // The list stays owned by the caller and is freed with ExFreePool once the request returns.
    ASSERT_EQ(usb_->ConfigurationRequest(list, LONG(count)), STATUS_SUCCESS);
    ExFreePool(list);
    EXPECT_EQ(device_->CurrentConfiguration(), 1);

    EXPECT_EQ(usb_->FindPipe(0x01), nullptr); // alternate 0 has no endpoints
    // Select, from the fixture, picks the alternate and returns the pipe for the given endpoint
    // address, or null.
    PUSBD_PIPE_INFORMATION render = Select(1, 1, 0x01);
    ASSERT_NE(render, nullptr);
    EXPECT_EQ(render->PipeType, UsbdPipeTypeIsochronous);
    EXPECT_NE(render->PipeHandle, nullptr);
    EXPECT_NE(usb_->FindPipe(0x81), nullptr); // the feedback endpoint of the same alternate
    EXPECT_EQ(device_->CurrentAlternate(1), 1);
    // Picking another alternate of the same interface replaces its pipes, and the device records
    // the new alternate.
    PUSBD_PIPE_INFORMATION render24 = Select(1, 2, 0x01);
    ASSERT_NE(render24, nullptr);
    EXPECT_GT(render24->MaximumPacketSize, 0);
    EXPECT_EQ(device_->CurrentAlternate(1), 2);
    EXPECT_NE(Select(2, 1, 0x82), nullptr);

    EXPECT_EQ(usb_->SelectAlternate(7, 0), STATUS_INVALID_PARAMETER); // no such interface
    EXPECT_EQ(usb_->SelectAlternate(1, 9), STATUS_INVALID_PARAMETER); // no such alternate
    // Going back to alternate 0 removes the endpoint 0x01 pipe, since that alternate has none.
    ASSERT_EQ(usb_->SelectAlternate(1, 0), STATUS_SUCCESS);
    EXPECT_EQ(usb_->FindPipe(0x01), nullptr);
}

TEST_F(UsbClConfiguration, InterfaceListCountsOnlyWhatItFound) {
    // bNumInterfaces says 3; interface 1 is missing.
    PlugDescriptors(ConfigurationBuilder()
                        .Interface(0, 0, 0, USB_DEVICE_CLASS_VENDOR_SPECIFIC, 0, 0)
                        .Interface(2, 0, 1, USB_DEVICE_CLASS_VENDOR_SPECIFIC, 0, 0)
                        .Endpoint(0x83, USB_ENDPOINT_TYPE_INTERRUPT, 16, 4)
                        .OverrideNumInterfaces(3)
                        .Build());
    Initialize();
    ULONG count = 0;
    PUSBD_INTERFACE_LIST_ENTRY list = usb_->CreateInterfaceList(&count);
    ASSERT_NE(list, nullptr);
    // The count is the number of interfaces found in the descriptor, not bNumInterfaces.
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(list[0].InterfaceDescriptor->bInterfaceNumber, 0);
    EXPECT_EQ(list[1].InterfaceDescriptor->bInterfaceNumber, 2);
    EXPECT_EQ(list[2].InterfaceDescriptor, nullptr);
    // Even a count beyond the list's end reads nothing past it.
    ASSERT_EQ(usb_->ConfigurationRequest(list, 3), STATUS_SUCCESS);
    ExFreePool(list);
    PUSBD_PIPE_INFORMATION pipe = usb_->FindPipe(0x83);
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ(pipe->PipeType, UsbdPipeTypeInterrupt);
    // Interface 2 is found by its number even though it sits in the second slot.
    EXPECT_EQ(usb_->SelectAlternate(2, 0), STATUS_SUCCESS);
}

TEST_F(UsbClConfiguration, LaterSlotWinsForAnAddressInTwoInterfaces) {
    // Two interfaces declare endpoint 0x81, once bulk and once interrupt.
    PlugDescriptors(ConfigurationBuilder()
                        .Interface(0, 0, 1, USB_DEVICE_CLASS_VENDOR_SPECIFIC, 0, 0)
                        .Endpoint(0x81, USB_ENDPOINT_TYPE_BULK, 512, 0)
                        .Interface(1, 0, 1, USB_DEVICE_CLASS_VENDOR_SPECIFIC, 0, 0)
                        .Endpoint(0x81, USB_ENDPOINT_TYPE_INTERRUPT, 64, 1)
                        .Build());
    Initialize();
    Configure();
    PUSBD_PIPE_INFORMATION pipe = usb_->FindPipe(0x81);
    ASSERT_NE(pipe, nullptr);
    // FindPipe gives the pipe from the later interface, interface 1's interrupt endpoint.
    EXPECT_EQ(pipe->PipeType, UsbdPipeTypeInterrupt);
}

// ---------------------------------------------------------------------------------------------
// Transfers

using UsbClTransfers = UsbClFixture;

class UsbClStreaming : public UsbClFixture {
  protected:
    // poolSize_ is read here, after any derived constructor has set it, since gtest constructs the
    // fixture before calling SetUp.
    void SetUp() override {
        UsbClFixture::SetUp();
        PlugProfile("uac2-hs-duplex");
        Initialize(poolSize_);
        Configure();
        capture_ = Select(2, 1, 0x82);
        // A fatal failure in SetUp stops the test before its body can use a null capture_.
        ASSERT_NE(capture_, nullptr);
    }

    // One millisecond of capture: 8 packets.
    ULONG MsBytes() const { return 8u * capture_->MaximumPacketSize; }

    // The IRP pool size passed to Initialize; 0 asks for the default.
    ULONG poolSize_ = 0;
    PUSBD_PIPE_INFORMATION capture_ = nullptr;
};

TEST_F(UsbClStreaming, CaptureCompletesOnceAtDispatchAfterItsFrames) {
    std::vector<uint8_t> buffer(MsBytes(), 0xEE);
    Completion c;
    const uint64_t accepted = port_->AcceptedUrbs();
    ASSERT_EQ(
        usb_->SubmitIsochronousIn(capture_, buffer.data(), ULONG(buffer.size()), OnTransfer, &c),
        STATUS_SUCCESS);
    // Contrast with the bogus-handle case below, where the callback has already run when the
    // submission returns.
    EXPECT_EQ(c.calls, 0); // never inside the submission
    EXPECT_EQ(port_->AcceptedUrbs(), accepted + 1);
    Wait(c);
    // Waiting well past the completion shows that no second callback follows.
    Sleep(10 * kFrame);
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.status, STATUS_SUCCESS);
    EXPECT_EQ(c.irql, DISPATCH_LEVEL);
    EXPECT_EQ(c.frames, 1u);
    // 48000 Hz, 16-bit stereo: 6 frames of 4 bytes per microframe, compacted to the front.
    EXPECT_EQ(c.bytes, 8u * 6 * 4);
    // checks, lastIrpStatus, lastFunction and lastContextOwner are recorded by the fixture's
    // object each time the transfer result is checked. There is exactly one check, and its context
    // points back at the issuing object.
    EXPECT_EQ(usb_->checks, 1);
    EXPECT_EQ(usb_->lastIrpStatus, STATUS_SUCCESS);
    EXPECT_EQ(usb_->lastFunction, URB_FUNCTION_ISOCH_TRANSFER);
    EXPECT_EQ(usb_->lastContextOwner, static_cast<CUSBCL*>(&*usb_));
    EXPECT_EQ(port_->PendingUrbs(), 0u);
}

TEST_F(UsbClStreaming, BackToBackTransfersTakeConsecutiveFrames) {
    std::vector<std::vector<uint8_t>> buffers(3, std::vector<uint8_t>(MsBytes()));
    Completion c[3];
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(
            usb_->SubmitIsochronousIn(capture_, buffers[i].data(), MsBytes(), OnTransfer, &c[i]),
            STATUS_SUCCESS);
    for (auto& one : c)
        Wait(one);
    // Transfers queued back to back start in consecutive bus frames and complete one frame apart.
    EXPECT_EQ(c[1].startFrame, c[0].startFrame + 1);
    EXPECT_EQ(c[2].startFrame, c[0].startFrame + 2);
    EXPECT_EQ(c[1].at - c[0].at, kFrame);
}

TEST_F(UsbClStreaming, PlaybackReportsItsLengthAndStartFrame) {
    PUSBD_PIPE_INFORMATION render = Select(1, 1, 0x01);
    ASSERT_NE(render, nullptr);
    // Offsets alone define OUT packets: 100 bytes, 92, then empty ones to the end of the frame.
    std::vector<uint8_t> audio(192, 0x11);
    Completion c;
    ASSERT_EQ(usb_->SubmitTransfer(render, audio.data(), ULONG(audio.size()),
                                   USBD_START_ISO_TRANSFER_ASAP, OnTransfer, &c, 0),
              STATUS_SUCCESS);
    Wait(c);
    EXPECT_EQ(c.status, STATUS_SUCCESS);
    EXPECT_EQ(c.bytes, audio.size());
    // A successful isochronous transfer reports a nonzero start frame, unlike the failure cases
    // below.
    EXPECT_NE(c.startFrame, 0u);
    EXPECT_EQ(c.frames, 1u);
    // The device counts every byte sent on endpoint 0x01, so none were lost to the empty packets.
    EXPECT_EQ(device_->Counters(0x01).bytes, audio.size());
}

TEST_F(UsbClStreaming, FailuresReachTheCallbackOnce) {
    // The stack fails the transfer at once: the submission still succeeds.
    USBD_PIPE_INFORMATION bogus = *capture_;
    // A handle the stack does not know makes it fail the URB at once.
    bogus.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(0x1234);
    std::vector<uint8_t> buffer(MsBytes());
    Completion immediate;
    ASSERT_EQ(usb_->SubmitIsochronousIn(&bogus, buffer.data(), MsBytes(), OnTransfer, &immediate),
              STATUS_SUCCESS);
    // The callback has already run once before the submission returned, while the submission
    // itself still reports success.
    EXPECT_EQ(immediate.calls, 1);
    EXPECT_EQ(immediate.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(immediate.bytes, 0u);
    EXPECT_EQ(immediate.startFrame, 0u);

    // A failed completion: no bytes, no start frame.
    port_->FailCompletion({.endpoint = 0x82}, USBD_STATUS_XACT_ERROR);
    Completion failed;
    ASSERT_EQ(usb_->SubmitIsochronousIn(capture_, buffer.data(), MsBytes(), OnTransfer, &failed),
              STATUS_SUCCESS);
    Wait(failed);
    EXPECT_FALSE(NT_SUCCESS(failed.status));
    // The callback receives the IRP's own status when the transfer fails.
    EXPECT_EQ(failed.status, usb_->lastIrpStatus);
    EXPECT_EQ(failed.bytes, 0u);
    EXPECT_EQ(failed.startFrame, 0u);

    // The result check has the last word.
    constexpr NTSTATUS kUnexpectedIoError = NTSTATUS(0xC00000E9);
    // verdict is what the result check returns. The IRP succeeds, but the callback gets the
    // verdict instead.
    usb_->verdict = kUnexpectedIoError;
    Completion judged;
    ASSERT_EQ(usb_->SubmitIsochronousIn(capture_, buffer.data(), MsBytes(), OnTransfer, &judged),
              STATUS_SUCCESS);
    Wait(judged);
    EXPECT_EQ(usb_->lastIrpStatus, STATUS_SUCCESS);
    EXPECT_EQ(judged.status, kUnexpectedIoError);
    Sleep(10 * kFrame);
    // Each of the three submissions reached its callback exactly once, even after extra frames
    // went by.
    EXPECT_EQ(immediate.calls + failed.calls + judged.calls, 3);
}

TEST_F(UsbClStreaming, RefusedSubmissionsGiveEverythingBack) {
    // Sized for 65 packets so the oversized case has real memory behind its length.
    std::vector<uint8_t> buffer(65 * capture_->MaximumPacketSize);
    const uint64_t accepted = port_->AcceptedUrbs();
    Completion c;
    struct Case {
        const char* what;
        USHORT maxPacket;
        ULONG length;
        NTSTATUS status;
    };
    // At 65 packets the transfer is over the 64-packet limit; at packet size 0 no count can be
    // formed. Both are refused before anything reaches the stack.
    for (Case k : {Case{"more than 64 packets", capture_->MaximumPacketSize,
                        65u * capture_->MaximumPacketSize, STATUS_INVALID_PARAMETER},
                   Case{"packet size 0", 0, 100, STATUS_INVALID_PARAMETER}}) {
        // A copy of the real pipe with only the packet size changed; the handle stays valid.
        USBD_PIPE_INFORMATION pipe = *capture_;
        pipe.MaximumPacketSize = k.maxPacket;
        EXPECT_EQ(usb_->SubmitIsochronousIn(&pipe, buffer.data(), k.length, OnTransfer, &c),
                  k.status)
            << k.what;
    }
    EXPECT_EQ(usb_->SubmitIsochronousIn(nullptr, buffer.data(), 100, OnTransfer, &c),
              STATUS_INVALID_PARAMETER);
    // 64 packets is the most an entry holds (8 ms at high speed).
    Completion full;
    EXPECT_EQ(usb_->SubmitIsochronousIn(capture_, buffer.data(), 64u * capture_->MaximumPacketSize,
                                        OnTransfer, &full),
              STATUS_SUCCESS);
    Wait(full);
    // 64 packets at 8 per frame fill 8 frames.
    EXPECT_EQ(full.frames, 8u);

    // Fails only the request context allocation, by its tag and size.
    km::Kernel::Get().SetPoolFailure([](ULONG tag, SIZE_T bytes) {
        return tag == kPoolTagDriver && bytes == sizeof(UsbRequestContext);
    });
    EXPECT_EQ(usb_->SubmitIsochronousIn(capture_, buffer.data(), MsBytes(), OnTransfer, &c),
              STATUS_INSUFFICIENT_RESOURCES);
    // Fails the URB allocation. Its size is that of a URB for kMaxIsochronousPackets, although
    // this submission needs only 8 packets.
    km::Kernel::Get().SetPoolFailure([](ULONG tag, SIZE_T bytes) {
        return tag == kPoolTagDriver && bytes == IsochronousUrbBytes(kMaxIsochronousPackets);
    });
    EXPECT_EQ(usb_->SubmitIsochronousIn(capture_, buffer.data(), MsBytes(), OnTransfer, &c),
              STATUS_INSUFFICIENT_RESOURCES);
    km::Kernel::Get().SetPoolFailure(nullptr);

    Sleep(10 * kFrame);
    // c was used by every refused submission; none of them may call back.
    EXPECT_EQ(c.calls, 0);
    // Of everything tried here, only the 64-packet transfer reached the port.
    EXPECT_EQ(port_->AcceptedUrbs(), accepted + 1);
    // Refused submissions return their context and URB to the lookaside lists; nothing stays
    // counted as outstanding.
    EXPECT_EQ(usb_->RequestContexts()->Outstanding, 0);
    EXPECT_EQ(usb_->IsochronousUrbs()->Outstanding, 0);
}

class UsbClSmallPool : public UsbClStreaming {
  protected:
    // Runs before SetUp, so Initialize gets a pool of 2 IRPs.
    UsbClSmallPool() { poolSize_ = 2; }
};

TEST_F(UsbClSmallPool, PoolGrowsToTheMostInFlightAndKeepsThem) {
    EXPECT_EQ(km::Kernel::Get().Outstanding(km::Resource::Irp), 2u);
    // The second round repeats the first to show the pool neither grows further nor shrinks once
    // it reached five.
    for (int round = 0; round < 2; ++round) {
        std::vector<std::vector<uint8_t>> buffers(5, std::vector<uint8_t>(MsBytes()));
        Completion c[5];
        for (int i = 0; i < 5; ++i)
            ASSERT_EQ(usb_->SubmitIsochronousIn(capture_, buffers[i].data(), MsBytes(), OnTransfer,
                                                &c[i]),
                      STATUS_SUCCESS);
        for (auto& one : c) {
            Wait(one);
            EXPECT_EQ(one.status, STATUS_SUCCESS);
        }
        Sleep(kFrame); // the completions give their IRPs back after the callbacks
        // Five transfers in flight grew the 2-IRP pool to 5, and the returned IRPs stay allocated.
        EXPECT_EQ(km::Kernel::Get().Outstanding(km::Resource::Irp), 5u) << "round " << round;
    }
}

TEST_F(UsbClStreaming, AbortCancelsPendingTransfersAndResetClearsThePipe) {
    std::vector<std::vector<uint8_t>> buffers(3, std::vector<uint8_t>(MsBytes()));
    Completion c[3];
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(
            usb_->SubmitIsochronousIn(capture_, buffers[i].data(), MsBytes(), OnTransfer, &c[i]),
            STATUS_SUCCESS);
    // Abort completes all three pending transfers as cancelled with no bytes before returning.
    EXPECT_EQ(usb_->AbortPipe(capture_), STATUS_SUCCESS);
    for (auto& one : c) {
        EXPECT_EQ(one.calls, 1); // the abort returns after what it cancelled
        EXPECT_EQ(one.status, STATUS_CANCELLED);
        EXPECT_EQ(one.bytes, 0u);
    }
    // After the abort nothing is pending, so the reset succeeds and the pipe takes new transfers.
    EXPECT_EQ(usb_->ResetPipe(capture_), STATUS_SUCCESS);
    Completion after;
    ASSERT_EQ(usb_->SubmitIsochronousIn(capture_, buffers[0].data(), MsBytes(), OnTransfer, &after),
              STATUS_SUCCESS);
    Wait(after);
    EXPECT_EQ(after.status, STATUS_SUCCESS);
    // The stack's refusal comes back unchanged: no reset while transfers are pending.
    ASSERT_EQ(usb_->SubmitIsochronousIn(capture_, buffers[0].data(), MsBytes(), OnTransfer, &c[0]),
              STATUS_SUCCESS);
    EXPECT_EQ(usb_->ResetPipe(capture_), STATUS_DEVICE_BUSY);
    // The abort cancels the transfer still pending, so the pipe is left with nothing in flight.
    EXPECT_EQ(usb_->AbortPipe(capture_), STATUS_SUCCESS);
}

TEST_F(UsbClStreaming, PipeRequestsRefuseBadArgumentsAndRaisedIrql) {
    USBD_PIPE_INFORMATION closed = *capture_;
    closed.PipeHandle = nullptr;
    const size_t before = bus_->Count();
    EXPECT_EQ(usb_->AbortPipe(nullptr), STATUS_INVALID_PARAMETER);
    // A pipe whose handle is null is refused like a null pipe.
    EXPECT_EQ(usb_->ResetPipe(&closed), STATUS_INVALID_PARAMETER);
    KIRQL old;
    // Both requests are made at DISPATCH_LEVEL, and the IRQL is lowered again before any
    // expectation runs.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const NTSTATUS abort = usb_->AbortPipe(capture_);
    const NTSTATUS reset = usb_->ResetPipe(capture_);
    KeLowerIrql(old);
    EXPECT_EQ(abort, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(reset, STATUS_UNSUCCESSFUL);
    // None of the refused requests put anything on the bus.
    EXPECT_EQ(bus_->Count(), before);
}

TEST_F(UsbClTransfers, HighSpeedIntervalTwoFillsWholeFrames) {
    PlugDescriptors(ConfigurationBuilder()
                        .Interface(0, 0, 0, USB_DEVICE_CLASS_VENDOR_SPECIFIC, 0, 0)
                        .Interface(0, 1, 1, USB_DEVICE_CLASS_VENDOR_SPECIFIC, 0, 0)
                        .Endpoint(0x81, USB_ENDPOINT_TYPE_ISOCHRONOUS, 100, 2)
                        .Build());
    Initialize();
    Configure();
    PUSBD_PIPE_INFORMATION pipe = Select(0, 1, 0x81);
    ASSERT_NE(pipe, nullptr);
    // bInterval 2 at high speed is returned as 2.
    EXPECT_EQ(usb_->GetPipeInterval(pipe), 2u);
    // 10 packets of data are 12 on the bus (4 per frame): 3 frames, accepted by the stack.
    std::vector<uint8_t> buffer(1000);
    Completion c;
    ASSERT_EQ(usb_->SubmitIsochronousIn(pipe, buffer.data(), 1000, OnTransfer, &c), STATUS_SUCCESS);
    Wait(c);
    EXPECT_EQ(c.status, STATUS_SUCCESS);
    EXPECT_EQ(c.frames, 3u);
}

TEST_F(UsbClTransfers, BulkTransfersUseAPoolUrb) {
    PlugDescriptors(ConfigurationBuilder()
                        .Interface(0, 0, 2, USB_DEVICE_CLASS_VENDOR_SPECIFIC, 0, 0)
                        .Endpoint(0x83, USB_ENDPOINT_TYPE_INTERRUPT, 16, 4)
                        .Endpoint(0x02, USB_ENDPOINT_TYPE_BULK, 512, 0)
                        .Build());
    Initialize();
    Configure();
    std::vector<uint8_t> out(100, 0x33);
    Completion sent;
    ASSERT_EQ(usb_->SubmitTransfer(usb_->FindPipe(0x02), out.data(), 100, 0, OnTransfer, &sent, 0),
              STATUS_SUCCESS);
    Wait(sent);
    EXPECT_EQ(sent.status, STATUS_SUCCESS);
    EXPECT_EQ(sent.bytes, 100u);
    // Transfers that are not isochronous report no frames.
    EXPECT_EQ(sent.frames, 0u);
    EXPECT_EQ(device_->OutData(0x02).at(0), out);

    std::vector<uint8_t> in(16);
    Completion received;
    ASSERT_EQ(usb_->SubmitTransfer(usb_->FindPipe(0x83), in.data(), 16, USBD_TRANSFER_DIRECTION_IN,
                                   OnTransfer, &received, 0),
              STATUS_SUCCESS);
    // The data is queued after the submission, so the transfer is already pending when its 3 bytes
    // arrive.
    port_->QueueIn(0x83, {1, 2, 3}); // a short packet is fine
    Wait(received);
    EXPECT_EQ(received.status, STATUS_SUCCESS);
    EXPECT_EQ(received.bytes, 3u);
    // Only isochronous transfers report a start frame.
    EXPECT_EQ(received.startFrame, 0u);
    EXPECT_EQ(Bytes(in.begin(), in.begin() + 3), (Bytes{1, 2, 3}));
}

// ---------------------------------------------------------------------------------------------
// Pipe timing

TEST_F(UsbClTransfers, PipeIntervalsAndTransferFrames) {
    struct Case {
        UCHAR endpointInterval;
        USBD_PIPE_TYPE type;
        ULONG interval;
        ULONG framesFor16;
    };
    struct Device {
        const char* profile;
        std::vector<Case> cases;
    };
    // At high speed the interval is 2^(bInterval - 1), e.g. bInterval 4 gives 8. Sixteen packets
    // spaced 8 apart take 16 * 8 / 8 = 16 frames. bInterval 40 is taken as 16, giving 32768 and 16
    // * 32768 / 8 = 65536 frames. A bulk pipe gets 0 for both values.
    const Device devices[] = {
        {"uac2-hs-duplex",
         {{1, UsbdPipeTypeIsochronous, 1, 2},
          {4, UsbdPipeTypeIsochronous, 8, 16},
          {0, UsbdPipeTypeIsochronous, 1, 2},          // invalid, taken as 1
          {40, UsbdPipeTypeIsochronous, 32768, 65536}, // invalid, taken as 16
          {1, UsbdPipeTypeBulk, 0, 0}}},
        {"uac1-fs-duplex", // bcdUSB 1.10: the interval counts frames as it is
         {{1, UsbdPipeTypeIsochronous, 1, 16}, {4, UsbdPipeTypeIsochronous, 4, 64}}},
    };
    for (const Device& d : devices) {
        PlugProfile(d.profile);
        Initialize();
        for (const Case& c : d.cases) {
            // Only the type and interval are set; the result also depends on the speed the device
            // was initialised with.
            USBD_PIPE_INFORMATION pipe = {};
            pipe.PipeType = c.type;
            pipe.Interval = c.endpointInterval;
            EXPECT_EQ(usb_->GetPipeInterval(&pipe), c.interval)
                << d.profile << " " << int(c.endpointInterval);
            EXPECT_EQ(usb_->GetTransferFrames(16, &pipe), c.framesFor16)
                << d.profile << " " << int(c.endpointInterval);
        }
        // A null pipe gives 0 frames instead of failing.
        EXPECT_EQ(usb_->GetTransferFrames(16, nullptr), 0u);
    }
}

TEST_F(UsbClTransfers, EndpointIntervalValidity) {
    struct Case {
        UCHAR attributes;
        UCHAR interval;
        BOOLEAN valid;
    };
    struct Device {
        const char* profile;
        std::vector<Case> cases;
    };
    // The test expects isochronous bInterval 4 valid and 5 invalid at high speed, and interrupt 9
    // valid. At full speed it expects 15 valid and 16 invalid, with the synchronisation bits in
    // bmAttributes having no effect.
    const Device devices[] = {
        {"uac2-hs-duplex",
         {{USB_ENDPOINT_TYPE_ISOCHRONOUS, 4, TRUE},
          {USB_ENDPOINT_TYPE_ISOCHRONOUS, 5, FALSE},
          {USB_ENDPOINT_TYPE_INTERRUPT, 9, TRUE}}},
        {"uac1-fs-duplex",
         {{USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_SYNCHRONIZATION_ASYNCHRONOUS, 15, TRUE},
          {USB_ENDPOINT_TYPE_ISOCHRONOUS, 16, FALSE}}},
    };
    for (const Device& d : devices) {
        PlugProfile(d.profile);
        Initialize();
        for (const Case& c : d.cases) {
            // Fields in order: bLength, bDescriptorType, bEndpointAddress, bmAttributes,
            // wMaxPacketSize, bInterval.
            USB_ENDPOINT_DESCRIPTOR e = {
                7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x81, c.attributes, 64, c.interval};
            PUSB_ENDPOINT_DESCRIPTOR p = &e;
            // The method takes the address of a pointer to the descriptor.
            EXPECT_EQ(usb_->IsEndpointIntervalValid(&p), c.valid)
                << d.profile << " " << int(c.interval);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The host controller

class UsbClHostController : public UsbClFixture {
  protected:
    // The simulated host controller is given a name, PCI IDs and a flavour that the query below
    // must report back.
    UsbClHostController()
        : UsbClFixture(sim::usb::ControllerSettings{.name = u"\\Device\\USBFDO-7",
                                                    .pciVendorId = 0x1022,
                                                    .pciDeviceId = 0x7809,
                                                    .flavor = 100}) {}
};

TEST_F(UsbClHostController, ReportsThePciIdentityAndFlavor) {
    PlugProfile("uac2-hs-duplex");
    Initialize();
    USB_CONTROLLER_INFO_0 info = {};
    ASSERT_EQ(usb_->GetHostControllerInfo(&info), STATUS_SUCCESS);
    EXPECT_EQ(info.PciVendorId, 0x1022u);
    EXPECT_EQ(info.PciDeviceId, 0x7809u);
    EXPECT_EQ(info.ControllerFlavor, OHCI_Generic);
    // A null output buffer is refused.
    EXPECT_EQ(usb_->GetHostControllerInfo(nullptr), STATUS_INVALID_PARAMETER);
}

} // namespace
} // namespace usbtest
