// CCmpp's two readers: one whole packet from the socket, traced, checked,
// decoded into the record of its side, and answered where CMPP needs no
// decision of the owner.
#include <cstdio>
#include <cstring>

#include "base/internal/log.h"
#include "base/result_codes.h"
#include "protocol/cmpp.h"
#include "protocol/internal/common.h"
#include "protocol/internal/decode.h"
#include "protocol/internal/wire.h"

namespace {

constexpr const char* kReceiveFailed = "接收出错与对方断开连接:SOCKET = %d, Errorcode = %d\n";
constexpr int kLengthOutOfBounds = CMPP_SOCK_EMSGSIZE;  // no CMPP packet is that long or short
constexpr int kBodyTimedOut = CMPP_SOCK_ETIMEDOUT;      // the body stopped arriving
}  // namespace

using namespace kestrix::detail;

int CCmpp::read_packet(TCPSocket* socket, void* record, unsigned char* body, bool gateway_side) {
  auto report = [&](int code) {
    int handle = static_cast<int>(static_cast<unsigned int>(*socket));
    if (gateway_side) {
      if (on_log) on_log(kReceiveFailed, handle, code);
    } else {
      kestrix::detail::log_line(&log_sink, LogLevel::error, kReceiveFailed, handle, code);
    }
  };

  unsigned char* header = static_cast<unsigned char*>(record);
  int r = socket->Receive(header, kHeaderLength, timeout);
  if (r == CMPP_RESULT_TIMED_OUT) return CMPP_RESULT_TIMED_OUT;
  if (r != 0) {
    report(r);
    return r;
  }
  uint32_t total = get_u32(header);
  if (total < kHeaderLength || total > kMaxPacket) {
    report(kLengthOutOfBounds);
    return kLengthOutOfBounds;
  }
  r = socket->Receive(body, static_cast<int>(total - kHeaderLength), timeout);
  if (r != 0) {
    int code = r == CMPP_RESULT_TIMED_OUT ? kBodyTimedOut : r;
    report(code);
    return code;
  }
  if (on_log && trace_packets) {
    unsigned char packet[kMaxPacket];
    std::memcpy(packet, header, kHeaderLength);
    std::memcpy(packet + kHeaderLength, body, total - kHeaderLength);
    trace_packet(gateway_side ? kPrefixSpToSmg : kPrefixSmgToSp, packet, static_cast<int>(total),
                 link_version(socket));
  }
  uint32_t fields[3] = {total, get_u32(header + 4), get_u32(header + 8)};
  std::memcpy(header, fields, sizeof fields);
  return 0;
}

namespace {

// The check of the packets both sides decode alike: TERMINATE, ACTIVE_TEST
// and their answers; any other Command_Id is unknown.
uint32_t decode_common(uint32_t command, const unsigned char* body, uint32_t length,
                       cmpp_active_test_resp& active_test_resp) {
  switch (command) {
    case CMPP_TERMINATE:
    case CMPP_TERMINATE_RESP:
    case CMPP_ACTIVE_TEST:
      return header_only(length);
    case CMPP_ACTIVE_TEST_RESP:
      return decode_active_test_resp(active_test_resp, body, length);
    default:
      return kCheckUnknownCommand;
  }
}

}  // namespace

int CCmpp::ReadSmgMsg(TCPSocket* socket, cmpp_smgtosp* record, uint32_t& check,
                      uint64_t& answer_id) {
  check = 0;
  answer_id = 0;
  unsigned char body[kMaxPacket];
  int r = read_packet(socket, record, body, false);
  if (r != 0) return r;

  const uint32_t length = record->Total_Length;
  const bool v20 = cmpp_layout_20(link_version(socket));
  auto& b = record->body;
  switch (record->Command_Id) {
    case CMPP_CONNECT_RESP:
      check = decode_connect_resp(b.connect_resp, body, length);
      break;
    case CMPP_SUBMIT_RESP:
      check = decode_msg_resp(b.submit_resp, body, length, v20);
      break;
    case CMPP_DELIVER:
      check = decode_deliver(b.deliver, body, length, kMaxContent, v20);
      // The answer names the DELIVER it acknowledges: its Msg_Id bytes as
      // they came, also when the rest of the packet was refused.
      if (length >= kHeaderLength + sizeof answer_id)
        std::memcpy(&answer_id, body, sizeof answer_id);
      break;
    case CMPP_QUERY_RESP:
      check = decode_query_resp(b.query_resp, body, length);
      break;
    case CMPP_CANCEL_RESP:
      check = decode_cancel_resp(b.cancel_resp, body, length, v20);
      break;
    default:
      check = decode_common(record->Command_Id, body, length, b.active_test_resp);
      break;
  }
  return 0;
}

