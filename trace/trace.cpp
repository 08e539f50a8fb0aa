// The packet trace: a hex dump and a labelled record of every packet, pure
// rendering into strings. CCmpp's trace members (protocol/cmpp_trace.cpp)
// hand the texts to the owner's log callback.
#include "trace/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "base/internal/log.h"
#include "base/internal/strings.h"
#include "protocol/internal/decode.h"
#include "protocol/internal/wire.h"
#include "text/text.h"

namespace kestrix::detail {

namespace {

constexpr const char* kWrongCommand = "Command_Id Wrong: <%X>.\n";
constexpr const char* kHeader =
    "\r\n/"
    "**********************************************************************************************"
    "\r\n"
    "\tTotal_Length: <%u>, Command_Id: <%s>, Sequence_Id: <%u>.\r\n";
constexpr const char* kFooter =
    "**********************************************************************************************"
    "/\r\n\n";

// Appends printf-formatted text.
__attribute__((format(printf, 2, 3))) void appendf(std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  out += kestrix::detail::vformat(format, args);
  va_end(args);
}

// Field lines that more than one packet's trace prints.
constexpr const char* kDestTerminalIdLine = "\tDest_terminal_Id:\t<%s>\r\n";
constexpr const char* kLinkIdLine = "\tLinkID:\t\t\t<%s>\r\n";
constexpr const char* kMsgFmtLine = "\tMsg_Fmt:\t\t<%d>\r\n";
constexpr const char* kMsgIdLine = "\tMsg_Id:\t\t\t<%s>\r\n";
constexpr const char* kQueryCodeLine = "\tQuery_Code:\t<%s>\r\n";
constexpr const char* kQueryTypeLine = "\tQuery_Type:\t<%d>\r\n";
constexpr const char* kRegisteredDeliveryLine = "\tRegistered_Deliverey:\t<%d>\r\n";
constexpr const char* kServiceIdLine = "\tService_Id:\t\t<%s>\r\n";
constexpr const char* kTpPidLine = "\tTP_pid:\t\t\t<%d>\r\n";
constexpr const char* kTpUdhiLine = "\tTP_udhi:\t\t<%d>\r\n";
constexpr const char* kTimeLine = "\tTime:\t\t<%s>\r\n";
constexpr const char* kVersionLine = "\tVersion:\t\t<%d>\r\n";
constexpr const char* kLayout20Line = "\tLayout:\t\t\t<CMPP 2.0>\r\n";

std::string text(const char* field, int width) {
  return fixed_text(field, width);
}

std::string hex(const unsigned char* data, int count) {
  return render_hex(std::string(), data, count);
}

// Message content for display: Msg_Fmt 0 as it stands, 15 from GBK to
// UTF-8, anything else in hex.
std::string content(uint8_t msg_fmt, const unsigned char* bytes, int length) {
  if (msg_fmt == 0) return fixed_text(bytes, length);
  if (msg_fmt == 15) {
    return kestrix::text::gbk_for_display(fixed_text(bytes, length));
  }
  // UCS-2 content (Msg_Fmt 8) ends up here as well, so it is shown as bytes and not as text.
  return hex(bytes, length);
}

// Joins the three parts with spaces, giving one value for the LinkID line of both SUBMIT and
// DELIVER.
std::string linkid(const cmpp_linkid& id) {
  std::string out;
  appendf(out, "%s %s %d", text(id.prefix, 4).c_str(), text(id.datetime, 12).c_str(),
          static_cast<int>(id.seq));
  return out;
}

// Like the other body_ functions, appends one labelled line per field and leaves the header and
// footer to render_record. The authenticator is binary, so it goes out as hex: 16 bytes make 48
// characters on one line.
void body_connect(std::string& out, const cmpp_connect& b) {
  appendf(out, "\tSource_Addr:\t\t<%s>\r\n", text(b.Source_Addr, 6).c_str());
  appendf(out, "\tAuthenticationSource:\t<%s>\r\n", hex(b.AuthenticatorSource, 16).c_str());
  appendf(out, kVersionLine, b.Version);
  appendf(out, "\tTimestamp:\t\t<%d>\r\n", static_cast<int>(b.Timestamp));
}

void body_connect_resp(std::string& out, const cmpp_connect_resp& b) {
  appendf(out, "\tStatus:\t\t\t<%d>\r\n", static_cast<int>(b.Status));
  appendf(out, "\tAuthenticationISMG:\t<%s>\r\n", hex(b.AuthenticatorISMG, 16).c_str());
  appendf(out, kVersionLine, b.Version);
}

// Serves both SUBMIT_RESP and DELIVER_RESP, whose bodies have the same type. The id goes through
// std::to_string, which follows the field's own type, so no printf length modifier has to match
// it.
void body_msg_resp(std::string& out, const cmpp_msg_resp& b) {
  appendf(out, "\tMsg_Id:\t<%s>\r\n", std::to_string(b.Msg_Id).c_str());
  appendf(out, "\tResult:\t<%d>\r\n", static_cast<int>(b.Result));
}

void body_submit(std::string& out, const cmpp_submit& b, bool v20) {
  appendf(out, kMsgIdLine, std::to_string(b.Msg_Id).c_str());
  appendf(out, "\tPk_total:\t\t<%d>\r\n", b.Pk_total);
  appendf(out, "\tPk_number:\t\t<%d>\r\n", b.Pk_number);
  appendf(out, kRegisteredDeliveryLine, b.Registered_Delivery);
  appendf(out, "\tMsg_Level:\t\t<%d>\r\n", b.Msg_level);
  appendf(out, kServiceIdLine, text(b.Service_Id, 10).c_str());
  appendf(out, "\tFee_UserType:\t\t<%d>\r\n", b.Fee_UserType);
  appendf(out, "\tFee_terminal_Id:\t<%s>\r\n", text(b.Fee_terminal_Id, 32).c_str());
  if (!v20) appendf(out, "\tFee_terminal_type:\t<%d>\r\n", b.Fee_terminal_type);
  appendf(out, kTpPidLine, b.TP_pid);
  appendf(out, kTpUdhiLine, b.TP_udhi);
  appendf(out, kMsgFmtLine, b.Msg_Fmt);
  appendf(out, "\tMsg_Src:\t\t<%s>\r\n", text(b.Msg_Src, 6).c_str());
  appendf(out, "\tFeeType:\t\t<%s>\r\n", text(b.FeeType, 2).c_str());
  appendf(out, "\tFeeCode:\t\t<%s>\r\n", text(b.FeeCode, 6).c_str());
  appendf(out, "\tValid_Time:\t\t<%s>\r\n", text(b.ValId_Time, 17).c_str());
  appendf(out, "\tAt_Time:\t\t<%s>\r\n", text(b.At_Time, 17).c_str());
  appendf(out, "\tSrc_Id:\t\t\t<%s>\r\n", text(b.Src_Id, 21).c_str());
  appendf(out, "\tDestUsr_tl:\t\t<%d>\r\n", b.DestUsr_tl);
  std::string numbers = text(b.Dest_terminal_Id[0], 32) + " ";
  int count = b.DestUsr_tl < 100 ? b.DestUsr_tl : 100;
  for (int i = 1; i < count; ++i) numbers += ", " + text(b.Dest_terminal_Id[i], 32);
  appendf(out, kDestTerminalIdLine, numbers.c_str());
  if (!v20) appendf(out, "\tDest_terminal_type:\t<%d>\r\n", b.Dest_terminal_type);
  appendf(out, "\tMsg_Length:\t\t<%d>\r\n", b.Msg_Length);
  int length =
      b.Msg_Length < sizeof b.Msg_Content ? b.Msg_Length : static_cast<int>(sizeof b.Msg_Content);
  appendf(out, "\tMsg_Content:\t\t<%s>\r\n", content(b.Msg_Fmt, b.Msg_Content, length).c_str());
  if (!v20) appendf(out, kLinkIdLine, linkid(b.LinkID).c_str());
}

void body_deliver(std::string& out, const cmpp_deliver& b, bool v20) {
  appendf(out, kMsgIdLine, std::to_string(b.Msg_Id).c_str());
  appendf(out, "\tDest_Id:\t\t<%s>\r\n", text(b.Dest_Id, 21).c_str());
  appendf(out, kServiceIdLine, text(b.Service_Id, 10).c_str());
  appendf(out, kTpPidLine, b.TP_pid);
  appendf(out, kTpUdhiLine, b.TP_udhi);
  appendf(out, kMsgFmtLine, b.Msg_Fmt);
  appendf(out, "\tSrc_terminal_Id:\t<%s>\r\n", text(b.Src_terminal_Id, 32).c_str());
  if (!v20) appendf(out, "\tSrc_terminal_type:\t<%d>\r\n", b.Src_terminal_type);
  appendf(out, kRegisteredDeliveryLine, b.Registered_Delivery);
  appendf(out, "\tMsg_Len:\t\t<%d>\r\n", b.Msg_Length);
  if (b.Registered_Delivery == 0) {
    out += "\tMsgContent:\t\t" + content(b.Msg_Fmt, b.Msg_Content, b.Msg_Length) + "\r\n";
  } else if (b.Registered_Delivery == 1) {
    const cmpp_report& r = b.Report;
    out += "\tStatusReport:-->\r\n";
    appendf(out, kMsgIdLine, std::to_string(r.Msg_Id).c_str());
    appendf(out, "\tStat:\t\t\t<%s>\r\n", text(r.Stat, 7).c_str());
    appendf(out, "\tSubmit_time:\t\t<%s>\r\n", text(r.Submit_time, 10).c_str());
    appendf(out, "\tDone_time:\t\t<%s>\r\n", text(r.Done_time, 10).c_str());
    appendf(out, kDestTerminalIdLine, text(r.Dest_terminal_Id, 32).c_str());
    appendf(out, "\tSMSC_sequence:\t\t<%d>\r\n", static_cast<int>(r.SMSC_sequence));
  }
  if (!v20) appendf(out, kLinkIdLine, linkid(b.LinkID).c_str());
}

void body_query(std::string& out, const cmpp_query& b) {
  appendf(out, kTimeLine, text(b.Time, 8).c_str());
  appendf(out, kQueryTypeLine, b.Query_Type);
  appendf(out, kQueryCodeLine, text(b.Query_Code, 10).c_str());
  appendf(out, "\tReserve:\t<%s>\r\n", text(b.Reserve, 8).c_str());
}

// Echoes the query's time, type and code through the same patterns as body_query, so the two
// traces can be matched by eye; the counters follow.
void body_query_resp(std::string& out, const cmpp_query_resp& b) {
  appendf(out, kTimeLine, text(b.Time, 8).c_str());
  appendf(out, kQueryTypeLine, b.Query_Type);
  appendf(out, kQueryCodeLine, text(b.Query_Code, 10).c_str());
  appendf(out, "\tMT_TLMsg:\t<%d>\r\n", static_cast<int>(b.MT_TLMsg));
  appendf(out, "\tMT_Tlusr:\t<%d>\r\n", static_cast<int>(b.MT_Tlusr));
  appendf(out, "\tMT_Scs:\t\t<%d>\r\n", static_cast<int>(b.MT_Scs));
  appendf(out, "\tMT_WT:\t\t<%d>\r\n", static_cast<int>(b.MT_WT));
  appendf(out, "\tMT_FL:\t\t<%d>\r\n", static_cast<int>(b.MT_FL));
  appendf(out, "\tMO_Scs:\t\t<%d>\r\n", static_cast<int>(b.MO_Scs));
  appendf(out, "\tMO_WT:\t\t<%d>\r\n", static_cast<int>(b.MO_WT));
  appendf(out, "\tMO_FL:\t\t<%d>\r\n", static_cast<int>(b.MO_FL));
}

}  // namespace

// Appends "%02x " groups for at most 1000 bytes, 16 to a line.
std::string render_hex(std::string out, const unsigned char* bytes, int count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // A negative count becomes 0, and the cap bounds both the loop and the memory asked for.
  int n = count < 0 ? 0 : (count > kMaxHexBytes ? kMaxHexBytes : count);
  try {
    // Three characters per byte, plus three for a line break after each full 16. For 32 bytes that
    // is 96 + 6 = 102, a little over the 99 written. Reserving all of it first means that a failed
    // allocation comes before any append, so `out` is returned as it came in.
    out.reserve(out.size() + static_cast<size_t>(n) * 3 + static_cast<size_t>(n / 16) * 3);
    for (int i = 0; i < n; ++i) {
      // High half first: 0x3F gives '3', 'f' and a space.
      char group[3] = {kDigits[bytes[i] >> 4], kDigits[bytes[i] & 0xF], ' '};
      out.append(group, 3);
      // Breaks only when more bytes follow: 16 bytes give no break, 17 give one.
      if ((i + 1) % 16 == 0 && i + 1 < n) out += "\r\n\t";
    }
  } catch (const std::bad_alloc&) {
    // The failure is logged and goes no further, so running out of memory for a dump does not
    // throw into the code that asked for the trace.
    kestrix::detail::log_line(nullptr, LogLevel::error, "%s", kHexFailed);
  }
  return out;
}

// The unwrapped form, under the same cap. The bytes 01 AB give "01 ab " and a newline; an empty
// input gives the newline alone.
std::string render_hex_line(const unsigned char* bytes, int count) {
  int n = count < 0 ? 0 : (count > kMaxHexBytes ? kMaxHexBytes : count);
  std::string line;
  for (int i = 0; i < n; ++i) appendf(line, "%02x ", bytes[i]);
  line += "\n";
  return line;
}

uint32_t decode_for_display(cmpp_pkg& record, const unsigned char* packet, int length,
                            uint8_t version) {
  const bool v20 = cmpp_layout_20(version);
  record.Total_Length = get_u32(packet);
  record.Command_Id = get_u32(packet + 4);
  record.Sequence_Id = get_u32(packet + 8);

  // The decoders read a zero-padded body, as the readers' buffer is.
  unsigned char body[kMaxPacket] = {};
  size_t body_length = static_cast<size_t>(length) - kHeaderLength;
  std::memcpy(body, packet + kHeaderLength, body_length < sizeof body ? body_length : sizeof body);
  const auto len = static_cast<uint32_t>(length);
  auto& b = record.body;
  switch (record.Command_Id) {
    case CMPP_TERMINATE:
    case CMPP_TERMINATE_RESP:
    case CMPP_ACTIVE_TEST:
      return header_only(len);
    case CMPP_CONNECT:
      return decode_connect(b.connect, body, len);
    case CMPP_CONNECT_RESP:
      return decode_connect_resp(b.connect_resp, body, len);
    case CMPP_SUBMIT:
      if (len < (v20 ? submit20_length(1, 0) : submit_length(1, 0))) return kCheckLength;
      return decode_submit(b.submit, body, len, 99, kCheckTraceDestCount, v20);
    case CMPP_SUBMIT_RESP:
      return decode_msg_resp(b.submit_resp, body, len, v20);
    case CMPP_DELIVER:
      return decode_deliver(b.deliver, body, len, 256, v20);
    case CMPP_DELIVER_RESP:
      return decode_msg_resp(b.deliver_resp, body, len, v20);
    case CMPP_QUERY:
      return decode_query(b.query, body, len);
    case CMPP_QUERY_RESP:
      return decode_query_resp(b.query_resp, body, len);
    case CMPP_CANCEL:
      return decode_cancel(b.cancel, body, len);
    case CMPP_CANCEL_RESP:
      return decode_cancel_resp(b.cancel_resp, body, len, v20);
    case CMPP_ACTIVE_TEST_RESP:
      return decode_active_test_resp(b.active_test_resp, body, len);
    default:
      return kCheckUnknownCommand;
  }
}

int render_record(const cmpp_pkg& record, std::string& out, uint8_t version) {
  const char* name = command_name(record.Command_Id);
  if (name == nullptr) {
    appendf(out, kWrongCommand, record.Command_Id);
    return 2;
  }
  const std::string label = kestrix::detail::format("%s(0x%08X)", name, record.Command_Id);
  appendf(out, kHeader, record.Total_Length, label.c_str(), record.Sequence_Id);
  const bool v20 = cmpp_layout_20(version) || (record.Command_Id == CMPP_CONNECT_RESP &&
                                               record.Total_Length == kConnectResp20Length);
  if (v20) out += kLayout20Line;
  const auto& b = record.body;
  switch (record.Command_Id) {
    case CMPP_CONNECT:
      body_connect(out, b.connect);
      break;
    case CMPP_CONNECT_RESP:
      body_connect_resp(out, b.connect_resp);
      break;
    case CMPP_SUBMIT:
      body_submit(out, b.submit, v20);
      break;
    case CMPP_SUBMIT_RESP:
      body_msg_resp(out, b.submit_resp);
      break;
    case CMPP_DELIVER:
      body_deliver(out, b.deliver, v20);
      break;
    case CMPP_DELIVER_RESP:
      body_msg_resp(out, b.deliver_resp);
      break;
    case CMPP_QUERY:
      body_query(out, b.query);
      break;
    case CMPP_QUERY_RESP:
      body_query_resp(out, b.query_resp);
      break;
    case CMPP_CANCEL:
      appendf(out, "\tMsg_Id:\t\t<%s>\r\n", std::to_string(b.cancel.Msg_Id).c_str());
      break;
    case CMPP_CANCEL_RESP:
      appendf(out, "\tSuccess_Id:\t\t<%d>\r\n", static_cast<int>(b.cancel_resp.Success_Id));
      break;
    case CMPP_ACTIVE_TEST_RESP:
      appendf(out, "\tReserved:\t<%d>\r\n", b.active_test_resp.Reserved);
      break;
    default:
      break;  // TERMINATE, TERMINATE_RESP, ACTIVE_TEST: header and footer only
  }
  out += kFooter;
  return 0;
}

}  // namespace kestrix::detail
