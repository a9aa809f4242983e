// The host controller: URB validation and queueing, the frame schedule, the frame thread that
// exchanges packets with the device models and completes transfers, fault injection, removal,
// the USBDI bus interface and the controller's own device object.
#include "sim/usb/host_controller.h"

#include <usbbusif.h>
#include <usbioctl.h>

#include "sim/core/verifier.h"
#include "sim/machine/machine.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <set>

namespace sim::usb {
namespace {

// One frame is one millisecond of virtual time and holds eight microframes. Schedule positions are
// absolute microframe counts from virtual time zero, so microframe m lies in frame m / 8.
constexpr VirtualTime kFrameTicks = kTicksPerMillisecond;
constexpr VirtualTime kMicroTicks = kFrameTicks / 8;
constexpr uint64_t kMicroPerFrame = 8;

// Floors the time, so any instant inside a frame maps to that frame. FrameTime gives a frame's
// first instant, so FrameTime(FrameOf(t) + 1) is the start of the next frame.
uint64_t FrameOf(VirtualTime t) {
    return uint64_t(t / kFrameTicks);
}
VirtualTime FrameTime(uint64_t frame) {
    return VirtualTime(frame) * kFrameTicks;
}

// Formats zero-padded uppercase hex with a 0x prefix: Hex(0x81, 2) gives "0x81" and Hex(5) gives
// "0x00000005".
std::string Hex(uint32_t v, int digits = 8) {
    char text[16];
    snprintf(text, sizeof(text), "0x%0*X", digits, v);
    return text;
}

} // namespace

// Maps a URB status onto the status the IRP completes with. Any code not listed maps by its
// success bit alone, so a stall, babble or overrun becomes STATUS_UNSUCCESSFUL.
NTSTATUS NtStatusFromUsbd(USBD_STATUS status) {
    switch (status) {
    case USBD_STATUS_SUCCESS:
        return STATUS_SUCCESS;
    case USBD_STATUS_CANCELED:
        return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE:
        return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR:
    case USBD_STATUS_INTERFACE_NOT_FOUND:
    case USBD_STATUS_INVALID_PIPE_FLAGS:
        return STATUS_INVALID_PARAMETER;
    case USBD_STATUS_BUFFER_TOO_SMALL:
        return STATUS_BUFFER_TOO_SMALL;
    case USBD_STATUS_INSUFFICIENT_RESOURCES:
        return STATUS_INSUFFICIENT_RESOURCES;
    case USBD_STATUS_NOT_SUPPORTED:
        return STATUS_NOT_SUPPORTED;
    case USBD_STATUS_ERROR_BUSY:
        return STATUS_DEVICE_BUSY;
    case USBD_STATUS_TIMEOUT:
        return STATUS_IO_TIMEOUT;
    default:
        return USBD_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
}

// An unset field matches anything. So a default ControlMatch matches every setup packet, and each
// set field narrows it.
bool ControlMatch::Matches(const SetupPacket& s) const {
    return (!requestType || *requestType == s.requestType) && (!request || *request == s.request) &&
           (!value || *value == s.value) && (!index || *index == s.index);
}

// ---------------------------------------------------------------------------------------------
// Controller state

struct Pipe;

// Holds one accepted URB from submission to completion. Control-pipe kinds wait in the port's
// control queue until dueFrame. Isoch walks its packets from firstMicro every periodMicro. Bulk
// serves bulk and interrupt pipes. A Transfer is heap-owned while queued and is deleted in Deliver
// once its IRP is completed, or by the controller's destructor if it never is.
struct Transfer {
    enum class Kind {
        Control,
        SelectConfiguration,
        SelectInterface,
        ResetPipe,
        Isoch,
        Bulk,
        Immediate
    };
    Kind kind = Kind::Immediate;
    PIRP irp = nullptr;
    PURB urb = nullptr;
    uint32_t port = 0;
    Pipe* pipe = nullptr;
    uint8_t endpoint = 0; // 0: the default pipe
    USHORT function = 0;
    SetupPacket setup{};
    PUCHAR buffer = nullptr;
    ULONG length = 0;
    ULONG* lengthField = nullptr; // the URB's TransferBufferLength
    bool in = false;
    uint64_t dueFrame = 0;
    // Absolute microframe of packet 0. Packet i is exchanged at firstMicro + i * periodMicro, and
    // nextPacket is the first one not yet exchanged.
    uint64_t firstMicro = 0;
    uint32_t periodMicro = 8;
    ULONG packets = 0;
    ULONG nextPacket = 0;
    // done means Finish or Flush has fixed the status. Delivery then still waits for completeAt,
    // and for never to be clear.
    bool done = false;
    bool never = false; // held back by a fault
    VirtualTime completeAt = 0;
    USBD_STATUS status = USBD_STATUS_PENDING;
};

// pending is in submission order, and Collect hands transfers out from the front only. So on one
// pipe a transfer is never delivered by the schedule ahead of one queued before it.
struct Pipe {
    PVOID handle = nullptr;
    uint32_t port = 0;
    uint8_t address = 0;
    uint8_t type = USB_ENDPOINT_TYPE_CONTROL;
    uint8_t interval = 0;
    uint32_t maxPacket = 0;
    uint8_t interfaceNumber = 0;
    uint32_t periodMicro = 8;
    uint64_t nextMicro = 0; // isochronous: just after the last scheduled packet
    std::deque<Transfer*> pending;
};

// Only the match field for its kind is consulted: control for Stall, transfer for Fail and Delay,
// packet for Packet.
struct Fault {
    enum class Kind { Stall, Fail, Delay, Packet };
    Kind kind = Kind::Stall;
    ControlMatch control{};
    TransferMatch transfer{};
    PacketFaultSpec packet{};
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    VirtualTime delay = 0;
    uint32_t skip = 0;
    uint32_t count = 1;

    // Counts a matching occurrence; true when this one is to be hit.
    bool Take() {
        // skip lets the first matches pass, then count matches hit, and after that none do. With
        // skip 2 and count 1, the third match hits and every later one misses.
        if (skip > 0) {
            --skip;
            return false;
        }
        if (count == 0) {
            return false;
        }
        --count;
        return true;
    }
};

// The state of one port. gone is set once by a disconnect and never cleared. outstanding holds the
// IRPs accepted but not yet delivered. accepted and completed only grow.
struct PortState {
    std::shared_ptr<DevicePort> port;
    bool gone = false;
    Pipe control;
    std::map<uint8_t, std::unique_ptr<Pipe>> pipes; // the open pipes, by endpoint address
    PVOID configurationHandle = nullptr;
    std::set<PIRP> outstanding;
    uint64_t accepted = 0;
    uint64_t completed = 0;
    std::vector<Fault> faults;
    // Bulk and interrupt IN data queued through the port is polled from this frame on.
    std::map<uint8_t, uint64_t> inReadyFrame;
};

struct HostController::State {
    HostController& owner;
    sim::Machine& machine;
    // The frame thread and every submitting thread meet here. Every State method declared below as
    // taking the lock expects the caller to hold it.
    std::mutex lock; // everything below but the thread fields
    DRIVER_OBJECT driver{};
    DRIVER_EXTENSION driverExtension{};
    std::u16string driverName = u"\\Driver\\VirtualUsbHost";
    std::vector<std::unique_ptr<PortState>> ports;
    // One map serves every port, so FindPipe also checks that a pipe belongs to the port asking.
    std::map<PVOID, Pipe*> handles;
    std::vector<std::unique_ptr<Pipe>> closed; // pipes stay readable for transfers in flight
    uint64_t nextHandle = 1;
    // Transfers whose result is fixed but which were pulled out of their pipe's queue (by abort,
    // close or disconnect). RunFrame delivers them ahead of everything else.
    std::deque<Transfer*> ready;   // completed at the next wake-up, in this order
    std::vector<PKEVENT> barriers; // set once the transfers queued before them are delivered
    Bytes scratch;

    // Guarded by the scheduler lock.
    SimThread* thread = nullptr;
    std::vector<SimThread*> removers;
    bool stopping = false;
    bool kicked = false;
    bool sleeping = false;
    VirtualTime sleepUntil = -1;

    State(HostController& o, sim::Machine& m) : owner(o), machine(m) {}

    sim::Scheduler& Clock() { return machine.Clock(); }
    void Trace(const std::string& text) {
        machine.Trace().Write(machine.Clock().Now(), 4, 0, "usb: " + text);
    }
    PortState& Port(uint32_t id) { return *ports.at(id); }
    // Returns distinct, non-null values 16 apart, starting at base + 0x10, and never reuses one
    // within a controller. They serve only as keys and are never dereferenced.
    PVOID NewHandle() {
        return reinterpret_cast<PVOID>(uintptr_t(0x7A5B0000) + (nextHandle++ << 4));
    }
    // High-speed timing applies only when both the controller and the device run at high speed;
    // otherwise full-speed rules hold.
    bool HighSpeed(const PortState& ps) const {
        return owner.settings_.speed == Speed::High && ps.port->Device().BusSpeed() == Speed::High;
    }

    // Submission (lock held)
    NTSTATUS Submit(PortState& ps, PIRP irp, PURB urb, VirtualTime now, VirtualTime* kickAt);
    NTSTATUS QueueControl(PortState& ps, Transfer* t, VirtualTime now, VirtualTime* kickAt);
    NTSTATUS SubmitIsoch(PortState& ps, Transfer* t, VirtualTime now, VirtualTime* kickAt);
    NTSTATUS SubmitBulk(PortState& ps, Transfer* t, VirtualTime now, VirtualTime* kickAt);
    Pipe* FindPipe(PortState& ps, USBD_PIPE_HANDLE handle);

    // The schedule (lock held)
    void RunFrame(VirtualTime now, std::vector<Transfer*>& deliver);
    void RunControl(PortState& ps, uint64_t frame, VirtualTime now);
    void RunIsoch(PortState& ps, Pipe& pipe, uint64_t frame);
    void RunBulk(PortState& ps, Pipe& pipe, uint64_t frame, VirtualTime now);
    void ExchangeIsoPacket(PortState& ps, Pipe& pipe, Transfer& t, ULONG index, uint64_t micro);
    void Execute(PortState& ps, Transfer& t, VirtualTime now);
    USBD_STATUS DeviceRequest(PortState& ps, const SetupPacket& setup, std::span<const uint8_t> out,
                              ControlResult* result, VirtualTime now);
    void SelectConfiguration(PortState& ps, Transfer& t, VirtualTime now);
    void SelectInterface(PortState& ps, Transfer& t, VirtualTime now);
    void OpenInterface(PortState& ps, PUSBD_INTERFACE_INFORMATION info, const InterfaceInfo& alt);
    void ClosePipes(PortState& ps, int interfaceNumber); // -1: every pipe
    void Finish(PortState& ps, Transfer& t, USBD_STATUS status, VirtualTime completeAt);
    void Flush(Pipe& pipe, USBD_STATUS status); // every pending transfer to `ready`
    void Collect(Pipe& pipe, VirtualTime now, std::vector<Transfer*>& deliver);
    VirtualTime NextWake(VirtualTime now);
    std::optional<PacketFaultSpec> TakePacketFault(PortState& ps, uint8_t endpoint);

    // Threads
    void Run();
    void Kick(VirtualTime when);
    void Deliver(std::vector<Transfer*>& transfers);
    void Disconnect(uint32_t id);
};

// ---------------------------------------------------------------------------------------------
// Submission

Pipe* HostController::State::FindPipe(PortState& ps, USBD_PIPE_HANDLE handle) {
    // A handle from another port, or from a pipe that ClosePipes has erased from handles, yields
    // nullptr.
    auto it = handles.find(handle);
    return it != handles.end() && it->second->port == ps.port->Id() ? it->second : nullptr;
}

namespace {

// The transfer buffer: the MDL's when there is one, else TransferBuffer.
bool ResolveBuffer(PVOID buffer, PMDL mdl, ULONG length, PUCHAR* out) {
    // The MDL wins when both are given, and it must cover the whole length. Without an MDL, a null
    // buffer is accepted only for a zero length.
    if (mdl != nullptr) {
        if (MmGetMdlByteCount(mdl) < length) {
            return false;
        }
        *out = static_cast<PUCHAR>(MmGetMdlVirtualAddress(mdl));
        return true;
    }
    *out = static_cast<PUCHAR>(buffer);
    return length == 0 || buffer != nullptr;
}

// Gives the recipient bits of bmRequestType for a vendor or class URB function. The device
// functions and anything unlisted address the device.
uint8_t Recipient(USHORT function) {
    switch (function) {
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_VENDOR_INTERFACE:
        return USB_REQUEST_RECIPIENT_INTERFACE;
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_VENDOR_ENDPOINT:
        return USB_REQUEST_RECIPIENT_ENDPOINT;
    case URB_FUNCTION_CLASS_OTHER:
    case URB_FUNCTION_VENDOR_OTHER:
        return USB_REQUEST_RECIPIENT_OTHER;
    default:
        return USB_REQUEST_RECIPIENT_DEVICE;
    }
}

bool IsClass(USHORT function) {
    return function == URB_FUNCTION_CLASS_DEVICE || function == URB_FUNCTION_CLASS_INTERFACE ||
           function == URB_FUNCTION_CLASS_ENDPOINT || function == URB_FUNCTION_CLASS_OTHER;
}

// The interval is clamped to 1..16 for the exponent. High-speed isochronous interval 4 gives 1 <<
// 3 = 8 microframes, one per frame. Full-speed isochronous interval 2 gives 16, every second
// frame. Full-speed interrupt uses the raw interval in frames: interval 10 gives 80 microframes.
// Bulk and control get 8.
uint32_t PeriodMicro(uint8_t type, uint8_t interval, bool high) {
    const uint32_t exponent = std::clamp<uint32_t>(interval, 1, 16) - 1;
    if (type == USB_ENDPOINT_TYPE_ISOCHRONOUS) {
        return (high ? 1u : 8u) << exponent;
    }
    if (type == USB_ENDPOINT_TYPE_INTERRUPT) {
        return high ? 1u << exponent : 8u * std::max<uint32_t>(interval, 1);
    }
    return 8;
}

// The select-configuration URB's interface entries, each checked against the URB's length.
std::vector<PUSBD_INTERFACE_INFORMATION> InterfaceEntries(PURB urb, bool* ok) {
    // Walks the variable-length entries that follow the URB's fixed part. Each entry's own Length
    // steps to the next. ok turns false when the URB is shorter than its fixed part, or when an
    // entry is shorter than its header or runs past the URB.
    std::vector<PUSBD_INTERFACE_INFORMATION> entries;
    auto* base = reinterpret_cast<PUCHAR>(urb);
    const ULONG total = urb->UrbHeader.Length;
    ULONG offset = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    const ULONG header = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
    *ok = total >= offset;
    // header is the part of an entry before its pipe array. A remainder smaller than that is left
    // unread.
    while (*ok && offset + header <= total) {
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(base + offset);
        if (info->Length == 0) {
            break; // room left over by a generously sized request
        }
        if (info->Length < header || offset + info->Length > total) {
            *ok = false;
            break;
        }
        entries.push_back(info);
        offset += info->Length;
    }
    return entries;
}

} // namespace

// Validates a URB under the lock and either answers it at once or queues it. STATUS_PENDING means
// the transfer now belongs to the schedule, and kickAt tells the caller when the frame thread
// should look. Any other return leaves the URB status set and the Transfer freed by t. Nothing is
// queued for a gone port.
NTSTATUS HostController::State::Submit(PortState& ps, PIRP irp, PURB urb, VirtualTime now,
                                       VirtualTime* kickAt) {
    auto fail = [&](USBD_STATUS status) {
        urb->UrbHeader.Status = status;
        return NtStatusFromUsbd(status);
    };
    if (ps.gone) {
        return fail(USBD_STATUS_DEVICE_GONE);
    }
    const USHORT function = urb->UrbHeader.Function;
    const ULONG length = urb->UrbHeader.Length;
    auto t = std::make_unique<Transfer>();
    t->irp = irp;
    t->urb = urb;
    t->port = ps.port->Id();
    t->function = function;

    switch (function) {
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
        // Answered on the spot: the frame number is written, the URB status is success, and
        // STATUS_SUCCESS comes back without pending.
        if (length < sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER)) {
            return fail(USBD_STATUS_INVALID_PARAMETER);
        }
        urb->UrbGetCurrentFrameNumber.FrameNumber = owner.FrameNumberAt(now);
        return fail(USBD_STATUS_SUCCESS);

    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
        auto& r = urb->UrbControlDescriptorRequest;
        // The length must fit wLength's 16 bits, and the buffer must resolve before anything is
        // queued.
        if (length < sizeof(r) || r.TransferBufferLength > 0xFFFF ||
            !ResolveBuffer(r.TransferBuffer, r.TransferBufferMDL, r.TransferBufferLength,
                           &t->buffer)) {
            return fail(USBD_STATUS_INVALID_PARAMETER);
        }
        t->kind = Transfer::Kind::Control;
        // wValue carries the descriptor type in its high byte and the index in its low byte.
        // wIndex carries the language id, and wLength is the buffer size.
        t->setup = {USB_REQUEST_DIRECTION_IN, USB_REQUEST_GET_DESCRIPTOR,
                    USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(r.DescriptorType, r.Index), r.LanguageId,
                    uint16_t(r.TransferBufferLength)};
        t->length = r.TransferBufferLength;
        t->lengthField = &r.TransferBufferLength;
        t->in = true;
        return QueueControl(ps, t.release(), now, kickAt);
    }

    case URB_FUNCTION_CONTROL_TRANSFER: {
        auto& r = urb->UrbControlTransfer;
        if (length < sizeof(r) || r.TransferBufferLength > 0xFFFF ||
            !ResolveBuffer(r.TransferBuffer, r.TransferBufferMDL, r.TransferBufferLength,
                           &t->buffer)) {
            return fail(USBD_STATUS_INVALID_PARAMETER);
        }
        if (r.PipeHandle != nullptr && !(r.TransferFlags & USBD_DEFAULT_PIPE_TRANSFER)) {
            return fail(USBD_STATUS_INVALID_PIPE_HANDLE); // no device here has another control pipe
        }
        const UCHAR* s = r.SetupPacket;
        // The eight setup bytes are little-endian: bytes 2-3 form wValue and bytes 4-5 form
        // wIndex. wLength comes from the buffer length, not from bytes 6-7.
        t->setup = {s[0], s[1], uint16_t(s[2] | s[3] << 8), uint16_t(s[4] | s[5] << 8),
                    uint16_t(r.TransferBufferLength)};
        // The bus driver keeps these in step with its own state; clients use the select URBs.
        if (t->setup.Type() == USB_REQUEST_TYPE_STANDARD &&
            (t->setup.request == USB_REQUEST_SET_ADDRESS ||
             t->setup.request == USB_REQUEST_SET_CONFIGURATION ||
             t->setup.request == USB_REQUEST_SET_INTERFACE)) {
            return fail(USBD_STATUS_INVALID_PARAMETER);
        }
        t->kind = Transfer::Kind::Control;
        t->length = r.TransferBufferLength;
        t->lengthField = &r.TransferBufferLength;
        t->in = t->setup.In();
        return QueueControl(ps, t.release(), now, kickAt);
    }

    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER: {
        auto& r = urb->UrbControlVendorClassRequest;
        if (length < sizeof(r) || r.TransferBufferLength > 0xFFFF ||
            !ResolveBuffer(r.TransferBuffer, r.TransferBufferMDL, r.TransferBufferLength,
                           &t->buffer)) {
            return fail(USBD_STATUS_INVALID_PARAMETER);
        }
        // The direction comes from TransferFlags rather than from any setup byte, and it also sets
        // the top bit of bmRequestType below.
        t->in = USBD_TRANSFER_DIRECTION(r.TransferFlags) == USBD_TRANSFER_DIRECTION_IN;
        const uint8_t type = IsClass(function) ? USB_REQUEST_TYPE_CLASS : USB_REQUEST_TYPE_VENDOR;
        // bmRequestType is assembled from the direction, the class or vendor type, the recipient
        // implied by the function, and the low five bits of RequestTypeReservedBits ORed on top.
        t->setup = {uint8_t((t->in ? USB_REQUEST_DIRECTION_IN : 0) | type | Recipient(function) |
                            (r.RequestTypeReservedBits & 0x1F)),
                    r.Request, r.Value, r.Index, uint16_t(r.TransferBufferLength)};
        t->kind = Transfer::Kind::Control;
        t->length = r.TransferBufferLength;
        t->lengthField = &r.TransferBufferLength;
        return QueueControl(ps, t.release(), now, kickAt);
    }

    case URB_FUNCTION_SELECT_CONFIGURATION: {
        if (length < offsetof(struct _URB_SELECT_CONFIGURATION, Interface)) {
            return fail(USBD_STATUS_INVALID_PARAMETER);
        }
        // A null descriptor asks to unconfigure. Then no entries are read and the device is sent
        // SET_CONFIGURATION 0.
        PUSB_CONFIGURATION_DESCRIPTOR d = urb->UrbSelectConfiguration.ConfigurationDescriptor;
        const ConfigurationInfo& config = ps.port->Device().Configuration();
        if (d != nullptr) {
            // The device model has one configuration, and the descriptor must name it.
            if (d->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
                d->bConfigurationValue != config.configurationValue) {
                return fail(USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR);
            }
            bool ok;
            std::vector<PUSBD_INTERFACE_INFORMATION> entries = InterfaceEntries(urb, &ok);
            if (!ok) {
                return fail(USBD_STATUS_INVALID_PARAMETER);
            }
            for (PUSBD_INTERFACE_INFORMATION info : entries) {
                const InterfaceInfo* alt =
                    config.Find(info->InterfaceNumber, info->AlternateSetting);
                if (alt == nullptr) {
                    return fail(USBD_STATUS_INTERFACE_NOT_FOUND);
                }
                // Each entry must have room for one pipe record per endpoint of the chosen
                // alternate, so OpenInterface can fill Pipes without running past it.
                if (info->Length < GET_USBD_INTERFACE_SIZE(alt->endpoints.size())) {
                    return fail(USBD_STATUS_BUFFER_TOO_SMALL);
                }
            }
        }
        t->kind = Transfer::Kind::SelectConfiguration;
        t->setup = {0, USB_REQUEST_SET_CONFIGURATION,
                    uint16_t(d != nullptr ? d->bConfigurationValue : 0), 0, 0};
        return QueueControl(ps, t.release(), now, kickAt);
    }

    case URB_FUNCTION_SELECT_INTERFACE: {
        auto& r = urb->UrbSelectInterface;
        const ULONG at = offsetof(struct _URB_SELECT_INTERFACE, Interface);
        // The URB must hold at least an interface entry's header, and it must name the
        // configuration currently selected on this port.
        if (length < at + offsetof(USBD_INTERFACE_INFORMATION, Pipes) ||
            ps.configurationHandle == nullptr || r.ConfigurationHandle != ps.configurationHandle) {
            return fail(USBD_STATUS_INVALID_PARAMETER);
        }
        const InterfaceInfo* alt = ps.port->Device().Configuration().Find(
            r.Interface.InterfaceNumber, r.Interface.AlternateSetting);
        if (alt == nullptr) {
            return fail(USBD_STATUS_INTERFACE_NOT_FOUND);
        }
        // The entry must fit the pipes of that alternate and must not claim more bytes than the
        // URB holds after its fixed part.
        if (r.Interface.Length < GET_USBD_INTERFACE_SIZE(alt->endpoints.size()) ||
            r.Interface.Length > length - at) {
            return fail(USBD_STATUS_BUFFER_TOO_SMALL);
        }
        t->kind = Transfer::Kind::SelectInterface;
        // SET_INTERFACE carries the alternate setting in wValue and the interface number in
        // wIndex.
        t->setup = {USB_REQUEST_RECIPIENT_INTERFACE, USB_REQUEST_SET_INTERFACE,
                    r.Interface.AlternateSetting, r.Interface.InterfaceNumber, 0};
        return QueueControl(ps, t.release(), now, kickAt);
    }

    case URB_FUNCTION_ABORT_PIPE: {
        Pipe* pipe = length >= sizeof(struct _URB_PIPE_REQUEST)
                         ? FindPipe(ps, urb->UrbPipeRequest.PipeHandle)
                         : nullptr;
        if (pipe == nullptr) {
            return fail(USBD_STATUS_INVALID_PIPE_HANDLE);
        }
        Trace("abort of pipe " + Hex(pipe->address, 2) + " with " +
              std::to_string(pipe->pending.size()) + " transfer(s) pending");
        Flush(*pipe, USBD_STATUS_CANCELED);
        // Clearing nextMicro makes the next ASAP transfer start afresh rather than follow the
        // schedule just cancelled.
        pipe->nextMicro = 0;
        // The cancelled transfers complete at once; the abort itself goes over the control
        // pipe and completes at the next frame, after them and never before its submitter has
        // returned from IoCallDriver.
        t->kind = Transfer::Kind::Immediate;
        t->status = USBD_STATUS_SUCCESS;
        NTSTATUS queued = QueueControl(ps, t.release(), now, kickAt);
        *kickAt = now;
        return queued;
    }

    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL: {
        Pipe* pipe = length >= sizeof(struct _URB_PIPE_REQUEST)
                         ? FindPipe(ps, urb->UrbPipeRequest.PipeHandle)
                         : nullptr;
        if (pipe == nullptr) {
            return fail(USBD_STATUS_INVALID_PIPE_HANDLE);
        }
        // A reset is refused while any transfer on the pipe still waits for its result. Finished
        // transfers still queued for delivery do not count.
        for (Transfer* p : pipe->pending) {
            if (!p->done) {
                return fail(USBD_STATUS_ERROR_BUSY); // abort first
            }
        }
        // The schedule restarts, as after an abort.
        pipe->nextMicro = 0;
        t->kind = Transfer::Kind::ResetPipe;
        t->pipe = pipe;
        t->setup = {USB_REQUEST_RECIPIENT_ENDPOINT, USB_REQUEST_CLEAR_FEATURE,
                    USB_FEATURE_ENDPOINT_STALL, pipe->address, 0};
        return QueueControl(ps, t.release(), now, kickAt);
    }

    case URB_FUNCTION_ISOCH_TRANSFER: {
        auto& r = urb->UrbIsochronousTransfer;
        Pipe* pipe = length >= offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket)
                         ? FindPipe(ps, r.PipeHandle)
                         : nullptr;
        if (pipe == nullptr || pipe->type != USB_ENDPOINT_TYPE_ISOCHRONOUS) {
            return fail(USBD_STATUS_INVALID_PIPE_HANDLE);
        }
        t->pipe = pipe;
        NTSTATUS status = SubmitIsoch(ps, t.get(), now, kickAt);
        // Only a queued transfer is released to the pipe. A refused one is freed when t goes out
        // of scope.
        if (status == STATUS_PENDING) {
            t.release();
        }
        return status;
    }

    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
        auto& r = urb->UrbBulkOrInterruptTransfer;
        Pipe* pipe = length >= sizeof(r) ? FindPipe(ps, r.PipeHandle) : nullptr;
        if (pipe == nullptr ||
            (pipe->type != USB_ENDPOINT_TYPE_BULK && pipe->type != USB_ENDPOINT_TYPE_INTERRUPT)) {
            return fail(USBD_STATUS_INVALID_PIPE_HANDLE);
        }
        t->pipe = pipe;
        NTSTATUS status = SubmitBulk(ps, t.get(), now, kickAt);
        if (status == STATUS_PENDING) {
            t.release();
        }
        return status;
    }

    default:
        Trace("URB function " + Hex(function, 4) + " is not supported");
        return fail(USBD_STATUS_INVALID_URB_FUNCTION);
    }
}

