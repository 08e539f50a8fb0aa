// CCmpp: construction, counters, the login authenticator and every writer.
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/result_codes.h"
#include "protocol/cmpp.h"
#include "protocol/authenticator.h"
#include "protocol/internal/common.h"
#include "protocol/internal/wire.h"

using namespace kestrix::detail;

namespace {

// Msg_Length, Msg_Content and LinkID: the tail CMPP_SUBMIT and CMPP_DELIVER
// share.
void write_content(PacketWriter& w, uint8_t length, const void* content,
                   const cmpp_linkid* linkid) {
  w.u8(length);
  w.bytes(content, length);
  w.linkid(linkid);
}

// Msg_Length, Msg_Content and Reserve: the CMPP 2.0 tail of both.
void write_content20(PacketWriter& w, uint8_t length, const void* content) {
  w.u8(length);
  w.bytes(content, length);
  w.text(nullptr, kReserve20Length);
}

// A Result (Status, Success_Id): one byte in 2.0, where a larger value is
// sent as 255, four bytes in 3.0.
void write_result(PacketWriter& w, bool v20, uint32_t value) {
  if (v20)
    w.u8(static_cast<uint8_t>(value > 0xFF ? 0xFF : value));
  else
    w.u32(value);
}

// A status report given in the records' 71 bytes, in 2.0's 60: the
// Dest_terminal_Id cut to 21 bytes.
void report_to_20(const void* content, unsigned char out[kReport20Length]) {
  const auto* in = static_cast<const unsigned char*>(content);
  std::memcpy(out, in, kReportDestAt);
  std::memcpy(out + kReportDestAt, in + kReportDestAt, kTerminalId20Width);
  std::memcpy(out + kReportDestAt + kTerminalId20Width, in + offsetof(cmpp_report, SMSC_sequence),
              4);
}

}  // namespace

CCmpp::CCmpp()
    : timeout(0),
      on_log(nullptr),
      seq_id(0),
      gateway_code{},
      linkid_prefix{},
      msgid_seq(0),
      link_seq(0),
      smsc_seq(0) {}

CCmpp::CCmpp(const CCmpp& other)
    : timeout(other.timeout),
      on_log(other.on_log),
      trace_packets(other.trace_packets),
      seq_id(other.seq_id.load()),
      gateway_code{},
      linkid_prefix{},
      msgid_seq(other.msgid_seq.load()),
      link_seq(other.link_seq.load()),
      smsc_seq(other.smsc_seq.load()) {
  wire_version = other.wire_version;
  std::memcpy(gateway_code, other.gateway_code, sizeof gateway_code);
  std::memcpy(linkid_prefix, other.linkid_prefix, sizeof linkid_prefix);
  msgid_network_order = other.msgid_network_order;
  log_sink = other.log_sink;
  copy_msgid_clock(other);
}

CCmpp& CCmpp::operator=(const CCmpp& other) {
  if (this != &other) {
    timeout = other.timeout;
    wire_version = other.wire_version;
    on_log = other.on_log;
    trace_packets = other.trace_packets;
    seq_id = other.seq_id.load();
    std::memcpy(gateway_code, other.gateway_code, sizeof gateway_code);
    std::memcpy(linkid_prefix, other.linkid_prefix, sizeof linkid_prefix);
    msgid_seq = other.msgid_seq.load();
    link_seq = other.link_seq.load();
    smsc_seq = other.smsc_seq.load();
    msgid_network_order = other.msgid_network_order;
    log_sink = other.log_sink;
    copy_msgid_clock(other);
  }
  return *this;
}

CCmpp::~CCmpp() = default;

uint32_t CCmpp::GetSeqId() const {
  return seq_id.load();
}
uint32_t CCmpp::IncreaseSeqId() {
  return seq_id.fetch_add(1);
}
uint16_t CCmpp::IncreaseMsgIdSeq() {
  return msgid_seq.fetch_add(1);
}
uint32_t CCmpp::IncreaseLinkSeqId() {
  return link_seq.fetch_add(1);
}
uint32_t CCmpp::IncreaseSmscSeqId() {
  return smsc_seq.fetch_add(1);
}

// `timeout` is read at each send, so a change applies from the next packet on.
int CCmpp::SendPacket(TCPSocket* socket, const void* data, int length) {
  return socket->Send(data, length, timeout);
}

uint8_t CCmpp::link_version(const TCPSocket*) {
  return wire_version;
}

int CCmpp::send_traced(TCPSocket* socket, const unsigned char* packet, int length,
                       const char* prefix, uint8_t version) {
  int result = SendPacket(socket, packet, length);
  trace_packet(prefix, packet, length, version);
  return result;
}

int CCmpp::send_header_only(TCPSocket* socket, uint32_t command, uint32_t sequence) {
  PacketWriter w(kHeaderLength, command, sequence);
  return send_traced(socket, w.data(), w.size(), kPrefixEither, link_version(socket));
}

