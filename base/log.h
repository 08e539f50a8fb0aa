// The library's diagnostic lines: one entry point for every fixed text the
// library reports outside the packet trace (logins, receive loops, Release,
// the reader's failures, the trace's input errors).
//
// A line goes to the sink of the object that reports it (CCmpp::log_sink)
// when that is set, else to the process-wide sink. The process-wide sink's
// default writes the line and a newline to standard output in one write.
//
// Threads: sinks are called on whatever library thread reports the line
// (receive threads, requesting threads, Release), possibly several at once.
// A client reports its login lines while it holds that link's login lock,
// so a sink must not call back into the object whose line it is handed
// (queue the line instead). SetLogSink may be called from any thread; a
// line already on its way may still reach the sink it replaced.
#pragma once

#include <functional>
#include <string>

#include "base/export.h"

enum class LogLevel { debug, info, warning, error };

// `line` carries no trailing newline.
using LogSink = std::function<void(LogLevel level, const std::string& line)>;

// Replaces the process-wide sink; an empty sink restores the default.
KESTRIX_API void SetLogSink(LogSink sink);

// Lines below `least` are not even formatted and reach no sink, the
// object's own neither (debug, the default, lets every line through). A
// program that has no use for the line per packet sets info.
KESTRIX_API void SetLogLevel(LogLevel least);
