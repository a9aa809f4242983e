// ReadAsioPerformanceValues.
#include "performancevalues.h"

namespace {
constexpr WCHAR kPerformanceKey[] = TEXT("\\Registry\\Machine\\SOFTWARE\\VELMAR\\Orvik ASIO Performance");
constexpr ULONG kPlaybackMillisecondsLimit = 8, kPlaybackCountLimit = 8;
constexpr ULONG kCaptureMillisecondsLimit = 1, kCaptureCountLimit = 16;

// One value: 0 keeps the default, above the limit is cut to it.
ULONG Clamp(ULONG value, ULONG fallback, ULONG limit, LONG zeroBit, LONG limitBit, LONG* result) {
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
    if (millisecondsDefault == 0 || millisecondsDefault > msLimit || countDefault == 0 || countDefault > countLimit)
        return -2;

    ULONG msValue = 0, countValue = 0;
    ULONG msFallback = millisecondsDefault, countFallback = countDefault;
    RTL_QUERY_REGISTRY_TABLE table[3] = {};
    constexpr ULONG kTypeChecked = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK;
    constexpr ULONG kDwordCheck = static_cast<ULONG>(REG_DWORD) << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
    table[0].Flags = kTypeChecked;
    table[0].Name = const_cast<PWSTR>(capture ? TEXT("param3") : TEXT("param1"));
    table[0].EntryContext = &msValue;
    table[0].DefaultType = kDwordCheck | REG_DWORD;
    table[0].DefaultData = &msFallback;
    table[0].DefaultLength = sizeof(ULONG);
    table[1].Flags = kTypeChecked;
    table[1].Name = const_cast<PWSTR>(capture ? TEXT("param4") : TEXT("param2"));
    table[1].EntryContext = &countValue;
    table[1].DefaultType = kDwordCheck | REG_DWORD;
    table[1].DefaultData = &countFallback;
    table[1].DefaultLength = sizeof(ULONG);

    NTSTATUS status = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kPerformanceKey, table, nullptr, nullptr);
    if (!NT_SUCCESS(status)) {
        *milliseconds = millisecondsDefault;
        *count = countDefault;
        return 1;
    }
    LONG result = 0;
    *milliseconds = Clamp(msValue, millisecondsDefault, msLimit, 2, 4, &result);
    *count = Clamp(countValue, countDefault, countLimit, 8, 0x10, &result);
    return result;
}
