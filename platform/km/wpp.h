// Software tracing as drivers write it: a trace macro family whose messages go to the machine's
// trace sink. Formats are printf formats.
#pragma once

#include "ntdef.h"

#define TRACE_LEVEL_NONE 0
#define TRACE_LEVEL_CRITICAL 1
#define TRACE_LEVEL_ERROR 2
#define TRACE_LEVEL_WARNING 3
#define TRACE_LEVEL_INFORMATION 4
#define TRACE_LEVEL_VERBOSE 5

typedef struct _DRIVER_OBJECT* PDRIVER_OBJECT_FOR_TRACE;

void PlatformTraceStart(PVOID driverObject, PCUNICODE_STRING registryPath);
void PlatformTraceStop(PVOID driverObject);
void PlatformTraceMessage(ULONG level, ULONG flags, const char* file, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
BOOLEAN PlatformTraceActive();

#define WPP_INIT_TRACING(driverObject, registryPath) PlatformTraceStart((driverObject), (registryPath))
#define WPP_CLEANUP(driverObject) PlatformTraceStop(driverObject)
#define TraceEvents(level, flags, ...) PlatformTraceMessage((level), (flags), __FILE__, __VA_ARGS__)
#define DoTraceMessage(flags, ...) PlatformTraceMessage(TRACE_LEVEL_INFORMATION, (flags), __FILE__, __VA_ARGS__)
