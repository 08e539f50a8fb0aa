// `kestrix demo`: a simulator in-process and one client in each connection
// mode through login, submit with status report, MO message, query, cancel,
// active test and logout.
#include <cstring>
#include <ctime>
#include <random>

#include "tools/commands.h"
#include "tools/text.h"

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
};

// Runs every step of one mode; each step records whether it got its answer.
void run_mode(GatewaySim& sim, const Account& account, int mode, const char* mode_name, FILE* out,
              std::vector<Step>& steps) {
  auto step = [&](const char* name, bool ok, std::string detail = "") {
    steps.push_back({mode_name, name, ok, std::move(detail)});
    std::fprintf(out, "\n==> %s: %s %s %s\n", mode_name, name, ok ? "ok" : "FAILED", steps.back().detail.c_str());
    std::fflush(out);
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
  options.trace = true;
  SpSession session(options, out);

  int r = session.start();
  if (!step("login", r == 0, "(" + start_result_text(r) + ")")) return;

  const char number[] = "13800138000";
  std::string content = utf8_to_gbk("Kestrix 演示消息");
  uint32_t sequence = session.GetSeqId();
  r = session.Submit(0, 1, 1, 1, 0, "DEMO", 0, "", 0, 0, 0, 15, account.sp_id.c_str(), "01", "000000", "", "",
                     account.service_code.c_str(), 1, number, 0, static_cast<uint8_t>(content.size()), content.data(),
                     nullptr);
  cmpp_smgtosp m{};
  bool answered = r == 0 && session.wait_response(CMPP_SUBMIT_RESP, sequence, m) && m.body.submit_resp.Result == 0;
  const uint64_t msg_id = answered ? uint64_t{m.body.submit_resp.Msg_Id} : 0;
  step("submit", answered, answered ? "msg_id " + msg_id_text(msg_id) : "");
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

  sequence = session.GetSeqId();
  r = session.Query(today().c_str(), 0, "");
  step("query", r == 0 && session.wait_response(CMPP_QUERY_RESP, sequence, m));

  sequence = session.GetSeqId();
  r = session.Cancel(msg_id);
  step("cancel", r == 0 && session.wait_response(CMPP_CANCEL_RESP, sequence, m));

  sequence = session.GetSeqId();
  r = session.ActiveTest();
  step("active test", r == 0 && session.wait_response(CMPP_ACTIVE_TEST_RESP, sequence, m));

  step("logout", session.stop() == 0);
}

}  // namespace

int run_demo(FILE* out) {
  std::random_device seed;
  std::mt19937_64 rng((static_cast<uint64_t>(seed()) << 32) ^ seed());
  Account account{"9" + random_digits(rng, 5), random_secret(rng), "1065" + random_digits(rng, 6)};

  GatewayOptions options;
  options.listen_ip = "127.0.0.1";
  options.listen_port = 0;
  options.accounts = {account};
  options.report = true;
  options.trace = true;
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

  std::vector<Step> steps;
  run_mode(sim, account, 0, "single", out, steps);
  run_mode(sim, account, 1, "double", out, steps);
  run_mode(sim, account, 2, "double-port", out, steps);
  sim.stop();

  bool all = steps.size() == 3 * 8;
  std::fprintf(out, "\nSummary\n");
  for (const Step& s : steps) {
    std::fprintf(out, "  %-12s %-14s %s\n", s.mode.c_str(), s.name.c_str(), s.ok ? "ok" : "FAILED");
    all = all && s.ok;
  }
  std::fprintf(out, "gateway: %s\n", sim.counters_line().c_str());
  std::fprintf(out, "%s\n", all ? "demo passed: every step got its answer" : "demo FAILED");
  return all ? 0 : 1;
}

}  // namespace kestrix::tool
