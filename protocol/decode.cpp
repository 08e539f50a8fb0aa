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

// A 21-byte terminal number into a 32-byte field, zero-filled.
void terminal20(char* field, const unsigned char* wire) {
  std::memset(field, 0, 32);
  std::memcpy(field, wire, kTerminalId20Width);
}

uint32_t decode_submit20(cmpp_submit& out, const unsigned char* body, uint32_t length,
                         unsigned max_dest, uint32_t dest_refusal) {
  unsigned n = body_byte(body, length, kSubmit20DestCountAt);
  if (n == 0 || n > max_dest) return dest_refusal;
  unsigned content = body_byte(body, length, submit20_msg_length_at(n));
  if (length != submit20_length(n, content)) return kCheckLength;
  if (content > sizeof out.Msg_Content) return kCheckLength;
  // Msg_Id to Fee_UserType, then Fee_terminal_Id; TP_pid to DestUsr_tl.
  constexpr unsigned kFeeTerminalAt = offsetof(cmpp_submit, Fee_terminal_Id);  // 23
  constexpr unsigned kTpPidAt = kFeeTerminalAt + kTerminalId20Width;           // 44
  std::memcpy(&out, body, kFeeTerminalAt);
  terminal20(out.Fee_terminal_Id, body + kFeeTerminalAt);
  out.Fee_terminal_type = 0;
  std::memcpy(&out.TP_pid, body + kTpPidAt, kSubmit20DestAt - kTpPidAt);
  for (unsigned i = 0; i < n; ++i)
    terminal20(out.Dest_terminal_Id[i], body + kSubmit20DestAt + kTerminalId20Width * i);
  out.Dest_terminal_type = 0;
  out.Msg_Length = static_cast<uint8_t>(content);
  std::memcpy(out.Msg_Content, body + submit20_msg_length_at(n) + 1, content);
  std::memset(&out.LinkID, 0, sizeof out.LinkID);
  return 0;
}

uint32_t decode_deliver20(cmpp_deliver& out, const unsigned char* body, uint32_t length,
                          unsigned keep) {
  unsigned content = body_byte(body, length, kDeliver20MsgLengthAt);
  if (length != deliver20_length(content)) return kCheckLength;
  // Msg_Id to Msg_Fmt, then Src_terminal_Id, Registered_Delivery, Msg_Length.
  constexpr unsigned kSrcAt = offsetof(cmpp_deliver, Src_terminal_Id);  // 42
  std::memcpy(&out, body, kSrcAt);
  terminal20(out.Src_terminal_Id, body + kSrcAt);
  out.Src_terminal_type = 0;
  out.Registered_Delivery = body[kSrcAt + kTerminalId20Width];
  out.Msg_Length = static_cast<uint8_t>(content);
  std::memset(&out.LinkID, 0, sizeof out.LinkID);
  const unsigned char* c = body + kDeliver20ContentAt;
  switch (out.Registered_Delivery) {
    case 0:
      std::memcpy(out.Msg_Content, c, content < keep ? content : keep);
      return 0;
    case 1:
      if (content != kReport20Length) return kCheckLength;
      std::memcpy(&out.Report, c, kReportDestAt);
      terminal20(out.Report.Dest_terminal_Id, c + kReportDestAt);
      out.Report.SMSC_sequence = get_u32(c + kReportDestAt + kTerminalId20Width);
      return 0;
    default:
      return kCheckRegistered;
  }
}
}  // namespace

uint32_t decode_connect(cmpp_connect& out, const unsigned char* body, uint32_t length) {
  if (length != kConnectLength) return kCheckLength;
  std::memcpy(&out, body, sizeof out);
  out.Timestamp = swap_net(out.Timestamp);
  return 0;
}

uint32_t decode_connect_resp(cmpp_connect_resp& out, const unsigned char* body, uint32_t length) {
  if (length == kConnectResp20Length) {  // Status in one byte
    out.Status = body[0];
    std::memcpy(out.AuthenticatorISMG, body + 1, 16);
    out.Version = body[17];
    return 0;
  }
  if (length != kConnectRespLength) return kCheckLength;
  std::memcpy(&out, body, sizeof out);
  out.Status = swap_net(out.Status);
  return 0;
}

uint32_t decode_msg_resp(cmpp_msg_resp& out, const unsigned char* body, uint32_t length, bool v20) {
  if (length != (v20 ? kMsgResp20Length : kMsgRespLength)) return kCheckLength;
  std::memcpy(&out.Msg_Id, body, 8);
  out.Result = v20 ? body[8] : get_u32(body + 8);
  return 0;
}

// `max_dest` is the largest DestUsr_tl accepted: 100 for the gateway's
// reader, 99 for the trace (which then reports 5 rather than 1).
uint32_t decode_submit(cmpp_submit& out, const unsigned char* body, uint32_t length,
                       unsigned max_dest, uint32_t dest_refusal, bool v20) {
  if (v20) return decode_submit20(out, body, length, max_dest, dest_refusal);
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
                        unsigned keep, bool v20) {
  if (v20) return decode_deliver20(out, body, length, keep);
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

uint32_t decode_cancel_resp(cmpp_cancel_resp& out, const unsigned char* body, uint32_t length,
                            bool v20) {
  if (length != (v20 ? kCancelResp20Length : kCancelRespLength)) return kCheckLength;
  out.Success_Id = v20 ? body[0] : get_u32(body);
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
