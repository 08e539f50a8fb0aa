#include "app/connection.h"

#include <QString>
#include <cstdarg>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <regex>
#include <system_error>

#include "app/app_text.h"
#include "app/event_log.h"
#include "app/outcome_text.h"
#include "protocol/msg_id.h"

using tolvane::u;

namespace {
void show_outcome(const SendOutcome& outcome);
void show_report(const SenderReport& report);
void on_link_state(const LinkState& state);
void on_library_line(LogLevel level, const std::string& line);
void on_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The library's own lines and its link states go to the status area; set
// once, before any start.
bool install_client_hooks(CCmppClient& client) {
  client.log_sink = on_library_line;
  client.on_link_state = on_link_state;
  return true;
}
}  // namespace

CCmppClient g_CmppClient;
CCmppSender g_Sender(g_CmppClient, show_outcome, show_report);
static const bool g_client_hooks = install_client_hooks(g_CmppClient);
CGatewaySettings g_Settings;
bool g_bConnected = false;

namespace tolvane {
std::atomic<int> g_submit_wait_ms{30000};
}  // namespace tolvane

namespace {

constexpr const char* kOutcomeLine = "%s\r\n";
constexpr const char* kLibraryLine = "%s\r\n";
constexpr const char* kLinkLost = "%s中断, 正在重新登录...\r\n";
constexpr const char* kLinkLoginFailed = "%s重新登录失败, 错误码 %d: %s.\r\n";
constexpr const char* kLinkLoggedIn = "%s已重新登录.\r\n";
constexpr const char* kSingleLink = "网关连接";
constexpr const char* kMtLink = "MT链路";
constexpr const char* kMoLink = "MO链路";
constexpr const char* kStarted = "网关服务启动.\r\n";
constexpr const char* kInitFailed = "CMPP模块初始化失败,错误码: %d.\r\n";
constexpr const char* kStartFailedBox = "系统启动失败!";
constexpr const char* kSystemExit = "系统退出.\r\n";
constexpr const char* kServiceStopped = "网关服务停止.\r\n";
constexpr const char* kForcedEnd = "log 模块被强制终止.\r\n";
constexpr const char* kCodeMeaning = "错误码 %d: %s.\r\n";
constexpr const char* kConnecting = "正在连接网关 %s:%d ...\r\n";
constexpr const char* kConnectCancelled = "连接已取消.\r\n";
constexpr const char* kReceivedLine =
    "**收到一条消息,总长度 = %d, 命令字 = 0x%08x, 序列号 = %d**\r\n\n";
constexpr const char* kActiveTestAnswered = "活动测试 (序列号 %u): 网关已应答.\r\n";
constexpr const char* kMoLinkReconnected = "%s已重新连接 (未登录: “MO链路登录” 未选).\r\n";

// The line that explains a failed Start's result.
std::string code_meaning(int result) {
  char line[1024];
  std::snprintf(line, sizeof line, kCodeMeaning, result, tolvane::StartResultText(result).c_str());
  return line;
}

void show_outcome(const SendOutcome& outcome) {
  for (const std::string& line : tolvane::OutcomeLines(outcome, tolvane::g_submit_wait_ms / 1000))
    ShowMessage(kOutcomeLine, line.c_str());
}

void show_report(const SenderReport& report) {
  ShowMessage(kOutcomeLine, tolvane::ReportLine(report).c_str());
}

// Which links are down (0 the request link, 1 the MO link), as the
// library's receive threads report it; the dialog shows it.
std::atomic<bool> g_link_down[2];
std::atomic<int> g_link_mode{0};

const char* link_name(int link) {
  if (link == 1) return kMoLink;
  return g_link_mode == 0 ? kSingleLink : kMtLink;
}

// Whether the double-port MO link logs in (for the words of its re-login).
std::atomic<bool> g_mo_login{false};

void on_link_state(const LinkState& state) {
  const int link = state.link == 1 ? 1 : 0;
  switch (state.event) {
    case LinkEvent::lost:
      g_link_down[link] = true;
      ShowMessage(kLinkLost, link_name(link));
      // Why, when the library closed it itself (a gateway silent through
      // its active tests).
      if (!state.meaning.empty()) ShowMessage("%s\r\n", state.meaning.c_str());
      break;
    case LinkEvent::login_failed:
      g_link_down[link] = true;
      ShowMessage(kLinkLoginFailed, link_name(link), state.result,
                  tolvane::StartResultText(state.result).c_str());
      break;
    case LinkEvent::logged_in:
      g_link_down[link] = false;
      // An MO link that sends no CMPP_CONNECT was connected again, not logged in.
      if (link == 1 && g_link_mode == 2 && !g_mo_login)
        ShowMessage(kMoLinkReconnected, link_name(link));
      else
        ShowMessage(kLinkLoggedIn, link_name(link));
      break;
  }
}

// The library's own diagnostics belong with the packet trace: the outcome
// lines say what happened in words.
void on_library_line(LogLevel, const std::string& line) {
  TraceMessage(kLibraryLine, line.c_str());
}

// Msg_Id fields of the trace in the form of the outcome lines (MsgId::text()).
std::string with_msg_id_text(const std::string& text) {
  static const std::regex kMsgIdField("(Msg_Id:\\t+<)(\\d+)>");
  std::string out;
  auto at = text.cbegin();
  for (std::sregex_iterator m(text.begin(), text.end(), kMsgIdField), end; m != end; ++m) {
    out.append(at, (*m)[0].first);
    out += (*m)[1].str() + MsgId::from_wire(std::stoull((*m)[2].str())).text() + ">";
    at = (*m)[0].second;
  }
  out.append(at, text.cend());
  return out;
}

// The packet trace: each packet comes as its hex dump and then its labelled
// record, two calls on the thread that sent or read it. They are queued as
// one entry, so no line of another thread lands inside a packet.
void on_trace(const char* format, ...) {
  thread_local std::string pending_dump;
  va_list args, again;
  va_start(args, format);
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  const bool dump = text.rfind("SP->SMG:", 0) == 0 || text.rfind("SMG->SP:", 0) == 0;
  if (dump) {
    if (!pending_dump.empty()) TraceMessage("%s", pending_dump.c_str());
    pending_dump = std::move(text);
    return;
  }
  text = with_msg_id_text(pending_dump + text);
  pending_dump.clear();
  TraceMessage("%s", text.c_str());
}

// The active test awaiting its answer: its Sequence_Id and how many links
// answer it (one per link of the mode); 0 when none waits.
std::atomic<uint32_t> g_test_sequence{0};
std::atomic<int> g_test_links{0};

// The cancel awaiting its answer, by Sequence_Id.
std::mutex g_cancel_lock;
uint32_t g_cancel_sequence = 0;
std::string g_cancel_id;

void on_answer(const cmpp_smgtosp& record) {
  switch (record.Command_Id) {
    case CMPP_DELIVER:
      // Status reports come with their submit through the sender.
      if (record.body.deliver.Registered_Delivery == 0)
        ShowMessage(kOutcomeLine, tolvane::MoLine(record).c_str());
      break;
    case CMPP_QUERY_RESP:
      ShowMessage(kOutcomeLine, tolvane::QueryLine(record.body.query_resp).c_str());
      break;
    case CMPP_CANCEL_RESP: {
      std::string id;
      {
        std::lock_guard<std::mutex> guard(g_cancel_lock);
        if (record.Sequence_Id == g_cancel_sequence) id = g_cancel_id;
      }
      ShowMessage(kOutcomeLine,
                  tolvane::CancelLine(id, record.body.cancel_resp.Success_Id).c_str());
      break;
    }
    case CMPP_ACTIVE_TEST_RESP: {
      uint32_t sequence = g_test_sequence;
      if (sequence != 0 && record.Sequence_Id - sequence < static_cast<uint32_t>(g_test_links) &&
          g_test_sequence.compare_exchange_strong(sequence, 0))
        ShowMessage(kActiveTestAnswered, sequence);
      break;
    }
    default:
      break;
  }
}

}  // namespace