NTSTATUS HostController::State::QueueControl(PortState& ps, Transfer* t, VirtualTime now,
                                             VirtualTime* kickAt) {
    // A control transfer takes the rest of the current frame; the device sees it at the next.
    t->dueFrame = FrameOf(now) + 1;
    t->urb->UrbHeader.Status = USBD_STATUS_PENDING;
    ps.control.pending.push_back(t);
    ps.outstanding.insert(t->irp);
    ++ps.accepted;
    *kickAt = FrameTime(t->dueFrame);
    // The IRP is marked pending before STATUS_PENDING goes back, as WDM requires of any request
    // completed later.
    IoMarkIrpPending(t->irp);
    return STATUS_PENDING;
}

// Checks an isochronous URB against the pipe, picks its first microframe, and queues it. It also
// resets every packet's status and, for IN, every packet's length. Packets are laid out every
// periodMicro from start, and pipe.nextMicro moves past the last one so later transfers can follow
// without a gap or an overlap.
NTSTATUS HostController::State::SubmitIsoch(PortState& ps, Transfer* t, VirtualTime now,
                                            VirtualTime* kickAt) {
    auto& r = t->urb->UrbIsochronousTransfer;
    Pipe& pipe = *t->pipe;
    auto fail = [&](USBD_STATUS status, const std::string& why) {
        Trace("isochronous transfer on " + Hex(pipe.address, 2) + " refused: " + why);
        r.Hdr.Status = status;
        return NtStatusFromUsbd(status);
    };
    const bool high = HighSpeed(ps);
    const ULONG n = r.NumberOfPackets;
    const ULONG limit = high ? kMaxIsoPacketsHighSpeed : kMaxIsoPacketsFullSpeed;
    // The cap depends on the speed: kMaxIsoPacketsHighSpeed or kMaxIsoPacketsFullSpeed.
    if (n == 0 || n > limit) {
        return fail(USBD_STATUS_INVALID_PARAMETER, std::to_string(n) + " packets");
    }
    if (r.Hdr.Length < GET_ISO_URB_SIZE(n)) {
        return fail(USBD_STATUS_INVALID_PARAMETER, "URB too short for its packets");
    }
    // With a period below one frame, the packets must fill whole frames. A period of 2 microframes
    // gives 4 packets per frame, so 8 packets pass and 6 fail.
    if (pipe.periodMicro < kMicroPerFrame && n % (kMicroPerFrame / pipe.periodMicro) != 0) {
        return fail(USBD_STATUS_INVALID_PARAMETER,
                    std::to_string(n) + " packets do not fill whole frames");
    }
    if (!ResolveBuffer(r.TransferBuffer, r.TransferBufferMDL, r.TransferBufferLength, &t->buffer)) {
        return fail(USBD_STATUS_INVALID_PARAMETER, "no buffer");
    }
    t->in = USB_ENDPOINT_DIRECTION_IN(pipe.address) != 0;
    PUSBD_ISO_PACKET_DESCRIPTOR packets = r.IsoPacket;
    for (ULONG i = 0; i < n; ++i) {
        // A packet spans from its Offset to the next packet's Offset. The last one spans to the
        // end of the buffer. So offsets must rise and stay within the buffer.
        const ULONG end = i + 1 < n ? packets[i + 1].Offset : r.TransferBufferLength;
        if (packets[i].Offset > end || end > r.TransferBufferLength) {
            return fail(USBD_STATUS_INVALID_PARAMETER, "packet offsets out of order");
        }
        // OUT packets are checked against the pipe's maximum here. IN packets are judged when the
        // device answers.
        if (!t->in && end - packets[i].Offset > pipe.maxPacket) {
            return fail(USBD_STATUS_INVALID_PARAMETER, "an OUT packet above the maximum size");
        }
    }

    // The earliest slot is the first microframe of the next frame; the current frame is already
    // under way.
    const uint64_t firstSchedulable = (FrameOf(now) + 1) * kMicroPerFrame;
    uint64_t start;
    if (r.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
        // ASAP continues right after the pipe's last scheduled packet if that still lies ahead.
        // Otherwise it starts asapStartFrames frames from the current one.
        start = pipe.nextMicro >= firstSchedulable
                    ? pipe.nextMicro
                    : (FrameOf(now) + owner.settings_.asapStartFrames) * kMicroPerFrame;
    } else {
        // The difference is taken in 32 bits, so it survives frame-number wraparound. Current
        // frame 0x100 and StartFrame 0x103 give ahead 3, and start = (FrameOf(now) + 3) * 8.
        const int32_t ahead = int32_t(r.StartFrame - owner.FrameNumberAt(now));
        start = (FrameOf(now) + uint64_t(std::max<int32_t>(ahead, 0))) * kMicroPerFrame;
        // The start must lie at least one frame ahead and within the window
        // USBD_ISO_START_FRAME_RANGE, and it must not overlap packets already scheduled on the
        // pipe.
        if (ahead < 1 || ahead >= USBD_ISO_START_FRAME_RANGE || start < pipe.nextMicro) {
            return fail(USBD_STATUS_BAD_START_FRAME, "start frame " + Hex(r.StartFrame) +
                                                         " at frame " +
                                                         Hex(owner.FrameNumberAt(now)));
        }
    }
    t->kind = Transfer::Kind::Isoch;
    t->endpoint = pipe.address;
    t->firstMicro = start;
    t->periodMicro = pipe.periodMicro;
    t->packets = n;
    t->length = r.TransferBufferLength;
    t->lengthField = &r.TransferBufferLength;
    pipe.nextMicro = start + uint64_t(n) * pipe.periodMicro;
    // StartFrame is rewritten to the bus frame number where the first packet goes. For ASAP
    // transfers, this tells the caller where the transfer landed.
    r.StartFrame = owner.FrameNumberAt(FrameTime(start / kMicroPerFrame));
    r.ErrorCount = 0;
    for (ULONG i = 0; i < n; ++i) {
        // A packet stays NOT_ACCESSED until ExchangeIsoPacket sets its real status.
        packets[i].Status = USBD_STATUS_NOT_ACCESSED;
        if (t->in) {
            packets[i].Length = 0;
        }
    }
    r.Hdr.Status = USBD_STATUS_PENDING;
    pipe.pending.push_back(t);
    ps.outstanding.insert(t->irp);
    ++ps.accepted;
    *kickAt = FrameTime(start / kMicroPerFrame);
    IoMarkIrpPending(t->irp);
    return STATUS_PENDING;
}

