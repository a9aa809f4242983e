// SafeCopy.
#include "safecopy.h"

#include "trace.h"

void SafeCopy(PVOID destination, SIZE_T destinationSize, const void* source, SIZE_T count) {
    // All or nothing: a count larger than the destination leaves it untouched instead of copying a
    // prefix.
    if (count > destinationSize) {
        TraceError("SafeCopy: %zu bytes do not fit into %zu, nothing copied", count, destinationSize);
        return;
    }
    // RtlMoveMemory also copies correctly when source and destination overlap.
    RtlMoveMemory(destination, source, count);
}
