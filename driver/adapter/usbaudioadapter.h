// CUSBAudioAdapter: the central object of one device start, answering the driver's private
// adapter interface, PortCls's power management and, with native DSD, the DSD control.
#pragma once

#include "interfaces.h"
#include "usb/usbaudiocl.h"
#include "usb/usbstringdescriptor.h"
#include "util/registrykey.h"
#include "util/usagegate.h"

enum StreamDirection : ULONG { kRender = 0, kCapture = 1, kDirectionCount = 2 };

class CUSBAudioAdapter : public IUSBAudioAdapter,
                         public IAdapterPowerManagement,
                         public IUSBAudioDsdControl,
                         public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CUSBAudioAdapter(PUNKNOWN outerUnknown);
    ~CUSBAudioAdapter() override;

    // IUSBAudioAdapter
    STDMETHODIMP Init(PDEVICE_OBJECT physicalDeviceObject, PDEVICE_OBJECT deviceObject) override;
    STDMETHODIMP_(void) Shutdown() override;

    // IAdapterPowerManagement
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE newState) override;
    STDMETHODIMP QueryPowerChangeState(POWER_STATE newState) override;
    STDMETHODIMP QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) override;

    // IUSBAudioDsdControl
    STDMETHODIMP SetDsdMode(USHORT mode) override;
    STDMETHODIMP_(ULONG) IsDsdSupported() override { return dsdSupported_; }

    // Applies a vendor mode through the object's own DSD interface and remembers it.
    NTSTATUS ApplyDsdMode(USHORT mode);

    // The rate range of the render interface, else of the capture interface.
    NTSTATUS GetSampleRateRange(ULONG* minimum, ULONG* maximum);

    CUSBAudioCL& UsbAudio() { return usbAudio_; }
    const CUSBStringDescriptor& SerialNumber() const { return serialNumber_; }
    BOOLEAN OutputOnly() const { return outputOnly_; }

    // The device object is going away (the device was removed): forget it and the extension.
    void DetachDeviceObject();

    // Lowers a direction's start count; the last stop ends the direction's streaming.
    NTSTATUS StopDirection(StreamDirection direction);

    CUsageGate& UsageGate() { return usageGate_; }
    PDEVICE_OBJECT PhysicalDeviceObject() const { return physicalDeviceObject_; }
    PDEVICE_OBJECT DeviceObject() const { return deviceObject_; }
    DEVICE_POWER_STATE PowerState() const { return powerState_; }
    ULONG ConfiguredRate() const { return configuredRate_; }
    BOOLEAN AmdMode() const { return amdMode_; }
    USHORT DsdModeInForce() const { return dsdModeInForce_; }
    LONG RefCount(StreamDirection direction) const { return refCount_[direction]; }
    PRKEVENT RemovalEvent() { return &removalEvent_; }

private:
    NTSTATUS InitializeUsb();
    void DecideAmdMode();
    NTSTATUS ReadSerialNumber();
    void DecideDsdSupport();
    NTSTATUS ReadConfiguredRate();
    NTSTATUS ChooseConfiguredRate();
    ULONG FallbackRate();
    void StopDirectionUntilIdle(StreamDirection direction);

    PDEVICE_OBJECT physicalDeviceObject_;
    PDEVICE_OBJECT deviceObject_;
    CRegistryKey deviceKey_;
    CUsageGate usageGate_;
    CUSBAudioCL usbAudio_;
    CUSBStringDescriptor serialNumber_;
    DEVICE_POWER_STATE powerState_;
    BOOLEAN amdMode_;
    BOOLEAN outputOnly_;
    BOOLEAN shutDown_;
    ULONG dsdSupported_;
    USHORT dsdModeInForce_;
    ULONG configuredRate_;
    ULONG clientRate_;
    ULONG asioOwned_;
    KMUTEX streamingMutex_;
    KMUTEX asioControlMutex_;
    KMUTEX pinMutex_;
    KEVENT removalEvent_;
    LONG refCount_[kDirectionCount];
    ULONG capturePins_;
    ULONG renderPins_;
    ULONG exclusive_;
};

// Allocates the adapter zero-filled from `poolType` (tag "PcCr") with one reference.
NTSTATUS CreateAdapter(PUNKNOWN* unknown, PUNKNOWN outerUnknown, POOL_TYPE poolType);
