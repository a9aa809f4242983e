// The I/O manager: device stacks, IRP completion up the stack (completion routines, pending
// propagation), buffered requests built for a caller, work items, and the verifier's IRP rules.
#include <wdm.h>

#include "kernel.h"
#include "tests/support/testmachine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <string>

namespace {

// How a test device answers a request.
enum class Mode {
    Complete,        // completes at once with the configured status and data
    Pend,            // marks it pending and completes it from a timer DPC 1 ms later
    Hold,            // marks it pending and keeps it
    CompleteTwice,   // a driver bug
    CompletePending, // a driver bug: completes with STATUS_PENDING
    Skip,            // passes it down untouched
    Continue,        // passes it down with a completion routine that lets completion go on
    SyncForward,     // passes it down, takes it back (MORE_PROCESSING_REQUIRED), completes it again
};

// Per-device state built in the device extension: how the device answers, what it sits on, what it
// saw in its last request and any IRP it holds.
struct Layer {
    Mode mode = Mode::Complete;
    PDEVICE_OBJECT self = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    // What it saw.
    UCHAR major = 0;
    ULONG inputLength = 0, outputLength = 0, code = 0;
    PVOID argument1 = nullptr;
    UCHAR input[16] = {};
    int routineCalls = 0;
    bool routineSawPending = false;
    PDEVICE_OBJECT routineDevice = nullptr;
    // The timer and DPC are used only by Pend, to complete the held IRP 1 ms later.
    KTIMER timer;
    KDPC dpc;
    PIRP held = nullptr;
};

// This is valid only for devices made by NewDevice, which constructs a Layer in the extension.
Layer* LayerOf(PDEVICE_OBJECT device) {
    return static_cast<Layer*>(device->DeviceExtension);
}

// Finish marks up to 8 bytes of the system buffer with 0xA5 when the layer reports data, so tests
// can see which bytes reached the caller. It then completes with the layer's status and
// Information.
NTSTATUS Finish(Layer* layer, PIRP irp) {
    if (irp->AssociatedIrp.SystemBuffer != nullptr && layer->information != 0)
        memset(irp->AssociatedIrp.SystemBuffer, 0xA5, std::min<ULONG_PTR>(layer->information, 8));
    NTSTATUS status = layer->status; // the layer may be gone once the request completes
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = layer->information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Held is cleared before completing, so the layer no longer points at an IRP that completion may
// free.
void CompleteFromDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* layer = static_cast<Layer*>(context);
    PIRP irp = layer->held;
    layer->held = nullptr;
    Finish(layer, irp);
}

// The routine records what it saw. When a lower driver returned pending, it marks the IRP pending
// at this level too, so the flag keeps reaching the caller. Returning success lets completion go
// on upward.
NTSTATUS ContinueRoutine(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    auto* layer = static_cast<Layer*>(context);
    ++layer->routineCalls;
    layer->routineSawPending = irp->PendingReturned;
    layer->routineDevice = device;
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    return STATUS_SUCCESS;
}

// This lives on the dispatch routine's stack. SyncForward waits for the routine on the pending
// path, and on the synchronous path the routine has already run, so the stack frame outlives every
// use.
struct SyncContext {
    Layer* layer;
    KEVENT done;
};

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion at this level, so the IRP stays with
// the driver that set the routine. The event is set only on the pending path, because on the
// synchronous path nobody waits.
NTSTATUS TakeBackRoutine(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    auto* sync = static_cast<SyncContext*>(context);
    ++sync->layer->routineCalls;
    sync->layer->routineSawPending = irp->PendingReturned;
    sync->layer->routineDevice = device;
    if (irp->PendingReturned)
        KeSetEvent(&sync->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The DeviceIoControl fields are recorded for every major function; tests read them only for
// control requests.
NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    Layer* layer = LayerOf(device);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    layer->major = sp->MajorFunction;
    layer->code = sp->Parameters.DeviceIoControl.IoControlCode;
    layer->inputLength = sp->Parameters.DeviceIoControl.InputBufferLength;
    layer->outputLength = sp->Parameters.DeviceIoControl.OutputBufferLength;
    layer->argument1 = sp->Parameters.Others.Argument1;
    // Up to 16 input bytes are kept so tests can compare what the device received with what the
    // caller passed.
    if (irp->AssociatedIrp.SystemBuffer != nullptr) {
        memcpy(layer->input, irp->AssociatedIrp.SystemBuffer,
               std::min<ULONG>(layer->inputLength, 16));
    }
    switch (layer->mode) {
    case Mode::Complete:
        return Finish(layer, irp);
    case Mode::Pend: {
        // The IRP must be marked pending before STATUS_PENDING is returned, or the I/O manager
        // would treat the request as finished synchronously.
        IoMarkIrpPending(irp);
        layer->held = irp;
        LARGE_INTEGER due;
        due.QuadPart = -sim::Milliseconds(1);
        KeSetTimer(&layer->timer, due, &layer->dpc);
        return STATUS_PENDING;
    }
    case Mode::Hold:
        IoMarkIrpPending(irp);
        layer->held = irp;
        return STATUS_PENDING;
    case Mode::CompleteTwice:
        Finish(layer, irp);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return layer->status;
    case Mode::CompletePending:
        irp->IoStatus.Status = STATUS_PENDING;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_PENDING;
    case Mode::Skip:
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(layer->lower, irp);
    case Mode::Continue:
        // Copying rather than skipping gives this layer its own slot for the completion routine
        // set next.
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, ContinueRoutine, layer, TRUE, TRUE, TRUE);
        return IoCallDriver(layer->lower, irp);
    case Mode::SyncForward: {
        SyncContext sync{layer, {}};
        KeInitializeEvent(&sync.done, NotificationEvent, FALSE);
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, TakeBackRoutine, &sync, TRUE, TRUE, TRUE);
        // The wait happens only on pending; a synchronous lower completion already ran
        // TakeBackRoutine before IoCallDriver returned.
        if (IoCallDriver(layer->lower, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&sync.done, Executive, KernelMode, FALSE, nullptr);
        NTSTATUS status = irp->IoStatus.Status;
        // The 4 from the lower layer becomes 1004 in the originator's status block, which shows
        // this layer completed the IRP last.
        irp->IoStatus.Information += 1000; // the upper driver's own answer
        // The routine took the IRP back, so completing it again from here resumes completion
        // upward from this level.
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        // The status is returned synchronously, never STATUS_PENDING, so the originator sees no
        // pending even when the lower device pended.
        return status;
    }
    }
    return STATUS_INTERNAL_ERROR;
}

// A driver object of the test's own, every major function going to Dispatch.
struct TestDriverObject {
    DRIVER_OBJECT object = {};
    DRIVER_EXTENSION extension = {};
    std::u16string name = u"\\Driver\\iotest";
    // The object and its extension point at each other. DriverName points into name, so a copy of
    // this struct would still point at the original's string.
    TestDriverObject() {
        object.Type = IO_TYPE_DRIVER;
        object.DriverExtension = &extension;
        extension.DriverObject = &object;
        object.DriverName.Buffer = name.data();
        object.DriverName.Length = object.DriverName.MaximumLength =
            static_cast<USHORT>(name.size() * sizeof(WCHAR));
        for (auto& f : object.MajorFunction)
            f = Dispatch;
    }
};

struct IoFixture : testing::Test {
    testsupport::TestMachine machine;
    TestDriverObject driver;