// Queues a bulk or interrupt transfer for the next frame. It is refused only when its buffer does
// not resolve.
NTSTATUS HostController::State::SubmitBulk(PortState& ps, Transfer* t, VirtualTime now,
                                           VirtualTime* kickAt) {
    auto& r = t->urb->UrbBulkOrInterruptTransfer;
    Pipe& pipe = *t->pipe;
    if (!ResolveBuffer(r.TransferBuffer, r.TransferBufferMDL, r.TransferBufferLength, &t->buffer)) {
        r.Hdr.Status = USBD_STATUS_INVALID_PARAMETER;
        return NtStatusFromUsbd(r.Hdr.Status);
    }
    t->kind = Transfer::Kind::Bulk;
    t->endpoint = pipe.address;
    t->in = USB_ENDPOINT_DIRECTION_IN(pipe.address) != 0;
    t->length = r.TransferBufferLength;
    t->lengthField = &r.TransferBufferLength;
    t->dueFrame = FrameOf(now) + 1;
    r.Hdr.Status = USBD_STATUS_PENDING;
    pipe.pending.push_back(t);
    ps.outstanding.insert(t->irp);
    ++ps.accepted;
    // An IN transfer with nothing queued in the device asks for no wake-up. QueueIn kicks the
    // thread when data arrives.
    if (!t->in || ps.port->Device().HasIn(pipe.address)) {
        *kickAt = FrameTime(t->dueFrame);
    }
    IoMarkIrpPending(t->irp);
    return STATUS_PENDING;
}

