#include "simulator/text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "protocol/cmpp.h"

namespace kestrix::tool {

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
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) return;
  std::string text(static_cast<size_t>(n), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  if (text.empty() || text.back() != '\n') text += '\n';
  std::fputs(text.c_str(), out);
  std::fflush(out);
}

std::string msg_id_text(uint64_t wire, bool network_order) {
  unsigned char bytes[8];
  std::memcpy(bytes, &wire, sizeof bytes);
  char hex[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
  uint64_t value = wire;
  if (network_order) {
    value = 0;
    for (unsigned char b : bytes) value = value << 8 | b;
  }
  std::string time, code;
  int sequence = 0;
  ParseMsgid(value, time, code, sequence);
  return std::string(hex) + " (time " + time + ", gateway " + code + ", sequence " + std::to_string(sequence) + ")";
}

bool parse_msg_id(const std::string& text, uint64_t& wire) {
  if (text.empty()) return false;
  unsigned char bytes[8];
  if (text.size() == 16 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
  } else {
    if (text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (errno == ERANGE || *end != '\0') return false;
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (56 - 8 * i));
  }
  std::memcpy(&wire, bytes, sizeof wire);
  return true;
}

}  // namespace kestrix::tool
