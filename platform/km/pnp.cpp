// The PnP manager: device nodes with PDOs of a platform bus driver, function drivers loaded on
// first need and unloaded (with the verifier's unload check) when their last device goes, the
// start and removal sequences, device registry keys and device interfaces.
#include "pnp.h"

#include "io_internal.h"
#include "registry_internal.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace km {

// One node per plugged device: the PDO the bus creates, its PnP state, the capabilities reported
// at start and a count of open files. state changes only through SetState and openFiles only under
// PnpState::lock, which BeginOpen and EndOpen hold while they check both.
class DeviceNode {
  public:
    DeviceNodeConfig config;
    PDEVICE_OBJECT pdo = nullptr;
    NodeState state = NodeState::Present;
    DEVICE_CAPABILITIES capabilities = {};
    struct DriverRecord* driver = nullptr; // the function driver while one is added
    // Counts successful BeginOpen calls not yet matched by EndOpen; removal is vetoed while it is
    // nonzero, and a surprise-removed node finishes its removal when it drops to zero.
    ULONG openFiles = 0;
};

// One installed driver service: its entry point and, while loaded, the DRIVER_OBJECT and the
// strings its UNICODE_STRING fields view, kept here so those views stay valid until unload. object
// is null whenever the driver is not loaded.
struct DriverRecord {
    std::u16string service;
    PDRIVER_INITIALIZE entry = nullptr;
    // The loaded image's objects and the strings they point into.
    PDRIVER_OBJECT object = nullptr;
    DRIVER_EXTENSION extension = {};
    // Rebuilt on each load; registryPathString and hardwareDatabaseString view these, so they must
    // not change while object is set.
    std::u16string driverName, registryPath, hardwareDatabase;
    UNICODE_STRING registryPathString = {}, hardwareDatabaseString = {};
    ~DriverRecord() { delete object; } // still loaded when the machine goes
};

namespace {

// Serializes the first creation of PnpState so two threads cannot both add the extension.
std::mutex gCreateLock;

// Default for every major function a loaded driver does not set: it completes the IRP itself with
// STATUS_INVALID_DEVICE_REQUEST and returns the same status.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Names for the trace line only; minors without a case, such as STOP, print as IRP_MN_?.
const char* MinorName(UCHAR minor) {
    switch (minor) {
    case IRP_MN_START_DEVICE:
        return "IRP_MN_START_DEVICE";
    case IRP_MN_QUERY_REMOVE_DEVICE:
        return "IRP_MN_QUERY_REMOVE_DEVICE";
    case IRP_MN_REMOVE_DEVICE:
        return "IRP_MN_REMOVE_DEVICE";
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        return "IRP_MN_CANCEL_REMOVE_DEVICE";
    case IRP_MN_QUERY_CAPABILITIES:
        return "IRP_MN_QUERY_CAPABILITIES";
    case IRP_MN_SURPRISE_REMOVAL:
        return "IRP_MN_SURPRISE_REMOVAL";
    default:
        return "IRP_MN_?";
    }
}

// Formats the GUID in braced form with lower-case hex digits; braces, 32 digits and four hyphens
// make 38 characters, which with the NUL fit the 40-byte buffer.
std::u16string GuidText(const GUID& g) {
    char text[40];
    snprintf(text, sizeof(text), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1,
             g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
             g.Data4[5], g.Data4[6], g.Data4[7]);
    return ToU16(text);
}

// Folds only ASCII A to Z; every other character is left as it is.
std::u16string LowerCase(std::u16string s) {
    for (auto& c : s)
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
    return s;
}

// Registrations belong to the device instance and outlive its node, as they do in the registry;
// `node` is the instance's latest node.
struct InterfaceRecord {
    DeviceInterfaceInfo info;
    std::u16string link; // the symbolic link proper: the published name without its reference
    DeviceNode* node = nullptr;
};

// Per-machine PnP state, held as a machine extension and reached through Get. lock guards drivers,
// nodes, interfaces, listeners and the node fields noted above; nodes and interface records are
// only appended, so DeviceNode pointers handed out stay valid while the machine exists.
class PnpState : public sim::MachineExtension {
  public:
    static PnpState& Get();
    PnpState();
    ~PnpState() override;

