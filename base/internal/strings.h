// Small jobs on text that every layer above does the same way: printf into a
// std::string, a fixed-width field to a string, the first line of a secret
// file, IP:PORT, the time now in milliseconds and as UTC text, the length of a UTF-8
// sequence. Header-only, so that the
// library, the tool, the service and Tolvane share one copy of each without
// exporting it.
//
// Threads: functions on their arguments only.
#pragma once

#include <arpa/inet.h>

#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

namespace kestrix::detail {

// printf rules into a string of whatever length the text needs.
inline std::string vformat(const char* format, va_list args) {
  char small[512];
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  std::string out;
  if (n > 0 && static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
  } else if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, again);
    out.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

__attribute__((format(printf, 1, 2))) inline std::string format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = vformat(format, args);
  va_end(args);
  return out;
}

// Fixed-width text to a string: the bytes up to the first zero, at most
// `width`.
inline std::string fixed_text(const void* bytes, int width) {
  if (bytes == nullptr || width <= 0) return std::string();
  const char* p = static_cast<const char*>(bytes);
  return std::string(p, strnlen(p, static_cast<size_t>(width)));
}

// The first line of the file at `path`, without its line end, into `line`;
// false when the file cannot be read. A file that is empty gives an empty
// line: each caller says what an empty secret means to it.
inline bool read_first_line(const std::string& path, std::string& line) {
  std::ifstream in(path);
  if (!in) return false;
  line.clear();
  std::getline(in, line);
  if (in.bad()) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// "IP:PORT" with a dotted IPv4 address and a port 0 to 65535 into `ip` and
// `port`. With `default_port` 0 or more the ":PORT" may be left out and that
// port is taken; with a negative one it is required.
inline bool parse_ip_port(const std::string& text, int default_port, std::string& ip, int& port) {
  std::string host = text;
  int value = default_port;
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos && default_port < 0) return false;
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    const std::string digits = text.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    value = std::stoi(digits);
    if (value > 65535) return false;
  }
  in_addr address{};
  if (inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
  ip = host;
  port = value;
  return true;
}

// `at` in UTC as 2027-01-03T18:04:05Z.
inline std::string utc_text(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Wall-clock milliseconds since the epoch.
inline int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The length of the well-formed UTF-8 sequence at `p` (of `left` bytes),
// or 0 when it is none (a stray, overlong, surrogate or cut-off sequence).
inline size_t utf8_length(const unsigned char* p, size_t left) {
  const unsigned char c = p[0];
  size_t n;
  unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (left < n || p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < n; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  return n;
}

}  // namespace kestrix::detail
