// The kernel's COM-style base interface, as PortCls and KS objects use it: QueryInterface answers
// an NTSTATUS.
#pragma once

#include "wdm.h"

#define STDMETHODCALLTYPE
#define STDMETHOD(method) virtual NTSTATUS method
#define STDMETHOD_(type, method) virtual type method
#define STDMETHODIMP NTSTATUS
#define STDMETHODIMP_(type) type
#define PURE = 0
#define DECLARE_INTERFACE(name) struct name
#define DECLARE_INTERFACE_(name, base) struct name : public base

// {00000000-0000-0000-C000-000000000046}
DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x46);

DECLARE_INTERFACE(IUnknown) {
    STDMETHOD(QueryInterface)(REFIID interfaceId, PVOID * object) PURE;
    STDMETHOD_(ULONG, AddRef)() PURE;
    STDMETHOD_(ULONG, Release)() PURE;
};
typedef IUnknown* PUNKNOWN;
