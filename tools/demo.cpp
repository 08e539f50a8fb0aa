// `kestrix demo`: a simulator in-process and one client in each connection
// mode (and one more in CMPP 2.0) through login, submit with status report,
// MO message, a long message and a bulk send through the sender, query,
// cancel, active test and logout: one line per step, then a summary.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <ctime>
#include <map>
#include <memory>
#include <random>

#include "base/internal/strings.h"
#include "protocol/msg_id.h"
#include "tools/commands.h"
#include "simulator/report_state.h"
#include "tools/sender_session.h"
#include "simulator/text.h"

namespace kestrix::tool {

namespace {

// The result may begin with 0; run_demo puts a fixed non-zero prefix before it, so the numbers
// keep their length when read as integers.
std::string random_digits(std::mt19937_64& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>('0' + rng() % 10);
  return s;
}

std::string random_secret(std::mt19937_64& rng) {
  // Leaves out l, o, 0 and 1, which are easily misread. The 32 characters left divide the
  // generator's range evenly, so the modulo favours none; the `- 1` below keeps the closing NUL
  // from being drawn.
  static const char kAlphabet[] = "abcdefghijkmnpqrstuvwxyz23456789";
  std::string s;
  for (int i = 0; i < 16; ++i) s += kAlphabet[rng() % (sizeof kAlphabet - 1)];
  return s;
}

// A stream that writes every line it is given to `to` behind a prefix
// that says who wrote it ("sp single", "gw double-port"), so that a trace
// of both sides reads apart. Lines from many threads stay whole.
class PrefixedStream {
 public:
  PrefixedStream(FILE* to, std::function<std::string()> prefix)
      : m_to(to), m_prefix(std::move(prefix)) {
    cookie_io_functions_t io{};
    io.write = [](void* self, const char* data, size_t size) -> ssize_t {
      static_cast<PrefixedStream*>(self)->take(data, size);
      return static_cast<ssize_t>(size);
    };
    m_file = fopencookie(this, "w", io);
    if (m_file) setvbuf(m_file, nullptr, _IONBF, 0);
  }
  ~PrefixedStream() {
    if (m_file) std::fclose(m_file);
    if (!m_pending.empty()) emit(m_pending);
  }
  PrefixedStream(const PrefixedStream&) = delete;
  PrefixedStream& operator=(const PrefixedStream&) = delete;
  FILE* file() const { return m_file ? m_file : m_to; }
  // One line (without its line end) as if written to file().
  void line(const std::string& text) { take((text + "\n").data(), text.size() + 1); }

 private:
  // Collects bytes until a line is complete, since one printf may arrive in several pieces. The
  // lock is held over emit() too, so two threads cannot swap or mix finished lines.
  void take(const char* data, size_t size) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_pending.append(data, size);
    size_t end;
    while ((end = m_pending.find('\n')) != std::string::npos) {
      emit(m_pending.substr(0, end));
      m_pending.erase(0, end + 1);
    }
  }
  // The prefix is asked for at each line, not once, so the gateway's stream follows the mode
  // run_demo has reached. Line and prefix go out in a single fwrite because other code writes to
  // `m_to` as well.
  void emit(const std::string& text) {
    const std::string out = "[" + m_prefix() + "] " + text + "\n";
    std::fwrite(out.data(), 1, out.size(), m_to);
    std::fflush(m_to);
  }

