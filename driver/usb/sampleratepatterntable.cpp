// SampleRatePatternTable: samples per 1 ms frame and per 125 us microframe for each rate the
// render path paces without feedback.
#include "sampleratepatterntable.h"

namespace {

// Each pattern holds the samples of its whole duration at its rate, every entry the floor or the
// ceiling of the mean, the ceilings spread out.
const ULONG kFrame768000[] = {768};
// Rates that divide evenly need a single entry: 768000 Hz is 768 samples per ms and 96 per 125 us.
const ULONG kMicro768000[] = {96};
// At 705.6 samples per ms, five frames carry 3528 samples: 706 × 3 + 705 × 2.
const ULONG kFrame705600[] = {706, 705, 706, 705, 706};
// Five microframes (625 us) carry 441 samples: 89 + 88 × 4.
const ULONG kMicro705600[] = {89, 88, 88, 88, 88};
const ULONG kFrame384000[] = {384};
const ULONG kMicro384000[] = {48};
const ULONG kFrame352800[] = {353, 353, 353, 353, 352};
// Ten microframes (1.25 ms) at 352.8 samples per ms carry 441 samples: 45 + 44 × 9.
const ULONG kMicro352800[] = {45, 44, 44, 44, 44, 44, 44, 44, 44, 44};
const ULONG kFrame192000[] = {192};
const ULONG kMicro192000[] = {24};
// Five frames carry 882 samples: 177 × 2 + 176 × 3.
const ULONG kFrame176400[] = {177, 176, 177, 176, 176};
const ULONG kMicro176400[] = {
    23, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22,
};
const ULONG kFrame96000[] = {96};
const ULONG kMicro96000[] = {12};
// 88.2 samples per ms over five frames gives 441: 89 + 88 × 4.
const ULONG kFrame88200[] = {89, 88, 88, 88, 88};
const ULONG kMicro88200[] = {
    12, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11,
    11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11,
};
const ULONG kFrame48000[] = {48};
const ULONG kMicro48000[] = {6};
// Ten frames carry 441 samples (45 + 44 × 9), which is 44100 per second.
const ULONG kFrame44100[] = {45, 44, 44, 44, 44, 44, 44, 44, 44, 44};
const ULONG kMicro44100[] = {
    6, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5,
    6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5,
    6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5,
};
const ULONG kFrame32000[] = {32};
const ULONG kMicro32000[] = {4};
// Twenty frames at 22.05 samples per ms carry 441 samples: 23 + 22 × 19.
const ULONG kFrame22050[] = {
    23, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22,
};
// Two milliseconds (16 microframes) a line.
const ULONG kMicro22050[] = {
    3, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3,
    2, 3, 3, 3, 2, 3, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3,
    3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3,
    3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 3, 2, 3, 3, 3, 2,
    3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3, 2,
};
const ULONG kFrame16000[] = {16};
const ULONG kMicro16000[] = {2};
// Forty frames at 11.025 samples per ms carry 441 samples: 12 + 11 × 39.
const ULONG kFrame11025[] = {
    12, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11,
    11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11,
};
// Two milliseconds (16 microframes) a line.
const ULONG kMicro11025[] = {
    2, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2,
    1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2,
    1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2,
    1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 2, 1,
    1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1,
    1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1,
    1, 2, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1,
    2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1,
    2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1,
    2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 2, 1, 1,
};
const ULONG kFrame8000[] = {8};
const ULONG kMicro8000[] = {1};

// N is deduced from the array itself, so a pattern's count cannot disagree with its length.
template <ULONG N> constexpr SampleRatePattern Pattern(const ULONG (&samples)[N]) {
    return {N, samples};
}

} // namespace

// The rate is pasted into both array names, so a row whose frame or microframe array is missing
// fails to compile.
#define PATTERN_ROW(rate)                                                                          \
    { rate, Pattern(kFrame##rate), Pattern(kMicro##rate) }

// Rows run from the highest rate down, and each row keeps its frame pattern and its microframe
// pattern together.
const SampleRatePatternRow SampleRatePatternTable[kSampleRatePatternRows] = {
    PATTERN_ROW(768000), PATTERN_ROW(705600), PATTERN_ROW(384000), PATTERN_ROW(352800),
    PATTERN_ROW(192000), PATTERN_ROW(176400), PATTERN_ROW(96000),  PATTERN_ROW(88200),
    PATTERN_ROW(48000),  PATTERN_ROW(44100),  PATTERN_ROW(32000),  PATTERN_ROW(22050),
    PATTERN_ROW(16000),  PATTERN_ROW(11025),  PATTERN_ROW(8000),
};

#undef PATTERN_ROW

// Linear search for an exact rate match. A rate without a row, such as 64000, returns nullptr.
const SampleRatePatternRow* FindSampleRatePattern(ULONG rate) {
    for (ULONG i = 0; i < kSampleRatePatternRows; ++i) {
        if (SampleRatePatternTable[i].rate == rate)
            return &SampleRatePatternTable[i];
    }
    return nullptr;
}
