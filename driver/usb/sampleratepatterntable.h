// SampleRatePatternTable: for each rate the render path can pace without feedback, the samples
// each 1 ms frame (full speed) or 125 us microframe (high speed) carries, as a repeating pattern.
#pragma once

#include <wdm.h>

struct SampleRatePattern {
    ULONG count;          // entries; the pattern repeats after them
    const ULONG* samples; // samples per (micro)frame
};

struct SampleRatePatternRow {
    ULONG rate; // Hz
    SampleRatePattern frame;
    SampleRatePattern microframe;
};

constexpr ULONG kSampleRatePatternRows = 15;
extern const SampleRatePatternRow SampleRatePatternTable[kSampleRatePatternRows];

// The row of a rate, null when the table has none.
const SampleRatePatternRow* FindSampleRatePattern(ULONG rate);
