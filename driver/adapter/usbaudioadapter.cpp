// CUSBAudioAdapter: construction, the interfaces it answers, Init, Shutdown, power and DSD.
#include "usbaudioadapter.h"

#include "driverentry.h"
#include "util/trace.h"

namespace {
// Written to "SampleRate" when the value is missing. It is also FallbackRate's last resort when
// the device reports no rate range.
constexpr ULONG kDefaultSampleRate = 44100;
} // namespace

NTSTATUS CreateAdapter(PUNKNOWN* unknown, PUNKNOWN outerUnknown, POOL_TYPE poolType) {
    STD_CREATE_BODY_(CUSBAudioAdapter, unknown, outerUnknown, poolType, PUSBAUDIOADAPTER);
}

// Init later re-initialises removalEvent_ and reopens the gate on every start, so a start that
// follows a shutdown begins with a clear event.
CUSBAudioAdapter::CUSBAudioAdapter(PUNKNOWN outerUnknown) : CUnknown(outerUnknown) {
    usageGate_.Initialize(0);
    KeInitializeEvent(&removalEvent_, NotificationEvent, FALSE);
    KeInitializeMutex(&streamingMutex_, 0);
    KeInitializeMutex(&asioControlMutex_, 0);
    KeInitializeMutex(&pinMutex_, 0);
    powerState_ = PowerDeviceUnspecified;
}

// The extension's pointer is cleared only while it still points at this object. DetachDeviceObject
// nulls deviceObject_ on removal, so this destructor never touches an extension whose device
// object is gone.
CUSBAudioAdapter::~CUSBAudioAdapter() {
    if (deviceObject_ != nullptr) {
        AdapterDeviceExtension* extension = GetAdapterExtension(deviceObject_);
        if (extension->adapter == static_cast<PUSBAUDIOADAPTER>(this))
            extension->adapter = nullptr;
    }
    deviceKey_.Close();
}

