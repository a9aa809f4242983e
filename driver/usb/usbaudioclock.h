// The UAC2 clock entities: CUSBAudioClock (the rate interface every clock answers),
// CUSBAudioClockSource and CUSBAudioClockSelector.
#pragma once

#include "usbaudioentity.h"

class CUSBAudioClock : public CUSBAudioEntity {
  public:
    using CUSBAudioEntity::CUSBAudioEntity;
    CUSBAudioClock* AsClock() override { return this; }

    virtual NTSTATUS GetSampleRate(ULONG* rate) = 0;
    // Lowest and highest rate over the clock's subranges (see the source for the bounds).
    virtual NTSTATUS GetSampleRateRange(ULONG* minimum, ULONG* maximum, ULONG lower,
                                        ULONG upper) = 0;
    // STATUS_SUCCESS when supported.
    virtual NTSTATUS IsSampleRateSupported(ULONG rate) = 0;
    virtual NTSTATUS SetSampleRate(ULONG rate) = 0;
    virtual BOOLEAN IsValid() = 0;

    // Whether `clock` feeds this one, directly or through selectors, looking at most `depth`
    // levels down (deeper counts as feeding it, which is what a loop of selectors looks like).
    virtual BOOLEAN DependsOn(const CUSBAudioClock* clock, ULONG depth) = 0;
};

// RANGE replies longer than this many subranges do not fit a control transfer.
constexpr ULONG kMaxClockSubranges = 5461;
// How many selectors deep a clock chain may go.
constexpr ULONG kMaxClockDepth = 16;

class CUSBAudioClockSource : public CUSBAudioClock {
  public:
    using CUSBAudioClock::CUSBAudioClock;

    NTSTATUS Link() override;
    NTSTATUS GetName(char* buffer, ULONG size) override;
    LONG GetSourceID(ULONG) override { return -1; }

    NTSTATUS GetSampleRate(ULONG* rate) override;
    // The minimum takes a subrange's dMIN when still 0, or when lower and not below `lower`; the
    // maximum likewise with dMAX and `upper`. So the first subrange always counts.
    NTSTATUS GetSampleRateRange(ULONG* minimum, ULONG* maximum, ULONG lower, ULONG upper) override;
    NTSTATUS IsSampleRateSupported(ULONG rate) override;
    NTSTATUS SetSampleRate(ULONG rate) override;
    BOOLEAN IsValid() override;
    BOOLEAN DependsOn(const CUSBAudioClock*, ULONG) override { return FALSE; }

  private:
    // The RANGE parameter block: `*count` subranges of 12 bytes after the 2-byte count, in a
    // block the caller frees.
    NTSTATUS ReadRanges(PUCHAR* block, ULONG* count);
};

class CUSBAudioClockSelector : public CUSBAudioClock {
  public:
    using CUSBAudioClock::CUSBAudioClock;

    NTSTATUS Link() override;
    NTSTATUS GetName(char* buffer, ULONG size) override;
    // baCSourceID[index]; -1 at or beyond bNrInPins.
    LONG GetSourceID(ULONG index) override;

    NTSTATUS GetSampleRate(ULONG* rate) override;
    NTSTATUS GetSampleRateRange(ULONG* minimum, ULONG* maximum, ULONG lower, ULONG upper) override;
    NTSTATUS IsSampleRateSupported(ULONG rate) override;
    // The first input whose clock takes the rate becomes the selected one.
    NTSTATUS SetSampleRate(ULONG rate) override;
    BOOLEAN IsValid() override;
    BOOLEAN DependsOn(const CUSBAudioClock* clock, ULONG depth) override;

    // Inputs are numbered from 1.
    NTSTATUS GetCurrentInput(UCHAR* pin);
    NTSTATUS SetCurrentInput(UCHAR pin);
    ULONG GetInputPinCount() const;

  private:
    // The clock of input pin (from 1), null when the pin is out of range, names no clock, or
    // the selector sits in a loop.
    CUSBAudioClock* InputClock(ULONG pin);
    // The clock of the input selected now, null as InputClock.
    CUSBAudioClock* SelectedClock();

    BOOLEAN looped_; // its inputs lead back to itself: every rate operation is refused
};