// ---------------------------------------------------------------------------------------------
// The schedule

void HostController::State::Finish(PortState& ps, Transfer& t, USBD_STATUS status,
                                   VirtualTime completeAt) {
    // Applies the armed Fail and Delay faults that match the transfer's endpoint and function, in
    // the order they were added. Each one that hits takes effect: a Fail replaces the status, and
    // Delays add up. A delay of kNeverComplete marks the transfer never, so Collect keeps it until
    // a flush.
    for (Fault& f : ps.faults) {
        if ((f.kind != Fault::Kind::Fail && f.kind != Fault::Kind::Delay) ||
            (f.transfer.endpoint && *f.transfer.endpoint != t.endpoint) ||
            (f.transfer.function && *f.transfer.function != t.function) || !f.Take()) {
            continue;
        }
        if (f.kind == Fault::Kind::Fail) {
            Trace("injected failure " + Hex(uint32_t(f.status)) + " on endpoint " +
                  Hex(t.endpoint, 2));
            status = f.status;
        } else if (f.delay == kNeverComplete) {
            Trace("completion on endpoint " + Hex(t.endpoint, 2) + " held back");
            t.never = true;
        } else {
            completeAt += f.delay;
        }
    }
    t.status = status;
    t.done = true;
    t.completeAt = completeAt;
}

// Gives every pending transfer to ready at once, whatever its completeAt. Only transfers without a
// result, or ones held back by never, take the given status. Finished ones keep theirs.
void HostController::State::Flush(Pipe& pipe, USBD_STATUS status) {
    for (Transfer* t : pipe.pending) {
        if (!t->done || t->never) {
            t->status = status;
            t->done = true;
        }
        ready.push_back(t);
    }
    pipe.pending.clear();
}

// Delivers from the front while transfers are finished and due. A held-back or delayed transfer
// therefore also holds every later one on the same pipe.
void HostController::State::Collect(Pipe& pipe, VirtualTime now, std::vector<Transfer*>& deliver) {
    while (!pipe.pending.empty()) {
        Transfer* t = pipe.pending.front();
        if (!t->done || t->never || t->completeAt > now) {
            break;
        }
        pipe.pending.pop_front();
        deliver.push_back(t);
    }
}

// Every armed fault counts every occurrence it matches; the first one that hits applies.
std::optional<PacketFaultSpec> HostController::State::TakePacketFault(PortState& ps,
                                                                      uint8_t endpoint) {
    std::optional<PacketFaultSpec> hit;
    for (Fault& f : ps.faults) {
        if (f.kind == Fault::Kind::Packet && f.packet.endpoint == endpoint && f.Take() && !hit) {
            hit = f.packet;
        }
    }
    return hit;
}

// Moves one isochronous packet between the URB and the device model at its microframe's start
// time. A matching packet fault may replace the data or the status. Failed IN packets report
// length 0, and every failed packet raises ErrorCount.
void HostController::State::ExchangeIsoPacket(PortState& ps, Pipe& pipe, Transfer& t, ULONG index,
                                              uint64_t micro) {
    auto& r = t.urb->UrbIsochronousTransfer;
    PUSBD_ISO_PACKET_DESCRIPTOR packets = r.IsoPacket;
    const ULONG offset = packets[index].Offset;
    const ULONG end = index + 1 < t.packets ? packets[index + 1].Offset : t.length;
    const ULONG room = end - offset;
    const VirtualTime at = VirtualTime(micro) * kMicroTicks;
    const VirtualTime period = VirtualTime(pipe.periodMicro) * kMicroTicks;
    UsbDevice& device = ps.port->Device();
    std::optional<PacketFaultSpec> fault = TakePacketFault(ps, pipe.address);
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    if (!t.in) {
        if (fault && fault->kind == PacketFault::Error) {
            status = fault->status;
        } else {
            device.IsochOut(pipe.address, std::span<const uint8_t>(t.buffer + offset, room), at,
                            period);
        }
    } else {
        // The scratch space exceeds both the packet's room and the endpoint maximum by 8 bytes, so
        // an answer larger than either can come back and be classified below.
        scratch.assign(std::max<size_t>(room, pipe.maxPacket) + 8, 0);
        size_t n = device.IsochIn(pipe.address, scratch, at, period);
        if (fault) {
            switch (fault->kind) {
            case PacketFault::ZeroLength:
                n = 0;
                break;
            case PacketFault::Oversized:
                n = fault->length != 0 ? fault->length : pipe.maxPacket;
                break;
            case PacketFault::Error:
                status = fault->status;
                n = 0;
                break;
            }
        }
        // The endpoint maximum is checked first. With maxPacket 192 and room 100, a 150-byte
        // answer is an overrun and a 200-byte one is babble.
        if (USBD_SUCCESS(status) && n > pipe.maxPacket) {
            status = USBD_STATUS_BABBLE_DETECTED;
        } else if (USBD_SUCCESS(status) && n > room) {
            status = USBD_STATUS_BUFFER_OVERRUN;
        }
        if (!USBD_SUCCESS(status)) {
            n = 0;
        }
        scratch.resize(std::max(scratch.size(), n), 0);
        memcpy(t.buffer + offset, scratch.data(), n);
        packets[index].Length = ULONG(n);
    }
    packets[index].Status = status;
    if (!USBD_SUCCESS(status)) {
        ++r.ErrorCount;
    }
}