STDMETHODIMP CUSBAudioAdapter::NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) {
    // The DSD interface is answered only while dsdSupported_ is set. An unknown or refused
    // interface gets a null object and STATUS_INVALID_PARAMETER.
    if (IsEqualGUID(interfaceId, IID_IUnknown) || IsEqualGUID(interfaceId, IID_IUSBAudioAdapter)) {
        *object = static_cast<PUSBAUDIOADAPTER>(this);
    } else if (IsEqualGUID(interfaceId, IID_IAdapterPowerManagement)) {
        *object = static_cast<IAdapterPowerManagement*>(this);
    } else if (IsEqualGUID(interfaceId, IID_IUSBAudioDsdControl) && dsdSupported_) {
        *object = static_cast<IUSBAudioDsdControl*>(this);
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // Three bases derive from IUnknown, so the cast through IUSBAudioAdapter selects one IUnknown
    // and avoids an ambiguous conversion.
    static_cast<PUNKNOWN>(static_cast<PUSBAUDIOADAPTER>(this))->AddRef();
    return STATUS_SUCCESS;
}

// Called on IRP_MN_REMOVE_DEVICE. An adapter kept alive by open handles then no longer reaches the
// device object or its extension. A second call does nothing.
void CUSBAudioAdapter::DetachDeviceObject() {
    if (deviceObject_ == nullptr)
        return;
    AdapterDeviceExtension* extension = GetAdapterExtension(deviceObject_);
    if (extension->adapter == static_cast<PUSBAUDIOADAPTER>(this))
        extension->adapter = nullptr;
    deviceObject_ = nullptr;
}

// ---- start-up ----

namespace {
// Passed to InitializeDevice as the size of the IRP pool.
constexpr ULONG kIrpPoolSize = 24;
constexpr USHORT kAmdVendors[] = {0x1002, 0x1022};
constexpr ULONG kAmdFlavors[] = {100, 1000};
// The rates the WaveRT subdevice has a name for; a fallback rate must be one of them.
constexpr ULONG kPreferredRates[] = {44100, 48000};
// Listed in ascending order, so FallbackRate's second loop returns the lowest listed rate the
// device takes.
constexpr ULONG kNamedRates[] = {32000, 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000, 705600, 768000};

// Linear search of a fixed array. An empty match returns false, so a value absent from the list
// never counts.
template <class T, size_t N> bool Contains(const T (&list)[N], ULONG value) {
    for (T v : list)
        if (v == value)
            return true;
    return false;
}
} // namespace

// The order matters. deviceKey_ must be open before InitializeUsb, because DecideAmdMode reads a
// registry value from it. outputOnly_ must be set before ChooseConfiguredRate reads it. Any
// failure returns early, and the counters at the end are zeroed only on success.
STDMETHODIMP CUSBAudioAdapter::Init(PDEVICE_OBJECT physicalDeviceObject, PDEVICE_OBJECT deviceObject) {
    physicalDeviceObject_ = physicalDeviceObject;
    deviceObject_ = deviceObject;
    amdMode_ = FALSE;
    powerState_ = PowerDeviceD0;
    // The event is re-initialised so that a start after an earlier Shutdown does not begin with
    // removalEvent_ still signalled.
    KeInitializeEvent(&removalEvent_, NotificationEvent, FALSE);
    usageGate_.Reopen();
    refCount_[kRender] = refCount_[kCapture] = 0;
    shutDown_ = FALSE;

    NTSTATUS status = OpenDeviceRegistryKey(&deviceKey_, physicalDeviceObject_);
    if (!NT_SUCCESS(status)) {
        TraceError("Init: device key cannot be opened, status 0x%08X", static_cast<ULONG>(status));
        return status;
    }
    status = InitializeUsb();
    if (!NT_SUCCESS(status))
        return status;
    DecideDsdSupport();
    // For example, a render interface with no capture interface gives TRUE. Both interfaces, or
    // capture alone, give FALSE.
    outputOnly_ = usbAudio_.GetRenderInterface() != nullptr && usbAudio_.GetCaptureInterface() == nullptr;
    status = ChooseConfiguredRate();
    if (!NT_SUCCESS(status))
        return status;

    capturePins_ = renderPins_ = exclusive_ = 0;
    clientRate_ = 0;
    asioOwned_ = 0;
    return STATUS_SUCCESS;
}

// The device's descriptors, the host controller, the configuration and the serial number.
NTSTATUS CUSBAudioAdapter::InitializeUsb() {
    NTSTATUS status = usbAudio_.InitializeDevice(physicalDeviceObject_, kIrpPoolSize);
    if (!NT_SUCCESS(status)) {
        TraceError("Init: the device's audio function was not accepted, status 0x%08X", static_cast<ULONG>(status));
        return status;
    }
    // Runs between InitializeDevice and ConfigureDevice, because it needs the interface records
    // and the host controller information.
    DecideAmdMode();
    status = usbAudio_.ConfigureDevice();
    if (!NT_SUCCESS(status)) {
        TraceError("Init: the device cannot be configured, status 0x%08X", static_cast<ULONG>(status));
        return status;
    }
    return ReadSerialNumber();
}

// Some host controllers need the playback paced by capture; "ForceAMDChipset" asks for it too.
void CUSBAudioAdapter::DecideAmdMode() {
    // If the controller information cannot be read, amdMode_ keeps the FALSE that Init set, and
    // the registry override is not read either.
    USB_CONTROLLER_INFO_0 info{};
    if (!NT_SUCCESS(usbAudio_.GetHostControllerInfo(&info)))
        return;
    ULONG force = 0;
    if (!NT_SUCCESS(ReadRegistryValueExact(&deviceKey_, TEXT("ForceAMDChipset"), REG_DWORD, &force, sizeof force)))
        force = 0;
    // A controller qualifies only when both its PCI vendor ID and its flavor appear in their
    // lists.
    BOOLEAN amdController = Contains(kAmdVendors, info.PciVendorId) && Contains(kAmdFlavors, info.ControllerFlavor);
    BOOLEAN duplex = usbAudio_.GetRenderInterface() != nullptr && usbAudio_.GetCaptureInterface() != nullptr;
    // Either the override or the controller match is enough, but only for a device with both
    // directions. For example, ForceAMDChipset=1 on a render-only device still gives FALSE.
    amdMode_ = (force != 0 || amdController) && duplex;
}

NTSTATUS CUSBAudioAdapter::ReadSerialNumber() {
    NTSTATUS status = usbAudio_.GetSerialNumberString(&serialNumber_, 0);
    // STATUS_INVALID_DEVICE_REQUEST counts as a device without a serial number. Any other failure
    // fails Init.
    if (status == STATUS_INVALID_DEVICE_REQUEST) {
        serialNumber_.Empty(); // a device without a serial number
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status))
        TraceError("Init: the serial number cannot be read, status 0x%08X", static_cast<ULONG>(status));
    return status;
}

// dsdModeInForce_ is reset on every start. The registry value decides support when it can be read.
// Otherwise, support is set when SetInterfaceMode(0) succeeds on the device.
void CUSBAudioAdapter::DecideDsdSupport() {
    dsdModeInForce_ = 0;
    ULONG value = 0;
    if (NT_SUCCESS(ReadRegistryValueExact(&deviceKey_, TEXT("DSDNativeModeSupported"), REG_DWORD, &value, sizeof value)))
        dsdSupported_ = value != 0 ? 1 : 0;
    else
        dsdSupported_ = NT_SUCCESS(usbAudio_.SetInterfaceMode(0)) ? 1 : 0;
}

