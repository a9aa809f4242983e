// The kernel's registry routines: key handles over the machine's registry store, the Zw key and
// value routines and RtlQueryRegistryValues.
#include "kernel.h"
#include "registry_internal.h"

#include <cstring>
#include <string>
#include <vector>

namespace km {
namespace {

using Store = sim::RegistryStore;
using KeyId = Store::KeyId;

// What a key handle refers to. The key is held by id, so a handle to a deleted key stays dead.
struct KeyObject {
    // A key that has been deleted keeps its id. Store operations on it then fail, and ToStatus
    // maps that failure to STATUS_KEY_DELETED.
    KeyId key;
    // The rights after MapAccess, checked by ReferenceKey on each use of the handle.
    ACCESS_MASK access;
};

Store& Registry() {
    return Kernel::Get().Machine().Registry();
}

// Pool tag of the strings RTL_QUERY_REGISTRY_DIRECT allocates for the caller ("RtlQ").
constexpr ULONG kDirectStringTag = 'R' | ('t' << 8) | ('l' << 16) | (ULONG('Q') << 24);

// Reports a kInvalidCall rule failure that names the routine and the IRQL it was called at.
void RequirePassive(const char* routine) {
    KIRQL irql = KeGetCurrentIrql();
    if (irql != PASSIVE_LEVEL)
        sim::Fail(sim::rule::kInvalidCall, std::string(routine) + " called at IRQL " +
                                               std::to_string(irql) + "; it runs at PASSIVE_LEVEL");
}

// Both HasSubkeys and Protected become STATUS_CANNOT_DELETE. Any value not listed gives
// STATUS_INTERNAL_ERROR.
NTSTATUS ToStatus(Store::Status s) {
    switch (s) {
    case Store::Status::Ok:
        return STATUS_SUCCESS;
    case Store::Status::NotFound:
        return STATUS_OBJECT_NAME_NOT_FOUND;
    case Store::Status::KeyDeleted:
        return STATUS_KEY_DELETED;
    case Store::Status::BadPath:
        return STATUS_OBJECT_NAME_INVALID;
    case Store::Status::HasSubkeys:
        return STATUS_CANNOT_DELETE;
    case Store::Status::Protected:
        return STATUS_CANNOT_DELETE;
    }
    return STATUS_INTERNAL_ERROR;
}

// Generic rights map onto the key rights as the registry's generic mapping does.
ACCESS_MASK MapAccess(ACCESS_MASK desired) {
    // Specific bits pass through unchanged and each generic bit is swapped for its key rights.
    // MAXIMUM_ALLOWED grants KEY_ALL_ACCESS, as GENERIC_ALL does.
    ACCESS_MASK granted =
        desired & ~static_cast<ACCESS_MASK>(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE |
                                            GENERIC_ALL | MAXIMUM_ALLOWED);
    if (desired & static_cast<ACCESS_MASK>(GENERIC_READ))
        granted |= KEY_READ;
    if (desired & static_cast<ACCESS_MASK>(GENERIC_WRITE))
        granted |= KEY_WRITE;
    if (desired & static_cast<ACCESS_MASK>(GENERIC_EXECUTE))
        granted |= KEY_EXECUTE;
    if (desired & static_cast<ACCESS_MASK>(GENERIC_ALL | MAXIMUM_ALLOWED))
        granted |= KEY_ALL_ACCESS;
    return granted;
}

HANDLE InsertKeyHandle(KeyId key, ACCESS_MASK access) {
    auto* object = new KeyObject{key, MapAccess(access)};
    // The handle table gets a callback that deletes the KeyObject along with the handle.
    return Kernel::Get().InsertHandle(HandleKind::Key, object, [object] { delete object; });
}

// The rights a handle was opened with are checked even though kernel callers skip the check
// on Windows: a driver asking for too little access is then caught here rather than in the
// field, when the same code runs on a handle from another source.
NTSTATUS ReferenceKey(HANDLE handle, ACCESS_MASK needed, KeyObject** key) {
    auto* object = static_cast<KeyObject*>(Kernel::Get().LookupHandle(handle, HandleKind::Key));
    if (object == nullptr)
        return STATUS_INVALID_HANDLE;
    // A needed mask of 0 passes any handle; ParseAttributes relies on this so that a root key
    // needs no particular right.
    if ((object->access & needed) != needed)
        return STATUS_ACCESS_DENIED;
    *key = object;
    return STATUS_SUCCESS;
}

// A null string or one of zero length gives an empty name and success. A byte length that is odd,
// or a null buffer behind a non-zero length, fails.
bool ToString(PCUNICODE_STRING s, std::u16string* out) {
    out->clear();
    if (s == nullptr || s->Length == 0)
        return true;
    if ((s->Length % sizeof(WCHAR)) != 0 || s->Buffer == nullptr)
        return false;
    out->assign(s->Buffer, s->Length / sizeof(WCHAR));
    return true;
}

// The key an OBJECT_ATTRIBUTES names: a base key (0 for none) and the path from it.
NTSTATUS ParseAttributes(POBJECT_ATTRIBUTES attributes, KeyId* base, std::u16string* path) {
    if (attributes == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (!ToString(attributes->ObjectName, path))
        return STATUS_OBJECT_NAME_INVALID;
    *base = 0;
    // With a root key, a null ObjectName leaves the path empty, which names the root itself.
    // Without a root, a name is required.
    if (attributes->RootDirectory != nullptr) {
        KeyObject* root = nullptr;
        NTSTATUS status = ReferenceKey(attributes->RootDirectory, 0, &root);
        if (!NT_SUCCESS(status))
            return status;
        *base = root->key;
    } else if (attributes->ObjectName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// ---- RtlQueryRegistryValues ----

// Expands %NAME% references from an environment block ("NAME=value\0...\0\0"), or from the
// system environment when there is none; unknown names stay as written.
std::u16string Expand(const std::u16string& text, PVOID environment) {
    std::vector<std::pair<std::u16string, std::u16string>> vars;
    if (environment != nullptr) {
        // Walks the NUL-separated entries until an empty one. The '=' search starts at index 1, so
        // a name beginning with '=' keeps that character; entries with no '=' are skipped.
        for (auto* p = static_cast<const WCHAR*>(environment); *p != 0;) {
            std::u16string entry(p);
            p += entry.size() + 1;
            size_t eq = entry.find(u'=', 1);
            if (eq != std::u16string::npos)
                vars.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
        }
    } else {
        vars.emplace_back(u"SystemRoot", u"C:\\Windows");
        vars.emplace_back(u"windir", u"C:\\Windows");
    }
    std::u16string out;
    size_t i = 0;
    // For example, "%SystemRoot%\x" with no block gives "C:\Windows\x". In "%A%B%" with A unknown,
    // "%A" is copied and the scan restarts at the second %, so B can still be expanded. A lone %
    // with no partner copies the rest of the text as written.
    while (i < text.size()) {
        size_t open = text.find(u'%', i);
        size_t close = open == std::u16string::npos ? open : text.find(u'%', open + 1);
        if (close == std::u16string::npos) {
            out += text.substr(i);
            break;
        }
        out += text.substr(i, open - i);
        std::u16string name = text.substr(open + 1, close - open - 1);
        const std::u16string* value = nullptr;
        for (const auto& [n, v] : vars)
            if (sim::RegistryNamesEqual(n, name))
                value = &v;
        if (value != nullptr) {
            out += *value;
            i = close + 1;
        } else {
            out += text.substr(open, close - open);
            i = close; // the closing % may open the next reference
        }
    }
    return out;
}

bool IsStringType(ULONG type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// The characters of string data, without the terminating NUL of a REG_SZ (a REG_MULTI_SZ keeps
// its inner NULs and loses only the final one).
std::u16string Chars(ULONG type, const std::vector<UCHAR>& data) {
    // An odd trailing byte is dropped.
    std::u16string s(data.size() / sizeof(WCHAR), u'\0');
    if (!s.empty())
        std::memcpy(s.data(), data.data(), s.size() * sizeof(WCHAR));
    // For example, the data "a\0b\0\0" gives "a\0b". A REG_SZ such as "ab\0junk" becomes "ab", and
    // data without any NUL is kept whole.
    if (type == REG_MULTI_SZ) {
        if (!s.empty() && s.back() == u'\0')
            s.pop_back();
    } else {
        s.resize(std::min(s.size(), s.find(u'\0')));
    }
    return s;
}

std::vector<UCHAR> StringData(const std::u16string& s) {
    // The result is always one WCHAR longer than the string, holding the terminating NUL.
    std::vector<UCHAR> out((s.size() + 1) * sizeof(WCHAR), 0);
    if (!s.empty())
        std::memcpy(out.data(), s.data(), s.size() * sizeof(WCHAR));
    return out;
}

// RTL_QUERY_REGISTRY_DIRECT: strings into the UNICODE_STRING at EntryContext (allocating the
// buffer when it has none), data of up to a ULONG into EntryContext itself, larger data into a
// buffer whose first LONG gives its size: negative for the data alone, positive for a ULONG
// length and a ULONG type before the data.
NTSTATUS StoreDirect(PVOID entryContext, ULONG type, const std::vector<UCHAR>& data) {
    if (entryContext == nullptr)
        return STATUS_INVALID_PARAMETER;
    // A REG_EXPAND_SZ that reaches this point unexpanded is truncated at its first NUL like a
    // REG_SZ. A REG_MULTI_SZ keeps its inner NULs in one string.
    if (IsStringType(type)) {
        auto* target = static_cast<PUNICODE_STRING>(entryContext);
        std::u16string s = Chars(type, data);
        size_t bytes = s.size() * sizeof(WCHAR);
        size_t needed = bytes + sizeof(WCHAR);
        // Length and MaximumLength are USHORTs, so a string whose size plus NUL exceeds 0xFFFF
        // bytes cannot be stored.
        if (needed > 0xFFFF)
            return STATUS_BUFFER_TOO_SMALL;
        if (target->Buffer == nullptr) {
            // The caller owns the allocated buffer; it is tagged with kDirectStringTag.
            target->Buffer =
                static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, needed, kDirectStringTag));
            if (target->Buffer == nullptr)
                return STATUS_INSUFFICIENT_RESOURCES;
            target->MaximumLength = static_cast<USHORT>(needed);
        } else if (needed > target->MaximumLength) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        if (bytes != 0)
            std::memcpy(target->Buffer, s.data(), bytes);
        target->Buffer[s.size()] = 0;
        target->Length = static_cast<USHORT>(bytes);
        return STATUS_SUCCESS;
    }
    // Data of up to 4 bytes overwrites only as many bytes as it has, leaving the rest of the
    // target unchanged.
    if (data.size() <= sizeof(ULONG)) {
        if (!data.empty())
            std::memcpy(entryContext, data.data(), data.size());
        return STATUS_SUCCESS;
    }
    LONG size = 0;
    std::memcpy(&size, entryContext, sizeof(size));
    auto* out = static_cast<PUCHAR>(entryContext);
    if (size < 0) {
        // For example, a header of -16 accepts up to 16 bytes of data, written from the start of
        // the buffer over the header.
        if (data.size() > static_cast<size_t>(-static_cast<LONGLONG>(size)))
            return STATUS_BUFFER_TOO_SMALL;
        std::memcpy(out, data.data(), data.size());
        return STATUS_SUCCESS;
    }
    // For example, a header of 16 with 8 data bytes fits exactly: length at offset 0, type at
    // offset 4, data at offset 8.
    if (data.size() + 2 * sizeof(ULONG) > static_cast<size_t>(size))
        return STATUS_BUFFER_TOO_SMALL;
    ULONG length = static_cast<ULONG>(data.size());
    std::memcpy(out, &length, sizeof(length));
    std::memcpy(out + sizeof(ULONG), &type, sizeof(type));
    std::memcpy(out + 2 * sizeof(ULONG), data.data(), data.size());
    return STATUS_SUCCESS;
}

NTSTATUS CallRoutine(PRTL_QUERY_REGISTRY_TABLE entry, std::u16string name, ULONG type,
                     std::vector<UCHAR> data, PVOID context) {
    // Two spare NULs past the data, so a string without its own terminator still ends.
    ULONG length = static_cast<ULONG>(data.size());
    data.resize(data.size() + 2 * sizeof(WCHAR), 0);
    // A value with no data reaches the routine as a null pointer with length 0. Name is a copy
    // held by this frame, so its pointer stays valid for the whole call.
    return entry->QueryRoutine(name.data(), type, length == 0 ? nullptr : data.data(), length,
                               context, entry->EntryContext);
}

// Hands one value (stored, or the entry's default) to the entry, preprocessed as the flags ask.
NTSTATUS Deliver(PRTL_QUERY_REGISTRY_TABLE entry, const std::u16string& name, ULONG type,
                 const std::vector<UCHAR>& data, PVOID context, PVOID environment) {
    bool raw = (entry->Flags & RTL_QUERY_REGISTRY_NOEXPAND) != 0;
    // Unless NOEXPAND is set, an expandable string is delivered already expanded, with a
    // terminator, and typed REG_SZ.
    if (type == REG_EXPAND_SZ && !raw) {
        std::vector<UCHAR> expanded = StringData(Expand(Chars(type, data), environment));
        if (entry->Flags & RTL_QUERY_REGISTRY_DIRECT)
            return StoreDirect(entry->EntryContext, REG_SZ, expanded);
        return CallRoutine(entry, name, REG_SZ, std::move(expanded), context);
    }
    // DIRECT is checked before the REG_MULTI_SZ split, so a direct entry receives the whole list
    // at once.
    if (entry->Flags & RTL_QUERY_REGISTRY_DIRECT)
        return StoreDirect(entry->EntryContext, type, data);
    // Each string in the list goes to the routine as its own REG_SZ call, and the first failure
    // stops the walk. NOEXPAND also turns the split off.
    if (type == REG_MULTI_SZ && !raw) {
        std::u16string all = Chars(type, data);
        size_t start = 0;
        while (start < all.size()) {
            size_t end = std::min(all.size(), all.find(u'\0', start));
            if (end == start)
                break; // an empty string ends the list
            NTSTATUS status = CallRoutine(entry, name, REG_SZ,
                                          StringData(all.substr(start, end - start)), context);
            if (!NT_SUCCESS(status))
                return status;
            start = end + 1;
        }
        return STATUS_SUCCESS;
    }
    return CallRoutine(entry, name, type, data, context);
}

std::vector<UCHAR> DefaultData(PRTL_QUERY_REGISTRY_TABLE entry, ULONG type) {
    const auto* p = static_cast<const UCHAR*>(entry->DefaultData);
    if (p == nullptr)
        return {};
    // A DefaultLength of 0 for a string type is measured from the data, including its terminators.
    // Any other type with length 0 gives no data.
    size_t length = entry->DefaultLength;
    if (length == 0 && IsStringType(type)) {
        const auto* s = static_cast<const WCHAR*>(entry->DefaultData);
        size_t chars = 0;
        if (type == REG_MULTI_SZ) {
            // For example, "a\0b\0\0" stops at chars 3, and adding the two NULs gives 5 chars, or
            // 10 bytes.
            while (s[chars] != 0 || s[chars + 1] != 0)
                ++chars;
            chars += 2;
        } else {
            chars = RtlWideLength(s) + 1;
        }
        length = chars * sizeof(WCHAR);
    }
    return std::vector<UCHAR>(p, p + length);
}

// Bases not listed, like RTL_REGISTRY_ABSOLUTE, give an empty prefix, so the path is used as it
// is.
std::u16string RelativeRoot(ULONG relativeTo) {
    switch (relativeTo) {
    case RTL_REGISTRY_ABSOLUTE:
        return u"";
    case RTL_REGISTRY_SERVICES:
        return u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";
    case RTL_REGISTRY_CONTROL:
        return u"\\Registry\\Machine\\System\\CurrentControlSet\\Control";
    case RTL_REGISTRY_WINDOWS_NT:
        return u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion";
    case RTL_REGISTRY_DEVICEMAP:
        return u"\\Registry\\Machine\\Hardware\\DeviceMap";
    case RTL_REGISTRY_USER:
        return u"\\Registry\\User\\.Default";
    }
    return u"";
}

class TableQuery {
  public:
    // The walk starts focused on the top key. mayDelete decides whether RTL_QUERY_REGISTRY_DELETE
    // may remove values.
    TableQuery(KeyId top, bool mayDelete, PVOID context, PVOID environment)
        : top_(top), current_(top), mayDelete_(mayDelete), context_(context),
          environment_(environment) {}

    NTSTATUS Run(PRTL_QUERY_REGISTRY_TABLE table) {
        // The table ends at the first entry whose QueryRoutine and Name are both null. The first
        // entry that fails ends the query with its status, and entries before it have already run.
        for (auto* entry = table; entry->QueryRoutine != nullptr || entry->Name != nullptr;
             ++entry) {
            NTSTATUS status = RunEntry(entry);
            if (!NT_SUCCESS(status))
                return status;
        }
        return STATUS_SUCCESS;
    }

  private:
    NTSTATUS RunEntry(PRTL_QUERY_REGISTRY_TABLE entry) {
        ULONG flags = entry->Flags;
        // TOPKEY moves the focus back to the top key before this entry runs.
        if (flags & RTL_QUERY_REGISTRY_TOPKEY)
            current_ = top_;
        if (flags & RTL_QUERY_REGISTRY_SUBKEY) {
            // Every subkey is named from the top key; the focus stays on it for the entries
            // that follow.
            if (entry->Name == nullptr)
                return STATUS_INVALID_PARAMETER;
            KeyId sub = 0;
            NTSTATUS status = ToStatus(Registry().Open(top_, entry->Name, &sub));
            if (!NT_SUCCESS(status))
                return status;
            current_ = sub;
            return entry->QueryRoutine != nullptr ? AllValues(entry) : STATUS_SUCCESS;
        }
        if (entry->Name == nullptr) {
            if (flags & RTL_QUERY_REGISTRY_DIRECT)
                return STATUS_INVALID_PARAMETER;
            if (flags & RTL_QUERY_REGISTRY_NOVALUE)
                return entry->QueryRoutine(nullptr, REG_NONE, nullptr, 0, context_,
                                           entry->EntryContext);
            // A nameless entry always has a routine, because an entry with neither field ends the
            // table.
            return AllValues(entry);
        }
        // A named entry needs either DIRECT or a routine to receive its value.
        if (!(flags & RTL_QUERY_REGISTRY_DIRECT) && entry->QueryRoutine == nullptr)
            return STATUS_INVALID_PARAMETER;
        return OneValue(entry);
    }

    NTSTATUS OneValue(PRTL_QUERY_REGISTRY_TABLE entry) {
        ULONG flags = entry->Flags;
        std::u16string name(entry->Name);
        sim::RegistryValue value;
        Store::Status found = Registry().GetValue(current_, name, &value);
        if (found == Store::Status::Ok) {
            if (flags & RTL_QUERY_REGISTRY_TYPECHECK) {
                // The expected type sits in the high bits of DefaultType. The low bits keep the
                // default's type, which is read further down.
                ULONG expected = entry->DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
                if (value.type != expected)
                    return STATUS_OBJECT_TYPE_MISMATCH;
            }
            NTSTATUS status = Deliver(entry, name, value.type, value.data, context_, environment_);
            if (!NT_SUCCESS(status))
                return status;
            // A value is deleted only after it has been delivered successfully.
            return (flags & RTL_QUERY_REGISTRY_DELETE) ? DeleteValue(name) : STATUS_SUCCESS;
        }
        // Failures other than a missing value, such as a deleted key, are returned as they are and
        // skip the default.
        if (found != Store::Status::NotFound)
            return ToStatus(found);
        if (flags & RTL_QUERY_REGISTRY_REQUIRED)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        ULONG defaultType = entry->DefaultType & ((1u << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) - 1);
        // With no usable default, a missing value delivers nothing and still succeeds.
        if (defaultType == REG_NONE || entry->DefaultData == nullptr)
            return STATUS_SUCCESS;
        return Deliver(entry, name, defaultType, DefaultData(entry, defaultType), context_,
                       environment_);
    }

    NTSTATUS AllValues(PRTL_QUERY_REGISTRY_TABLE entry) {
        std::vector<sim::RegistryValueEntry> values;
        NTSTATUS status = ToStatus(Registry().Values(current_, &values));
        if (!NT_SUCCESS(status))
            return status;
        // An empty key with REQUIRED fails. TYPECHECK is not applied when enumerating, only in
        // OneValue.
        if (values.empty() && (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED))
            return STATUS_OBJECT_NAME_NOT_FOUND;
        for (const auto& v : values) {
            status = Deliver(entry, v.name, v.value.type, v.value.data, context_, environment_);
            if (!NT_SUCCESS(status))
                return status;
            // With DELETE, each value is removed right after its own delivery, so a later failure
            // leaves the earlier values deleted.
            if (entry->Flags & RTL_QUERY_REGISTRY_DELETE) {
                status = DeleteValue(v.name);
                if (!NT_SUCCESS(status))
                    return status;
            }
        }
        return STATUS_SUCCESS;
    }

    NTSTATUS DeleteValue(const std::u16string& name) {
        if (!mayDelete_)
            return STATUS_ACCESS_DENIED;
        Store::Status s = Registry().DeleteValue(current_, name);
        // A value that is already gone counts as deleted.
        return s == Store::Status::NotFound ? STATUS_SUCCESS : ToStatus(s);
    }

    KeyId top_;
    KeyId current_;
    bool mayDelete_;
    PVOID context_;
    PVOID environment_;
};

} // namespace

NTSTATUS OpenRegistryKeyByPath(const std::u16string& absolutePath, bool create, ACCESS_MASK access,
                               HANDLE* key) {
    *key = nullptr;
    KeyId id = 0;
    // The key is opened or created from the root with an absolute path, and its handle is given
    // the requested access.
    Store::Status s = create ? Registry().Create(0, absolutePath, true, &id)
                             : Registry().Open(0, absolutePath, &id);
    if (s != Store::Status::Ok)
        return ToStatus(s);
    *key = InsertKeyHandle(id, access);
    return STATUS_SUCCESS;
}

} // namespace km

using km::KeyObject;

NTSTATUS ZwOpenKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess,
                   POBJECT_ATTRIBUTES objectAttributes) {
    km::RequirePassive("ZwOpenKey");
    if (keyHandle == nullptr)
        return STATUS_INVALID_PARAMETER;
    *keyHandle = nullptr;
    km::KeyId base = 0;
    std::u16string path;
    NTSTATUS status = km::ParseAttributes(objectAttributes, &base, &path);
    if (!NT_SUCCESS(status))
        return status;
    km::KeyId key = 0;
    // An empty path with a root opens another handle to the root key, with its own access.
    status = km::ToStatus(km::Registry().Open(base, path, &key));
    if (!NT_SUCCESS(status))
        return status;
    *keyHandle = km::InsertKeyHandle(key, desiredAccess);
    return STATUS_SUCCESS;
}

NTSTATUS ZwCreateKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess,
                     POBJECT_ATTRIBUTES objectAttributes, ULONG titleIndex,
                     PUNICODE_STRING keyClass, ULONG createOptions, PULONG disposition) {
    // Nothing is written to disk here, so volatile and non-volatile keys behave alike; the
    // title index and class are kept by no one.
    UNREFERENCED_PARAMETER(titleIndex);
    UNREFERENCED_PARAMETER(keyClass);
    UNREFERENCED_PARAMETER(createOptions);
    km::RequirePassive("ZwCreateKey");
    if (keyHandle == nullptr)
        return STATUS_INVALID_PARAMETER;
    *keyHandle = nullptr;
    km::KeyId base = 0;
    std::u16string path;
    NTSTATUS status = km::ParseAttributes(objectAttributes, &base, &path);
    if (!NT_SUCCESS(status))
        return status;
    km::KeyId key = 0;
    bool created = false;
    // created tells a new key from one that already existed, and disposition reports which of the
    // two it was.
    status = km::ToStatus(km::Registry().Create(base, path, false, &key, &created));
    if (!NT_SUCCESS(status))
        return status;
    *keyHandle = km::InsertKeyHandle(key, desiredAccess);
    if (disposition != nullptr)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName,
                         KEY_VALUE_INFORMATION_CLASS keyValueInformationClass,
                         PVOID keyValueInformation, ULONG length, PULONG resultLength) {
    km::RequirePassive("ZwQueryValueKey");
    KeyObject* key = nullptr;
    // The handle is checked before resultLength, so a bad handle gives STATUS_INVALID_HANDLE even
    // when resultLength is null.
    NTSTATUS status = km::ReferenceKey(keyHandle, KEY_QUERY_VALUE, &key);
    if (!NT_SUCCESS(status))
        return status;
    if (resultLength == nullptr)
        return STATUS_INVALID_PARAMETER;
    std::u16string name;
    if (!km::ToString(valueName, &name))
        return STATUS_OBJECT_NAME_INVALID;
    sim::RegistryValue value;
    status = km::ToStatus(km::Registry().GetValue(key->key, name, &value));
    if (!NT_SUCCESS(status))
        return status;

    const ULONG nameBytes = static_cast<ULONG>(name.size() * sizeof(WCHAR));
    const ULONG dataBytes = static_cast<ULONG>(value.data.size());
    // The fixed part, then the name and the data at their offsets.
    union {
        KEY_VALUE_BASIC_INFORMATION basic;
        KEY_VALUE_FULL_INFORMATION full;
        KEY_VALUE_PARTIAL_INFORMATION partial;
    } fixed = {};
    ULONG fixedBytes = 0, nameOffset = 0, dataOffset = 0, total = 0;
    switch (keyValueInformationClass) {
    case KeyValueBasicInformation:
        // The basic form carries only the name, so dataOffset stays 0 and no data is copied.
        fixedBytes = nameOffset = FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name);
        total = nameOffset + nameBytes;
        fixed.basic = {0, value.type, nameBytes, {}};
        break;
    case KeyValueFullInformation:
        fixedBytes = nameOffset = FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name);
        // The data is aligned to 4 bytes after the name. For example, if the name ends at byte 26,
        // the data starts at 28 and 2 bytes of padding are zeroed.
        dataOffset = (nameOffset + nameBytes + 3) & ~3u;
        total = dataOffset + dataBytes;
        fixed.full = {0, value.type, dataOffset, dataBytes, nameBytes, {}};
        break;
    case KeyValuePartialInformation:
        // The partial form carries only the data, so nameOffset stays 0 and no name is copied.
        fixedBytes = dataOffset = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
        total = dataOffset + dataBytes;
        fixed.partial = {0, value.type, dataBytes, {}};
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    *resultLength = total;
    // Below the fixed part, nothing is written.
    if (keyValueInformation == nullptr || length < fixedBytes)
        return STATUS_BUFFER_TOO_SMALL;
    auto* out = static_cast<PUCHAR>(keyValueInformation);
    std::memcpy(out, &fixed, fixedBytes);
    // A buffer holding the fixed part but not the whole result gets the fixed part and
    // STATUS_BUFFER_OVERFLOW.
    if (length < total)
        return STATUS_BUFFER_OVERFLOW;
    if (nameOffset != 0 && nameBytes != 0)
        std::memcpy(out + nameOffset, name.data(), nameBytes);
    if (nameOffset != 0 && dataOffset != 0) // the padding between name and data
        std::memset(out + nameOffset + nameBytes, 0, dataOffset - (nameOffset + nameBytes));
    if (dataOffset != 0 && dataBytes != 0)
        std::memcpy(out + dataOffset, value.data.data(), dataBytes);
    return STATUS_SUCCESS;
}