// Exchanges every packet of every unfinished transfer whose microframe falls in this frame, in
// queue order. A transfer with packets still due in later frames stops the pass, so transfers
// behind it wait.
void HostController::State::RunIsoch(PortState& ps, Pipe& pipe, uint64_t frame) {
    const uint64_t endMicro = (frame + 1) * kMicroPerFrame;
    for (Transfer* t : pipe.pending) {
        if (t->done) {
            continue;
        }
        while (t->nextPacket < t->packets) {
            const uint64_t micro = t->firstMicro + uint64_t(t->nextPacket) * t->periodMicro;
            if (micro >= endMicro) {
                break;
            }
            ExchangeIsoPacket(ps, pipe, *t, t->nextPacket, micro);
            ++t->nextPacket;
        }
        if (t->nextPacket < t->packets) {
            break; // the transfers after it come later still
        }
        auto& r = t->urb->UrbIsochronousTransfer;
        const uint64_t lastMicro = t->firstMicro + uint64_t(t->packets - 1) * t->periodMicro;
        if (t->in) {
            ULONG received = 0;
            for (ULONG i = 0; i < t->packets; ++i) {
                received += r.IsoPacket[i].Length;
            }
            r.TransferBufferLength = received;
        }
        // The transfer fails as a whole only when every packet failed. Any packet succeeding makes
        // it a success, with per-packet statuses telling the rest.
        const USBD_STATUS status =
            r.ErrorCount == t->packets ? USBD_STATUS_ISOCH_REQUEST_FAILED : USBD_STATUS_SUCCESS;
        // Completion is due at the start of the frame after the one holding the last packet.
        // Packets at microframes 8..15 complete at frame 2.
        Finish(ps, *t, status, FrameTime(lastMicro / kMicroPerFrame + 1));
    }
}

// Serves a bulk or interrupt pipe's transfers in order, one device exchange each. An OUT transfer
// hands the whole buffer to the device at once. An IN transfer waits, and blocks those behind it,
// until the device has data.
void HostController::State::RunBulk(PortState& ps, Pipe& pipe, uint64_t frame, VirtualTime now) {
    UsbDevice& device = ps.port->Device();
    for (Transfer* t : pipe.pending) {
        if (t->done) {
            continue;
        }
        if (frame < t->dueFrame) {
            break;
        }
        // IN data queued through the port becomes visible only from the frame after it was queued.
        if (t->in && frame < ps.inReadyFrame[pipe.address]) {
            break;
        }
        // A halted endpoint fails every transfer reaching it with a stall, and these transfers
        // keep the loop going.
        if (device.EndpointHalted(pipe.address)) {
            *t->lengthField = 0;
            Finish(ps, *t, USBD_STATUS_STALL_PID, now);
            continue;
        }
        if (!t->in) {
            device.BulkOut(pipe.address, std::span<const uint8_t>(t->buffer, t->length));
            Finish(ps, *t, USBD_STATUS_SUCCESS, now);
            continue;
        }
        std::optional<Bytes> data = device.TakeIn(pipe.address);
        if (!data) {
            break; // the device NAKs until it has something to send
        }
        // Longer data is cut to the buffer and flagged as overrun: 100 bytes into a 64-byte buffer
        // give length 64 and BUFFER_OVERRUN.
        const size_t n = std::min<size_t>(data->size(), t->length);
        memcpy(t->buffer, data->data(), n);
        *t->lengthField = ULONG(n);
        Finish(ps, *t, data->size() > t->length ? USBD_STATUS_BUFFER_OVERRUN : USBD_STATUS_SUCCESS,
               now);
    }
}

// Sends one setup packet to the device model unless a Stall fault matches. Every matching Stall
// fault counts this request, even after one has hit. An injected stall is recorded on the device,
// and the device's Control is then not called.
USBD_STATUS HostController::State::DeviceRequest(PortState& ps, const SetupPacket& setup,
                                                 std::span<const uint8_t> out,
                                                 ControlResult* result, VirtualTime now) {
    bool stall = false;
    for (Fault& f : ps.faults) {
        if (f.kind == Fault::Kind::Stall && f.control.Matches(setup) && f.Take()) {
            stall = true;
        }
    }
    if (stall) {
        ps.port->Device().RecordInjectedStall(setup, out, now);
        Trace("injected stall of request " + Hex(setup.requestType, 2) + "/" +
              Hex(setup.request, 2) + " wValue " + Hex(setup.value, 4) + " wIndex " +
              Hex(setup.index, 4));
        return USBD_STATUS_STALL_PID;
    }
    *result = ps.port->Device().Control(setup, out, now);
    if (result->stall) {
        Trace("device stalled request " + Hex(setup.requestType, 2) + "/" + Hex(setup.request, 2) +
              " wValue " + Hex(setup.value, 4) + " wIndex " + Hex(setup.index, 4));
        return USBD_STATUS_STALL_PID;
    }
    return USBD_STATUS_SUCCESS;
}

// Closes the pipes of one interface, or every pipe for -1. Their pending transfers go to ready as
// cancelled. Their handles stop resolving, and the Pipe objects move to closed.
void HostController::State::ClosePipes(PortState& ps, int interfaceNumber) {
    for (auto it = ps.pipes.begin(); it != ps.pipes.end();) {
        Pipe& pipe = *it->second;
        if (interfaceNumber >= 0 && pipe.interfaceNumber != interfaceNumber) {
            ++it;
            continue;
        }
        if (!pipe.pending.empty()) {
            Trace("pipe " + Hex(pipe.address, 2) + " closed with " +
                  std::to_string(pipe.pending.size()) + " transfer(s) pending");
        }
        Flush(pipe, USBD_STATUS_CANCELED);
        handles.erase(pipe.handle);
        closed.push_back(std::move(it->second));
        it = ps.pipes.erase(it);
    }
}

// Replaces the interface's pipes with fresh ones for the given alternate. It fills the client's
// interface entry with class codes, a new handle and one record per endpoint. New handles make old
// ones from that interface fail with INVALID_PIPE_HANDLE.
void HostController::State::OpenInterface(PortState& ps, PUSBD_INTERFACE_INFORMATION info,
                                          const InterfaceInfo& alt) {
    ClosePipes(ps, alt.number);
    const bool high = HighSpeed(ps);
    info->Class = alt.interfaceClass;
    info->SubClass = alt.interfaceSubClass;
    info->Protocol = alt.interfaceProtocol;
    info->InterfaceHandle = NewHandle();
    info->NumberOfPipes = ULONG(alt.endpoints.size());
    PUSBD_PIPE_INFORMATION pipes = info->Pipes;
    for (size_t i = 0; i < alt.endpoints.size(); ++i) {
        const EndpointInfo& e = alt.endpoints[i];
        auto pipe = std::make_unique<Pipe>();
        pipe->handle = NewHandle();
        pipe->port = ps.port->Id();
        pipe->address = e.address;
        pipe->type = e.attributes & USB_ENDPOINT_TYPE_MASK;
        pipe->interval = e.interval;
        pipe->interfaceNumber = alt.number;
        pipe->maxPacket = e.maxPacketSize & USB_ENDPOINT_MAX_PACKET_SIZE_MASK;
        if (high && (pipe->type == USB_ENDPOINT_TYPE_ISOCHRONOUS ||
                     pipe->type == USB_ENDPOINT_TYPE_INTERRUPT)) {
            // At high speed, bits 11-12 of wMaxPacketSize add transactions per microframe. 0x1400
            // gives 1024 bytes times 3 = 3072 for the pipe.
            pipe->maxPacket *= ((e.maxPacketSize & USB_ENDPOINT_ADDITIONAL_TRANSACTIONS_MASK) >>
                                USB_ENDPOINT_ADDITIONAL_TRANSACTIONS_SHIFT) +
                               1;
        }
        pipe->periodMicro = PeriodMicro(pipe->type, e.interval, high);
        pipes[i].MaximumPacketSize = USHORT(pipe->maxPacket);
        pipes[i].EndpointAddress = e.address;
        pipes[i].Interval = e.interval;
        pipes[i].PipeType = USBD_PIPE_TYPE(pipe->type);
        pipes[i].PipeHandle = pipe->handle;
        handles[pipe->handle] = pipe.get();
        ps.pipes[e.address] = std::move(pipe);
    }
}

// Sends SET_CONFIGURATION, then SET_INTERFACE for each entry asking for a non-zero alternate, and
// opens the pipes entry by entry. Any device refusal ends the request with SET_CONFIG_FAILED.
// Pipes opened before a later refusal stay open.
void HostController::State::SelectConfiguration(PortState& ps, Transfer& t, VirtualTime now) {
    PURB urb = t.urb;
    PUSB_CONFIGURATION_DESCRIPTOR d = urb->UrbSelectConfiguration.ConfigurationDescriptor;
    ControlResult result;
    if (!USBD_SUCCESS(DeviceRequest(ps, t.setup, {}, &result, now))) {
        Finish(ps, t, USBD_STATUS_SET_CONFIG_FAILED, now);
        return;
    }
    // Old pipes close only once the device has accepted the new configuration. A refused request
    // leaves the previous pipes working.
    ClosePipes(ps, -1);
    if (d == nullptr) {
        ps.configurationHandle = nullptr;
        Finish(ps, t, USBD_STATUS_SUCCESS, now);
        return;
    }
    ps.configurationHandle = NewHandle();
    urb->UrbSelectConfiguration.ConfigurationHandle = ps.configurationHandle;
    bool ok;
    const ConfigurationInfo& config = ps.port->Device().Configuration();
    for (PUSBD_INTERFACE_INFORMATION info : InterfaceEntries(urb, &ok)) {
        const InterfaceInfo* alt = config.Find(info->InterfaceNumber, info->AlternateSetting);
        if (info->AlternateSetting != 0) {
            SetupPacket setup{USB_REQUEST_RECIPIENT_INTERFACE, USB_REQUEST_SET_INTERFACE,
                              info->AlternateSetting, info->InterfaceNumber, 0};
            if (!USBD_SUCCESS(DeviceRequest(ps, setup, {}, &result, now))) {
                Finish(ps, t, USBD_STATUS_SET_CONFIG_FAILED, now);
                return;
            }
        }
        OpenInterface(ps, info, *alt);
    }
    Finish(ps, t, USBD_STATUS_SUCCESS, now);
}