  FILE* m_to;
  std::function<std::string()> m_prefix;
  FILE* m_file = nullptr;
  std::mutex m_lock;
  std::string m_pending;  // a line not yet ended
};

constexpr const char* kCancelDetail = "msg_id %s: success_id %u (%s)";
constexpr const char* kQueryDetail =
    "MT_TLMsg %u, MT_Tlusr %u, MT_Scs %u, MT_WT %u, MT_FL %u, MO_Scs %u, MO_WT %u, MO_FL %u";
constexpr const char* kActiveTestDetail = "CMPP_ACTIVE_TEST_RESP, Reserved %u";
constexpr const char* kWithdrawn = "withdrawn";
constexpr const char* kNotWithdrawn = "not withdrawn: already reported or unknown";
// Relative At_Time: an hour from now, so the message can still be withdrawn.
constexpr const char* kInAnHour = "000000010000000R";

using kestrix::detail::format;

// One line of the result; run_demo counts these to judge the whole run.
struct Step {
  std::string mode;
  std::string name;
  bool ok;
  std::string detail;
  double ms;
};

constexpr const char* kStepLine = "%-12s %-14s %-6s %7.1f ms  %s\n";
constexpr const char* kLongText =
    "Kestrix "
    "长短信演示：这条消息比一条短信能装下的七十个字更长，所以它被拆成几段，每段带着六个字节的用户数"
    "据头，"
    "写明参考号、总段数和本段的序号。网关逐段应答，给每一段一个 "
    "Msg_Id，并为每一段发回状态报告；手机再把各段按"
    "序号拼回一条完整的消息。";
constexpr const char* kBulkText = "Kestrix 群发演示";
// The index is printed with four digits behind "1390000", which gives numbers of 11 digits,
// 13900000000 to 13900000299. More than 10000 messages would make them longer.
constexpr size_t kBulkMessages = 300;

// Runs every step of one mode; each step records whether it got its answer.
void run_mode(GatewaySim& sim, const Account& account, int mode, unsigned char version,
              const char* mode_name, bool trace, FILE* out, std::vector<Step>& steps) {
  // With the trace, the client's trace and lines go out marked as the SP's.
  PrefixedStream sp_stream(out, [mode_name] { return std::string("sp ") + mode_name; });
  FILE* trace_out = trace ? sp_stream.file() : out;
  using Clock = std::chrono::steady_clock;
  auto began = Clock::now();
  auto step = [&](const char* name, bool ok, std::string detail = "") {
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    steps.push_back({mode_name, name, ok, std::move(detail), ms});
    std::fprintf(out, kStepLine, mode_name, name, ok ? "ok" : "FAILED", ms,
                 steps.back().detail.c_str());
    std::fflush(out);
    began = Clock::now();
    return ok;
  };
  SpOptions options;
  options.gateway_ip = "127.0.0.1";
  options.gateway_port = sim.port();
  options.sp_id = account.sp_id;
  options.password = account.secret;
  options.mode = mode;
  options.version = version;
  options.mo_port = sim.mo_port();
  options.mt_port = sim.port();
  options.timeout = 10;
  options.wait = 10;
  options.trace = trace;
  SenderSession s(options, trace_out, 16, 0);
  SpSession& session = s.session;
  if (trace)
    session.log_sink = [&sp_stream](LogLevel, const std::string& line) { sp_stream.line(line); };

  int r = s.start();
  if (!step("login", r == 0, start_result_text(r))) return;

  const char number[] = "13800138000";
  std::string content = utf8_to_gbk("Kestrix 演示消息");
  uint32_t sequence = session.GetSeqId();
  r = session.Submit(0, 1, 1, 1, 0, "DEMO", 0, "", 0, 0, 0, 15, account.sp_id.c_str(), "01",
                     "000000", "", "", account.service_code.c_str(), 1, number, 0,
                     static_cast<uint8_t>(content.size()), content.data(), nullptr);
  cmpp_smgtosp m{};
  bool answered = r == 0 && session.wait_response(CMPP_SUBMIT_RESP, sequence, m) &&
                  m.body.submit_resp.Result == 0;
  const uint64_t msg_id = answered ? uint64_t{m.body.submit_resp.Msg_Id} : 0;
  step("submit", answered, answered ? "msg_id " + MsgId::from_wire(msg_id).text() : "");
  bool reported = answered && session.wait_for(
                                  [&](const cmpp_smgtosp& d) {
                                    return d.Command_Id == CMPP_DELIVER &&
                                           d.body.deliver.Registered_Delivery == 1 &&
                                           d.body.deliver.Report.Msg_Id == msg_id;
                                  },
                                  m);
  step("status report", reported, reported ? GetSubStr(m.body.deliver.Report.Stat, 7) : "");

  r = sim.deliver_mo(account.service_code, number, 15, utf8_to_gbk("你好, Kestrix"));
  bool mo = r == 0 && session.wait_for(
                          [](const cmpp_smgtosp& d) {
                            return d.Command_Id == CMPP_DELIVER &&
                                   d.body.deliver.Registered_Delivery == 0;
                          },
                          m);
  step("mo message", mo,
       mo ? gbk_to_utf8(std::string(reinterpret_cast<const char*>(m.body.deliver.Msg_Content),
                                    m.body.deliver.Msg_Length))
          : "");

  // A long text through the sender: every part accepted and reported.
  SubmitFields fields;
  fields.registered_delivery = 1;
  fields.service_id = "DEMO";
  fields.msg_src = account.sp_id;
  fields.fee_type = "01";
  fields.fee_code = "000000";
  fields.src_id = account.service_code;
  fields.destinations = {number};
  const auto limit = [&] { return Clock::now() + std::chrono::seconds(3 * options.wait); };
  uint64_t ticket = 0;
  SenderEvent event;
  size_t parts = 0, long_reports = 0, long_accepted = 0;
  if (s.sender.Send(fields, kLongText, 8, &ticket) == 0) {
    const auto until = limit();
    while ((parts == 0 || long_reports < parts) && s.next(event, until)) {
      if (!event.is_report && event.outcome.ticket == ticket) {
        parts = event.outcome.parts.size();
        for (const PartOutcome& p : event.outcome.parts)
          long_accepted += p.state == SendState::accepted;
        if (long_accepted != parts) break;
      } else if (event.is_report && event.report.ticket == ticket &&
                 GetSubStr(event.report.record.body.deliver.Report.Stat, 7) == kStatDelivered) {
        ++long_reports;
      }
    }
  }
  step("long message", parts > 1 && long_accepted == parts && long_reports == parts,
       std::to_string(long_accepted) + "/" + std::to_string(parts) + " parts accepted, " +
           std::to_string(long_reports) + " reported DELIVRD");

  // A bulk send: a few hundred messages with the window full.
  std::map<uint64_t, bool> bulk;  // ticket -> accepted
  size_t bulk_accepted = 0, bulk_reports = 0;
  for (size_t i = 0; i < kBulkMessages; ++i) {
    char to[16];
    std::snprintf(to, sizeof to, "1390000%04zu", i);
    fields.destinations = {to};
    if (s.sender.Send(fields, kBulkText, 15, &ticket) == 0) bulk[ticket] = false;
  }
  {
    size_t settled = 0;
    const auto until = limit();
    while ((settled < bulk.size() || bulk_reports < bulk_accepted) && s.next(event, until)) {
      if (!event.is_report) {
        auto it = bulk.find(event.outcome.ticket);
        if (it == bulk.end()) continue;
        ++settled;
        it->second = event.outcome.state == SendState::accepted;
        bulk_accepted += it->second;
      } else if (bulk.count(event.report.ticket) &&
                 GetSubStr(event.report.record.body.deliver.Report.Stat, 7) == kStatDelivered) {
        ++bulk_reports;
      }
    }
  }
  step("bulk send",
       bulk.size() == kBulkMessages && bulk_accepted == kBulkMessages &&
           bulk_reports == kBulkMessages,
       std::to_string(bulk_accepted) + "/" + std::to_string(kBulkMessages) + " accepted, " +
           std::to_string(bulk_reports) + " reported DELIVRD");

  sequence = session.GetSeqId();
  r = session.Query(today().c_str(), 0, "");
  bool queried = r == 0 && session.wait_response(CMPP_QUERY_RESP, sequence, m);
  const cmpp_query_resp& q = m.body.query_resp;
  step("query", queried,
       queried ? format(kQueryDetail, q.MT_TLMsg + 0, q.MT_Tlusr + 0, q.MT_Scs + 0, q.MT_WT + 0,
                        q.MT_FL + 0, q.MO_Scs + 0, q.MO_WT + 0, q.MO_FL + 0)
               : "");

  // A message due in an hour (At_Time) is still the gateway's to withdraw.
  sequence = session.GetSeqId();
  r = session.Submit(0, 1, 1, 1, 0, "DEMO", 0, "", 0, 0, 0, 15, account.sp_id.c_str(), "01",
                     "000000", "", kInAnHour, account.service_code.c_str(), 1, number, 0,
                     static_cast<uint8_t>(content.size()), content.data(), nullptr);
  const bool later = r == 0 && session.wait_response(CMPP_SUBMIT_RESP, sequence, m) &&
                     m.body.submit_resp.Result == 0;
  const uint64_t later_id = later ? uint64_t{m.body.submit_resp.Msg_Id} : 0;
  sequence = session.GetSeqId();
  r = later ? session.Cancel(later_id) : 1;
  const bool cancel_answered = r == 0 && session.wait_response(CMPP_CANCEL_RESP, sequence, m);
  const uint32_t success = cancel_answered ? m.body.cancel_resp.Success_Id + 0 : 1;
  step("cancel", cancel_answered && success == 0,
       cancel_answered ? format(kCancelDetail, MsgId::from_wire(later_id).text().c_str(), success,
                                success == 0 ? kWithdrawn : kNotWithdrawn)
                       : "");

  sequence = session.GetSeqId();
  r = session.ActiveTest();
  const bool tested = r == 0 && session.wait_response(CMPP_ACTIVE_TEST_RESP, sequence, m);
  step("active test", tested,
       tested ? format(kActiveTestDetail, m.body.active_test_resp.Reserved + 0u) : "");

  s.sender.Stop();
  step("logout", session.stop() == 0);
}

}  // namespace

