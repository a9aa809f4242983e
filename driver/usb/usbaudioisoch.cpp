// CUSBAudioCL: the isochronous requests of the streams: OUT transfers sized by the device's
// clock (pattern, explicit feedback or implicit feedback), IN transfers, the feedback reads and
// their decoding, and the render pipe for DRM forwarding.
#include "usbaudiocl.h"

#include "util/pool.h"
#include "util/trace.h"

namespace {

// The device whose OUT packets each carry their byte count before the audio.
constexpr USHORT kVendorLengthPrefixed = 0x2E7A, kProductLengthPrefixed = 0x0C3D;
// Each packet's count is written little-endian in this many bytes ahead of its audio.
constexpr ULONG kPrefixBytes = 4;
constexpr ULONG kOne = 0x10000; // 1.0 in 16.16

ULONG MinOf(ULONG a, ULONG b) {
    return a < b ? a : b;
}

// Rounds n up to a multiple. A multiple of 0 or 1 leaves n unchanged, which also avoids dividing
// by zero. Example: RoundUp(9, 8) is 16.
ULONG RoundUp(ULONG n, ULONG multiple) {
    return multiple <= 1 ? n : (n + multiple - 1) / multiple * multiple;
}

// Clamps the URB's packet count to the descriptors its header length actually has room for, so a
// count beyond the allocated array is never walked. Example: a length covering the header plus 3
// descriptors, with NumberOfPackets 5, gives 3.
ULONG PacketsIn(PURB urb) {
    const ULONG header = FIELD_OFFSET(struct _URB_ISOCH_TRANSFER, IsoPacket);
    const ULONG length = urb->UrbHeader.Length;
    const ULONG room = length > header ? (length - header) / sizeof(USBD_ISO_PACKET_DESCRIPTOR) : 0;
    const ULONG n = urb->UrbIsochronousTransfer.NumberOfPackets;
    return n < room ? n : room;
}

// Returns the existing system address when the MDL is already mapped or describes nonpaged pool.
// Otherwise it maps the pages at the driver's MDL priority; without a bug check on failure, that
// mapping returns null when it cannot be made.
PVOID SystemAddressOf(PMDL mdl) {
    if (mdl == nullptr)
        return nullptr;
    if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))
        return mdl->MappedSystemVa;
    return MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE,
                                        gDriverPool.mdlPriority);
}

