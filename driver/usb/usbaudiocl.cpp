// CUSBAudioCL: finding the audio function in the configuration descriptor, its entities and
// streaming interfaces, configuring the device and binding the pipes.
#include "usbaudiocl.h"

#include "usbaudiodescriptor.h"
#include "util/trace.h"

namespace {

// Devices known by their IDs.
constexpr USHORT kVendorVlor = 0x2E7A, kProductVlorVendorClass = 0x0C3D;
constexpr USHORT kVendorYamaha = 0x0499, kProductYamaha = 0x1504;
constexpr USHORT kVendorXmos = 0x20B1, kProductXmos = 0x0002;
constexpr USHORT kVendorSony = 0x054C, kProductSony = 0x09D5;
// This pair only sets widenPacketLimits_ in ParseAudioFunction; the pairs above choose the
// interface class and whether ConfigureDevice configures every interface.
constexpr USHORT kVendorWidePackets = 0x0944, kProductWidePackets = 0x020A;

// Masks the usage bits of bmAttributes; ParseUac2Endpoints and IsImplicitFeedbackMode compare the
// masked value with the feedback and implicit-feedback usages.
constexpr UCHAR kUsageMask = USB_ENDPOINT_USAGE_MASK;
constexpr UCHAR kUsageDataBit = 0x10; // clear for data endpoints (implicit feedback included)

// Lets descriptor pointers of any type be offset in bytes and compared against a block or
// configuration end.
const UCHAR* Bytes(const void* p) {
    return static_cast<const UCHAR*>(p);
}

} // namespace

// Starts with an empty model: no control interface, entities or streaming interfaces exist until
// ParseAudioFunction runs, the class defaults to audio and the render packet interval to 1.
CUSBAudioCL::CUSBAudioCL()
    : configuredRate_(0), widenPacketLimits_(FALSE), patternRow_(nullptr), patternPosition_(0),
      renderPacketInterval_(1), isAudioClass2_(FALSE), interfaceClass_(USB_DEVICE_CLASS_AUDIO),
      controlInterface_(nullptr), controlHeader_(nullptr), controlEnd_(nullptr), entities_(nullptr),
      streamingInterfaceCount_(0), streamingInterfaces_(nullptr), renderInterface_(nullptr),
      captureInterface_(nullptr), sharedClock_(FALSE) {}

// Releases the entity list and streaming records that ParseAudioFunction built.
CUSBAudioCL::~CUSBAudioCL() {
    FreeModel();
}

// Frees each streaming record together with its alternates array, then the entity list, and clears
// every pointer into the descriptor so a later parse starts from nothing; configuredRate_,
// patternRow_, isAudioClass2_ and interfaceClass_ are not touched here.
void CUSBAudioCL::FreeModel() {
    while (streamingInterfaces_ != nullptr) {
        StreamingInterfaceRecord* record = streamingInterfaces_;
        // The next link is read before the record is freed, so the walk never reads released
        // memory.
        streamingInterfaces_ = record->next;
        FreePoolIfSet(record->alternates);
        FreePoolIfSet(record);
    }
    while (entities_ != nullptr) {
        CUSBAudioEntity* entity = entities_;
        entities_ = entity->next;
        delete entity;
    }
    streamingInterfaceCount_ = 0;
    renderInterface_ = nullptr;
    captureInterface_ = nullptr;
    controlInterface_ = nullptr;
    controlHeader_ = nullptr;
    controlEnd_ = nullptr;
    sharedClock_ = FALSE;
}

// Checks completed isochronous IN transfers: each packet length must lie within the capture
// interface's min..max bytes. A failed IRP, a null URB, any other URB function and OUT transfers
// return the incoming status unchanged. One packet out of range turns the result into
// STATUS_UNEXPECTED_IO_ERROR.
NTSTATUS CUSBAudioCL::CheckTransferResult(NTSTATUS irpStatus, PURB urb, UsbRequestContext*) {
    if (!NT_SUCCESS(irpStatus) || urb == nullptr ||
        urb->UrbHeader.Function != URB_FUNCTION_ISOCH_TRANSFER)
        return irpStatus;
    const auto& iso = urb->UrbIsochronousTransfer;
    if (USBD_TRANSFER_DIRECTION(iso.TransferFlags) != USBD_TRANSFER_DIRECTION_IN)
        return irpStatus;
    const StreamingInterfaceRecord* capture = captureInterface_;
    if (capture == nullptr) {
        TraceError("captured packets without a capture interface");
        return irpStatus;
    }
    // Only the packet descriptors the URB really holds are read, whatever its count says.
    const ULONG header = FIELD_OFFSET(struct _URB_ISOCH_TRANSFER, IsoPacket);
    // Example: a Hdr.Length that covers the header plus 8 packet descriptors with NumberOfPackets
    // 10 gives room 8, so 8 packets are checked; a Length no larger than the header gives room 0
    // and nothing is checked.
    const ULONG room = iso.Hdr.Length > header
                           ? (iso.Hdr.Length - header) / sizeof(USBD_ISO_PACKET_DESCRIPTOR)
                           : 0;
    const ULONG packets = iso.NumberOfPackets < room ? iso.NumberOfPackets : room;
    NTSTATUS status = irpStatus;
    for (ULONG i = 0; i < packets; ++i) {
        const ULONG length = iso.IsoPacket[i].Length;
        // Both bounds are inclusive; a zero-length packet passes only when minPacketBytes is 0.
        if (length >= capture->minPacketBytes && length <= capture->maxPacketBytes)
            continue;
        TraceError("captured packet of %u bytes outside %u..%u, start frame %u, packet %u", length,
                   capture->minPacketBytes, capture->maxPacketBytes, iso.StartFrame, i);
        // The loop goes on after a bad packet so every bad packet of the transfer gets traced, not
        // just the first.
        status = STATUS_UNEXPECTED_IO_ERROR;
    }
    return status;
}

