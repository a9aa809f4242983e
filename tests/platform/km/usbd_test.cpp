// The USBD library routines: searches that stay inside the configuration descriptor, interface
// lengths, and the select-configuration request built from an interface list.
#include <usbdi.h>

#include "sim/machine/machine.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Configuration 1: interface 0 (class 1/1, no endpoints), interface 1 alternates 0 and 1 (class
// 1/2, alternate 1 with an audio descriptor and two endpoints), interface 2 (class 0xFF).
std::vector<UCHAR> Configuration() {
    std::vector<UCHAR> c = {
        9, 2,    0,    0,    3,    1,    0, 0x80, 50, // configuration; wTotalLength patched below
        9, 4,    0,    0,    0,    1,    1, 0,    0,  // interface 0
        9, 0x24, 1,    0,    1,    0,    0, 0,    0,  // class-specific header
        9, 4,    1,    0,    0,    1,    2, 0,    0,  // interface 1 alternate 0
        9, 4,    1,    1,    2,    1,    2, 0,    0,  // interface 1 alternate 1
        7, 0x24, 1,    1,    1,    1,    0,           // AS_GENERAL
        7, 5,    0x01, 0x05, 0xC8, 0x00, 1,           // isochronous OUT
        7, 5,    0x81, 0x11, 0x04, 0x00, 4,           // feedback IN
        9, 4,    2,    0,    0,    0xFF, 0, 0,    0,  // interface 2
    };
    c[2] = UCHAR(c.size());
    c[3] = UCHAR(c.size() >> 8);
    return c;
}

PUSB_CONFIGURATION_DESCRIPTOR AsConfig(std::vector<UCHAR>& c) {
    return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(c.data());
}

TEST(Usbd, ParseConfigurationDescriptorExMatchesEveryGivenCriterion) {
    std::vector<UCHAR> c = Configuration();
    auto* config = AsConfig(c);
    struct Case {
        LONG number, alternate, cls, subclass;
        int expectedOffset; // -1: none
    } cases[] = {
        {0, 0, -1, -1, 9},   {1, 0, -1, -1, 27},     {1, 1, -1, -1, 36}, {-1, -1, 1, 2, 27},
        {-1, 1, -1, -1, 36}, {-1, -1, 0xFF, -1, 66}, {1, 2, -1, -1, -1}, {3, -1, -1, -1, -1},
    };
    for (const Case& k : cases) {
        PUSB_INTERFACE_DESCRIPTOR found = USBD_ParseConfigurationDescriptorEx(
            config, config, k.number, k.alternate, k.cls, k.subclass, -1);
        if (k.expectedOffset < 0) {
            EXPECT_EQ(found, nullptr) << k.number << "/" << k.alternate;
        } else {
            EXPECT_EQ(reinterpret_cast<UCHAR*>(found), c.data() + k.expectedOffset)
                << k.number << "/" << k.alternate;
        }
    }
    // The search starts at the start position: from the AS_GENERAL on, only interface 2 is left.
    EXPECT_EQ(reinterpret_cast<UCHAR*>(
                  USBD_ParseConfigurationDescriptorEx(config, c.data() + 45, -1, -1, -1, -1, -1)),
              c.data() + 66);
}

TEST(Usbd, WalksStopAtTheEndAndAtBrokenDescriptors) {
    std::vector<UCHAR> c = Configuration();
    auto* config = AsConfig(c);
    // wTotalLength cut before interface 2: it is not found although its bytes are there.
    c[2] = 66;
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(config, config, 2, -1, -1, -1, -1), nullptr);
    c[2] = UCHAR(c.size());
    // A descriptor of length 0 ends the walk instead of looping on it.
    std::vector<UCHAR> broken = c;
    broken[18] = 0;
    EXPECT_EQ(
        USBD_ParseConfigurationDescriptorEx(AsConfig(broken), broken.data(), 1, -1, -1, -1, -1),
        nullptr);
    // A descriptor whose bLength reaches past the end is not returned.
    std::vector<UCHAR> overlong = c;
    overlong[66] = 40;
    EXPECT_EQ(USBD_ParseDescriptors(overlong.data(), ULONG(overlong.size()), overlong.data(),
                                    USB_INTERFACE_DESCRIPTOR_TYPE),
              reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(overlong.data() + 9));
    EXPECT_EQ(USBD_ParseDescriptors(overlong.data(), ULONG(overlong.size()), overlong.data() + 59,
                                    USB_INTERFACE_DESCRIPTOR_TYPE),
              nullptr);
    // ParseDescriptors returns the first of its type at or after the start.
    EXPECT_EQ(USBD_ParseDescriptors(c.data(), ULONG(c.size()), c.data() + 36,
                                    USB_ENDPOINT_DESCRIPTOR_TYPE),
              reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(c.data() + 52));
}

TEST(Usbd, InterfaceLengthCoversItsDescriptorsUpToTheNextInterface) {
    std::vector<UCHAR> c = Configuration();
    PUCHAR end = c.data() + c.size();
    EXPECT_EQ(
        USBD_GetInterfaceLength(reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(c.data() + 9), end),
        18u);
    EXPECT_EQ(
        USBD_GetInterfaceLength(reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(c.data() + 36), end),
        30u);
    EXPECT_EQ(
        USBD_GetInterfaceLength(reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(c.data() + 66), end),
        9u);
}

TEST(Usbd, CreateConfigurationRequestExSizesTheUrbForTheListedInterfaces) {
    sim::Machine machine;
    sim::ThreadGuard guard(machine.Clock(), "test");
    std::vector<UCHAR> c = Configuration();
    auto* config = AsConfig(c);
    USBD_INTERFACE_LIST_ENTRY list[] = {
        {reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(c.data() + 9), nullptr},
        {reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(c.data() + 36), nullptr},
        {nullptr, nullptr},
    };
    PURB urb = USBD_CreateConfigurationRequestEx(config, list);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(urb->UrbHeader.Length, 40 + GET_USBD_INTERFACE_SIZE(0) + GET_USBD_INTERFACE_SIZE(2));
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, config);
    ASSERT_EQ(list[0].Interface, &urb->UrbSelectConfiguration.Interface);
    EXPECT_EQ(list[0].Interface->Length, 24);
    EXPECT_EQ(list[0].Interface->NumberOfPipes, 0u);
    ASSERT_EQ(reinterpret_cast<PUCHAR>(list[1].Interface),
              reinterpret_cast<PUCHAR>(list[0].Interface) + 24);
    EXPECT_EQ(list[1].Interface->Length, 72);
    EXPECT_EQ(list[1].Interface->InterfaceNumber, 1);
    EXPECT_EQ(list[1].Interface->AlternateSetting, 1);
    EXPECT_EQ(list[1].Interface->NumberOfPipes, 2u);
    EXPECT_EQ(list[1].Interface->Pipes[0].MaximumTransferSize,
              ULONG(USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE));
    ExFreePool(urb);

    // A listed descriptor from elsewhere is refused.
    USB_INTERFACE_DESCRIPTOR stray = {9, 4, 0, 0, 0, 0, 0, 0, 0};
    USBD_INTERFACE_LIST_ENTRY bad[] = {{&stray, nullptr}, {nullptr, nullptr}};
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(config, bad), nullptr);
}

} // namespace