// The handle is checked again at execution, because a select-configuration queued ahead may have
// replaced it since submission.
void HostController::State::SelectInterface(PortState& ps, Transfer& t, VirtualTime now) {
    auto& r = t.urb->UrbSelectInterface;
    const InterfaceInfo* alt = ps.port->Device().Configuration().Find(r.Interface.InterfaceNumber,
                                                                      r.Interface.AlternateSetting);
    if (ps.configurationHandle == nullptr || r.ConfigurationHandle != ps.configurationHandle) {
        Finish(ps, t, USBD_STATUS_INVALID_PARAMETER, now); // the configuration changed meanwhile
        return;
    }
    ControlResult result;
    USBD_STATUS status = DeviceRequest(ps, t.setup, {}, &result, now);
    if (USBD_SUCCESS(status)) {
        OpenInterface(ps, &r.Interface, *alt);
    }
    Finish(ps, t, status, now);
}

// Runs one control-pipe transfer at its frame. The select kinds change pipes, Immediate completes
// with its preset status, and a reset clears a halt. Everything else is a plain setup exchange
// with the device.
void HostController::State::Execute(PortState& ps, Transfer& t, VirtualTime now) {
    switch (t.kind) {
    case Transfer::Kind::SelectConfiguration:
        SelectConfiguration(ps, t, now);
        return;
    case Transfer::Kind::SelectInterface:
        SelectInterface(ps, t, now);
        return;
    case Transfer::Kind::Immediate:
        Finish(ps, t, t.status, now);
        return;
    case Transfer::Kind::ResetPipe: {
        // Isochronous endpoints never halt; the others get CLEAR_FEATURE(ENDPOINT_HALT).
        USBD_STATUS status = USBD_STATUS_SUCCESS;
        if (t.pipe->type != USB_ENDPOINT_TYPE_ISOCHRONOUS) {
            ControlResult result;
            status = DeviceRequest(ps, t.setup, {}, &result, now);
        }
        Finish(ps, t, status, now);
        return;
    }
    default: {
        ControlResult result;
        std::span<const uint8_t> out;
        // Only OUT requests hand the buffer to the device. IN requests copy back at most the
        // buffer's length, and a failed request reports length 0.
        if (!t.setup.In()) {
            out = std::span<const uint8_t>(t.buffer, t.length);
        }
        USBD_STATUS status = DeviceRequest(ps, t.setup, out, &result, now);
        if (!USBD_SUCCESS(status)) {
            *t.lengthField = 0;
        } else if (t.setup.In()) {
            const size_t n = std::min<size_t>(result.data.size(), t.length);
            if (n != 0) {
                memcpy(t.buffer, result.data.data(), n);
            }
            *t.lengthField = ULONG(n);
        }
        Finish(ps, t, status, now);
        return;
    }
    }
}

// Executes due control transfers in queue order. The first one not yet due stops the pass, because
// dueFrame never decreases along the queue.
void HostController::State::RunControl(PortState& ps, uint64_t frame, VirtualTime now) {
    for (Transfer* t : ps.control.pending) {
        if (t->done) {
            continue;
        }
        if (frame < t->dueFrame) {
            break;
        }
        Execute(ps, *t, now);
        if (ps.gone) {
            break;
        }
    }
}

// One pass of the frame thread: delivers what was already in ready, runs each live port's control
// queue and pipes for the frame of now, and collects what is due. Control runs before the pipes,
// so a select executed in this frame decides which pipes are run.
void HostController::State::RunFrame(VirtualTime now, std::vector<Transfer*>& deliver) {
    deliver.insert(deliver.end(), ready.begin(), ready.end());
    ready.clear();
    const uint64_t frame = FrameOf(now);
    for (auto& owned : ports) {
        PortState& ps = *owned;
        if (ps.gone) {
            continue;
        }
        RunControl(ps, frame, now);
        for (auto& [address, pipe] : ps.pipes) {
            if (pipe->type == USB_ENDPOINT_TYPE_ISOCHRONOUS) {
                RunIsoch(ps, *pipe, frame);
            } else {
                RunBulk(ps, *pipe, frame, now);
            }
        }
        Collect(ps.control, now, deliver);
        for (auto& [address, pipe] : ps.pipes) {
            Collect(*pipe, now, deliver);
        }
    }
    // Pipes a select request closed in this frame put their transfers here.
    deliver.insert(deliver.end(), ready.begin(), ready.end());
    ready.clear();
}

// Finds the earliest time at which the schedule has work: a delivery due at the front of a pipe,
// or the next step of the first unfinished transfer on each pipe. Returns -1 when nothing is
// timed; Kick treats a sleep until -1 as having no deadline.
VirtualTime HostController::State::NextWake(VirtualTime now) {
    VirtualTime best = -1;
    auto consider = [&](VirtualTime t) {
        if (best < 0 || t < best) {
            best = t;
        }
    };
    if (!ready.empty()) {
        consider(now);
    }
    for (auto& owned : ports) {
        PortState& ps = *owned;
        if (ps.gone) {
            continue;
        }
        auto examine = [&](Pipe& pipe) {
            if (pipe.pending.empty()) {
                return;
            }
            Transfer* front = pipe.pending.front();
            if (front->done && !front->never) {
                consider(front->completeAt);
            }
            for (Transfer* t : pipe.pending) {
                if (t->done) {
                    continue;
                }
                if (t->kind == Transfer::Kind::Isoch) {
                    const uint64_t micro = t->firstMicro + uint64_t(t->nextPacket) * t->periodMicro;
                    consider(FrameTime(micro / kMicroPerFrame));
                } else if (t->kind != Transfer::Kind::Bulk || !t->in) {
                    consider(FrameTime(t->dueFrame));
                } else if (ps.port->Device().HasIn(pipe.address)) {
                    consider(FrameTime(
                        std::max({t->dueFrame, FrameOf(now) + 1, ps.inReadyFrame[pipe.address]})));
                }
                return;
            }
        };
        examine(ps.control);
        for (auto& [address, pipe] : ps.pipes) {
            examine(*pipe);
        }
    }
    return best;
}

// ---------------------------------------------------------------------------------------------
// Threads

void HostController::State::Deliver(std::vector<Transfer*>& transfers) {
    // Completes each IRP with the lock held only around the counters. A completion routine may
    // submit a new URB, and that path takes the same mutex.
    for (Transfer* t : transfers) {
        {
            std::lock_guard<std::mutex> guard(lock);
            PortState& ps = Port(t->port);
            ps.outstanding.erase(t->irp);
            ++ps.completed;
        }
        t->urb->UrbHeader.Status = t->status;
        t->irp->IoStatus.Status = NtStatusFromUsbd(t->status);
        t->irp->IoStatus.Information = 0;
        KIRQL old;
        // Completion runs at DISPATCH_LEVEL, so completion routines see that IRQL here too.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        IoCompleteRequest(t->irp, IO_NO_INCREMENT);
        KeLowerIrql(old);
        delete t;
    }
    transfers.clear();
}

// The frame thread loops until stopping. Each pass runs the schedule under the lock, then delivers
// without it, then signals barriers, then sleeps until the next timed work unless a kick arrived
// during the pass.
void HostController::State::Run() {
    std::vector<Transfer*> deliver;
    while (true) {
        std::vector<PKEVENT> done;
        VirtualTime next;
        {
            std::lock_guard<std::mutex> guard(lock);
            const VirtualTime now = Clock().Now();
            RunFrame(now, deliver);
            // Only barriers present before this pass's RunFrame are taken. Their transfers were
            // already in ready and so are in deliver.
            done.swap(barriers);
            next = NextWake(now);
        }
        Deliver(deliver);
        for (PKEVENT e : done) {
            KeSetEvent(e, IO_NO_INCREMENT, FALSE);
        }
        std::unique_lock<std::mutex> held(Clock().Lock());
        if (stopping) {
            return;
        }
        // A kick while awake means work may have arrived after NextWake ran, so the pass is
        // repeated instead of sleeping on a stale time.
        if (kicked) {
            kicked = false;
            continue;
        }
        sleeping = true;
        sleepUntil = next;
        Clock().Block(held, next, "the next USB frame with work");
        sleeping = false;
        kicked = false;
        if (stopping) {
            return;
        }
    }
}

// New work that may come before the frame thread's next wake-up. Lock not held.
void HostController::State::Kick(VirtualTime when) {
    // Takes the scheduler lock, not the state lock, so it can be called right after a submission
    // releases the state lock.
    std::lock_guard<std::mutex> held(Clock().Lock());
    if (!sleeping) {
        kicked = true; // it is awake and looks again before it sleeps
        return;
    }
    // A sleeping thread is woken only when the new work comes before its planned wake-up, or when
    // it sleeps with no deadline.
    if (sleepUntil < 0 || when < sleepUntil) {
        sleeping = false;
        Clock().Wake(thread);
    }
}

