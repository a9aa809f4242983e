// The PnP manager with the test adapter driver: loading, start, file requests, the removal
// sequences and unloading with its leak check, device interfaces, device keys and bus handlers.
#include <wdm.h>

#include "kernel.h"
#include "pnp.h"
#include "registry_internal.h"
#include "tests/support/testdriver.h"
#include "tests/support/testmachine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using km::DeviceNode;
using km::NodeState;
namespace pnp = km::pnp;
namespace fileio = km::fileio;
using Minors = std::vector<UCHAR>;

// The published interface link is this instance id in lower case with each backslash turned into
// '#', followed by the class GUID, as the expected link in the interface test shows.
constexpr char16_t kInstance[] = u"USB\\VID_1234&PID_5678\\SN01";

// Only the instance id and service vary between tests; the hardware id is always the same.
km::DeviceNodeConfig Config(std::u16string instance = kInstance,
                            std::u16string service = testdriver::kService) {
    km::DeviceNodeConfig config;
    config.instanceId = std::move(instance);
    config.hardwareIds = {u"USB\\VID_1234&PID_5678"};
    config.service = std::move(service);
    return config;
}

struct PnpFixture : testing::Test {
    testsupport::TestMachine machine;

    // The test driver is installed with the given options before plugging so that the node's
    // service resolves to it. node stays nullptr if Plug never sets it.
    DeviceNode* PlugTestDevice(const testdriver::Options& options = {},
                               std::u16string instance = kInstance) {
        testdriver::Install(options);
        DeviceNode* node = nullptr;
        EXPECT_EQ(pnp::Plug(Config(std::move(instance)), &node), STATUS_SUCCESS);
        return node;
    }
    // Finds the published link of the test class whose instance id matches the node. It returns an
    // empty string when nothing matches, for example after removal has withdrawn the interface.
    static std::u16string LinkOf(DeviceNode* node) {
        for (auto& i : pnp::Interfaces(&testdriver::kInterfaceClass))
            if (i.instanceId == pnp::InstanceId(node))
                return i.symbolicLink;
        return {};
    }
    static NTSTATUS OpenTestFile(DeviceNode* node, PFILE_OBJECT* file) {
        return fileio::OpenPath(LinkOf(node) + testdriver::kFileName, file);
    }
    // The output buffer is as long as the input, and the answer keeps only the first information
    // bytes the driver reported.
    static fileio::IoResult Echo(PFILE_OBJECT file, std::string text, std::string* answer) {
        std::string out(text.size(), '\0');
        auto r = fileio::DeviceControl(file, testdriver::IOCTL_TEST_ECHO, text.data(),
                                       ULONG(text.size()), out.data(), ULONG(out.size()));
        *answer = out.substr(0, r.information);
        return r;
    }
    // A request from kernel mode, without a file object, to the top of the node's stack.
    struct KernelRequest {
        KEVENT event;
        IO_STATUS_BLOCK iosb = {};
        NTSTATUS returned;
    };
    static void SendKernelRequest(DeviceNode* node, ULONG code, KernelRequest* request) {
        KeInitializeEvent(&request->event, NotificationEvent, FALSE);
        // The request goes to the top of the PDO's stack. IoGetAttachedDeviceReference returns it
        // with a reference, which is dropped after the call.
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pnp::Pdo(node));
        PIRP irp = IoBuildDeviceIoControlRequest(code, top, nullptr, 0, nullptr, 0, FALSE,
                                                 &request->event, &request->iosb);
        request->returned = IoCallDriver(top, irp);
        ObDereferenceObject(top);
    }
};

using Pnp = PnpFixture;
using PnpDeathTest = PnpFixture;

