// The packet pattern table: every pattern carries its rate exactly and never strays a whole
// sample from the rate's clock.
#include "usb/sampleratepatterntable.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// CheckPattern checks one pattern against the rate at perSecond packets per second (1000 frames or
// 8000 microframes). Each entry must be the floor or the ceiling of rate/perSecond, the entries
// must add up to exactly rate*count/perSecond, and the running total must stay less than one
// sample from the ideal. For 44100 Hz in frames, low is 44 and high is 45, and ten entries must
// add up to 441.
void CheckPattern(ULONG rate, const SampleRatePattern& p, ULONG perSecond, const char* kind) {
    SCOPED_TRACE(testing::Message() << rate << " Hz, " << kind);
    ASSERT_GT(p.count, 0u);
    ASSERT_NE(p.samples, nullptr);
    // The pattern's duration holds a whole number of samples, and the pattern holds exactly them.
    ASSERT_EQ(ULONGLONG(rate) * p.count % perSecond, 0u);
    const ULONG low = rate / perSecond;
    // The ceiling comes from adding perSecond-1 before dividing. When the rate divides evenly, as
    // 48000/1000 does, low and high are both 48 and every entry must equal it.
    const ULONG high = (rate + perSecond - 1) / perSecond;
    ULONGLONG sum = 0;
    double worst = 0;
    for (ULONG i = 0; i < p.count; ++i) {
        EXPECT_TRUE(p.samples[i] == low || p.samples[i] == high) << "entry " << i;
        sum += p.samples[i];
        // After i+1 packets the ideal total is rate*(i+1)/perSecond. For 44100 Hz microframes that
        // opens with 6, the ideal after one packet is 5.5125, so the drift is 0.4875.
        worst = std::max(worst, std::fabs(double(sum) - double(rate) * (i + 1) / perSecond));
    }
    EXPECT_EQ(sum, ULONGLONG(rate) * p.count / perSecond);
    EXPECT_LT(worst, 1.0);
}

TEST(SampleRatePatterns, EveryPatternCarriesItsRateExactly) {
    const ULONG rates[] = {768000, 705600, 384000, 352800, 192000, 176400, 96000, 88200,
                           48000,  44100,  32000,  22050,  16000,  11025,  8000};
    // The table rows must appear in the same descending order as this list, one row for each rate.
    ASSERT_EQ(kSampleRatePatternRows, std::size(rates));
    for (ULONG i = 0; i < kSampleRatePatternRows; ++i) {
        const SampleRatePatternRow& row = SampleRatePatternTable[i];
        EXPECT_EQ(row.rate, rates[i]);
        CheckPattern(row.rate, row.frame, 1000, "frames");
        CheckPattern(row.rate, row.microframe, 8000, "microframes");
        // The lookup must return the table's own row, so the addresses are compared rather than
        // the contents.
        EXPECT_EQ(FindSampleRatePattern(row.rate), &row);
    }
}

// Each length is the shortest that holds a whole number of samples. 44100 Hz needs 10 frames (441
// samples) or 80 microframes, since 44100/8000 is 5.5125. 705600 Hz needs 5 of either: 3528
// samples in frames, 441 in microframes.
TEST(SampleRatePatterns, LengthsOfTheLongPatterns) {
    struct Case {
        ULONG rate, frames, microframes;
    };
    const Case cases[] = {{44100, 10, 80}, {22050, 20, 160}, {11025, 40, 320}, {88200, 5, 40},
                          {705600, 5, 5},  {352800, 5, 10},  {48000, 1, 1}};
    for (const Case& c : cases) {
        const SampleRatePatternRow* row = FindSampleRatePattern(c.rate);
        ASSERT_NE(row, nullptr) << c.rate;
        EXPECT_EQ(row->frame.count, c.frames) << c.rate;
        EXPECT_EQ(row->microframe.count, c.microframes) << c.rate;
    }
    // With 5.5125 samples per microframe, the pattern opens on the ceiling and then falls to the
    // floor by its third entry.
    EXPECT_EQ(FindSampleRatePattern(44100)->microframe.samples[0], 6u);
    EXPECT_EQ(FindSampleRatePattern(44100)->microframe.samples[2], 5u);
}

TEST(SampleRatePatterns, RatesOutsideTheTableHaveNone) {
    // 0, 1, rates the table does not hold, one above its top and one a single hertz off a listed
    // rate all find no row.
    for (ULONG rate : {0u, 1u, 12000u, 24000u, 64000u, 1536000u, 44101u})
        EXPECT_EQ(FindSampleRatePattern(rate), nullptr) << rate;
}

} // namespace
