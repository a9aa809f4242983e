// Platform-internal registry services for the other kernel source files (the I/O manager's
// device keys). Not a Windows header: deliverables never include it.
#pragma once

#include "wdm.h"

#include <string>

namespace km {

// Opens the key at an absolute path ("\Registry\Machine\..."), creating it and any missing
// parents when `create` is set, as the PnP manager does for the keys it owns. The handle is an
// ordinary key handle with `access` granted; ZwClose closes it.
NTSTATUS OpenRegistryKeyByPath(const std::u16string& absolutePath, bool create, ACCESS_MASK access,
                               HANDLE* key);

} // namespace km
