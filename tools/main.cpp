// kestrix: a CMPP 3.0 gateway simulator, SP commands, a demo and a benchmark.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>

#include "tools/commands.h"

using namespace kestrix::tool;

namespace {

const std::map<std::string, int> kModes = {{"single", 0}, {"double", 1}, {"double-port", 2}};

// The options every SP command shares.
void add_sp_options(CLI::App* cmd, SpOptions& sp, std::string& gateway, std::string& mode) {
  cmd->add_option("--gateway", gateway, "The gateway's IP:PORT (dotted IPv4)")->default_val("127.0.0.1:7890");
  cmd->add_option("--sp-id", sp.sp_id, "The SP code (Source_Addr, at most 6 characters)")->required();
  cmd->add_option("--password", sp.password, "The shared secret (or the variable KESTRIX_PASSWORD)")
      ->envname("KESTRIX_PASSWORD");
  cmd->add_option("--mode", mode, "Connection mode")
      ->check(CLI::IsMember({"single", "double", "double-port"}))
      ->default_val("single");
  cmd->add_option("--mo-port", sp.mo_port, "MO port of the double-port mode")->default_val(7890);
  cmd->add_option("--mt-port", sp.mt_port, "MT port of the double-port mode")->default_val(7910);
  cmd->add_option("--timeout", sp.timeout, "Seconds every socket wait may last")->default_val(10);
  cmd->add_option("--wait", sp.wait, "Seconds to wait for each answer")->default_val(10);
  cmd->add_flag("--trace", sp.trace, "Print the packet trace");
}

}  // namespace

