// The kernel registry routines: key handles and access, value queries and their buffer sizes,
// and RtlQueryRegistryValues over the machine's registry.
#include <wdm.h>

#include "kernel.h"
#include "registry_internal.h"
#include "sim/machine/machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Root of the service keys; every test builds its keys below it through Store().
const std::u16string kServices = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";
const std::u16string kParams = kServices + u"\\vloraudio\\Parameters";

// A counted string over its own storage; not copyable, so the buffer pointer stays valid.
class UStr {
  public:
    // Length counts bytes without a terminating NUL, e.g. "Gain" gives 8, and MaximumLength equals
    // it, leaving no spare room.
    explicit UStr(std::u16string_view s) : text_(s) {
        u_.Length = static_cast<USHORT>(text_.size() * sizeof(WCHAR));
        u_.MaximumLength = u_.Length;
        u_.Buffer = text_.data();
    }
    // Copies are deleted because u_.Buffer points into text_; a copy would keep pointing at the
    // original's storage.
    UStr(const UStr&) = delete;
    UStr& operator=(const UStr&) = delete;
    PUNICODE_STRING get() { return &u_; }

  private:
    std::u16string text_;
    UNICODE_STRING u_;
};

class RegistryTest : public testing::Test {
  protected:
    // Closes every handle still on the tracked list, so tests may leave handles open.
    void TearDown() override {
        for (HANDLE h : open_)
            ZwClose(h);
    }
    // Reaches the machine's registry directly, without handles or access checks, to set up keys
    // and to check results.
    sim::RegistryStore& Store() { return machine_.Registry(); }

    // Names are case-insensitive kernel handles; with a root the path is taken relative to that
    // key.
    NTSTATUS Open(std::u16string_view path, ACCESS_MASK access, HANDLE* h, HANDLE root = nullptr) {
        UStr name(path);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, name.get(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root,
                                   nullptr);
        NTSTATUS status = ZwOpenKey(h, access, &oa);
        Track(status, *h);
        return status;
    }
    // Creates non-volatile keys and reports through disposition whether the key was new or already
    // there.
    NTSTATUS Create(std::u16string_view path, ACCESS_MASK access, HANDLE* h, ULONG* disposition,
                    HANDLE root = nullptr) {
        UStr name(path);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, name.get(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root,
                                   nullptr);
        NTSTATUS status =
            ZwCreateKey(h, access, &oa, 0, nullptr, REG_OPTION_NON_VOLATILE, disposition);
        Track(status, *h);
        return status;
    }
    // Uses EXPECT, not ASSERT, so a failed open is reported and the test carries on with a null
    // handle.
    HANDLE OpenOrDie(std::u16string_view path, ACCESS_MASK access) {
        HANDLE h = nullptr;
        EXPECT_EQ(Open(path, access, &h), STATUS_SUCCESS);
        return h;
    }
    // Drops the handle from the list first so TearDown does not close it a second time.
    void Close(HANDLE h) {
        std::erase(open_, h);
        EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    }
    // Fills the buffer with 0xCC first, so any byte the call did not write can be recognised; a
    // length of 0 passes a null buffer.
    NTSTATUS Query(HANDLE h, std::u16string_view name, KEY_VALUE_INFORMATION_CLASS cls,
                   std::vector<UCHAR>* out, ULONG length, ULONG* result) {
        UStr n(name);
        out->assign(length, 0xCC);
        return ZwQueryValueKey(h, n.get(), cls, length == 0 ? nullptr : out->data(), length,
                               result);
    }
    NTSTATUS Set(HANDLE h, std::u16string_view name, ULONG type, const void* data, ULONG size) {
        UStr n(name);
        // ZwSetValueKey takes a non-const pointer though it only reads the data.
        return ZwSetValueKey(h, n.get(), 0, type, const_cast<void*>(data), size);
    }

    // Declared before guard_ because members initialise in declaration order and guard_ needs the
    // machine's clock.
    sim::Machine machine_;
    sim::ThreadGuard guard_{machine_.Clock(), "test"};

  private:
    // Remembers each handle a successful call returned; a failed open or create must leave the
    // handle null.
    void Track(NTSTATUS status, HANDLE h) {
        if (NT_SUCCESS(status))
            open_.push_back(h);
        else
            EXPECT_EQ(h, nullptr);
    }
    std::vector<HANDLE> open_;
};

// Copies the bytes out because the offsets inside the byte vector need not be aligned for a ULONG.
ULONG ReadUlong(const std::vector<UCHAR>& b, size_t offset) {
    ULONG v = 0;
    std::memcpy(&v, b.data() + offset, sizeof(v));
    return v;
}

// ---- opening and creating keys ----