// ---------------------------------------------------------------------------------------------
// Descriptor walking, always inside the configuration and inside the block asked for

const UCHAR* CUSBAudioCL::ConfigurationEnd() const {
    // The end is one past the last byte wTotalLength claims; every descriptor walk below stays
    // before it.
    PUSB_CONFIGURATION_DESCRIPTOR config = GetConfigurationDescriptor();
    return Bytes(config) + config->wTotalLength;
}

// The block of an interface descriptor runs to the next interface descriptor of any number or
// alternate, or to the configuration's end; the search starts past `from` itself, so `from` must
// point at a descriptor whose length can be read.
const UCHAR* CUSBAudioCL::BlockEnd(const UCHAR* from) const {
    PUSB_CONFIGURATION_DESCRIPTOR config = GetConfigurationDescriptor();
    PUSB_COMMON_DESCRIPTOR next = USBD_ParseDescriptors(
        config, config->wTotalLength, const_cast<UCHAR*>(from + DescriptorLength(from)),
        USB_INTERFACE_DESCRIPTOR_TYPE);
    return next != nullptr ? Bytes(next) : ConfigurationEnd();
}

// Returns the first descriptor of the given type in [from, end) whose subtype matches; descriptors
// of that type shorter than 3 bytes have no subtype byte and are stepped over, and null means the
// search left the range.
const UCHAR* CUSBAudioCL::FindClassDescriptor(const UCHAR* from, const UCHAR* end, UCHAR type,
                                              UCHAR subtype) const {
    PUSB_CONFIGURATION_DESCRIPTOR config = GetConfigurationDescriptor();
    while (from < end) {
        PUSB_COMMON_DESCRIPTOR d =
            USBD_ParseDescriptors(config, config->wTotalLength, const_cast<UCHAR*>(from), type);
        // USBD_ParseDescriptors searches up to the configuration end, so a hit at or past `end`
        // lies in another block and counts as not found.
        if (d == nullptr || Bytes(d) >= end)
            return nullptr;
        if (d->bLength >= 3 && DescriptorSubtype(Bytes(d)) == subtype)
            return Bytes(d);
        from = Bytes(d) + d->bLength;
    }
    return nullptr;
}

// Returns the first endpoint descriptor in [from, end) that is long enough to be read as
// USB_ENDPOINT_DESCRIPTOR; shorter ones are traced and stepped over, so no field read runs past a
// descriptor's bLength.
PUSB_ENDPOINT_DESCRIPTOR CUSBAudioCL::NextEndpoint(const UCHAR* from, const UCHAR* end) const {
    PUSB_CONFIGURATION_DESCRIPTOR config = GetConfigurationDescriptor();
    while (from < end) {
        PUSB_COMMON_DESCRIPTOR d = USBD_ParseDescriptors(
            config, config->wTotalLength, const_cast<UCHAR*>(from), USB_ENDPOINT_DESCRIPTOR_TYPE);
        if (d == nullptr || Bytes(d) >= end)
            return nullptr;
        if (d->bLength >= sizeof(USB_ENDPOINT_DESCRIPTOR))
            return reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(d);
        TraceError("endpoint descriptor of %u bytes skipped", d->bLength);
        from = Bytes(d) + d->bLength;
    }
    return nullptr;
}

BOOLEAN CUSBAudioCL::IsVendorProduct(USHORT vendorId, USHORT productId) const {
    const USB_DEVICE_DESCRIPTOR& device = GetDeviceDescriptor();
    return device.idVendor == vendorId && device.idProduct == productId;
}

// These devices make ConfigureDevice list every interface of the configuration
// (CreateInterfaceList) instead of only the AudioControl and AudioStreaming ones.
BOOLEAN CUSBAudioCL::ConfiguresEveryInterface() const {
    return IsVendorProduct(kVendorVlor, kProductVlorVendorClass) ||
           IsVendorProduct(kVendorYamaha, kProductYamaha) ||
           IsVendorProduct(kVendorXmos, kProductXmos) || IsVendorProduct(kVendorSony, kProductSony);
}

// Gives 0 until ParseAudioFunction has stored a valid AudioControl header.
USHORT CUSBAudioCL::GetAudioClassRelease() const {
    return controlHeader_ != nullptr ? DescriptorU16(controlHeader_, UacField::kHeaderBcdAdc) : 0;
}

// ---------------------------------------------------------------------------------------------
// Initialisation

NTSTATUS CUSBAudioCL::InitializeDevice(PDEVICE_OBJECT deviceObject, ULONG irpPoolSize) {
    PAGED_CODE();
    NTSTATUS status = Initialize(deviceObject, irpPoolSize);
    if (!NT_SUCCESS(status)) {
        TraceError("InitializeDevice: USB layer failed, status 0x%08X", static_cast<ULONG>(status));
        return status;
    }
    // Parsing runs only once the USB layer has initialised; a USB failure returns before any model
    // is built.
    return ParseAudioFunction();
}