    std::mutex lock;
    // Keyed by the upper-cased service name, so lookups in RegisterDriver, StartNode and
    // LoadedDriver ignore case.
    std::map<std::u16string, std::unique_ptr<DriverRecord>> drivers; // upper-cased service
    std::vector<std::unique_ptr<DeviceNode>> nodes;
    std::vector<std::unique_ptr<InterfaceRecord>> interfaces;
    std::map<uint64_t, InterfaceListener> listeners;
    // Listener ids start at 1 and only grow, so an id is never reused after UnwatchInterfaces.
    uint64_t nextListener = 1;
    // Driver object owning every PDO; the constructor points its name at busName and sends all its
    // major functions to BusDispatch.
    DRIVER_OBJECT busDriver = {};
    DRIVER_EXTENSION busExtension = {};
    std::u16string busName = u"\\Driver\\VirtualBus";
    BusHandler defaultBus;
};

// Routes every IRP on a PDO to the node's own BusHandler when its config gives one, else to the
// shared default; any status but STATUS_PENDING is written back and the IRP completed here, so a
// handler that pends must complete the IRP itself.
NTSTATUS BusDispatch(PDEVICE_OBJECT pdo, PIRP irp) {
    DeviceNode* node = pdo->DeviceObjectExtension->node;
    BusHandler& handler = node->config.bus ? *node->config.bus : PnpState::Get().defaultBus;
    NTSTATUS status = handler.HandleIrp(pdo, irp);
    if (status != STATUS_PENDING) {
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    return status;
}

// Double-checked creation: the unlocked lookup serves the usual case, and the second lookup under
// gCreateLock keeps a thread that lost the race from adding another PnpState.
PnpState& PnpState::Get() {
    Kernel& kernel = Kernel::Get();
    IoManager::Get(); // the I/O manager outlives the device tree
    sim::Machine& machine = kernel.Machine();
    if (PnpState* s = machine.FindExtension<PnpState>())
        return *s;
    std::lock_guard<std::mutex> guard(gCreateLock);
    if (PnpState* s = machine.FindExtension<PnpState>())
        return *s;
    return machine.AddExtension(std::make_unique<PnpState>());
}

PnpState::PnpState() {
    busDriver.Type = IO_TYPE_DRIVER;
    busDriver.Size = sizeof(DRIVER_OBJECT);
    busDriver.DriverExtension = &busExtension;
    busExtension.DriverObject = &busDriver;
    busDriver.DriverName = ViewOf(busName);
    for (auto& f : busDriver.MajorFunction)
        f = BusDispatch;
}

// The bus's own devices go with the machine; a function driver's device left on a stack is the
// test's failure to report, not to clean up.
PnpState::~PnpState() {
    // Nodes that are Gone, still have a device attached above the PDO, or have IRPs in flight keep
    // their PDO.
    for (auto& node : nodes)
        if (node->state != NodeState::Gone && node->pdo->AttachedDevice == nullptr &&
            node->pdo->DeviceObjectExtension->inFlight.empty())
            IoDeleteDevice(node->pdo);
}

// Writes a line prefixed with "pnp: " stamped with the machine clock's current time.
void Trace(const std::string& text) {
    sim::Machine& machine = Kernel::Get().Machine();
    machine.Trace().Write(machine.Clock().Now(), 4, 0, "pnp: " + text);
}

std::string NodeName(const DeviceNode* node) {
    return ToNarrow(node->config.instanceId);
}

// Opens from other threads read the state under the lock.
void SetState(DeviceNode* node, NodeState state) {
    std::lock_guard<std::mutex> guard(PnpState::Get().lock);
    node->state = state;
}

// Builds an IRP_MJ_PNP request with the given minor, lets parameters fill the stack location,
// waits for it and traces the result, for example IRP_MN_START_DEVICE to BUS\DEV\7: 0x00000000.
NTSTATUS SendPnp(DeviceNode* node, UCHAR minor,
                 const std::function<void(PIO_STACK_LOCATION)>& parameters = {}) {
    IO_STATUS_BLOCK result =
        SendAndWait(node->pdo, STATUS_NOT_SUPPORTED, [&](PIRP, PIO_STACK_LOCATION sp) {
            sp->MajorFunction = IRP_MJ_PNP;
            sp->MinorFunction = minor;
            if (parameters)
                parameters(sp);
        });
    char status[16];
    snprintf(status, sizeof(status), "0x%08X", static_cast<ULONG>(result.Status));
    Trace(std::string(MinorName(minor)) + " to " + NodeName(node) + ": " + status);
    return result.Status;
}

// Copies the listeners under the lock and calls them after releasing it, so a listener may call
// WatchInterfaces, UnwatchInterfaces or Interfaces without blocking on the non-recursive mutex;
// one that unwatches still receives the current change.
void Notify(InterfaceChange change, const DeviceInterfaceInfo& info) {
    std::vector<InterfaceListener> listeners;
    {
        PnpState& s = PnpState::Get();
        std::lock_guard<std::mutex> guard(s.lock);
        for (auto& [id, listener] : s.listeners)
            listeners.push_back(listener);
    }
    for (auto& listener : listeners)
        listener(change, info);
}

// Windows withdraws what a removed device published, whether or not its driver did.
void DisableInterfaces(DeviceNode* node) {
    // Collected under the lock and reported outside it, as in Notify; only interfaces that were
    // enabled produce a Removal event.
    std::vector<DeviceInterfaceInfo> removed;
    {
        PnpState& s = PnpState::Get();
        std::lock_guard<std::mutex> guard(s.lock);
        for (auto& record : s.interfaces) {
            if (record->node == node && record->info.enabled) {
                record->info.enabled = false;
                removed.push_back(record->info);
            }
        }
    }
    for (auto& info : removed)
        Notify(InterfaceChange::Removal, info);
}

// Returns at once when the driver is already loaded. Otherwise it builds a fresh DRIVER_OBJECT
// whose major functions all complete with STATUS_INVALID_DEVICE_REQUEST until DriverEntry replaces
// the ones it handles, records it before DriverEntry runs, and on failure clears it and runs the
// unload check without DriverUnload.
NTSTATUS LoadDriver(DriverRecord* driver) {
    if (driver->object != nullptr)
        return STATUS_SUCCESS;
    auto* object = new DRIVER_OBJECT{};
    // Reset so a reload keeps no AddDevice pointer or other field from the previous load.
    driver->extension = {};
    driver->driverName = u"\\Driver\\" + driver->service;
    driver->registryPath =
        u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\" + driver->service;
    driver->hardwareDatabase = u"\\Registry\\Machine\\HARDWARE\\DESCRIPTION\\SYSTEM";
    driver->registryPathString = ViewOf(driver->registryPath);
    driver->hardwareDatabaseString = ViewOf(driver->hardwareDatabase);
    object->Type = IO_TYPE_DRIVER;
    object->Size = sizeof(DRIVER_OBJECT);
    object->DriverExtension = &driver->extension;
    object->DriverName = ViewOf(driver->driverName);
    object->HardwareDatabase = &driver->hardwareDatabaseString;
    object->DriverInit = driver->entry;
    for (auto& f : object->MajorFunction)
        f = InvalidDeviceRequest;
    driver->extension.DriverObject = object;
    driver->extension.ServiceKeyName = ViewOf(driver->service);
    driver->object = object;

    Trace("loading " + ToNarrow(driver->service));
    NTSTATUS status = driver->entry(object, &driver->registryPathString);
    if (!NT_SUCCESS(status)) {
        Trace("DriverEntry of " + ToNarrow(driver->service) + " failed");
        // A driver whose entry fails is unloaded without its unload routine.
        driver->object = nullptr;
        Kernel::Get().CheckUnload(ToNarrow(driver->service));
        delete object;
    }
    return status;
}

// Unloads only a loaded driver whose device list is empty; a driver with any device object left
// stays loaded. DriverUnload runs first, then object is cleared, the unload check runs and the
// object is freed.
void UnloadIfUnused(DriverRecord* driver) {
    if (driver == nullptr || driver->object == nullptr || driver->object->DeviceObject != nullptr)
        return;
    PDRIVER_OBJECT object = driver->object;
    Trace("unloading " + ToNarrow(driver->service));
    if (object->DriverUnload != nullptr)
        object->DriverUnload(object);
    driver->object = nullptr;
    Kernel::Get().CheckUnload(ToNarrow(driver->service));
    delete object;
}

// After REMOVE_DEVICE the function driver's devices must have left the stack.
void EndRemoval(DeviceNode* node, bool deletePdo) {
    // The order matters: interfaces are withdrawn and the node set back to Present before the
    // driver may unload, so with deletePdo false StartNode can start the node again, while true
    // deletes the PDO and leaves the node Gone, from which no call moves it.
    if (node->pdo->AttachedDevice != nullptr)
        sim::Fail(sim::rule::kInvalidCall, DescribeDevice(node->pdo->AttachedDevice) +
                                               " is still attached over the PDO of " +
                                               NodeName(node) + " after IRP_MN_REMOVE_DEVICE");
    DisableInterfaces(node);
    // Cleared before UnloadIfUnused so the node no longer names a driver that may now unload.
    DriverRecord* driver = node->driver;
    node->driver = nullptr;
    SetState(node, NodeState::Present);
    UnloadIfUnused(driver);
    if (deletePdo) {
        IoDeleteDevice(node->pdo);
        SetState(node, NodeState::Gone);
        Trace(NodeName(node) + " is gone");
    }
}

InterfaceRecord* FindInterface(PnpState& s, std::u16string_view symbolicLink) {
    std::u16string_view link = symbolicLink;
    if (StartsWithNoCase(link, u"\\\\?\\"))
        link.remove_prefix(4);
    else if (StartsWithNoCase(link, u"\\??\\"))
        link.remove_prefix(4);
    for (auto& record : s.interfaces)
        if (EqualNoCase(std::u16string_view(record->info.symbolicLink).substr(4), link))
            return record.get();
    return nullptr;
}

} // namespace

// ---- the default bus behaviour ----

NTSTATUS BusHandler::HandleIrp(PDEVICE_OBJECT, PIRP irp) {
    // Plays the bus driver's part: the listed PnP minors succeed, capabilities report a removable
    // device in D0 when working and D3 in every sleep state, other PnP and system-control IRPs
    // keep the status already in the IRP, power succeeds and all else is not supported.
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    switch (sp->MajorFunction) {
    case IRP_MJ_PNP:
        switch (sp->MinorFunction) {
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            return STATUS_SUCCESS;
        case IRP_MN_QUERY_CAPABILITIES: {
            PDEVICE_CAPABILITIES caps = sp->Parameters.DeviceCapabilities.Capabilities;
            caps->Removable = 1;
            caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
            for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s)
                caps->DeviceState[s] = PowerDeviceD3;
            return STATUS_SUCCESS;
        }
        default:
            return irp->IoStatus.Status;
        }
    case IRP_MJ_POWER:
        return STATUS_SUCCESS;
    case IRP_MJ_SYSTEM_CONTROL:
        return irp->IoStatus.Status;
    default:
        return STATUS_NOT_SUPPORTED;
    }
}