// A device whose directions share a clock, or that has capture, runs at one configured rate,
// kept in "SampleRate"; an output-only device with its own clocks takes each stream's rate.
NTSTATUS CUSBAudioAdapter::ChooseConfiguredRate() {
    // A shared clock or a capture interface gives one configured rate. Only an output-only device
    // with separate clocks gets 0, which leaves each stream to choose its own rate.
    if (!usbAudio_.IsSharedClock() && outputOnly_) {
        configuredRate_ = 0;
        return STATUS_SUCCESS;
    }
    NTSTATUS status = ReadConfiguredRate();
    if (!NT_SUCCESS(status))
        return status;
    status = usbAudio_.IsSampleRateSupported(configuredRate_);
    // Only STATUS_INVALID_PARAMETER leads to a fallback. Any other failure fails Init. A failed
    // write of the fallback rate is traced and otherwise ignored.
    if (status == STATUS_INVALID_PARAMETER) {
        configuredRate_ = FallbackRate();
        NTSTATUS written =
            WriteRegistryValue(&deviceKey_, TEXT("SampleRate"), REG_DWORD, &configuredRate_, sizeof configuredRate_);
        if (!NT_SUCCESS(written))
            TraceError("Init: fallback rate %u not written, status 0x%08X", configuredRate_, static_cast<ULONG>(written));
    } else if (!NT_SUCCESS(status)) {
        return status;
    }
    // A device that refuses the rate is traced but does not fail Init.
    status = usbAudio_.SetDeviceSampleRate(configuredRate_);
    if (!NT_SUCCESS(status))
        TraceError("Init: the device refused %u Hz, status 0x%08X", configuredRate_, static_cast<ULONG>(status));
    return STATUS_SUCCESS;
}

// A stored rate the device does not take is replaced by one the subdevice has a name for, so
// the device keeps an interface: 44100 or 48000 when the device takes them, else the lowest named
// rate it takes, else the range minimum (or 44100 without a range).
ULONG CUSBAudioAdapter::FallbackRate() {
    // For example, a device that takes 48000 but not 44100 gives 48000. A device that takes only
    // 96000 and 192000 gives 96000, the first match in the ascending list. A device that takes
    // neither gets the range minimum.
    for (ULONG preferred : kPreferredRates)
        if (NT_SUCCESS(usbAudio_.IsSampleRateSupported(preferred)))
            return preferred;
    for (ULONG rate : kNamedRates)
        if (NT_SUCCESS(usbAudio_.IsSampleRateSupported(rate)))
            return rate;
    ULONG minimum = 0, maximum = 0;
    return NT_SUCCESS(GetSampleRateRange(&minimum, &maximum)) ? minimum : kDefaultSampleRate;
}

// Gives the render interface's range when there is one. Otherwise it gives the capture range, with
// render == nullptr selecting capture.
NTSTATUS CUSBAudioAdapter::GetSampleRateRange(ULONG* minimum, ULONG* maximum) {
    if (minimum == nullptr || maximum == nullptr)
        return STATUS_INVALID_PARAMETER;
    StreamingInterfaceRecord* render = usbAudio_.GetRenderInterface();
    if (render == nullptr && usbAudio_.GetCaptureInterface() == nullptr)
        return STATUS_INVALID_DEVICE_REQUEST;
    ULONG maxChannels = 0, minBits = 0, maxBits = 0;
    // The channel count and bit depths are read only because the call requires them; they are
    // discarded.
    return usbAudio_.GetStreamCapabilities(render == nullptr, &maxChannels, &minBits, &maxBits, minimum, maximum);
}

// When the value is missing, 44100 is stored and returned, and a failed write then fails Init. Any
// other read failure also fails Init.
NTSTATUS CUSBAudioAdapter::ReadConfiguredRate() {
    NTSTATUS status =
        ReadRegistryValueExact(&deviceKey_, TEXT("SampleRate"), REG_DWORD, &configuredRate_, sizeof configuredRate_);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        configuredRate_ = kDefaultSampleRate;
        status = WriteRegistryValue(&deviceKey_, TEXT("SampleRate"), REG_DWORD, &configuredRate_,
                                    sizeof configuredRate_);
        if (!NT_SUCCESS(status))
            TraceError("Init: \"SampleRate\" cannot be written, status 0x%08X", static_cast<ULONG>(status));
        return status;
    }
    if (!NT_SUCCESS(status))
        TraceError("Init: \"SampleRate\" unreadable, status 0x%08X", static_cast<ULONG>(status));
    return status;
}

// ---- shutdown ----

