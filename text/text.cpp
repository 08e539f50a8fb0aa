#include "text/text.h"

#include <iconv.h>

#include <cerrno>

namespace kestrix::text {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

}  // namespace

bool convert(std::string_view text, const char* from, const char* to, Invalid policy,
             std::string& out) {
  out.clear();
  iconv_t cd = iconv_open(to, from);
  if (cd == kNoConverter) return false;
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size();
  bool complete = true;
  char chunk[512];
  while (in_left > 0) {
    char* dst = chunk;
    size_t dst_left = sizeof chunk;
    const size_t r = iconv(cd, &in, &in_left, &dst, &dst_left);
    out.append(chunk, static_cast<size_t>(dst - chunk));
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      // EILSEQ, or an incomplete sequence at the end: one byte at a time.
      complete = false;
      if (policy == Invalid::kReplace) out += kReplacement;
      ++in;
      --in_left;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return complete;
}

std::string utf8_to_gbk(std::string_view utf8) {
  std::string out;
  convert(utf8, kUtf8, kGbk, Invalid::kSkip, out);
  return out;
}

std::string gbk_to_utf8(std::string_view gbk) {
  std::string out;
  convert(gbk, kGbk, kUtf8, Invalid::kSkip, out);
  return out;
}

std::string gbk_for_display(std::string_view gbk) {
  std::string out;
  // Replacing never leaves the output empty: empty after a failure means
  // there is no converter.
  if (!convert(gbk, kGbk, kUtf8, Invalid::kReplace, out) && out.empty()) return std::string(gbk);
  return out;
}

bool encode_content(std::string_view utf8, int fmt, std::string& out) {
  switch (fmt) {
    case 15:
      return convert(utf8, kUtf8, kGbk, Invalid::kSkip, out);
    case 8:
      return convert(utf8, kUtf8, kUcs2, Invalid::kSkip, out);
    case 0:
      out = utf8;
      for (unsigned char c : utf8)
        if (c > 0x7F) return false;
      return true;
    default:
      return false;
  }
}

std::string decode_content(std::string_view bytes, int fmt) {
  std::string out;
  if (fmt == 15)
    convert(bytes, kGbk, kUtf8, Invalid::kSkip, out);
  else if (fmt == 8)
    convert(bytes, kUcs2, kUtf8, Invalid::kSkip, out);
  else
    out = bytes;
  return out;
}

GbkCharEncoder::GbkCharEncoder() {
  iconv_t cd = iconv_open(kGbk, kUtf8);
  // iconv_open reports failure with (iconv_t)-1, not null; keeping that value out of m_cd lets
  // encode test for null.
  if (cd != kNoConverter) m_cd.reset(cd);
}

void GbkCharEncoder::CloseConverter::operator()(void* cd) const {
  iconv_close(static_cast<iconv_t>(cd));
}

bool GbkCharEncoder::encode(std::string_view utf8, std::string& out) {
  if (!m_cd) return false;
  iconv_t cd = static_cast<iconv_t>(m_cd.get());
  char* in = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size();
  char buffer[8];
  char* dst = buffer;
  size_t dst_left = sizeof buffer;
  // Clears any state left by the previous call, which may have failed midway.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  if (iconv(cd, &in, &in_left, &dst, &dst_left) == static_cast<size_t>(-1)) return false;
  const size_t n = sizeof buffer - dst_left;
  // Refuses empty input and four-byte forms. Two ASCII characters would also make two bytes, so
  // the caller must pass just one character.
  if (n == 0 || n > 2) return false;
  out.assign(buffer, n);
  return true;
}

}  // namespace kestrix::text
