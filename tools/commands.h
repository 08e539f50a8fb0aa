// The subcommands of `kestrix`. Each returns the process's exit code:
// 0 success, 1 a failed operation, 2 bad usage. Results go to `out`.
#pragma once

#include <cstdio>
#include <string>

#include "simulator/gateway_console.h"
#include "simulator/gateway_sim.h"
#include "simulator/text.h"
#include "tools/sp_session.h"

namespace kestrix::tool {

// The simulator's parts under their own names in the tool's code.
using namespace kestrix::simulator;

// "IP:PORT", or "IP" alone when `default_port` is not negative (it is then
// the port); false for anything else.
bool parse_endpoint(const std::string& text, int default_port, std::string& ip, int& port);

// Where the library's diagnostic lines go: standard error when `shown`
// (--trace, -v), else nowhere.
void route_library_lines(bool shown);

// With `console`, also serves the web console there while it runs.
int run_gateway(GatewayOptions options, FILE* out, const ConsoleOptions* console = nullptr);

// "kestrix: login failed: RESULT, what it means" on standard error (the
// stream argument is not used: every error goes there).
void print_login_failure(FILE* out, int result);

// Starts the session; on failure prints the reason and sets the exit code.
bool log_in(SpSession& session, int& code);

// How submit and send write their messages.
struct MessageOptions {
  std::string text;
  int fmt = 15;
  std::string from;
  std::string service_id;
  bool report = false;
  size_t window = 16;
  double rate = 0;
  std::string signature;  // what the operator appends: room is left for it
};
struct SubmitOptions : MessageOptions {
  std::string to;  // N[,N...]
};
int run_submit(const SpOptions& sp, const SubmitOptions& submit, FILE* out);
struct SendOptions : MessageOptions {
  std::string numbers;  // a numbers file, or
  std::string csv;      // a CSV file of number,text
  bool text_given = false;
  bool json = false;
  std::string out;   // the --out CSV file
  int give_up = 60;  // seconds without a link after which the rest is not sent
};
int run_send(const SpOptions& sp, const SendOptions& send, FILE* out);
int run_query(const SpOptions& sp, const std::string& date, const std::string& service_id,
              FILE* out);
int run_cancel(const SpOptions& sp, uint64_t msg_id, FILE* out);
int run_demo(bool trace, FILE* out);

struct ListenOptions {
  long count = 0;  // stop after this many messages and reports (0: until a signal)
  bool json = false;
};
int run_listen(const SpOptions& sp, const ListenOptions& listen, FILE* out);

struct BenchOptions {
  long messages = 200000;
  int connections = 1;
  // Event loops of the in-process simulator; -1: one per core, 0: a thread
  // per link.
  int event_loops = -1;
  int mode = 0;
  unsigned char version = 0x30;  // the clients' CMPP version (as SpOptions::version)
  int window = 256;
  bool json = false;
  // The clients let the kernel gather their small writes (coalesce_writes).
  bool coalesce = false;
  // The same load once more through a CCmppSender per connection, as
  // `kestrix send` sends, reported beside the bare submits.
  bool sender = false;
  // The load over raw packets from one epoll loop per core instead of a
  // CCmppClient per connection, so thousands of links can be shown.
  bool light = false;
  // An external gateway ("IP:PORT") instead of the in-process simulator,
  // with the account the bench logs in with there.
  std::string gateway;
  std::string sp_id;
  std::string password;
  // Ports of the double-port mode at the external gateway.
  int mo_port = 7890;
  int mt_port = 7910;
};
int run_bench(const BenchOptions& options, FILE* out);

}  // namespace kestrix::tool
