// Platform-internal side of the I/O manager, shared by its sources and the PnP manager: the
// records kept beside device objects and IRPs, and the requests the platform sends itself.
#pragma once

#include "kernel.h"

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace km {
class DeviceNode;
}

// The I/O manager's part of a device object.
struct _DEVOBJ_EXTENSION {
    PDEVICE_OBJECT device = nullptr;
    PDEVICE_OBJECT attachedTo = nullptr; // the device below this one in its stack
    std::u16string name;                 // empty for an unnamed device
    bool deleted = false;
    km::DeviceNode* node = nullptr; // for a physical device object: its device node
    std::set<PIRP> inFlight;        // dispatched to this device, not completed nor freed
};

namespace km {

// What the I/O manager knows of one IRP.
struct IrpRecord {
    enum class State { Idle, Dispatched, Completed, Freed };
    PIRP irp = nullptr;
    void* memory = nullptr; // owned allocation, null for an IRP in the caller's memory
    State state = State::Idle;
    UCHAR firstMajor = 0; // for reports
    // Dispatched to, and not completed since; guarded by the I/O manager's lock.
    std::vector<PDEVICE_OBJECT> devices;
    // Managed IRPs: the I/O manager ends them itself once completion passes the top of the
    // stack: `finish` runs, the IRP is freed, then what `finish` answered runs.
    bool managed = false;
    std::function<std::function<void()>(PIRP)> finish;
};

class IoManager : public sim::MachineExtension {
  public:
    static IoManager& Get();
    ~IoManager() override;

    std::mutex& Lock() { return lock_; }
    IrpRecord* RecordOf(PIRP irp); // fails the run for an IRP the I/O manager never saw

    PIRP AllocateIrp(CCHAR stackSize);
    void InitializeIrp(PIRP irp, USHORT packetSize, CCHAR stackSize);
    void FreeIrp(PIRP irp);

    PKSPIN_LOCK CancelLock() { return &cancelLock_; }
    ULONG NextDeviceNumber() { return ++deviceNumber_; }

    void AddNamedDevice(const std::u16string& name, PDEVICE_OBJECT device);
    void RemoveNamedDevice(const std::u16string& name);
    PDEVICE_OBJECT FindNamedDevice(std::u16string_view name); // case-insensitive

  private:
    std::mutex lock_;
    std::map<PIRP, IrpRecord*> records_;
    // Freed IRPs stay readable for a while, so that a late completion of one is reported as such
    // instead of touching freed memory.
    std::deque<IrpRecord*> quarantine_;
    KSPIN_LOCK cancelLock_ = 0;
    ULONG deviceNumber_ = 0;
    std::map<std::u16string, PDEVICE_OBJECT> namedDevices_; // keys upper-cased
};

// ---- requests the platform sends ----

// An IRP the I/O manager ends itself: when its completion passes the top of the stack, `finish`
// runs (in the completing thread) and the IRP is freed.
// `finish` runs when the IRP completes past the top of its stack and answers what to do once
// the IRP is freed (wake the waiter), so a woken waiter never sees its IRP still allocated.
using ManagedIrpFinish = std::function<std::function<void()>(PIRP)>;
PIRP AllocateManagedIrp(CCHAR stackSize, ManagedIrpFinish finish);

// Sends a managed IRP to the top of `device`'s stack and waits for it (PASSIVE_LEVEL). `prepare`
// fills the first stack location; the IRP's status starts as `initialStatus`.
IO_STATUS_BLOCK SendAndWait(PDEVICE_OBJECT device, NTSTATUS initialStatus,
                            const std::function<void(PIRP, PIO_STACK_LOCATION)>& prepare);

// The lowest device of `device`'s stack (its physical device object for a PnP stack).
PDEVICE_OBJECT BottomOfStack(PDEVICE_OBJECT device);

// ---- the PnP manager's side of file opens ----
namespace pnp {
// Counts an open of a file on the node's stack, or answers why none can start now.
NTSTATUS BeginOpen(DeviceNode* node);
// A file of the node is gone (closed, or its create failed); the last one ends a surprise removal.
void EndOpen(DeviceNode* node);
// The device an enabled interface link at the start of `path` names ("\??\" form), with the
// length of the link; null when none matches.
PDEVICE_OBJECT ResolveInterfaceLink(std::u16string_view path, size_t* linkLength);
} // namespace pnp

// ---- text ----
std::u16string ToU16(PCUNICODE_STRING s);
std::u16string ToU16(std::string_view ascii);
std::string ToNarrow(std::u16string_view s); // non-ASCII becomes '?'
std::u16string UpperCase(std::u16string_view s);
bool EqualNoCase(std::u16string_view a, std::u16string_view b);
bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix);
const char* MajorName(UCHAR major);
std::string DescribeDevice(PDEVICE_OBJECT device);

// A UNICODE_STRING over a string the caller keeps alive.
inline UNICODE_STRING ViewOf(const std::u16string& s) {
    UNICODE_STRING u;
    u.Length = static_cast<USHORT>(s.size() * sizeof(WCHAR));
    u.MaximumLength = u.Length;
    u.Buffer = const_cast<PWCH>(s.data());
    return u;
}

} // namespace km