    // The extension is sized for a Layer, which is built there with placement new. Attaching
    // returns the device that was on top of the stack, and that device becomes lower. Clearing
    // DO_DEVICE_INITIALIZING finishes setup the way a driver does at the end of AddDevice.
    Layer* NewDevice(Mode mode, Layer* below = nullptr) {
        PDEVICE_OBJECT device;
        EXPECT_EQ(IoCreateDevice(&driver.object, sizeof(Layer), nullptr, FILE_DEVICE_UNKNOWN, 0,
                                 FALSE, &device),
                  STATUS_SUCCESS);
        auto* layer = new (device->DeviceExtension) Layer;
        layer->mode = mode;
        layer->self = device;
        KeInitializeTimer(&layer->timer);
        KeInitializeDpc(&layer->dpc, CompleteFromDpc, layer);
        if (below != nullptr)
            layer->lower = IoAttachDeviceToDeviceStack(device, below->self);
        device->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
        return layer;
    }
};

using Io = IoFixture;
using IoDeathTest = IoFixture;

// Buffered, so input and output share one system buffer that the I/O manager fills and copies
// back.
constexpr ULONG kBufferedCode =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);

struct Originator {
    bool sawPending = false;
    // The device starts at a non-null sentinel so the test can tell that the routine stored null.
    PDEVICE_OBJECT device = reinterpret_cast<PDEVICE_OBJECT>(1);
    int calls = 0;
};