int main(int argc, char** argv) {
  // The tool's results go to standard output; the library's diagnostic
  // lines (printed on the process's standard output) go to standard error.
  int results_fd = dup(1);
  FILE* out = results_fd >= 0 ? fdopen(results_fd, "w") : stdout;
  if (!out) out = stdout;
  std::fflush(stdout);
  dup2(2, 1);

  CLI::App app{"kestrix: CMPP 3.0 gateway simulator, SP commands, demo and benchmark"};
  app.require_subcommand(1);

  GatewayOptions gw;
  std::string listen = "127.0.0.1:7890", mo_listen, accounts;
  auto* gateway = app.add_subcommand("gateway", "Run a gateway simulator until SIGINT or SIGTERM");
  gateway->add_option("--listen", listen, "IP:PORT to listen on")->default_val("127.0.0.1:7890");
  auto* accounts_opt = gateway->add_option("--accounts", accounts, "Accounts file: lines SP_ID SECRET SERVICE_CODE");
  auto* accept_any = gateway->add_flag("--accept-any", gw.accept_any, "Admit every login (for testing only)");
  accounts_opt->excludes(accept_any);
  gateway->add_option("--gateway-code", gw.gateway_code, "Gateway code in the Msg_Ids (at most 6 digits)")
      ->default_val("0");
  gateway->add_option("--linkid-prefix", gw.linkid_prefix, "LinkID prefix (4 characters)");
  gateway->add_option("--timeout", gw.timeout, "Seconds every socket wait may last")->default_val(60);
  gateway->add_flag("--trace", gw.trace, "Print the packet trace");
  gateway->add_flag("--report", gw.report, "Send a DELIVRD status report for every submit that asks for one");
  gateway->add_flag("--echo", gw.echo, "Send every submit back as an MO message from each destination");
  gateway->add_option("--mo-listen", mo_listen, "IP:PORT of the MO port (double-port mode)");

  SpOptions sp;
  std::string sp_gateway, sp_mode;
  SubmitOptions submit;
  auto* submit_cmd = app.add_subcommand("submit", "Log in, submit one message, print the answer");
  add_sp_options(submit_cmd, sp, sp_gateway, sp_mode);
  submit_cmd->add_option("--to", submit.to, "Destination numbers N[,N...]")->required();
  submit_cmd->add_option("--text", submit.text, "The message text (UTF-8)")->required();
  submit_cmd->add_option("--fmt", submit.fmt, "Msg_Fmt: 15 GBK, 8 UCS-2, 0 ASCII")
      ->check(CLI::IsMember({15, 8, 0}))
      ->default_val(15);
  submit_cmd->add_option("--from", submit.from, "Src_Id (default: the SP code)");
  submit_cmd->add_option("--service-id", submit.service_id, "Service_Id");
  submit_cmd->add_flag("--report", submit.report, "Ask for a status report and wait for it");

  std::string date, query_service;
  auto* query_cmd = app.add_subcommand("query", "Log in, query the message counts, print them");
  add_sp_options(query_cmd, sp, sp_gateway, sp_mode);
  query_cmd->add_option("--date", date, "The day, YYYYMMDD (default: today)");
  query_cmd->add_option("--service-id", query_service, "Query one service code");

  uint64_t msg_id = 0;
  auto* cancel_cmd = app.add_subcommand("cancel", "Log in, cancel a submitted message, print the answer");
  add_sp_options(cancel_cmd, sp, sp_gateway, sp_mode);
  cancel_cmd->add_option("--msg-id", msg_id, "The Msg_Id (decimal) of the message")->required();

  app.add_subcommand("demo", "Run a simulator and one client in each connection mode through every request");

  BenchOptions bench;
  std::string bench_mode = "single";
  auto* bench_cmd = app.add_subcommand("bench", "Measure end-to-end submit throughput against a raw-socket baseline");
  bench_cmd->add_option("--messages", bench.messages, "Submits in all")->default_val(200000)->check(CLI::PositiveNumber);
  bench_cmd->add_option("--connections", bench.connections, "Clients at once")->default_val(1)->check(CLI::Range(1, 255));
  bench_cmd->add_option("--mode", bench_mode, "Connection mode")
      ->check(CLI::IsMember({"single", "double", "double-port"}))
      ->default_val("single");
  bench_cmd->add_option("--window", bench.window, "Submits in flight per connection")->default_val(256)->check(CLI::Range(1, 65536));
  bench_cmd->add_flag("--json", bench.json, "End with one line of JSON");
  bench_cmd->add_option("--gateway", bench.gateway, "Load an external gateway at IP:PORT instead of the in-process one");
  bench_cmd->add_option("--sp-id", bench.sp_id, "SP id to log in with at the external gateway");
  bench_cmd->add_option("--password", bench.password,
                        "Password at the external gateway (visible to other users in ps; or the variable KESTRIX_PASSWORD)")
      ->envname("KESTRIX_PASSWORD");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    std::fputs(app.help(app.get_subcommands().empty() ? "" : app.get_subcommands().front()->get_name()).c_str(), out);
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), out);
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "kestrix: %s\n", e.what());
    return 2;
  }

  auto usage = [](const std::string& message) {
    std::fprintf(stderr, "kestrix: %s\n", message.c_str());
    return 2;
  };

  int code = 0;
  if (gateway->parsed()) {
    if (!parse_endpoint(listen, 7890, gw.listen_ip, gw.listen_port)) return usage("--listen: expected IP:PORT, got " + listen);
    if (!mo_listen.empty() && !parse_endpoint(mo_listen, 7890, gw.mo_ip, gw.mo_port))
      return usage("--mo-listen: expected IP:PORT, got " + mo_listen);
    if (accounts.empty() && !gw.accept_any) return usage("gateway: --accounts FILE is required (or --accept-any)");
    if (!accounts.empty()) {
      std::string error;
      if (!load_accounts(accounts, gw.accounts, error)) return usage(error);
    }
    if (gw.accept_any) std::fprintf(stderr, "kestrix: warning: --accept-any admits every login without checking it\n");
    code = run_gateway(gw, out);
  } else if (submit_cmd->parsed() || query_cmd->parsed() || cancel_cmd->parsed()) {
    sp.mode = kModes.at(sp_mode);
    if (!parse_endpoint(sp_gateway, 7890, sp.gateway_ip, sp.gateway_port))
      return usage("--gateway: expected IP:PORT, got " + sp_gateway);
    if (submit_cmd->parsed()) code = run_submit(sp, submit, out);
    else if (query_cmd->parsed()) code = run_query(sp, date, query_service, out);
    else code = run_cancel(sp, msg_id, out);
  } else if (bench_cmd->parsed()) {
    bench.mode = kModes.at(bench_mode);
    code = run_bench(bench, out);
  } else {
    code = run_demo(out);
  }
  std::fflush(out);
  return code;
}
