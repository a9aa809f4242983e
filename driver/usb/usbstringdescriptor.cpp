// CUSBStringDescriptor.
#include "usbstringdescriptor.h"

#include "util/pool.h"

// Every instance starts zero-filled, so both fields already hold 0 before the constructor sets
// them.
void* CUSBStringDescriptor::operator new(size_t size, POOL_TYPE type, ULONG tag) {
    return AllocateZeroedPool(size, type, tag);
}

void CUSBStringDescriptor::operator delete(void* p) {
    FreePoolIfSet(p);
}

void CUSBStringDescriptor::operator delete(void* p, POOL_TYPE, ULONG) {
    FreePoolIfSet(p);
}

CUSBStringDescriptor::CUSBStringDescriptor() : byteCount_(0), buffer_(nullptr) {}

void CUSBStringDescriptor::Empty() {
    if (buffer_ != nullptr)
        ExFreePoolWithTag(buffer_, kPoolTagDriver);
    buffer_ = nullptr;
    byteCount_ = 0;
}

NTSTATUS CUSBStringDescriptor::Allocate(ULONG characters) {
    // Emptying first means a failed call or a zero-character call leaves no buffer from an earlier
    // string behind.
    Empty();
    if (characters == 0)
        return STATUS_SUCCESS;
    // A descriptor's bLength is one byte; a count beyond 16 bits is no string at all.
    if (characters > 0x7FFE)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Each character takes two bytes, plus the 2-byte bLength/bDescriptorType header: 3 characters
    // take 8 bytes. The 0x7FFE cap keeps the total at most 0xFFFE.
    const ULONG bytes = characters * 2 + 2;
    buffer_ = static_cast<PUCHAR>(AllocateZeroedPool(bytes, gDriverPool.poolType, kPoolTagDriver));
    if (buffer_ == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    byteCount_ = bytes;
    return STATUS_SUCCESS;
}

void CUSBStringDescriptor::Truncate(ULONG byteCount) {
    if (byteCount < byteCount_)
        byteCount_ = byteCount;
}

PWCHAR CUSBStringDescriptor::GetString(ULONG i) const {
    if (buffer_ == nullptr)
        return nullptr;
    // Character i starts after the 2-byte header, so i = 3 is at byte 8. The caller keeps i below
    // GetLength().
    return reinterpret_cast<PWCHAR>(buffer_ + 2 + 2 * static_cast<SIZE_T>(i));
}

ULONG CUSBStringDescriptor::GetByteLength() const {
    // A count cut below 2 by Truncate reports no characters instead of a wrapped length.
    return byteCount_ < 2 ? 0 : byteCount_ - 2;
}

ULONG CUSBStringDescriptor::GetLength() const {
    return GetByteLength() / 2;
}
