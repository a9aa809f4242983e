// A bounded copy: what does not fit is dropped with an error trace instead of overrunning.
#pragma once

#include <ntddk.h>

void SafeCopy(PVOID destination, SIZE_T destinationSize, const void* source, SIZE_T count);
