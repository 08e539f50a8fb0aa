#include "app/outcome_text.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>

#include "base/internal/strings.h"
#include "base/result_codes.h"
#include "protocol/msg_id.h"
#include "text/text.h"

namespace tolvane {

namespace {

struct Meaning {
  int code;
  const char* text;
};

constexpr Meaning kStartMeanings[] = {
    {CMPP_RESULT_OK, "已登录"},
    {CMPP_RESULT_CLOSED, "网关关闭了连接"},
    {CMPP_RESULT_INTERNAL, "内部错误"},
    {CMPP_RESULT_BAD_MODE, "网关类型不是单连接、双连接或双端口"},
    {CMPP_RESULT_ALREADY_STARTED, "已经启动"},
    {CMPP_RESULT_NOT_CONNECT_RESP, "网关的应答不是有效的 CMPP_CONNECT_RESP"},
    {CMPP_RESULT_TIMED_OUT, "在时限内没有应答"},
    {CMPP_RESULT_GATEWAY_UNVERIFIED,
     "网关的登录应答未能证明共享口令(网关不发送 AuthenticatorISMG 时, "
     "请在参数配置中取消“校验网关”)"},
    {CMPP_RESULT_STATUS_OUT_OF_RANGE, "网关以未定义的 Status 拒绝登录"},
    {CMPP_RESULT_START_ABORTED, "登录已取消"},
    {CMPP_SOCK_EADDRNOTAVAIL, "网关地址不是点分格式的 IPv4 地址"},
    {CMPP_SOCK_ENETUNREACH, "网络不可达"},
    {CMPP_SOCK_ECONNABORTED, "连接被中止"},
    {CMPP_SOCK_ECONNRESET, "连接被网关重置"},
    {CMPP_SOCK_ENOTCONN, "套接字未连接"},
    {CMPP_SOCK_ESHUTDOWN, "套接字已关闭(客户端正在释放)"},
    {CMPP_SOCK_ETIMEDOUT, "连接超时"},
    {CMPP_SOCK_ECONNREFUSED, "连接被拒绝(该端口无人监听)"},
    {CMPP_SOCK_EHOSTDOWN, "主机已关闭"},
    {CMPP_SOCK_EHOSTUNREACH, "主机不可达"},
};

// Indexed by the login Status. StartResultText reaches it with a status of at least 1, so the
// empty entry 0 just keeps the positions aligned.
constexpr const char* kLoginStatus[] = {"", "消息结构错", "非法源地址", "认证错", "版本太高"};
constexpr const char* kLoginRefused = "网关拒绝登录, Status %lld (%s)";
constexpr const char* kOtherError = "其他错误";
constexpr const char* kSystemError = "系统错误 %d (%s)";
constexpr const char* kSocketError = "套接字错误 %d";

constexpr const char* kSubmitMeanings[] = {"正确",
                                           "消息结构错",
                                           "命令字错",
                                           "消息序号重复",
                                           "消息长度错",
                                           "资费代码错",
                                           "超过最大信息长",
                                           "业务代码错",
                                           "流量控制错",
                                           "本网关不负责服务此计费号码",
                                           "Src_Id 错误",
                                           "Msg_src 错误",
                                           "Fee_terminal_Id 错误",
                                           "Dest_terminal_Id 错误"};

constexpr const char* kActiveTestSent = "已发出";
constexpr const char* kActiveTestNoLink = "链路未登录";

constexpr const char* kPartPrefix = "提交 #%llu 第 %d/%d 条: ";
constexpr const char* kWholePrefix = "提交 #%llu: ";
constexpr const char* kAccepted = "已接受, Msg_Id = %s";
constexpr const char* kRefused = "被拒绝, Result = %u (%s)";
constexpr const char* kNoAnswer = "%d 秒内无应答";
constexpr const char* kLinkLost = "链路中断, 无应答";
constexpr const char* kNotWritten = "未能发出 (%s)";
constexpr const char* kStopped = "断开时仍无应答";
constexpr const char* kSummary = "parts %d/%d 已接受";
constexpr const char* kSummaryRefused = ", %d 条被拒绝";
constexpr const char* kSummaryFailed = ", %d 条无结果";
constexpr const char* kReport = "状态报告: %s (%s), 号码 %s, Msg_Id = %s";
constexpr const char* kReportOf = " (提交 #%llu";
constexpr const char* kReportNumber = ", 号码 %d/%d";
constexpr const char* kReportPart = ", 第 %d/%d 条";
constexpr const char* kReportCopy = ", 重复的报告";
constexpr const char* kMo = "上行短信: 来自 %s, 发往 %s, Msg_Fmt %d, 内容 “%s”";
constexpr const char* kMoPart = " (长短信的一段)";
constexpr const char* kQuery =
    "查询 %s (%s) 的结果: MT 共 %u 条, 用户 %u 个, 成功 %u, 待发 %u, 失败 %u; MO 成功 %u, 待转发 "
    "%u, "
    "转发失败 %u";
constexpr const char* kCancelOk = "取消 Msg_Id = %s: 已取消";
constexpr const char* kCancelFailed =
    "取消 Msg_Id = %s: 未能取消 (Success_Id = %u, 已发出或不存在)";

struct StateMeaning {
  const char* stat;
  const char* text;
};
constexpr StateMeaning kReportStates[] = {
    {"DELIVRD", "已送达"},   {"EXPIRED", "超过有效期, 未送达"}, {"DELETED", "已被删除"},
    {"UNDELIV", "无法送达"}, {"ACCEPTD", "已接收, 尚未送达"},   {"UNKNOWN", "状态未知"},
    {"REJECTD", "被拒绝"},
};
constexpr const char* kGatewayState = "网关的错误码";
constexpr const char* kOtherState = "未知的状态";
constexpr size_t kRememberedSubmits = 10000;
constexpr const char* kReportUnmatched = " (不属于本次运行的提交)";

constexpr const char* kNoNumber = "Dest_terminal_id: 请至少填入一个号码。";
constexpr const char* kTooManyNumbers = "Dest_terminal_id: 最多 %zu 个号码, 现有 %zu 个。";
constexpr const char* kBadNumber = "Dest_terminal_id: “%s” 不是 5 到 21 位的数字。";

using kestrix::detail::fixed_text;
using kestrix::detail::format;

// The words for a part that ended without an answer.
std::string failure_text(const PartOutcome& part, int wait_s) {
  if (part.reason.rfind("no answer", 0) == 0) return format(kNoAnswer, wait_s);
  if (part.reason.rfind("request link lost", 0) == 0) return kLinkLost;
  if (part.reason.rfind("sender stopped", 0) == 0) return kStopped;
  if (part.reason.rfind("could not be written", 0) == 0)
    return format(kNotWritten, part.reason.c_str());
  return part.reason;
}

std::string part_text(const PartOutcome& part, int wait_s) {
  if (part.state == SendState::accepted)
    return format(kAccepted, MsgId::from_wire(part.msg_id).text().c_str());
  if (part.result != 0) return format(kRefused, part.result, SubmitResultText(part.result).c_str());
  return failure_text(part, wait_s);
}

}  // namespace

std::string StartResultText(int result) {
  for (const Meaning& m : kStartMeanings)
    if (m.code == result) return m.text;
  if (result > CMPP_RESULT_STATUS_BASE && result < CMPP_SOCK_EINTR) {
    const long long status = static_cast<long long>(result) - CMPP_RESULT_STATUS_BASE;
    const char* why = status < static_cast<long long>(std::size(kLoginStatus))
                          ? kLoginStatus[status]
                          : kOtherError;
    return format(kLoginRefused, status, why);
  }
  if (result > CMPP_RESULT_ERRNO_BASE) {
    const int error = result - CMPP_RESULT_ERRNO_BASE;
    return format(kSystemError, error, std::generic_category().message(error).c_str());
  }
  return format(kSocketError, result);
}

std::string ActiveTestResultText(int result) {
  // 0 and 1 have meanings of their own here, so they are taken before the shared start table is
  // asked.
  if (result == 0) return kActiveTestSent;
  if (result == 1) return kActiveTestNoLink;
  return StartResultText(result);
}

std::string SubmitResultText(uint32_t result) {
  return result < std::size(kSubmitMeanings) ? kSubmitMeanings[result] : kOtherError;
}

std::vector<std::string> OutcomeLines(const SendOutcome& outcome, int wait_s) {
  const auto ticket = static_cast<unsigned long long>(outcome.ticket);
  const int total = static_cast<int>(outcome.parts.size());
  std::vector<std::string> lines;
  if (total == 1) {
    lines.push_back(format(kWholePrefix, ticket) + part_text(outcome.parts[0], wait_s));
    return lines;
  }
  int accepted = 0, refused = 0, failed = 0;
  for (const PartOutcome& part : outcome.parts) {
    lines.push_back(format(kPartPrefix, ticket, static_cast<int>(part.pk_number), total) +
                    part_text(part, wait_s));
    if (part.state == SendState::accepted)
      ++accepted;
    else if (part.result != 0)
      ++refused;
    else
      ++failed;
  }
  std::string whole = format(kWholePrefix, ticket) + format(kSummary, accepted, total);
  if (refused) whole += format(kSummaryRefused, refused);
  if (failed) whole += format(kSummaryFailed, failed);
  lines.push_back(whole);
  return lines;
}

namespace {
struct SubmitSize {
  int numbers = 0;
  int parts = 0;
};
std::mutex g_submits_lock;
std::map<uint64_t, SubmitSize> g_submits;  // by ticket, the newest kRememberedSubmits
}  // namespace

void RememberSubmit(uint64_t ticket, int numbers, int parts) {
  std::lock_guard<std::mutex> guard(g_submits_lock);
  g_submits[ticket] = {numbers, parts};
  while (g_submits.size() > kRememberedSubmits) g_submits.erase(g_submits.begin());
}

std::string ReportStateText(const std::string& stat) {
  for (const StateMeaning& m : kReportStates)
    if (stat == m.stat) return m.text;
  if (stat.size() > 3 && stat[2] == ':') return kGatewayState;  // MA:0013, MK:0001 ...
  return kOtherState;
}

std::string ReportLine(const SenderReport& report) {
  const cmpp_report r = report.record.body.deliver.Report;  // packed: a copy
  const std::string stat = fixed_text(r.Stat, sizeof r.Stat);
  std::string line = format(kReport, stat.c_str(), ReportStateText(stat).c_str(),
                            fixed_text(r.Dest_terminal_Id, sizeof r.Dest_terminal_Id).c_str(),
                            MsgId::from_wire(r.Msg_Id).text().c_str());
  if (report.ticket == 0) return line + kReportUnmatched;
  SubmitSize size;
  {
    std::lock_guard<std::mutex> guard(g_submits_lock);
    if (auto found = g_submits.find(report.ticket); found != g_submits.end()) size = found->second;
  }
  line += format(kReportOf, static_cast<unsigned long long>(report.ticket));
  if (report.dest_index >= 0 && size.numbers > 0)
    line += format(kReportNumber, report.dest_index + 1, size.numbers);
  if (size.parts > 0) line += format(kReportPart, static_cast<int>(report.pk_number), size.parts);
  if (report.repeat) line += kReportCopy;
  return line + ")";
}

std::string MoLine(const cmpp_smgtosp& record) {
  const cmpp_deliver& d = record.body.deliver;
  std::string content(reinterpret_cast<const char*>(d.Msg_Content), d.Msg_Length);
  const bool part = d.TP_udhi != 0 && !content.empty() &&
                    static_cast<size_t>(static_cast<uint8_t>(content[0])) + 1 <= content.size();
  if (part) content.erase(0, static_cast<uint8_t>(content[0]) + 1);
  std::string text = kestrix::text::decode_content(content, d.Msg_Fmt);
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  std::string line = format(kMo, fixed_text(d.Src_terminal_Id, sizeof d.Src_terminal_Id).c_str(),
                            fixed_text(d.Dest_Id, sizeof d.Dest_Id).c_str(),
                            static_cast<int>(d.Msg_Fmt), text.c_str());
  return part ? line + kMoPart : line;
}

std::string QueryLine(const cmpp_query_resp& q) {
  const std::string what = q.Query_Type == 1
                               ? "业务 " + fixed_text(q.Query_Code, sizeof q.Query_Code)
                               : std::string("全部业务");
  return format(kQuery, fixed_text(q.Time, sizeof q.Time).c_str(), what.c_str(), q.MT_TLMsg + 0,
                q.MT_Tlusr + 0, q.MT_Scs + 0, q.MT_WT + 0, q.MT_FL + 0, q.MO_Scs + 0, q.MO_WT + 0,
                q.MO_FL + 0);
}

std::string CancelLine(const std::string& msg_id, uint32_t success_id) {
  const char* id = msg_id.empty() ? "?" : msg_id.c_str();
  return success_id == 0 ? format(kCancelOk, id) : format(kCancelFailed, id, success_id);
}

bool ParseDestinations(const std::string& text, std::vector<std::string>& numbers,
                       std::string& error) {
  numbers.clear();
  std::string list = text;
  for (const char* wide : {"，", "、", "；"})  // full-width separators
    for (size_t at; (at = list.find(wide)) != std::string::npos;)
      list.replace(at, std::strlen(wide), ",");
  std::string current;
  auto take = [&] {
    if (!current.empty()) numbers.push_back(current);
    current.clear();
  };
  for (char c : list) {
    if (c == ',' || c == ';' || std::isspace(static_cast<unsigned char>(c)))
      take();
    else
      current += c;
  }
  take();
  if (numbers.empty()) {
    error = kNoNumber;
    return false;
  }
  if (numbers.size() > kMaxDestinations) {
    error = format(kTooManyNumbers, kMaxDestinations, numbers.size());
    return false;
  }
  for (const std::string& number : numbers) {
    if (!kestrix::valid_terminal_number(number)) {
      error = format(kBadNumber, number.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace tolvane
