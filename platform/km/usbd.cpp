// The USBD library routines: bounded walks over a configuration descriptor and the building of
// select-configuration requests.
#include "usbdi.h"

namespace {

// Pool tag given to ExAllocatePoolWithTag for the URB this file allocates; the caller's free must
// match it or use tag 0.
constexpr ULONG kUsbdTag = 'DBSU';

// The configuration's bytes as wTotalLength gives them.
struct Block {
    // First byte of the range, inclusive.
    PUCHAR begin;
    // One past the last byte; every bounds check compares against this.
    PUCHAR end;
};

Block ConfigurationBlock(PUSB_CONFIGURATION_DESCRIPTOR config) {
    auto* begin = reinterpret_cast<PUCHAR>(config);
    // For example, wTotalLength 34 gives a 34-byte block [begin, begin + 34).
    return {begin, begin + config->wTotalLength};
}

// The descriptor at p if it lies wholly inside the block and is well formed, else null.
PUSB_COMMON_DESCRIPTOR DescriptorAt(const Block& block, PUCHAR p) {
    // Checks that the two header bytes fit before bLength is read; a p before begin fails too.
    // Comparing the remaining distance avoids forming a pointer beyond end.
    if (p < block.begin || block.end - p < 2)
        return nullptr;
    auto* d = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(p);
    // A bLength of 0 would leave the walks stuck on the same p forever, and one above the
    // remaining bytes would run past end. For example, with 5 bytes left, a bLength of 9 gives
    // null.
    if (d->bLength < 2 || d->bLength > block.end - p)
        return nullptr;
    return d;
}

// -1 matches any value; anything else must be equal. For example, wanted 3 matches only value 3,
// and wanted 300 never matches a UCHAR.
bool Matches(LONG wanted, UCHAR value) {
    return wanted == -1 || wanted == value;
}

} // namespace

PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID descriptorBuffer, ULONG totalLength,
                                             PVOID startPosition, LONG descriptorType) {
    if (descriptorBuffer == nullptr || startPosition == nullptr)
        return nullptr;
    Block block{static_cast<PUCHAR>(descriptorBuffer),
                static_cast<PUCHAR>(descriptorBuffer) + totalLength};
    // Each step jumps by bLength. The first malformed or out-of-range descriptor ends the search
    // with null, so descriptors after it are never seen.
    for (auto* p = static_cast<PUCHAR>(startPosition);;) {
        PUSB_COMMON_DESCRIPTOR d = DescriptorAt(block, p);
        if (d == nullptr)
            return nullptr;
        // descriptorType is a LONG compared with a UCHAR, so a negative type or one above 255
        // never matches.
        if (d->bDescriptorType == descriptorType)
            return d;
        p += d->bLength;
    }
}

PUSB_INTERFACE_DESCRIPTOR
USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                    PVOID startPosition, LONG interfaceNumber,
                                    LONG alternateSetting, LONG interfaceClass,
                                    LONG interfaceSubClass, LONG interfaceProtocol) {
    if (configurationDescriptor == nullptr)
        return nullptr;
    Block block = ConfigurationBlock(configurationDescriptor);
    // Without a start position the walk begins at the configuration descriptor itself, which is
    // stepped over because it is not an interface descriptor.
    auto* p =
        static_cast<PUCHAR>(startPosition != nullptr ? startPosition : configurationDescriptor);
    while (PUSB_COMMON_DESCRIPTOR d =
               USBD_ParseDescriptors(block.begin, static_cast<ULONG>(block.end - block.begin), p,
                                     USB_INTERFACE_DESCRIPTOR_TYPE)) {
        // p moves past the found descriptor before the size check, so a short descriptor is
        // skipped and the next search begins after it.
        p = reinterpret_cast<PUCHAR>(d) + d->bLength;
        // An interface-type descriptor shorter than the full structure is passed over, not read as
        // an interface.
        if (d->bLength < sizeof(USB_INTERFACE_DESCRIPTOR))
            continue;
        auto* i = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(d);
        if (Matches(interfaceNumber, i->bInterfaceNumber) &&
            Matches(alternateSetting, i->bAlternateSetting) &&
            Matches(interfaceClass, i->bInterfaceClass) &&
            Matches(interfaceSubClass, i->bInterfaceSubClass) &&
            Matches(interfaceProtocol, i->bInterfaceProtocol))
            return i;
    }
    return nullptr;
}

