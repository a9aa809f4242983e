// The standard unknown of kernel COM-style objects: CUnknown holds the reference count and the
// outer unknown, derived classes answer their interfaces in NonDelegatingQueryInterface, and
// objects live in pool.
#pragma once

#include "unknown.h"

DECLARE_INTERFACE(INonDelegatingUnknown) {
    STDMETHOD(NonDelegatingQueryInterface)(REFIID interfaceId, PVOID * object) PURE;
    STDMETHOD_(ULONG, NonDelegatingAddRef)() PURE;
    STDMETHOD_(ULONG, NonDelegatingRelease)() PURE;
};
typedef INonDelegatingUnknown* PNONDELEGATINGUNKNOWN;

class CUnknown : public INonDelegatingUnknown {
  public:
    // A null outer unknown makes the object its own: its IUnknown calls reach the
    // non-delegating methods.
    explicit CUnknown(PUNKNOWN outerUnknown)
        : m_lRefCount(0), m_pUnknownOuter(outerUnknown != nullptr ? outerUnknown : &m_inner) {
        m_inner.owner = this;
    }
    virtual ~CUnknown() = default;
    CUnknown(const CUnknown&) = delete;
    CUnknown& operator=(const CUnknown&) = delete;

    PUNKNOWN GetOuterUnknown() const { return m_pUnknownOuter; }

    STDMETHODIMP NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) override {
        if (IsEqualGUID(interfaceId, IID_IUnknown)) {
            *object = &m_inner;
            NonDelegatingAddRef();
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) NonDelegatingAddRef() override {
        return InterlockedIncrement(&m_lRefCount);
    }
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override {
        LONG count = InterlockedDecrement(&m_lRefCount);
        if (count == 0) {
            m_lRefCount = 1; // stable while the destructor runs
            delete this;
        }
        return static_cast<ULONG>(count);
    }

    // Objects are allocated zero-filled from pool and given back to it. noexcept: a failed
    // allocation yields null and no constructor runs. Out of line, so that the zero fill is
    // not taken for a dead store before the constructor.
    static void* operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept;
    static void operator delete(void* p) {
        if (p != nullptr)
            ExFreePool(p);
    }
    static void operator delete(void* p, POOL_TYPE, ULONG) { operator delete(p); }

  private:
    struct Inner : IUnknown {
        CUnknown* owner;
        STDMETHODIMP QueryInterface(REFIID interfaceId, PVOID* object) override {
            return owner->NonDelegatingQueryInterface(interfaceId, object);
        }
        STDMETHODIMP_(ULONG) AddRef() override { return owner->NonDelegatingAddRef(); }
        STDMETHODIMP_(ULONG) Release() override { return owner->NonDelegatingRelease(); }
    };

    LONG m_lRefCount;
    PUNKNOWN m_pUnknownOuter;
    Inner m_inner;
};

// The IUnknown methods of a class derived from CUnknown and from interfaces: they go to the
// outer unknown. The class defines NonDelegatingQueryInterface itself.
#define DECLARE_STD_UNKNOWN()                                                                      \
    STDMETHODIMP NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) override;          \
    STDMETHODIMP QueryInterface(REFIID interfaceId, PVOID* object) override {                      \
        return GetOuterUnknown()->QueryInterface(interfaceId, object);                             \
    }                                                                                              \
    STDMETHODIMP_(ULONG) AddRef() override {                                                       \
        return GetOuterUnknown()->AddRef();                                                        \
    }                                                                                              \
    STDMETHODIMP_(ULONG) Release() override {                                                      \
        return GetOuterUnknown()->Release();                                                       \
    }

#define DEFINE_STD_CONSTRUCTOR(Class)                                                              \
    Class(PUNKNOWN outerUnknown) : CUnknown(outerUnknown) {}

// The body of a factory: a zero-filled object from pool (tag "PcCr"), one reference on its
// `Base` interface handed to the caller.
#define STD_CREATE_BODY_(Class, unknown, outerUnknown, poolType, Base)                             \
    NTSTATUS ntStatus;                                                                             \
    Class* p = new (poolType, 'rCcP') Class(outerUnknown);                                         \
    if (p != nullptr) {                                                                            \
        *(unknown) = PUNKNOWN(static_cast<Base>(p));                                               \
        (*(unknown))->AddRef();                                                                    \
        ntStatus = STATUS_SUCCESS;                                                                 \
    } else {                                                                                       \
        ntStatus = STATUS_INSUFFICIENT_RESOURCES;                                                  \
    }                                                                                              \
    return ntStatus

#define STD_CREATE_BODY(Class, unknown, outerUnknown, poolType)                                    \
    STD_CREATE_BODY_(Class, unknown, outerUnknown, poolType, PUNKNOWN)
