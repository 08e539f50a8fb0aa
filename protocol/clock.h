// The library's one source of local time. Every time text, Msg_Id and
// CMPP_CONNECT Timestamp is made from local_time_now(). Tests (and tools
// that replay a scenario) may install a fixed source; the source is read
// atomically, so any thread may call local_time_now() at any time.
#pragma once

#include <ctime>

#include "base/export.h"

namespace kestrix {

using LocalTimeSource = std::tm (*)();

// The current local time (std::localtime_r of the system clock, or what the
// installed source returns).
KESTRIX_API std::tm local_time_now();

// Installs a source of local time; nullptr restores the system clock.
KESTRIX_API void set_local_time_source(LocalTimeSource source);

}  // namespace kestrix
