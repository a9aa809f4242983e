// PortCls's adapter frame: driver initialisation, the adapter device and its extension, the
// common dispatch, power-management registration and power changes; and the standard unknown.
#include <portcls.h>
#include <stdunk.h>

#include "kernel.h"
#include "pnp.h"
#include "tests/support/testdriver.h"
#include "tests/support/testmachine.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using km::DeviceNode;
namespace pnp = km::pnp;
namespace fileio = km::fileio;

// Builds a node description with a fixed instance id and the given service; the bus handler stays
// null unless a test needs to watch the requests reaching the PDO, as PowerBus does.
km::DeviceNodeConfig Config(std::u16string service, std::shared_ptr<km::BusHandler> bus = nullptr) {
    km::DeviceNodeConfig config;
    config.instanceId = u"USB\\VID_1234&PID_5678\\PC01";
    config.service = std::move(service);
    config.bus = std::move(bus);
    return config;
}

struct PortClsFixture : testing::Test {
    testsupport::TestMachine machine;
};

using PortCls = PortClsFixture;

// A driver of the test's own that hands AddDevice's work to PortCls with a chosen extension
// size and records what it gets.
struct Probe {
    // Passed unchanged as PcAddAdapterDevice's extension size; the cases try zero, more than
    // PortCls's own part, and one byte less.
    ULONG extensionSize = 0;
    // STATUS_PENDING marks that AddDevice has not run yet, since no PortCls call in this test is
    // expected to return it.
    NTSTATUS addStatus = STATUS_PENDING;
    // Set only by ProbeStart, so it stays null whenever the device never started.
    PDEVICE_OBJECT fdo = nullptr;
    // Captures the unload routine PcInitializeAdapterDriver installed, checked to be non-null even
    // when AddDevice later fails.
    PDRIVER_UNLOAD portClassUnload = nullptr;
    // Starts true and is ANDed over every major-function slot, so a single slot not pointing at
    // PcDispatchIrp clears it.
    bool dispatchEverywhere = true;
} gProbe;

// Records the FDO PortCls created and fails the start if any resource list is passed.
NTSTATUS ProbeStart(PDEVICE_OBJECT fdo, PIRP, PRESOURCELIST resources) {
    gProbe.fdo = fdo;
    return resources == nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS ProbeAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    // Hands device creation to PortCls with this start routine, room for one subdevice and the
    // probe's extension size; the status is kept so the test can compare it with what Plug
    // reports.
    gProbe.addStatus = PcAddAdapterDevice(driver, pdo, ProbeStart, 1, gProbe.extensionSize);
    return gProbe.addStatus;
}

// Runs PortCls's driver setup first, then inspects the dispatch table and unload routine it filled
// in.
NTSTATUS ProbeEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    NTSTATUS status = PcInitializeAdapterDriver(driver, registryPath, ProbeAddDevice);
    for (auto dispatch : driver->MajorFunction)
        gProbe.dispatchEverywhere = gProbe.dispatchEverywhere && dispatch == PcDispatchIrp;
    gProbe.portClassUnload = driver->DriverUnload;
    return status;
}