namespace pnp {

// Replaces any earlier registration for the same service regardless of case, but registering while
// that service is loaded is a failure. The service key is then opened and closed so it exists
// before the driver first loads.
void RegisterDriver(std::u16string_view service, PDRIVER_INITIALIZE driverEntry) {
    PnpState& s = PnpState::Get();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        auto& record = s.drivers[UpperCase(service)];
        if (record && record->object != nullptr)
            sim::Fail(sim::rule::kInvalidCall,
                      "RegisterDriver of " + ToNarrow(service) + " while it is loaded");
        record = std::make_unique<DriverRecord>();
        record->service = std::u16string(service);
        record->entry = driverEntry;
    }
    // The service key exists once a driver is installed; drivers read their parameters there.
    HANDLE key;
    std::u16string path =
        u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\" + std::u16string(service);
    if (NT_SUCCESS(OpenRegistryKeyByPath(path, true, KEY_ALL_ACCESS, &key)))
        ZwClose(key);
}

// Creates the PDO and links it with the node both ways before the node becomes visible in nodes. A
// second node with the same instance id, compared without case, is allowed only once the first is
// Gone.
DeviceNode* AddNode(DeviceNodeConfig config) {
    PnpState& s = PnpState::Get();
    auto node = std::make_unique<DeviceNode>();
    node->config = std::move(config);
    PDEVICE_OBJECT pdo;
    NTSTATUS status =
        IoCreateDevice(&s.busDriver, 0, nullptr, FILE_DEVICE_BUS_EXTENDER,
                       FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &pdo);
    if (!NT_SUCCESS(status))
        sim::Fail(sim::rule::kInvalidCall, "the bus driver could not create a PDO");
    // DO_DEVICE_INITIALIZING is cleared at once, since no AddDevice runs for the PDO itself;
    // DO_POWER_PAGABLE is set.
    pdo->Flags = (pdo->Flags | DO_POWER_PAGABLE) & ~ULONG(DO_DEVICE_INITIALIZING);
    pdo->DeviceObjectExtension->node = node.get();
    node->pdo = pdo;
    DeviceNode* result = node.get();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        for (auto& other : s.nodes)
            if (other->state != NodeState::Gone &&
                EqualNoCase(other->config.instanceId, result->config.instanceId))
                sim::Fail(sim::rule::kInvalidCall, "a second device node " + NodeName(result) +
                                                       " while the first is on its bus");
        s.nodes.push_back(std::move(node));
    }
    Trace(NodeName(result) + " arrived");
    return result;
}

