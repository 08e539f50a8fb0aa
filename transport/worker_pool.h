// Moved to dispatch/worker_pool.h; this forwarding header keeps the installed path.
#pragma once
#include "dispatch/worker_pool.h"
