// Internal to libkestrix: not installed; included by the library's own sources only.
// The wire format and its codec: the packet lengths every writer, decoder,
// reader and the trace use, and every byte-order conversion of the library.
// Integers go most significant byte first; Msg_Ids go as their 8 bytes in
// host order (least significant first), never converted.
//
// Threads: constants and functions on their arguments; a PacketWriter
// belongs to the thread that composes with it.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/internal/strings.h"
#include "protocol/limits.h"
#include "protocol/records.h"

namespace kestrix::detail {

// Total_Length, Command_Id, Sequence_Id.
inline constexpr uint32_t kHeaderLength = 12;
// The longest packet a reader accepts (and the readers' buffer).
inline constexpr uint32_t kMaxPacket = 4096;

// Total_Length of each packet of a fixed size.
inline constexpr uint32_t kConnectLength = kHeaderLength + sizeof(cmpp_connect);           // 39
inline constexpr uint32_t kConnectRespLength = kHeaderLength + sizeof(cmpp_connect_resp);  // 33
inline constexpr uint32_t kTerminateLength = kHeaderLength;                                // 12
inline constexpr uint32_t kMsgRespLength =
    kHeaderLength + sizeof(cmpp_msg_resp);  // 24: SUBMIT_RESP, DELIVER_RESP
inline constexpr uint32_t kQueryLength = kHeaderLength + sizeof(cmpp_query);           // 39
inline constexpr uint32_t kQueryRespLength = kHeaderLength + sizeof(cmpp_query_resp);  // 63
inline constexpr uint32_t kCancelLength = kHeaderLength + 8;                           // 20: Msg_Id
inline constexpr uint32_t kCancelRespLength = kHeaderLength + 4;      // 16: Success_Id
inline constexpr uint32_t kActiveTestLength = kHeaderLength;          // 12
inline constexpr uint32_t kActiveTestRespLength = kHeaderLength + 1;  // 13: Reserved
static_assert(kConnectLength == 39 && kConnectRespLength == 33 && kMsgRespLength == 24 &&
              kQueryLength == 39 && kQueryRespLength == 63);

// The name of a Command_Id ("CMPP_SUBMIT_RESP"); nullptr for one this stack
// does not know.
constexpr const char* command_name(uint32_t command) {
  switch (command) {
    case CMPP_CONNECT:
      return "CMPP_CONNECT";
    case CMPP_CONNECT_RESP:
      return "CMPP_CONNECT_RESP";
    case CMPP_TERMINATE:
      return "CMPP_TERMINATE";
    case CMPP_TERMINATE_RESP:
      return "CMPP_TERMINATE_RESP";
    case CMPP_SUBMIT:
      return "CMPP_SUBMIT";
    case CMPP_SUBMIT_RESP:
      return "CMPP_SUBMIT_RESP";
    case CMPP_DELIVER:
      return "CMPP_DELIVER";
    case CMPP_DELIVER_RESP:
      return "CMPP_DELIVER_RESP";
    case CMPP_QUERY:
      return "CMPP_QUERY";
    case CMPP_QUERY_RESP:
      return "CMPP_QUERY_RESP";
    case CMPP_CANCEL:
      return "CMPP_CANCEL";
    case CMPP_CANCEL_RESP:
      return "CMPP_CANCEL_RESP";
    case CMPP_ACTIVE_TEST:
      return "CMPP_ACTIVE_TEST";
    case CMPP_ACTIVE_TEST_RESP:
      return "CMPP_ACTIVE_TEST_RESP";
    default:
      return nullptr;
  }
}

// CMPP_SUBMIT body: the fixed fields before DestUsr_tl, then DestUsr_tl,
// 32 bytes per destination, Dest_terminal_type, Msg_Length, the content and
// the 20-byte LinkID. Offsets count from the body's start.
inline constexpr uint32_t kSubmitDestCountAt = offsetof(cmpp_submit, DestUsr_tl);        // 128
inline constexpr uint32_t kSubmitDestAt = offsetof(cmpp_submit, Dest_terminal_Id);       // 129
inline constexpr uint32_t kTerminalIdWidth = sizeof(cmpp_submit{}.Dest_terminal_Id[0]);  // 32
inline constexpr uint32_t kMaxDestinations = kestrix::kMaxDestinations;
static_assert(sizeof(cmpp_submit{}.Dest_terminal_Id) / kTerminalIdWidth == kMaxDestinations);
inline constexpr uint32_t kSubmitFixedLength =
    kHeaderLength + kSubmitDestAt + 2 + sizeof(cmpp_linkid);  // 163
static_assert(kSubmitFixedLength == 163);
// The offset of Dest_terminal_type, of Msg_Length and of the content for
// `destinations` numbers.
constexpr uint32_t submit_dest_type_at(uint32_t destinations) {
  return kSubmitDestAt + kTerminalIdWidth * destinations;
}
constexpr uint32_t submit_msg_length_at(uint32_t destinations) {
  return submit_dest_type_at(destinations) + 1;
}
constexpr uint32_t submit_content_at(uint32_t destinations) {
  return submit_dest_type_at(destinations) + 2;
}
// Total_Length of a CMPP_SUBMIT.
constexpr uint32_t submit_length(uint32_t destinations, uint32_t content) {
  return kSubmitFixedLength + kTerminalIdWidth * destinations + content;
}

// CMPP_DELIVER body: 77 fixed bytes (Msg_Length last), the content, the
// LinkID.
inline constexpr uint32_t kDeliverContentAt = offsetof(cmpp_deliver, Msg_Content);  // 77
inline constexpr uint32_t kDeliverMsgLengthAt = kDeliverContentAt - 1;              // 76
inline constexpr uint32_t kDeliverFixedLength =
    kHeaderLength + kDeliverContentAt + sizeof(cmpp_linkid);  // 109
static_assert(kDeliverFixedLength == 109);
// Total_Length of a CMPP_DELIVER.
constexpr uint32_t deliver_length(uint32_t content) {
  return kDeliverFixedLength + content;
}
// The most content bytes a record (and so a writer) carries.
inline constexpr uint32_t kMaxContent = kestrix::kMaxContent;
static_assert(sizeof(cmpp_submit{}.Msg_Content) == kMaxContent);

// The CMPP 2.0 layout (Version 0x20 and 0x21). Header, CONNECT, TERMINATE,
// QUERY and its answer, CANCEL and the active test are as in 3.0; the rest
// have narrower fields, no terminal types and 8 reserved bytes in place of
// LinkID.
inline constexpr uint32_t kConnectResp20Length = kHeaderLength + 1 + 16 + 1;  // 30
inline constexpr uint32_t kMsgResp20Length = kHeaderLength + 8 + 1;           // 21
inline constexpr uint32_t kCancelResp20Length = kHeaderLength + 1;            // 13
inline constexpr uint32_t kTerminalId20Width = 21;
inline constexpr uint32_t kReserve20Length = 8;
// CMPP_SUBMIT: 116 fixed bytes, DestUsr_tl, 21 bytes per number,
// Msg_Length, the content, Reserve.
inline constexpr uint32_t kSubmit20DestCountAt = 116;
inline constexpr uint32_t kSubmit20DestAt = 117;
constexpr uint32_t submit20_msg_length_at(uint32_t destinations) {
  return kSubmit20DestAt + kTerminalId20Width * destinations;
}
constexpr uint32_t submit20_length(uint32_t destinations, uint32_t content) {
  return kHeaderLength + submit20_msg_length_at(destinations) + 1 + content + kReserve20Length;
}
static_assert(submit20_length(1, 0) == 12 + 117 + 21 + 1 + 8);
// CMPP_DELIVER: 65 fixed bytes (Msg_Length last), the content, Reserved.
inline constexpr uint32_t kDeliver20ContentAt = 65;
inline constexpr uint32_t kDeliver20MsgLengthAt = 64;
constexpr uint32_t deliver20_length(uint32_t content) {
  return kHeaderLength + kDeliver20ContentAt + content + kReserve20Length;
}
// A status report: Msg_Id, Stat, Submit_time, Done_time, a 21-byte
// Dest_terminal_Id, SMSC_sequence.
inline constexpr uint32_t kReport20Length = 60;
inline constexpr uint32_t kReportDestAt = offsetof(cmpp_report, Dest_terminal_Id);  // 35
static_assert(kReportDestAt + kTerminalId20Width + 4 == kReport20Length);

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

inline uint32_t header_length(const unsigned char* header) {
  return get_u32(header);
}

// Composes one packet. The buffer is zero-filled and at least 1024 bytes
// (larger when the packet is), so fields whose source is null stay zero and
// every field advances by its full width.
class PacketWriter {
 public:
  PacketWriter(uint32_t total_length, uint32_t command_id, uint32_t sequence)
      : m_size(total_length) {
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
      m_pos += sizeof(cmpp_linkid);
    }
  }

  // The composed packet; in debug builds, checks that the fields written
  // fill exactly the length the header declares.
  const unsigned char* data() const {
    assert(m_pos == m_size);
    return m_buffer;
  }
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
inline void linkid_to_host(cmpp_linkid& id) {
  id.seq = swap_net(id.seq);
}

}  // namespace kestrix::detail
