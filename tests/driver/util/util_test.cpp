// Kernel utilities: exact registry reads, the performance values, the usage gate, the system
// thread wrapper and the bounded copy.
#include "util/performancevalues.h"
#include "util/registrykey.h"
#include "util/safecopy.h"
#include "util/systemthread.h"
#include "util/usagegate.h"

#include "kernel.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// Key the registry tests write into; OpenTestKey creates it when absent and opens it otherwise.
constexpr char16_t kTestKey[] = u"\\Registry\\Machine\\SOFTWARE\\VlorTest";
// Key the performance-value reader looks in; the tests delete and recreate it to control what the
// reader finds.
constexpr char16_t kPerformanceKey[] = u"\\Registry\\Machine\\SOFTWARE\\VELMAR\\Orvik ASIO Performance";

// gtest builds a new fixture for each test, so every test starts with a fresh simulated machine:
// its registry, its clock at zero and its pool counts.
struct UtilFixture : testing::Test {
    sim::Machine machine;
    sim::ThreadGuard guard{machine.Clock(), "test"};

    void OpenTestKey(CRegistryKey* key) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, kTestKey);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        ASSERT_EQ(ZwCreateKey(key->HandleAddress(), KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, nullptr),
                  STATUS_SUCCESS);
    }
};

using RegistryRead = UtilFixture;
using PerformanceValues = UtilFixture;
using UsageGate = UtilFixture;
using SystemThread = UtilFixture;

// ReadRegistryValueExact succeeds only for a REG_DWORD of exactly 4 bytes. A 4-byte REG_BINARY, an
// 8-byte REG_QWORD and a string all give STATUS_NO_MATCH, and a missing name gives
// STATUS_OBJECT_NAME_NOT_FOUND. On every failure the output keeps its 0xDEAD sentinel, and names
// match without regard to case.
TEST_F(RegistryRead, DemandsTheExactTypeAndSize) {
    CRegistryKey key;
    OpenTestKey(&key);
    ULONG dword = 7;
    ULONGLONG qword = 9;
    ASSERT_EQ(WriteRegistryValue(&key, TEXT("Dword"), REG_DWORD, &dword, 4), STATUS_SUCCESS);
    ASSERT_EQ(WriteRegistryValue(&key, TEXT("Binary4"), REG_BINARY, &dword, 4), STATUS_SUCCESS);
    ASSERT_EQ(WriteRegistryValue(&key, TEXT("Qword"), REG_QWORD, &qword, 8), STATUS_SUCCESS);
    // 12 bytes are the five characters of "44100" plus the terminating zero, two bytes each.
    ASSERT_EQ(WriteRegistryValue(&key, TEXT("Text"), REG_SZ, u"44100", 12), STATUS_SUCCESS);
    struct Case {
        const char16_t* name;
        NTSTATUS expected;
        ULONG value;
    };
    for (Case c : {Case{u"Dword", STATUS_SUCCESS, 7}, Case{u"dword", STATUS_SUCCESS, 7},
                   Case{u"Binary4", STATUS_NO_MATCH, 0xDEAD}, Case{u"Qword", STATUS_NO_MATCH, 0xDEAD},
                   Case{u"Text", STATUS_NO_MATCH, 0xDEAD}, Case{u"Absent", STATUS_OBJECT_NAME_NOT_FOUND, 0xDEAD}}) {
        ULONG out = 0xDEAD;
        EXPECT_EQ(ReadRegistryValueExact(&key, c.name, REG_DWORD, &out, 4), c.expected);
        EXPECT_EQ(out, c.value);
    }
}

