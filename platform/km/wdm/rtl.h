// Run-time library: memory, counted strings, version checks.
#pragma once

#include "ke.h"

#include <string.h>

#define RtlZeroMemory(d, n) memset((d), 0, (n))
#define RtlFillMemory(d, n, v) memset((d), (v), (n))
#define RtlCopyMemory(d, s, n) memcpy((d), (s), (n))
#define RtlMoveMemory(d, s, n) memmove((d), (s), (n))
#define RtlEqualMemory(a, b, n) (memcmp((a), (b), (n)) == 0)
SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T length);

void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);
LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);
BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING prefix, PCUNICODE_STRING string, BOOLEAN caseInsensitive);
void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source);
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source);
WCHAR RtlUpcaseUnicodeChar(WCHAR c);
// Frees a string whose buffer the system allocated from pool (IoRegisterDeviceInterface's link).
void RtlFreeUnicodeString(PUNICODE_STRING string);
#define RTL_CONSTANT_STRING(s)                                                                    \
    { static_cast<USHORT>(sizeof(s) - sizeof((s)[0])), static_cast<USHORT>(sizeof(s)),           \
      const_cast<PWCH>(s) }
// Length in characters of a NUL-terminated UTF-16 string (the C library has none for char16_t).
SIZE_T RtlWideLength(PCWSTR s);

#define NTDDI_WIN7 0x06010000
#define NTDDI_WIN8 0x06020000
#define NTDDI_WINBLUE 0x06030000
#define NTDDI_WIN10 0x0A000000
BOOLEAN RtlIsNtDdiVersionAvailable(ULONG version);
