// `kestrix demo`: a simulator in-process and one client in each connection
// mode through login, submit with status report, MO message, a long message
// and a bulk send through the sender, query, cancel, active test and
// logout: one line per step, then a summary.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <random>

#include "protocol/msg_id.h"
#include "tools/commands.h"
#include "simulator/report_state.h"
#include "tools/sender_session.h"
#include "simulator/text.h"

namespace kestrix::tool {

namespace {

std::string random_digits(std::mt19937_64& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>('0' + rng() % 10);
  return s;
}

std::string random_secret(std::mt19937_64& rng) {
  static const char kAlphabet[] = "abcdefghijkmnpqrstuvwxyz23456789";
  std::string s;
  for (int i = 0; i < 16; ++i) s += kAlphabet[rng() % (sizeof kAlphabet - 1)];
  return s;
}

struct Step {
  std::string mode;
  std::string name;
  bool ok;
  std::string detail;
  double ms;
};

constexpr const char* kStepLine = "%-12s %-14s %-6s %7.1f ms  %s\n";
constexpr const char* kLongText =
    "Kestrix 长短信演示：这条消息比一条短信能装下的七十个字更长，所以它被拆成几段，每段带着六个字节的用户数据头，"
    "写明参考号、总段数和本段的序号。网关逐段应答，给每一段一个 Msg_Id，并为每一段发回状态报告；手机再把各段按"
    "序号拼回一条完整的消息。";
constexpr const char* kBulkText = "Kestrix 群发演示";
constexpr size_t kBulkMessages = 300;

// Runs every step of one mode; each step records whether it got its answer.
void run_mode(GatewaySim& sim, const Account& account, int mode, const char* mode_name, bool trace, FILE* out,
              std::vector<Step>& steps) {
  using Clock = std::chrono::steady_clock;
  auto began = Clock::now();
  auto step = [&](const char* name, bool ok, std::string detail = "") {
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    steps.push_back({mode_name, name, ok, std::move(detail), ms});
    std::fprintf(out, kStepLine, mode_name, name, ok ? "ok" : "FAILED", ms, steps.back().detail.c_str());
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
  options.mo_port = sim.mo_port();
  options.mt_port = sim.port();
  options.timeout = 10;
  options.wait = 10;
  options.trace = trace;
  SenderSession s(options, out, 16, 0);
  SpSession& session = s.session;

  int r = s.start();
  if (!step("login", r == 0, start_result_text(r))) return;

  const char number[] = "13800138000";
  std::string content = utf8_to_gbk("Kestrix 演示消息");
  uint32_t sequence = session.GetSeqId();
  r = session.Submit(0, 1, 1, 1, 0, "DEMO", 0, "", 0, 0, 0, 15, account.sp_id.c_str(), "01", "000000", "", "",
                     account.service_code.c_str(), 1, number, 0, static_cast<uint8_t>(content.size()), content.data(),
                     nullptr);
  cmpp_smgtosp m{};
  bool answered = r == 0 && session.wait_response(CMPP_SUBMIT_RESP, sequence, m) && m.body.submit_resp.Result == 0;
  const uint64_t msg_id = answered ? uint64_t{m.body.submit_resp.Msg_Id} : 0;
  step("submit", answered, answered ? "msg_id " + MsgId::from_wire(msg_id).text() : "");
  bool reported = answered && session.wait_for(
                                  [&](const cmpp_smgtosp& d) {
                                    return d.Command_Id == CMPP_DELIVER && d.body.deliver.Registered_Delivery == 1 &&
                                           d.body.deliver.Report.Msg_Id == msg_id;
                                  },
                                  m);
  step("status report", reported, reported ? GetSubStr(m.body.deliver.Report.Stat, 7) : "");

  r = sim.deliver_mo(account.service_code, number, 15, utf8_to_gbk("你好, Kestrix"));
  bool mo = r == 0 && session.wait_for(
                          [](const cmpp_smgtosp& d) {
                            return d.Command_Id == CMPP_DELIVER && d.body.deliver.Registered_Delivery == 0;
                          },
                          m);
  step("mo message", mo,
       mo ? gbk_to_utf8(std::string(reinterpret_cast<const char*>(m.body.deliver.Msg_Content), m.body.deliver.Msg_Length))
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
        for (const PartOutcome& p : event.outcome.parts) long_accepted += p.state == SendState::accepted;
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
  step("bulk send", bulk.size() == kBulkMessages && bulk_accepted == kBulkMessages && bulk_reports == kBulkMessages,
       std::to_string(bulk_accepted) + "/" + std::to_string(kBulkMessages) + " accepted, " +
           std::to_string(bulk_reports) + " reported DELIVRD");

  sequence = session.GetSeqId();
  r = session.Query(today().c_str(), 0, "");
  step("query", r == 0 && session.wait_response(CMPP_QUERY_RESP, sequence, m));

  sequence = session.GetSeqId();
  r = session.Cancel(msg_id);
  step("cancel", r == 0 && session.wait_response(CMPP_CANCEL_RESP, sequence, m));

  sequence = session.GetSeqId();
  r = session.ActiveTest();
  step("active test", r == 0 && session.wait_response(CMPP_ACTIVE_TEST_RESP, sequence, m));

  s.sender.Stop();
  step("logout", session.stop() == 0);
}

// While it lives, what the library prints on the process's standard output
// (where the tool keeps its diagnostic lines) goes nowhere.
class LibraryLinesDiscarded {
 public:
  LibraryLinesDiscarded() {
    std::fflush(stdout);
    m_saved = dup(1);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (m_saved >= 0 && null >= 0) dup2(null, 1);
    if (null >= 0) close(null);
  }
  ~LibraryLinesDiscarded() {
    std::fflush(stdout);
    if (m_saved >= 0) {
      dup2(m_saved, 1);
      close(m_saved);
    }
  }
  LibraryLinesDiscarded(const LibraryLinesDiscarded&) = delete;
  LibraryLinesDiscarded& operator=(const LibraryLinesDiscarded&) = delete;

 private:
  int m_saved = -1;
};

}  // namespace

constexpr int kStepsPerMode = 10;
constexpr const char* kDemoPassed = "demo passed: every step got its answer";
constexpr const char* kDemoFailed = "demo FAILED: %zu of %zu steps without their answer\n";
constexpr const char* kTraceHint = "(the packet trace, the simulator's events and the library's lines: kestrix demo --trace)";

int run_demo(bool trace, FILE* out) {
  std::random_device seed;
  std::mt19937_64 rng((static_cast<uint64_t>(seed()) << 32) ^ seed());
  Account account{"9" + random_digits(rng, 5), random_secret(rng), "1065" + random_digits(rng, 6)};

  std::unique_ptr<LibraryLinesDiscarded> quiet;
  if (!trace) quiet = std::make_unique<LibraryLinesDiscarded>();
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
  GatewaySim sim(options, out);
  int r = sim.start();
  if (r != 0) {
    std::fprintf(stderr, "kestrix: the simulator could not start: error %d\n", r);
    return 1;
  }
  std::fprintf(out, "simulator on 127.0.0.1:%u (MO port %u), account %s with service code %s\n", sim.port(),
               sim.mo_port(), account.sp_id.c_str(), account.service_code.c_str());

  const auto began = std::chrono::steady_clock::now();
  std::vector<Step> steps;
  run_mode(sim, account, 0, "single", trace, out, steps);
  run_mode(sim, account, 1, "double", trace, out, steps);
  run_mode(sim, account, 2, "double-port", trace, out, steps);
  sim.stop();
  quiet.reset();

  const size_t expected = 3 * kStepsPerMode;
  size_t ok = 0;
  for (const Step& st : steps) ok += st.ok;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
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
