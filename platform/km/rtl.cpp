// Run-time library: counted UTF-16 strings, memory comparison, the Windows version check.
#include "kernel.h"

// Returns how many leading bytes match, so a full match returns `length`. For example, "abc"
// against "abd" with length 3 stops at index 2 and returns 2. A zero length returns 0 without
// reading either pointer.
SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T length) {
    auto* x = static_cast<const UCHAR*>(a);
    auto* y = static_cast<const UCHAR*>(b);
    SIZE_T i = 0;
    while (i < length && x[i] == y[i])
        ++i;
    return i;
}

// Counts WCHARs up to the first zero unit. `s` must be non-null and terminated, because nothing
// bounds the scan.
SIZE_T RtlWideLength(PCWSTR s) {
    SIZE_T n = 0;
    while (s[n] != 0)
        ++n;
    return n;
}

void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
    if (source == nullptr) {
        destination->Length = destination->MaximumLength = 0;
        destination->Buffer = nullptr;
        return;
    }
    // Lengths are in bytes, two per WCHAR.
    SIZE_T bytes = RtlWideLength(source) * sizeof(WCHAR);
    // The cap keeps MaximumLength (bytes + 2) within a USHORT and even. A 40000-character source
    // gives 80000 bytes, and Length becomes 0xFFFC, silently truncating the view.
    if (bytes > 0xFFFC)
        bytes = 0xFFFC;
    destination->Length = static_cast<USHORT>(bytes);
    destination->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    // The string aliases the caller's buffer, and nothing is copied, so the source must outlive
    // every use of `destination`.
    destination->Buffer = const_cast<PWCH>(source);
}

// Upcases ASCII a-z, and 0xE0..0xFE apart from 0xF7, by subtracting 0x20. Every other unit, 0xFF
// included, comes back unchanged.
WCHAR RtlUpcaseUnicodeChar(WCHAR c) {
    if (c >= u'a' && c <= u'z')
        return static_cast<WCHAR>(c - u'a' + u'A');
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7))
        return static_cast<WCHAR>(c - 0x20);
    return c;
}

// Compares unit by unit over the shorter length and returns the difference of the first unequal
// units. If there is none, it returns the difference in character counts, so "ab" against "abc"
// gives -1.
LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
    USHORT na = a->Length / sizeof(WCHAR), nb = b->Length / sizeof(WCHAR);
    USHORT n = na < nb ? na : nb;
    for (USHORT i = 0; i < n; ++i) {
        WCHAR x = a->Buffer[i], y = b->Buffer[i];
        if (caseInsensitive) {
            x = RtlUpcaseUnicodeChar(x);
            y = RtlUpcaseUnicodeChar(y);
        }
        if (x != y)
            return static_cast<LONG>(x) - static_cast<LONG>(y);
    }
    return static_cast<LONG>(na) - static_cast<LONG>(nb);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
    // Unequal byte lengths answer FALSE at once, before any unit is read.
    return a->Length == b->Length && RtlCompareUnicodeString(a, b, caseInsensitive) == 0;
}

BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING prefix, PCUNICODE_STRING string, BOOLEAN caseInsensitive) {
    if (prefix->Length > string->Length)
        return FALSE;
    // Only the descriptor is copied and shortened to the prefix's length. Both strings still read
    // the same buffer, so the comparison sees just the string's head.
    UNICODE_STRING head = *string;
    head.Length = prefix->Length;
    return RtlCompareUnicodeString(prefix, &head, caseInsensitive) == 0;
}

void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
    if (source == nullptr) {
        destination->Length = 0;
        return;
    }
    // Copies the smaller of the source length and the destination capacity, so an oversized source
    // is truncated without any error status.
    USHORT bytes = source->Length < destination->MaximumLength ? source->Length : destination->MaximumLength;
    memmove(destination->Buffer, source->Buffer, bytes);
    destination->Length = bytes;
    // A terminator is written only when a spare WCHAR remains past the copied bytes, so a full
    // buffer is left unterminated.
    if (bytes + sizeof(WCHAR) <= destination->MaximumLength)
        destination->Buffer[bytes / sizeof(WCHAR)] = 0;
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
    if (source->Length == 0)
        return STATUS_SUCCESS;
    // The sum is taken in ULONG so that two USHORT lengths cannot wrap. On failure nothing is
    // copied and the destination is unchanged.
    if (static_cast<ULONG>(destination->Length) + source->Length > destination->MaximumLength)
        return STATUS_BUFFER_TOO_SMALL;
    // Length is a byte count, so the append offset is computed on a byte pointer.
    memmove(reinterpret_cast<PUCHAR>(destination->Buffer) + destination->Length, source->Buffer, source->Length);
    destination->Length = static_cast<USHORT>(destination->Length + source->Length);
    if (destination->Length + sizeof(WCHAR) <= destination->MaximumLength)
        destination->Buffer[destination->Length / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

// A null source becomes an empty string, which the append accepts as success without changing
// `destination`.
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source) {
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, source);
    return RtlAppendUnicodeStringToString(destination, &s);
}

BOOLEAN RtlIsNtDdiVersionAvailable(ULONG version) {
    // TRUE for any version at or below the simulated machine's configured ntddiVersion.
    return version <= km::Kernel::Get().Machine().Settings().ntddiVersion ? TRUE : FALSE;
}