int CCmpp::AnswerSmgMsg(TCPSocket* socket, const cmpp_smgtosp* record, uint32_t check,
                        uint64_t answer_id) {
  const uint32_t sequence = record->Sequence_Id;
  switch (record->Command_Id) {
    case CMPP_DELIVER:
      return SendDeliverResp(socket, sequence, answer_id, check);
    case CMPP_TERMINATE:
      return SendTerminateResp(socket, sequence);
    case CMPP_ACTIVE_TEST:
      return SendActiveTestResp(socket, sequence);
    default:
      return 0;
  }
}

// Nothing is sent when the read fails. A nonzero result can also come from sending the answer, and
// then `record` and `check` already describe the packet received.
int CCmpp::RecvSmgMsg(TCPSocket* socket, cmpp_smgtosp* record, uint32_t& check) {
  uint64_t answer_id = 0;
  int r = ReadSmgMsg(socket, record, check, answer_id);
  if (r != 0) return r;
  return AnswerSmgMsg(socket, record, check, answer_id);
}

int CCmpp::ReadSpMsg(TCPSocket* socket, cmpp_sptosmg* record, uint32_t& check) {
  check = 0;
  unsigned char body[kMaxPacket];
  int r = read_packet(socket, record, body, true);
  if (r != 0) return r;

  const uint32_t length = record->Total_Length;
  const bool v20 = cmpp_layout_20(link_version(socket));
  auto& b = record->body;
  switch (record->Command_Id) {
    case CMPP_CONNECT:
      check = decode_connect(b.connect, body, length);
      break;
    case CMPP_SUBMIT:
      check = decode_submit(b.submit, body, length, kMaxDestinations, kCheckDestCount, v20);
      break;
    case CMPP_DELIVER_RESP:
      check = decode_msg_resp(b.deliver_resp, body, length, v20);
      break;
    case CMPP_QUERY:
      check = decode_query(b.query, body, length);
      break;
    case CMPP_CANCEL:
      check = decode_cancel(b.cancel, body, length);
      break;
    default:
      check = decode_common(record->Command_Id, body, length, b.active_test_resp);
      break;
  }
  return 0;
}

int CCmpp::AnswerSpMsg(TCPSocket* socket, cmpp_sptosmg* record, uint32_t check) {
  const uint32_t sequence = record->Sequence_Id;
  auto& b = record->body;
  switch (record->Command_Id) {
    case CMPP_TERMINATE:
      return SendTerminateResp(socket, sequence);
    case CMPP_SUBMIT: {
      // A refused submit: an identifier if the second has one left, else 0.
      uint64_t msg_id = 0;
      TryWireMsgidRange(1, msg_id);
      int sent = SendSubmitResp(socket, sequence, msg_id, check);
      b.submit.Msg_Id = msg_id;
      return sent;
    }
    case CMPP_QUERY: {
      char code[11] = {};
      std::memcpy(code, b.query.Query_Code, 10);
      return SendQueryResp(socket, sequence, "", b.query.Query_Type, code, 0, 0, 0, 0, 0, 0, 0, 0);
    }
    case CMPP_CANCEL:
      return SendCancelResp(socket, sequence, check == kCheckLength ? 1 : 0);
    case CMPP_ACTIVE_TEST:
      return SendActiveTestResp(socket, sequence);
    default:
      return 0;
  }
}

// After a CMPP_SUBMIT, the record comes back holding the Msg_Id assigned while answering, not the
// one decoded from the packet.
int CCmpp::RecvSpMsg(TCPSocket* socket, cmpp_sptosmg* record, uint32_t& check) {
  int r = ReadSpMsg(socket, record, check);
  if (r != 0) return r;
  return AnswerSpMsg(socket, record, check);
}