// Assembles the bytes least significant first; the only caller passes 3 or 4.
ULONG ReadLe(const UCHAR* p, ULONG bytes) {
    ULONG v = 0;
    for (ULONG i = 0; i < bytes; ++i)
        v |= static_cast<ULONG>(p[i]) << (8 * i);
    return v;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Feedback values

ULONG CUSBAudioCL::RenderInterval() const {
    // Full speed sends one packet a frame. At high speed the packet interval in microframes is
    // kept only if it is 1, 2, 4 or 8, the values dividing the 8 microframes of a millisecond, and
    // 1 is used otherwise.
    if (!IsHighSpeed())
        return 1;
    const ULONG h = renderPacketInterval_;
    return h == 1 || h == 2 || h == 4 || h == 8 ? h : 1;
}

ULONG CUSBAudioCL::GetRenderNominalFeedback() const {
    const StreamingInterfaceRecord* r = renderInterface_;
    if (r == nullptr)
        return 0;
    // Samples per millisecond in 16.16, with a 64-bit product so that high rates cannot overflow.
    // Example: 48000 Hz gives 48000*65536/1000 = 3145728 (48.0), and at high speed /8 gives 393216
    // (6.0 a microframe).
    ULONGLONG value = static_cast<ULONGLONG>(r->sampleRate) * 65536 / 1000;
    // Per microframe whatever the packet interval: the transfers add it once a microframe, and
    // the device reports it so.
    if (IsHighSpeed())
        value /= 8;
    return static_cast<ULONG>(value);
}

// Accepts a value only within 1.0 of the nominal value and never below 1.0; anything else, and 0,
// falls back to nominal. Example: nominal 0x60000 accepts 0x50000 through 0x70000.
ULONG CUSBAudioCL::LimitFeedbackValue(ULONG value) const {
    const ULONG nominal = GetRenderNominalFeedback();
    if (value == 0) {
        TraceWarning("feedback value 0, nominal 0x%08X used", nominal);
        return nominal;
    }
    // The low bound stops at 0 rather than wrapping when nominal is below 1.0.
    const ULONG low = nominal > kOne ? nominal - kOne : 0;
    const ULONG high = nominal + kOne;
    if (value < kOne || value < low || value > high) {
        TraceWarning("feedback value 0x%08X too far from nominal 0x%08X", value, nominal);
        return nominal;
    }
    return value;
}

// Averages the valid values of all packets in the URB. Failed, odd-sized and out-of-buffer packets
// are skipped, and an empty packet counts the last value again. Example: 0x60000, an empty packet,
// then 0x60010 give (2*0x60000+0x60010)/3 = 0x60005. Returns 0 when no packet counted.
ULONG CUSBAudioCL::DecodeFeedbackPackets(PURB urb, const UCHAR* data, ULONG bufferLength,
                                         ULONG* lastRaw) {
    ULONG last = *lastRaw;
    // Sixty-four 32-bit values do not fit a 32-bit sum.
    ULONGLONG sum = 0;
    ULONG count = 0;
    const auto& iso = urb->UrbIsochronousTransfer;
    const ULONG packets = PacketsIn(urb);
    for (ULONG i = 0; i < packets; ++i) {
        const USBD_ISO_PACKET_DESCRIPTOR& p = iso.IsoPacket[i];
        if (!USBD_SUCCESS(p.Status)) {
            TraceError("feedback packet %u failed, status 0x%08X", i, p.Status);
            continue;
        }
        if (p.Length == 0) {
            TraceWarning("feedback packet %u is empty, %08X repeated", i, last);
            sum += last;
            ++count;
            continue;
        }
        if (p.Length != 3 && p.Length != 4) {
            TraceError("feedback packet %u of %u bytes", i, p.Length);
            continue;
        }
        // The stack reports the offset and length; the value is read only inside the buffer.
        if (data == nullptr || p.Offset > bufferLength || bufferLength - p.Offset < p.Length) {
            TraceError("feedback packet %u at %u outside the %u-byte buffer", i, p.Offset,
                       bufferLength);
            continue;
        }
        last = ReadLe(data + p.Offset, p.Length);
        if (p.Length == 3)
            last <<= 2; // 10.14 to 16.16
        sum += last;
        ++count;
    }
    // lastRaw carries the last decoded value to the next read and is never overwritten with 0.
    if (last != 0)
        *lastRaw = last;
    return count != 0 ? static_cast<ULONG>(sum / count) : 0;
}

// ---------------------------------------------------------------------------------------------
// OUT transfers

ULONG CUSBAudioCL::GetBytesForPackets(ULONG transferMs, ULONG feedbackValue) {
    // Predicts the bytes for transferMs milliseconds of render packets. Only copies of the pattern
    // position and fraction are used, so no state moves.
    const StreamingInterfaceRecord* r = renderInterface_;
    if (r == nullptr)
        return 0;
    const ULONG h = RenderInterval();
    const ULONG f = r->bytesPerFrame;
    // k counts periods. At high speed there are 8/h packets a millisecond of h microframes each,
    // so h 4 and 2 ms give 4*(2*2) = 16 microframes. At full speed h is 1 and k is transferMs
    // frames.
    const ULONG k = IsHighSpeed() ? h * (transferMs * (8 / h)) : h * transferMs;
    if (r->feedbackPipe != nullptr) {
        // k periods of the limited value are added to the carried fraction and only whole samples
        // are kept. Example: fraction 0x8000 plus 16*0x60000 is 0x608000, which is 96 samples
        // after >>16.
        const ULONGLONG x =
            r->feedbackFraction + static_cast<ULONGLONG>(k) * LimitFeedbackValue(feedbackValue);
        return static_cast<ULONG>((x >> 16) * f);
    }
    if (patternRow_ == nullptr)
        return 0;
    const SampleRatePattern& pattern = IsHighSpeed() ? patternRow_->microframe : patternRow_->frame;
    if (pattern.count == 0)
        return 0;
    ULONG samples = 0;
    // Starts at the stored pattern position but walks a local copy.
    ULONG position = patternPosition_ % pattern.count;
    for (ULONG i = 0; i < k; ++i) {
        samples += pattern.samples[position];
        position = (position + 1) % pattern.count;
    }
    return samples * f;
}

// Sizes, builds and submits one isochronous OUT URB, choosing packet sizes by implicit feedback,
// explicit feedback or the sample-rate pattern. All sizing and allocation come before any state
// changes. The new pattern position and feedback fraction are committed just before submission.
// Any failure before then frees whatever was taken and leaves that state untouched.
NTSTATUS CUSBAudioCL::SendPlaybackData(void* buffer, PMDL mdl, ULONG bytes, ULONG transferMs,
                                       TransferCompleteCallback callback, void* context) {
    StreamingInterfaceRecord* r = renderInterface_;
    if (r == nullptr || r->dataPipe == nullptr)
        return STATUS_NOT_SUPPORTED;
    if (callback == nullptr)
        return STATUS_INVALID_PARAMETER;
    // No packets carry no bytes: the stack refuses such a URB, so it is not built.
    if (bytes == 0) {
        TraceWarning("OUT transfer of 0 bytes not sent");
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG frameBytes = r->bytesPerFrame;
    const ULONG h = RenderInterval();
    const BOOLEAN high = IsHighSpeed();
    // At high speed 8/h packets fill a millisecond, so h 2 gives 4.
    const ULONG perMs = high ? 8 / h : 1; // packets a millisecond
    // Each packet covers h periods, so this many periods fill the packet array; the sizing loops
    // stop there.
    const ULONG maxMicroframes = kMaxIsochronousPackets * h;
    if (frameBytes == 0) {
        TraceError("OUT transfer without a format");
        return STATUS_INVALID_DEVICE_STATE;
    }

    // Packet lengths first; nothing is taken until the transfer is known to fit one URB.
    ULONG lengths[kMaxIsochronousPackets];
    ULONG n = 0;
    BOOLEAN prefixed = FALSE;
    ULONG newPosition = patternPosition_;
    ULONG newFraction = r->feedbackFraction;
    const ULONG L = bytes;

    // Implicit feedback: d packets of the nominal size, with k of them made one frame longer or
    // shorter to absorb the difference from L.
    if (IsImplicitFeedbackMode()) {
        const ULONG nominal = r->nominalPacketBytes;
        if (nominal == 0) {
            TraceError("implicit-feedback OUT transfer without a packet size");
            return STATUS_INVALID_DEVICE_STATE;
        }
        const ULONG shortBytes = r->minBelowNominal ? nominal - frameBytes : nominal;
        const ULONG longBytes = nominal + frameBytes;
        const LONGLONG d = static_cast<LONGLONG>(transferMs) * perMs;
        // Example: nominal 48 bytes, frameBytes 8, d 8 and L 400 give k = (400-384)/8 = 2, so 2
        // packets of 56 bytes and 6 of 48.
        const LONGLONG k =
            (static_cast<LONGLONG>(L) - d * nominal) / static_cast<LONGLONG>(frameBytes);
        ULONGLONG longCount = 0, nominalCount = 0, shortCount = 0;
        // Short packets are used only when the device allows packets below nominal. A k of 0 or
        // outside [-d, d] falls back to enough nominal packets to cover L, rounded up, with the
        // last one clamped.
        if (-d <= k && k < 0 && r->minBelowNominal) {
            shortCount = static_cast<ULONGLONG>(-k);
            nominalCount = static_cast<ULONGLONG>(d + k);
        } else if (1 <= k && k <= d) {
            longCount = static_cast<ULONGLONG>(k);
            nominalCount = static_cast<ULONGLONG>(d - k);
        } else {
            nominalCount = (L + nominal - 1) / nominal;
        }
        ULONGLONG total = longCount + nominalCount + shortCount;
        // At high speed the count is padded to whole milliseconds with short packets. Padding past
        // the end of the audio comes out as packets of length 0, because each packet is clamped to
        // what is left.
        if (high && total % perMs != 0) {
            shortCount += perMs - total % perMs;
            total += perMs - total % perMs;
        }
        // Zero packets, or more than the URB array holds, is refused before anything is allocated.
        if (total == 0 || total > kMaxIsochronousPackets) {
            TraceError("OUT transfer of %u bytes needs %u packets", L, static_cast<ULONG>(total));
            return STATUS_INVALID_PARAMETER;
        }
        n = static_cast<ULONG>(total);
        ULONG remaining = L;
        for (ULONG j = 0; j < n; ++j) {
            const ULONG size =
                j < longCount ? longBytes : (j < longCount + nominalCount ? nominal : shortBytes);
            lengths[j] = MinOf(remaining, size);
            remaining -= lengths[j];
        }
    } else if (r->feedbackPipe != nullptr) {
        KLOCK_QUEUE_HANDLE lock;
        // One snapshot of feedbackInUse is taken under feedbackLock, and both passes below size
        // with that single value.
        KeAcquireInStackQueuedSpinLock(&r->feedbackLock, &lock);
        ULONG v = r->feedbackInUse;
        KeReleaseInStackQueuedSpinLock(&lock);
        // A value far off would size the transfer wildly (0 never reaches L at all).
        v = LimitFeedbackValue(v);
        ULONG fraction = r->feedbackFraction;
        ULONGLONG sum = 0;
        ULONG microframes = 0;
        // The first pass counts the periods needed to reach L without touching the stored
        // fraction. Example: v 0x60000 and frameBytes 8 give 48 bytes a period, so L 400 takes 9
        // periods (432 bytes).
        while (sum < L) {
            if (microframes == maxMicroframes) {
                TraceError("OUT transfer of %u bytes exceeds %u packets", L,
                           kMaxIsochronousPackets);
                return STATUS_INVALID_PARAMETER;
            }
            const ULONG x = fraction + v;
            fraction = x & 0xFFFF;
            sum += static_cast<ULONGLONG>(x >> 16) * frameBytes;
            ++microframes;
        }
        // Periods become packets of h each, rounded up. At high speed with h 1, the 9 periods
        // above are 9 packets, and rounding to 8 a millisecond raises them to 16.
        n = (microframes + h - 1) / h;
        const ULONG raised = high ? RoundUp(n, perMs) : n;
        if (raised > kMaxIsochronousPackets) {
            TraceError("OUT transfer of %u bytes exceeds %u packets", L, kMaxIsochronousPackets);
            return STATUS_INVALID_PARAMETER;
        }
        // When padding changed the count, whole frames are spread evenly instead. Example: 400
        // bytes is 50 frames, and over 16 packets that is 2 packets of 4 frames and 14 of 3.
        if (raised != n) {
            // Whole frames spread evenly over the packets; the fraction stays where it was.
            n = raised;
            const ULONG frames = L / frameBytes;
            const ULONG q = frames / n, m = frames % n;
            for (ULONG j = 0; j < n; ++j)
                lengths[j] = (j < m ? q + 1 : q) * frameBytes;
        } else {
            // Otherwise a second pass replays the same steps from the stored fraction, clamping
            // the last period to what is left. The fraction it ends with is the one committed.
            fraction = r->feedbackFraction;
            ULONG remaining = L;
            for (ULONG j = 0; j < n; ++j) {
                ULONG length = 0;
                for (ULONG i = 0; i < h && remaining > 0; ++i) {
                    const ULONG x = fraction + v;
                    fraction = x & 0xFFFF;
                    const ULONG take = static_cast<ULONG>(MinOf((x >> 16) * frameBytes, remaining));
                    length += take;
                    remaining -= take;
                }
                lengths[j] = length;
            }
            newFraction = fraction;
        }
    } else {
        // Pattern mode takes samples per period from the pattern, cycled from the stored position.
        // Sizing and filling walk it as in the feedback case, and the ending position is
        // committed.
        const SampleRatePattern* pattern =
            patternRow_ == nullptr ? nullptr
                                   : (high ? &patternRow_->microframe : &patternRow_->frame);
        if (pattern == nullptr || pattern->count == 0) {
            TraceError("pattern-mode OUT transfer without a pattern");
            return STATUS_INVALID_DEVICE_STATE;
        }
        ULONG position = patternPosition_ % pattern->count;
        ULONGLONG sum = 0;
        ULONG microframes = 0;
        while (sum < L) {
            if (microframes == maxMicroframes) {
                TraceError("OUT transfer of %u bytes exceeds %u packets", L,
                           kMaxIsochronousPackets);
                return STATUS_INVALID_PARAMETER;
            }
            sum += static_cast<ULONGLONG>(pattern->samples[position]) * frameBytes;
            position = (position + 1) % pattern->count;
            ++microframes;
        }
        n = (microframes + h - 1) / h;
        // Here the padding to whole milliseconds is not respread, so the extra packets come out
        // empty and the position does not move for them.
        if (high)
            n = RoundUp(n, perMs);
        if (n > kMaxIsochronousPackets) {
            TraceError("OUT transfer of %u bytes exceeds %u packets", L, kMaxIsochronousPackets);
            return STATUS_INVALID_PARAMETER;
        }
        position = patternPosition_ % pattern->count;
        ULONG remaining = L;
        for (ULONG j = 0; j < n; ++j) {
            ULONG length = 0;
            for (ULONG i = 0; i < h && remaining > 0; ++i) {
                const ULONG take = MinOf(pattern->samples[position] * frameBytes, remaining);
                length += take;
                remaining -= take;
                position = (position + 1) % pattern->count;
            }
            lengths[j] = length;
        }
        newPosition = position;
        // Length prefixes are used only for pattern-mode transfers to this device.
        prefixed = IsVendorProduct(kVendorLengthPrefixed, kProductLengthPrefixed);
    }

    // The audio of the length-prefixed packets is copied behind each packet's count.
    PUCHAR side = nullptr;
    ULONG sideUsed = 0;
    ULONG offsets[kMaxIsochronousPackets];
    if (prefixed) {
        // The copy into the side buffer needs a system address, taken from buffer or else by
        // mapping the MDL.
        const PUCHAR source =
            static_cast<PUCHAR>(buffer != nullptr ? buffer : SystemAddressOf(mdl));
        if (source == nullptr) {
            TraceError("no system address for the OUT audio");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // Holds all of L plus one prefix per packet. Example: 16 packets and 400 bytes need 464
        // bytes.
        const ULONG sideBytes = L + kPrefixBytes * n;
        side = static_cast<PUCHAR>(
            ExAllocatePoolWithTag(gDriverPool.poolType, sideBytes, kPoolTagPacket));
        if (side == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
        ULONG consumed = 0;
        for (ULONG j = 0; j < n; ++j) {
            // Every packet gets its count, an empty one too, so that the packets still fill
            // whole frames.
            const ULONG room = sideBytes - sideUsed - kPrefixBytes;
            // room keeps each copy inside the side buffer once the packet's prefix is reserved.
            const ULONG audio = MinOf(lengths[j], room);
            offsets[j] = sideUsed;
            for (ULONG b = 0; b < kPrefixBytes; ++b)
                side[sideUsed + b] = static_cast<UCHAR>(audio >> (8 * b));
            RtlCopyMemory(side + sideUsed + kPrefixBytes, source + consumed, audio);
            consumed += audio;
            sideUsed += kPrefixBytes + audio;
        }
    } else {
        // Without prefixes, packets lie back to back in the caller's data, each offset being the
        // sum of the lengths before it.
        ULONG offset = 0;
        for (ULONG j = 0; j < n; ++j) {
            offsets[j] = offset;
            offset += lengths[j];
        }
    }

    // The request context and the URB come from lookaside lists, and each failure returns what was
    // taken before it.
    auto* request =
        static_cast<UsbRequestContext*>(ExAllocateFromNPagedLookasideList(&requestContexts_));
    if (request == nullptr) {
        FreePoolIfSet(side);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PURB urb = static_cast<PURB>(ExAllocateFromNPagedLookasideList(&isochronousUrbs_));
    if (urb == nullptr) {
        FreePoolIfSet(side);
        ExFreeToNPagedLookasideList(&requestContexts_, request);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The zeroed URB and its header length cover exactly n packet descriptors.
    const ULONG urbBytes = IsochronousUrbBytes(n);
    RtlZeroMemory(urb, urbBytes);
    auto& iso = urb->UrbIsochronousTransfer;
    iso.Hdr.Length = static_cast<USHORT>(urbBytes);
    iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    iso.PipeHandle = r->dataPipe->PipeHandle;
    // With an ASAP start the stack picks the frame, so StartFrame stays 0.
    iso.TransferFlags = USBD_TRANSFER_DIRECTION_OUT | USBD_START_ISO_TRANSFER_ASAP;
    // Prefixed transfers go out from the side buffer with no MDL; others use the caller's buffer
    // and MDL as given.
    iso.TransferBuffer = prefixed ? side : buffer;
    iso.TransferBufferMDL = prefixed ? nullptr : mdl;
    iso.TransferBufferLength = prefixed ? sideUsed : L;
    iso.StartFrame = 0;
    iso.NumberOfPackets = n;
    for (ULONG j = 0; j < n; ++j) {
        iso.IsoPacket[j].Offset = offsets[j];
        // A prefixed packet's length includes its 4-byte count.
        iso.IsoPacket[j].Length = prefixed ? lengths[j] + kPrefixBytes : lengths[j];
    }

    request->urb = urb;
    request->pipe = r->dataPipe;
    request->callback = callback;
    request->callbackContext = context;
    request->owner = this;
    // The side buffer and the length actually sent travel with the request.
    request->sideBuffer = side;
    request->bufferLength = iso.TransferBufferLength;

    // Moved before the submission, so that a completion that starts the next transfer at once
    // already sees where this one ended; put back if it never goes out.
    const ULONG oldPosition = patternPosition_;
    const ULONG oldFraction = r->feedbackFraction;
    patternPosition_ = newPosition;
    r->feedbackFraction = newFraction;
    NTSTATUS status = SubmitUrbAsync(urb, request);
    if (!NT_SUCCESS(status)) {
        patternPosition_ = oldPosition;
        r->feedbackFraction = oldFraction;
        ExFreeToNPagedLookasideList(&isochronousUrbs_, urb);
        FreePoolIfSet(side);
        ExFreeToNPagedLookasideList(&requestContexts_, request);
    }
    return status;
}

// ---------------------------------------------------------------------------------------------
// IN transfers

NTSTATUS CUSBAudioCL::RecvCaptureData(void* buffer, ULONG bytes, ULONG,
                                      TransferCompleteCallback callback, void* context) {
    // The third argument is ignored; the capture data pipe, buffer and length go straight to
    // SubmitIsochronousIn.
    StreamingInterfaceRecord* c = captureInterface_;
    if (c == nullptr) {
        TraceError("capture transfer without a capture interface");
        return STATUS_INVALID_PARAMETER;
    }
    if (c->dataPipe == nullptr) {
        TraceError("capture transfer without a data pipe");
        return STATUS_NOT_SUPPORTED;
    }
    return SubmitIsochronousIn(c->dataPipe, buffer, bytes, callback, context);
}

// ---------------------------------------------------------------------------------------------
// Feedback reads

ULONG CUSBAudioCL::GetFeedbackReadSize() {
    const StreamingInterfaceRecord* r = renderInterface_;
    if (r == nullptr || r->feedbackPipe == nullptr) {
        TraceError("feedback read size without a feedback pipe");
        return 0;
    }
    // Four maximum-size packets of the feedback pipe. At high speed the interval, clamped to 1..4,
    // scales that by 2^(4-interval). Example: 4-byte packets at interval 2 give 16 << 2 = 64
    // bytes.
    ULONG size = r->feedbackPipe->MaximumPacketSize * 4;
    if (IsHighSpeed()) {
        const ULONG interval = r->feedbackPipe->Interval;
        const ULONG exponent = interval < 1 ? 1 : (interval > 4 ? 4 : interval);
        size <<= 4 - exponent;
    }
    return size;
}

// Reads the feedback pipe into the caller's buffer with one URB of ceil(bytes / packet size)
// packets at packet-size offsets; 64 bytes of 4-byte packets is 16 packets, and a shorter length
// still gets one. Unlike the OUT path, it builds and sends its own IRP. Once the IRP is passed
// down it returns success whatever the lower driver returns, so the outcome is seen only in
// RecvFeedbackCompletion.
NTSTATUS CUSBAudioCL::RecvFeedback(void* buffer, ULONG bytes, TransferCompleteCallback callback,
                                   void* context) {
    StreamingInterfaceRecord* r = renderInterface_;
    PUSBD_PIPE_INFORMATION pipe = r != nullptr ? r->feedbackPipe : nullptr;
    if (pipe == nullptr || pipe->PipeType != UsbdPipeTypeIsochronous || callback == nullptr)
        return STATUS_INVALID_PARAMETER;
    const ULONG packetSize = pipe->MaximumPacketSize;
    if (packetSize == 0) {
        TraceError("feedback pipe 0x%02X with a packet size of 0", pipe->EndpointAddress);
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG packets = bytes <= packetSize ? 1 : (bytes + packetSize - 1) / packetSize;
    if (packets > kMaxIsochronousPackets) {
        TraceError("feedback read of %u bytes needs %u packets", bytes, packets);
        return STATUS_INVALID_PARAMETER;
    }

    auto* request =
        static_cast<UsbRequestContext*>(ExAllocateFromNPagedLookasideList(&requestContexts_));
    if (request == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    PURB urb = static_cast<PURB>(ExAllocateFromNPagedLookasideList(&isochronousUrbs_));
    if (urb == nullptr) {
        ExFreeToNPagedLookasideList(&requestContexts_, request);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const ULONG urbBytes = IsochronousUrbBytes(packets);
    RtlZeroMemory(urb, urbBytes);
    auto& iso = urb->UrbIsochronousTransfer;
    iso.Hdr.Length = static_cast<USHORT>(urbBytes);
    iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    iso.PipeHandle = pipe->PipeHandle;
    iso.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
    iso.TransferBuffer = buffer;
    iso.TransferBufferLength = bytes;
    iso.StartFrame = 0;
    iso.NumberOfPackets = packets;
    for (ULONG i = 0; i < packets; ++i)
        iso.IsoPacket[i].Offset = i * packetSize;

    request->urb = urb;
    request->pipe = pipe;
    request->callback = callback;
    request->callbackContext = context;
    request->owner = this;
    request->sideBuffer = nullptr;
    request->bufferLength = bytes;

    // Failures before the IRP goes down return the URB and request themselves, since no completion
    // will run.
    PIRP irp = AllocateIrp();
    if (irp == nullptr) {
        ExFreeToNPagedLookasideList(&isochronousUrbs_, urb);
        ExFreeToNPagedLookasideList(&requestContexts_, request);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    // The I/O count is raised before the IRP goes down and lowered in the completion, after the
    // URB, request and IRP are returned.
    IncrementIoCount();
    // The completion runs on success, error and cancel alike.
    IoSetCompletionRoutine(irp, RecvFeedbackCompletion, request, TRUE, TRUE, TRUE);
    IofCallDriver(GetTargetDevice(), irp);
    return STATUS_SUCCESS;
}

// Decodes the read, hands the value and start frame to the caller's callback, then returns the
// URB, request and IRP. STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager from completing the
// driver's own IRP further.
NTSTATUS CUSBAudioCL::RecvFeedbackCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* request = static_cast<UsbRequestContext*>(context);
    // Without its request nothing can be reported or returned, so the IRP is only held.
    if (request == nullptr || request->urb == nullptr || request->owner == nullptr) {
        TraceError("feedback completion without its request");
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    auto* self = static_cast<CUSBAudioCL*>(request->owner);
    PURB urb = request->urb;
    const auto& iso = urb->UrbIsochronousTransfer;
    const NTSTATUS status = irp->IoStatus.Status;
    StreamingInterfaceRecord* render = self->renderInterface_;
    ULONG value = 0;
    ULONG startFrame = 0;
    // A failed read reports value 0. A read with no bytes repeats the last raw value. Otherwise
    // the packets are averaged and the last raw value is stored back for the next read.
    if (!NT_SUCCESS(status)) {
        TraceError("feedback read failed: 0x%08X, URB status 0x%08X, %u packets, %u errors",
                   static_cast<ULONG>(status), iso.Hdr.Status, iso.NumberOfPackets, iso.ErrorCount);
    } else if (iso.TransferBufferLength == 0) {
        TraceError("feedback read returned no data");
        value = render != nullptr ? render->lastRawFeedback : 0;
        startFrame = iso.StartFrame;
    } else {
        const UCHAR* data = static_cast<const UCHAR*>(iso.TransferBuffer != nullptr
                                                          ? iso.TransferBuffer
                                                          : SystemAddressOf(iso.TransferBufferMDL));
        if (data == nullptr) {
            TraceError("no system address for the feedback data");
        } else {
            ULONG last = render != nullptr ? render->lastRawFeedback : 0;
            // The length asked for, kept in the request, bounds the packet reads.
            value = DecodeFeedbackPackets(urb, data, request->bufferLength, &last);
            if (render != nullptr)
                render->lastRawFeedback = last;
        }
        startFrame = iso.StartFrame;
    }

    // The callback runs before anything is freed, and its last argument is always 0 here.
    request->callback(status, value, startFrame, request->callbackContext, 0);

    // The URB came from the lookaside list and goes back there.
    ExFreeToNPagedLookasideList(&self->isochronousUrbs_, urb);
    request->urb = nullptr;
    ExFreeToNPagedLookasideList(&self->requestContexts_, request);
    self->ReleaseIrp(irp);
    self->DecrementIoCount();
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// ---------------------------------------------------------------------------------------------
// DRM forwarding

NTSTATUS CUSBAudioCL::GetPipeInfo(BOOLEAN capture, PDRMFORWARD drm) {
    // Fills a DRM forwarding block for the chosen data pipe: the target device object, no file
    // object, no flags, and the pipe handle as context.
    const StreamingInterfaceRecord* r = capture ? captureInterface_ : renderInterface_;
    if (drm == nullptr || r == nullptr || r->dataPipe == nullptr) {
        TraceError("no %s data pipe to forward to", capture ? "capture" : "render");
        return STATUS_UNSUCCESSFUL;
    }
    drm->Flags = 0;
    drm->DeviceObject = GetTargetDevice();
    drm->FileObject = nullptr;
    drm->Context = r->dataPipe->PipeHandle;
    return STATUS_SUCCESS;
}