// Builds the model in a fixed order: interface class, AudioControl interface and header, entities,
// streaming interfaces, and then each stream's terminal plus the first capture and render
// interface. A failure returns with a partial model in place, which the next parse or the
// destructor frees.
NTSTATUS CUSBAudioCL::ParseAudioFunction() {
    FreeModel();
    PUSB_CONFIGURATION_DESCRIPTOR config = GetConfigurationDescriptor();
    if (config == nullptr)
        return STATUS_UNSUCCESSFUL;

    // Two devices expose their audio function under the vendor-specific class; every interface
    // search below uses interfaceClass_.
    interfaceClass_ = IsVendorProduct(kVendorVlor, kProductVlorVendorClass) ||
                              IsVendorProduct(kVendorYamaha, kProductYamaha)
                          ? USB_DEVICE_CLASS_VENDOR_SPECIFIC
                          : USB_DEVICE_CLASS_AUDIO;
    widenPacketLimits_ = IsVendorProduct(kVendorWidePackets, kProductWidePackets);

    // Finds the first AudioControl interface of that class with any interface number and alternate
    // setting 0.
    controlInterface_ = USBD_ParseConfigurationDescriptorEx(config, config, -1, 0, interfaceClass_,
                                                            USB_AUDIO_SUBCLASS_AUDIOCONTROL, -1);
    if (controlInterface_ == nullptr) {
        TraceError("no AudioControl interface of class 0x%02X", interfaceClass_);
        return STATUS_NOT_SUPPORTED;
    }

    // The class-specific header must follow the interface descriptor directly and hold both
    // bcdADC and wTotalLength.
    const UCHAR* blockEnd = BlockEnd(Bytes(controlInterface_));
    // header is the byte right after the interface descriptor, and blockEnd - header is the room
    // left in the AudioControl block.
    const UCHAR* header = Bytes(controlInterface_) + controlInterface_->bLength;
    // The checks run in order: three readable bytes, a bLength that holds the subtype and fits in
    // the block, then the CS_INTERFACE type and HEADER subtype.
    if (blockEnd - header < 3 || header[0] < 3 || header[0] > blockEnd - header ||
        header[1] != USB_AUDIO_CS_INTERFACE || DescriptorSubtype(header) != USB_AUDIO_AC_HEADER) {
        TraceError("AudioControl interface %u has no header", controlInterface_->bInterfaceNumber);
        return STATUS_NOT_SUPPORTED;
    }
    if (!DescriptorHas(header, UacField::kHeaderBcdAdc, 2)) {
        TraceError("AudioControl header of %u bytes", header[0]);
        return STATUS_NOT_SUPPORTED;
    }
    // Only an exact class-2 bcdADC selects class 2; any other value is parsed as class 1, which
    // also moves the wTotalLength field.
    isAudioClass2_ = DescriptorU16(header, UacField::kHeaderBcdAdc) == USB_AUDIO_BCD_ADC_2_0;
    const ULONG totalOffset =
        isAudioClass2_ ? UacField::kUac2HeaderTotalLength : UacField::kUac1HeaderTotalLength;
    if (!DescriptorHas(header, totalOffset, 2)) {
        TraceError("AudioControl header of %u bytes has no wTotalLength", header[0]);
        return STATUS_NOT_SUPPORTED;
    }
    // Devices in the field overstate wTotalLength; the entities are read up to the end of the
    // AudioControl interface whatever it says.
    const ULONG total = DescriptorU16(header, totalOffset);
    if (total > static_cast<ULONG>(blockEnd - header))
        TraceWarning("AudioControl header's wTotalLength %u reaches %u bytes past the interface",
                     total, static_cast<ULONG>(total - (blockEnd - header)));
    controlHeader_ = header;
    // Example: with 60 bytes between header and blockEnd, a wTotalLength of 80 is traced as 20
    // bytes past and controlEnd_ becomes blockEnd, while 40 gives header + 40.
    controlEnd_ = total < static_cast<ULONG>(blockEnd - header) ? header + total : blockEnd;

    // Entities must exist before the loop below resolves each stream's terminal through
    // FindEntity.
    NTSTATUS status = ParseControlInterface(header);
    if (!NT_SUCCESS(status))
        return status;
    status = EnumerateStreamingInterfaces();
    if (!NT_SUCCESS(status))
        return status;

    // ParseStreamingInterface guarantees alternate 1 exists, so every record has alternates[1];
    // the terminal link is read from alternate 1's AS_GENERAL, never alternate 0's.
    for (StreamingInterfaceRecord* r = streamingInterfaces_; r != nullptr; r = r->next) {
        const UCHAR* general = r->alternates[1].generalDescriptor;
        CUSBAudioEntity* linked =
            general != nullptr ? FindEntity(DescriptorU8(general, UacField::kGeneralTerminalLink))
                               : nullptr;
        // A missing AS_GENERAL, an ID that names no entity or a null AsTerminal result each fail
        // the whole parse.
        r->terminal = linked != nullptr ? linked->AsTerminal() : nullptr;
        if (r->terminal == nullptr) {
            TraceError("streaming interface %u is linked to no terminal", r->interfaceNumber);
            return STATUS_NOT_SUPPORTED;
        }
        // Every rate question of a UAC2 stream goes to its terminal's clock.
        if (isAudioClass2_ && r->terminal->GetClock() == nullptr) {
            TraceError("streaming interface %u: terminal %u has no clock", r->interfaceNumber,
                       r->terminal->GetID());
            return STATUS_NOT_SUPPORTED;
        }
        // The first input and the first output interface in interface order take the two roles;
        // later ones stay in the list without a role.
        if (r->isInput && captureInterface_ == nullptr)
            captureInterface_ = r;
        if (!r->isInput && renderInterface_ == nullptr)
            renderInterface_ = r;
    }
    // On class 1 any capture/render pair counts as sharing a clock; on class 2 both terminals must
    // name the same clock source ID. IsImplicitFeedbackMode returns TRUE whenever this is set.
    sharedClock_ = captureInterface_ != nullptr && renderInterface_ != nullptr &&
                   (!isAudioClass2_ || captureInterface_->terminal->GetClockSourceID() ==
                                           renderInterface_->terminal->GetClockSourceID());
    TraceInfo("audio class 0x%04X: %u streaming interfaces, capture %d, render %d, shared clock %u",
              GetAudioClassRelease(), streamingInterfaceCount_,
              captureInterface_ != nullptr ? captureInterface_->interfaceNumber : -1,
              renderInterface_ != nullptr ? renderInterface_->interfaceNumber : -1, sharedClock_);
    return status;
}