void OnCmppMessage(cmpp_smgtosp record) {
  TraceMessage(kReceivedLine, static_cast<int>(record.Total_Length),
               static_cast<unsigned>(record.Command_Id), static_cast<int>(record.Sequence_Id));
  on_answer(record);
}

bool StartEventLog(std::string& cause) {
  g_bStopLog = false;
  tolvane::CreateQueue();
  std::memset(g_szLogDate, 0, sizeof g_szLogDate);
  if (!CreateLogDirectory()) {
    cause = kLogDirectoryFailed;
  } else if (!OpenDailyLog()) {
    cause = kLogFileFailed;
  } else if (!StartLogThread()) {
    cause = kLogStartFailed;
  } else {
    return true;
  }
  ShowMessage("%s", cause.c_str());
  return false;
}

int StartCmppClient(const CGatewaySettings& settings) {
  g_link_mode = settings.smgtype;
  g_link_down[0] = g_link_down[1] = false;
  g_CmppClient.verify_gateway = settings.verifygateway;
  g_CmppClient.double_port_mo_login = settings.mologin;
  g_mo_login = settings.mologin;
  g_CmppClient.dead_after_unanswered_tests = settings.deadaftertests;
  // One answer awaited per submit; a refusal (flow control included) is
  // shown as it came, the tester decides whether to send again.
  g_Sender.response_timeout_ms = static_cast<uint32_t>(tolvane::g_submit_wait_ms.load());
  g_Sender.max_tries = 1;
  g_Sender.max_flow_refusals = 0;
  // A submit with no link to go out on is tried again every 200 ms and
  // shown as not sent after the wait.
  g_Sender.write_retry_ms = 200;
  g_Sender.give_up_after_ms = std::max<uint32_t>(1, g_Sender.response_timeout_ms);
  g_Sender.Start();
  if (settings.smgtype == 2)
    g_CmppClient.SetDoublePort(static_cast<uint16_t>(settings.moport),
                               static_cast<uint16_t>(settings.mtport));
  const int r = g_CmppClient.Start(
      settings.servip.c_str(), settings.servport, settings.icpid.c_str(), settings.pwd.c_str(),
      settings.LoginVersion(), settings.sockettimeout, OnCmppMessage, settings.smgtype, on_trace);
  if (r == 0) {
    ShowMessage("%s", kStarted);
  } else {
    ShowMessage(kInitFailed, r);
    ShowMessage("%s", code_meaning(r).c_str());
  }
  return r;
}

