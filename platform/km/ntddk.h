// The kernel interface of a WDM driver (all of it lives in wdm.h here).
#pragma once

#include "wdm.h"