STDMETHODIMP_(void) CUSBAudioAdapter::Shutdown() {
    // Reached on surprise removal and again on the remove that follows it.
    if (shutDown_)
        return;
    // Set before the event and the gate, so the call that follows a surprise removal returns at
    // once.
    shutDown_ = TRUE;
    // This is a notification event, so it stays signalled for every waiter until Init
    // re-initialises it.
    KeSetEvent(&removalEvent_, IO_NO_INCREMENT, FALSE);
    // The gate is closed and drained before the counts are lowered, so no handle operation runs
    // while the directions stop.
    usageGate_.CloseAndWait();
    StopDirectionUntilIdle(kRender);
    StopDirectionUntilIdle(kCapture);
}

// Each stop lowers the count by one; a stop that fails or leaves the count where it was ends the
// loop, so a stuck direction cannot hold the removal forever.
void CUSBAudioAdapter::StopDirectionUntilIdle(StreamDirection direction) {
    // For example, a count of 3 takes three StopDirection calls to reach 0.
    while (refCount_[direction] != 0) {
        LONG before = refCount_[direction];
        NTSTATUS status = StopDirection(direction);
        if (!NT_SUCCESS(status) || refCount_[direction] >= before) {
            TraceError("Shutdown: direction %u did not stop (status 0x%08X, count %d)", direction,
                       static_cast<ULONG>(status), refCount_[direction]);
            return;
        }
    }
}

// The count is changed under streamingMutex_. A direction whose count is already 0 gets
// STATUS_INVALID_DEVICE_STATE and is left unchanged.
NTSTATUS CUSBAudioAdapter::StopDirection(StreamDirection direction) {
    KeWaitForSingleObject(&streamingMutex_, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = STATUS_SUCCESS;
    if (refCount_[direction] == 0)
        status = STATUS_INVALID_DEVICE_STATE;
    else
        --refCount_[direction];
    KeReleaseMutex(&streamingMutex_, FALSE);
    return status;
}

// ---- power ----

STDMETHODIMP_(void) CUSBAudioAdapter::PowerChangeState(POWER_STATE newState) {
    DEVICE_POWER_STATE state = newState.DeviceState;
    // A request for the current state is ignored.
    if (state == powerState_)
        return;
    switch (state) {
    case PowerDeviceD0:
        // The DEVICE_POWER_STATE values sit one above their D numbers (PowerDeviceD0 is 1). The
        // first trace after construction, from PowerDeviceUnspecified, therefore prints D-1.
        TracePower("PowerChangeState: D%d to D0", static_cast<int>(powerState_) - 1);
        powerState_ = state;
        // On return to D0, a DSD-capable device has its interface mode restored.
        if (dsdSupported_)
            usbAudio_.RestoreInterfaceMode();
        break;
    case PowerDeviceD1:
    case PowerDeviceD2:
    case PowerDeviceD3:
        TracePower("PowerChangeState: D%d to D%d", static_cast<int>(powerState_) - 1, static_cast<int>(state) - 1);
        powerState_ = state;
        break;
    default:
        break;
    }
}

// Every proposed power change is accepted.
STDMETHODIMP CUSBAudioAdapter::QueryPowerChangeState(POWER_STATE) { return STATUS_SUCCESS; }

STDMETHODIMP CUSBAudioAdapter::QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) {
    // Marking surprise removal as acceptable is the only change made to PortCls's capabilities.
    capabilities->SurpriseRemovalOK = TRUE;
    return STATUS_SUCCESS;
}

// ---- DSD ----

STDMETHODIMP CUSBAudioAdapter::SetDsdMode(USHORT mode) {
    // Without DSD support, mode 0 succeeds and every other mode gets STATUS_NOT_SUPPORTED.
    if (!dsdSupported_)
        return mode == 0 ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
    // The current mode is compared outside the mutex, so a request that changes nothing never
    // waits.
    if (mode == usbAudio_.GetInterfaceMode())
        return STATUS_SUCCESS;
    KeWaitForSingleObject(&streamingMutex_, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = STATUS_DEVICE_BUSY;
    // The mode changes only while neither direction has been started. Otherwise the result is
    // STATUS_DEVICE_BUSY.
    if (refCount_[kRender] == 0 && refCount_[kCapture] == 0) {
        status = usbAudio_.SetInterfaceMode(mode);
    }
    KeReleaseMutex(&streamingMutex_, FALSE);
    return status;
}

// dsdModeInForce_ is updated only when SetDsdMode succeeds. That includes the no-op cases, such as
// mode 0 on a device without DSD.
NTSTATUS CUSBAudioAdapter::ApplyDsdMode(USHORT mode) {
    IUSBAudioDsdControl* control = static_cast<IUSBAudioDsdControl*>(this);
    NTSTATUS status = control->SetDsdMode(mode);
    if (NT_SUCCESS(status))
        dsdModeInForce_ = mode;
    return status;
}