// Works only on a Present node: it looks up the service, loads the driver if needed, calls
// AddDevice with the PDO, marks the node Started and sends START_DEVICE. A failed start sends
// REMOVE_DEVICE and returns the node to Present; a missing or failing AddDevice unloads the driver
// if no device keeps it.
NTSTATUS StartNode(DeviceNode* node) {
    PnpState& s = PnpState::Get();
    if (node->state != NodeState::Present)
        return STATUS_INVALID_DEVICE_STATE;
    DriverRecord* driver;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        auto it = s.drivers.find(UpperCase(node->config.service));
        if (it == s.drivers.end()) {
            Trace(NodeName(node) + ": no driver installed for service " +
                  ToNarrow(node->config.service));
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        driver = it->second.get();
    }
    NTSTATUS status = LoadDriver(driver);
    if (!NT_SUCCESS(status))
        return status;
    PDRIVER_OBJECT object = driver->object;
    if (object->DriverExtension->AddDevice == nullptr) {
        UnloadIfUnused(driver);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    status = object->DriverExtension->AddDevice(object, node->pdo);
    if (!NT_SUCCESS(status)) {
        Trace("AddDevice of " + ToNarrow(driver->service) + " failed for " + NodeName(node));
        UnloadIfUnused(driver);
        return status;
    }
    node->driver = driver;
    SetState(node, NodeState::Started); // from here on the stack accepts opens
    status = SendPnp(node, IRP_MN_START_DEVICE, [](PIO_STACK_LOCATION sp) {
        // A USB function has no hardware resources.
        sp->Parameters.StartDevice.AllocatedResources = nullptr;
        sp->Parameters.StartDevice.AllocatedResourcesTranslated = nullptr;
    });
    if (!NT_SUCCESS(status)) {
        SetState(node, NodeState::RemovePending);
        SendPnp(node, IRP_MN_REMOVE_DEVICE);
        EndRemoval(node, false);
        return status;
    }
    // Preset before the query so fields the stack leaves untouched hold known values;
    // node->capabilities takes the result only on success and otherwise keeps what it had, and the
    // start counts as successful either way.
    DEVICE_CAPABILITIES caps = {};
    caps.Size = sizeof(caps);
    caps.Version = 1;
    caps.Address = 0xFFFFFFFF;
    caps.UINumber = 0xFFFFFFFF;
    if (NT_SUCCESS(SendPnp(node, IRP_MN_QUERY_CAPABILITIES, [&](PIO_STACK_LOCATION sp) {
            sp->Parameters.DeviceCapabilities.Capabilities = &caps;
        })))
        node->capabilities = caps;
    return STATUS_SUCCESS;
}

// *node is set even when the start fails, so the caller can still start the Present node again or
// surprise-remove it.
NTSTATUS Plug(DeviceNodeConfig config, DeviceNode** node) {
    DeviceNode* added = AddNode(std::move(config));
    if (node != nullptr)
        *node = added;
    return StartNode(added);
}

// Removal is vetoed without any IRP while files are open. A failed QUERY_REMOVE is followed by
// CANCEL_REMOVE and leaves the node Started; on success the node goes RemovePending so new opens
// get STATUS_DELETE_PENDING, then REMOVE_DEVICE is sent and EndRemoval keeps the PDO.
NTSTATUS RemoveNode(DeviceNode* node) {
    if (node->state != NodeState::Started)
        return STATUS_INVALID_DEVICE_STATE;
    if (OpenFiles(node) != 0) {
        Trace("removal of " + NodeName(node) + " vetoed: " + std::to_string(OpenFiles(node)) +
              " open file(s)");
        return STATUS_DEVICE_BUSY;
    }
    NTSTATUS status = SendPnp(node, IRP_MN_QUERY_REMOVE_DEVICE);
    if (!NT_SUCCESS(status)) {
        SendPnp(node, IRP_MN_CANCEL_REMOVE_DEVICE);
        return status;
    }
    SetState(node, NodeState::RemovePending);
    SendPnp(node, IRP_MN_REMOVE_DEVICE);
    EndRemoval(node, false);
    return STATUS_SUCCESS;
}

// Runs a query that is then cancelled: opens are refused with STATUS_DELETE_PENDING in between,
// CANCEL_REMOVE is sent whatever the query returned, the node ends Started again, and the query's
// status is returned.
NTSTATUS CancelRemove(DeviceNode* node) {
    if (node->state != NodeState::Started)
        return STATUS_INVALID_DEVICE_STATE;
    if (OpenFiles(node) != 0)
        return STATUS_DEVICE_BUSY;
    SetState(node, NodeState::RemovePending);
    NTSTATUS status = SendPnp(node, IRP_MN_QUERY_REMOVE_DEVICE);
    SendPnp(node, IRP_MN_CANCEL_REMOVE_DEVICE);
    SetState(node, NodeState::Started);
    return status;
}

// A node that never started just loses its PDO. A started node goes SurpriseRemoved, gets
// SURPRISE_REMOVAL and loses its interfaces; REMOVE_DEVICE follows at once only with no open
// files, otherwise the last EndOpen sends it. Any other state is left alone.
void SurpriseRemove(DeviceNode* node) {
    if (node->state == NodeState::Present) {
        DisableInterfaces(node);
        IoDeleteDevice(node->pdo);
        SetState(node, NodeState::Gone);
        Trace(NodeName(node) + " is gone");
        return;
    }
    if (node->state != NodeState::Started)
        return;
    SetState(node, NodeState::SurpriseRemoved);
    SendPnp(node, IRP_MN_SURPRISE_REMOVAL);
    DisableInterfaces(node);
    if (OpenFiles(node) == 0) {
        SendPnp(node, IRP_MN_REMOVE_DEVICE);
        EndRemoval(node, true);
    }
}

// Sends a device-power SET_POWER to a started node and returns the stack's status; the node's
// state does not change.
NTSTATUS SetDevicePower(DeviceNode* node, DEVICE_POWER_STATE state) {
    if (node->state != NodeState::Started)
        return STATUS_INVALID_DEVICE_STATE;
    IO_STATUS_BLOCK result =
        SendAndWait(node->pdo, STATUS_NOT_SUPPORTED, [&](PIRP, PIO_STACK_LOCATION sp) {
            sp->MajorFunction = IRP_MJ_POWER;
            sp->MinorFunction = IRP_MN_SET_POWER;
            sp->Parameters.Power.Type = DevicePowerState;
            sp->Parameters.Power.State.DeviceState = state;
        });
    return result.Status;
}

// Read without the lock, unlike OpenFiles.
NodeState State(const DeviceNode* node) {
    return node->state;
}
PDEVICE_OBJECT Pdo(const DeviceNode* node) {
    return node->pdo;
}
const std::u16string& InstanceId(const DeviceNode* node) {
    return node->config.instanceId;
}
const DEVICE_CAPABILITIES& Capabilities(const DeviceNode* node) {
    return node->capabilities;
}

ULONG OpenFiles(const DeviceNode* node) {
    std::lock_guard<std::mutex> guard(PnpState::Get().lock);
    return node->openFiles;
}

PDRIVER_OBJECT LoadedDriver(std::u16string_view service) {
    PnpState& s = PnpState::Get();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.drivers.find(UpperCase(service));
    return it == s.drivers.end() ? nullptr : it->second->object;
}

// Returns copies, so callers hold no pointer into the records; a null classGuid matches every
// class.
std::vector<DeviceInterfaceInfo> Interfaces(const GUID* classGuid, bool enabledOnly) {
    PnpState& s = PnpState::Get();
    std::lock_guard<std::mutex> guard(s.lock);
    std::vector<DeviceInterfaceInfo> result;
    for (auto& record : s.interfaces)
        if ((classGuid == nullptr || record->info.classGuid == *classGuid) &&
            (!enabledOnly || record->info.enabled))
            result.push_back(record->info);
    return result;
}

uint64_t WatchInterfaces(InterfaceListener listener) {
    PnpState& s = PnpState::Get();
    std::lock_guard<std::mutex> guard(s.lock);
    uint64_t id = s.nextListener++;
    s.listeners[id] = std::move(listener);
    return id;
}

void UnwatchInterfaces(uint64_t id) {
    PnpState& s = PnpState::Get();
    std::lock_guard<std::mutex> guard(s.lock);
    s.listeners.erase(id);
}

// ---- the file API's side ----

NTSTATUS BeginOpen(DeviceNode* node) {
    // Only a Started node admits and counts an open; a node being removed answers
    // STATUS_DELETE_PENDING, and a Present or Gone node answers STATUS_NO_SUCH_DEVICE.
    std::lock_guard<std::mutex> guard(PnpState::Get().lock);
    switch (node->state) {
    case NodeState::Started:
        ++node->openFiles;
        return STATUS_SUCCESS;
    case NodeState::RemovePending:
    case NodeState::SurpriseRemoved:
        return STATUS_DELETE_PENDING;
    default:
        return STATUS_NO_SUCH_DEVICE;
    }
}

// Each call must pair with a successful BeginOpen. When the count reaches zero on a
// surprise-removed node, the lock is released before REMOVE_DEVICE and EndRemoval, which take it
// again through SetState, so the final removal runs on the closing thread.
void EndOpen(DeviceNode* node) {
    {
        std::lock_guard<std::mutex> guard(PnpState::Get().lock);
        if (--node->openFiles != 0 || node->state != NodeState::SurpriseRemoved)
            return;
    }
    SendPnp(node, IRP_MN_REMOVE_DEVICE);
    EndRemoval(node, true);
}

PDEVICE_OBJECT ResolveInterfaceLink(std::u16string_view path, size_t* linkLength) {
    PnpState& s = PnpState::Get();
    std::lock_guard<std::mutex> guard(s.lock);
    for (auto& record : s.interfaces) {
        const std::u16string& link = record->link;
        if (record->info.enabled && StartsWithNoCase(path, link) &&
            (path.size() == link.size() || path[link.size()] == u'\\')) {
            *linkLength = link.size();
            return record->node->pdo;
        }
    }
    return nullptr;
}

} // namespace pnp
} // namespace km