// Turns one AudioControl class descriptor into an entity. Null with endOfParse clear skips the
// descriptor (too short or unusable); endOfParse set stops ParseControlInterface, which happens
// for a subtype with no kind in this class version or when allocation fails. Subtypes 0x07 and
// 0x08 are mapped by number below.
CUSBAudioEntity* CUSBAudioCL::CreateEntity(const UCHAR* d, BOOLEAN* endOfParse) {
    *endOfParse = FALSE;
    // Without its ID byte a descriptor can be neither traced nor found, so it is skipped.
    if (DescriptorLength(d) < UacField::kId + 1) {
        TraceError("AudioControl descriptor of %u bytes skipped", DescriptorLength(d));
        return nullptr;
    }
    enum Kind { Input, Output, Feature, Processing, Dummy, ClockSource, ClockSelector, End };
    Kind kind = End;
    switch (DescriptorSubtype(d)) {
    case USB_AUDIO_AC_INPUT_TERMINAL:
        kind = Input;
        break;
    case USB_AUDIO_AC_OUTPUT_TERMINAL:
        kind = Output;
        break;
    case USB_AUDIO_AC_FEATURE_UNIT:
        kind = Feature;
        break;
    case 0x07:
        // Subtype 0x07 becomes a placeholder on class 2 and a processing unit on class 1.
        kind = isAudioClass2_ ? Dummy : Processing;
        break;
    case USB_AUDIO_AC_MIXER_UNIT:
    case USB_AUDIO_AC_SELECTOR_UNIT:
    case 0x08:
        kind = Dummy;
        break;
    case USB_AUDIO2_AC_EXTENSION_UNIT:
    case USB_AUDIO2_AC_CLOCK_MULTIPLIER:
    case USB_AUDIO2_AC_SAMPLE_RATE_CONVERTER:
        // These class-2 subtypes end the list when the device declared class 1, as do the clock
        // subtypes below.
        kind = isAudioClass2_ ? Dummy : End;
        break;
    case USB_AUDIO2_AC_CLOCK_SOURCE:
        kind = isAudioClass2_ ? ClockSource : End;
        break;
    case USB_AUDIO2_AC_CLOCK_SELECTOR:
        kind = isAudioClass2_ ? ClockSelector : End;
        break;
    // Any other subtype leaves kind at End, so descriptors after it are never read as entities.
    default:
        break;
    }
    if (kind == End) {
        TraceWarning("AudioControl subtype 0x%02X ends the entity list", DescriptorSubtype(d));
        *endOfParse = TRUE;
        return nullptr;
    }
    // The per-kind length check lives in CUSBAudioEntity; a descriptor that fails it is skipped
    // instead of ending the list.
    if (!CUSBAudioEntity::IsDescriptorUsable(d, isAudioClass2_)) {
        TraceError("AudioControl subtype 0x%02X, ID %u: %u bytes are too short, skipped",
                   DescriptorSubtype(d), DescriptorU8(d, UacField::kId), DescriptorLength(d));
        return nullptr;
    }
    // Each entity is allocated with the driver's pool type and tag and deleted by the FreeModel
    // loop.
    const POOL_TYPE pool = gDriverPool.poolType;
    CUSBAudioEntity* entity = nullptr;
    switch (kind) {
    case Input:
        entity = new (pool, kPoolTagDriver) CUSBAudioInputTerminal(this, d);
        break;
    case Output:
        entity = new (pool, kPoolTagDriver) CUSBAudioOutputTerminal(this, d);
        break;
    case Feature:
        entity = new (pool, kPoolTagDriver) CUSBAudioFeatureUnit(this, d);
        break;
    case Processing:
        entity = new (pool, kPoolTagDriver) CUSBAudioProcessingUnit(this, d);
        break;
    case ClockSource:
        entity = new (pool, kPoolTagDriver) CUSBAudioClockSource(this, d);
        break;
    case ClockSelector:
        entity = new (pool, kPoolTagDriver) CUSBAudioClockSelector(this, d);
        break;
    default:
        entity = new (pool, kPoolTagDriver) CUSBAudioDummyUnit(this, d);
        break;
    }
    // Running out of pool ends parsing, yet ParseControlInterface still returns success with the
    // entities built so far.
    if (entity == nullptr) {
        TraceError("no pool for entity %u", DescriptorU8(d, UacField::kId));
        *endOfParse = TRUE;
    }
    return entity;
}

// Walks the CS_INTERFACE descriptors from right after the header up to controlEnd_, appending
// entities in descriptor order, then links each one. A failed link is only traced, so the result
// is always STATUS_SUCCESS.
NTSTATUS CUSBAudioCL::ParseControlInterface(const UCHAR* header) {
    PUSB_CONFIGURATION_DESCRIPTOR config = GetConfigurationDescriptor();
    const UCHAR* end = controlEnd_;
    // tail points at the next link to fill, which keeps descriptor order without walking the list
    // each time.
    CUSBAudioEntity** tail = &entities_;
    for (const UCHAR* p = header + DescriptorLength(header); p < end;) {
        PUSB_COMMON_DESCRIPTOR d = USBD_ParseDescriptors(
            config, config->wTotalLength, const_cast<UCHAR*>(p), USB_AUDIO_CS_INTERFACE);
        if (d == nullptr || Bytes(d) >= end)
            break;
        // The cursor advances before CreateEntity, so a skipped descriptor still moves the walk
        // forward.
        p = Bytes(d) + d->bLength;
        BOOLEAN endOfParse = FALSE;
        CUSBAudioEntity* entity = CreateEntity(Bytes(d), &endOfParse);
        if (endOfParse)
            break;
        if (entity == nullptr)
            continue;
        *tail = entity;
        tail = &entity->next;
    }
    // A unit that cannot be linked stays out of every stream path; whether a stream can do
    // without it is judged per streaming interface (its terminal and clock).
    for (CUSBAudioEntity* e = entities_; e != nullptr; e = e->next) {
        // Link runs only over the complete list, after every entity in the block has been created.
        NTSTATUS status = e->Link();
        if (!NT_SUCCESS(status))
            TraceWarning("%s %u not linked, status 0x%08X", e->GetTypeName(), e->GetID(),
                         static_cast<ULONG>(status));
        e->Dump();
    }
    return STATUS_SUCCESS;
}