TEST_F(RegistryTest, OpenKeyFindsKeysCaseInsensitively) {
    // Creating Parameters also creates the service key above it, which the mixed-case path below
    // relies on.
    ASSERT_TRUE(Store().CreateKey(kParams));
    struct Case {
        std::u16string path;
        NTSTATUS expected;
    } cases[] = {
        {kParams, STATUS_SUCCESS},
        {u"\\REGISTRY\\MACHINE\\system\\currentcontrolset\\SERVICES\\VlorAudio", STATUS_SUCCESS},
        {kParams + u"\\Absent", STATUS_OBJECT_NAME_NOT_FOUND},
        {kServices + u"\\Absent\\Parameters", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"Registry\\Machine", STATUS_OBJECT_NAME_INVALID}, // relative with no root key
        {u"\\Registry\\\\Machine", STATUS_OBJECT_NAME_INVALID},
    };
    for (const auto& c : cases) {
        HANDLE h = nullptr;
        EXPECT_EQ(Open(c.path, KEY_READ, &h), c.expected)
            << std::string(c.path.begin(), c.path.end());
    }
    // Null handle and attribute pointers are refused before any lookup.
    EXPECT_EQ(ZwOpenKey(nullptr, KEY_READ, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(RegistryTest, CreateKeyMakesOnlyTheLastComponent) {
    ASSERT_TRUE(Store().CreateKey(kServices));
    HANDLE h = nullptr;
    ULONG disposition = 0;
    // ZwCreateKey makes only the final component, so with the service key missing it fails and
    // creates nothing.
    EXPECT_EQ(Create(kParams, KEY_ALL_ACCESS, &h, &disposition), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_FALSE(Store().KeyExists(kServices + u"\\vloraudio"));

    ASSERT_EQ(Create(kServices + u"\\vloraudio", KEY_ALL_ACCESS, &h, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));
    // A differently cased name opens the existing key and keeps its original spelling, as the
    // subkey list shows.
    ASSERT_EQ(Create(kServices + u"\\VLORAUDIO", KEY_READ, &h, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_OPENED_EXISTING_KEY));
    EXPECT_EQ(Store().Subkeys(kServices), (std::vector<std::u16string>{u"vloraudio"}));
}

TEST_F(RegistryTest, RelativeOpensUseTheRootKey) {
    ASSERT_TRUE(Store().SetDword(kParams, u"Gain", 3));
    // A handle opened with no access rights still serves as a root for relative opens.
    HANDLE service = OpenOrDie(kServices + u"\\vloraudio", 0); // no rights needed to descend

    HANDLE params = nullptr;
    // The lowercase name finds Parameters because lookups ignore case.
    ASSERT_EQ(Open(u"parameters", KEY_QUERY_VALUE, &params, service), STATUS_SUCCESS);
    std::vector<UCHAR> out;
    ULONG result = 0;
    EXPECT_EQ(Query(params, u"Gain", KeyValuePartialInformation, &out, 64, &result),
              STATUS_SUCCESS);

    HANDLE again = nullptr;
    // An empty relative name opens the root key itself.
    EXPECT_EQ(Open(u"", KEY_READ, &again, params), STATUS_SUCCESS); // the root key itself
    // A relative name may not start with a separator.
    EXPECT_EQ(Open(u"\\Parameters", KEY_READ, &again, service), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(Open(u"Absent", KEY_READ, &again, service), STATUS_OBJECT_NAME_NOT_FOUND);

    HANDLE created = nullptr;
    ULONG disposition = 0;
    EXPECT_EQ(Create(u"Extra", KEY_WRITE, &created, &disposition, service), STATUS_SUCCESS);
    EXPECT_TRUE(Store().KeyExists(kServices + u"\\vloraudio\\Extra"));

    Close(service);
    // Once the root handle is closed, opening relative to it fails with an invalid handle.
    EXPECT_EQ(Open(u"Parameters", KEY_READ, &again, service), STATUS_INVALID_HANDLE);
}

TEST_F(RegistryTest, DeletedKeyAnswersKeyDeletedUntilClosed) {
    ASSERT_TRUE(Store().SetDword(kParams + u"\\Sub", u"x", 1));
    HANDLE params = OpenOrDie(kParams, KEY_ALL_ACCESS);
    // A key that still has a subkey cannot be deleted.
    EXPECT_EQ(ZwDeleteKey(params), STATUS_CANNOT_DELETE);

    HANDLE sub = OpenOrDie(kParams + u"\\Sub", KEY_ALL_ACCESS);
    ASSERT_EQ(ZwDeleteKey(sub), STATUS_SUCCESS);
    EXPECT_FALSE(Store().KeyExists(kParams + u"\\Sub"));
    ULONG one = 1, result = 0;
    std::vector<UCHAR> out;
    // After deletion the handle stays valid but every operation on it answers STATUS_KEY_DELETED.
    EXPECT_EQ(Set(sub, u"x", REG_DWORD, &one, 4), STATUS_KEY_DELETED);
    EXPECT_EQ(Query(sub, u"x", KeyValuePartialInformation, &out, 64, &result), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwDeleteKey(sub), STATUS_KEY_DELETED);
    Close(sub);
    // With Sub gone, Parameters has no subkeys left and can be deleted.
    EXPECT_EQ(ZwDeleteKey(params), STATUS_SUCCESS);
}

TEST_F(RegistryTest, HandlesRefuseWhatTheyWereNotOpenedFor) {
    // The four operations, each needing different rights of the handle.
    enum Op { QueryOp, SetOp, DeleteValueOp, DeleteKeyOp };
    struct Case {
        const char* what;
        ACCESS_MASK access;
        Op op;
        NTSTATUS expected;
    } cases[] = {
        {"read handle, query", KEY_READ, QueryOp, STATUS_SUCCESS},
        {"read handle, set", KEY_READ, SetOp, STATUS_ACCESS_DENIED},
        {"read handle, delete value", KEY_READ, DeleteValueOp, STATUS_ACCESS_DENIED},
        {"write handle, query", KEY_WRITE, QueryOp, STATUS_ACCESS_DENIED},
        {"write handle, set", KEY_WRITE, SetOp, STATUS_SUCCESS},
        {"write handle, delete key", KEY_WRITE, DeleteKeyOp, STATUS_ACCESS_DENIED},
        {"query only, query", KEY_QUERY_VALUE, QueryOp, STATUS_SUCCESS},
        {"set only, delete value", KEY_SET_VALUE, DeleteValueOp, STATUS_SUCCESS},
        {"generic read, query", GENERIC_READ, QueryOp, STATUS_SUCCESS},
        {"generic read, set", GENERIC_READ, SetOp, STATUS_ACCESS_DENIED},
        {"generic write, set", GENERIC_WRITE, SetOp, STATUS_SUCCESS},
        {"generic all, delete key", GENERIC_ALL, DeleteKeyOp, STATUS_SUCCESS},
        {"DELETE, delete key", DELETE, DeleteKeyOp, STATUS_SUCCESS},
        {"all access, set", KEY_ALL_ACCESS, SetOp, STATUS_SUCCESS},
    };
    for (const auto& c : cases) {
        // Rebuilt for each case because the delete-key cases remove Parameters and the set cases
        // change Gain.
        Store().DeleteKey(kParams, true);
        ASSERT_TRUE(Store().SetDword(kParams, u"Gain", 7));
        HANDLE h = OpenOrDie(kParams, c.access);
        ULONG v = 1, result = 0;
        std::vector<UCHAR> out;
        // The fixture has no helper for ZwDeleteValueKey, so the name is built here.
        UStr gain(u"Gain");
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        switch (c.op) {
        case QueryOp:
            status = Query(h, u"Gain", KeyValuePartialInformation, &out, 64, &result);
            break;
        case SetOp:
            status = Set(h, u"Gain", REG_DWORD, &v, sizeof(v));
            break;
        case DeleteValueOp:
            status = ZwDeleteValueKey(h, gain.get());
            break;
        case DeleteKeyOp:
            status = ZwDeleteKey(h);
            break;
        }
        EXPECT_EQ(status, c.expected) << c.what;
        // The handle is closed even after its key was deleted.
        Close(h);
    }
}

// ---- values ----

TEST_F(RegistryTest, QueryValueKeyReportsSizesAsWindowsDoes) {
    // A 7-character name (14 bytes) ends at 34 in the full form: its data starts at 36.
    const std::vector<UCHAR> data = {1, 2, 3};
    ASSERT_TRUE(Store().SetValue(kParams, u"Balance", REG_BINARY, data));
    HANDLE h = OpenOrDie(kParams, KEY_READ);

    struct Case {
        KEY_VALUE_INFORMATION_CLASS cls;
        ULONG fixed;
        ULONG total;
    } classes[] = {
        {KeyValueBasicInformation, 12, 12 + 14},
        {KeyValueFullInformation, 20, 36 + 3},
        {KeyValuePartialInformation, 12, 12 + 3},
    };
    // Each class has a fixed header size and a total that adds its name or data, e.g. full
    // information is 20 fixed and 39 in all.
    for (const auto& c : classes) {
        SCOPED_TRACE(testing::Message() << "class " << c.cls);
        struct Length {
            ULONG length;
            NTSTATUS expected;
        } lengths[] = {
            {0, STATUS_BUFFER_TOO_SMALL},      {c.fixed - 1, STATUS_BUFFER_TOO_SMALL},
            {c.fixed, STATUS_BUFFER_OVERFLOW}, {c.total - 1, STATUS_BUFFER_OVERFLOW},
            {c.total, STATUS_SUCCESS},
        };
        for (const auto& l : lengths) {
            std::vector<UCHAR> out;
            ULONG result = 0;
            EXPECT_EQ(Query(h, u"BALANCE", c.cls, &out, l.length, &result), l.expected)
                << "length " << l.length;
            // The needed size is reported whichever way the call ends.
            EXPECT_EQ(result, c.total) << "length " << l.length;
            if (l.expected == STATUS_BUFFER_TOO_SMALL) {
                // Too-small calls leave the whole buffer at its 0xCC fill.
                EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](UCHAR b) { return b == 0xCC; }));
                continue;
            }
            EXPECT_EQ(ReadUlong(out, 4), ULONG(REG_BINARY)); // the fixed part is always there
            // The length must exceed the fixed part for out[c.fixed] to lie inside the buffer.
            if (l.length > c.fixed && l.length < c.total) {
                EXPECT_EQ(out[c.fixed], 0xCC) << "nothing past the fixed part on overflow";
            }
        }
    }

    std::vector<UCHAR> out;
    ULONG result = 0;
    // 39 bytes is exactly 36 for header, name and padding plus 3 bytes of data.
    ASSERT_EQ(Query(h, u"Balance", KeyValueFullInformation, &out, 39, &result), STATUS_SUCCESS);
    EXPECT_EQ(ReadUlong(out, 8), 36u);  // DataOffset
    EXPECT_EQ(ReadUlong(out, 12), 3u);  // DataLength
    EXPECT_EQ(ReadUlong(out, 16), 14u); // NameLength
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(out.data() + 20), 7), u"Balance");
    EXPECT_EQ(std::vector<UCHAR>(out.begin() + 36, out.end()), data);

    // 15 is the 12-byte header plus the 3 data bytes.
    ASSERT_EQ(Query(h, u"Balance", KeyValuePartialInformation, &out, 15, &result), STATUS_SUCCESS);
    EXPECT_EQ(ReadUlong(out, 8), 3u);
    EXPECT_EQ(std::vector<UCHAR>(out.begin() + 12, out.end()), data);

    // 26 is the 12-byte header plus the 14-byte name.
    ASSERT_EQ(Query(h, u"Balance", KeyValueBasicInformation, &out, 26, &result), STATUS_SUCCESS);
    EXPECT_EQ(ReadUlong(out, 8), 14u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(out.data() + 12), 7), u"Balance");
}

