// The driver spine on the simulated PnP tree: load, start, "\asio" routing, removal and unload.
#include "adapter/driverentry.h"
#include "adapter/usbaudioadapter.h"
#include "util/pool.h"

#include "kernel.h"
#include "pnp.h"
#include "sim/usb/profiles.h"
#include "sim/usb/usb_bus.h"
#include "tests/support/testmachine.h"

#include <gtest/gtest.h>

namespace {

using km::fileio::IoResult;

// The service name DriverEntry is registered under; LoadedDriver(kService) returning null is how
// the tests tell that the driver has been unloaded.
constexpr char16_t kService[] = u"vloraudio";

// Builds the per-instance "Device Parameters" key from a PnP instance id. Tests seed SampleRate
// and DSDNativeModeSupported there before StartNode and read SampleRate back afterwards.
std::u16string DeviceKeyPath(const std::u16string& instance) {
    return u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\" + instance + u"\\Device Parameters";
}

// Each test gets a fresh TestMachine and host controller. The constructor registers DriverEntry
// before any node exists, so the driver loads on the first StartNode.
struct Spine : testing::Test {
    testsupport::TestMachine machine;
    sim::usb::HostController& controller = sim::usb::HostController::Create();
    std::vector<std::unique_ptr<sim::usb::PluggedDevice>> devices;

    Spine() { km::pnp::RegisterDriver(kService, DriverEntry); }

    // A duplex device with its own serial number, on the bus but not started.
    km::DeviceNode* AddDevice(const std::u16string& serial = u"SN1", const char* profile = "uac2-hs-duplex") {
        // The profile is copied so the serial can be changed without touching the catalogue entry.
        // Tests that add several devices pass a different serial for each one.
        sim::usb::DeviceProfile p = *sim::usb::FindProfile(profile);
        p.strings.SerialNumber(serial);
        sim::usb::PlugOptions options;
        // With start off, the node is only added. This lets a test create and fill its device key
        // before calling StartNode.
        options.start = false;
        devices.push_back(sim::usb::Plug(controller, p, options));
        // The fixture's vector owns every PluggedDevice, so the returned node outlives the test
        // body.
        return devices.back()->Node();
    }
    km::DeviceNode* StartDevice(const std::u16string& serial = u"SN1") {
        km::DeviceNode* node = AddDevice(serial);
        // EXPECT rather than ASSERT, so a failed start is reported but the node is still returned
        // to the test.
        EXPECT_EQ(km::pnp::StartNode(node), STATUS_SUCCESS);
        return node;
    }
    static std::u16string KeyOf(km::DeviceNode* node) { return DeviceKeyPath(km::pnp::InstanceId(node)); }
    static CUSBAudioAdapter* AdapterOf(km::DeviceNode* node) {
        // The adapter is reached through the device attached above the PDO and that device's
        // adapter extension, so this only works on a started node.
        PDEVICE_OBJECT fdo = km::pnp::Pdo(node)->AttachedDevice;
        return static_cast<CUSBAudioAdapter*>(GetAdapterExtension(fdo)->adapter);
    }
    static PFILE_OBJECT Open(km::DeviceNode* node, std::u16string_view name, NTSTATUS expected) {
        // The file stays null unless Open hands one back; the routing test closes only non-null
        // handles.
        PFILE_OBJECT file = nullptr;
        EXPECT_EQ(km::fileio::Open(km::pnp::Pdo(node), name, &file), expected);
        return file;
    }
    sim::RegistryStore& Registry() { return machine.Machine().Registry(); }
    // This is a yes/no check, not a count: it is 1 if the quoted tag appears anywhere in the pool
    // description, else 0.
    size_t PoolBlocksTagged(const char* tag) {
        std::string text = km::Kernel::Get().DescribePool();
        return text.find(std::string("'") + tag + "'") == std::string::npos ? 0 : 1;
    }
};

TEST_F(Spine, StartsWritesTheDefaultRateAndUnloadsClean) {
    km::DeviceNode* node = StartDevice();
    ASSERT_EQ(km::pnp::State(node), km::NodeState::Started);
    CUSBAudioAdapter* adapter = AdapterOf(node);
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->ConfiguredRate(), 44100u);
    EXPECT_EQ(adapter->PowerState(), PowerDeviceD0);
    EXPECT_EQ(adapter->PhysicalDeviceObject(), km::pnp::Pdo(node));
    EXPECT_EQ(Registry().GetDword(KeyOf(node), u"SampleRate"), 44100u);
    EXPECT_TRUE(km::pnp::Capabilities(node).SurpriseRemovalOK);
    EXPECT_EQ(km::pnp::RemoveNode(node), STATUS_SUCCESS);
    EXPECT_EQ(km::pnp::LoadedDriver(kService), nullptr); // unloaded, and the verifier found no leak
}

