#include "app/gbk.h"

#include <iconv.h>

#include <cerrno>

namespace tolvane {

namespace {

std::string convert(const std::string& in_text, const char* from, const char* to) {
  std::string out;
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return in_text;
  char* in = const_cast<char*>(in_text.data());
  size_t left = in_text.size();
  char chunk[512];
  while (left > 0) {
    char* dst = chunk;
    size_t room = sizeof chunk;
    size_t r = iconv(cd, &in, &left, &dst, &room);
    out.append(chunk, static_cast<size_t>(dst - chunk));
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      out += '?';  // a character the other side cannot hold
      ++in;
      --left;
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace

std::string ToGbk(const QString& text) { return convert(text.toStdString(), "UTF-8", "GB18030"); }

QString FromGbk(const std::string& bytes) { return QString::fromStdString(convert(bytes, "GB18030", "UTF-8")); }

}  // namespace tolvane
