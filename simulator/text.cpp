#include "simulator/text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/internal/strings.h"
#include "protocol/cmpp.h"

namespace kestrix::simulator {

uint64_t fnv1a(const std::string& text) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string today() {
  // Asked for every submit a simulator takes: each thread keeps the text
  // of its last second.
  thread_local std::time_t last = -1;
  thread_local char text[16] = {};
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm t{};
    localtime_r(&now, &t);
    std::strftime(text, sizeof text, "%Y%m%d", &t);
    last = now;
  }
  return text;
}

void print_log_line(FILE* out, const char* format, va_list args) {
  std::string text = kestrix::detail::vformat(format, args);
  if (text.empty() || text.back() != '\n') text += '\n';
  std::fputs(text.c_str(), out);
  std::fflush(out);
}

}  // namespace kestrix::simulator