int CCmpp::send_msg_resp(TCPSocket* socket, uint32_t command, uint32_t sequence, uint64_t msg_id,
                         uint32_t result, const char* prefix) {
  const uint8_t version = link_version(socket);
  const bool v20 = cmpp_layout_20(version);
  PacketWriter w(v20 ? kMsgResp20Length : kMsgRespLength, command, sequence);
  w.msg_id(msg_id);
  write_result(w, v20, result);
  return send_traced(socket, w.data(), w.size(), prefix, version);
}

void CCmpp::m_SetConnPkg(cmpp_connect* record, const char* source, const char* secret,
                         uint8_t version) {
  const std::string stamp = GetDoneTime();  // MMDDHHMMSS, the local time read once
  const char* digits = stamp.c_str();

  std::memset(record->Source_Addr, 0, sizeof record->Source_Addr);
  if (source) std::memcpy(record->Source_Addr, source, strnlen(source, sizeof record->Source_Addr));

  kestrix::authenticator_source(source ? source : "", secret ? secret : "",
                                std::string_view(digits, 10), record->AuthenticatorSource);

  record->Version = version;
  unsigned char ts[4];
  kestrix::detail::put_u32(ts, static_cast<uint32_t>(std::strtoul(digits, nullptr, 10)));
  std::memcpy(&record->Timestamp, ts, 4);
}

int CCmpp::SendConnect(TCPSocket* socket, uint32_t sequence, const char* source, const char* secret,
                       uint8_t version) {
  cmpp_connect body{};
  m_SetConnPkg(&body, source, secret, version);
  PacketWriter w(kConnectLength, CMPP_CONNECT, sequence);
  w.bytes(&body, sizeof body);
  return send_traced(socket, w.data(), w.size(), kPrefixSpToSmg, version);
}

int CCmpp::SendConnectResp(TCPSocket* socket, uint32_t sequence, uint32_t status,
                           const unsigned char* authenticator, uint8_t version) {
  const bool v20 = cmpp_layout_20(version);
  PacketWriter w(v20 ? kConnectResp20Length : kConnectRespLength, CMPP_CONNECT_RESP, sequence);
  write_result(w, v20, status);
  w.bytes(authenticator, 16);
  w.u8(version);
  return send_traced(socket, w.data(), w.size(), kPrefixSmgToSp, version);
}

int CCmpp::SendTerminate(TCPSocket* socket, uint32_t sequence) {
  return send_header_only(socket, CMPP_TERMINATE, sequence);
}

// `sequence` is that of the request being answered; the peer pairs the two by it.
int CCmpp::SendTerminateResp(TCPSocket* socket, uint32_t sequence) {
  return send_header_only(socket, CMPP_TERMINATE_RESP, sequence);
}

int CCmpp::SendActiveTest(TCPSocket* socket, uint32_t sequence) {
  return send_header_only(socket, CMPP_ACTIVE_TEST, sequence);
}

int CCmpp::SendActiveTestResp(TCPSocket* socket, uint32_t sequence) {
  PacketWriter w(kActiveTestRespLength, CMPP_ACTIVE_TEST_RESP, sequence);
  w.u8(0);  // Reserved
  return send_traced(socket, w.data(), w.size(), kPrefixEither, link_version(socket));
}

int CCmpp::SendSubmit(TCPSocket* socket, uint32_t sequence, uint64_t msg_id, uint8_t pk_total,
                      uint8_t pk_number, uint8_t registered_delivery, uint8_t msg_level,
                      const char* service_id, uint8_t fee_usertype, const char* fee_terminal_id,
                      uint8_t fee_terminal_type, uint8_t tp_pid, uint8_t tp_udhi, uint8_t msg_fmt,
                      const char* msg_src, const char* fee_type, const char* fee_code,
                      const char* valid_time, const char* at_time, const char* src_id,
                      uint8_t dest_usr_tl, const char* dest_terminal_id, uint8_t dest_terminal_type,
                      uint8_t msg_length, const void* msg_content, const cmpp_linkid* linkid) {
  const uint8_t version = link_version(socket);
  // The older layout: 21-byte terminal numbers, no terminal types and no
  // LinkID (the numbers still come in the records' 32-byte slots).
  const bool v20 = cmpp_layout_20(version);
  const size_t terminal_width = v20 ? kTerminalId20Width : kTerminalIdWidth;
  PacketWriter w(
      v20 ? submit20_length(dest_usr_tl, msg_length) : submit_length(dest_usr_tl, msg_length),
      CMPP_SUBMIT, sequence);
  w.msg_id(msg_id);
  w.u8(pk_total);
  w.u8(pk_number);
  w.u8(registered_delivery);
  w.u8(msg_level);
  w.text(service_id, 10);
  w.u8(fee_usertype);
  w.text(fee_terminal_id, terminal_width);
  if (!v20) w.u8(fee_terminal_type);
  w.u8(tp_pid);
  w.u8(tp_udhi);
  w.u8(msg_fmt);
  w.text(msg_src, 6);
  w.text(fee_type, 2);
  w.text(fee_code, 6);
  w.text(valid_time, 17);
  w.text(at_time, 17);
  w.text(src_id, 21);
  w.u8(dest_usr_tl);
  for (unsigned i = 0; i < dest_usr_tl; ++i)
    w.text(dest_terminal_id ? dest_terminal_id + kTerminalIdWidth * i : nullptr, terminal_width);
  if (v20) {
    write_content20(w, msg_length, msg_content);
  } else {
    w.u8(dest_terminal_type);
    write_content(w, msg_length, msg_content, linkid);
  }
  return send_traced(socket, w.data(), w.size(), kPrefixSpToSmg, version);
}