TEST_F(RegistryTest, QueryValueKeyErrors) {
    // The empty name stores the key's default value.
    ASSERT_TRUE(Store().SetString(kParams, u"", u"default"));
    HANDLE h = OpenOrDie(kParams, KEY_READ);
    std::vector<UCHAR> out;
    ULONG result = 0;
    EXPECT_EQ(Query(h, u"Absent", KeyValuePartialInformation, &out, 64, &result),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // 9 is not one of the value information classes, so it is refused.
    EXPECT_EQ(Query(h, u"", static_cast<KEY_VALUE_INFORMATION_CLASS>(9), &out, 64, &result),
              STATUS_INVALID_PARAMETER);
    out.assign(64, 0);
    ASSERT_EQ(ZwQueryValueKey(h, nullptr, KeyValuePartialInformation, out.data(), 64, &result),
              STATUS_SUCCESS); // no name: the default value
    // The default string "default" is 7 characters plus a NUL, 16 bytes, after the 12-byte header.
    EXPECT_EQ(result, 12u + 16u);
    // A handle value never returned by an open is refused.
    EXPECT_EQ(ZwQueryValueKey(reinterpret_cast<HANDLE>(0x7777), nullptr, KeyValuePartialInformation,
                              out.data(), 64, &result),
              STATUS_INVALID_HANDLE);
}

TEST_F(RegistryTest, SetAndDeleteValuesReachTheStore) {
    ASSERT_TRUE(Store().CreateKey(kParams));
    HANDLE h = OpenOrDie(kParams, KEY_ALL_ACCESS);
    ULONG rate = 48000;
    ASSERT_EQ(Set(h, u"Rate", REG_DWORD, &rate, sizeof(rate)), STATUS_SUCCESS);
    // The stored name is matched without regard to case.
    EXPECT_EQ(Store().GetDword(kParams, u"rate"), 48000u);
    const WCHAR name[] = TEXT("Speakers");
    // sizeof(name) counts the terminating NUL, so 18 bytes are stored.
    ASSERT_EQ(Set(h, u"Name", REG_SZ, name, sizeof(name)), STATUS_SUCCESS);
    EXPECT_EQ(Store().GetString(kParams, u"Name"), u"Speakers");
    // Null data is allowed only with a size of zero; with size 4 it is refused.
    ASSERT_EQ(Set(h, u"Empty", REG_BINARY, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(Set(h, u"Bad", REG_BINARY, nullptr, 4), STATUS_INVALID_PARAMETER);

    UStr rateName(u"RATE"), absent(u"Absent");
    // Deleting finds the value case-insensitively too.
    EXPECT_EQ(ZwDeleteValueKey(h, rateName.get()), STATUS_SUCCESS);
    EXPECT_FALSE(Store().GetValue(kParams, u"Rate").has_value());
    EXPECT_EQ(ZwDeleteValueKey(h, absent.get()), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryTest, OpenRegistryKeyByPathCreatesTheWholePathWhenAsked) {
    const std::u16string device =
        u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_1234&PID_5678\\1\\Device "
        u"Parameters";
    HANDLE h = nullptr;
    // Without the create flag a missing path fails and leaves the handle null.
    EXPECT_EQ(km::OpenRegistryKeyByPath(device, false, KEY_READ, &h), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(h, nullptr);
    // With it every missing key along the path is created, unlike ZwCreateKey.
    ASSERT_EQ(km::OpenRegistryKeyByPath(device, true, KEY_ALL_ACCESS, &h), STATUS_SUCCESS);
    ULONG v = 5;
    EXPECT_EQ(Set(h, u"Latency", REG_DWORD, &v, sizeof(v)), STATUS_SUCCESS);
    EXPECT_EQ(Store().GetDword(device, u"Latency"), 5u);
    // Closed directly because this handle never went through the fixture's tracking.
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
}

TEST_F(RegistryTest, RegistryRoutinesRunAtPassiveLevelOnly) {
    ASSERT_TRUE(Store().CreateKey(kParams));
    // At DISPATCH_LEVEL the registry call must end the process with a message matching
    // INVALID_CALL.
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            HANDLE h = nullptr;
            Open(kParams, KEY_READ, &h);
        },
        "INVALID_CALL");
}

// ---- RtlQueryRegistryValues ----

constexpr ULONG TypeCheck(ULONG type) {
    // Puts the expected stored type in the high bits of DefaultType; callers OR the default's own
    // type into the low bits, e.g. TypeCheck(REG_DWORD) | REG_DWORD.
    return type << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
}

TEST_F(RegistryTest, DirectDwordQueries) {
    ULONG def = 99;
    struct Case {
        const char* what;
        bool stored;
        ULONG storedType;
        ULONG flags;
        ULONG defaultType;
        NTSTATUS expected;
        ULONG result;
    } cases[] = {
        {"stored", true, REG_DWORD, 0, REG_NONE, STATUS_SUCCESS, 7},
        {"absent, default", false, 0, 0, REG_DWORD, STATUS_SUCCESS, 99},
        {"absent, no default", false, 0, 0, REG_NONE, STATUS_SUCCESS, 1234},
        {"absent, required", false, 0, RTL_QUERY_REGISTRY_REQUIRED, REG_DWORD,
         STATUS_OBJECT_NAME_NOT_FOUND, 1234},
        {"typecheck passes", true, REG_DWORD, RTL_QUERY_REGISTRY_TYPECHECK,
         TypeCheck(REG_DWORD) | REG_DWORD, STATUS_SUCCESS, 7},
        {"typecheck fails", true, REG_BINARY, RTL_QUERY_REGISTRY_TYPECHECK,
         TypeCheck(REG_DWORD) | REG_DWORD, STATUS_OBJECT_TYPE_MISMATCH, 1234},
        {"typecheck, absent, default", false, 0, RTL_QUERY_REGISTRY_TYPECHECK,
         TypeCheck(REG_DWORD) | REG_DWORD, STATUS_SUCCESS, 99},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty Parameters key.
        Store().DeleteKey(kParams, true);
        ASSERT_TRUE(Store().CreateKey(kParams));
        if (c.stored) {
            // The same four bytes are stored whatever the type, so only the type decides the
            // outcome.
            ASSERT_TRUE(Store().SetValue(kParams, u"Gain", c.storedType, {7, 0, 0, 0}));
        }
        // 1234 marks that nothing was written.
        ULONG gain = 1234;
        WCHAR name[] = TEXT("gain");
        // The zeroed second entry ends the table.
        RTL_QUERY_REGISTRY_TABLE table[2] = {};
        // Fields in order: no query routine, flags, name, target, default type, default data and
        // its length.
        table[0] = {
            nullptr,    RTL_QUERY_REGISTRY_DIRECT | c.flags, name, &gain, c.defaultType, &def,
            sizeof(def)};
        EXPECT_EQ(
            RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kParams.c_str(), table, nullptr, nullptr),
            c.expected)
            << c.what;
        EXPECT_EQ(gain, c.result) << c.what;
    }
}

TEST_F(RegistryTest, QueryFailsAsAWholeAtAMismatch) {
    ASSERT_TRUE(Store().SetDword(kParams, u"First", 1));
    ASSERT_TRUE(Store().SetString(kParams, u"Second", u"not a number"));
    ULONG first = 0, second = 0, third = 0;
    WCHAR n1[] = TEXT("First"), n2[] = TEXT("Second"), n3[] = TEXT("Third");
    ULONG check = TypeCheck(REG_DWORD) | REG_DWORD;
    ULONG flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK;
    // Only Second holds a string, so the query stops there and Third is never read.
    RTL_QUERY_REGISTRY_TABLE table[] = {
        {nullptr, flags, n1, &first, check, nullptr, 0},
        {nullptr, flags, n2, &second, check, nullptr, 0},
        {nullptr, flags, n3, &third, check, nullptr, 0},
        {},
    };
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, TEXT("vloraudio\\Parameters"), table,
                                     nullptr, nullptr),
              STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(third, 0u);
}

TEST_F(RegistryTest, MissingKeys) {
    ULONG v = 5;
    WCHAR name[] = TEXT("Gain");
    ULONG def = 1;
    RTL_QUERY_REGISTRY_TABLE table[] = {
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, name, &v, REG_DWORD, &def, sizeof(def)},
        {},
    };
    // A missing key fails the whole query, even though the entry has a default.
    EXPECT_EQ(
        RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kParams.c_str(), table, nullptr, nullptr),
        STATUS_OBJECT_NAME_NOT_FOUND);
    // With RTL_REGISTRY_OPTIONAL a missing key succeeds without applying any entry's default.
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, kParams.c_str(),
                                     table, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(v, 5u);
    // RTL_REGISTRY_MAXIMUM is past the last valid relative-to value.
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_MAXIMUM, TEXT("x"), table, nullptr, nullptr),
              STATUS_INVALID_PARAMETER);
}

