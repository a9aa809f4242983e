// The trace macro family's back end: formats each message and writes it to the machine's sink.
#include "wpp.h"

#include "kernel.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {
// Set only by PlatformTraceStart and PlatformTraceStop. PlatformTraceMessage writes whether or not
// it is set.
bool gTracing = false;
}

void PlatformTraceStart(PVOID, PCUNICODE_STRING) { gTracing = true; }
void PlatformTraceStop(PVOID) { gTracing = false; }
BOOLEAN PlatformTraceActive() { return gTracing ? TRUE : FALSE; }

// Messages are dropped when there is no current machine. Formatted text is cut at 1023 characters,
// and only the part of `file` after its last '/' is kept. The entry is timestamped with the
// machine's clock.
void PlatformTraceMessage(ULONG level, ULONG flags, const char* file, const char* format, ...) {
    sim::Machine* machine = sim::Machine::CurrentOrNull();
    if (machine == nullptr)
        return;
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    const char* base = std::strrchr(file, '/');
    std::string line = std::string(base ? base + 1 : file) + ": " + text;
    machine->Trace().Write(machine->Clock().Now(), level, flags, std::move(line));
}
