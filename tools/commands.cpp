// The gateway and SP subcommands.
#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "base/internal/strings.h"
#include "protocol/msg_id.h"
#include "tools/commands.h"
#include "simulator/text.h"

namespace kestrix::tool {

bool parse_endpoint(const std::string& text, int default_port, std::string& ip, int& port) {
  return kestrix::detail::parse_ip_port(text, default_port, ip, port);
}

void route_library_lines(bool shown) {
  // Hidden, the line per packet is not even formatted.
  SetLogLevel(shown ? LogLevel::debug : LogLevel::info);
  if (shown)
    SetLogSink([](LogLevel, const std::string& line) {
      // The line end is added first so that text and '\n' go out in one fwrite; stdio locks the
      // stream per call, and lines from several threads do not run into each other.
      const std::string out = line + "\n";
      std::fwrite(out.data(), 1, out.size(), stderr);
    });
  else
    SetLogSink([](LogLevel, const std::string&) {});
}

// ------------------------------------------------------------------ gateway

namespace {

// Reads "mo SERVICE_CODE FROM TEXT" lines until told to stop.
void read_commands(GatewaySim& sim, std::atomic<bool>& stop, FILE* out) {
  // Holds the start of a line whose end has not arrived: a read may stop in mid-line or bring
  // several lines at once.
  std::string pending;
  char chunk[1024];
  while (!stop) {
    pollfd p{0, POLLIN, 0};
    // The 200 ms timeout bounds how long the thread takes to notice `stop`; run_gateway joins it
    // on shutdown, and a plain blocking read would hold that up until the next input.
    int ready = poll(&p, 1, 200);
    if (ready <= 0) continue;
    ssize_t n = read(0, chunk, sizeof chunk);
    if (n <= 0) return;  // no more input; the gateway runs on
    pending.append(chunk, static_cast<size_t>(n));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::istringstream words(line);
      std::string verb, service, from;
      if (!(words >> verb)) continue;
      if (verb != "mo" || !(words >> service >> from)) {
        std::fprintf(out, "usage: mo SERVICE_CODE FROM TEXT\n");
        std::fflush(out);
        continue;
      }
      std::string text;
      // The rest of the line is the text, inner blanks included. Only the one space after FROM is
      // dropped, so a second space there belongs to the message.
      std::getline(words, text);
      if (!text.empty() && text.front() == ' ') text.erase(0, 1);
      std::string error;
      if (sim.deliver_mo_text(service, from, text, error) < 0) {
        std::fprintf(out, "mo: %s\n", error.c_str());
        std::fflush(out);
      }
    }
  }
}

}  // namespace

constexpr const char* kGatewayNotStarted =
    "kestrix: the gateway could not start on %s:%d: error %d, %s\n";

int run_gateway(GatewayOptions options, FILE* out, const ConsoleOptions* console_options) {
  // SIGINT and SIGTERM are taken by this thread alone, with sigwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Msg_Ids carry the second they were drawn in and a sequence that starts
  // at 0 with the process: one started within the second in which an
  // earlier run ended could hand that run's last identifiers out again.
  // Listening from the next second on rules that out.
  {
    using namespace std::chrono;
    const auto started = floor<seconds>(system_clock::now());
    while (floor<seconds>(system_clock::now()) <= started)
      std::this_thread::sleep_until(started + seconds(1));
  }
  GatewaySim sim(options, out);
  int r = sim.start();
  if (r != 0) {
    std::fprintf(stderr, kGatewayNotStarted, options.listen_ip.c_str(), options.listen_port, r,
                 cmpp_result_text(r).c_str());
    return 1;
  }
  std::fprintf(out, "gateway listening on %s:%u", options.listen_ip.c_str(), sim.port());
  if (options.mo_port >= 0)
    std::fprintf(out, ", MO port %s:%u", options.mo_ip.c_str(), sim.mo_port());
  std::fprintf(out, " (%zu account%s%s)\n", options.accounts.size(),
               options.accounts.size() == 1 ? "" : "s",
               options.accept_any ? ", accepting any login" : "");
  std::unique_ptr<GatewayConsole> console;
  if (console_options) {
    console = std::make_unique<GatewayConsole>(sim, *console_options);
    std::string error;
    if (!console->start(error)) {
      std::fprintf(stderr, "kestrix: %s\n", error.c_str());
      return 1;
    }
    // The one place the token is shown; the page takes it from the link.
    if (console_options->token.empty())
      std::fprintf(out, "console on %s#token=%s\n", console->url().c_str(),
                   console->token().c_str());
    else
      std::fprintf(out, "console on %s (token from --http-token-file)\n", console->url().c_str());
  }
  std::fflush(out);

  std::atomic<bool> stop{false};
  std::thread commands(read_commands, std::ref(sim), std::ref(stop), out);
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  stop = true;
  commands.join();
  if (console) console->stop();
  sim.stop();
  std::fprintf(out, "gateway stopped (%s): %s\n", signal_number == SIGINT ? "SIGINT" : "SIGTERM",
               sim.counters_line().c_str());
  return 0;
}