TEST_F(RegistryTest, DirectStringsAndBinaries) {
    ASSERT_TRUE(Store().SetString(kParams, u"Name", u"Speakers"));
    ASSERT_TRUE(Store().SetBinary(kParams, u"Blob", {1, 2, 3, 4, 5, 6}));
    WCHAR nameName[] = TEXT("Name"), blobName[] = TEXT("Blob");
    auto query = [&](PWSTR name, PVOID context) {
        RTL_QUERY_REGISTRY_TABLE table[] = {
            {nullptr, RTL_QUERY_REGISTRY_DIRECT, name, context, REG_NONE, nullptr, 0},
            {},
        };
        return RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kParams.c_str(), table, nullptr,
                                      nullptr);
    };

    WCHAR buffer[16];
    // Starts empty with 32 bytes of room, enough for "Speakers" and its NUL.
    UNICODE_STRING s = {0, sizeof(buffer), buffer};
    ASSERT_EQ(query(nameName, &s), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(s.Buffer, s.Length / 2), u"Speakers");
    // The copy is NUL-terminated just past Length.
    EXPECT_EQ(s.Buffer[s.Length / 2], 0);

    // 16 bytes hold the 8 characters of "Speakers" but not the NUL, so the query fails.
    UNICODE_STRING small = {0, 8 * sizeof(WCHAR), buffer}; // no room for the NUL
    EXPECT_EQ(query(nameName, &small), STATUS_BUFFER_TOO_SMALL);

    // A null buffer with no room makes the routine allocate one, which the caller frees.
    UNICODE_STRING allocated = {0, 0, nullptr};
    ASSERT_EQ(query(nameName, &allocated), STATUS_SUCCESS);
    ASSERT_NE(allocated.Buffer, nullptr);
    EXPECT_EQ(std::u16string(allocated.Buffer, allocated.Length / 2), u"Speakers");
    ExFreePool(allocated.Buffer);

    // A negative first LONG gives the buffer size, here 8 bytes, and asks for the data alone.
    LONG dataOnly[3] = {-8, 0, 0};
    ASSERT_EQ(query(blobName, dataOnly), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(dataOnly, "\1\2\3\4\5\6", 6), 0);

    // A positive first LONG, here 16, asks for a header: it becomes the data length 6, the next
    // LONG the type, and the data follows.
    LONG withHeader[4] = {16, 0, 0, 0};
    ASSERT_EQ(query(blobName, withHeader), STATUS_SUCCESS);
    EXPECT_EQ(withHeader[0], 6);
    EXPECT_EQ(withHeader[1], REG_BINARY);
    EXPECT_EQ(std::memcmp(&withHeader[2], "\1\2\3\4\5\6", 6), 0);

    LONG tooSmall[3] = {12, 0, 0}; // header and data need 14
    EXPECT_EQ(query(blobName, tooSmall), STATUS_BUFFER_TOO_SMALL);
}

