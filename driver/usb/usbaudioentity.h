// CUSBAudioEntity, the base of every unit, terminal and clock of the AudioControl interface,
// and the two units that do no more than the base: CUSBAudioProcessingUnit and CUSBAudioDummyUnit.
#pragma once

#include <wdm.h>
#include <usb.h>

#include "util/pool.h"

class CUSBAudioCL;
class CUSBAudioClock;
class CUSBAudioTerminal;
class CUSBAudioFeatureUnit;

class CUSBAudioEntity : public CPoolObject {
  public:
    // descriptor points into the owner's configuration descriptor and must have passed
    // IsDescriptorUsable.
    CUSBAudioEntity(CUSBAudioCL* owner, const UCHAR* descriptor);
    virtual ~CUSBAudioEntity();
    CUSBAudioEntity(const CUSBAudioEntity&) = delete;
    CUSBAudioEntity& operator=(const CUSBAudioEntity&) = delete;

    // Resolves the IDs the descriptor names against the owner's entity list.
    virtual NTSTATUS Link() = 0;
    virtual void Dump();
    UCHAR GetID() const;
    // "Kind(id)", bounded and terminated; STATUS_BUFFER_OVERFLOW when it had to be cut.
    virtual NTSTATUS GetName(char* buffer, ULONG size) = 0;
    // The entity feeding input `index`, -1 when none.
    virtual LONG GetSourceID(ULONG index) = 0;

    // Kinds, since the driver has no RTTI: null unless the entity is one.
    virtual CUSBAudioClock* AsClock() { return nullptr; }
    virtual CUSBAudioTerminal* AsTerminal() { return nullptr; }
    virtual CUSBAudioFeatureUnit* AsFeatureUnit() { return nullptr; }

    UCHAR GetSubtype() const;
    const UCHAR* GetDescriptor() const { return descriptor_; }
    // The descriptor's name for the entity type, e.g. "InputTerminal", "ClockSelector".
    const char* GetTypeName() const;
    // Every ID the descriptor names as an input, audio sources first, then clocks; only what lies
    // inside bLength counts. For describing the topology, not for streaming.
    ULONG GetInputCount() const;
    LONG GetInputID(ULONG index) const;

    // Whether a class-specific AudioControl descriptor of this subtype is long enough for every
    // field the driver reads from it.
    static BOOLEAN IsDescriptorUsable(const UCHAR* descriptor, BOOLEAN audioClass2);

    CUSBAudioEntity* next; // the owner's list

  protected:
    // Formats "prefix(id)" the way the string-safe printf does.
    NTSTATUS FormatName(char* buffer, ULONG size, const char* prefix) const;
    BOOLEAN IsAudioClass2() const;

    // Class requests to this entity (wValue selector << 8 | channel). A get succeeds only when
    // the device sent all `length` bytes; RANGE replies are read with ReadPartial, which reports
    // how many came.
    NTSTATUS GetControl(UCHAR request, UCHAR selector, UCHAR channel, USHORT length, void* buffer);
    NTSTATUS ReadPartial(UCHAR request, UCHAR selector, UCHAR channel, USHORT length, void* buffer,
                         ULONG* transferred);
    NTSTATUS SetControl(UCHAR request, UCHAR selector, UCHAR channel, USHORT length, void* buffer);

    const UCHAR* descriptor_;
    CUSBAudioCL* owner_;
};

// A UAC1 processing unit: parsed, named, never linked into a stream path.
class CUSBAudioProcessingUnit : public CUSBAudioEntity {
  public:
    using CUSBAudioEntity::CUSBAudioEntity;
    NTSTATUS Link() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetName(char* buffer, ULONG size) override;
    LONG GetSourceID(ULONG) override { return -1; }
};

// Every other unit the parser accepts (mixer, selector, extension, effect, clock multiplier...).
class CUSBAudioDummyUnit : public CUSBAudioEntity {
  public:
    using CUSBAudioEntity::CUSBAudioEntity;
    NTSTATUS Link() override { return STATUS_SUCCESS; }
    NTSTATUS GetName(char* buffer, ULONG size) override;
    LONG GetSourceID(ULONG) override { return -1; }
};