NTSTATUS ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG titleIndex, ULONG type,
                       PVOID data, ULONG dataSize) {
    UNREFERENCED_PARAMETER(titleIndex);
    km::RequirePassive("ZwSetValueKey");
    KeyObject* key = nullptr;
    NTSTATUS status = km::ReferenceKey(keyHandle, KEY_SET_VALUE, &key);
    if (!NT_SUCCESS(status))
        return status;
    std::u16string name;
    if (!km::ToString(valueName, &name))
        return STATUS_OBJECT_NAME_INVALID;
    // A null data pointer is accepted only with a size of 0, which stores an empty value.
    if (data == nullptr && dataSize != 0)
        return STATUS_INVALID_PARAMETER;
    return km::ToStatus(km::Registry().SetValue(key->key, name, type, data, dataSize));
}

NTSTATUS ZwDeleteValueKey(HANDLE keyHandle, PUNICODE_STRING valueName) {
    km::RequirePassive("ZwDeleteValueKey");
    KeyObject* key = nullptr;
    NTSTATUS status = km::ReferenceKey(keyHandle, KEY_SET_VALUE, &key);
    if (!NT_SUCCESS(status))
        return status;
    std::u16string name;
    if (!km::ToString(valueName, &name))
        return STATUS_OBJECT_NAME_INVALID;
    return km::ToStatus(km::Registry().DeleteValue(key->key, name));
}