// What a query routine saw.
struct Call {
    std::u16string name;
    ULONG type;
    std::vector<UCHAR> data;
    PVOID entryContext;
    bool operator==(const Call&) const = default;
};

struct Recorder {
    std::vector<Call> calls;
    // Returned by every Record call, so a test can make the routine fail.
    NTSTATUS answer = STATUS_SUCCESS;
};

// Copies the bytes it is given so the record outlives the call's buffer; a null name is stored as
// "<null>".
NTSTATUS Record(PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context,
                PVOID entryContext) {
    auto* r = static_cast<Recorder*>(context);
    const auto* p = static_cast<const UCHAR*>(data);
    r->calls.push_back({name == nullptr ? u"<null>" : std::u16string(name), type,
                        p == nullptr ? std::vector<UCHAR>() : std::vector<UCHAR>(p, p + length),
                        entryContext});
    return r->answer;
}

// UTF-16 bytes with a terminating NUL, e.g. "44100" gives 12 bytes.
std::vector<UCHAR> Sz(std::u16string_view s) {
    std::vector<UCHAR> out((s.size() + 1) * 2, 0);
    std::memcpy(out.data(), s.data(), s.size() * 2);
    return out;
}

std::vector<UCHAR> Dword(ULONG v) {
    std::vector<UCHAR> out(4);
    std::memcpy(out.data(), &v, 4);
    return out;
}

