// The driver's trace flags and levels.
#pragma once

#include <wpp.h>

// Bits of the WPP flag mask; each macro below pairs one level with one of these flags.
#define TRACE_FLAG_ERROR 0x00000001
#define TRACE_FLAG_WARNING 0x00000002
#define TRACE_FLAG_FUNCTION 0x00000004
#define TRACE_FLAG_POWER 0x00000010
#define TRACE_FLAG_DUMP 0x00000100

#define TraceError(...) TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ERROR, __VA_ARGS__)
#define TraceWarning(...) TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_WARNING, __VA_ARGS__)
// TraceInfo and TracePower share the information level and differ only by flag, so each can be
// enabled alone.
#define TraceInfo(...) TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_FUNCTION, __VA_ARGS__)
#define TracePower(...) TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, __VA_ARGS__)
#define TraceDump(...) TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DUMP, __VA_ARGS__)
