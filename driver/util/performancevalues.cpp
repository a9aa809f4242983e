// ReadAsioPerformanceValues.
#include "performancevalues.h"

namespace {
// An absolute registry path, because the query below uses RTL_REGISTRY_ABSOLUTE.
constexpr WCHAR kPerformanceKey[] = TEXT("\\Registry\\Machine\\SOFTWARE\\VELMAR\\Orvik ASIO Performance");
// These are the upper bounds per direction. They are used both to refuse a default and to cut a
// registry value.
constexpr ULONG kPlaybackMillisecondsLimit = 8, kPlaybackCountLimit = 8;
constexpr ULONG kCaptureMillisecondsLimit = 1, kCaptureCountLimit = 16;

// A type-checked REG_DWORD stored directly into `value`, `fallback` when absent.
void DwordEntry(PRTL_QUERY_REGISTRY_TABLE entry, PCWSTR name, ULONG* value, ULONG* fallback) {
    // DIRECT stores the REG_DWORD straight into the ULONG at EntryContext. TYPECHECK needs the
    // expected type in the top byte of DefaultType and refuses a value of another type instead of
    // copying it.
    entry->Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK;
    entry->Name = const_cast<PWSTR>(name);
    entry->EntryContext = value;
    entry->DefaultType = (static_cast<ULONG>(REG_DWORD) << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_DWORD;
    entry->DefaultData = fallback;
    entry->DefaultLength = sizeof(ULONG);
}

// One value: 0 keeps the default, above the limit is cut to it.
ULONG Clamp(ULONG value, ULONG fallback, ULONG limit, LONG zeroBit, LONG limitBit, LONG* result) {
    // 0 keeps the default. Above the limit, the limit is used, and each case sets its own bit in
    // the result.
    if (value == 0) {
        *result |= zeroBit;
        return fallback;
    }
    if (value > limit) {
        *result |= limitBit;
        return limit;
    }
    return value;
}
} // namespace

LONG ReadAsioPerformanceValues(BOOLEAN capture, ULONG* milliseconds, ULONG* count, ULONG millisecondsDefault,
                               ULONG countDefault) {
    if (milliseconds == nullptr || count == nullptr)
        return -1;
    ULONG msLimit = capture ? kCaptureMillisecondsLimit : kPlaybackMillisecondsLimit;
    ULONG countLimit = capture ? kCaptureCountLimit : kPlaybackCountLimit;
    // Defaults outside 1..limit are refused before the registry is touched, so every value
    // returned below lies in 1..limit.
    if (millisecondsDefault == 0 || millisecondsDefault > msLimit || countDefault == 0 || countDefault > countLimit)
        return -2;

    ULONG msValue = 0, countValue = 0;
    ULONG msFallback = millisecondsDefault, countFallback = countDefault;
    // The third entry stays zeroed and ends the table for RtlQueryRegistryValues.
    RTL_QUERY_REGISTRY_TABLE table[3] = {};
    DwordEntry(&table[0], capture ? TEXT("param3") : TEXT("param1"), &msValue, &msFallback);
    DwordEntry(&table[1], capture ? TEXT("param4") : TEXT("param2"), &countValue, &countFallback);

    NTSTATUS status = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kPerformanceKey, table, nullptr, nullptr);
    // Any failure of the query gives both defaults, never a mix of read and default values.
    if (!NT_SUCCESS(status)) {
        *milliseconds = millisecondsDefault;
        *count = countDefault;
        return 1;
    }
    // Example for capture with defaults 1 ms and 4: param3 = 5 is cut to 1 (bit 4), param4 = 0
    // keeps 4 (bit 8), so the result is 0xC.
    LONG result = 0;
    *milliseconds = Clamp(msValue, millisecondsDefault, msLimit, 2, 4, &result);
    *count = Clamp(countValue, countDefault, countLimit, 8, 0x10, &result);
    return result;
}