TEST_F(RegistryTest, QueryRoutinesSeeValuesPreprocessedAsAsked) {
    ASSERT_TRUE(Store().SetDword(kParams, u"Gain", 3));
    ASSERT_TRUE(Store().SetMultiString(kParams, u"Rates", {u"44100", u"48000"}));
    ASSERT_TRUE(Store().SetString(kParams, u"Path", u"%SystemRoot%\\x%Unknown%", REG_EXPAND_SZ));
    // Taken from the store so the raw multi-string case compares the exact stored bytes.
    const std::vector<UCHAR> ratesRaw = Store().GetValue(kParams, u"Rates")->data;
    int tag = 0;
    WCHAR gain[] = TEXT("Gain"), rates[] = TEXT("Rates"), path[] = TEXT("Path"),
          absent[] = TEXT("Absent");
    WCHAR absentDefault[] = TEXT("fallback");
    struct Case {
        const char* what;
        RTL_QUERY_REGISTRY_TABLE entry;
        PVOID environment;
        std::vector<Call> expected;
    } cases[] = {
        {"dword",
         {Record, 0, gain, &tag, REG_NONE, nullptr, 0},
         nullptr,
         {{u"Gain", REG_DWORD, Dword(3), &tag}}},
        {"multi-string, one call per string",
         {Record, 0, rates, &tag, REG_NONE, nullptr, 0},
         nullptr,
         {{u"Rates", REG_SZ, Sz(u"44100"), &tag}, {u"Rates", REG_SZ, Sz(u"48000"), &tag}}},
        {"multi-string raw",
         {Record, RTL_QUERY_REGISTRY_NOEXPAND, rates, &tag, REG_NONE, nullptr, 0},
         nullptr,
         {{u"Rates", REG_MULTI_SZ, ratesRaw, &tag}}},
        {"expandable string, system environment",
         {Record, 0, path, &tag, REG_NONE, nullptr, 0},
         nullptr,
         {{u"Path", REG_SZ, Sz(u"C:\\Windows\\x%Unknown%"), &tag}}},
        {"expandable string, given environment",
         {Record, 0, path, &tag, REG_NONE, nullptr, 0},
         const_cast<char16_t*>(u"SYSTEMROOT=D:\\Win\0Unknown=y\0"),
         {{u"Path", REG_SZ, Sz(u"D:\\Win\\xy"), &tag}}},
        {"expandable string raw",
         {Record, RTL_QUERY_REGISTRY_NOEXPAND, path, &tag, REG_NONE, nullptr, 0},
         nullptr,
         {{u"Path", REG_EXPAND_SZ, Sz(u"%SystemRoot%\\x%Unknown%"), &tag}}},
        {"absent with a string default",
         {Record, 0, absent, &tag, REG_SZ, absentDefault, 0},
         nullptr,
         {{u"Absent", REG_SZ, Sz(u"fallback"), &tag}}},
        {"absent without default", {Record, 0, absent, &tag, REG_NONE, nullptr, 0}, nullptr, {}},
        {"no name: every value",
         {Record, RTL_QUERY_REGISTRY_NOEXPAND, nullptr, &tag, REG_NONE, nullptr, 0},
         nullptr,
         {{u"Gain", REG_DWORD, Dword(3), &tag},
          {u"Rates", REG_MULTI_SZ, ratesRaw, &tag},
          {u"Path", REG_EXPAND_SZ, Sz(u"%SystemRoot%\\x%Unknown%"), &tag}}},
        {"no name, no value",
         {Record, RTL_QUERY_REGISTRY_NOVALUE, nullptr, &tag, REG_NONE, nullptr, 0},
         nullptr,
         {{u"<null>", REG_NONE, {}, &tag}}},
    };
    for (auto& c : cases) {
        Recorder recorder;
        // The zeroed second entry ends the table.
        RTL_QUERY_REGISTRY_TABLE table[2] = {c.entry, {}};
        EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kParams.c_str(), table, &recorder,
                                         c.environment),
                  STATUS_SUCCESS)
            << c.what;
        EXPECT_EQ(recorder.calls, c.expected) << c.what;
    }
}

