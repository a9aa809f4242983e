// The string descriptor holder: its sizes, its characters and its pool.
#include "usb/usbstringdescriptor.h"

#include "kernel.h"
#include "tests/support/testmachine.h"

#include <gtest/gtest.h>

namespace {

// Each row fixes how the three sizes relate. GetByteCount is the whole descriptor, GetByteLength
// leaves out the 2-byte header, and GetLength counts whole 16-bit characters. For example, 3
// characters give 2 + 3*2 = 8 bytes, 6 bytes of text and 3 characters; truncating those to 5 bytes
// leaves 3 bytes of text and 1 whole character.
TEST(UsbStringDescriptor, SizesFollowTheCharacters) {
    testsupport::TestMachine machine;
    struct Case {
        ULONG characters;
        ULONG truncateTo; // 0: not truncated
        ULONG byteCount;
        ULONG byteLength;
        ULONG length;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 0},  {1, 0, 4, 2, 1},
        {2, 0, 6, 4, 2},  {3, 5, 5, 3, 1}, // a half character left by a short answer does not count
        {3, 20, 8, 6, 3},                  // truncation never grows the holder
        {3, 1, 1, 0, 0},                   // below the header: no characters
    };
    for (const Case& c : cases) {
        CUSBStringDescriptor holder;
        ASSERT_EQ(holder.Allocate(c.characters), STATUS_SUCCESS);
        if (c.truncateTo != 0)
            holder.Truncate(c.truncateTo);
        EXPECT_EQ(holder.GetByteCount(), c.byteCount) << c.characters << "/" << c.truncateTo;
        EXPECT_EQ(holder.GetByteLength(), c.byteLength) << c.characters << "/" << c.truncateTo;
        EXPECT_EQ(holder.GetLength(), c.length) << c.characters << "/" << c.truncateTo;
        // Only a zero-character allocation leaves the holder with no descriptor block.
        EXPECT_EQ(holder.GetDescriptor() == nullptr, c.characters == 0);
    }
    // Each holder is destroyed at the end of its loop pass, so no pool block may outlive it.
    EXPECT_EQ(km::Kernel::Get().PoolBlocks(), 0u);
}

TEST(UsbStringDescriptor, CharactersFollowTheHeaderAndReallocationStartsClean) {
    testsupport::TestMachine machine;
    CUSBStringDescriptor holder;
    // Before any allocation there is no character storage to point into.
    EXPECT_EQ(holder.GetString(0), nullptr);
    ASSERT_EQ(holder.Allocate(3), STATUS_SUCCESS);
    // Characters start right after the 2-byte header, so character 2 sits at byte 2 + 2*2 = 6.
    EXPECT_EQ(reinterpret_cast<PUCHAR>(holder.GetString(2)), holder.GetDescriptor() + 6);
    *holder.GetString(1) = u'x';
    // A second Allocate replaces the block rather than adding one, as the single pool block below
    // shows.
    ASSERT_EQ(holder.Allocate(3), STATUS_SUCCESS);
    EXPECT_EQ(*holder.GetString(1), 0); // zero-filled
    EXPECT_EQ(km::Kernel::Get().PoolBlocks(), 1u);
    holder.Empty();
    EXPECT_EQ(holder.GetLength(), 0u);
    EXPECT_EQ(km::Kernel::Get().PoolBlocks(), 0u);

    // The failure hook makes every pool allocation fail, so Allocate reports the shortage and the
    // holder stays empty.
    km::Kernel::Get().SetPoolFailure([](ULONG, SIZE_T) { return true; });
    EXPECT_EQ(holder.Allocate(4), STATUS_INSUFFICIENT_RESOURCES);
    km::Kernel::Get().SetPoolFailure(nullptr);
    EXPECT_EQ(holder.GetByteCount(), 0u);
}

} // namespace