NTSTATUS OriginatorRoutine(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    auto* o = static_cast<Originator*>(context);
    ++o->calls;
    o->sawPending = irp->PendingReturned;
    o->device = device;
    return STATUS_SUCCESS; // the I/O manager ends the IRP
}

// With Skip the upper layer sets no routine, and a lower pending passes straight through to the
// caller. With Continue the upper routine runs and sees PendingReturned only when the lower device
// pended. SyncForward always answers synchronously, so the originator never sees pending and gets
// Information 1004.
TEST_F(Io, CompletionRunsUpTheStackAndReportsPendingWhereItWasReturned) {
    struct Case {
        Mode upper, lower;
        bool originatorSeesPending;
        ULONG_PTR information;
        bool upperRoutineRuns;
        bool upperRoutineSeesPending;
    };
    const Case cases[] = {
        {Mode::Skip, Mode::Complete, false, 4, false, false},
        {Mode::Skip, Mode::Pend, true, 4, false, false},
        {Mode::Continue, Mode::Complete, false, 4, true, false},
        {Mode::Continue, Mode::Pend, true, 4, true, true},
        // The upper driver waits for the lower one and completes the IRP itself, synchronously.
        {Mode::SyncForward, Mode::Complete, false, 1004, true, false},
        {Mode::SyncForward, Mode::Pend, false, 1004, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "upper " << int(c.upper) << " lower " << int(c.lower));
        Layer* lower = NewDevice(c.lower);
        lower->information = 4;
        Layer* upper = NewDevice(c.upper, lower);
        // Attaching one device raises the upper device's StackSize to 2.
        EXPECT_EQ(upper->self->StackSize, 2);

        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb = {};
        UCHAR out[8] = {};
        PIRP irp = IoBuildDeviceIoControlRequest(kBufferedCode, upper->self, nullptr, 0, out,
                                                 sizeof(out), FALSE, &event, &iosb);
        ASSERT_NE(irp, nullptr);
        Originator originator;
        // This routine is set before the first call, so it sits in the top device's location and
        // runs last, with no device of its own.
        IoSetCompletionRoutine(irp, OriginatorRoutine, &originator, TRUE, TRUE, TRUE);
        NTSTATUS returned = IoCallDriver(upper->self, irp);
        EXPECT_EQ(returned, c.originatorSeesPending ? STATUS_PENDING : STATUS_SUCCESS);
        // The wait covers the Pend cases, where the DPC completes the IRP 1 ms later.
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);

        EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, c.information);
        EXPECT_EQ(originator.calls, 1);
        EXPECT_EQ(originator.sawPending, c.originatorSeesPending);
        EXPECT_EQ(originator.device, nullptr); // the originator has no stack location of its own
        EXPECT_EQ(upper->routineCalls, c.upperRoutineRuns ? 1 : 0);
        if (c.upperRoutineRuns) {
            EXPECT_EQ(upper->routineSawPending, c.upperRoutineSeesPending);
            EXPECT_EQ(upper->routineDevice, upper->self);
        }
        // Detaching before deleting leaves nothing attached to either device, and each case builds
        // a new pair.
        IoDetachDevice(lower->self);
        IoDeleteDevice(upper->self);
        IoDeleteDevice(lower->self);
    }
    // Every built IRP was freed by the I/O manager once completion ended.
    EXPECT_EQ(km::Kernel::Get().Outstanding(km::Resource::Irp), 0u);
}