// Marks the port gone, fails all its pending transfers with DEVICE_GONE, and waits until the frame
// thread has completed every one of them. The wait ends through a barrier event that the frame
// thread sets only after delivering the transfers flushed here.
void HostController::State::Disconnect(uint32_t id) {
    // Only the frame thread sets the barrier, so waiting on it from that thread could never
    // return.
    if (Scheduler::Current() == thread) {
        sim::Fail(sim::rule::kInvalidCall,
                  "a USB device unplugged from the controller's own thread");
    }
    KEVENT delivered;
    KeInitializeEvent(&delivered, NotificationEvent, FALSE);
    {
        std::lock_guard<std::mutex> guard(lock);
        PortState& ps = Port(id);
        if (ps.gone) {
            return;
        }
        ps.gone = true;
        Trace("device on port " + std::to_string(ps.port->Id()) + " left the bus with " +
              std::to_string(ps.outstanding.size()) + " URB(s) pending");
        Flush(ps.control, USBD_STATUS_DEVICE_GONE);
        for (auto& [address, pipe] : ps.pipes) {
            Flush(*pipe, USBD_STATUS_DEVICE_GONE);
        }
        barriers.push_back(&delivered);
    }
    Kick(Clock().Now());
    KeWaitForSingleObject(&delivered, Executive, KernelMode, FALSE, nullptr);
}

// ---------------------------------------------------------------------------------------------
// The USBDI bus interface

