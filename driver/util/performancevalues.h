// The ASIO performance values of the registry: milliseconds per transfer and transfers in flight.
#pragma once

#include <ntddk.h>

// Reads "param1"/"param2" (playback) or "param3"/"param4" (capture). Returns -1 for a null
// output, -2 for an unusable default (outputs untouched), 1 when the key cannot be read (both
// defaults written), else the bits of the values replaced: 2 and 4 for the milliseconds (0 kept
// the default, above the limit cut), 8 and 0x10 for the count.
LONG ReadAsioPerformanceValues(BOOLEAN capture, ULONG* milliseconds, ULONG* count, ULONG millisecondsDefault,
                               ULONG countDefault);
