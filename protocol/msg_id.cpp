#include "protocol/msg_id.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

MsgId MsgId::from_wire(const void* bytes8) {
  const auto* bytes = static_cast<const unsigned char*>(bytes8);
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | bytes[i];
  return from_value(value);
}

MsgId MsgId::from_wire(uint64_t wire_as_stored_in_records) {
  unsigned char bytes[8];
  std::memcpy(bytes, &wire_as_stored_in_records, sizeof bytes);
  return from_wire(static_cast<const void*>(bytes));
}

MsgId MsgId::from_value(uint64_t value) {
  MsgId id;
  id.m_value = value;
  return id;
}

// Each shift makes room for the next field, and each mask keeps an oversized argument out of its
// neighbours. Month 12, day 10, 13:05:09, gateway 12, sequence 1 gives c5345240000c0001.
MsgId MsgId::from_fields(int month, int day, int hour, int minute, int second, uint32_t gateway,
                         uint16_t sequence) {
  uint64_t v = static_cast<uint64_t>(month) & 0xF;
  v = v << 5 | (static_cast<uint64_t>(day) & 0x1F);
  v = v << 5 | (static_cast<uint64_t>(hour) & 0x1F);
  v = v << 6 | (static_cast<uint64_t>(minute) & 0x3F);
  v = v << 6 | (static_cast<uint64_t>(second) & 0x3F);
  v = v << 22 | (gateway & 0x3FFFFF);
  v = v << 16 | sequence;
  return from_value(v);
}

uint64_t MsgId::wire() const {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(m_value >> (56 - 8 * i));
  uint64_t wire;
  std::memcpy(&wire, bytes, sizeof wire);
  return wire;
}

MsgId MsgId::plus(uint32_t i) const {
  // The cut to 16 bits drops the carry before it can reach the gateway field: 65535 plus 2 gives
  // 1.
  const auto sequence = static_cast<uint16_t>(m_value + i);
  return from_value((m_value & ~uint64_t{0xFFFF}) | sequence);
}

bool MsgId::in_range(MsgId first, uint32_t count, uint32_t& index) const {
  if ((m_value & ~uint64_t{0xFFFF}) != (first.m_value & ~uint64_t{0xFFFF}) || count == 0)
    return false;
  const auto offset = static_cast<uint16_t>(sequence() - first.sequence());
  if (offset >= count) return false;
  index = offset;
  return true;
}

std::string MsgId::text() const {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(m_value));
  return hex;
}

bool MsgId::parse(const std::string& text, MsgId& out) {
  if (text.empty()) return false;
  // Hex is tried first, so 16 plain digits are read as hex, not as a decimal value.
  if (text.size() == 16 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
    out = from_value(std::strtoull(text.c_str(), nullptr, 16));
    return true;
  }
  if (text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  // strtoull sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // refuse a good number.
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (errno == ERANGE || *end != '\0') return false;
  out = from_value(value);
  return true;
}