TEST_F(RegistryRead, QueryFillsAFullInformationRecord) {
    CRegistryKey key;
    OpenTestKey(&key);
    ULONG dword = 48000;
    WriteRegistryValue(&key, TEXT("SampleRate"), REG_DWORD, &dword, 4);
    // The buffer receives a whole KEY_VALUE_FULL_INFORMATION record, and the data sits at
    // DataOffset from the block's start.
    PoolBuffer buffer;
    ASSERT_EQ(QueryRegistryValue(&key, TEXT("SampleRate"), &buffer), STATUS_SUCCESS);
    auto* info = static_cast<PKEY_VALUE_FULL_INFORMATION>(buffer.block);
    EXPECT_EQ(info->Type, static_cast<ULONG>(REG_DWORD));
    EXPECT_EQ(info->DataLength, 4u);
    EXPECT_EQ(*reinterpret_cast<ULONG*>(static_cast<PUCHAR>(buffer.block) + info->DataOffset), 48000u);
    // Resizing to zero frees the block and clears the pointer.
    buffer.Resize(0);
    EXPECT_EQ(buffer.block, nullptr);
    EXPECT_EQ(km::Kernel::Get().PoolBlocks(), 0u);
}

// A case sets the two values the reader looks for (param1 and param2 for playback, param3 and
// param4 for capture), the defaults passed in, and the expected result and outputs.
struct PerformanceCase {
    const char* what;
    bool capture;
    std::optional<ULONG> first, second; // absent when nullopt
    bool keyExists;
    ULONG msDefault, countDefault;
    LONG result;
    ULONG ms, count; // expected outputs (0xFFFF: untouched)
};

// In-range values pass through with result 0. Out-of-range ones are replaced, and the result says
// so: playback 0 and 12 come back as 2 and 8 with 0x12, and capture count 40 comes back as 16 with
// 0x10. With no key the defaults come back with result 1. A count default of 0 or a capture ms
// default of 2 gives -2 and leaves both outputs untouched.
TEST_F(PerformanceValues, ClampAndDefaults) {
    const PerformanceCase cases[] = {
        {"playback 0 and 12", false, 0u, 12u, true, 2, 4, 0x12, 2, 8},
        {"capture 4 and 0", true, 4u, 0u, true, 1, 8, 0x0C, 1, 8},
        {"playback in range", false, 3u, 5u, true, 2, 4, 0, 3, 5},
        {"playback absent values", false, std::nullopt, std::nullopt, true, 2, 4, 0, 2, 4},
        {"capture count cut to 16", true, 1u, 40u, true, 1, 8, 0x10, 1, 16},
        {"no key", false, std::nullopt, std::nullopt, false, 2, 4, 1, 2, 4},
        {"count default 0", false, 3u, 3u, true, 2, 0, -2, 0xFFFF, 0xFFFF},
        {"capture ms default above 1", true, 1u, 1u, true, 2, 8, -2, 0xFFFF, 0xFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto& store = machine.Registry();
        // Deleting first makes each row start from no key, so an earlier row's values cannot carry
        // over.
        store.DeleteKey(kPerformanceKey);
        if (c.keyExists) {
            store.CreateKey(kPerformanceKey);
            const char16_t* names[2] = {c.capture ? u"param3" : u"param1", c.capture ? u"param4" : u"param2"};
            const std::optional<ULONG>* values[2] = {&c.first, &c.second};
            // Only the values present in the row are written, so absent ones make the reader fall
            // back on its defaults.
            for (int i = 0; i < 2; ++i)
                if (*values[i])
                    store.SetDword(kPerformanceKey, names[i], **values[i]);
        }
        // 0xFFFF marks an output the reader did not write.
        ULONG ms = 0xFFFF, count = 0xFFFF;
        EXPECT_EQ(ReadAsioPerformanceValues(c.capture, &ms, &count, c.msDefault, c.countDefault), c.result);
        EXPECT_EQ(ms, c.ms);
        EXPECT_EQ(count, c.count);
    }
    ULONG ms;
    // A null output pointer is refused with -1.
    EXPECT_EQ(ReadAsioPerformanceValues(FALSE, &ms, nullptr, 2, 4), -1);
}

// A string where a DWORD is expected makes the reader act as if there were no key: result 1 and
// both defaults.
TEST_F(PerformanceValues, AValueOfAnotherTypeCountsAsAnUnreadableKey) {
    machine.Registry().CreateKey(kPerformanceKey);
    machine.Registry().SetString(kPerformanceKey, u"param1", u"3");
    ULONG ms = 0, count = 0;
    EXPECT_EQ(ReadAsioPerformanceValues(FALSE, &ms, &count, 2, 4), 1);
    EXPECT_EQ(ms, 2u);
    EXPECT_EQ(count, 4u);
}

TEST_F(UsageGate, RefusesWhenClosedAndCloseWaitsForTheLastUser) {
    CUsageGate gate;
    // Initialize(0) leaves the gate closed, so Enter fails until Reopen.
    gate.Initialize(0);
    EXPECT_FALSE(gate.Enter());
    gate.Reopen();
    ASSERT_TRUE(gate.Enter());
    struct Ctx {
        CUsageGate* gate;
        sim::VirtualTime leftAt;
    } ctx{&gate, -1};
    HANDLE h;
    // The worker holds the test's entry for 25 ms of simulated time and then leaves, so
    // CloseAndWait must block until that Leave.
    PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                         [](PVOID p) {
                             auto* c = static_cast<Ctx*>(p);
                             LARGE_INTEGER t;
                             t.QuadPart = -sim::Milliseconds(25);
                             KeDelayExecutionThread(KernelMode, FALSE, &t);
                             c->leftAt = sim::Machine::Current().Clock().Now();
                             c->gate->Leave();
                         },
                         &ctx);
    ZwClose(h);
    gate.CloseAndWait();
    // The leave time equals the clock when CloseAndWait returned, so it returned right at the last
    // Leave.
    EXPECT_EQ(ctx.leftAt, sim::Milliseconds(25));
    EXPECT_EQ(machine.Clock().Now(), sim::Milliseconds(25));
    // After CloseAndWait the gate stays closed to new users.
    EXPECT_FALSE(gate.Enter());
    gate.CloseAndWait(); // no user: returns at once
    EXPECT_EQ(machine.Clock().Now(), sim::Milliseconds(25));
    LARGE_INTEGER settle;
    settle.QuadPart = -1;
    KeDelayExecutionThread(KernelMode, FALSE, &settle);
}

