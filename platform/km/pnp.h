// The PnP manager of the simulated machine (device nodes, driver loading and unloading, start and
// removal, device interfaces) and the user side of file I/O on device stacks. Platform-internal:
// tests, tools and the user-mode layers use it; drivers never include it.
#pragma once

#include "wdm.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace km {

// Answers the requests sent to a bus driver's physical device object. A status other than
// STATUS_PENDING is stored in the IRP and the IRP completed by the bus driver; STATUS_PENDING
// means the handler has marked the IRP pending and completes it itself later.
class BusHandler {
  public:
    virtual ~BusHandler() = default;
    // The default: PnP state changes and capability queries succeed, other PnP requests
    // (QUERY_INTERFACE, QUERY_DEVICE_RELATIONS, ...) keep the status they arrived with, power
    // requests succeed, and everything else is STATUS_NOT_SUPPORTED.
    virtual NTSTATUS HandleIrp(PDEVICE_OBJECT pdo, PIRP irp);
};

struct DeviceNodeConfig {
    std::u16string instanceId; // "USB\VID_xxxx&PID_yyyy\SERIAL"
    std::vector<std::u16string> hardwareIds;
    std::u16string service;          // the function driver's service name
    std::shared_ptr<BusHandler> bus; // null: the default handler
};

enum class NodeState {
    Present, // on its bus without a running function driver (new, failed start, removed)
    Started,
    RemovePending,   // QUERY_REMOVE succeeded; REMOVE or CANCEL_REMOVE not yet sent
    SurpriseRemoved, // SURPRISE_REMOVAL sent; REMOVE follows the last close
    Gone,            // off its bus; the physical device object is deleted
};

class DeviceNode; // owned by the PnP manager until the machine goes

struct DeviceInterfaceInfo {
    GUID classGuid;
    std::u16string symbolicLink;    // "\??\usb#vid_..&pid_..#serial#{class guid}\reference"
    std::u16string referenceString; // empty for none
    std::u16string instanceId;
    bool enabled;
};
enum class InterfaceChange { Arrival, Removal };
// Runs in the thread that enabled or disabled the interface, with no PnP lock held.
using InterfaceListener = std::function<void(InterfaceChange, const DeviceInterfaceInfo&)>;

namespace pnp {

// Installs a function driver under its service name (loaded when a node first needs it).
void RegisterDriver(std::u16string_view service, PDRIVER_INITIALIZE driverEntry);

// A device appears on its bus: the node and its PDO exist, no driver runs yet.
DeviceNode* AddNode(DeviceNodeConfig config);
// Loads the driver when it is not loaded (DriverEntry), AddDevice, START_DEVICE (a failed start
// is followed by REMOVE_DEVICE), then QUERY_CAPABILITIES. The node must be Present.
NTSTATUS StartNode(DeviceNode* node);
// AddNode and StartNode; `node` (optional) receives the node even when the start fails.
NTSTATUS Plug(DeviceNodeConfig config, DeviceNode** node = nullptr);
// Orderly removal: QUERY_REMOVE, then REMOVE, or CANCEL_REMOVE when it fails. Open files veto it
// (STATUS_DEVICE_BUSY, no request sent). The node stays Present and can be started again.
NTSTATUS RemoveNode(DeviceNode* node);
// QUERY_REMOVE then CANCEL_REMOVE (open files veto as above); answers QUERY_REMOVE's status.
NTSTATUS CancelRemove(DeviceNode* node);
// The device leaves its bus: SURPRISE_REMOVAL now, REMOVE once no file is open on the stack,
// then the PDO is deleted and the node is Gone. A node without a driver goes at once.
void SurpriseRemove(DeviceNode* node);
// IRP_MN_SET_POWER of a device power state to the top of a started node's stack.
NTSTATUS SetDevicePower(DeviceNode* node, DEVICE_POWER_STATE state);

NodeState State(const DeviceNode* node);
PDEVICE_OBJECT Pdo(const DeviceNode* node);
const std::u16string& InstanceId(const DeviceNode* node);
// As the stack answered QUERY_CAPABILITIES after the last start.
const DEVICE_CAPABILITIES& Capabilities(const DeviceNode* node);
ULONG OpenFiles(const DeviceNode* node);
PDRIVER_OBJECT LoadedDriver(std::u16string_view service); // null when not loaded

// Published device interfaces (for SetupAPI): of one class or all (null), enabled ones only or
// every registered one.
std::vector<DeviceInterfaceInfo> Interfaces(const GUID* classGuid = nullptr,
                                            bool enabledOnly = true);
uint64_t WatchInterfaces(InterfaceListener listener);
void UnwatchInterfaces(uint64_t id);

} // namespace pnp

// What CreateFile, ReadFile, WriteFile, DeviceIoControl and CloseHandle reach in the kernel.
// Called from sim threads at PASSIVE_LEVEL.
namespace fileio {

struct IoResult {
    NTSTATUS status;
    ULONG_PTR information;
};

struct FileRequest {
    UCHAR majorFunction = IRP_MJ_DEVICE_CONTROL; // or IRP_MJ_READ, IRP_MJ_WRITE
    ULONG ioControlCode = 0;
    const void* input = nullptr; // device-control input, or the data to write
    ULONG inputLength = 0;
    void* output = nullptr; // device-control output, or the buffer to read into
    ULONG outputLength = 0;
    LONGLONG byteOffset = 0;
};

// IRP_MJ_CREATE on the stack `device` belongs to; `fileName` becomes the file object's FileName.
NTSTATUS Open(PDEVICE_OBJECT device, std::u16string_view fileName, PFILE_OBJECT* file);
// Opens a path: an enabled interface's symbolic link ("\\?\" or "\??\" form) or a device name,
// followed by the rest of the path, which becomes the FileName (a reference string included).
NTSTATUS OpenPath(std::u16string_view path, PFILE_OBJECT* file);
// IRP_MJ_CREATE with `related` as the RelatedFileObject, on its device.
NTSTATUS OpenRelative(PFILE_OBJECT related, std::u16string_view fileName, PFILE_OBJECT* file);
// The last handle: IRP_MJ_CLEANUP now, IRP_MJ_CLOSE when the last reference goes (at once
// unless a driver holds one).
void Close(PFILE_OBJECT file);

// Sends the request and returns the dispatch status; `done` runs once when the IRP completes (in
// the completing thread, perhaps at DISPATCH_LEVEL, perhaps before Submit returns).
NTSTATUS Submit(PFILE_OBJECT file, const FileRequest& request,
                std::function<void(const IoResult&)> done);
// Synchronous forms.
IoResult Send(PFILE_OBJECT file, const FileRequest& request);
IoResult DeviceControl(PFILE_OBJECT file, ULONG ioControlCode, const void* input, ULONG inputLength,
                       void* output, ULONG outputLength);
IoResult Read(PFILE_OBJECT file, void* buffer, ULONG length, LONGLONG byteOffset = 0);
IoResult Write(PFILE_OBJECT file, const void* buffer, ULONG length, LONGLONG byteOffset = 0);

} // namespace fileio
} // namespace km