constexpr int kStepsPerMode = 10;
constexpr const char* kDemoPassed = "demo passed: every step got its answer";
constexpr const char* kDemoFailed = "demo FAILED: %zu of %zu steps without their answer\n";
constexpr const char* kTraceHint =
    "(the packet trace, the simulator's events and the library's lines: kestrix demo --trace)";

int run_demo(bool trace, FILE* out) {
  std::random_device seed;
  std::mt19937_64 rng((static_cast<uint64_t>(seed()) << 32) ^ seed());
  Account account{"9" + random_digits(rng, 5), random_secret(rng), "1065" + random_digits(rng, 6)};

  GatewayOptions options;
  options.listen_ip = "127.0.0.1";
  options.listen_port = 0;
  options.accounts = {account};
  options.report = true;
  options.trace = trace;
  options.quiet = !trace;
  options.timeout = 10;
  options.mo_ip = "127.0.0.1";
  options.mo_port = 0;
  options.pool_threads = 2;
  // With the trace, the simulator's events, trace and lines go out marked
  // as the gateway's, with the mode the demo is in.
  std::atomic<const char*> current_mode{"single"};
  PrefixedStream gw_stream(out,
                           [&current_mode] { return std::string("gw ") + current_mode.load(); });
  GatewaySim sim(options, trace ? gw_stream.file() : out);
  if (trace)
    sim.log_sink = [&gw_stream](LogLevel, const std::string& line) { gw_stream.line(line); };
  int r = sim.start();
  if (r != 0) {
    std::fprintf(stderr, "kestrix: the simulator could not start: error %d\n", r);
    return 1;
  }
  std::fprintf(out, "simulator on 127.0.0.1:%u (MO port %u), account %s with service code %s\n",
               sim.port(), sim.mo_port(), account.sp_id.c_str(), account.service_code.c_str());

  const auto began = std::chrono::steady_clock::now();
  std::vector<Step> steps;
  // The three modes in CMPP 3.0, then a single link in CMPP 2.0.
  struct Run {
    int mode;
    unsigned char version;
    const char* name;
  };
  constexpr Run kRuns[] = {
      {0, 0x30, "single"}, {1, 0x30, "double"}, {2, 0x30, "double-port"}, {0, 0x20, "cmpp2.0"}};
  for (const Run& run : kRuns) {
    current_mode = run.name;
    run_mode(sim, account, run.mode, run.version, run.name, trace, out, steps);
  }
  sim.stop();

  const size_t expected = std::size(kRuns) * kStepsPerMode;
  size_t ok = 0;
  for (const Step& st : steps) ok += st.ok;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::fprintf(out, "\nsummary: %zu of %zu steps ok in %.2f s\n", ok, expected, seconds);
  std::fprintf(out, "gateway: %s\n", sim.counters_line().c_str());
  const bool all = steps.size() == expected && ok == expected;
  if (all)
    std::fprintf(out, "%s\n", kDemoPassed);
  else
    std::fprintf(out, kDemoFailed, expected - ok, expected);
  if (!trace) std::fprintf(out, "%s\n", kTraceHint);
  return all ? 0 : 1;
}

}  // namespace kestrix::tool