// Takes AudioStreaming interfaces with consecutive numbers after the AudioControl interface and
// stops at the first number without one. Each one is parsed into a record appended in number
// order; any parse failure frees only that record and aborts, leaving earlier records for
// FreeModel.
NTSTATUS CUSBAudioCL::EnumerateStreamingInterfaces() {
    PUSB_CONFIGURATION_DESCRIPTOR config = GetConfigurationDescriptor();
    StreamingInterfaceRecord** tail = &streamingInterfaces_;
    // Example: with control interface 0, numbers 1, 2, 3 are tried; if 2 is not AudioStreaming,
    // only interface 1 is recorded. The bound keeps n within UCHAR for the cast below.
    for (ULONG n = controlInterface_->bInterfaceNumber + 1u; n <= 0xFF; ++n) {
        if (USBD_ParseConfigurationDescriptorEx(config, config, static_cast<LONG>(n), 0,
                                                interfaceClass_, USB_AUDIO_SUBCLASS_AUDIOSTREAMING,
                                                -1) == nullptr)
            break;
        auto* record = static_cast<StreamingInterfaceRecord*>(AllocateZeroedPool(
            sizeof(StreamingInterfaceRecord), gDriverPool.poolType, kPoolTagDriver));
        if (record == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
        // Each record's feedbackLock is set up once here, when the record is created.
        KeInitializeSpinLock(&record->feedbackLock);
        record->interfaceNumber = static_cast<UCHAR>(n);
        NTSTATUS status = ParseStreamingInterface(record);
        if (!NT_SUCCESS(status)) {
            FreePoolIfSet(record->alternates);
            FreePoolIfSet(record);
            return status;
        }
        *tail = record;
        tail = &record->next;
        ++streamingInterfaceCount_;
    }
    return STATUS_SUCCESS;
}

// AS_GENERAL must reach the channel-count byte on class 2 and both bytes of the format tag on
// class 1; ParseAlternate skips shorter ones.
BOOLEAN CUSBAudioCL::IsUsableGeneral(const UCHAR* d) const {
    return DescriptorLength(d) >= (isAudioClass2_ ? UacField::kUac2GeneralChannels + 1
                                                  : UacField::kUac1GeneralFormatTag + 2);
}

BOOLEAN CUSBAudioCL::IsUsableFormat(const UCHAR* general, const UCHAR* d) const {
    if (!DescriptorHas(d, UacField::kFormatType, 1))
        return FALSE;
    if (DescriptorU8(d, UacField::kFormatType) != USB_AUDIO_FORMAT_TYPE_I)
        return TRUE; // other types are recognised by their type and never read further
    if (isAudioClass2_) {
        if (!DescriptorHas(d, UacField::kUac2FormatBitResolution, 1))
            return FALSE;
        // Without channels or a subslot a frame would have no bytes.
        const BOOLEAN noChannels =
            general != nullptr && DescriptorU8(general, UacField::kUac2GeneralChannels) == 0;
        return !noChannels && DescriptorU8(d, UacField::kUac2FormatSubslotSize) != 0;
    }
    if (!DescriptorHas(d, UacField::kUac1FormatRateType, 1))
        return FALSE;
    const ULONG rates = DescriptorU8(d, UacField::kUac1FormatRateType);
    // Rates are 3 bytes each and a rate type of 0 is read as two of them. Example: rate type 4
    // needs 12 bytes from kUac1FormatRates, and 0 needs 6.
    if (!DescriptorHas(d, UacField::kUac1FormatRates, 3 * (rates == 0 ? 2 : rates)))
        return FALSE;
    return DescriptorU8(d, UacField::kUac1FormatChannels) != 0 &&
           DescriptorU8(d, UacField::kUac1FormatSubframeSize) != 0;
}

// On class 2 roles follow the usage bits: the first endpoint with a valid interval and the data
// bit clear becomes the data endpoint, and the first valid one with feedback usage becomes the
// feedback endpoint. Only bNumEndpoints endpoints inside the alternate's block are looked at.
void CUSBAudioCL::ParseUac2Endpoints(AlternateSettingEntry* entry, const UCHAR* end) {
    const PUSB_INTERFACE_DESCRIPTOR alt = entry->interfaceDescriptor;
    PUSB_ENDPOINT_DESCRIPTOR e = NextEndpoint(Bytes(alt) + alt->bLength, end);
    for (ULONG k = 0; k < alt->bNumEndpoints && e != nullptr; ++k) {
        const BOOLEAN valid = IsEndpointIntervalValid(&e);
        if ((e->bmAttributes & kUsageDataBit) == 0 && valid && entry->dataEndpoint == nullptr)
            entry->dataEndpoint = e;
        else if ((e->bmAttributes & kUsageMask) == USB_ENDPOINT_USAGE_FEEDBACK && valid &&
                 entry->feedbackEndpoint == nullptr)
            entry->feedbackEndpoint = e;
        e = NextEndpoint(Bytes(e) + e->bLength, end);
    }
}

void CUSBAudioCL::ParseUac1Endpoints(AlternateSettingEntry* entry, const UCHAR* end) {
    const PUSB_INTERFACE_DESCRIPTOR alt = entry->interfaceDescriptor;
    const UCHAR* start = Bytes(alt) + alt->bLength;
    // TRUE when another endpoint of this alternate is at least 9 bytes long and its synch address
    // equals target's address.
    auto namesAsSynch = [&](PUSB_ENDPOINT_DESCRIPTOR target) {
        PUSB_ENDPOINT_DESCRIPTOR f = NextEndpoint(start, end);
        for (ULONG k = 0; k < alt->bNumEndpoints && f != nullptr; ++k) {
            // Endpoints shorter than 9 bytes are not read for a synch address.
            if (f != target && f->bLength >= 9 &&
                DescriptorU8(Bytes(f), UacField::kUac1EndpointSynchAddress) ==
                    target->bEndpointAddress)
                return TRUE;
            f = NextEndpoint(Bytes(f) + f->bLength, end);
        }
        return FALSE;
    };
    // The data endpoint is the first that is not some other endpoint's synch endpoint: older
    // descriptors leave the usage bits of a feedback endpoint clear.
    PUSB_ENDPOINT_DESCRIPTOR firstData = nullptr;
    PUSB_ENDPOINT_DESCRIPTOR e = NextEndpoint(start, end);
    for (ULONG k = 0; k < alt->bNumEndpoints && e != nullptr; ++k) {
        if ((e->bmAttributes & kUsageDataBit) == 0) {
            if (firstData == nullptr)
                firstData = e;
            if (!namesAsSynch(e)) {
                // Example: endpoints 0x01 (synch address 0x81) and 0x81 (synch address 0), both
                // with the data bit clear: no endpoint names 0x01, so 0x01 is the data endpoint
                // and the loop stops.
                entry->dataEndpoint = e;
                break;
            }
        }
        e = NextEndpoint(Bytes(e) + e->bLength, end);
    }
    // If every data-bit-clear endpoint is named as a synch endpoint, the first of them is used
    // anyway.
    if (entry->dataEndpoint == nullptr)
        entry->dataEndpoint = firstData;
    PUSB_ENDPOINT_DESCRIPTOR data = entry->dataEndpoint;
    e = NextEndpoint(start, end);
    for (ULONG k = 0; k < alt->bNumEndpoints && e != nullptr; ++k) {
        // A feedback candidate must differ from the data endpoint, have a valid interval and have
        // no synchronization type bits; only the endpoint the data endpoint's synch address names
        // is taken, and other candidates are traced.
        if (e != data && IsEndpointIntervalValid(&e) &&
            (e->bmAttributes & USB_ENDPOINT_SYNCHRONIZATION_MASK) == 0 && data != nullptr &&
            entry->feedbackEndpoint == nullptr) {
            if (data->bLength >= 9 &&
                DescriptorU8(Bytes(data), UacField::kUac1EndpointSynchAddress) ==
                    e->bEndpointAddress)
                entry->feedbackEndpoint = e;
            else
                TraceError("interface %u alternate %u: endpoint 0x%02X is not the data endpoint's "
                           "synch endpoint",
                           alt->bInterfaceNumber, alt->bAlternateSetting, e->bEndpointAddress);
        }
        e = NextEndpoint(Bytes(e) + e->bLength, end);
    }
}

// Fills one alternate's entry: data and feedback endpoints by class version, the first usable
// AS_GENERAL and FORMAT_TYPE in the block, then the data endpoint's EP_GENERAL. An alternate with
// no endpoints keeps every field null.
void CUSBAudioCL::ParseAlternate(AlternateSettingEntry* entry, const UCHAR* end) {
    const PUSB_INTERFACE_DESCRIPTOR alt = entry->interfaceDescriptor;
    if (alt->bNumEndpoints == 0)
        return;
    if (isAudioClass2_)
        ParseUac2Endpoints(entry, end);
    else
        ParseUac1Endpoints(entry, end);

    const UCHAR* start = Bytes(alt) + alt->bLength;
    // The loop ends at the first usable AS_GENERAL; unusable ones before it are traced and passed
    // over.
    for (const UCHAR* d =
             FindClassDescriptor(start, end, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AS_GENERAL);
         d != nullptr && entry->generalDescriptor == nullptr;
         d = FindClassDescriptor(d + d[0], end, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AS_GENERAL)) {
        if (IsUsableGeneral(d))
            entry->generalDescriptor = d;
        else
            TraceError("interface %u alternate %u: AS_GENERAL of %u bytes skipped",
                       alt->bInterfaceNumber, alt->bAlternateSetting, d[0]);
    }
    // FORMAT_TYPE is searched after AS_GENERAL because class-2 usability reads its channel count.
    for (const UCHAR* d =
             FindClassDescriptor(start, end, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AS_FORMAT_TYPE);
         d != nullptr && entry->formatDescriptor == nullptr;
         d = FindClassDescriptor(d + d[0], end, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AS_FORMAT_TYPE)) {
        if (IsUsableFormat(entry->generalDescriptor, d))
            entry->formatDescriptor = d;
        else
            TraceError("interface %u alternate %u: FORMAT_TYPE of %u bytes unusable, skipped",
                       alt->bInterfaceNumber, alt->bAlternateSetting, d[0]);
    }
    if (entry->dataEndpoint == nullptr) {
        TraceError("interface %u alternate %u: no data endpoint", alt->bInterfaceNumber,
                   alt->bAlternateSetting);
        return;
    }
    // The data endpoint's own class-specific descriptor follows it before any other endpoint.
    const UCHAR* afterData = Bytes(entry->dataEndpoint) + entry->dataEndpoint->bLength;
    PUSB_ENDPOINT_DESCRIPTOR nextEndpoint = NextEndpoint(afterData, end);
    // Example: data endpoint, its CS_ENDPOINT, then the feedback endpoint: dataEnd is the feedback
    // endpoint, so a CS_ENDPOINT after it is never taken as the data endpoint's.
    const UCHAR* dataEnd = nextEndpoint != nullptr ? Bytes(nextEndpoint) : end;
    const UCHAR* general =
        FindClassDescriptor(afterData, dataEnd, USB_AUDIO_CS_ENDPOINT, USB_AUDIO_EP_GENERAL);
    if (general != nullptr && DescriptorHas(general, UacField::kEndpointGeneralAttributes, 1))
        entry->endpointGeneral = general;
    else
        TraceError("interface %u alternate %u: no usable EP_GENERAL", alt->bInterfaceNumber,
                   alt->bAlternateSetting);
}

// Needs alternate 1 with at least one endpoint, counts consecutive alternates from 2 up, allocates
// one entry per alternate including 0 and parses each. On failure the alternates array is freed
// here and the record by the caller; on success the direction comes from alternate 1's data
// endpoint.
NTSTATUS CUSBAudioCL::ParseStreamingInterface(StreamingInterfaceRecord* record) {
    PUSB_CONFIGURATION_DESCRIPTOR config = GetConfigurationDescriptor();
    const LONG n = record->interfaceNumber;
    auto findAlternate = [&](ULONG alternate) {
        return USBD_ParseConfigurationDescriptorEx(config, config, n, static_cast<LONG>(alternate),
                                                   interfaceClass_,
                                                   USB_AUDIO_SUBCLASS_AUDIOSTREAMING, -1);
    };
    PUSB_INTERFACE_DESCRIPTOR first = findAlternate(1);
    if (first == nullptr || first->bNumEndpoints == 0 ||
        NextEndpoint(Bytes(first) + first->bLength, BlockEnd(Bytes(first))) == nullptr) {
        TraceError("streaming interface %d has no alternate setting 1 with an endpoint", n);
        return STATUS_NOT_SUPPORTED;
    }
    ULONG count = 2;
    // Alternate numbers must be consecutive, so a gap ends the count. Example: alternates 0, 1, 2
    // and 4 give count 3, and alternate 4 is never recorded.
    while (count <= 0xFF && findAlternate(count) != nullptr)
        ++count;
    record->alternates = static_cast<AlternateSettingEntry*>(AllocateZeroedPool(
        count * sizeof(AlternateSettingEntry), gDriverPool.poolType, kPoolTagDriver));
    if (record->alternates == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    record->alternateCount = count;
    for (ULONG i = 0; i < count; ++i) {
        AlternateSettingEntry* entry = &record->alternates[i];
        // Alternate 0 is looked up as well; without it the interface fails.
        entry->interfaceDescriptor = findAlternate(i);
        if (entry->interfaceDescriptor == nullptr) {
            TraceError("streaming interface %d has no alternate setting %u", n, i);
            FreePoolIfSet(record->alternates);
            record->alternates = nullptr;
            record->alternateCount = 0;
            return STATUS_NOT_SUPPORTED;
        }
        ParseAlternate(entry, BlockEnd(Bytes(entry->interfaceDescriptor)));
    }
    // The direction is the data endpoint's; a feedback endpoint may well be listed first.
    PUSB_ENDPOINT_DESCRIPTOR data = record->alternates[1].dataEndpoint;
    // Without a parsed data endpoint, the first endpoint of alternate 1 with the data bit clear
    // sets the direction; it is not stored in the entry.
    if (data == nullptr) {
        const UCHAR* end = BlockEnd(Bytes(first));
        for (PUSB_ENDPOINT_DESCRIPTOR e = NextEndpoint(Bytes(first) + first->bLength, end);
             e != nullptr && data == nullptr; e = NextEndpoint(Bytes(e) + e->bLength, end)) {
            if ((e->bmAttributes & kUsageDataBit) == 0)
                data = e;
        }
    }
    if (data == nullptr) {
        TraceError("streaming interface %d: alternate setting 1 has no data endpoint", n);
        FreePoolIfSet(record->alternates);
        record->alternates = nullptr;
        record->alternateCount = 0;
        return STATUS_NOT_SUPPORTED;
    }
    record->isInput = USB_ENDPOINT_DIRECTION_IN(data->bEndpointAddress) ? 1 : 0;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Configuration and pipes

PUSBD_INTERFACE_LIST_ENTRY CUSBAudioCL::CreateAudioInterfaceList(ULONG* count) {
    // Room for the control interface, every streaming interface and a zero-filled entry that ends
    // the list.
    const ULONG entries = streamingInterfaceCount_ + 2;
    auto* list = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(AllocateZeroedPool(
        entries * sizeof(USBD_INTERFACE_LIST_ENTRY), gDriverPool.poolType, kPoolTagDriver));
    if (list == nullptr)
        return nullptr;
    ULONG i = 0;
    if (controlInterface_ != nullptr)
        list[i++].InterfaceDescriptor = controlInterface_;
    for (StreamingInterfaceRecord* r = streamingInterfaces_; r != nullptr; r = r->next)
        list[i++].InterfaceDescriptor = r->alternates[0].interfaceDescriptor;
    // The count leaves out the terminating entry.
    if (count != nullptr)
        *count = i;
    return list;
}

// Selects the configuration with all interfaces or only the audio ones, puts each streaming
// interface on alternate 0 and binds its pipes. The list is freed on every path after the request;
// a failed selection stops at that interface and skips binding.
NTSTATUS CUSBAudioCL::ConfigureDevice() {
    PAGED_CODE();
    ULONG count = 0;
    PUSBD_INTERFACE_LIST_ENTRY list =
        ConfiguresEveryInterface() ? CreateInterfaceList(&count) : CreateAudioInterfaceList(&count);
    if (list == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = ConfigurationRequest(list, static_cast<LONG>(count));
    if (NT_SUCCESS(status)) {
        for (StreamingInterfaceRecord* r = streamingInterfaces_; r != nullptr; r = r->next) {
            // currentAlternate is set to 0 before the selection, so BindPipes reads alternate 0's
            // endpoints.
            r->currentAlternate = 0;
            status = SelectAlternate(r->interfaceNumber, 0);
            if (!NT_SUCCESS(status))
                break;
        }
    }
    if (NT_SUCCESS(status))
        status = BindPipes();
    else
        TraceError("ConfigureDevice failed, status 0x%08X", static_cast<ULONG>(status));
    ExFreePool(list);
    return status;
}

// For each streaming interface, looks up the pipes of the current alternate's data and feedback
// endpoints and normalizes their intervals. An absent endpoint clears its pipe; a missing pipe is
// traced, sets STATUS_NOT_SUPPORTED and binding goes on for the rest.
NTSTATUS CUSBAudioCL::BindPipes() {
    NTSTATUS result = STATUS_SUCCESS;
    auto bind = [&](PUSB_ENDPOINT_DESCRIPTOR endpoint, PUSBD_PIPE_INFORMATION* pipe) {
        *pipe = nullptr;
        if (endpoint == nullptr)
            return;
        *pipe = FindPipe(endpoint->bEndpointAddress);
        if (*pipe == nullptr) {
            TraceError("no pipe for endpoint 0x%02X", endpoint->bEndpointAddress);
            result = STATUS_NOT_SUPPORTED;
            return;
        }
        // The returned status is dropped; a changed interval is only traced.
        NormalizePipeInterval(*pipe);
    };
    for (StreamingInterfaceRecord* r = streamingInterfaces_; r != nullptr; r = r->next) {
        const AlternateSettingEntry& e = r->alternates[r->currentAlternate];
        bind(e.dataEndpoint, &r->dataPipe);
        bind(e.feedbackEndpoint, &r->feedbackPipe);
    }
    return result;
}

// Clamps an isochronous pipe's interval in place to 1..4 on high speed and to 1 on full speed.
// Example: on high speed 0 becomes 1 and 7 becomes 4; on full speed 2 becomes 1.
// STATUS_UNSUCCESSFUL only reports that a change was made.
NTSTATUS CUSBAudioCL::NormalizePipeInterval(PUSBD_PIPE_INFORMATION pipe) {
    if (pipe->PipeType != UsbdPipeTypeIsochronous)
        return STATUS_SUCCESS;
    UCHAR interval = pipe->Interval;
    if (IsHighSpeed())
        interval = interval == 0 ? 1 : (interval > 4 ? 4 : interval);
    else
        interval = 1;
    if (interval == pipe->Interval)
        return STATUS_SUCCESS;
    TraceError("pipe 0x%02X: interval %u taken as %u", pipe->EndpointAddress, pipe->Interval,
               interval);
    pipe->Interval = interval;
    return STATUS_UNSUCCESSFUL;
}

ULONG CUSBAudioCL::GetCurrentAlternate(BOOLEAN capture) const {
    StreamingInterfaceRecord* r = RecordOf(capture);
    // Gives 0 when no record serves that direction.
    return r != nullptr ? r->currentAlternate : 0;
}

// TRUE when capture and render share a clock, or when capture's alternate 1 data endpoint has
// implicit-feedback usage.
BOOLEAN CUSBAudioCL::IsImplicitFeedbackMode() const {
    if (sharedClock_)
        return TRUE;
    const StreamingInterfaceRecord* c = captureInterface_;
    return c != nullptr && c->alternateCount >= 2 && c->alternates[1].dataEndpoint != nullptr &&
           (c->alternates[1].dataEndpoint->bmAttributes & kUsageMask) ==
               USB_ENDPOINT_USAGE_IMPLICIT_FEEDBACK;
}

// ---------------------------------------------------------------------------------------------
// Entities and requests

CUSBAudioEntity* CUSBAudioCL::FindEntity(UCHAR id) const {
    // Searches in descriptor order, so with duplicate IDs the first entity wins.
    for (CUSBAudioEntity* e = entities_; e != nullptr; e = e->next) {
        if (e->GetID() == id)
            return e;
    }
    return nullptr;
}

CUSBAudioClock* CUSBAudioCL::FindClock(UCHAR id) const {
    CUSBAudioEntity* e = FindEntity(id);
    // Null for an unknown ID or when AsClock gives null for the entity found.
    return e != nullptr ? e->AsClock() : nullptr;
}

NTSTATUS CUSBAudioCL::ClassRequest(UCHAR bmRequestType, UCHAR bRequest, USHORT wValue,
                                   USHORT wIndex, USHORT wLength, void* buffer,
                                   ULONG* transferred) {
    // PAGED_CODE limits callers to IRQL at or below APC_LEVEL.
    PAGED_CODE();
    return ControlRequest(bmRequestType, bRequest, wValue, wIndex, wLength, buffer, transferred);
}

NTSTATUS CUSBAudioCL::EntityRequest(UCHAR bmRequestType, UCHAR bRequest, UCHAR controlSelector,
                                    UCHAR channel, UCHAR entityId, USHORT wLength, void* buffer,
                                    ULONG* transferred) {
    // Example: selector 1, channel 0 and entity 5 on control interface 0 give wValue 0x0100 and
    // wIndex 0x0500; without a control interface the low byte of wIndex is 0.
    const USHORT wValue = static_cast<USHORT>(controlSelector << 8 | channel);
    const USHORT wIndex = static_cast<USHORT>(
        entityId << 8 | (controlInterface_ != nullptr ? controlInterface_->bInterfaceNumber : 0));
    NTSTATUS status =
        ClassRequest(bmRequestType, bRequest, wValue, wIndex, wLength, buffer, transferred);
    if (!NT_SUCCESS(status))
        TraceError("entity %u request %02X %02X wValue 0x%04X failed, status 0x%08X", entityId,
                   bmRequestType, bRequest, wValue, static_cast<ULONG>(status));
    return status;
}