// A routine asked only for success is skipped on failure and the other way round. The caller's
// event is set in every case.
TEST_F(Io, CompletionRoutinesRunOnlyForTheOutcomesTheyAskFor) {
    struct Case {
        NTSTATUS status;
        BOOLEAN onSuccess, onError;
        int expectedCalls;
    };
    const Case cases[] = {
        {STATUS_SUCCESS, TRUE, FALSE, 1},
        {STATUS_SUCCESS, FALSE, TRUE, 0},
        {STATUS_UNSUCCESSFUL, FALSE, TRUE, 1},
        {STATUS_UNSUCCESSFUL, TRUE, FALSE, 0},
    };
    Layer* lower = NewDevice(Mode::Complete);
    for (const Case& c : cases) {
        lower->status = c.status;
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb = {};
        PIRP irp = IoBuildDeviceIoControlRequest(kBufferedCode, lower->self, nullptr, 0, nullptr, 0,
                                                 FALSE, &event, &iosb);
        Originator originator;
        IoSetCompletionRoutine(irp, OriginatorRoutine, &originator, c.onSuccess, c.onError, FALSE);
        IoCallDriver(lower->self, irp);
        EXPECT_EQ(KeReadStateEvent(&event), 1);
        EXPECT_EQ(iosb.Status, c.status);
        EXPECT_EQ(originator.calls, c.expectedCalls);
    }
    IoDeleteDevice(lower->self);
}

// On success or a warning the I/O manager copies the smaller of Information and the output length
// back; on an error it copies nothing. Information 64 against an 8-byte output buffer copies 8,
// and bytes 8 to 11 keep 0xEE.
TEST_F(Io, BufferedDeviceControlCopiesTheAnsweredBytesBack) {
    struct Case {
        const char* what;
        NTSTATUS status;
        ULONG_PTR information;
        size_t copied;
    };
    const Case cases[] = {
        {"success copies Information bytes", STATUS_SUCCESS, 4, 4},
        {"success with nothing returned", STATUS_SUCCESS, 0, 0},
        {"a warning still copies", STATUS_BUFFER_OVERFLOW, 6, 6},
        {"an error copies nothing", STATUS_INVALID_PARAMETER, 4, 0},
        {"never more than the output buffer", STATUS_SUCCESS, 64, 8},
    };
    Layer* lower = NewDevice(Mode::Complete);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lower->status = c.status;
        lower->information = c.information;
        const UCHAR in[3] = {1, 2, 3};
        UCHAR out[12];
        // Only 8 of the 12 bytes are declared as output, so any write past the declared length
        // would show in the last four.
        memset(out, 0xEE, sizeof(out));
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb = {};
        PIRP irp = IoBuildDeviceIoControlRequest(kBufferedCode, lower->self, const_cast<UCHAR*>(in),
                                                 sizeof(in), out, 8, FALSE, &event, &iosb);
        // In Complete mode the dispatch routine returns the completion status directly.
        EXPECT_EQ(IoCallDriver(lower->self, irp), c.status);
        EXPECT_EQ(KeReadStateEvent(&event), 1);
        EXPECT_EQ(iosb.Status, c.status);
        EXPECT_EQ(iosb.Information, c.information);
        EXPECT_EQ(lower->major, IRP_MJ_DEVICE_CONTROL);
        EXPECT_EQ(lower->inputLength, 3u);
        EXPECT_EQ(lower->outputLength, 8u);
        EXPECT_EQ(memcmp(lower->input, in, sizeof(in)), 0);
        for (size_t i = 0; i < sizeof(out); ++i)
            EXPECT_EQ(out[i], i < c.copied ? 0xA5 : 0xEE) << "byte " << i;
    }
    IoDeleteDevice(lower->self);
}

