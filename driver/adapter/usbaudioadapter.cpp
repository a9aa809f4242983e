// CUSBAudioAdapter: construction, the interfaces it answers, Init, Shutdown, power and DSD.
#include "usbaudioadapter.h"

#include "driverentry.h"
#include "util/trace.h"

namespace {
constexpr ULONG kDefaultSampleRate = 44100;
} // namespace

NTSTATUS CreateAdapter(PUNKNOWN* unknown, PUNKNOWN outerUnknown, POOL_TYPE poolType) {
    STD_CREATE_BODY_(CUSBAudioAdapter, unknown, outerUnknown, poolType, PUSBAUDIOADAPTER);
}

CUSBAudioAdapter::CUSBAudioAdapter(PUNKNOWN outerUnknown) : CUnknown(outerUnknown) {
    usageGate_.Initialize(0);
    KeInitializeEvent(&removalEvent_, NotificationEvent, FALSE);
    KeInitializeMutex(&streamingMutex_, 0);
    KeInitializeMutex(&asioControlMutex_, 0);
    KeInitializeMutex(&pinMutex_, 0);
    powerState_ = PowerDeviceUnspecified;
}

CUSBAudioAdapter::~CUSBAudioAdapter() {
    if (deviceObject_ != nullptr) {
        AdapterDeviceExtension* extension = GetAdapterExtension(deviceObject_);
        if (extension->adapter == static_cast<PUSBAUDIOADAPTER>(this))
            extension->adapter = nullptr;
    }
    deviceKey_.Close();
}

STDMETHODIMP CUSBAudioAdapter::NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) {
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
    static_cast<PUNKNOWN>(static_cast<PUSBAUDIOADAPTER>(this))->AddRef();
    return STATUS_SUCCESS;
}

void CUSBAudioAdapter::DetachDeviceObject() {
    if (deviceObject_ == nullptr)
        return;
    AdapterDeviceExtension* extension = GetAdapterExtension(deviceObject_);
    if (extension->adapter == static_cast<PUSBAUDIOADAPTER>(this))
        extension->adapter = nullptr;
    deviceObject_ = nullptr;
}

// ---- start-up ----

STDMETHODIMP CUSBAudioAdapter::Init(PDEVICE_OBJECT physicalDeviceObject, PDEVICE_OBJECT deviceObject) {
    physicalDeviceObject_ = physicalDeviceObject;
    deviceObject_ = deviceObject;
    amdMode_ = FALSE;
    powerState_ = PowerDeviceD0;
    KeInitializeEvent(&removalEvent_, NotificationEvent, FALSE);
    usageGate_.Reopen();
    refCount_[kRender] = refCount_[kCapture] = 0;
    shutDown_ = FALSE;

    NTSTATUS status = OpenDeviceRegistryKey(&deviceKey_, physicalDeviceObject_);
    if (!NT_SUCCESS(status)) {
        TraceError("Init: device key cannot be opened, status 0x%08X", static_cast<ULONG>(status));
        return status;
    }
    status = ReadDeviceSettings();
    if (!NT_SUCCESS(status))
        return status;

    capturePins_ = renderPins_ = exclusive_ = 0;
    clientRate_ = 0;
    asioOwned_ = 0;
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioAdapter::ReadDeviceSettings() {
    dsdModeInForce_ = 0;
    ULONG value = 0;
    if (NT_SUCCESS(ReadRegistryValueExact(&deviceKey_, TEXT("DSDNativeModeSupported"), REG_DWORD, &value, sizeof value)))
        dsdSupported_ = value != 0 ? 1 : 0;
    else
        dsdSupported_ = 0; // without the value the device is asked; no device answers yet
    outputOnly_ = FALSE;
    return ReadConfiguredRate();
}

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
    shutDown_ = TRUE;
    KeSetEvent(&removalEvent_, IO_NO_INCREMENT, FALSE);
    usageGate_.CloseAndWait();
    StopDirectionUntilIdle(kRender);
    StopDirectionUntilIdle(kCapture);
}

// Each stop lowers the count by one; a stop that fails or leaves the count where it was ends the
// loop, so a stuck direction cannot hold the removal forever.
void CUSBAudioAdapter::StopDirectionUntilIdle(StreamDirection direction) {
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
    if (state == powerState_)
        return;
    switch (state) {
    case PowerDeviceD0:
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

STDMETHODIMP CUSBAudioAdapter::QueryPowerChangeState(POWER_STATE) { return STATUS_SUCCESS; }

STDMETHODIMP CUSBAudioAdapter::QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) {
    capabilities->SurpriseRemovalOK = TRUE;
    return STATUS_SUCCESS;
}

// ---- DSD ----

STDMETHODIMP CUSBAudioAdapter::SetDsdMode(USHORT mode) {
    if (!dsdSupported_)
        return mode == 0 ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
    if (mode == interfaceMode_)
        return STATUS_SUCCESS;
    KeWaitForSingleObject(&streamingMutex_, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = STATUS_DEVICE_BUSY;
    if (refCount_[kRender] == 0 && refCount_[kCapture] == 0)
        status = STATUS_NOT_SUPPORTED; // the vendor mode request needs the USB device layer
    KeReleaseMutex(&streamingMutex_, FALSE);
    return status;
}

NTSTATUS CUSBAudioAdapter::ApplyDsdMode(USHORT mode) {
    IUSBAudioDsdControl* control = static_cast<IUSBAudioDsdControl*>(this);
    NTSTATUS status = control->SetDsdMode(mode);
    if (NT_SUCCESS(status))
        dsdModeInForce_ = mode;
    return status;
}
