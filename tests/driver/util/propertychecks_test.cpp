// The property-request checks: size queries, exact sizes and the basic-support answer.
#include "util/propertychecks.h"

#include <gtest/gtest.h>

namespace {

// Each row is a request and the sizes the caller demands. A zero ValueSize is a size query: it
// answers STATUS_BUFFER_OVERFLOW and writes the expected size back. The exact size with a value
// buffer succeeds. A larger size or a missing buffer gives STATUS_UNSUCCESSFUL, a smaller value or
// instance gives STATUS_BUFFER_TOO_SMALL, and every failure leaves ValueSize at 0. An expected
// size of 0 is an invalid parameter.
TEST(ValidatePropertyBuffer, AnswersBySize) {
    struct Case {
        ULONG valueSize, instanceSize; // in the request
        bool hasValue;
        ULONG expectSize, expectInstance;
        NTSTATUS status;
        ULONG sizeAfter;
    };
    const Case cases[] = {
        {0, 0, false, 4, 0, STATUS_BUFFER_OVERFLOW, 4},
        {4, 0, true, 4, 0, STATUS_SUCCESS, 4},
        {8, 0, true, 4, 0, STATUS_UNSUCCESSFUL, 0},
        {2, 0, true, 4, 0, STATUS_BUFFER_TOO_SMALL, 0},
        {4, 2, true, 4, 4, STATUS_BUFFER_TOO_SMALL, 0},
        {4, 0, false, 4, 0, STATUS_UNSUCCESSFUL, 0},
        {4, 0, true, 0, 0, STATUS_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases) {
        ULONG value = 0;
        PCPROPERTY_REQUEST request{};
        request.ValueSize = c.valueSize;
        request.InstanceSize = c.instanceSize;
        request.Value = c.hasValue ? &value : nullptr;
        EXPECT_EQ(ValidatePropertyBuffer(&request, c.expectSize, c.expectInstance), c.status);
        EXPECT_EQ(request.ValueSize, c.sizeAfter);
    }
    // A null request is refused before any size is read.
    EXPECT_EQ(ValidatePropertyBuffer(nullptr, 4, 0), STATUS_INVALID_PARAMETER);
}

// The answer depends on the room given. With 40 bytes or more the whole KSPROPERTY_DESCRIPTION is
// written and ValueSize becomes 40; with 16 only the 4-byte access flags fit; with 2 nothing fits.
// A type of 0xFFFF leaves the type set zeroed instead of naming the general set with that Id.
TEST(PropertyBasicSupport, WritesWhatFits) {
    UCHAR buffer[64];
    struct Case {
        ULONG size;
        ULONG type;
        NTSTATUS status;
        ULONG sizeAfter;
    };
    for (Case c : {Case{64, 0xFFFF, STATUS_SUCCESS, 40}, Case{40, 7, STATUS_SUCCESS, 40},
                   Case{16, 0xFFFF, STATUS_SUCCESS, 4}, Case{2, 0xFFFF, STATUS_BUFFER_TOO_SMALL, 0}}) {
        // Filling with 0xEE lets the checks tell written bytes from untouched ones.
        memset(buffer, 0xEE, sizeof buffer);
        PCPROPERTY_REQUEST request{};
        request.ValueSize = c.size;
        request.Value = buffer;
        EXPECT_EQ(PropertyBasicSupport(&request, 0x201, c.type), c.status);
        EXPECT_EQ(request.ValueSize, c.sizeAfter);
        if (c.sizeAfter >= 4) {
            // The first ULONG holds the access flags passed in, in both the short and the full
            // answer.
            EXPECT_EQ(*reinterpret_cast<ULONG*>(buffer), 0x201u);
        }
        if (c.sizeAfter == 4) {
            EXPECT_EQ(buffer[4], 0xEE); // only the access flags
        }
        if (c.sizeAfter == 40) {
            auto* d = reinterpret_cast<KSPROPERTY_DESCRIPTION*>(buffer);
            EXPECT_EQ(d->DescriptionSize, 40u);
            EXPECT_EQ(d->MembersListCount, 0u);
            EXPECT_EQ(d->PropTypeSet.Id, c.type == 0xFFFF ? 0u : c.type);
            EXPECT_EQ(IsEqualGUID(d->PropTypeSet.Set, KSPROPTYPESETID_General), c.type != 0xFFFF);
        }
    }
}

} // namespace
