// The terminal entities: CUSBAudioTerminal and its input and output terminals, with their clock
// (UAC2), their controls and the connector state.
#pragma once

#include "usbaudioentity.h"

class CUSBAudioTerminal : public CUSBAudioEntity {
  public:
    using CUSBAudioEntity::CUSBAudioEntity;
    CUSBAudioTerminal* AsTerminal() override { return this; }

    USHORT GetTerminalType() const;
    BOOLEAN IsInputTerminal() const;
    // The clock the terminal runs from after Link; null under UAC1.
    CUSBAudioClock* GetClock() const { return clock_; }

    // bCSourceID under UAC2, -1 under UAC1.
    virtual LONG GetClockSourceID() = 0;
    // bmControls under UAC2, 0 under UAC1.
    virtual ULONG GetControls() = 0;
    // Control `index` is readable (index 1 is the connector).
    virtual BOOLEAN HasControl(ULONG index) = 0;
    // 1 connected, 0 not connected, -1 cannot tell.
    virtual LONG IsConnected();

  protected:
    BOOLEAN HasControlOf(ULONG index, ULONG controlCount);
    NTSTATUS LinkClock(ULONG offset);

    CUSBAudioClock* clock_;
};

class CUSBAudioInputTerminal : public CUSBAudioTerminal {
  public:
    using CUSBAudioTerminal::CUSBAudioTerminal;

    NTSTATUS Link() override;
    NTSTATUS GetName(char* buffer, ULONG size) override;
    LONG GetSourceID(ULONG) override { return -1; }
    LONG GetClockSourceID() override;
    ULONG GetControls() override;
    BOOLEAN HasControl(ULONG index) override { return HasControlOf(index, 6); }
};

class CUSBAudioOutputTerminal : public CUSBAudioTerminal {
  public:
    using CUSBAudioTerminal::CUSBAudioTerminal;

    NTSTATUS Link() override;
    NTSTATUS GetName(char* buffer, ULONG size) override;
    LONG GetSourceID(ULONG index) override;
    LONG GetClockSourceID() override;
    ULONG GetControls() override;
    BOOLEAN HasControl(ULONG index) override { return HasControlOf(index, 5); }

    CUSBAudioEntity* GetSource() const { return source_; }

  private:
    CUSBAudioEntity* source_;
};
