// CUSBAudioCL: the formats and sample rates the streaming interfaces carry, the choice of
// alternate setting, the device's clocks, and the packet sizes of a selected format.
#include "usbaudiocl.h"

#include "usbaudiodescriptor.h"
#include "util/trace.h"

namespace {

// Passed to the clock's range queries with a lower bound of 0, so the whole range the clock offers
// comes back.
constexpr ULONG kAnyRate = 0xFFFFFFFF;

ULONG MinOf(ULONG a, ULONG b) {
    return a < b ? a : b;
}
ULONG MaxOf(ULONG a, ULONG b) {
    return a > b ? a : b;
}

// The WAVE tag a UAC2 bmFormats names when it names exactly one family.
USHORT TagOfFormats(ULONG formats) {
    if (formats & (USB_AUDIO2_FORMAT_PCM | USB_AUDIO2_FORMAT_PCM8))
        return kFormatTagPcm;
    if (formats & USB_AUDIO2_FORMAT_IEEE_FLOAT)
        return kFormatTagIeeeFloat;
    if (formats & USB_AUDIO2_FORMAT_ALAW)
        return kFormatTagALaw;
    if (formats & USB_AUDIO2_FORMAT_MULAW)
        return kFormatTagMuLaw;
    return 0;
}

// UAC2: every format bit set must belong to the tag's family, and the resolution must fit it.
BOOLEAN Uac2FormatsCarry(ULONG formats, USHORT tag, ULONG resolution) {
    for (ULONG bit = 0; bit < 32; ++bit) {
        if ((formats & (1u << bit)) == 0)
            continue;
        USHORT needs = 0;
        switch (1u << bit) {
        case USB_AUDIO2_FORMAT_PCM:
        case USB_AUDIO2_FORMAT_PCM8:
            needs = kFormatTagPcm;
            break;
        case USB_AUDIO2_FORMAT_IEEE_FLOAT:
            needs = kFormatTagIeeeFloat;
            break;
        case USB_AUDIO2_FORMAT_ALAW:
            needs = kFormatTagALaw;
            break;
        case USB_AUDIO2_FORMAT_MULAW:
            needs = kFormatTagMuLaw;
            break;
        default:
            break;
        }
        if (needs != tag)
            return FALSE;
    }
    // An 8-bit resolution needs PCM8 in the bitmap. Any other resolution needs PCM or IEEE float.
    if (resolution == 8)
        return (formats & USB_AUDIO2_FORMAT_PCM8) != 0;
    return (formats & (USB_AUDIO2_FORMAT_PCM | USB_AUDIO2_FORMAT_IEEE_FLOAT)) != 0;
}

// Applies the same rule to a UAC1 wFormatTag, which names a single format. Unknown tags are
// rejected outright.
BOOLEAN Uac1FormatCarries(USHORT formatTag, USHORT tag, ULONG resolution) {
    USHORT needs = 0;
    switch (formatTag) {
    case USB_AUDIO1_FORMAT_PCM:
    case USB_AUDIO1_FORMAT_PCM8:
        needs = kFormatTagPcm;
        break;
    case USB_AUDIO1_FORMAT_IEEE_FLOAT:
        needs = kFormatTagIeeeFloat;
        break;
    case USB_AUDIO1_FORMAT_ALAW:
        needs = kFormatTagALaw;
        break;
    case USB_AUDIO1_FORMAT_MULAW:
        needs = kFormatTagMuLaw;
        break;
    default:
        return FALSE;
    }
    if (needs != tag)
        return FALSE;
    if (resolution == 8)
        return formatTag == USB_AUDIO1_FORMAT_PCM8;
    return formatTag == USB_AUDIO1_FORMAT_PCM || formatTag == USB_AUDIO1_FORMAT_IEEE_FLOAT;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// What the descriptors say

StreamingInterfaceRecord* CUSBAudioCL::RecordOf(BOOLEAN capture) const {
    return capture ? captureInterface_ : renderInterface_;
}

// Returns null when there is no record, no terminal, or a terminal without a clock.
CUSBAudioClock* CUSBAudioCL::ClockOf(const StreamingInterfaceRecord* record) const {
    return record != nullptr && record->terminal != nullptr ? record->terminal->GetClock()
                                                            : nullptr;
}

// The output is zeroed first, so fields a class version does not fill read as 0. Under UAC2,
// rateCount, lowerRate and upperRate stay 0 because rates come from the clock. An alternate
// lacking either the general or the format descriptor returns FALSE. Channels come from the
// general descriptor under UAC2 and from the format descriptor under UAC1.
BOOLEAN CUSBAudioCL::GetAlternateFormat(const StreamingInterfaceRecord* record, ULONG alternate,
                                        AlternateFormat* format) const {
    RtlZeroMemory(format, sizeof(*format));
    if (record == nullptr || alternate >= record->alternateCount)
        return FALSE;
    const AlternateSettingEntry& e = record->alternates[alternate];
    const UCHAR* general = e.generalDescriptor;
    const UCHAR* type = e.formatDescriptor;
    if (general == nullptr || type == nullptr)
        return FALSE;
    format->formatType = DescriptorU8(type, UacField::kFormatType);
    if (isAudioClass2_) {
        format->formats = DescriptorU32(general, UacField::kUac2GeneralFormats);
        format->formatTag = TagOfFormats(format->formats);
        format->channels = DescriptorU8(general, UacField::kUac2GeneralChannels);
        if (format->formatType == USB_AUDIO_FORMAT_TYPE_I) {
            format->subslotBytes = DescriptorU8(type, UacField::kUac2FormatSubslotSize);
            format->bits = DescriptorU8(type, UacField::kUac2FormatBitResolution);
        }
        return TRUE;
    }
    format->formatTag = DescriptorU16(general, UacField::kUac1GeneralFormatTag);
    if (format->formatType == USB_AUDIO_FORMAT_TYPE_I) {
        format->channels = DescriptorU8(type, UacField::kUac1FormatChannels);
        format->subslotBytes = DescriptorU8(type, UacField::kUac1FormatSubframeSize);
        format->bits = DescriptorU8(type, UacField::kUac1FormatBitResolution);
        format->rateCount = DescriptorU8(type, UacField::kUac1FormatRateType);
        // A bSamFreqType of 0 means a continuous range: two 3-byte rates, lower then upper.
        if (format->rateCount == 0) {
            format->lowerRate = DescriptorU24(type, UacField::kUac1FormatRates);
            format->upperRate = DescriptorU24(type, UacField::kUac1FormatRates + 3);
        }
    }
    return TRUE;
}

ULONG CUSBAudioCL::GetAlternateRate(const StreamingInterfaceRecord* record, ULONG alternate,
                                    ULONG index) const {
    AlternateFormat f;
    if (isAudioClass2_ || !GetAlternateFormat(record, alternate, &f) ||
        f.formatType != USB_AUDIO_FORMAT_TYPE_I || index >= f.rateCount)
        return 0;
    // The parser made sure all bSamFreqType rates lie inside the descriptor.
    return DescriptorU24(record->alternates[alternate].formatDescriptor,
                         UacField::kUac1FormatRates + 3 * index);
}

// A continuous range matches inclusively; a discrete list matches only exactly. Example: the range
// 8000–48000 accepts 44100, but the list {44100, 48000} rejects 32000.
BOOLEAN CUSBAudioCL::ListsRate(const StreamingInterfaceRecord* record, ULONG alternate,
                               ULONG rate) const {
    AlternateFormat f;
    if (!GetAlternateFormat(record, alternate, &f) || f.formatType != USB_AUDIO_FORMAT_TYPE_I)
        return FALSE;
    if (f.rateCount == 0)
        return f.lowerRate <= rate && rate <= f.upperRate;
    for (ULONG i = 0; i < f.rateCount; ++i) {
        if (GetAlternateRate(record, alternate, i) == rate)
            return TRUE;
    }
    return FALSE;
}

// ---------------------------------------------------------------------------------------------
// Requests that change the device

NTSTATUS CUSBAudioCL::SelectAlternateAndBind(StreamingInterfaceRecord* record, ULONG alternate) {
    // currentAlternate changes only when the select succeeds. A select error is returned ahead of
    // a bind error.
    NTSTATUS status = SelectAlternate(record->interfaceNumber, static_cast<UCHAR>(alternate));
    if (NT_SUCCESS(status))
        record->currentAlternate = alternate;
    // The old pipes are gone whatever happened.
    NTSTATUS bound = BindPipes();
    return NT_SUCCESS(status) ? bound : status;
}

// Probes by switching to the alternate, reading the endpoint's current sampling frequency, and
// switching back. It refuses while another non-zero alternate is active, and the alternate passed
// must have a data endpoint. The reply must be exactly 3 bytes and equal rate; for example, bytes
// 0x44, 0xAC, 0x00 read as 44100.
BOOLEAN CUSBAudioCL::EndpointReportsRate(StreamingInterfaceRecord* record, ULONG alternate,
                                         ULONG rate) {
    const ULONG previous = record->currentAlternate;
    // Switching alternates under a running stream would stop it.
    if (previous != 0 && previous != alternate) {
        TraceWarning("interface %u streams on alternate %u; %u Hz on alternate %u not probed",
                     record->interfaceNumber, previous, rate, alternate);
        return FALSE;
    }
    if (previous != alternate) {
        NTSTATUS status = SelectAlternateAndBind(record, alternate);
        if (!NT_SUCCESS(status)) {
            TraceWarning("interface %u: alternate %u cannot be selected, status 0x%08X",
                         record->interfaceNumber, alternate, static_cast<ULONG>(status));
            // currentAlternate differs from previous only when the select worked and binding
            // failed, so only then is the old setting put back.
            if (record->currentAlternate != previous)
                SelectAlternateAndBind(record, previous);
            return FALSE;
        }
    }
    UCHAR value[3] = {};
    ULONG transferred = 0;
    const UCHAR endpoint = record->alternates[alternate].dataEndpoint->bEndpointAddress;
    NTSTATUS status = ClassRequest(kClassGetEndpoint, USB_AUDIO1_GET_CUR,
                                   USB_AUDIO1_EP_SAMPLING_FREQ_CONTROL << 8, endpoint,
                                   sizeof(value), value, &transferred);
    // The previous alternate is restored even when the read failed. A failed restore is only
    // traced.
    if (previous != alternate) {
        NTSTATUS back = SelectAlternateAndBind(record, previous);
        if (!NT_SUCCESS(back))
            TraceError("interface %u: alternate %u cannot be restored, status 0x%08X",
                       record->interfaceNumber, previous, static_cast<ULONG>(back));
    }
    return NT_SUCCESS(status) && transferred == sizeof(value) && DescriptorU24(value, 0) == rate;
}

// ---------------------------------------------------------------------------------------------
// Formats

NTSTATUS CUSBAudioCL::FindAlternateSetting(StreamingInterfaceRecord* record, USHORT formatTag,
                                           ULONG channels, ULONG bits, ULONG rate,
                                           ULONG* outChannels, ULONG* outBits,
                                           ULONG* outAlternate) {
    PAGED_CODE();
    // Any zero among channels, bits and rate is a request for idle. It succeeds with alternate 0
    // and 0 bits, and echoes channels back.
    if (channels == 0 || bits == 0 || rate == 0) {
        if (outChannels != nullptr)
            *outChannels = channels;
        if (outBits != nullptr)
            *outBits = 0;
        if (outAlternate != nullptr)
            *outAlternate = 0;
        return STATUS_SUCCESS;
    }
    // Under UAC2 the clock must accept the rate before any alternate is examined. Its success code
    // is what every later successful return passes on.
    NTSTATUS clockStatus = STATUS_SUCCESS;
    if (isAudioClass2_) {
        CUSBAudioClock* clock = ClockOf(record);
        if (clock == nullptr)
            return STATUS_NOT_SUPPORTED;
        clockStatus = clock->IsSampleRateSupported(rate);
        if (!NT_SUCCESS(clockStatus))
            return clockStatus;
    }
    ULONG bestChannels = 0, bestBits = 0, bestAlternate = 0;
    BOOLEAN candidate = FALSE;
    // Alternate 0 is never a candidate, and alternates without a data endpoint or a format are
    // skipped. Under UAC1 an alternate must also list the rate.
    for (ULONG n = 1; n < record->alternateCount; ++n) {
        const AlternateSettingEntry& e = record->alternates[n];
        AlternateFormat f;
        if (e.dataEndpoint == nullptr || !GetAlternateFormat(record, n, &f))
            continue;
        if (f.formatType != USB_AUDIO_FORMAT_TYPE_I) {
            TraceWarning("interface %u alternate %u: format type %u", record->interfaceNumber, n,
                         f.formatType);
            continue;
        }
        if (isAudioClass2_) {
            if (!Uac2FormatsCarry(f.formats, formatTag, f.bits)) {
                TraceWarning(
                    "interface %u alternate %u: bmFormats 0x%08X without tag %u at %u bits",
                    record->interfaceNumber, n, f.formats, formatTag, f.bits);
                continue;
            }
        } else {
            if (!Uac1FormatCarries(f.formatTag, formatTag, f.bits)) {
                TraceWarning("interface %u alternate %u: wFormatTag %u without tag %u at %u bits",
                             record->interfaceNumber, n, f.formatTag, formatTag, f.bits);
                continue;
            }
            if (!ListsRate(record, n, rate)) {
                TraceWarning("interface %u alternate %u: no %u Hz", record->interfaceNumber, n,
                             rate);
                continue;
            }
            // An input whose rate cannot be set may only run at the one it reports.
            const BOOLEAN settable =
                e.endpointGeneral != nullptr &&
                (DescriptorU8(e.endpointGeneral, UacField::kEndpointGeneralAttributes) &
                 USB_AUDIO1_EP_SAMPLING_FREQUENCY) != 0;
            // Only inputs with at least two discrete rates and no sampling frequency control are
            // probed. A single discrete rate was already matched by ListsRate, and continuous
            // ranges are not probed.
            if (f.rateCount >= 2 && record->isInput && !settable &&
                !EndpointReportsRate(record, n, rate)) {
                TraceWarning("interface %u alternate %u: endpoint does not run at %u Hz",
                             record->interfaceNumber, n, rate);
                continue;
            }
        }
        // bits is compared against the bit resolution, but callers receive the container size. For
        // example, 24 bits in 4-byte subslots matches a request for 24 and reports 32.
        const ULONG container = f.subslotBytes * 8;
        if (f.channels == channels && f.bits == bits) {
            if (outChannels != nullptr)
                *outChannels = channels;
            if (outBits != nullptr)
                *outBits = container;
            if (outAlternate != nullptr)
                *outAlternate = n;
            return clockStatus;
        }
        // The fallback keeps an alternate only if it is at least as wide as the best so far in
        // both channels and container, and ties go to the later one. Example: given 2ch/16, then
        // 8ch/16, then 6ch/32, the third has fewer channels and loses, so 8ch/16 wins. The
        // fallback does not require covering the requested channel count.
        if (f.channels >= bestChannels && container >= bestBits) {
            bestChannels = f.channels;
            bestBits = container;
            bestAlternate = n;
            candidate = TRUE;
        }
    }
    if (!candidate)
        return STATUS_NOT_SUPPORTED;
    if (outChannels != nullptr)
        *outChannels = bestChannels;
    if (outBits != nullptr)
        *outBits = bestBits;
    if (outAlternate != nullptr)
        *outAlternate = bestAlternate;
    return clockStatus;
}

// Only the status answers the question and nothing stays selected. Under UAC1, however, probing an
// input alternate switches the interface for a moment.
NTSTATUS CUSBAudioCL::IsFormatSupported(BOOLEAN capture, USHORT formatTag, ULONG channels,
                                        ULONG bits, ULONG rate) {
    StreamingInterfaceRecord* record = RecordOf(capture);
    if (record == nullptr)
        return STATUS_INVALID_PARAMETER;
    return FindAlternateSetting(record, formatTag, channels, bits, rate, nullptr, nullptr, nullptr);
}

// Sizes are bytes per packet. At full speed, 48000 Hz with 2 channels of 16 bits gives frameBytes
// 4, nominal 48 * 4 = 192, maximum 196, and, with no remainder, minimum 188. At 44100 Hz the
// nominal is 44 * 4 = 176 and the maximum 180; the minimum stays 176 because the remainder of 100
// already calls for larger packets.
void CUSBAudioCL::ComputePacketSizes(ULONG channels, ULONG bits, ULONG rate,
                                     PUSB_ENDPOINT_DESCRIPTOR endpoint, BOOLEAN highSpeed,
                                     StreamPacketSizes* sizes) {
    RtlZeroMemory(sizes, sizeof(*sizes));
    sizes->interval = 1;
    // An idle selection or one without an endpoint gets all-zero sizes with interval 1.
    if (channels == 0 || bits == 0 || rate == 0 || endpoint == nullptr)
        return;
    // A high-speed packet comes every 2^(bInterval - 1) microframes, kept to 1..8 as the pipe
    // is; at full speed the pipe carries a packet every frame whatever bInterval says.
    ULONG interval = 1;
    if (highSpeed) {
        // Example: bInterval 4 gives interval 8, one packet per millisecond. At 48000 Hz samples
        // is 384000, so the nominal packet is 48 frames.
        const ULONG b =
            endpoint->bInterval < 1 ? 1 : (endpoint->bInterval > 4 ? 4 : endpoint->bInterval);
        interval = 1u << (b - 1);
    }
    const ULONG perSecond = highSpeed ? 8000 : 1000;
    const ULONG frameBytes = channels * (bits / 8);
    const ULONG samples = rate * interval;
    sizes->interval = interval;
    sizes->frameBytes = frameBytes;
    sizes->nominal = samples / perSecond * frameBytes;
    sizes->maximum = sizes->nominal + frameBytes;
    sizes->minimum = samples % perSecond == 0 ? sizes->nominal - frameBytes : sizes->nominal;
    const ULONG size = endpoint->wMaxPacketSize & USB_ENDPOINT_MAX_PACKET_SIZE_MASK;
    if (highSpeed) {
        // Bits 11 and 12 add transactions per microframe. bytesPerMs is packets per millisecond
        // times transactions times size; with interval 1 and one extra transaction that is 8 * 2 *
        // size.
        const ULONG transactions = ((endpoint->wMaxPacketSize >> 11) & 3) + 1;
        sizes->bytesPerMs = (8 / interval) * transactions * size;
    } else {
        sizes->bytesPerMs = size;
    }
}

// The steps run in order: pick the alternate, set a UAC2 clock, switch the alternate if it
// changed, then set a UAC1 endpoint rate, because that request goes to the endpoint of the
// now-current alternate. A failure at any step returns at once, and a clock that was already set
// keeps the new rate. Idle selections skip both rate requests.
NTSTATUS CUSBAudioCL::SelectFormatCommon(StreamingInterfaceRecord* record, USHORT formatTag,
                                         ULONG channels, ULONG bits, ULONG rate,
                                         ULONG* selectedChannels, ULONG* selectedBits,
                                         StreamPacketSizes* sizes) {
    ULONG alternate = 0;
    NTSTATUS status = FindAlternateSetting(record, formatTag, channels, bits, rate,
                                           selectedChannels, selectedBits, &alternate);
    if (!NT_SUCCESS(status))
        return status;
    const BOOLEAN streaming = *selectedChannels != 0 && *selectedBits != 0 && rate != 0;
    if (isAudioClass2_ && streaming) {
        CUSBAudioClock* clock = ClockOf(record);
        status = clock != nullptr ? clock->SetSampleRate(rate) : STATUS_NOT_SUPPORTED;
        if (!NT_SUCCESS(status)) {
            TraceError("interface %u: clock refuses %u Hz, status 0x%08X", record->interfaceNumber,
                       rate, static_cast<ULONG>(status));
            return status;
        }
    }
    if (alternate != record->currentAlternate) {
        status = SelectAlternateAndBind(record, alternate);
        if (!NT_SUCCESS(status))
            return status;
    }
    const AlternateSettingEntry& e = record->alternates[record->currentAlternate];
    if (!isAudioClass2_ && streaming && e.endpointGeneral != nullptr &&
        (DescriptorU8(e.endpointGeneral, UacField::kEndpointGeneralAttributes) &
         USB_AUDIO1_EP_SAMPLING_FREQUENCY) != 0) {
        // The rate goes out as three bytes, little-endian: 48000 is sent as 0x80, 0xBB, 0x00.
        UCHAR value[3] = {static_cast<UCHAR>(rate), static_cast<UCHAR>(rate >> 8),
                          static_cast<UCHAR>(rate >> 16)};
        status = ClassRequest(kClassSetEndpoint, USB_AUDIO1_SET_CUR,
                              USB_AUDIO1_EP_SAMPLING_FREQ_CONTROL << 8,
                              e.dataEndpoint->bEndpointAddress, sizeof(value), value, nullptr);
        if (!NT_SUCCESS(status)) {
            TraceError("endpoint 0x%02X refuses %u Hz, status 0x%08X",
                       e.dataEndpoint->bEndpointAddress, rate, static_cast<ULONG>(status));
            return status;
        }
    }
    // If the current alternate has no data endpoint, the sizes come back zeroed with interval 1.
    ComputePacketSizes(*selectedChannels, *selectedBits, rate, e.dataEndpoint, IsHighSpeed(),
                       sizes);
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::SelectStreamingFormat(BOOLEAN capture, USHORT formatTag, ULONG channels,
                                            ULONG bits, ULONG rate, ULONG transferMs,
                                            ULONG* outChannels, ULONG* outBits,
                                            ULONG* outTransferBytes) {
    PAGED_CODE();
    StreamingInterfaceRecord* record = RecordOf(capture);
    if (record == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Render only. Feedback is cleared under the record's feedback lock, and the packet pattern is
    // looked up before the device is touched, so an unknown rate fails with the interface
    // unchanged.
    if (!capture) {
        if (record->feedbackPipe != nullptr) {
            KLOCK_QUEUE_HANDLE lock;
            KeAcquireInStackQueuedSpinLock(&record->feedbackLock, &lock);
            record->feedbackInUse = 0;
            record->latestFeedback = 0;
            KeReleaseInStackQueuedSpinLock(&lock);
            record->lastRawFeedback = 0;
        }
        if (channels != 0 && bits != 0 && rate != 0) {
            const SampleRatePatternRow* row = FindSampleRatePattern(rate);
            if (row == nullptr) {
                TraceError("no packet pattern for %u Hz", rate);
                return STATUS_NOT_SUPPORTED;
            }
            patternRow_ = row;
        }
    }
    ULONG selectedChannels = 0, selectedBits = 0;
    StreamPacketSizes sizes;
    NTSTATUS status = SelectFormatCommon(record, formatTag, channels, bits, rate, &selectedChannels,
                                         &selectedBits, &sizes);
    if (!NT_SUCCESS(status))
        return status;
    record->bytesPerFrame = sizes.frameBytes;
    record->nominalPacketBytes = sizes.nominal;
    record->minPacketBytes = sizes.minimum;
    record->maxPacketBytes = sizes.maximum;
    // TRUE when some packets may carry one frame less than nominal, as at 48000 Hz full speed (188
    // against 192).
    record->minBelowNominal = sizes.minimum != sizes.nominal;
    record->sampleRate = rate;
    if (!capture) {
        // Render pacing restarts at the start of the pattern for the new interval.
        renderPacketInterval_ = sizes.interval;
        patternPosition_ = 0;
    }
    // When both this record and the render record have feedback pipes, render's latest feedback is
    // seeded with this direction's nominal value.
    StreamingInterfaceRecord* render = renderInterface_;
    if (record->feedbackPipe != nullptr && render != nullptr && render->feedbackPipe != nullptr) {
        const ULONG nominal = GetNominalFeedback(capture);
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&render->feedbackLock, &lock);
        render->latestFeedback = nominal;
        KeReleaseInStackQueuedSpinLock(&lock);
    }
    if (outChannels != nullptr)
        *outChannels = selectedChannels;
    if (outBits != nullptr)
        *outBits = selectedBits;
    // Example: 10 ms at a full-speed wMaxPacketSize of 196 gives 1960 bytes.
    if (outTransferBytes != nullptr)
        *outTransferBytes = transferMs * sizes.bytesPerMs;
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::SelectStreamingFormat(BOOLEAN capture, USHORT formatTag, ULONG channels,
                                            ULONG bits, ULONG rate, ULONG transferMs,
                                            ULONG* outChannels, ULONG* outBits,
                                            ULONG* outNominalBytes, LONG* outMinExcessFrames,
                                            ULONG* outMaxExcessFrames, ULONG* outTransferBytes) {
    // Unlike the other overload, this one leaves sampleRate, the render pattern and the feedback
    // untouched. In return it reports per-transfer margins in frames.
    PAGED_CODE();
    StreamingInterfaceRecord* record = RecordOf(capture);
    if (record == nullptr)
        return STATUS_INVALID_PARAMETER;
    ULONG selectedChannels = 0, selectedBits = 0;
    StreamPacketSizes sizes;
    NTSTATUS status = SelectFormatCommon(record, formatTag, channels, bits, rate, &selectedChannels,
                                         &selectedBits, &sizes);
    if (!NT_SUCCESS(status))
        return status;
    const ULONG f = sizes.frameBytes;
    PUSB_ENDPOINT_DESCRIPTOR data = record->alternates[record->currentAlternate].dataEndpoint;
    // Widening adds one frame of slack on each side. The minimum is lowered only if it stays above
    // zero, and the maximum is raised only if it still fits wMaxPacketSize.
    if (widenPacketLimits_ && data != nullptr) {
        if (sizes.minimum > f)
            sizes.minimum -= f;
        if (sizes.maximum + f <= data->wMaxPacketSize)
            sizes.maximum += f;
    }
    record->bytesPerFrame = f;
    record->nominalPacketBytes = sizes.nominal;
    record->minPacketBytes = sizes.minimum;
    record->maxPacketBytes = sizes.maximum;
    record->minBelowNominal = sizes.minimum != sizes.nominal;

    // Example: full speed, 48000 Hz, 2 × 16 bits, transferMs 10 gives nominal 1920, lowest 1880
    // and highest 1960, so the excess is -10 and 10 frames. Widened limits of 184 and 200 give -20
    // and 20.
    const ULONG packetsPerMs = IsHighSpeed() ? 8 / sizes.interval : 1;
    const ULONG nominal = sizes.nominal * transferMs * packetsPerMs;
    const ULONG lowest = sizes.minimum * transferMs * packetsPerMs;
    const ULONG highest = sizes.maximum * transferMs * packetsPerMs;
    // An idle selection has f 0. Asking for frame margins then fails before dividing, although the
    // alternate switch has already taken place.
    if (f == 0 && (outMinExcessFrames != nullptr || outMaxExcessFrames != nullptr))
        return STATUS_INVALID_PARAMETER;
    if (outNominalBytes != nullptr)
        *outNominalBytes = nominal;
    if (outMinExcessFrames != nullptr)
        *outMinExcessFrames = -static_cast<LONG>((nominal - lowest) / f);
    if (outMaxExcessFrames != nullptr)
        *outMaxExcessFrames = (highest - nominal) / f;
    if (outChannels != nullptr)
        *outChannels = selectedChannels;
    if (outBits != nullptr)
        *outBits = selectedBits;
    if (outTransferBytes != nullptr)
        *outTransferBytes = transferMs * sizes.bytesPerMs;
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::GetBestFormat(BOOLEAN capture, USHORT formatTag, ULONG rate, ULONG* channels,
                                    ULONG* bits) {
    if (formatTag != kFormatTagPcm && formatTag != kFormatTagIeeeFloat)
        return STATUS_NOT_SUPPORTED;
    StreamingInterfaceRecord* record = RecordOf(capture);
    if (record == nullptr)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (isAudioClass2_) {
        CUSBAudioClock* clock = ClockOf(record);
        ULONG low = 0, high = 0;
        if (clock == nullptr || !NT_SUCCESS(clock->GetSampleRateRange(&low, &high, 0, kAnyRate)) ||
            rate < low || rate > high)
            return STATUS_NO_MATCH;
    }
    ULONG bestSubslot = 0, bestChannels = 0;
    for (ULONG n = 0; n < record->alternateCount; ++n) {
        AlternateFormat f;
        if (!GetAlternateFormat(record, n, &f) || f.formatType != USB_AUDIO_FORMAT_TYPE_I)
            continue;
        BOOLEAN family;
        if (isAudioClass2_) {
            family = formatTag == kFormatTagPcm
                         ? (f.formats & (USB_AUDIO2_FORMAT_PCM | USB_AUDIO2_FORMAT_PCM8)) != 0
                         : (f.formats & USB_AUDIO2_FORMAT_IEEE_FLOAT) != 0;
        } else {
            family = formatTag == kFormatTagPcm ? (f.formatTag == USB_AUDIO1_FORMAT_PCM ||
                                                   f.formatTag == USB_AUDIO1_FORMAT_PCM8)
                                                : f.formatTag == USB_AUDIO1_FORMAT_IEEE_FLOAT;
            // The best format must be one the alternate can run at this rate.
            family = family && (rate == 0 || ListsRate(record, n, rate));
        }
        if (family && f.subslotBytes > bestSubslot) {
            bestSubslot = f.subslotBytes;
            bestChannels = f.channels;
        }
    }
    if (bestSubslot == 0 || bestChannels == 0)
        return STATUS_NO_MATCH;
    *channels = bestChannels;
    *bits = bestSubslot * 8;
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::GetStreamCapabilities(BOOLEAN capture, ULONG* maxChannels, ULONG* minBits,
                                            ULONG* maxBits, ULONG* minRate, ULONG* maxRate) {
    StreamingInterfaceRecord* record = RecordOf(capture);
    if (record == nullptr)
        return STATUS_INVALID_PARAMETER;
    *maxChannels = *minBits = *maxBits = *minRate = *maxRate = 0;
    // Outputs are zeroed before anything can fail, and bits are reported as container sizes. Under
    // UAC2 the rates are the clock's full range; under UAC1 they are gathered from every
    // alternate's discrete list or continuous range.
    NTSTATUS status = STATUS_SUCCESS;
    if (isAudioClass2_) {
        CUSBAudioClock* clock = ClockOf(record);
        status = clock != nullptr ? clock->GetSampleRateRange(minRate, maxRate, 0, kAnyRate)
                                  : STATUS_NOT_SUPPORTED;
        if (!NT_SUCCESS(status))
            return status;
    }
    for (ULONG n = 0; n < record->alternateCount; ++n) {
        AlternateFormat f;
        if (!GetAlternateFormat(record, n, &f) || f.formatType != USB_AUDIO_FORMAT_TYPE_I)
            continue;
        const ULONG container = f.subslotBytes * 8;
        *maxChannels = MaxOf(*maxChannels, f.channels);
        *minBits = *minBits == 0 ? container : MinOf(*minBits, container);
        *maxBits = MaxOf(*maxBits, container);
        if (isAudioClass2_)
            continue;
        const ULONG count = f.rateCount == 0 ? 1 : f.rateCount;
        for (ULONG i = 0; i < count; ++i) {
            const ULONG low = f.rateCount == 0 ? f.lowerRate : GetAlternateRate(record, n, i);
            const ULONG high = f.rateCount == 0 ? f.upperRate : low;
            // A zero lower rate is skipped, so a zeroed range cannot pull the minimum down to 0.
            if (low != 0)
                *minRate = *minRate == 0 ? low : MinOf(*minRate, low);
            *maxRate = MaxOf(*maxRate, high);
        }
    }
    return status;
}

// ---------------------------------------------------------------------------------------------
// Rates

NTSTATUS CUSBAudioCL::GetSampleRateRange(StreamingInterfaceRecord* record, ULONG* minRate,
                                         ULONG* maxRate) {
    // *minRate and *maxRate are in-out: on entry they are the window to search, on return the
    // rates found. Under UAC2 the window goes to the clock unchanged.
    if (isAudioClass2_) {
        if (record == nullptr || minRate == nullptr || maxRate == nullptr)
            return STATUS_INVALID_PARAMETER;
        CUSBAudioClock* clock = ClockOf(record);
        if (clock == nullptr)
            return STATUS_NOT_SUPPORTED;
        return clock->GetSampleRateRange(minRate, maxRate, *minRate, *maxRate);
    }
    // Under UAC1, absent outputs mean there is nothing to report, and this succeeds before the
    // record is checked.
    if (minRate == nullptr || maxRate == nullptr)
        return STATUS_SUCCESS;
    if (record == nullptr)
        return STATUS_INVALID_PARAMETER;
    // The lowest and highest rates the alternates carry inside [lower, upper]; when none does,
    // the bounds come back crossed.
    const ULONG lower = *minRate, upper = *maxRate;
    // Example: with the window [8000, 96000] and alternates offering only 192000, the result is
    // min 96000 and max 8000.
    ULONG low = upper, high = lower;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG n = 1; n < record->alternateCount; ++n) {
        AlternateFormat f;
        if (!GetAlternateFormat(record, n, &f))
            continue;
        if (f.formatType != USB_AUDIO_FORMAT_TYPE_I) {
            TraceError("interface %u alternate %u: format type %u has no rates",
                       record->interfaceNumber, n, f.formatType);
            status = STATUS_INVALID_PARAMETER;
            continue;
        }
        if (f.rateCount == 0) {
            // A continuous range is clipped to the window: 8000–48000 against [44100, 96000]
            // contributes 44100 to 48000.
            const ULONG from = MaxOf(f.lowerRate, lower), to = MinOf(f.upperRate, upper);
            if (from <= to) {
                low = MinOf(low, from);
                high = MaxOf(high, to);
            }
            continue;
        }
        for (ULONG i = 0; i < f.rateCount; ++i) {
            const ULONG r = GetAlternateRate(record, n, i);
            if (r >= lower && r <= upper) {
                low = MinOf(low, r);
                high = MaxOf(high, r);
            }
        }
    }
    *minRate = low;
    *maxRate = high;
    return status;
}

NTSTATUS CUSBAudioCL::IsSampleRateSupported(ULONG rate) {
    // Capture is checked first; render is used only when there is no capture interface. Under UAC1
    // at least one alternate beyond 0 must list the rate.
    StreamingInterfaceRecord* record =
        captureInterface_ != nullptr ? captureInterface_ : renderInterface_;
    if (record == nullptr)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (isAudioClass2_) {
        CUSBAudioClock* clock = ClockOf(record);
        if (clock == nullptr || !NT_SUCCESS(clock->IsSampleRateSupported(rate)))
            return STATUS_INVALID_PARAMETER;
        return STATUS_SUCCESS;
    }
    if (record->alternateCount < 2)
        return STATUS_INVALID_PARAMETER;
    for (ULONG n = 1; n < record->alternateCount; ++n) {
        if (ListsRate(record, n, rate))
            return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS CUSBAudioCL::SetDeviceSampleRate(ULONG rate) {
    PAGED_CODE();
    StreamingInterfaceRecord* const directions[] = {renderInterface_, captureInterface_};
    NTSTATUS result = STATUS_SUCCESS;
    // UAC1 only validates: each present direction must list the rate in some alternate, and
    // configuredRate_ changes only when all of them do. Under UAC2 each direction's clock is set,
    // and a clock shared by both directions is set once. The first failing status is returned, but
    // the other direction is still tried.
    if (!isAudioClass2_) {
        // No clock entity: each endpoint takes its rate when its stream starts. The rate is
        // only recorded when every direction can run at it.
        for (StreamingInterfaceRecord* r : directions) {
            if (r == nullptr)
                continue;
            BOOLEAN listed = FALSE;
            for (ULONG n = 1; n < r->alternateCount && !listed; ++n)
                listed = ListsRate(r, n, rate);
            if (!listed) {
                TraceError("interface %u carries no %u Hz", r->interfaceNumber, rate);
                result = STATUS_INVALID_PARAMETER;
            }
        }
    } else {
        CUSBAudioClock* set = nullptr;
        for (StreamingInterfaceRecord* r : directions) {
            if (r == nullptr)
                continue;
            CUSBAudioClock* clock = ClockOf(r);
            if (clock != nullptr && clock == set)
                continue; // both directions on one clock: set once
            NTSTATUS status = clock != nullptr ? clock->SetSampleRate(rate) : STATUS_NOT_SUPPORTED;
            if (!NT_SUCCESS(status)) {
                TraceError("interface %u: clock refuses %u Hz, status 0x%08X", r->interfaceNumber,
                           rate, static_cast<ULONG>(status));
                if (NT_SUCCESS(result))
                    result = status;
            }
            // set is updated even after a failure, so a clock shared with a direction that already
            // failed is not asked again.
            set = clock;
        }
    }
    if (NT_SUCCESS(result))
        configuredRate_ = rate;
    return result;
}

BOOLEAN CUSBAudioCL::IsClockStable(BOOLEAN capture) {
    // UAC1 has no clock entity and always counts as stable.
    if (!isAudioClass2_)
        return TRUE;
    CUSBAudioClock* clock = ClockOf(RecordOf(capture));
    return clock != nullptr && clock->IsValid();
}

// Returns 16.16 fixed-point samples per frame. 48000 Hz gives 48000 × 65536 / 1000 = 3145728
// (48.0) at full speed, and 393216 (6.0) per microframe at high speed. The 64-bit intermediate is
// needed because rate × 65536 exceeds 32 bits from 65536 Hz upward, for example at 96000 Hz.
// Returns 0 when there is no record.
ULONG CUSBAudioCL::GetNominalFeedback(BOOLEAN capture) {
    StreamingInterfaceRecord* record = RecordOf(capture);
    if (record == nullptr)
        return 0;
    // Per (micro)frame at every packet interval: the OUT transfers add the value per
    // microframe, so a per-interval nominal would reject every real feedback value.
    ULONGLONG value = static_cast<ULONGLONG>(record->sampleRate) * 65536 / 1000;
    if (IsHighSpeed())
        value /= 8;
    return static_cast<ULONG>(value);
}
