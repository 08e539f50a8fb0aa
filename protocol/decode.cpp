// Body decoding shared by the readers and the packet trace.
#include "protocol/decode.h"

#include <cstddef>
#include <cstring>

#include "protocol/wire.h"

namespace kestrix::detail {

namespace {
// Copies the 20 LinkID bytes at `wire` and converts its sequence.
void decode_linkid(cmpp_linkid& out, const unsigned char* wire) {
  std::memcpy(&out, wire, sizeof out);
  linkid_to_host(out);
}

// The body byte at `offset`, 0 past the body's end: a length field read
// before the length is checked must not read what lies beyond the packet.
unsigned body_byte(const unsigned char* body, uint32_t length, unsigned offset) {
  return offset + 12 < length ? body[offset] : 0;
}
}  // namespace

uint32_t decode_connect(cmpp_connect& out, const unsigned char* body, uint32_t length) {
  if (length != 39) return kCheckLength;
  std::memcpy(&out, body, sizeof out);
  out.Timestamp = swap_net(out.Timestamp);
  return 0;
}

uint32_t decode_connect_resp(cmpp_connect_resp& out, const unsigned char* body, uint32_t length) {
  if (length != 33) return kCheckLength;
  std::memcpy(&out, body, sizeof out);
  out.Status = swap_net(out.Status);
  return 0;
}

uint32_t decode_msg_resp(cmpp_msg_resp& out, const unsigned char* body, uint32_t length) {
  if (length != 24) return kCheckLength;
  std::memcpy(&out.Msg_Id, body, 8);
  out.Result = get_u32(body + 8);
  return 0;
}

// `max_dest` is the largest DestUsr_tl accepted: 100 for the gateway's
// reader, 99 for the trace (which then reports 5 rather than 1).
uint32_t decode_submit(cmpp_submit& out, const unsigned char* body, uint32_t length, unsigned max_dest,
                       uint32_t dest_refusal) {
  unsigned n = body_byte(body, length, 128);
  if (n == 0 || n > max_dest) return dest_refusal;
  unsigned content = body_byte(body, length, 130 + 32 * n);
  if (length != 163 + 32 * n + content) return kCheckLength;
  if (content > sizeof out.Msg_Content) return kCheckLength;  // the record cannot hold it
  std::memcpy(&out, body, 129 + 32 * n);
  unsigned char* tail = reinterpret_cast<unsigned char*>(&out) + offsetof(cmpp_submit, Dest_terminal_type);
  std::memcpy(tail, body + 129 + 32 * n, content + 2);
  decode_linkid(out.LinkID, body + 131 + 32 * n + content);
  return 0;
}

// `keep` is how many content bytes of an ordinary message are kept: 160 by
// the SP's reader, all of them (at most 255) by the trace.
uint32_t decode_deliver(cmpp_deliver& out, const unsigned char* body, uint32_t length, unsigned keep) {
  unsigned content = body_byte(body, length, 76);
  if (length != 109 + content) return kCheckLength;
  std::memcpy(&out, body, 77);
  uint32_t check = 0;
  switch (out.Registered_Delivery) {
    case 0:
      std::memcpy(out.Msg_Content, body + 77, content < keep ? content : keep);
      break;
    case 1:
      if (content == sizeof(cmpp_report)) {
        std::memcpy(&out.Report, body + 77, sizeof(cmpp_report));
        out.Report.SMSC_sequence = swap_net(out.Report.SMSC_sequence);
      } else {
        check = kCheckLength;
      }
      break;
    default:
      check = kCheckRegistered;
  }
  decode_linkid(out.LinkID, body + 77 + content);
  return check;
}

uint32_t decode_query(cmpp_query& out, const unsigned char* body, uint32_t length) {
  if (length != 39) return kCheckLength;
  std::memcpy(&out, body, sizeof out);
  return 0;
}

uint32_t decode_query_resp(cmpp_query_resp& out, const unsigned char* body, uint32_t length) {
  if (length != 63) return kCheckLength;
  std::memcpy(&out, body, sizeof out);
  out.MT_TLMsg = get_u32(body + 19);
  out.MT_Tlusr = get_u32(body + 23);
  out.MT_Scs = get_u32(body + 27);
  out.MT_WT = get_u32(body + 31);
  out.MT_FL = get_u32(body + 35);
  out.MO_Scs = get_u32(body + 39);
  out.MO_WT = get_u32(body + 43);
  out.MO_FL = get_u32(body + 47);
  return 0;
}

uint32_t decode_cancel(cmpp_cancel& out, const unsigned char* body, uint32_t length) {
  if (length != 20) return kCheckLength;
  std::memcpy(&out.Msg_Id, body, 8);
  return 0;
}

uint32_t decode_cancel_resp(cmpp_cancel_resp& out, const unsigned char* body, uint32_t length) {
  if (length != 16) return kCheckLength;
  out.Success_Id = get_u32(body);
  return 0;
}

uint32_t decode_active_test_resp(cmpp_active_test_resp& out, const unsigned char* body, uint32_t length) {
  if (length != 13) return kCheckLength;
  out.Reserved = body[0];
  return 0;
}

uint32_t header_only(uint32_t length) { return length == 12 ? 0 : kCheckLength; }

}  // namespace kestrix::detail