TEST_F(RegistryTest, QueryRoutineErrorsEndTheQuery) {
    ASSERT_TRUE(Store().SetDword(kParams, u"A", 1));
    ASSERT_TRUE(Store().SetDword(kParams, u"B", 2));
    WCHAR a[] = TEXT("A"), b[] = TEXT("B");
    RTL_QUERY_REGISTRY_TABLE table[] = {
        {Record, 0, a, nullptr, REG_NONE, nullptr, 0},
        {Record, 0, b, nullptr, REG_NONE, nullptr, 0},
        {},
    };
    Recorder recorder;
    recorder.answer = STATUS_INSUFFICIENT_RESOURCES;
    // The routine's error ends the query and becomes its result, so B is never passed.
    EXPECT_EQ(
        RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kParams.c_str(), table, &recorder, nullptr),
        STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(recorder.calls.size(), 1u);
}

TEST_F(RegistryTest, SubkeysHandlesAndDeletion) {
    ASSERT_TRUE(Store().SetDword(kParams, u"Top", 1));
    ASSERT_TRUE(Store().SetDword(kParams + u"\\Sub", u"Inner", 2));
    ASSERT_TRUE(Store().SetDword(kParams, u"Once", 3));
    ULONG top = 0, inner = 0, back = 0, once = 0;
    WCHAR topName[] = TEXT("Top"), sub[] = TEXT("sub"), innerName[] = TEXT("Inner"),
          onceName[] = TEXT("Once");
    const ULONG direct = RTL_QUERY_REGISTRY_DIRECT;
    // The SUBKEY entry moves the following entries into Sub, so Inner is found there, while the
    // required Top is not.
    RTL_QUERY_REGISTRY_TABLE table[] = {
        {nullptr, direct, topName, &top, REG_NONE, nullptr, 0},
        {nullptr, RTL_QUERY_REGISTRY_SUBKEY, sub, nullptr, REG_NONE, nullptr, 0},
        {nullptr, direct, innerName, &inner, REG_NONE, nullptr, 0},
        {nullptr, direct | RTL_QUERY_REGISTRY_REQUIRED, topName, &back, REG_NONE, nullptr, 0},
        {},
    };
    // Top is not in the subkey.
    HANDLE h = OpenOrDie(kParams, KEY_READ);
    // RTL_REGISTRY_HANDLE takes an open key handle in place of a path.
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(h), table, nullptr,
                                     nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // Entries before the failing one have already written their targets.
    EXPECT_EQ(top, 1u);
    EXPECT_EQ(inner, 2u);

    // TOPKEY makes this entry read from the key the query started at rather than from Sub.
    table[3].Flags |= RTL_QUERY_REGISTRY_TOPKEY;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(h), table, nullptr,
                                     nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(back, 1u);

    // DELETE reads the value into its target and then removes it.
    RTL_QUERY_REGISTRY_TABLE deleting[] = {
        {nullptr, direct | RTL_QUERY_REGISTRY_DELETE, onceName, &once, REG_NONE, nullptr, 0},
        {},
    };
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(h), deleting, nullptr,
                                     nullptr),
              STATUS_ACCESS_DENIED); // a read handle may not delete
    HANDLE writable = OpenOrDie(kParams, KEY_READ | KEY_SET_VALUE);
    once = 0;
    // A handle with KEY_SET_VALUE may delete, so the value is read as 3 and then gone from the
    // store.
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(writable), deleting,
                                     nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(once, 3u);
    EXPECT_FALSE(Store().GetValue(kParams, u"Once").has_value());

    WCHAR absentSub[] = TEXT("Absent");
    RTL_QUERY_REGISTRY_TABLE missingSub[] = {
        {nullptr, RTL_QUERY_REGISTRY_SUBKEY, absentSub, nullptr, REG_NONE, nullptr, 0},
        {},
    };
    // A SUBKEY entry naming a missing key fails the query with not-found.
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(h), missingSub,
                                     nullptr, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

} // namespace