TEST_F(Pnp, DriverLoadsStartsServesFilesAndUnloadsWhenItsDeviceIsRemoved) {
    DeviceNode* node = PlugTestDevice();
    const auto& seen = testdriver::Seen();
    EXPECT_EQ(pnp::State(node), NodeState::Started);
    EXPECT_EQ(seen.driverEntries, 1);
    EXPECT_EQ(seen.addDevices, 1);
    EXPECT_EQ(seen.starts, 1);
    EXPECT_EQ(seen.adaptersAlive, 1);
    // The driver sees start and then the capabilities query, and nothing else, while plugging.
    EXPECT_EQ(seen.pnp, (Minors{IRP_MN_START_DEVICE, IRP_MN_QUERY_CAPABILITIES}));
    EXPECT_TRUE(
        pnp::Capabilities(node).SurpriseRemovalOK); // answered by the adapter, through PortCls
    PDRIVER_OBJECT driver = pnp::LoadedDriver(testdriver::kService);
    ASSERT_NE(driver, nullptr);
    // DriverName.Length counts bytes, so halving it gives the number of UTF-16 units.
    EXPECT_EQ(std::u16string(driver->DriverName.Buffer, driver->DriverName.Length / 2),
              u"\\Driver\\testaudio");

    PFILE_OBJECT file;
    ASSERT_EQ(OpenTestFile(node, &file), STATUS_SUCCESS);
    EXPECT_EQ(pnp::OpenFiles(node), 1u);
    std::string answer;
    auto r = Echo(file, "abcd", &answer);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(answer, "dcba");
    char tooSmall[2];
    // Echoing 4 bytes into a 2-byte output buffer fails with STATUS_BUFFER_TOO_SMALL.
    EXPECT_EQ(
        fileio::DeviceControl(file, testdriver::IOCTL_TEST_ECHO, "abcd", 4, tooSmall, 2).status,
        STATUS_BUFFER_TOO_SMALL);
    fileio::Close(file);
    EXPECT_EQ(seen.creates, 1);
    EXPECT_EQ(seen.closes, 1);
    EXPECT_EQ(pnp::OpenFiles(node), 0u);

    EXPECT_EQ(pnp::RemoveNode(node), STATUS_SUCCESS); // the unload check passes: nothing leaked
    // Orderly removal sends QUERY_REMOVE and then REMOVE. The node goes back to Present rather
    // than Gone, and the driver is unloaded because its last device went.
    EXPECT_EQ(seen.pnp, (Minors{IRP_MN_START_DEVICE, IRP_MN_QUERY_CAPABILITIES,
                                IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_REMOVE_DEVICE}));
    EXPECT_EQ(pnp::State(node), NodeState::Present);
    EXPECT_EQ(seen.unloads, 1);
    EXPECT_EQ(seen.adaptersAlive, 0);
    EXPECT_EQ(pnp::LoadedDriver(testdriver::kService), nullptr);
    EXPECT_TRUE(pnp::Interfaces(&testdriver::kInterfaceClass).empty());

    // The node stays on its bus and starts again with a freshly loaded driver.
    EXPECT_EQ(pnp::StartNode(node), STATUS_SUCCESS);
    // Starting the node again loads the driver anew, so DriverEntry has now run twice.
    EXPECT_EQ(seen.driverEntries, 2);
    EXPECT_EQ(pnp::RemoveNode(node), STATUS_SUCCESS);
}

TEST_F(PnpDeathTest, LeakingDriverIsCaughtAtUnload) {
    testdriver::Options leaky;
    leaky.leakPool = true;
    // The leakPool option makes the driver leave pool allocated, so the unload check inside
    // RemoveNode kills the child process.
    EXPECT_DEATH(pnp::RemoveNode(PlugTestDevice(leaky)), "POOL_LEAK_AT_UNLOAD");
}