TEST_F(PortCls, AdapterDeviceSitsOverThePdoWithPortClassPartFirst) {
    struct Case {
        ULONG requested;
        NTSTATUS expected;
        USHORT deviceSize; // sizeof(DEVICE_OBJECT) + the extension
    };
    // Zero gets PortCls's part alone; 40 bytes beyond it gives the driver 40 bytes of its own; one
    // byte short of PortCls's part is refused.
    const Case cases[] = {
        {0, STATUS_SUCCESS, USHORT(sizeof(DEVICE_OBJECT) + PORT_CLASS_DEVICE_EXTENSION_SIZE)},
        {PORT_CLASS_DEVICE_EXTENSION_SIZE + 40, STATUS_SUCCESS,
         USHORT(sizeof(DEVICE_OBJECT) + PORT_CLASS_DEVICE_EXTENSION_SIZE + 40)},
        {PORT_CLASS_DEVICE_EXTENSION_SIZE - 1, STATUS_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        // gProbe is global and outlives each case, so it is reset before the driver is registered
        // again.
        gProbe = Probe{};
        gProbe.extensionSize = c.requested;
        pnp::RegisterDriver(u"probe", ProbeEntry);
        DeviceNode* node = nullptr;
        EXPECT_EQ(pnp::Plug(Config(u"probe"), &node), c.expected);
        // These hold on the refused case too, because driver initialisation ran before AddDevice
        // failed.
        EXPECT_TRUE(gProbe.dispatchEverywhere);
        EXPECT_NE(gProbe.portClassUnload, nullptr);
        if (NT_SUCCESS(c.expected)) {
            PDEVICE_OBJECT fdo = gProbe.fdo;
            ASSERT_NE(fdo, nullptr);
            EXPECT_EQ(pnp::Pdo(node)->AttachedDevice, fdo);
            // One more stack location than the PDO, since the FDO is attached directly above it.
            EXPECT_EQ(fdo->StackSize, pnp::Pdo(node)->StackSize + 1);
            EXPECT_EQ(fdo->Size, c.deviceSize);
            EXPECT_EQ(fdo->DeviceType, ULONG(FILE_DEVICE_KS));
            // PortCls clears the initializing flag itself, so the driver's AddDevice need not.
            EXPECT_EQ(fdo->Flags & DO_DEVICE_INITIALIZING, 0u);
            EXPECT_NE(fdo->Flags & DO_DIRECT_IO, 0u);
            // The driver's part after PortCls's starts zeroed.
            auto* driverPart =
                static_cast<PUCHAR>(fdo->DeviceExtension) + PORT_CLASS_DEVICE_EXTENSION_SIZE;
            // Covers only the driver's bytes: for a request of PORT_CLASS_DEVICE_EXTENSION_SIZE +
            // 40 this checks indices 0 to 39, and for zero it checks none.
            for (ULONG i = 0; i + PORT_CLASS_DEVICE_EXTENSION_SIZE < c.requested; ++i)
                EXPECT_EQ(driverPart[i], 0);
            EXPECT_EQ(pnp::RemoveNode(node), STATUS_SUCCESS); // REMOVE detaches and deletes it
        }
        // Once the node is gone or never started, nothing holds the driver, so it is unloaded.
        EXPECT_EQ(pnp::LoadedDriver(u"probe"), nullptr);
        pnp::SurpriseRemove(node);
    }
}

TEST_F(PortCls, RequestsForFilesPortClsDoesNotKnowAreRefused) {
    testdriver::Install();
    DeviceNode* node = nullptr;
    ASSERT_EQ(pnp::Plug(Config(testdriver::kService), &node), STATUS_SUCCESS);
    PFILE_OBJECT file;
    // Neither an unknown name nor an empty one reaches the test driver's file; both are refused
    // with not-found.
    EXPECT_EQ(fileio::Open(pnp::Pdo(node), u"\\other", &file), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(fileio::Open(pnp::Pdo(node), u"", &file), STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(fileio::Open(pnp::Pdo(node), testdriver::kFileName, &file), STATUS_SUCCESS);
    UCHAR buffer[4] = {};
    // The test driver hooks only CREATE, CLOSE and DEVICE_CONTROL: reads and writes reach PortCls.
    EXPECT_EQ(fileio::Read(file, buffer, sizeof(buffer)).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(fileio::Write(file, buffer, sizeof(buffer)).status, STATUS_INVALID_DEVICE_REQUEST);
    fileio::Close(file);
    EXPECT_EQ(pnp::RemoveNode(node), STATUS_SUCCESS);
}

TEST_F(PortCls, PowerManagementReferenceLastsUntilRemoval) {
    struct Case {
        bool registerIt;
        int aliveWhileStarted;
        ULONG surpriseRemovalOK;
    };
    // Registering for power management makes PortCls keep the adapter object alive while the
    // device runs and report SurpriseRemovalOK in the node's capabilities; without it, neither
    // happens.
    const Case cases[] = {{true, 1, 1}, {false, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.registerIt);
        testdriver::Options options;
        options.registerPowerManagement = c.registerIt;
        testdriver::Install(options);
        DeviceNode* node = nullptr;
        ASSERT_EQ(pnp::Plug(Config(testdriver::kService), &node), STATUS_SUCCESS);
        EXPECT_EQ(testdriver::Seen().adaptersAlive, c.aliveWhileStarted);
        EXPECT_EQ(pnp::Capabilities(node).SurpriseRemovalOK, c.surpriseRemovalOK);
        pnp::SurpriseRemove(node);
        // The reference is dropped by surprise removal as well as by ordinary removal.
        EXPECT_EQ(testdriver::Seen().adaptersAlive, 0);
    }
}

// Records, at each device power request the PDO sees, how many changes the adapter had heard of.
class PowerBus : public km::BusHandler {
  public:
    // Samples the adapter's count of power changes at the moment each power request reaches the
    // PDO, then lets the base handler complete it.
    NTSTATUS HandleIrp(PDEVICE_OBJECT pdo, PIRP irp) override {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        if (sp->MajorFunction == IRP_MJ_POWER)
            heardBefore.push_back(testdriver::Seen().powerChanges.size());
        return BusHandler::HandleIrp(pdo, irp);
    }
    // One entry per IRP_MJ_POWER the PDO saw, in arrival order.
    std::vector<size_t> heardBefore;
};

TEST_F(PortCls, AdapterHearsOfLowPowerBeforeTheDeviceAndOfD0After) {
    testdriver::Install();
    auto bus = std::make_shared<PowerBus>();
    DeviceNode* node = nullptr;
    ASSERT_EQ(pnp::Plug(Config(testdriver::kService, bus), &node), STATUS_SUCCESS);
    EXPECT_EQ(pnp::SetDevicePower(node, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(pnp::SetDevicePower(node, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(testdriver::Seen().powerChanges,
              (std::vector<DEVICE_POWER_STATE>{PowerDeviceD3, PowerDeviceD0}));
    // Going to D3 the adapter had already heard 1 change when the PDO was reached; going to D0 it
    // had still heard only that 1, so it heard of D0 after the device.
    EXPECT_EQ(bus->heardBefore, (std::vector<size_t>{1, 1}));
    EXPECT_EQ(pnp::RemoveNode(node), STATUS_SUCCESS);
}

// ---- the standard unknown ----

DEFINE_GUID(IID_ITestThing, 0x0C9B2E55, 0x1D43, 0x4A7B, 0x8E, 0x11, 0x52, 0x63, 0x74, 0x85, 0x96,
            0xA7);

DECLARE_INTERFACE_(ITestThing, IUnknown) {
    STDMETHOD_(int, Value)() PURE;
};

// Raised in CreateThing before the object exists and lowered in the destructor, so it counts live
// CThing objects.
int gThingsAlive = 0;

class CThing : public ITestThing, public CUnknown {
  public:
    DECLARE_STD_UNKNOWN();
    DEFINE_STD_CONSTRUCTOR(CThing);
    ~CThing() override { --gThingsAlive; }
    STDMETHODIMP_(int) Value() override { return 42; }
};

// Both IUnknown and ITestThing hand back the same ITestThing pointer with an added reference; any
// other id writes null and fails.
STDMETHODIMP CThing::NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) {
    if (IsEqualGUID(interfaceId, IID_IUnknown) || IsEqualGUID(interfaceId, IID_ITestThing)) {
        *object = static_cast<ITestThing*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// STD_CREATE_BODY_ allocates the object from NonPagedPoolNx, joins it to the outer unknown if one
// is given, and returns it through unknown.
NTSTATUS CreateThing(PUNKNOWN* unknown, PUNKNOWN outer) {
    ++gThingsAlive;
    STD_CREATE_BODY_(CThing, unknown, outer, NonPagedPoolNx, ITestThing*);
}

// An outer unknown that counts what the aggregated object hands it.
struct Outer : IUnknown {
    // Plain call counters; AddRef and Release return them rather than a reference count.
    int queries = 0, addRefs = 0, releases = 0;
    STDMETHODIMP QueryInterface(REFIID, PVOID* object) override {
        ++queries;
        *object = nullptr;
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++addRefs; }
    STDMETHODIMP_(ULONG) Release() override { return ++releases; }
};

TEST_F(PortCls, StandardUnknownCountsReferencesAndLivesInPool) {
    size_t blocks = km::Kernel::Get().PoolBlocks();
    PUNKNOWN unknown = nullptr;
    ASSERT_EQ(CreateThing(&unknown, nullptr), STATUS_SUCCESS);
    // Each object occupies exactly one pool block.
    EXPECT_EQ(km::Kernel::Get().PoolBlocks(), blocks + 1);
    ITestThing* thing = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_ITestThing, reinterpret_cast<PVOID*>(&thing)),
              STATUS_SUCCESS);
    EXPECT_EQ(thing->Value(), 42);
    // Pointing at itself makes the null check below prove the failed query wrote null.
    PVOID none = &none;
    EXPECT_EQ(unknown->QueryInterface(IID_IAdapterPowerManagement, &none),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(none, nullptr);
    // Returns 1 because the successful query added a reference on top of the one creation
    // returned.
    EXPECT_EQ(thing->Release(), 1u);
    EXPECT_EQ(gThingsAlive, 1);
    // The last release deletes the object and gives its pool block back.
    EXPECT_EQ(unknown->Release(), 0u);
    EXPECT_EQ(gThingsAlive, 0);
    EXPECT_EQ(km::Kernel::Get().PoolBlocks(), blocks);

    // Aggregated, its IUnknown calls go to the outer object.
    Outer outer;
    ASSERT_EQ(CreateThing(&unknown, &outer), STATUS_SUCCESS);
    // Creation's reference went to the outer object, leaving the inner count at zero.
    EXPECT_EQ(outer.addRefs, 1);
    // The query is forwarded to the outer object, whose refusal comes back unchanged.
    EXPECT_EQ(unknown->QueryInterface(IID_ITestThing, &none), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(outer.queries, 1);
    unknown->Release();
    EXPECT_EQ(outer.releases, 1);
    // Releasing through the delegating interface only reached the outer counter, so the object is
    // still alive.
    EXPECT_EQ(gThingsAlive, 1);
    // The outer object owns the inner one through its non-delegating unknown.
    auto* inner = static_cast<CThing*>(static_cast<ITestThing*>(unknown));
    // The inner count was 0, so this takes it 0 to 1 and back to 0, deleting the object.
    inner->NonDelegatingAddRef();
    inner->NonDelegatingRelease();
    EXPECT_EQ(gThingsAlive, 0);
}

TEST_F(PortCls, PowerRegistrationNeedsTheInterfaceAndAnAdapterDevice) {
    testdriver::Install();
    DeviceNode* node = nullptr;
    ASSERT_EQ(pnp::Plug(Config(testdriver::kService), &node), STATUS_SUCCESS);
    // Returns the top of the PDO's stack, the adapter FDO, with a reference dropped at the end of
    // the test.
    PDEVICE_OBJECT fdo = IoGetAttachedDeviceReference(pnp::Pdo(node));
    PUNKNOWN thing = nullptr;
    ASSERT_EQ(CreateThing(&thing, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(PcRegisterAdapterPowerManagement(thing, fdo),
              STATUS_INVALID_PARAMETER); // no such interface
    // The PDO is refused as well, as it is no PortCls adapter device.
    EXPECT_EQ(PcRegisterAdapterPowerManagement(thing, pnp::Pdo(node)), STATUS_INVALID_PARAMETER);
    thing->Release();
    ObDereferenceObject(fdo);
    EXPECT_EQ(pnp::RemoveNode(node), STATUS_SUCCESS);
}

} // namespace
