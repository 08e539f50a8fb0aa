/*
 * Converts message content between UTF-8 and the encoding its format number selects, and prints
 * log callback texts as whole lines. Formats 15 and 8 share one iconv loop that carries on past
 * bad input and reports it in its result; format 0 is copied.
 */
#include "tools/text.h"

#include <iconv.h>

#include <cerrno>

namespace kestrix::tool {

bool convert(const std::string& text, const char* from, const char* to, std::string& out) {
  out.clear();
  iconv_t cd = iconv_open(to, from);
  // iconv_open reports failure as -1, not null; `out` is empty then.
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size();
  bool ok = true;
  char chunk[512];
  while (in_left > 0) {
    char* dst = chunk;
    size_t dst_left = sizeof chunk;
    size_t r = iconv(cd, &in, &in_left, &dst, &dst_left);
    out.append(chunk, static_cast<size_t>(dst - chunk));
    if (r == static_cast<size_t>(-1)) {
      // Only the chunk was full: its bytes are already appended and iconv has advanced `in`, so
      // the next round goes on from there.
      if (errno == E2BIG) continue;
      ok = false;  // skip the byte that cannot be converted
      ++in;
      --in_left;
    }
  }
  iconv_close(cd);
  return ok;
}

std::string utf8_to_gbk(const std::string& text) {
  std::string out;
  convert(text, "UTF-8", "GB18030", out);
  return out;
}

std::string gbk_to_utf8(const std::string& text) {
  std::string out;
  convert(text, "GB18030", "UTF-8", out);
  return out;
}

bool encode_content(const std::string& text, int fmt, std::string& out) {
  switch (fmt) {
    case 15: return convert(text, "UTF-8", "GB18030", out);
    case 8: return convert(text, "UTF-8", "UCS-2BE", out);
    case 0:
      // Filled before the check, so the caller has the text even when the result is false.
      out = text;
      for (unsigned char c : text)
        if (c > 0x7F) return false;
      return true;
    default: return false;
  }
}

std::string decode_content(const std::string& bytes, int fmt) {
  std::string out;
  if (fmt == 15) convert(bytes, "GB18030", "UTF-8", out);
  else if (fmt == 8) convert(bytes, "UCS-2BE", "UTF-8", out);
  else out = bytes;
  return out;
}

void print_log_line(FILE* out, const char* format, va_list args) {
  va_list copy;
  // A pass uses up a va_list, so the copy measures and the original prints.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) return;
  std::string text(static_cast<size_t>(n), '\0');
  // The extra byte is the terminator, written where the string keeps its own.
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  if (text.empty() || text.back() != '\n') text += '\n';
  std::fputs(text.c_str(), out);
  std::fflush(out);
}

}  // namespace kestrix::tool
