// CUSBStringDescriptor: one USB string descriptor as the device sent it, held in pool.
#pragma once

#include <wdm.h>

class CUSBStringDescriptor {
  public:
    static void* operator new(size_t size, POOL_TYPE type, ULONG tag);
    static void operator delete(void* p);
    static void operator delete(void* p, POOL_TYPE, ULONG);

    CUSBStringDescriptor();
    // Inline: no key function, so that code built with RTTI sees the class's type information.
    virtual ~CUSBStringDescriptor() { Empty(); }
    CUSBStringDescriptor(const CUSBStringDescriptor&) = delete;
    CUSBStringDescriptor& operator=(const CUSBStringDescriptor&) = delete;

    // Frees the old buffer; 0 characters leaves the holder empty, otherwise a zero-filled buffer
    // of characters x 2 + 2 bytes (header included) is held.
    NTSTATUS Allocate(ULONG characters);
    void Empty();
    // Never grows the byte count: a device that sent fewer bytes than were allocated for it
    // leaves the holder with what it sent.
    void Truncate(ULONG byteCount);

    // Address of character i (no terminator follows the last one); null when empty.
    PWCHAR GetString(ULONG i) const;
    ULONG GetByteLength() const; // bytes of the characters, without the 2-byte header
    ULONG GetLength() const;     // characters
    ULONG GetByteCount() const { return byteCount_; } // header included
    PUCHAR GetDescriptor() const { return buffer_; }  // bLength, bDescriptorType, characters

  private:
    ULONG byteCount_;
    PUCHAR buffer_;
};