int CCmpp::SendSubmitResp(TCPSocket* socket, uint32_t sequence, uint64_t msg_id, uint32_t result) {
  return send_msg_resp(socket, CMPP_SUBMIT_RESP, sequence, msg_id, result, kPrefixSmgToSp);
}

int CCmpp::SendDeliver(TCPSocket* socket, uint32_t sequence, uint64_t msg_id, const char* dest_id,
                       const char* service_id, uint8_t tp_pid, uint8_t tp_udhi, uint8_t msg_fmt,
                       const char* src_terminal_id, uint8_t src_terminal_type,
                       uint8_t registered_delivery, uint8_t msg_length, const void* msg_content,
                       const cmpp_linkid* linkid) {
  if (msg_length > kMaxContent) return CMPP_RESULT_CLOSED;  // as a write that took no byte
  const uint8_t version = link_version(socket);
  // The older layout: a 21-byte source number, no terminal type and no
  // LinkID, and its own report record.
  const bool v20 = cmpp_layout_20(version);
  unsigned char report[kReport20Length];
  if (v20 && registered_delivery == 1 && msg_length == sizeof(cmpp_report) && msg_content) {
    report_to_20(msg_content, report);
    msg_content = report;
    msg_length = kReport20Length;
  }
  PacketWriter w(v20 ? deliver20_length(msg_length) : deliver_length(msg_length), CMPP_DELIVER,
                 sequence);
  w.msg_id(msg_id);
  w.text(dest_id, 21);
  w.text(service_id, 10);
  w.u8(tp_pid);
  w.u8(tp_udhi);
  w.u8(msg_fmt);
  w.text(src_terminal_id, v20 ? kTerminalId20Width : kTerminalIdWidth);
  if (!v20) w.u8(src_terminal_type);
  w.u8(registered_delivery);
  if (v20)
    write_content20(w, msg_length, msg_content);
  else
    write_content(w, msg_length, msg_content, linkid);
  return send_traced(socket, w.data(), w.size(), kPrefixSmgToSp, version);
}

int CCmpp::SendDeliverResp(TCPSocket* socket, uint32_t sequence, uint64_t msg_id, uint32_t result) {
  return send_msg_resp(socket, CMPP_DELIVER_RESP, sequence, msg_id, result, kPrefixSpToSmg);
}

int CCmpp::SendQuery(TCPSocket* socket, uint32_t sequence, const char* time, uint8_t query_type,
                     const char* query_code) {
  PacketWriter w(kQueryLength, CMPP_QUERY, sequence);
  w.text(time, 8);
  w.u8(query_type);
  w.text(query_code, 10);
  w.text(nullptr, 8);  // Reserve
  return send_traced(socket, w.data(), w.size(), kPrefixSpToSmg, link_version(socket));
}

int CCmpp::SendQueryResp(TCPSocket* socket, uint32_t sequence, const char* time, uint8_t query_type,
                         const char* query_code, uint32_t mt_tlmsg, uint32_t mt_tlusr,
                         uint32_t mt_scs, uint32_t mt_wt, uint32_t mt_fl, uint32_t mo_scs,
                         uint32_t mo_wt, uint32_t mo_fl) {
  PacketWriter w(kQueryRespLength, CMPP_QUERY_RESP, sequence);
  w.text(time, 8);
  w.u8(query_type);
  w.text(query_code, 10);
  for (uint32_t count : {mt_tlmsg, mt_tlusr, mt_scs, mt_wt, mt_fl, mo_scs, mo_wt, mo_fl})
    w.u32(count);
  return send_traced(socket, w.data(), w.size(), kPrefixSmgToSp, link_version(socket));
}

int CCmpp::SendCancel(TCPSocket* socket, uint32_t sequence, uint64_t msg_id) {
  PacketWriter w(kCancelLength, CMPP_CANCEL, sequence);
  w.msg_id(msg_id);
  return send_traced(socket, w.data(), w.size(), kPrefixSpToSmg, link_version(socket));
}

int CCmpp::SendCancelResp(TCPSocket* socket, uint32_t sequence, uint32_t success_id) {
  const uint8_t version = link_version(socket);
  const bool v20 = cmpp_layout_20(version);
  PacketWriter w(v20 ? kCancelResp20Length : kCancelRespLength, CMPP_CANCEL_RESP, sequence);
  write_result(w, v20, success_id);
  return send_traced(socket, w.data(), w.size(), kPrefixSmgToSp, version);
}
