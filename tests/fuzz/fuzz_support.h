// What the fuzz targets share: a log callback that renders and drops every
// text, and the start-up step that sends standard output to /dev/null (the
// library reports some failures there).
#pragma once

#include <cstdarg>
#include <cstdio>

namespace fuzz {

inline void sink_log(const char* format, ...) {
  char text[16384];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
}

inline int silence_stdout() {
  if (!std::freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

}  // namespace fuzz