NTSTATUS ZwDeleteKey(HANDLE keyHandle) {
    km::RequirePassive("ZwDeleteKey");
    KeyObject* key = nullptr;
    // Deleting a key needs the DELETE right. Handles to the key stay open, and later operations
    // through them report the key as deleted.
    NTSTATUS status = km::ReferenceKey(keyHandle, DELETE, &key);
    if (!NT_SUCCESS(status))
        return status;
    return km::ToStatus(km::Registry().DeleteKey(key->key));
}

NTSTATUS RtlQueryRegistryValues(ULONG relativeTo, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE queryTable,
                                PVOID context, PVOID environment) {
    km::RequirePassive("RtlQueryRegistryValues");
    if (queryTable == nullptr)
        return STATUS_INVALID_PARAMETER;
    km::KeyId top = 0;
    bool mayDelete = true;
    if (relativeTo & RTL_REGISTRY_HANDLE) {
        KeyObject* key = nullptr;
        // With RTL_REGISTRY_HANDLE, the path argument is a key handle. Values may then be deleted
        // only if that handle has KEY_SET_VALUE.
        NTSTATUS status = km::ReferenceKey(const_cast<PWSTR>(path), KEY_QUERY_VALUE, &key);
        if (!NT_SUCCESS(status))
            return status;
        top = key->key;
        mayDelete = (key->access & KEY_SET_VALUE) != 0;
    } else {
        // The OPTIONAL bit is removed before the base is checked. An absolute query must name its
        // path, while a relative base with no path queries the base key itself.
        ULONG base = relativeTo & ~static_cast<ULONG>(RTL_REGISTRY_OPTIONAL);
        if (base >= RTL_REGISTRY_MAXIMUM || (base == RTL_REGISTRY_ABSOLUTE && path == nullptr))
            return STATUS_INVALID_PARAMETER;
        std::u16string full =
            sim::RegistryStore::Join(km::RelativeRoot(base), path == nullptr ? u"" : path);
        sim::RegistryStore::Status s = km::Registry().Open(0, full, &top);
        // An optional key that is absent ends the query at once, with nothing delivered: a
        // caller must not count on defaults then, and initialises its variables itself.
        if (s == sim::RegistryStore::Status::NotFound && (relativeTo & RTL_REGISTRY_OPTIONAL))
            return STATUS_SUCCESS;
        if (s != sim::RegistryStore::Status::Ok)
            return km::ToStatus(s);
    }
    // The query holds the top key by its id, so no handle is opened or closed for a path query.
    return km::TableQuery(top, mayDelete, context, environment).Run(queryTable);
}