// ------------------------------------------------------------- SP commands

void print_login_failure(FILE*, int result) {
  std::fprintf(stderr, "kestrix: login failed: %d, %s\n", result,
               start_result_text(result).c_str());
}

// `code` is written only on failure, so a caller returns it only when the result is false.
bool log_in(SpSession& session, int& code) {
  int r = session.start();
  if (r == 0) return true;
  print_login_failure(stderr, r);
  code = 1;
  return false;
}

namespace {

// Why the response to a written request did not come (on standard error).
void report_no_response(SpSession& session, const char* response, int write_result) {
  if (write_result != 0) {
    std::fprintf(stderr, "kestrix: no %s: the request could not be written (result %d, %s)\n",
                 response, write_result, cmpp_result_text(write_result).c_str());
  } else if (session.link_lost()) {
    std::fprintf(stderr,
                 "kestrix: no %s: the link to the gateway was lost after the request was written\n",
                 response);
  } else {
    std::fprintf(stderr, "kestrix: no %s within %d s\n", response, session.options().wait);
  }
}

}  // namespace

int run_query(const SpOptions& options, const std::string& date, const std::string& service_id,
              FILE* out) {
  const std::string day = date.empty() ? today() : date;
  if (day.size() != 8 || day.find_first_not_of("0123456789") != std::string::npos) {
    std::fprintf(stderr, "kestrix: --date takes YYYYMMDD, got %s\n", day.c_str());
    return 2;
  }
  SpSession session(options, out);
  int code = 0;
  if (!log_in(session, code)) return code;
  const uint32_t sequence = session.GetSeqId();
  session.forget_lost_link();
  int r = session.Query(day.c_str(), service_id.empty() ? 0 : 1, service_id.c_str());
  cmpp_smgtosp resp{};
  if (r != 0 || !session.wait_response(CMPP_QUERY_RESP, sequence, resp)) {
    report_no_response(session, "CMPP_QUERY_RESP", r);
    return 1;
  }
  const cmpp_query_resp& q = resp.body.query_resp;
  const std::string code_part = q.Query_Type == 1 ? ", code " + GetSubStr(q.Query_Code, 10) : "";
  std::fprintf(
      out,
      "QUERY_RESP time %s, type %d%s: MT_TLMsg %u, MT_Tlusr %u, MT_Scs %u, MT_WT %u, MT_FL %u, "
      "MO_Scs %u, MO_WT %u, MO_FL %u\n",
      GetSubStr(q.Time, 8).c_str(), q.Query_Type, code_part.c_str(), q.MT_TLMsg + 0, q.MT_Tlusr + 0,
      q.MT_Scs + 0, q.MT_WT + 0, q.MT_FL + 0, q.MO_Scs + 0, q.MO_WT + 0, q.MO_FL + 0);
  return 0;
}

int run_cancel(const SpOptions& options, uint64_t msg_id, FILE* out) {
  SpSession session(options, out);
  int code = 0;
  if (!log_in(session, code)) return code;
  const uint32_t sequence = session.GetSeqId();
  session.forget_lost_link();
  int r = session.Cancel(msg_id);
  cmpp_smgtosp resp{};
  if (r != 0 || !session.wait_response(CMPP_CANCEL_RESP, sequence, resp)) {
    report_no_response(session, "CMPP_CANCEL_RESP", r);
    return 1;
  }
  const uint32_t success = resp.body.cancel_resp.Success_Id;
  std::fprintf(out, "CANCEL_RESP success_id %u (%s), msg_id %s\n", success,
               success == 0 ? "withdrawn" : "failed", MsgId::from_wire(msg_id).text().c_str());
  return success == 0 ? 0 : 1;
}

}  // namespace kestrix::tool
