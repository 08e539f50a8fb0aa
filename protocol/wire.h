// The wire codec: every byte-order conversion of the library happens here.
// Integers go most significant byte first; Msg_Ids go as their 8 bytes in
// host order (least significant first), never converted.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "protocol/records.h"

namespace kestrix::detail {

inline uint32_t get_u32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void put_u32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// A value stored in network order, read back in host order (and back again).
inline uint32_t swap_net(uint32_t v) {
  unsigned char b[4];
  std::memcpy(b, &v, 4);
  return get_u32(b);
}

inline uint32_t header_length(const unsigned char* header) { return get_u32(header); }

// Composes one packet. The buffer is zero-filled and at least 1024 bytes
// (larger when the packet is), so fields whose source is null stay zero and
// every field advances by its full width.
class PacketWriter {
 public:
  PacketWriter(uint32_t total_length, uint32_t command_id, uint32_t sequence) : m_size(total_length) {
    if (total_length > kMinBuffer) {
      m_large.assign(total_length, 0);
      m_buffer = m_large.data();
      m_capacity = total_length;
    } else {
      std::memset(m_small, 0, sizeof m_small);
    }
    u32(total_length);
    u32(command_id);
    u32(sequence);
  }

  PacketWriter(const PacketWriter&) = delete;
  PacketWriter& operator=(const PacketWriter&) = delete;

  void u8(uint8_t v) {
    if (fits(1)) m_buffer[m_pos] = v;
    m_pos += 1;
  }
  void u32(uint32_t v) {
    if (fits(4)) put_u32(&m_buffer[m_pos], v);
    m_pos += 4;
  }
  // Up to the terminator, at most `width` bytes.
  void text(const char* s, size_t width) {
    if (s && fits(width)) std::memcpy(&m_buffer[m_pos], s, strnlen(s, width));
    m_pos += width;
  }
  void bytes(const void* p, size_t width) {
    if (p && width && fits(width)) std::memcpy(&m_buffer[m_pos], p, width);
    m_pos += width;
  }
  void msg_id(uint64_t id) { bytes(&id, 8); }
  void linkid(const cmpp_linkid* id) {
    if (id) {
      bytes(id->prefix, 4);
      bytes(id->datetime, 12);
      u32(id->seq);
    } else {
      m_pos += 20;
    }
  }

  const unsigned char* data() const { return m_buffer; }
  int size() const { return static_cast<int>(m_size); }

 private:
  static constexpr size_t kMinBuffer = 1024;
  bool fits(size_t width) const { return m_pos + width <= m_capacity; }

  size_t m_size;
  unsigned char m_small[kMinBuffer];
  std::vector<unsigned char> m_large;
  unsigned char* m_buffer = m_small;
  size_t m_capacity = kMinBuffer;
  size_t m_pos = 0;
};

// Decodes the byte-order-converted parts of bodies that were copied raw.
inline void linkid_to_host(cmpp_linkid& id) { id.seq = swap_net(id.seq); }

}  // namespace kestrix::detail
