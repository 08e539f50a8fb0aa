// What the fuzz targets share: a log callback that renders and drops every
// text, the start-up step that sends standard output to /dev/null (the
// library reports some failures there), and one input given to a fresh
// target object.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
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

// Runs one input on a new `Target` (its run(data, size)); libFuzzer's
// result for an input that was read.
template <typename Target>
int run_one(const uint8_t* data, size_t size) {
  Target target;
  target.run(data, size);
  return 0;
}

}  // namespace fuzz