TEST_F(Io, InternalRequestKeepsItsCodeBesideTheFirstArgument) {
    // The URB pattern: no buffers, the request block in Argument1 of the next stack location.
    Layer* lower = NewDevice(Mode::Complete);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb = {};
    int urb = 0;
    // TRUE for the internal flag makes the request IRP_MJ_INTERNAL_DEVICE_CONTROL.
    PIRP irp = IoBuildDeviceIoControlRequest(0x220003, lower->self, nullptr, 0, nullptr, 0, TRUE,
                                             &event, &iosb);
    // The next location is the one the lower device sees as current once IoCallDriver advances the
    // IRP.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &urb;
    IoCallDriver(lower->self, irp);
    EXPECT_EQ(lower->major, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    EXPECT_EQ(lower->code, 0x220003u);
    EXPECT_EQ(lower->argument1, &urb);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    IoDeleteDevice(lower->self);
}

// Each attached device adds one stack location. A reference taken from the bottom of the stack
// answers with its top and must be dropped.
TEST_F(Io, StacksGrowOneLocationPerDeviceAndAnswerTheirTop) {
    Layer* bottom = NewDevice(Mode::Complete);
    Layer* middle = NewDevice(Mode::Skip, bottom);
    Layer* top = NewDevice(Mode::Skip, middle);
    EXPECT_EQ(middle->lower, bottom->self);
    EXPECT_EQ(top->lower, middle->self);
    EXPECT_EQ(top->self->StackSize, 3);
    PDEVICE_OBJECT referenced = IoGetAttachedDeviceReference(bottom->self);
    EXPECT_EQ(referenced, top->self);
    ObDereferenceObject(referenced);

    // Attaching to a stack attaches to its top.
    Layer* extra = NewDevice(Mode::Skip);
    // Attaching to the bottom device lands on the stack's top and returns it.
    EXPECT_EQ(IoAttachDeviceToDeviceStack(extra->self, bottom->self), top->self);
    // IoDetachDevice removes the device attached to the one named, here extra, so top is the
    // stack's top again.
    IoDetachDevice(top->self);
    EXPECT_EQ(IoGetAttachedDevice(bottom->self), top->self);
    // Devices are removed top down, each detached from the device below it first. Extra has no
    // lower recorded, since its attachment is already undone.
    for (Layer* l : {extra, top, middle, bottom}) {
        if (l->lower != nullptr)
            IoDetachDevice(l->lower);
        IoDeleteDevice(l->self);
    }
}

// The take-back routine stops completion, so the IRP survives each round, and IoReuseIrp resets it
// for the next one.
TEST_F(Io, AllocatedIrpIsReusedAfterItsRoutineTakesItBack) {
    Layer* lower = NewDevice(Mode::Pend);
    lower->information = 2;
    PIRP irp = IoAllocateIrp(lower->self->StackSize, FALSE);
    for (int round = 0; round < 2; ++round) {
        SyncContext sync{lower, {}};
        KeInitializeEvent(&sync.done, NotificationEvent, FALSE);
        PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
        sp->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        IoSetCompletionRoutine(irp, TakeBackRoutine, &sync, TRUE, TRUE, TRUE);
        // Pend completes from the DPC 1 ms later, so the routine always sees PendingReturned.
        EXPECT_EQ(IoCallDriver(lower->self, irp), STATUS_PENDING);
        KeWaitForSingleObject(&sync.done, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(irp->IoStatus.Information, 2u);
        EXPECT_TRUE(sync.layer->routineSawPending);
        IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
        EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
        // After reuse, CurrentLocation is StackCount + 1 as in a new IRP, so the next location is
        // again the first.
        EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);
    }
    // The routine kept the IRP from the I/O manager, so the test frees it itself.
    IoFreeIrp(irp);
    IoDeleteDevice(lower->self);
    EXPECT_EQ(km::Kernel::Get().Outstanding(km::Resource::Irp), 0u);
}

struct WorkSeen {
    KEVENT done;
    // The level starts at HIGH_LEVEL so that a routine which never ran cannot pass as passive.
    KIRQL irql = HIGH_LEVEL;
    sim::SimThread* thread = nullptr;
    CSHORT deviceType = 0;
    PIO_WORKITEM item = nullptr;
};

void WorkRoutine(PDEVICE_OBJECT device, PVOID context) {
    auto* seen = static_cast<WorkSeen*>(context);
    seen->irql = KeGetCurrentIrql();
    seen->thread = sim::Scheduler::Current();
    seen->deviceType = device->Type;
    // The routine frees its own item; CheckUnload later confirms that nothing remains.
    IoFreeWorkItem(seen->item);
    KeSetEvent(&seen->done, IO_NO_INCREMENT, FALSE);
}

TEST_F(Io, WorkItemRunsAtPassiveOnTheWorkQueueAndKeepsItsDevice) {
    Layer* layer = NewDevice(Mode::Complete);
    WorkSeen seen;
    KeInitializeEvent(&seen.done, NotificationEvent, FALSE);
    seen.item = IoAllocateWorkItem(layer->self);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old); // queued from a DPC, as drivers do
    IoQueueWorkItem(seen.item, WorkRoutine, DelayedWorkQueue, &seen);
    KeLowerIrql(old);
    IoDeleteDevice(layer->self); // the queued item still holds the device
    KeWaitForSingleObject(&seen.done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(seen.irql, PASSIVE_LEVEL);
    // The item runs on a work-queue thread, not on the test's thread.
    EXPECT_NE(seen.thread, sim::Scheduler::Current());
    EXPECT_EQ(seen.deviceType, IO_TYPE_DEVICE);
    km::Kernel::Get().CheckUnload("iotest"); // nothing left behind
}

// EXPECT_DEATH runs each case in a child process and matches the rule name against the message it
// dies with.
TEST_F(IoDeathTest, VerifierCatchesIrpMisuse) {
    struct Case {
        const char* rule;
        void (*provoke)(IoFixture&);
    };
    const Case cases[] = {
        {"IRP_COMPLETED_TWICE",
         [](IoFixture& f) {
             Layer* l = f.NewDevice(Mode::CompleteTwice);
             IO_STATUS_BLOCK iosb;
             IoCallDriver(l->self,
                          IoBuildDeviceIoControlRequest(kBufferedCode, l->self, nullptr, 0, nullptr,
                                                        0, FALSE, nullptr, &iosb));
         }},
        {"IRP_COMPLETED_WITH_STATUS_PENDING",
         [](IoFixture& f) {
             Layer* l = f.NewDevice(Mode::CompletePending);
             IO_STATUS_BLOCK iosb;
             IoCallDriver(l->self,
                          IoBuildDeviceIoControlRequest(kBufferedCode, l->self, nullptr, 0, nullptr,
                                                        0, FALSE, nullptr, &iosb));
         }},
        {"IRP_PENDING_AT_REMOVAL",
         [](IoFixture& f) {
             Layer* lower = f.NewDevice(Mode::Hold);
             Layer* upper = f.NewDevice(Mode::Skip, lower);
             IO_STATUS_BLOCK iosb;
             IoCallDriver(upper->self,
                          IoBuildDeviceIoControlRequest(kBufferedCode, upper->self, nullptr, 0,
                                                        nullptr, 0, FALSE, nullptr, &iosb));
             IoDetachDevice(lower->self);
             IoDeleteDevice(upper->self); // the lower device holds the IRP the upper one passed on
         }},
        {"IRP_LEAK",
         [](IoFixture&) {
             // This IRP is allocated and never freed, so the unload check finds it.
             IoAllocateIrp(1, FALSE);
             km::Kernel::Get().CheckUnload("iotest");
         }},
        {"WORK_ITEM_LEAK_AT_UNLOAD",
         [](IoFixture& f) {
             // This work item is allocated and never queued or freed.
             IoAllocateWorkItem(f.NewDevice(Mode::Complete)->self);
             km::Kernel::Get().CheckUnload("iotest");
         }},
    };
    for (const Case& c : cases)
        EXPECT_DEATH(c.provoke(*this), c.rule);
}

} // namespace