// The body blocks on release before counting a run, so the test decides how long the thread stays
// running.
class CountingBody : public ISystemThreadBody {
public:
    KEVENT release;
    LONG runs = 0;
    void RunThread() override {
        KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
        InterlockedIncrement(&runs);
    }
};

TEST_F(SystemThread, StartStopAndBusy) {
    CountingBody body;
    KeInitializeEvent(&body.release, NotificationEvent, FALSE);
    CSystemThread thread;
    // Start refuses a null body, and refuses a second start with STATUS_DEVICE_BUSY while a thread
    // runs.
    EXPECT_EQ(thread.Start(nullptr), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(thread.Start(&body), STATUS_SUCCESS);
    EXPECT_TRUE(thread.IsRunning());
    EXPECT_EQ(thread.Start(&body), STATUS_DEVICE_BUSY);
    // Release comes first so that RunThread can return; Stop then waits for it, as the single run
    // and IsRunning false show.
    KeSetEvent(&body.release, 0, FALSE);
    thread.Stop();
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(body.runs, 1);
    thread.Stop(); // idle: nothing happens
    // CheckUnload passes only if the thread wrapper left nothing outstanding.
    km::Kernel::Get().CheckUnload("util test");
}

// SafeCopy copies nothing when the source is longer than the destination, and it traces the
// refusal. An exact fit copies all 16 bytes. Overlapping ranges copy as if through a temporary, so
// 1 to 6 land in positions 2 to 7.
TEST(SafeCopyTest, CopiesOnlyWhatFits) {
    sim::Machine machine;
    sim::ThreadGuard guard(machine.Clock(), "test");
    UCHAR destination[16];
    UCHAR source[24];
    memset(destination, 0x11, sizeof destination);
    memset(source, 0x22, sizeof source);
    SafeCopy(destination, sizeof destination, source, sizeof source);
    EXPECT_EQ(destination[0], 0x11);
    EXPECT_TRUE(machine.Trace().Contains("do not fit"));
    SafeCopy(destination, sizeof destination, source, 16);
    EXPECT_EQ(destination[15], 0x22);
    UCHAR overlap[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    SafeCopy(overlap + 2, 6, overlap, 6);
    EXPECT_EQ(overlap[2], 1);
    EXPECT_EQ(overlap[7], 6);
}

} // namespace