TEST_F(Pnp, SurpriseRemovalWaitsForTheLastCloseBeforeRemove) {
    DeviceNode* node = PlugTestDevice();
    const auto& seen = testdriver::Seen();
    std::u16string link = LinkOf(node);
    PFILE_OBJECT file;
    ASSERT_EQ(OpenTestFile(node, &file), STATUS_SUCCESS);

    // Surprise removal withdraws the interface at once, while the open file keeps the device, and
    // the driver, in place.
    pnp::SurpriseRemove(node);
    EXPECT_EQ(pnp::State(node), NodeState::SurpriseRemoved);
    EXPECT_EQ(seen.pnp.back(), IRP_MN_SURPRISE_REMOVAL);
    EXPECT_TRUE(pnp::Interfaces(&testdriver::kInterfaceClass).empty());
    PFILE_OBJECT another;
    // New opens fail through the old link with not-found and directly on the PDO with
    // delete-pending, but the handle that is already open still works.
    EXPECT_EQ(fileio::OpenPath(link + testdriver::kFileName, &another),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(fileio::Open(pnp::Pdo(node), testdriver::kFileName, &another), STATUS_DELETE_PENDING);
    std::string answer;
    EXPECT_EQ(Echo(file, "xy", &answer).status,
              STATUS_SUCCESS); // the open handle still reaches the driver
    EXPECT_EQ(seen.unloads, 0);

    fileio::Close(file);
    // The last close is what triggers REMOVE, after which the node is Gone and the driver unloads.
    EXPECT_EQ(seen.pnp.back(), IRP_MN_REMOVE_DEVICE);
    EXPECT_EQ(seen.closes, 1);
    EXPECT_EQ(pnp::State(node), NodeState::Gone);
    EXPECT_EQ(seen.unloads, 1);
}

TEST_F(Pnp, QueryRemoveThenCancelLeavesTheDeviceStarted) {
    DeviceNode* node = PlugTestDevice();
    // CancelRemove sends QUERY_REMOVE followed by CANCEL_REMOVE, and the device stays started and
    // still opens files.
    EXPECT_EQ(pnp::CancelRemove(node), STATUS_SUCCESS);
    EXPECT_EQ(testdriver::Seen().pnp,
              (Minors{IRP_MN_START_DEVICE, IRP_MN_QUERY_CAPABILITIES, IRP_MN_QUERY_REMOVE_DEVICE,
                      IRP_MN_CANCEL_REMOVE_DEVICE}));
    EXPECT_EQ(pnp::State(node), NodeState::Started);
    PFILE_OBJECT file;
    ASSERT_EQ(OpenTestFile(node, &file), STATUS_SUCCESS);
    fileio::Close(file);
    EXPECT_EQ(pnp::RemoveNode(node), STATUS_SUCCESS);
}

TEST_F(Pnp, VetoedRemovalKeepsTheDeviceStarted) {
    struct Case {
        const char* what;
        bool openFile;
        NTSTATUS driverAnswer;
        NTSTATUS expected;
        // sent omits the first two minors, the start and the capabilities query sent while
        // plugging.
        Minors sent; // after start
    };
    // An open file vetoes removal before any request reaches the driver. A failed QUERY_REMOVE is
    // followed by CANCEL_REMOVE, and RemoveNode returns the driver's status.
    const Case cases[] = {
        {"an open file vetoes before any request", true, STATUS_SUCCESS, STATUS_DEVICE_BUSY, {}},
        {"the driver fails QUERY_REMOVE",
         false,
         STATUS_UNSUCCESSFUL,
         STATUS_UNSUCCESSFUL,
         {IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testdriver::Options options;
        options.queryRemoveStatus = c.driverAnswer;
        DeviceNode* node = PlugTestDevice(options);
        PFILE_OBJECT file = nullptr;
        if (c.openFile) {
            ASSERT_EQ(OpenTestFile(node, &file), STATUS_SUCCESS);
        }
        EXPECT_EQ(pnp::RemoveNode(node), c.expected);
        Minors sent(testdriver::Seen().pnp.begin() + 2, testdriver::Seen().pnp.end());
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(pnp::State(node), NodeState::Started);
        if (file != nullptr)
            fileio::Close(file);
        // The file is closed first. Surprise removal cannot be vetoed, so the node always ends
        // Gone and the next case can plug the same instance again.
        pnp::SurpriseRemove(node); // goes regardless of the driver's answer
        EXPECT_EQ(pnp::State(node), NodeState::Gone);
    }
}

// IOCTL_TEST_PEND leaves the request pending. Removal while it is held dies only inside the
// death-test child, so in this process the request is still pending for the release that follows.
TEST_F(PnpDeathTest, HeldRequestMustBeCompletedBeforeTheDeviceGoes) {
    DeviceNode* node = PlugTestDevice();
    KernelRequest held;
    SendKernelRequest(node, testdriver::IOCTL_TEST_PEND, &held);
    EXPECT_EQ(held.returned, STATUS_PENDING);
    EXPECT_DEATH(pnp::RemoveNode(node), "IRP_PENDING_AT_REMOVAL");

    KernelRequest release;
    SendKernelRequest(node, testdriver::IOCTL_TEST_COMPLETE_PENDING, &release);
    // Completing the held request signals its event and writes its status block, after which
    // removal succeeds.
    EXPECT_EQ(release.iosb.Information, 1u);
    EXPECT_EQ(KeReadStateEvent(&held.event), 1);
    EXPECT_EQ(held.iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(pnp::RemoveNode(node), STATUS_SUCCESS);
}

TEST_F(Pnp, AsynchronousRequestCompletesThroughItsCallback) {
    DeviceNode* node = PlugTestDevice();
    PFILE_OBJECT file;
    ASSERT_EQ(OpenTestFile(node, &file), STATUS_SUCCESS);
    fileio::FileRequest request;
    request.ioControlCode = testdriver::IOCTL_TEST_PEND;
    std::vector<NTSTATUS> completions;
    // Submit returns STATUS_PENDING and calls the callback only once the driver completes the
    // request, here through the kernel-mode release request.
    EXPECT_EQ(fileio::Submit(file, request,
                             [&](const fileio::IoResult& r) { completions.push_back(r.status); }),
              STATUS_PENDING);
    EXPECT_TRUE(completions.empty());
    KernelRequest release;
    SendKernelRequest(node, testdriver::IOCTL_TEST_COMPLETE_PENDING, &release);
    EXPECT_EQ(completions, std::vector<NTSTATUS>{STATUS_SUCCESS});
    fileio::Close(file);
    // The request's hold on the file goes with the completion; let the machine settle.
    LARGE_INTEGER settle;
    settle.QuadPart = -sim::Milliseconds(1);
    KeDelayExecutionThread(KernelMode, FALSE, &settle);
    EXPECT_EQ(testdriver::Seen().closes, 1);
    EXPECT_EQ(pnp::RemoveNode(node), STATUS_SUCCESS);
}

TEST_F(Pnp, FailedStartIsFollowedByRemoveAndUnload) {
    testdriver::Options failing;
    // When start fails, PnP sends REMOVE straight after START with no QUERY_REMOVE, and the driver
    // unloads. With no driver stack left, opening through the PDO fails with
    // STATUS_NO_SUCH_DEVICE.
    failing.startStatus = STATUS_INSUFFICIENT_RESOURCES;
    testdriver::Install(failing);
    DeviceNode* node = nullptr;
    EXPECT_EQ(pnp::Plug(Config(), &node), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(testdriver::Seen().pnp, (Minors{IRP_MN_START_DEVICE, IRP_MN_REMOVE_DEVICE}));
    EXPECT_EQ(pnp::State(node), NodeState::Present);
    EXPECT_EQ(testdriver::Seen().unloads, 1);
    PFILE_OBJECT file;
    EXPECT_EQ(fileio::Open(pnp::Pdo(node), testdriver::kFileName, &file), STATUS_NO_SUCH_DEVICE);
}

TEST_F(Pnp, NodeWithoutInstalledDriverStaysPresent) {
    DeviceNode* node = nullptr;
    // No driver is installed under that service, so Plug fails with not-found and the node stays
    // Present. Surprise removal still takes it to Gone.
    EXPECT_EQ(pnp::Plug(Config(kInstance, u"nosuchservice"), &node), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(pnp::State(node), NodeState::Present);
    pnp::SurpriseRemove(node);
    EXPECT_EQ(pnp::State(node), NodeState::Gone);
}

TEST_F(Pnp, DriverServingTwoDevicesUnloadsWithTheSecond) {
    DeviceNode* first = PlugTestDevice();
    DeviceNode* second = nullptr;
    // The second device reuses the loaded driver, so DriverEntry runs once and each device
    // publishes its own interface.
    EXPECT_EQ(pnp::Plug(Config(u"USB\\VID_1234&PID_5678\\SN02"), &second), STATUS_SUCCESS);
    EXPECT_EQ(testdriver::Seen().driverEntries, 1);
    EXPECT_EQ(pnp::Interfaces(&testdriver::kInterfaceClass).size(), 2u);
    EXPECT_EQ(pnp::RemoveNode(first), STATUS_SUCCESS);
    // The driver stays loaded while the second device remains, and it unloads only when that
    // device is removed.
    EXPECT_EQ(testdriver::Seen().unloads, 0);
    PFILE_OBJECT file;
    ASSERT_EQ(OpenTestFile(second, &file), STATUS_SUCCESS);
    fileio::Close(file);
    EXPECT_EQ(pnp::RemoveNode(second), STATUS_SUCCESS);
    EXPECT_EQ(testdriver::Seen().unloads, 1);
}

TEST_F(Pnp, InterfacesArePublishedWithTheirLinkAndWithdrawnAtRemoval) {
    std::vector<std::pair<km::InterfaceChange, std::u16string>> events;
    uint64_t watch =
        pnp::WatchInterfaces([&](km::InterfaceChange change, const km::DeviceInterfaceInfo& info) {
            events.emplace_back(change, info.symbolicLink);
        });
    DeviceNode* node = PlugTestDevice();
    const std::u16string expected =
        u"\\??\\usb#vid_1234&pid_5678#sn01#{5a0f1e2c-7b3d-4c8e-9f10-2a3b4c5d6e7f}";
    auto published = pnp::Interfaces(&testdriver::kInterfaceClass);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].symbolicLink, expected);
    EXPECT_EQ(published[0].instanceId, kInstance);
    EXPECT_TRUE(published[0].enabled);

    // "\\?\" and "\??\" forms, any letter case; the rest of the path is the file name.
    PFILE_OBJECT file;
    // The user-mode "\\?\" prefix in upper case resolves to the same link, and what follows the
    // link becomes the file object's name.
    std::u16string userPath =
        u"\\\\?\\USB#VID_1234&PID_5678#SN01#{5A0F1E2C-7B3D-4C8E-9F10-2A3B4C5D6E7F}\\TEST";
    ASSERT_EQ(fileio::OpenPath(userPath, &file), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(file->FileName.Buffer, file->FileName.Length / 2), u"\\TEST");
    fileio::Close(file);
    EXPECT_EQ(fileio::OpenPath(expected + u"\\other", &file),
              STATUS_OBJECT_NAME_NOT_FOUND); // PortCls's answer
    EXPECT_EQ(fileio::OpenPath(expected + u"x\\test", &file),
              STATUS_OBJECT_NAME_NOT_FOUND); // no such link

    EXPECT_EQ(pnp::RemoveNode(node), STATUS_SUCCESS);
    pnp::UnwatchInterfaces(watch);
    using C = km::InterfaceChange;
    EXPECT_EQ(events, (std::vector<std::pair<C, std::u16string>>{{C::Arrival, expected},
                                                                 {C::Removal, expected}}));
    // The default query lists only enabled interfaces, which is why it was empty after removal
    // earlier; passing false also lists the one that is registered but disabled.
    EXPECT_EQ(pnp::Interfaces(&testdriver::kInterfaceClass, false).size(),
              1u); // registered, not enabled
}

TEST_F(Pnp, DeviceRegistryKeyIsTheNodesDeviceParameters) {
    DeviceNode* node = PlugTestDevice();
    HANDLE key;
    // Through the PDO, the device key is the node's Enum\<instance>\Device Parameters key, so a
    // value written here reads back through the direct registry path.
    ASSERT_EQ(IoOpenDeviceRegistryKey(pnp::Pdo(node), PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key),
              STATUS_SUCCESS);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"SampleRate");
    ULONG rate = 48000;
    EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &rate, sizeof(rate)), STATUS_SUCCESS);
    ZwClose(key);

    HANDLE direct;
    ASSERT_EQ(km::OpenRegistryKeyByPath(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\" +
                                            std::u16string(kInstance) + u"\\Device Parameters",
                                        false, KEY_READ, &direct),
              STATUS_SUCCESS);
    // 64 bytes hold the partial-information header plus the 4-byte value.
    UCHAR buffer[64];
    ULONG length = 0;
    ASSERT_EQ(
        ZwQueryValueKey(direct, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &length),
        STATUS_SUCCESS);
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    EXPECT_EQ(*reinterpret_cast<ULONG*>(info->Data), 48000u);
    ZwClose(direct);

    PDEVICE_OBJECT fdo = IoGetAttachedDeviceReference(pnp::Pdo(node));
    // Only the PDO qualifies for IoOpenDeviceRegistryKey; the attached device at the top of the
    // stack is refused.
    EXPECT_EQ(IoOpenDeviceRegistryKey(fdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key),
              STATUS_INVALID_DEVICE_REQUEST);
    ObDereferenceObject(fdo);
    EXPECT_EQ(pnp::RemoveNode(node), STATUS_SUCCESS);
}

// A bus that answers internal device-control requests, as a USB host controller does.
class RecordingBus : public km::BusHandler {
  public:
    // Internal device-control requests are recorded and succeed. Everything else goes to the base
    // handler, which, by the cases below, fails device control with STATUS_NOT_SUPPORTED, succeeds
    // QUERY_STOP_DEVICE and leaves QUERY_INTERFACE's status as it was.
    NTSTATUS HandleIrp(PDEVICE_OBJECT pdo, PIRP irp) override {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        if (sp->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
            codes.push_back(sp->Parameters.DeviceIoControl.IoControlCode);
            return STATUS_SUCCESS;
        }
        return BusHandler::HandleIrp(pdo, irp);
    }
    std::vector<ULONG> codes;
};

// Returning STATUS_MORE_PROCESSING_REQUIRED halts completion, so the IRP stays with the test for
// reuse and for IoFreeIrp.
NTSTATUS TakeBack(PDEVICE_OBJECT, PIRP, PVOID) {
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(Pnp, BusHandlerAnswersThePdosRequests) {
    auto bus = std::make_shared<RecordingBus>();
    km::DeviceNodeConfig config = Config();
    config.bus = bus;
    // AddNode puts the node on the bus without loading any driver, so requests sent to the PDO
    // reach the bus handler directly.
    DeviceNode* node = pnp::AddNode(config);
    PDEVICE_OBJECT pdo = pnp::Pdo(node);

    struct Case {
        const char* what;
        UCHAR major, minor;
        ULONG code;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"the handler's own request", IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, 0x220003, STATUS_SUCCESS},
        {"device control is not supported", IRP_MJ_DEVICE_CONTROL, 0, 0x220000,
         STATUS_NOT_SUPPORTED},
        {"a PnP state change succeeds", IRP_MJ_PNP, IRP_MN_QUERY_STOP_DEVICE, 0, STATUS_SUCCESS},
        {"an unanswered query keeps its status", IRP_MJ_PNP, IRP_MN_QUERY_INTERFACE, 0,
         STATUS_NOT_SUPPORTED},
    };
    // One IRP is reused for every case. IoReuseIrp sets its status to STATUS_NOT_SUPPORTED, which
    // is the status a request nobody answers keeps.
    PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
        // IoCallDriver moves to the next stack location, so the request is written there.
        PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
        sp->MajorFunction = c.major;
        sp->MinorFunction = c.minor;
        sp->Parameters.DeviceIoControl.IoControlCode = c.code;
        // The completion routine is requested on success, error and cancel, so every case returns
        // the IRP to the test.
        IoSetCompletionRoutine(irp, TakeBack, nullptr, TRUE, TRUE, TRUE);
        EXPECT_EQ(IoCallDriver(pdo, irp), c.expected);
        EXPECT_EQ(irp->IoStatus.Status, c.expected);
    }
    IoFreeIrp(irp);
    // Only the internal device-control case reached the recording handler.
    EXPECT_EQ(bus->codes, std::vector<ULONG>{0x220003});
    pnp::SurpriseRemove(node);
}

} // namespace
