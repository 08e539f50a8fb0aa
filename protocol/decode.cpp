// Body decoding shared by the readers and the packet trace.
#include "protocol/internal/decode.h"

#include <cstddef>
#include <cstring>

#include "protocol/internal/wire.h"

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
  return offset + kHeaderLength < length ? body[offset] : 0;
}
}  // namespace

uint32_t decode_connect(cmpp_connect& out, const unsigned char* body, uint32_t length) {
  if (length != kConnectLength) return kCheckLength;
  std::memcpy(&out, body, sizeof out);
  out.Timestamp = swap_net(out.Timestamp);
  return 0;
}

uint32_t decode_connect_resp(cmpp_connect_resp& out, const unsigned char* body, uint32_t length) {
  if (length != kConnectRespLength) return kCheckLength;
  std::memcpy(&out, body, sizeof out);
  out.Status = swap_net(out.Status);
  return 0;
}

uint32_t decode_msg_resp(cmpp_msg_resp& out, const unsigned char* body, uint32_t length) {
  if (length != kMsgRespLength) return kCheckLength;
  std::memcpy(&out.Msg_Id, body, 8);
  out.Result = get_u32(body + 8);
  return 0;
}

// `max_dest` is the largest DestUsr_tl accepted: 100 for the gateway's
// reader, 99 for the trace (which then reports 5 rather than 1).
uint32_t decode_submit(cmpp_submit& out, const unsigned char* body, uint32_t length,
                       unsigned max_dest, uint32_t dest_refusal) {
  unsigned n = body_byte(body, length, kSubmitDestCountAt);
  if (n == 0 || n > max_dest) return dest_refusal;
  unsigned content = body_byte(body, length, submit_msg_length_at(n));
  if (length != submit_length(n, content)) return kCheckLength;
  if (content > sizeof out.Msg_Content) return kCheckLength;  // the record cannot hold it
  std::memcpy(&out, body, submit_dest_type_at(n));
  unsigned char* tail =
      reinterpret_cast<unsigned char*>(&out) + offsetof(cmpp_submit, Dest_terminal_type);
  std::memcpy(tail, body + submit_dest_type_at(n), content + 2);
  decode_linkid(out.LinkID, body + submit_content_at(n) + content);
  return 0;
}

// `keep` is how many content bytes of an ordinary message are kept: 160 by
// the SP's reader, all of them (at most 255) by the trace.
uint32_t decode_deliver(cmpp_deliver& out, const unsigned char* body, uint32_t length,
                        unsigned keep) {
  unsigned content = body_byte(body, length, kDeliverMsgLengthAt);
  if (length != deliver_length(content)) return kCheckLength;
  std::memcpy(&out, body, kDeliverContentAt);
  uint32_t check = 0;
  switch (out.Registered_Delivery) {
    case 0:
      std::memcpy(out.Msg_Content, body + kDeliverContentAt, content < keep ? content : keep);
      break;
    case 1:
      if (content == sizeof(cmpp_report)) {
        std::memcpy(&out.Report, body + kDeliverContentAt, sizeof(cmpp_report));
        out.Report.SMSC_sequence = swap_net(out.Report.SMSC_sequence);
      } else {
        check = kCheckLength;
      }
      break;
    default:
      check = kCheckRegistered;
  }
  decode_linkid(out.LinkID, body + kDeliverContentAt + content);
  return check;
}

uint32_t decode_query(cmpp_query& out, const unsigned char* body, uint32_t length) {
  if (length != kQueryLength) return kCheckLength;
  std::memcpy(&out, body, sizeof out);
  return 0;
}

uint32_t decode_query_resp(cmpp_query_resp& out, const unsigned char* body, uint32_t length) {
  if (length != kQueryRespLength) return kCheckLength;
  std::memcpy(&out, body, sizeof out);
  out.MT_TLMsg = get_u32(body + offsetof(cmpp_query_resp, MT_TLMsg));
  out.MT_Tlusr = get_u32(body + offsetof(cmpp_query_resp, MT_Tlusr));
  out.MT_Scs = get_u32(body + offsetof(cmpp_query_resp, MT_Scs));
  out.MT_WT = get_u32(body + offsetof(cmpp_query_resp, MT_WT));
  out.MT_FL = get_u32(body + offsetof(cmpp_query_resp, MT_FL));
  out.MO_Scs = get_u32(body + offsetof(cmpp_query_resp, MO_Scs));
  out.MO_WT = get_u32(body + offsetof(cmpp_query_resp, MO_WT));
  out.MO_FL = get_u32(body + offsetof(cmpp_query_resp, MO_FL));
  return 0;
}

uint32_t decode_cancel(cmpp_cancel& out, const unsigned char* body, uint32_t length) {
  if (length != kCancelLength) return kCheckLength;
  std::memcpy(&out.Msg_Id, body, 8);
  return 0;
}

uint32_t decode_cancel_resp(cmpp_cancel_resp& out, const unsigned char* body, uint32_t length) {
  if (length != kCancelRespLength) return kCheckLength;
  out.Success_Id = get_u32(body);
  return 0;
}

uint32_t decode_active_test_resp(cmpp_active_test_resp& out, const unsigned char* body,
                                 uint32_t length) {
  if (length != kActiveTestRespLength) return kCheckLength;
  out.Reserved = body[0];
  return 0;
}

uint32_t header_only(uint32_t length) {
  return length == kHeaderLength ? 0 : kCheckLength;
}

}  // namespace kestrix::detail