namespace {

// The interface does no reference counting. These exist only to fill the table.
void BusReference(PVOID) {}
void BusDereference(PVOID) {}

// Reports USBDI version 0x600 and USB 2.0 support, with no capability bits.
void BusGetUsbdiVersion(PVOID, PUSBD_VERSION_INFORMATION version, PULONG capabilities) {
    if (version != nullptr) {
        version->USBDI_Version = 0x600;
        version->Supported_USB_Version = 0x200;
    }
    if (capabilities != nullptr) {
        *capabilities = 0;
    }
}

NTSTATUS BusQueryBusTime(PVOID context, PULONG frame) {
    if (frame == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *frame = static_cast<DevicePort*>(context)->Controller().FrameNumber();
    return STATUS_SUCCESS;
}

NTSTATUS BusSubmitIsoOutUrb(PVOID, PURB) {
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS BusQueryBusInformation(PVOID, ULONG, PVOID, PULONG, PULONG) {
    return STATUS_NOT_SUPPORTED;
}

BOOLEAN BusIsDeviceHighSpeed(PVOID context) {
    return static_cast<DevicePort*>(context)->HighSpeed() ? TRUE : FALSE;
}

// Fills a USBDI V0 or V1 bus interface for this port. The table is written through the V1 layout,
// but only the bytes of the requested version are cleared and set, so a V0 caller's smaller buffer
// is not overrun. Versions above 1 are refused.
NTSTATUS QueryUsbdiInterface(DevicePort* port, PIO_STACK_LOCATION sp) {
    auto& q = sp->Parameters.QueryInterface;
    const USHORT needed = q.Version == USB_BUSIF_USBDI_VERSION_0
                              ? sizeof(USB_BUS_INTERFACE_USBDI_V0)
                              : sizeof(USB_BUS_INTERFACE_USBDI_V1);
    if (q.Version > USB_BUSIF_USBDI_VERSION_1) {
        return STATUS_NOT_SUPPORTED;
    }
    if (q.Interface == nullptr || q.Size < needed) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* bus = reinterpret_cast<PUSB_BUS_INTERFACE_USBDI_V1>(q.Interface);
    memset(bus, 0, needed);
    bus->Size = needed;
    bus->Version = q.Version;
    bus->BusContext = port;
    bus->InterfaceReference = BusReference;
    bus->InterfaceDereference = BusDereference;
    bus->GetUSBDIVersion = BusGetUsbdiVersion;
    bus->QueryBusTime = BusQueryBusTime;
    bus->SubmitIsoOutUrb = BusSubmitIsoOutUrb;
    bus->QueryBusInformation = BusQueryBusInformation;
    if (q.Version >= USB_BUSIF_USBDI_VERSION_1) {
        bus->IsDeviceHighSpeed = BusIsDeviceHighSpeed;
    }
    // The returned interface is referenced once, as PnP query-interface callers expect to
    // dereference it later.
    bus->InterfaceReference(bus->BusContext);
    return STATUS_SUCCESS;
}

// The controller's own device object: opens, and the user request for its identity.
NTSTATUS ControllerDispatch(PDEVICE_OBJECT device, PIRP irp) {
    // The device extension holds a single HostController pointer, which the constructor stores.
    HostController& hc = **static_cast<HostController**>(device->DeviceExtension);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    switch (sp->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE:
        status = STATUS_SUCCESS;
        break;
    case IRP_MJ_DEVICE_CONTROL: {
        auto& p = sp->Parameters.DeviceIoControl;
        if (p.IoControlCode != IOCTL_USB_USER_REQUEST) {
            break;
        }
        auto* header = static_cast<PUSBUSER_REQUEST_HEADER>(irp->AssociatedIrp.SystemBuffer);
        if (header == nullptr || p.InputBufferLength < sizeof(USBUSER_REQUEST_HEADER) ||
            p.OutputBufferLength < sizeof(USBUSER_REQUEST_HEADER)) {
            status = STATUS_BUFFER_TOO_SMALL;
            break;
        }
        // The request's own status travels in the header; the IRP succeeds.
        status = STATUS_SUCCESS;
        irp->IoStatus.Information = sizeof(USBUSER_REQUEST_HEADER);
        if (header->UsbUserRequest != USBUSER_GET_CONTROLLER_INFO_0) {
            header->UsbUserStatusCode = UsbUserInvalidRequestCode;
            break;
        }
        // ActualBufferLength is set before the size check, so a caller with a small buffer still
        // learns the size needed.
        header->ActualBufferLength = sizeof(USBUSER_CONTROLLER_INFO_0);
        if (header->RequestBufferLength < sizeof(USBUSER_CONTROLLER_INFO_0) ||
            p.OutputBufferLength < sizeof(USBUSER_CONTROLLER_INFO_0) ||
            p.InputBufferLength < header->RequestBufferLength) {
            header->UsbUserStatusCode = UsbUserBufferTooSmall;
            break;
        }
        const ControllerSettings& s = hc.Settings();
        // The info structure starts with the header, so the answer is written in place after it.
        auto* info = reinterpret_cast<PUSBUSER_CONTROLLER_INFO_0>(header);
        info->Info0.PciVendorId = s.pciVendorId;
        info->Info0.PciDeviceId = s.pciDeviceId;
        info->Info0.PciRevision = s.pciRevision;
        info->Info0.NumberOfRootPorts = s.rootPorts;
        info->Info0.ControllerFlavor = USB_CONTROLLER_FLAVOR(s.flavor);
        info->Info0.HcFeatureFlags = s.hcFeatureFlags;
        header->UsbUserStatusCode = UsbUserSuccess;
        irp->IoStatus.Information = sizeof(USBUSER_CONTROLLER_INFO_0);
        break;
    }
    default:
        break;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// DevicePort

DevicePort::DevicePort(HostController& controller, std::shared_ptr<UsbDevice> device, uint32_t id)
    : controller_(controller), device_(std::move(device)), id_(id) {}

bool DevicePort::HighSpeed() const {
    return controller_.settings_.speed == Speed::High && device_->BusSpeed() == Speed::High;
}

bool DevicePort::Gone() const {
    std::lock_guard<std::mutex> guard(controller_.state_->lock);
    return controller_.state_->Port(id_).gone;
}

// Serves the port's device object. URB submission and the controller-name query arrive as internal
// device controls. USBDI queries, surprise removal and removal arrive as PnP. Everything else goes
// to the generic bus handler.
NTSTATUS DevicePort::HandleIrp(PDEVICE_OBJECT pdo, PIRP irp) {
    HostController::State& s = *controller_.state_;
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    if (sp->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
        const ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
        if (code == IOCTL_INTERNAL_USB_SUBMIT_URB) {
            auto* urb = static_cast<PURB>(sp->Parameters.Others.Argument1);
            if (urb == nullptr) {
                return STATUS_INVALID_PARAMETER;
            }
            VirtualTime kickAt = -1;
            NTSTATUS status;
            {
                std::lock_guard<std::mutex> guard(s.lock);
                status = s.Submit(s.Port(id_), irp, urb, s.Clock().Now(), &kickAt);
            }
            // Kicks only when the URB was queued, and only after the state lock is released.
            if (kickAt >= 0) {
                s.Kick(kickAt);
            }
            return status;
        }
        if (code == IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME) {
            auto* name = static_cast<PUSB_HUB_NAME>(sp->Parameters.Others.Argument1);
            const auto size = reinterpret_cast<ULONG_PTR>(sp->Parameters.Others.Argument2);
            if (name == nullptr) {
                return STATUS_INVALID_PARAMETER;
            }
            if (size < sizeof(ULONG)) {
                return STATUS_BUFFER_TOO_SMALL;
            }
            const std::u16string& text = controller_.settings_.name;
            const ULONG bytes = ULONG(text.size() * sizeof(WCHAR));
            // The copy fits the space after the length field and is rounded down to whole UTF-16
            // units. A 20-byte name with size 15 leaves 11, which rounds to 10. ActualLength still
            // reports all 20, so the caller can retry.
            const ULONG copied = std::min<ULONG>(bytes, ULONG(size - sizeof(ULONG))) & ~1u;
            name->ActualLength = bytes;
            memcpy(name->HubName, text.data(), copied);
            irp->IoStatus.Information = sizeof(ULONG) + copied;
            return STATUS_SUCCESS;
        }
        return STATUS_NOT_SUPPORTED;
    }
    if (sp->MajorFunction == IRP_MJ_PNP) {
        if (sp->MinorFunction == IRP_MN_QUERY_INTERFACE &&
            sp->Parameters.QueryInterface.InterfaceType != nullptr &&
            *sp->Parameters.QueryInterface.InterfaceType == USB_BUS_INTERFACE_USBDI_GUID) {
            return QueryUsbdiInterface(this, sp);
        }
        if (sp->MinorFunction == IRP_MN_SURPRISE_REMOVAL) {
            // The device is off the bus, however the PnP manager came to know.
            controller_.Disconnect(*this);
            return STATUS_SUCCESS;
        }
        if (sp->MinorFunction == IRP_MN_REMOVE_DEVICE) {
            // The function driver is leaving: what it submitted must have come back.
            std::string list;
            size_t pending;
            {
                std::lock_guard<std::mutex> guard(s.lock);
                PortState& ps = s.Port(id_);
                pending = ps.outstanding.size();
                auto describe = [&](Pipe& pipe) {
                    for (Transfer* t : pipe.pending) {
                        list += (list.empty() ? "" : "; ") + std::string("function ") +
                                Hex(t->function, 4) + " on endpoint " + Hex(t->endpoint, 2);
                    }
                };
                describe(ps.control);
                for (auto& [address, pipe] : ps.pipes) {
                    describe(*pipe);
                }
                // Pipes are torn down only when nothing is outstanding. Otherwise they stay, and
                // the failure below names what was left.
                if (ps.outstanding.empty()) {
                    s.ClosePipes(ps, -1);
                    ps.configurationHandle = nullptr;
                }
            }
            if (pending != 0) {
                sim::Fail(sim::rule::kUrbNeverCompleted,
                          "the function driver of " + device_->Profile().name +
                              " was removed with " + std::to_string(pending) +
                              " URB(s) it never got back: " + list);
            }
            // Goes straight to the device model, so Stall faults do not apply. The model returns
            // to the unconfigured state either way.
            device_->Control({0, USB_REQUEST_SET_CONFIGURATION, 0, 0, 0}, {}, s.Clock().Now());
            return STATUS_SUCCESS;
        }
    }
    return BusHandler::HandleIrp(pdo, irp);
}

// Faults are kept in the order added. Finish applies every hit in that order, while a packet fault
// takes only the first hit.
void DevicePort::StallControl(const ControlMatch& match, uint32_t count) {
    std::lock_guard<std::mutex> guard(controller_.state_->lock);
    controller_.state_->Port(id_).faults.push_back(
        Fault{.kind = Fault::Kind::Stall, .control = match, .count = count});
}

void DevicePort::FailCompletion(const TransferMatch& match, USBD_STATUS status, uint32_t skip,
                                uint32_t count) {
    std::lock_guard<std::mutex> guard(controller_.state_->lock);
    controller_.state_->Port(id_).faults.push_back(Fault{.kind = Fault::Kind::Fail,
                                                         .transfer = match,
                                                         .status = status,
                                                         .skip = skip,
                                                         .count = count});
}

void DevicePort::DelayCompletion(const TransferMatch& match, VirtualTime delay, uint32_t skip,
                                 uint32_t count) {
    std::lock_guard<std::mutex> guard(controller_.state_->lock);
    controller_.state_->Port(id_).faults.push_back(Fault{.kind = Fault::Kind::Delay,
                                                         .transfer = match,
                                                         .delay = delay,
                                                         .skip = skip,
                                                         .count = count});
}

void DevicePort::InjectPacketFault(const PacketFaultSpec& fault, uint32_t skip, uint32_t count) {
    std::lock_guard<std::mutex> guard(controller_.state_->lock);
    controller_.state_->Port(id_).faults.push_back(
        Fault{.kind = Fault::Kind::Packet, .packet = fault, .skip = skip, .count = count});
}

// Data queued now is visible to the schedule from the next frame. The kick wakes the frame thread
// for that frame, since an IN transfer waiting without data had asked for no wake-up.
void DevicePort::QueueIn(uint8_t endpoint, Bytes data) {
    HostController::State& s = *controller_.state_;
    uint64_t ready;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        ready = FrameOf(s.Clock().Now()) + 1;
        s.Port(id_).inReadyFrame[endpoint] = ready;
        device_->QueueIn(endpoint, std::move(data));
    }
    s.Kick(FrameTime(ready));
}

size_t DevicePort::PendingUrbs() const {
    std::lock_guard<std::mutex> guard(controller_.state_->lock);
    return controller_.state_->Port(id_).outstanding.size();
}

uint64_t DevicePort::AcceptedUrbs() const {
    std::lock_guard<std::mutex> guard(controller_.state_->lock);
    return controller_.state_->Port(id_).accepted;
}

uint64_t DevicePort::CompletedUrbs() const {
    std::lock_guard<std::mutex> guard(controller_.state_->lock);
    return controller_.state_->Port(id_).completed;
}

// ---------------------------------------------------------------------------------------------
// HostController

HostController& HostController::Create(ControllerSettings settings) {
    sim::Machine& machine = sim::Machine::Current();
    // Built before it joins the machine: the kernel and I/O manager it uses come first and so
    // go after it.
    std::unique_ptr<HostController> hc(new HostController(std::move(settings)));
    HostController& ref = machine.AddExtension(std::move(hc));
    ref.Start();
    return ref;
}

// Creates the driver object and the named controller device object that ControllerDispatch serves.
// Every major function goes to the same dispatcher. The name must be free, or the machine fails.
HostController::HostController(ControllerSettings settings)
    : settings_(std::move(settings)), frameStart_(sim::Machine::Current().Settings().usbFrameStart),
      state_(std::make_unique<State>(*this, sim::Machine::Current())) {
    State& s = *state_;
    s.driver.Type = IO_TYPE_DRIVER;
    s.driver.Size = sizeof(DRIVER_OBJECT);
    s.driver.DriverExtension = &s.driverExtension;
    s.driverExtension.DriverObject = &s.driver;
    s.driver.DriverName.Buffer = s.driverName.data();
    s.driver.DriverName.Length = USHORT(s.driverName.size() * sizeof(WCHAR));
    s.driver.DriverName.MaximumLength = s.driver.DriverName.Length;
    for (auto& f : s.driver.MajorFunction) {
        f = ControllerDispatch;
    }
    UNICODE_STRING name;
    name.Buffer = settings_.name.data();
    name.Length = USHORT(settings_.name.size() * sizeof(WCHAR));
    name.MaximumLength = name.Length;
    NTSTATUS status = IoCreateDevice(&s.driver, sizeof(HostController*), &name, FILE_DEVICE_USB, 0,
                                     FALSE, &controllerDevice_);
    if (!NT_SUCCESS(status)) {
        sim::Fail(sim::rule::kInvalidCall, "the USB host controller's device object could not be "
                                           "created (is the name taken?)");
    }
    *static_cast<HostController**>(controllerDevice_->DeviceExtension) = this;
    // Clearing DO_DEVICE_INITIALIZING lets the I/O manager open the device object.
    controllerDevice_->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
}

void HostController::Start() {
    State& s = *state_;
    // Known before it runs: a kick may look for it as soon as it sleeps.
    s.Clock().Spawn(
        "USB host controller", ThreadKind::Service, [&s] { s.Run(); },
        [&s](SimThread* t) { s.thread = t; });
}

// Sets stopping under the scheduler lock, wakes the frame thread and each removal thread, and
// joins them before freeing anything. Only then are the transfers that never completed deleted,
// without completing their IRPs.
HostController::~HostController() {
    State& s = *state_;
    std::vector<SimThread*> threads;
    {
        std::lock_guard<std::mutex> held(s.Clock().Lock());
        s.stopping = true;
        if (s.thread != nullptr) {
            s.Clock().Wake(s.thread);
            threads.push_back(s.thread);
        }
        for (SimThread* t : s.removers) {
            s.Clock().Wake(t);
            threads.push_back(t);
        }
    }
    for (SimThread* t : threads) {
        s.Clock().JoinOsThread(t);
    }
    // What never completed stays with the machine that goes now.
    for (auto& ps : s.ports) {
        // Transfers on closed pipes were flushed into ready when those pipes closed, so pipes,
        // control queues and ready cover every transfer still alive.
        for (auto& [address, pipe] : ps->pipes) {
            for (Transfer* t : pipe->pending) {
                delete t;
            }
        }
        for (Transfer* t : ps->control.pending) {
            delete t;
        }
    }
    for (Transfer* t : s.ready) {
        delete t;
    }
    if (controllerDevice_ != nullptr) {
        IoDeleteDevice(controllerDevice_);
    }
}

// Refuses a high-speed device on a full-speed controller. A full-speed device on a high-speed
// controller runs with full-speed timing.
std::shared_ptr<DevicePort> HostController::Connect(std::shared_ptr<UsbDevice> device) {
    if (settings_.speed == Speed::Full && device->BusSpeed() == Speed::High) {
        sim::Fail(sim::rule::kInvalidCall, "a high-speed device profile (" +
                                               device->Profile().name +
                                               ") on a full-speed host controller");
    }
    State& s = *state_;
    std::lock_guard<std::mutex> guard(s.lock);
    // The port id is its index in ports. Ports are never removed, so Port(id) stays valid after a
    // disconnect, which only marks the port gone.
    const uint32_t id = uint32_t(s.ports.size());
    auto port = std::make_shared<DevicePort>(*this, std::move(device), id);
    auto ps = std::make_unique<PortState>();
    ps->port = port;
    ps->control.port = id;
    s.ports.push_back(std::move(ps));
    return port;
}

void HostController::Disconnect(DevicePort& port) {
    state_->Disconnect(port.Id());
}

// Starts a thread that sleeps until when, disconnects the port, then runs then. The thread is
// recorded in removers so the destructor can wake and join it; if stopping comes first, it returns
// without disconnecting.
void HostController::ScheduleRemoval(std::shared_ptr<DevicePort> port, VirtualTime when,
                                     std::function<void()> then) {
    State& s = *state_;
    SimThread* thread = s.Clock().Spawn(
        "USB removal", ThreadKind::Service, [&s, port, when, then = std::move(then)] {
            {
                std::unique_lock<std::mutex> held(s.Clock().Lock());
                // Blocking may end early, for example when the destructor wakes the thread, so the
                // time and stopping are checked again each round.
                while (!s.stopping && s.Clock().NowLocked() < when) {
                    s.Clock().Block(held, when, "a scheduled surprise removal");
                }
                if (s.stopping) {
                    return;
                }
            }
            s.Disconnect(port->Id());
            if (then) {
                then();
            }
        });
    std::lock_guard<std::mutex> held(s.Clock().Lock());
    s.removers.push_back(thread);
}

// Offsets the frame count by frameStart_ and keeps 32 bits, so frame numbers wrap. A start of
// 0xFFFFFFF0 plus 0x20 frames gives 0x10.
uint32_t HostController::FrameNumberAt(VirtualTime t) const {
    return uint32_t(frameStart_ + uint64_t(FrameOf(t)));
}

uint32_t HostController::FrameNumber() const {
    return FrameNumberAt(state_->Clock().Now());
}

} // namespace sim::usb
