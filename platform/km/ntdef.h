// Basic kernel types, with the widths Windows gives them (LONG is 32-bit, WCHAR 16-bit).
#pragma once

#include <stddef.h>
#include <stdint.h>

// Pastes a u prefix onto the literal, so TEXT("Name") becomes the char16_t string u"Name" that
// PWSTR and WCHAR expect.
#define TEXT(s) u##s

#define IN
#define OUT
#define OPTIONAL
#define NTAPI
#define FORCEINLINE inline
#define UNREFERENCED_PARAMETER(p) ((void)(p))
// Expands to a no-op, so paged-code checks do nothing here.
#define PAGED_CODE() ((void)0)

typedef void VOID, *PVOID;
typedef char CHAR, *PCHAR, CCHAR;
typedef uint8_t UCHAR, *PUCHAR, BYTE, *PBYTE;
typedef int16_t SHORT, CSHORT;
typedef uint16_t USHORT, *PUSHORT, WORD;
// Fixed-width types keep LONG and ULONG at 32 bits even where C long is 64, so the structure sizes
// asserted in these headers hold.
typedef int32_t LONG, *PLONG;
typedef uint32_t ULONG, *PULONG, DWORD, *PDWORD;
typedef int64_t LONGLONG, *PLONGLONG, LONG64;
typedef uint64_t ULONGLONG, *PULONGLONG, ULONG64;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR, *PULONG_PTR, KAFFINITY;
typedef size_t SIZE_T, *PSIZE_T;
// BOOLEAN is one unsigned byte, not bool; code that tests it against FALSE treats every nonzero
// value as true.
typedef uint8_t BOOLEAN, *PBOOLEAN;
typedef char16_t WCHAR, *PWCHAR, *PWSTR, *PWCH;
typedef const char16_t *PCWSTR, *PCWCH;
typedef char* PSTR;
typedef const char* PCSTR;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef LONG NTSTATUS;
typedef ULONG ACCESS_MASK;
typedef UCHAR KIRQL, *PKIRQL;
typedef LONG KPRIORITY;
typedef CCHAR KPROCESSOR_MODE;

#define TRUE 1
#define MAXUSHORT 0xFFFF
#define MAXULONG 0xFFFFFFFFu
#define MAXLONG 0x7FFFFFFF
#define FALSE 0

// LowPart and HighPart overlay the two halves of QuadPart in little-endian order, so the split
// matches QuadPart only on a little-endian host.
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

// Length counts bytes, so a five-character name has Length 10; Buffer need not end in a NUL
// because none is counted.
typedef struct _UNICODE_STRING {
    USHORT Length;        // bytes, without a terminating NUL
    USHORT MaximumLength; // bytes
    PWCH Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
    struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

// 4 + 2 + 2 + 8 bytes leave no padding, which the assertion below checks and which IsEqualGUID
// relies on when it compares raw bytes.
typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID, *PGUID, IID, CLSID;
typedef const GUID& REFGUID;
typedef const GUID& REFIID;
typedef const GUID& REFCLSID;
static_assert(sizeof(GUID) == 16);

// Compares all 16 bytes in order and stops at the first difference.
inline bool IsEqualGUID(REFGUID a, REFGUID b) {
    const UCHAR* x = reinterpret_cast<const UCHAR*>(&a);
    const UCHAR* y = reinterpret_cast<const UCHAR*>(&b);
    for (int i = 0; i < 16; ++i)
        if (x[i] != y[i])
            return false;
    return true;
}
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
#define IsEqualIID IsEqualGUID

#define DEFINE_GUIDSTRUCT(g, n) struct n
// inline constexpr makes each GUID a single shared constant even when the header is included in
// many translation units.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)                              \
    inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

#define OBJ_CASE_INSENSITIVE 0x00000040
#define OBJ_KERNEL_HANDLE 0x00000200

typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

// The do/while (0) wrapper makes the macro act as one statement after an unbraced if;
// SecurityQualityOfService is always set to nullptr.
#define InitializeObjectAttributes(p, n, a, r, s)                                                 \
    do {                                                                                          \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);                                                  \
        (p)->RootDirectory = (r);                                                                 \
        (p)->Attributes = (a);                                                                    \
        (p)->ObjectName = (n);                                                                    \
        (p)->SecurityDescriptor = (s);                                                            \
        (p)->SecurityQualityOfService = nullptr;                                                  \
    } while (0)

#define FIELD_OFFSET(type, field) offsetof(type, field)
// Steps back from a member's address to its enclosing object: a LIST_ENTRY field at offset 8 in an
// object at 0x1000 has address 0x1008, and subtracting 8 gives 0x1000.
#define CONTAINING_RECORD(address, type, field)                                                   \
    (reinterpret_cast<type*>(reinterpret_cast<PCHAR>(address) - offsetof(type, field)))
// Only meaningful on true arrays; applied to a pointer it divides the pointer's size by the
// element size.
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))
#define RTL_NUMBER_OF(a) ARRAYSIZE(a)
// The status is read as a signed LONG, so any value with the top bit set is negative and fails,
// while zero and STATUS_PENDING pass.
#define NT_SUCCESS(s) (static_cast<NTSTATUS>(s) >= 0)

#define KernelMode 0
#define UserMode 1
