/*
 * Turns GBK bytes into UTF-8 for display, 256 output bytes at a time, with a replacement character
 * for each byte that iconv stops at.
 */
#include "trace/gbk.h"

#include <iconv.h>

#include <cerrno>

namespace kestrix::detail {

std::string gbk_to_utf8(const char* bytes, size_t length) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  iconv_t cd = iconv_open("UTF-8", "GB18030");
  // With no converter available the bytes are returned unchanged.
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(bytes, length);
  char* in = const_cast<char*>(bytes);
  size_t in_left = length;
  char chunk[256];
  while (in_left > 0) {
    char* dst = chunk;
    size_t dst_left = sizeof chunk;
    size_t r = iconv(cd, &in, &in_left, &dst, &dst_left);
    out.append(chunk, static_cast<size_t>(dst - chunk));
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      // EILSEQ or an incomplete sequence at the end: replace one byte, go on.
      out += kReplacement;
      ++in;
      --in_left;
      // Null buffers put the converter back in its initial state before the next byte. The bytes
      // 41 FF 42 thus give A, U+FFFD, B.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace kestrix::detail