ULONG USBD_GetInterfaceLength(PUSB_INTERFACE_DESCRIPTOR interfaceDescriptor, PUCHAR bufferEnd) {
    if (interfaceDescriptor == nullptr)
        return 0;
    // bufferEnd bounds the walk. The interface descriptor itself is the first element and counts
    // toward the length.
    Block block{reinterpret_cast<PUCHAR>(interfaceDescriptor), bufferEnd};
    PUCHAR p = block.begin;
    while (PUSB_COMMON_DESCRIPTOR d = DescriptorAt(block, p)) {
        // The p != begin test keeps the starting interface descriptor from ending the walk at zero
        // bytes.
        if (p != block.begin && d->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE)
            break;
        p += d->bLength;
    }
    // For example, a 9-byte interface descriptor followed by two 7-byte endpoint descriptors and
    // then another interface gives 23. A malformed descriptor also ends the count there.
    return static_cast<ULONG>(p - block.begin);
}

PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY interfaceList) {
    if (configurationDescriptor == nullptr || interfaceList == nullptr)
        return nullptr;
    Block block = ConfigurationBlock(configurationDescriptor);
    // Fixed part of the URB before the Interface array; each listed interface then adds its
    // variable size.
    ULONG size = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    for (PUSBD_INTERFACE_LIST_ENTRY e = interfaceList; e->InterfaceDescriptor != nullptr; ++e) {
        auto* p = reinterpret_cast<PUCHAR>(e->InterfaceDescriptor);
        // Only the fixed-size interface descriptor must lie inside the configuration. The list
        // must end with an entry whose InterfaceDescriptor is null.
        if (p < block.begin ||
            block.end - p < static_cast<ptrdiff_t>(sizeof(USB_INTERFACE_DESCRIPTOR)))
            return nullptr;
        size += GET_USBD_INTERFACE_SIZE(e->InterfaceDescriptor->bNumEndpoints);
    }
    // The size is passed on as a USHORT, so anything above 0xFFFF is refused rather than
    // truncated.
    if (size > 0xFFFF)
        return nullptr;
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kUsbdTag));
    if (urb == nullptr)
        return nullptr;
    // Zeroing leaves every field not set below, and every pipe field other than
    // MaximumTransferSize, at 0.
    RtlZeroMemory(urb, size);
    UsbBuildSelectConfigurationRequest(urb, static_cast<USHORT>(size), configurationDescriptor);
    // Interface information blocks are packed back to back, each one its own Length bytes after
    // the previous.
    auto* at = reinterpret_cast<PUCHAR>(&urb->UrbSelectConfiguration.Interface);
    for (PUSBD_INTERFACE_LIST_ENTRY e = interfaceList; e->InterfaceDescriptor != nullptr; ++e) {
        PUSB_INTERFACE_DESCRIPTOR d = e->InterfaceDescriptor;
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(at);
        info->Length = GET_USBD_INTERFACE_SIZE(d->bNumEndpoints);
        info->InterfaceNumber = d->bInterfaceNumber;
        info->AlternateSetting = d->bAlternateSetting;
        info->NumberOfPipes = d->bNumEndpoints;
        for (ULONG i = 0; i < d->bNumEndpoints; ++i)
            info->Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        // The entry points into the URB, so it stays valid only while the URB is allocated.
        e->Interface = info;
        at += info->Length;
    }
    return urb;
}
