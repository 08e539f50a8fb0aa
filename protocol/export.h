// Moved to base/export.h; this forwarding header keeps the installed path.
#pragma once
#include "base/export.h"