void FinishFailedStart(const std::string& cause, bool show_box) {
  if (show_box) {
    QString box = u(kStartFailedBox);
    QString why = QString::fromStdString(cause).trimmed();
    if (!why.isEmpty()) box += QLatin1Char('\n') + why;
    MessageBoxF("%s", box.toUtf8().constData());
  }
  ShowMessage("%s", kSystemExit);
  StopGatewayService();
}

bool StartGatewayService() {
  std::string cause;
  if (StartEventLog(cause)) {
    const int r = StartCmppClient(g_Settings);
    if (r == 0) return true;
    cause = code_meaning(r);
  }
  FinishFailedStart(cause);
  return false;
}

bool StopGatewayService() {
  const bool was_connected = g_bConnected;
  g_bStopLog = true;
  g_Sender.Stop();  // first: nothing is written after the log-out
  g_CmppClient.Release();
  tolvane::StopQueue();
  const bool ended = WaitLogThread();
  // What was queued before the stop still shows, in order: the log thread has
  // ended, so nothing else takes from the queue now.
  if (ended) tolvane::DrainQueuedLines();
  tolvane::DestroyQueue();
  CloseDailyLog();
  g_bConnected = false;
  // The queue and the file are gone: these lines go to the status area alone.
  if (!ended) tolvane::AppendStatusDirectly(kForcedEnd);
  if (was_connected) tolvane::AppendStatusDirectly(kServiceStopped);  // nothing ran otherwise
  return true;
}

namespace tolvane {

bool LinkDown(int link) {
  return g_link_down[link == 1 ? 1 : 0];
}

const char* LinkName(int link) {
  return link_name(link);
}

void ExpectActiveTestAnswer(uint32_t sequence, int links) {
  g_test_links = links;
  g_test_sequence = sequence;
}

bool TakeUnansweredTest(uint32_t sequence) {
  return sequence != 0 && g_test_sequence.compare_exchange_strong(sequence, 0);
}

void ExpectCancelAnswer(uint32_t sequence, const std::string& msg_id) {
  std::lock_guard<std::mutex> guard(g_cancel_lock);
  g_cancel_sequence = sequence;
  g_cancel_id = msg_id;
}

Connector::~Connector() {
  if (m_thread.joinable()) {
    // Destroyed during a connect: its result never reached the dialog. A
    // cancel that came before the library's start had begun found nothing
    // to cut: cut it once it has begun, so the join does not wait out the
    // login's time limit.
    while (m_abandoned && !m_done && g_CmppClient.AbortStart() != 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    m_thread.join();
    if (m_result == 0) g_bConnected = true;
    StopGatewayService();
  }
}

bool Connector::Begin(const CGatewaySettings& settings) {
  std::string cause;
  if (!StartEventLog(cause)) {
    FinishFailedStart(cause);
    g_bConnected = false;
    return false;
  }
  ShowMessage(kConnecting, settings.servip.c_str(),
              settings.smgtype == 2 ? settings.mtport : settings.servport);
  m_connecting = true;
  m_result = -1;
  try {
    // Poll sees the result; joining the thread then orders everything it
    // did before whatever the dialog does next.
    m_done = false;
    m_thread = std::thread([this, settings] {
      m_result = StartCmppClient(settings);
      m_done = true;
    });
  } catch (const std::system_error&) {
    finish(StartCmppClient(settings));  // no thread to be had: on this one
  }
  return true;
}

bool Connector::Poll() {
  // A cut that came before the thread's Start had begun finds nothing to cut.
  if (m_abandoned && !m_done) g_CmppClient.AbortStart();
  if (!m_connecting || !m_done) return false;
  finish(m_result);
  return true;
}

void Connector::finish(int result) {
  if (m_thread.joinable()) m_thread.join();
  m_connecting = false;
  if (m_abandoned) {
    // Cancelled: the event log is down already; a start that got through
    // after all is undone.
    m_abandoned = false;
    g_Sender.Stop();
    if (result == 0) g_CmppClient.Release();
  } else if (result == 0) {
    g_bConnected = true;
  } else {
    g_bConnected = false;
    FinishFailedStart(code_meaning(result));
  }
}

void Connector::Cancel() {
  if (!m_connecting || m_abandoned) return;
  // The library cuts its login short; the program lets go of it at once
  // and undoes a login that got through before the cut.
  m_abandoned = true;
  ShowMessage("%s", kConnectCancelled);
  g_CmppClient.AbortStart();
  StopGatewayService();
}

}  // namespace tolvane