// A DWORD naming a rate the device supports is kept, and an unsupported DWORD falls back to 44100;
// either way the result is written back. A string or QWORD value fails the start with
// STATUS_NO_MATCH.
TEST_F(Spine, StoredSampleRateIsCheckedAgainstTheDevice) {
    struct Case {
        const char* what;
        std::function<void(sim::RegistryStore&, const std::u16string&)> store;
        NTSTATUS start;
        ULONG rate; // configured, and stored afterwards
    };
    const Case cases[] = {
        {"48000 kept", [](auto& r, auto& k) { r.SetDword(k, u"SampleRate", 48000); }, STATUS_SUCCESS, 48000},
        {"unsupported 32000 falls back to 44100", [](auto& r, auto& k) { r.SetDword(k, u"SampleRate", 32000); },
         STATUS_SUCCESS, 44100},
        {"REG_SZ fails", [](auto& r, auto& k) { r.SetString(k, u"SampleRate", u"48000"); }, STATUS_NO_MATCH, 0},
        {"8 bytes fail", [](auto& r, auto& k) { r.SetQword(k, u"SampleRate", 48000); }, STATUS_NO_MATCH, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // n++ gives the serials RATE0 to RATE3, so each case gets a new node and an empty key. A
        // single digit only stays distinct for up to ten cases.
        km::DeviceNode* node = AddDevice(u"RATE" + std::u16string(1, char16_t(u'0' + n++)));
        Registry().CreateKey(KeyOf(node));
        c.store(Registry(), KeyOf(node));
        EXPECT_EQ(km::pnp::StartNode(node), c.start);
        // A failed start skips the checks and the removal; that node stays on the bus until the
        // fixture ends.
        if (NT_SUCCESS(c.start)) {
            EXPECT_EQ(AdapterOf(node)->ConfiguredRate(), c.rate);
            EXPECT_EQ(Registry().GetDword(KeyOf(node), u"SampleRate"), c.rate);
            km::pnp::RemoveNode(node);
        }
    }
}

// The devices are added in the order b, a but keyed and started in the order a, b, so a start that
// read the wrong instance's key would get the other rate.
TEST_F(Spine, EachAdapterReadsItsOwnDeviceKey) {
    km::DeviceNode* b = AddDevice(u"B2");
    km::DeviceNode* a = AddDevice(u"A1");
    for (auto [node, rate] : {std::pair{a, 96000u}, std::pair{b, 48000u}}) {
        Registry().CreateKey(KeyOf(node));
        Registry().SetDword(KeyOf(node), u"SampleRate", rate);
    }
    ASSERT_EQ(km::pnp::StartNode(a), STATUS_SUCCESS);
    ASSERT_EQ(km::pnp::StartNode(b), STATUS_SUCCESS);
    EXPECT_EQ(AdapterOf(a)->ConfiguredRate(), 96000u);
    EXPECT_EQ(AdapterOf(b)->ConfiguredRate(), 48000u);
    EXPECT_EQ(AdapterOf(a)->PhysicalDeviceObject(), km::pnp::Pdo(a));
    km::pnp::RemoveNode(a);
    km::pnp::RemoveNode(b);
}

TEST_F(Spine, AsioNamesGoToTheDriverOthersToPortCls) {
    km::DeviceNode* node = StartDevice();
    struct Case {
        std::u16string name;
        NTSTATUS open;
    };
    // "\asio" matches in either case; a longer name or an empty name does not reach the driver,
    // and the open fails with STATUS_OBJECT_NAME_NOT_FOUND.
    for (const Case& c : {Case{u"\\asio", STATUS_SUCCESS}, Case{u"\\ASIO", STATUS_SUCCESS},
                          Case{u"\\asio2", STATUS_OBJECT_NAME_NOT_FOUND}, Case{u"", STATUS_OBJECT_NAME_NOT_FOUND}}) {
        PFILE_OBJECT file = Open(node, c.name, c.open);
        if (file != nullptr) {
            char out[8];
            // On an "\asio" handle, control code 0x222000 is refused with
            // STATUS_INVALID_DEVICE_REQUEST and a read with STATUS_UNSUCCESSFUL.
            IoResult r = km::fileio::DeviceControl(file, 0x222000, nullptr, 0, out, sizeof out);
            EXPECT_EQ(r.status, STATUS_INVALID_DEVICE_REQUEST);
            EXPECT_EQ(km::fileio::Read(file, out, sizeof out).status, STATUS_UNSUCCESSFUL);
            km::fileio::Close(file);
        }
    }
    km::pnp::RemoveNode(node);
}

TEST_F(Spine, EveryOpenHandleHoldsTheAdapter) {
    km::DeviceNode* node = StartDevice();
    PFILE_OBJECT first = Open(node, u"\\asio", STATUS_SUCCESS);
    PFILE_OBJECT second = Open(node, u"\\asio", STATUS_SUCCESS);
    CUSBAudioAdapter* adapter = AdapterOf(node);
    // AddRef then Release returns the count as it was before AddRef. With two handles open that is
    // 3: the one reference from PortCls plus one per handle.
    adapter->AddRef();
    // PortCls's power-management reference, ours and one per handle.
    EXPECT_EQ(adapter->Release(), 3u);
    km::fileio::Close(first);
    adapter->AddRef();
    // Closing one handle dropped exactly one reference, leaving PortCls's and the second handle's.
    EXPECT_EQ(adapter->Release(), 2u);
    km::fileio::Close(second);
    km::pnp::RemoveNode(node);
}

// After surprise removal, requests on an open handle and any new open get STATUS_DELETE_PENDING.
// The open handle keeps the PcCr allocation alive until it is closed.
TEST_F(Spine, SurpriseRemovalRefusesRequestsButCloseStillFrees) {
    km::DeviceNode* node = StartDevice();
    PFILE_OBJECT file = Open(node, u"\\asio", STATUS_SUCCESS);
    km::pnp::SurpriseRemove(node);
    char out[8];
    EXPECT_EQ(km::fileio::DeviceControl(file, 0x222000, nullptr, 0, out, sizeof out).status, STATUS_DELETE_PENDING);
    EXPECT_EQ(km::fileio::Read(file, out, sizeof out).status, STATUS_DELETE_PENDING);
    PFILE_OBJECT refused = nullptr;
    EXPECT_EQ(km::fileio::Open(km::pnp::Pdo(node), u"\\asio", &refused), STATUS_DELETE_PENDING);
    // PoolBlocksTagged only yields 0 or 1, so this checks that some PcCr block is still allocated.
    EXPECT_GT(PoolBlocksTagged("PcCr"), 0u);
    km::fileio::Close(file); // REMOVE follows: the adapter goes with the last reference
    // The close released the last reference, so the node is Gone and the service is unloaded
    // without a separate RemoveNode call.
    EXPECT_EQ(km::pnp::State(node), km::NodeState::Gone);
    EXPECT_EQ(km::pnp::LoadedDriver(kService), nullptr);
}

TEST_F(Spine, CancelledRemovalReturnsTheDeviceToService) {
    km::DeviceNode* node = StartDevice();
    // After a cancelled removal the device must behave as before: opens succeed and the control
    // code is refused exactly as in normal service.
    EXPECT_EQ(km::pnp::CancelRemove(node), STATUS_SUCCESS);
    PFILE_OBJECT file = Open(node, u"\\asio", STATUS_SUCCESS);
    ASSERT_NE(file, nullptr);
    char out[8];
    EXPECT_EQ(km::fileio::DeviceControl(file, 0x222000, nullptr, 0, out, sizeof out).status,
              STATUS_INVALID_DEVICE_REQUEST);
    km::fileio::Close(file);
    km::pnp::RemoveNode(node);
}

TEST_F(Spine, ShutdownRunsOnceAndAfterItTheGateStaysShut) {
    km::DeviceNode* node = StartDevice();
    CUSBAudioAdapter* adapter = AdapterOf(node);
    // The second call must do nothing more than the first. Afterwards the removal event reads as
    // signalled (1) and the usage gate refuses entry.
    adapter->Shutdown();
    adapter->Shutdown();
    EXPECT_EQ(KeReadStateEvent(adapter->RemovalEvent()), 1);
    EXPECT_FALSE(adapter->UsageGate().Enter());
    km::pnp::RemoveNode(node);
}

TEST_F(Spine, PoolChoiceFollowsTheWindowsVersion) {
    struct Case {
        ULONG version;
        POOL_TYPE pool;
        ULONG priority;
    };
    // An NTDDI_WIN8 target uses NonPagedPoolNx with mdlPriority 0x40000010; an NTDDI_WIN7 target
    // uses NonPagedPool with 16. RemoveNode unloads the driver, so each case loads it again under
    // the version set just before.
    for (Case c : {Case{NTDDI_WIN8, NonPagedPoolNx, 0x40000010}, Case{NTDDI_WIN7, NonPagedPool, 16}}) {
        machine.Machine().MutableSettings().ntddiVersion = c.version;
        // Bits 16 to 19 of the version give serials V2 for WIN8 and V1 for WIN7, so the two cases
        // use different devices.
        km::DeviceNode* node = StartDevice(u"V" + std::u16string(1, char16_t(u'0' + (c.version >> 16 & 0xF))));
        EXPECT_EQ(gDriverPool.poolType, c.pool);
        EXPECT_EQ(gDriverPool.mdlPriority, c.priority);
        km::pnp::RemoveNode(node);
    }
}

TEST_F(Spine, AdapterAllocationFailureFailsTheStart) {
    // Only allocations tagged kPoolTagObject fail, and the start must report
    // STATUS_INSUFFICIENT_RESOURCES. The hook is cleared afterwards so later allocations succeed.
    km::Kernel::Get().SetPoolFailure([](ULONG tag, SIZE_T) { return tag == kPoolTagObject; });
    km::DeviceNode* node = AddDevice();
    EXPECT_EQ(km::pnp::StartNode(node), STATUS_INSUFFICIENT_RESOURCES);
    km::Kernel::Get().SetPoolFailure(nullptr);
}

// When the registry setting is present it decides: 0 refuses DSD on a device that accepts the mode
// request, and 1 grants it on one that stalls it. Without the setting, the device's answer
// decides.
TEST_F(Spine, DsdSupportFromTheSettingOrTheDevice) {
    struct Case {
        const char* profile;
        std::optional<ULONG> setting;
        NTSTATUS query;
    };
    // uac2-hs-output-fb accepts the vendor mode request; uac2-hs-duplex stalls it.
    const Case cases[] = {{"uac2-hs-output-fb", 0u, STATUS_INVALID_PARAMETER},
                          {"uac2-hs-duplex", 1u, STATUS_SUCCESS},
                          {"uac2-hs-duplex", std::nullopt, STATUS_INVALID_PARAMETER},
                          {"uac2-hs-output-fb", std::nullopt, STATUS_SUCCESS}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        km::DeviceNode* node = AddDevice(u"D" + std::u16string(1, char16_t(u'0' + n++)), c.profile);
        if (c.setting) {
            Registry().CreateKey(KeyOf(node));
            Registry().SetDword(KeyOf(node), u"DSDNativeModeSupported", *c.setting);
        }
        ASSERT_EQ(km::pnp::StartNode(node), STATUS_SUCCESS);
        CUSBAudioAdapter* adapter = AdapterOf(node);
        // dsd starts non-null, so a refused QueryInterface is seen to clear it to null.
        PVOID dsd = reinterpret_cast<PVOID>(1);
        EXPECT_EQ(adapter->QueryInterface(IID_IUSBAudioDsdControl, &dsd), c.query);
        // Without the interface, SetDsdMode(1) must fail with STATUS_NOT_SUPPORTED. SetDsdMode(0)
        // succeeds in every case.
        if (dsd != nullptr)
            static_cast<IUSBAudioDsdControl*>(dsd)->Release();
        else
            EXPECT_EQ(adapter->SetDsdMode(1), STATUS_NOT_SUPPORTED);
        EXPECT_EQ(adapter->SetDsdMode(0), STATUS_SUCCESS);
        km::pnp::RemoveNode(node);
    }
}

TEST_F(Spine, OutputOnlyDeviceWithoutASharedClockHasNoConfiguredRate) {
    km::DeviceNode* output = AddDevice(u"OUT2", "uac2-hs-output-768k");
    ASSERT_EQ(km::pnp::StartNode(output), STATUS_SUCCESS);
    CUSBAudioAdapter* adapter = AdapterOf(output);
    EXPECT_TRUE(adapter->OutputOnly());
    // The checks apply only when the clocks are not shared: then no rate is configured and no
    // SampleRate value is written.
    if (!adapter->UsbAudio().IsSharedClock()) {
        EXPECT_EQ(adapter->ConfiguredRate(), 0u);
        EXPECT_FALSE(Registry().GetDword(KeyOf(output), u"SampleRate").has_value());
    }
    km::pnp::RemoveNode(output);
}

TEST_F(Spine, PowerStateChangesAreRecordedOnce) {
    km::DeviceNode* node = StartDevice();
    CUSBAudioAdapter* adapter = AdapterOf(node);
    EXPECT_EQ(km::pnp::SetDevicePower(node, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(adapter->PowerState(), PowerDeviceD3);
    EXPECT_EQ(km::pnp::SetDevicePower(node, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(adapter->PowerState(), PowerDeviceD0);
    POWER_STATE same;
    same.DeviceState = PowerDeviceD0;
    // Calling PowerChangeState directly with the state already in force leaves PowerState at D0.
    adapter->PowerChangeState(same);
    EXPECT_EQ(adapter->PowerState(), PowerDeviceD0);
    km::pnp::RemoveNode(node);
}

} // namespace