using km::DeviceNode;
using km::PnpState;

// Only PLUGPLAY_REGKEY_DEVICE is served, as the Device Parameters key under the instance's Enum
// key, opened with the same true flag RegisterDriver uses for the service key. A device object
// without a node is refused.
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT deviceObject, ULONG devInstKeyType,
                                 ACCESS_MASK desiredAccess, PHANDLE deviceRegKey) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        sim::Fail(sim::rule::kInvalidCall, "IoOpenDeviceRegistryKey above PASSIVE_LEVEL");
    DeviceNode* node = deviceObject->DeviceObjectExtension->node;
    if (node == nullptr)
        return STATUS_INVALID_DEVICE_REQUEST; // not a physical device object
    if (devInstKeyType != PLUGPLAY_REGKEY_DEVICE)
        return STATUS_INVALID_PARAMETER;
    std::u16string path = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\" +
                          node->config.instanceId + u"\\Device Parameters";
    return km::OpenRegistryKeyByPath(path, true, desiredAccess, deviceRegKey);
}

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDeviceObject,
                                   const GUID* interfaceClassGuid, PUNICODE_STRING referenceString,
                                   PUNICODE_STRING symbolicLinkName) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        sim::Fail(sim::rule::kInvalidCall, "IoRegisterDeviceInterface above PASSIVE_LEVEL");
    DeviceNode* node = physicalDeviceObject->DeviceObjectExtension->node;
    if (node == nullptr || interfaceClassGuid == nullptr || symbolicLinkName == nullptr)
        return STATUS_INVALID_DEVICE_REQUEST;
    // A reference holding either path separator is refused, since it becomes the last component of
    // the published name.
    std::u16string reference = km::ToU16(referenceString);
    if (reference.find(u'\\') != std::u16string::npos ||
        reference.find(u'/') != std::u16string::npos)
        return STATUS_INVALID_DEVICE_REQUEST;

    PnpState& s = PnpState::Get();
    std::u16string published;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        km::InterfaceRecord* found = nullptr;
        // Matching is by instance id rather than node, so a device plugged again with the same
        // instance id gets its earlier name back, rebound to the new node.
        for (auto& record : s.interfaces)
            if (km::EqualNoCase(record->info.instanceId, node->config.instanceId) &&
                record->info.classGuid == *interfaceClassGuid &&
                km::EqualNoCase(record->info.referenceString, reference))
                found = record.get();
        if (found != nullptr)
            found->node = node;
        if (found == nullptr) {
            auto record = std::make_unique<km::InterfaceRecord>();
            std::u16string instance = node->config.instanceId;
            std::replace(instance.begin(), instance.end(), u'\\', u'#');
            record->link =
                u"\\??\\" + km::LowerCase(instance) + u"#" + km::GuidText(*interfaceClassGuid);
            record->node = node;
            record->info.classGuid = *interfaceClassGuid;
            record->info.referenceString = reference;
            record->info.instanceId = node->config.instanceId;
            record->info.symbolicLink =
                record->link + (reference.empty() ? u"" : u"\\" + reference);
            // New interfaces stay disabled until IoSetDeviceInterfaceState enables them, so
            // registering sends no notification.
            record->info.enabled = false;
            found = record.get();
            s.interfaces.push_back(std::move(record));
        }
        published = found->info.symbolicLink;
    }
    // Length counts the name's bytes without the NUL and MaximumLength adds one WCHAR for it: a
    // 40-character name gives 80 and 82.
    USHORT bytes = static_cast<USHORT>(published.size() * sizeof(WCHAR));
    auto* buffer =
        static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), 'lSoI'));
    if (buffer == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    memcpy(buffer, published.data(), bytes);
    buffer[published.size()] = 0;
    symbolicLinkName->Buffer = buffer;
    symbolicLinkName->Length = bytes;
    symbolicLinkName->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLinkName, BOOLEAN enable) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        sim::Fail(sim::rule::kInvalidCall, "IoSetDeviceInterfaceState above PASSIVE_LEVEL");
    // Enabling is refused once the node is surprise-removed or gone; setting the state it already
    // has returns success without notifying, so only real changes reach listeners, and only after
    // the lock is released.
    PnpState& s = PnpState::Get();
    km::DeviceInterfaceInfo info;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        km::InterfaceRecord* record = km::FindInterface(s, km::ToU16(symbolicLinkName));
        if (record == nullptr)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        if (enable && (record->node->state == km::NodeState::SurpriseRemoved ||
                       record->node->state == km::NodeState::Gone))
            return STATUS_DELETE_PENDING;
        if (record->info.enabled == (enable != FALSE))
            return STATUS_SUCCESS;
        record->info.enabled = enable != FALSE;
        info = record->info;
    }
    km::Notify(enable ? km::InterfaceChange::Arrival : km::InterfaceChange::Removal, info);
    return STATUS_SUCCESS;
}
