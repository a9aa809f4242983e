// The kernel interface as drivers see it: executive, run-time library, I/O manager, registry.
#pragma once

#include "ntdef.h"
#include "ntstatus.h"
#include "wdm/ke.h"
#include "wdm/ex.h"
#include "wdm/rtl.h"
#include "wdm/io.h"
#include "wdm/zw.h"
