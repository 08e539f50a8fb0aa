// kestrix: a CMPP 3.0 gateway simulator, SP commands, a demo and a benchmark.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "base/internal/strings.h"
#include "client/cmpp_client.h"
#include "protocol/msg_id.h"
#include "tools/commands.h"
#include "tools/hooks.h"
#include "tools/serve.h"
#include "tools/serve_ops.h"

using namespace kestrix::tool;

namespace {

const std::map<std::string, int> kModes = {{"single", 0}, {"double", 1}, {"double-port", 2}};
const std::map<std::string, unsigned char> kCmppVersions = {
    {"3.0", 0x30}, {"2.0", 0x20}, {"auto", CCmppClient::kVersionAuto}};
constexpr const char* kCmppHelp =
    "CMPP version of the login: 3.0, 2.0, or auto (3.0, and 2.0 again when the gateway refuses "
    "3.0 with Status 4 or answers in 2.0)";

// --cmpp, storing its version byte in `version`.
void add_cmpp_option(CLI::App* cmd, unsigned char& version) {
  cmd->add_option_function<std::string>(
         "--cmpp", [&version](const std::string& v) { version = kCmppVersions.at(v); }, kCmppHelp)
      ->check(CLI::IsMember({"3.0", "2.0", "auto"}))
      ->default_str("3.0");
}

constexpr const char* kPasswordHelp =
    "The shared secret. Visible to other users of this machine in `ps`: prefer the variable "
    "KESTRIX_PASSWORD "
    "or --password-file";
constexpr const char* kPasswordFileHelp = "Read the shared secret from the first line of FILE";
constexpr const char* kTextHelp =
    "The message text (UTF-8); a long one goes as UDHI parts (at most 255)";
constexpr const char* kFmtHelp = "Msg_Fmt: 15 GBK, 8 UCS-2, 0 ASCII";
constexpr const char* kWindowHelp = "Submits unanswered at a time";
constexpr long kBenchMessagesPerLink = 10000;
constexpr const char* kBenchLightAlone =
    "bench: --light runs single mode in CMPP 3.0 against its own simulator, without --sender or "
    "--coalesce";
constexpr const char* kRateHelp = "Submits per second at most (0: no limit)";
constexpr const char* kDemoTraceHelp =
    "Also print the packet trace, the simulator's events and the library's lines";
constexpr const char* kNoVerifyHelp =
    "Accept a gateway whose CMPP_CONNECT_RESP carries no AuthenticatorISMG (it then proves "
    "nothing)";

constexpr const char* kCoalesceHelp =
    "Let the request link gather small writes in the kernel (Nagle's algorithm): more submits a "
    "second from one "
    "window, best where reports come over a separate MO link; on a single link that also answers "
    "reports, a "
    "submit may wait for the gateway's delayed acknowledgement";

constexpr const char* kHttpHelp =
    "Serve the web console (links, counters, events, MO messages, the misbehaviours while it runs) "
    "on IP:PORT only; "
    "its changes need the token printed at start";
constexpr const char* kHttpTlsCertHelp =
    "Serve the console over HTTPS with this PEM certificate (chain); needs --http-tls-key";
constexpr const char* kHttpTlsKeyHelp = "The PEM private key of --http-tls-cert";
constexpr const char* kHttpTlsBoth = "--http-tls-cert and --http-tls-key: give both or neither";
constexpr const char* kHttpTokenFileHelp =
    "Take the console's token from the first line of FILE instead of making one";

constexpr const char* kMoNoLoginHelp =
    "Double-port mode: open the MO link without a CMPP_CONNECT (for gateways that expect none; "
    "kestrix gateway "
    "admits nobody unchecked on its MO port)";

// The options every SP command shares.
void add_sp_options(CLI::App* cmd, SpOptions& sp, std::string& gateway, std::string& mode,
                    std::string& password_file) {
  cmd->add_option("--gateway", gateway, "The gateway's IP:PORT (dotted IPv4)")
      ->default_val("127.0.0.1:7890");
  cmd->add_option("--sp-id", sp.sp_id, "The SP code (Source_Addr, at most 6 characters)")
      ->required();
  auto* password =
      cmd->add_option("--password", sp.password, kPasswordHelp)->envname("KESTRIX_PASSWORD");
  cmd->add_option("--password-file", password_file, kPasswordFileHelp)
      ->type_name("FILE")
      ->excludes(password);
  cmd->add_flag(
      "--no-verify-gateway", [&sp](std::int64_t) { sp.verify_gateway = false; }, kNoVerifyHelp);
  cmd->add_option("--mode", mode, "Connection mode")
      ->check(CLI::IsMember({"single", "double", "double-port"}))
      ->default_val("single");
  add_cmpp_option(cmd, sp.version);
  cmd->add_option("--mo-port", sp.mo_port, "MO port of the double-port mode")->default_val(7890);
  cmd->add_option("--mt-port", sp.mt_port, "MT port of the double-port mode")->default_val(7910);
  cmd->add_flag(
      "--mo-no-login", [&sp](std::int64_t) { sp.mo_login = false; }, kMoNoLoginHelp);
  cmd->add_flag("--coalesce", sp.coalesce, kCoalesceHelp);
  cmd->add_option("--timeout", sp.timeout, "Seconds every socket wait may last")->default_val(10);
  cmd->add_option("--wait", sp.wait, "Seconds to wait for each answer")->default_val(10);
  cmd->add_flag("--trace", sp.trace, "Print the packet trace");
}

// The options after --text that submit and send share.
void add_message_options(CLI::App* cmd, MessageOptions& message, const char* report_help) {
  cmd->add_option("--fmt", message.fmt, kFmtHelp)
      ->check(CLI::IsMember({15, 8, 0}))
      ->default_val(15);
  cmd->add_option("--from", message.from, "Src_Id (default: the SP code)");
  cmd->add_option("--service-id", message.service_id, "Service_Id");
  cmd->add_flag("--report", message.report, report_help);
  cmd->add_option("--window", message.window, kWindowHelp)
      ->default_val(16)
      ->check(CLI::Range(1, 65536));
  cmd->add_option("--rate", message.rate, kRateHelp)->default_val(0)->check(CLI::NonNegativeNumber);
  cmd->add_option("--signature", message.signature,
                  "The text the operator appends to every message (such as 【示例公司】): room for "
                  "it is left in "
                  "every part; it is not sent");
}

constexpr const char* kVerboseHelp = "Print the library's diagnostic lines on standard error";
constexpr const char* kNoPassword =
    "no password: give --password, the variable KESTRIX_PASSWORD or --password-file FILE";
constexpr const char* kEmptyPasswordFile = "--password-file: the first line of %s is empty";
constexpr const char* kUnknownSubcommand = "unknown subcommand %s; the subcommands: %s";
constexpr const char* kServeNeedsConfig = "serve: --config FILE is required (or --new-key)";
constexpr const char* kBenchExternalOnly =
    "bench: --sp-id, --password-file, --mo-port and --mt-port name an external --gateway's account "
    "and ports";
constexpr const char* kBenchNeedsSpId = "bench: --gateway needs --sp-id";
constexpr const char* kEndpointWithPort =
    ": expected IP:PORT (a dotted IPv4 address and a port), got ";

// Reads the shared secret from the first line of `path`; false with `error` set.
bool read_password_file(const std::string& path, std::string& password, std::string& error) {
  if (!kestrix::detail::read_first_line(path, password)) {
    error = "--password-file: cannot read " + path;
    return false;
  }
  if (password.empty()) {
    error = kestrix::detail::format(kEmptyPasswordFile, path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The tool's results go to standard output, its errors to standard
  // error; the library's diagnostic lines are routed once the options are
  // known.
  FILE* out = stdout;
  route_library_lines(false);

  // Named, so that usage lines read "kestrix submit", not the path it was started by.
  CLI::App app{"kestrix: CMPP 3.0 gateway simulator, SP commands, demo and benchmark", "kestrix"};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("kestrix ") + KESTRIX_VERSION,
                       "Print the version and exit");

  GatewayOptions gw;
  std::string listen = "127.0.0.1:7890", mo_listen, accounts;
  auto* gateway = app.add_subcommand("gateway", "Run a gateway simulator until SIGINT or SIGTERM");
  gateway->add_option("--listen", listen, "IP:PORT to listen on")->default_val("127.0.0.1:7890");
  auto* accounts_opt =
      gateway->add_option("--accounts", accounts, "Accounts file: lines SP_ID SECRET SERVICE_CODE");
  auto* accept_any =
      gateway->add_flag("--accept-any", gw.accept_any, "Admit every login (for testing only)");
  accounts_opt->excludes(accept_any);
  gateway
      ->add_option("--gateway-code", gw.gateway_code,
                   "Gateway code in the Msg_Ids (at most 6 digits)")
      ->default_val("0");
  gateway->add_option("--linkid-prefix", gw.linkid_prefix, "LinkID prefix (4 characters)");
  gateway
      ->add_option_function<std::string>(
          "--max-version",
          [&gw](const std::string& v) { gw.max_version = v == "2.0" ? 0x20 : 0x30; },
          "Highest CMPP version admitted: 3.0 (3.0 and 2.0 logins) or 2.0 (a 2.0-only gateway: "
          "a 3.0 login gets Status 4)")
      ->check(CLI::IsMember({"3.0", "2.0"}))
      ->default_str("3.0");
  gateway->add_option("--timeout", gw.timeout, "Seconds every socket wait may last")
      ->default_val(60);
  gateway->add_flag("--trace", gw.trace, "Print the packet trace");
  gateway->add_flag(
      "--report", gw.report,
      "Send a status report for every submit that asks for one (DELIVRD unless --report-stat says "
      "otherwise)");
  gateway->add_flag("--echo", gw.echo,
                    "Send every submit back as an MO message from each destination");
  gateway->add_option("--mo-listen", mo_listen, "IP:PORT of the MO port (double-port mode)");
  gateway
      ->add_option(
          "--clock-skew", gw.clock_skew,
          "Seconds a CONNECT Timestamp may lie from the gateway's clock (0: any valid time)")
      ->default_val(900)
      ->check(CLI::NonNegativeNumber);
  std::string msgid_order = "network";
  gateway
      ->add_option("--msgid-order", msgid_order,
                   "Byte order of generated Msg_Ids: network (most significant first) or host (the "
                   "library's)")
      ->check(CLI::IsMember({"network", "host"}))
      ->default_val("network");
  std::string group_msgid = "range";
  gateway
      ->add_option(
          "--group-msgid", group_msgid,
          "Msg_Ids of a submit to several numbers: range (one per number, the answer carries the "
          "first; the rate limit counts each number) or same (one for all)")
      ->check(CLI::IsMember({"range", "same"}))
      ->default_val("range");
  gateway->add_flag("--quiet", gw.quiet, "No event lines; counters on exit only");
  gateway
      ->add_option("--max-links-per-sp", gw.max_links_per_sp,
                   "Connections one SP code may hold at once (per port)")
      ->default_val(16)
      ->check(CLI::Range(1, 1000000));
  gateway
      ->add_option("--max-links", gw.max_links,
                   "Links admitted at a time in all (per port); beyond, Status 5")
      ->default_val(CCmppServer::kMaxEntries)
      ->check(CLI::Range(1, 1000000));
  gateway
      ->add_option(
          "--event-loops", gw.event_loops,
          "Event loops serving the admitted links (-1: one per core, 0: a thread per link)")
      ->default_val(-1)
      ->check(CLI::Range(-1, 1024));
  gateway
      ->add_option("--max-pending-logins", gw.max_pending_logins,
                   "Connections waiting for their CONNECT at a time (per port); beyond, the oldest "
                   "waiting is closed")
      ->default_val(256)
      ->check(CLI::Range(1, 1000000));
  gateway
      ->add_option("--max-pending-logins-per-address", gw.max_pending_logins_per_address,
                   "Connections from one client address waiting for their CONNECT at a time (per "
                   "port); beyond, that address's oldest waiting is closed")
      ->default_val(16)
      ->check(CLI::Range(1, 1000000));
  // Misbehaviours, all off by default.
  constexpr const char* kGatewayRateHelp =
      "Answer an SP's submits beyond N per second with Result 8 (flow control)";
  constexpr const char* kFailHelp =
      "Answer that fraction of submits with that Result, e.g. 13:0.1; they get no report "
      "(repeatable)";
  constexpr const char* kNoAnswerHelp = "Never answer that fraction of submits, e.g. 0.05";
  constexpr const char* kReportDelayHelp =
      "Send status reports MS milliseconds after the submit (implies --report); until then "
      "CMPP_CANCEL withdraws "
      "the message";
  constexpr const char* kReportStatHelp =
      "Give that fraction of status reports that state, e.g. UNDELIV:0.1 or EXPIRED:0.05; the rest "
      "DELIVRD "
      "(repeatable, implies --report)";
  constexpr const char* kDropAfterHelp =
      "Close an SP's link on the Nth packet received on it after its login, unanswered and without "
      "CMPP_TERMINATE";
  constexpr const char* kSeedHelp =
      "Seed of the random choices of --fail, --no-answer and --report-stat (same seed, "
      "same choices for the same submits of each SP)";
  constexpr const char* kStatsEveryHelp =
      "Print a line of counters and the submit rate every SECONDS";
  std::vector<std::string> fail_texts, stat_texts;
  std::string no_answer_text;
  unsigned int report_delay_ms = 0;
  double stats_every = 0;
  gateway->add_option("--rate", gw.behaviour.rate, kGatewayRateHelp)
      ->type_name("N")
      ->check(CLI::NonNegativeNumber);
  gateway->add_option("--fail", fail_texts, kFailHelp)->type_name("RESULT:FRACTION");
  gateway->add_option("--no-answer", no_answer_text, kNoAnswerHelp)->type_name("FRACTION");
  gateway->add_option("--report-delay", report_delay_ms, kReportDelayHelp)
      ->type_name("MS")
      ->check(CLI::NonNegativeNumber);
  gateway->add_option("--report-stat", stat_texts, kReportStatHelp)->type_name("STAT:FRACTION");
  gateway->add_option("--drop-after", gw.behaviour.drop_after, kDropAfterHelp)
      ->type_name("N")
      ->check(CLI::NonNegativeNumber);
  gateway->add_option("--seed", gw.behaviour.seed, kSeedHelp)->type_name("N")->default_val(0);
  gateway->add_option("--stats-every", stats_every, kStatsEveryHelp)
      ->type_name("SECONDS")
      ->check(CLI::NonNegativeNumber);
  std::string http, http_token_file;
  auto* http_opt = gateway->add_option("--http", http, kHttpHelp)->type_name("IP:PORT");
  gateway->add_option("--http-token-file", http_token_file, kHttpTokenFileHelp)
      ->type_name("FILE")
      ->needs(http_opt);
  std::string http_tls_cert, http_tls_key;
  gateway->add_option("--http-tls-cert", http_tls_cert, kHttpTlsCertHelp)
      ->type_name("FILE")
      ->needs(http_opt);
  gateway->add_option("--http-tls-key", http_tls_key, kHttpTlsKeyHelp)
      ->type_name("FILE")
      ->needs(http_opt);

  SpOptions sp;
  std::string sp_gateway, sp_mode, password_file;
  SubmitOptions submit;
  auto* submit_cmd = app.add_subcommand("submit",
                                        "Log in, submit one message (a long text as UDHI parts), "
                                        "print each part's answer and the outcome");
  add_sp_options(submit_cmd, sp, sp_gateway, sp_mode, password_file);
  submit_cmd->add_option("--to", submit.to, "Destination numbers N[,N...]")->required();
  submit_cmd->add_option("--text", submit.text, kTextHelp)->required();
  add_message_options(submit_cmd, submit, "Ask for status reports and wait for every part's");

  SendOptions send;
  auto* send_cmd =
      app.add_subcommand("send",
                         "Log in and send one message to each number of a file, with progress "
                         "and a summary");
  add_sp_options(send_cmd, sp, sp_gateway, sp_mode, password_file);
  auto* numbers_opt =
      send_cmd
          ->add_option("--numbers", send.numbers,
                       "File of numbers, one a line ('#' comments and blank lines skipped); "
                       "each gets --text")
          ->type_name("FILE");
  auto* csv_opt =
      send_cmd
          ->add_option(
              "--csv", send.csv,
              "File of number,text lines (quoted fields allowed); each number gets its text")
          ->type_name("FILE");
  numbers_opt->excludes(csv_opt);
  auto* send_text =
      send_cmd->add_option("--text", send.text, "The text for every number of --numbers (UTF-8)");
  add_message_options(send_cmd, send,
                      "Ask for status reports and wait for them; success needs DELIVRD");
  send_cmd->add_flag(
      "--json", send.json,
      "Print the summary as one line of JSON (the progress then goes to standard error)");
  send_cmd
      ->add_option("--out", send.out,
                   "Write one CSV line per message: number, parts, Msg_Ids (16 hex digits each, "
                   "space-separated), outcome, report state, tries (writes of the message)")
      ->type_name("FILE");
  send_cmd
      ->add_option("--give-up", send.give_up,
                   "Seconds without a link to the gateway after which the messages not yet "
                   "sent end as not sent")
      ->default_val(60)
      ->check(CLI::Range(1, 86400));

  std::string date, query_service;
  auto* query_cmd = app.add_subcommand("query", "Log in, query the message counts, print them");
  add_sp_options(query_cmd, sp, sp_gateway, sp_mode, password_file);
  query_cmd->add_option("--date", date, "The day, YYYYMMDD (default: today)");
  query_cmd->add_option("--service-id", query_service, "Query one service code");

  std::string msg_id_arg;
  auto* cancel_cmd =
      app.add_subcommand("cancel", "Log in, cancel a submitted message, print the answer");
  add_sp_options(cancel_cmd, sp, sp_gateway, sp_mode, password_file);
  cancel_cmd
      ->add_option("--msg-id", msg_id_arg,
                   "The Msg_Id: its 8 wire bytes as 16 hex digits (as the tool prints them), or "
                   "its value as "
                   "a decimal number (sent most significant byte first)")
      ->required();

  ListenOptions listen_options;
  auto* listen_cmd = app.add_subcommand(
      "listen",
      "Log in and print every MO message (long ones joined) and status report until Ctrl-C");
  add_sp_options(listen_cmd, sp, sp_gateway, sp_mode, password_file);
  listen_cmd->add_option("--count", listen_options.count, "Stop after N messages and reports")
      ->type_name("N")
      ->check(CLI::PositiveNumber);
  listen_cmd->add_flag("--json", listen_options.json, "Print each as one line of JSON");

  bool demo_trace = false;
  auto* demo_cmd = app.add_subcommand("demo",
                                      "Run a simulator and one client in each connection mode "
                                      "through every request, a long message and a "
                                      "bulk send");
  demo_cmd->add_flag("--trace", demo_trace, kDemoTraceHelp);

  BenchOptions bench;
  std::string bench_mode = "single";
  auto* bench_cmd = app.add_subcommand(
      "bench", "Measure end-to-end submit throughput against a raw-socket baseline");
  auto* bench_messages =
      bench_cmd
          ->add_option(
              "--messages", bench.messages,
              "Submits in all (unless given: 200000, or 10000 per connection where that is more)")
          ->default_val(200000)
          ->check(CLI::PositiveNumber);
  bench_cmd->add_option("--connections", bench.connections, "Clients at once")
      ->default_val(1)
      ->check(CLI::Range(1, 10000));
  bench_cmd
      ->add_option(
          "--event-loops", bench.event_loops,
          "Event loops serving the simulator's links (-1: one per core, 0: a thread per link)")
      ->default_val(-1)
      ->check(CLI::Range(-1, 1024));
  bench_cmd->add_option("--mode", bench_mode, "Connection mode")
      ->check(CLI::IsMember({"single", "double", "double-port"}))
      ->default_val("single");
  add_cmpp_option(bench_cmd, bench.version);
  bench_cmd->add_option("--window", bench.window, "Submits in flight per connection")
      ->default_val(256)
      ->check(CLI::Range(1, 65536));
  bench_cmd->add_flag("--json", bench.json, "End with one line of JSON");
  bench_cmd->add_flag("--coalesce", bench.coalesce, kCoalesceHelp);
  bench_cmd->add_flag(
      "--sender", bench.sender,
      "Run the same load once more through the library's sender (as send does) and report both");
  auto* bench_light = bench_cmd->add_flag("--light", bench.light,
                                          "Load the simulator over raw packets from one event loop "
                                          "per core instead of a library client per connection "
                                          "(for thousands of links; single mode, no --sender)");
  bench_cmd->add_option("--gateway", bench.gateway,
                        "Load an external gateway at IP:PORT instead of the in-process one");
  bench_cmd->add_option("--sp-id", bench.sp_id, "SP id to log in with at the external gateway");
  std::string bench_password_file;
  auto* bench_password =
      bench_cmd
          ->add_option(
              "--password", bench.password,
              "Password at the external gateway (visible to other users in ps; or the variable "
              "KESTRIX_PASSWORD, or --password-file)")
          ->envname("KESTRIX_PASSWORD");
  bench_cmd->add_option("--password-file", bench_password_file, kPasswordFileHelp)
      ->type_name("FILE")
      ->excludes(bench_password);
  auto* bench_mo_port =
      bench_cmd
          ->add_option("--mo-port", bench.mo_port, "MO port of the external gateway (double-port)")
          ->default_val(7890);
  auto* bench_mt_port =
      bench_cmd
          ->add_option("--mt-port", bench.mt_port, "MT port of the external gateway (double-port)")
          ->default_val(7910);

  std::string serve_config, serve_backup;
  bool serve_new_key = false, serve_check = false;
  auto* serve_cmd = app.add_subcommand(
      "serve", "Run the SMS service (HTTP API, store, CMPP links, webhooks) until SIGTERM");
  serve_cmd->add_option("--config", serve_config, "The TOML configuration")->type_name("FILE");
  auto* serve_new_key_flag = serve_cmd->add_flag(
      "--new-key", serve_new_key,
      "Print a fresh random API key and the [[api_key]] table with its SHA-256 (with --config: "
      "for its accounts)");
  auto* serve_check_flag =
      serve_cmd->add_flag("--check", serve_check,
                          "Load and check --config (secret files, store, gateway addresses) and "
                          "exit: 0 when it would start, 1 with FILE:LINE: reason");
  serve_cmd
      ->add_option("--backup", serve_backup,
                   "Copy the running SQLite store of --config into the new file FILE and exit")
      ->type_name("FILE")
      ->excludes(serve_new_key_flag)
      ->excludes(serve_check_flag);
  serve_new_key_flag->excludes(serve_check_flag);
  serve_cmd->footer(std::string("A sample configuration with every key, its default and unit: ") +
                    kInstalledSampleConfig + " under the install prefix (" + kSourceSampleConfig +
                    " in the source tree). Make an API key with --new-key.");
  std::string hooks_listen, hooks_secret;
  int hooks_count = 0;
  auto* hooks_cmd = app.add_subcommand(
      "hooks", "Print the service's webhook events as they arrive, checking signatures");
  hooks_cmd->add_option("--listen", hooks_listen, "IP:PORT to listen on")
      ->default_val("127.0.0.1:9000");
  hooks_cmd->add_option("--secret-file", hooks_secret, "The webhook's secret")
      ->required()
      ->type_name("FILE");
  hooks_cmd->add_option("--count", hooks_count, "Stop after that many events (0: at SIGTERM)")
      ->default_val(0);

  bool verbose = false;
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; }))
    sub->add_flag("-v,--verbose", verbose, kVerboseHelp);

  // An unknown first word is named as such, with the subcommands there are.
  if (argc > 1 && argv[1][0] != '-') {
    std::string names;
    bool known = false;
    for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
      names += (names.empty() ? "" : ", ") + sub->get_name();
      known = known || sub->get_name() == argv[1];
    }
    if (!known) {
      std::fprintf(stderr, "kestrix: ");
      std::fprintf(stderr, kUnknownSubcommand, argv[1], names.c_str());
      std::fprintf(stderr, "\n");
      return 2;
    }
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    std::fputs(app.help().c_str(), out);  // the chosen subcommand's help, named "kestrix SUB"
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), out);
    return 0;
  } catch (const CLI::CallForVersion& e) {
    std::fprintf(out, "%s\n", e.what());
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "kestrix: %s\n", e.what());
    return 2;
  }

  auto usage = [](const std::string& message) {
    std::fprintf(stderr, "kestrix: %s\n", message.c_str());
    return 2;
  };

  route_library_lines(verbose || gw.trace || sp.trace || demo_trace);

  int code = 0;
  if (gateway->parsed()) {
    if (!parse_endpoint(listen, 7890, gw.listen_ip, gw.listen_port))
      return usage("--listen: expected IP:PORT, got " + listen);
    if (!mo_listen.empty() && !parse_endpoint(mo_listen, 7890, gw.mo_ip, gw.mo_port))
      return usage("--mo-listen: expected IP:PORT, got " + mo_listen);
    if (accounts.empty() && !gw.accept_any)
      return usage("gateway: --accounts FILE is required (or --accept-any)");
    if (!accounts.empty()) {
      std::string error;
      if (!load_accounts(accounts, gw.accounts, error)) return usage(error);
    }
    gw.msgid_network_order = msgid_order == "network";
    gw.group_msgid_range = group_msgid == "range";
    std::string error;
    if (!parse_behaviour(fail_texts, stat_texts, no_answer_text, gw.behaviour, error))
      return usage(error);
    gw.behaviour.report_delay = std::chrono::milliseconds(report_delay_ms);
    if (report_delay_ms > 0 || !gw.behaviour.report_stats.empty()) gw.report = true;
    gw.stats_every_ms = static_cast<unsigned int>(std::lround(stats_every * 1000));
    if (stats_every > 0 && gw.stats_every_ms == 0) gw.stats_every_ms = 1;
    if (gw.accept_any)
      std::fprintf(stderr,
                   "kestrix: warning: --accept-any admits every login without checking it\n");
    std::optional<ConsoleOptions> console;
    if (!http.empty() && !parse_endpoint(http, -1, console.emplace().ip, console->port))
      return usage(std::string("--http") + kEndpointWithPort + http);
    if (!http_token_file.empty() && !read_console_token(http_token_file, console->token, error))
      return usage(error);
    if (http_tls_cert.empty() != http_tls_key.empty()) return usage(kHttpTlsBoth);
    if (console) {
      console->tls_cert_file = http_tls_cert;
      console->tls_key_file = http_tls_key;
    }
    code = run_gateway(gw, out, console ? &*console : nullptr);
  } else if (submit_cmd->parsed() || send_cmd->parsed() || query_cmd->parsed() ||
             cancel_cmd->parsed() || listen_cmd->parsed()) {
    sp.mode = kModes.at(sp_mode);
    if (!parse_endpoint(sp_gateway, -1, sp.gateway_ip, sp.gateway_port))
      return usage(std::string("--gateway") + kEndpointWithPort + sp_gateway);
    if (!password_file.empty()) {
      std::string error;
      if (!read_password_file(password_file, sp.password, error)) return usage(error);
    }
    if (sp.password.empty()) return usage(kNoPassword);
    if (submit_cmd->parsed()) {
      code = run_submit(sp, submit, out);
    } else if (send_cmd->parsed()) {
      send.text_given = send_text->count() > 0;
      code = run_send(sp, send, out);
    } else if (query_cmd->parsed()) {
      code = run_query(sp, date, query_service, out);
    } else if (listen_cmd->parsed()) {
      code = run_listen(sp, listen_options, out);
    } else {
      MsgId msg_id;
      if (!MsgId::parse(msg_id_arg, msg_id))
        return usage("--msg-id: expected 16 hex digits or a decimal number, got " + msg_id_arg);
      code = run_cancel(sp, msg_id.wire(), out);
    }
  } else if (serve_cmd->parsed()) {
    if (serve_new_key) {
      code = run_new_key(serve_config, out);
    } else if (serve_config.empty()) {
      return usage(kServeNeedsConfig);
    } else if (serve_check) {
      code = run_check(serve_config, out);
    } else if (!serve_backup.empty()) {
      code = run_backup(serve_config, serve_backup, out);
    } else {
      code = run_serve(serve_config);
    }
  } else if (hooks_cmd->parsed()) {
    code = run_hooks(hooks_listen, hooks_secret, hooks_count, out);
  } else if (bench_cmd->parsed()) {
    bench.mode = kModes.at(bench_mode);
    if (bench_light->count() && (bench.sender || !bench.gateway.empty() || bench.mode != 0 ||
                                 bench.coalesce || bench.version != 0x30))
      return usage(kBenchLightAlone);
    // Many links need more than the default to run long past their start.
    if (!bench_messages->count())
      bench.messages = std::max(bench.messages, kBenchMessagesPerLink * bench.connections);
    if (bench.gateway.empty()) {
      if (!bench.sp_id.empty() || !bench_password_file.empty() || bench_mo_port->count() ||
          bench_mt_port->count())
        return usage(kBenchExternalOnly);
    } else {
      std::string ip;
      int port = 0;
      if (!parse_endpoint(bench.gateway, -1, ip, port))
        return usage(std::string("--gateway") + kEndpointWithPort + bench.gateway);
      if (bench.sp_id.empty()) return usage(kBenchNeedsSpId);
      if (!bench_password_file.empty()) {
        std::string error;
        if (!read_password_file(bench_password_file, bench.password, error)) return usage(error);
      }
      if (bench.password.empty()) return usage(kNoPassword);
    }
    code = run_bench(bench, out);
  } else {
    code = run_demo(demo_trace, out);
  }
  std::fflush(out);
  return code;
}
