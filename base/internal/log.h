// Inside the library: formats one diagnostic line and hands it to a sink.
#pragma once

#include "base/log.h"

namespace kestrix::detail {

// Formats with printf rules, strips trailing line ends, and passes the line
// to `own` when that is set, else to the process-wide sink.
void log_line(const LogSink* own, LogLevel level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace kestrix::detail
