// `kestrix bench`: end-to-end submit throughput (client, simulator,
// SUBMIT_RESP back to on_message), trace off, against a raw-socket baseline
// that makes the fewest system calls a blocking implementation needs.
//
// With --sender the same load goes once more through a CCmppSender per
// connection, as `kestrix send` sends it.
//
// The simulator runs in a child process, so its resident memory per
// connection can be read from /proc.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "client/cmpp_sender.h"
#include "protocol/internal/wire.h"
#include "tools/bench_parts.h"
#include "tools/commands.h"

namespace kestrix::tool {

using namespace bench;

// Many links need many descriptors: as many as the hard limit allows.
void raise_descriptor_limit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    // A process may raise its soft limit up to the hard one without privileges. run_bench does
    // this before the simulator is forked, so the child inherits the higher limit; if the call
    // fails, the run goes on with the old one.
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

int run_bench(const BenchOptions& o, FILE* out) {
  raise_descriptor_limit();
  choose_sequence_shift(o.connections);
  const BenchOptions& options = o;
  // The limit is measured three times, between and after the library runs,
  // and its median taken, so a change in the machine's load during the run
  // moves it as it moves them.
  std::vector<Limit> limits;
  Result result;
  bool ok = o.light ? run_light(options, result) : run_library(options, result, false);
  Result sent;  // through the sender
  if (ok && o.sender && !result.failure) {
    limits.push_back(run_limit(options, Placement{}));
    ok = run_library(options, sent, true);
  }
  const bool complete =
      ok && !result.failure && !sent.failure && result.lost == 0 && sent.lost == 0;
  // Two threads a link: the loops without CMPP run up to kMostLoopLinks.
  const bool loops = complete && o.connections <= kMostLoopLinks;
  if (loops) limits.push_back(run_limit(options, Placement{}));
  const double raw = loops ? run_raw(options) : 0;
  while (loops && limits.size() < 3) limits.push_back(run_limit(options, Placement{}));
  if (limits.empty()) limits.push_back(Limit{});
  const Limit shared = loops ? run_limit(options, Placement{true}) : Limit{};
  std::vector<double> rates, trips;
  for (const Limit& l : limits) {
    rates.push_back(l.throughput);
    trips.push_back(l.p50_us);
  }
  std::sort(rates.begin(), rates.end());
  std::sort(trips.begin(), trips.end());
  const Limit limit{rates[rates.size() / 2], trips[trips.size() / 2]};

  if (!ok) {
    const Result& failed = result.failure ? result : sent;
    const std::string why = failed.failure ? failed.failure : kCannotLogIn;
    if (failed.login_result != 0)
      std::fprintf(stderr, kCannotLogInBecause, why.c_str(), failed.login_result,
                   cmpp_result_text(failed.login_result).c_str());
    else
      std::fprintf(stderr, "kestrix: %s\n", why.c_str());
    return 1;
  }
  const double ratio = raw > 0 ? result.throughput / raw : 0;
  const double limit_ratio = limit.throughput > 0 ? result.throughput / limit.throughput : 0;
  static const char* kModeNames[] = {"single", "double", "double-port"};
  std::fprintf(out, "messages      %ld\n", o.messages);
  const char* cmpp = o.version == 0x30 ? "3.0" : o.version == 0x20 ? "2.0" : "auto";
  std::fprintf(out, "connections   %d (%s, CMPP %s, window %d each%s)\n", o.connections,
               kModeNames[o.mode], cmpp, o.window, o.light ? ", light client" : "");
  std::fprintf(out, "seconds       %.3f\n", result.seconds);
  std::fprintf(out, "throughput    %.0f msg/s\n", result.throughput);
  if (!o.light) {  // the light client samples no latency
    std::fprintf(out, "latency p50   %.1f us\n", result.p50_us);
    std::fprintf(out, "latency p99   %.1f us\n", result.p99_us);
  }
  if (loops) {
    std::fprintf(out, "raw baseline  %.0f msg/s\n", raw);
    std::fprintf(out, "ratio         %.3f\n", ratio);
    std::fprintf(out,
                 "wire limit    %.0f msg/s (round trip p50 %.1f us; median of %zu, %.0f-%.0f "
                 "msg/s; ends on two cores)\n",
                 limit.throughput, limit.p50_us, rates.size(), rates.front(), rates.back());
    std::fprintf(
        out, "one core      %.0f msg/s (round trip p50 %.1f us; both ends of a link on one CPU)\n",
        shared.throughput, shared.p50_us);
    std::fprintf(out, "limit ratio   %.3f\n", limit_ratio);
  } else if (complete) {
    std::fprintf(
        out, "raw baseline and wire limit not run: they take two threads a link, up to %d links\n",
        kMostLoopLinks);
  }
  const double sender_ratio = limit.throughput > 0 ? sent.throughput / limit.throughput : 0;
  if (o.sender) {
    std::fprintf(out, "sender        %.0f msg/s (p50 %.1f us, p99 %.1f us)\n", sent.throughput,
                 sent.p50_us, sent.p99_us);
    std::fprintf(out, "sender ratio  %.3f of the wire limit\n", sender_ratio);
    if (sent.lost) std::fprintf(out, "SENDER LOST   %ld\n", sent.lost);
  }
  if (o.gateway.empty())
    std::fprintf(out, "server RSS    %ld KiB per connection\n", result.rss_per_connection_kib);
  if (result.lost) std::fprintf(out, "LOST          %ld\n", result.lost);
  if (result.failure) std::fprintf(stderr, "kestrix: %s\n", result.failure);
  if (sent.failure) std::fprintf(stderr, "kestrix: %s\n", sent.failure);
  if (o.json) {
    nlohmann::json j = {{"messages", o.messages},
                        {"connections", o.connections},
                        {"window", o.window},
                        {"mode", kModeNames[o.mode]},
                        {"cmpp", cmpp},
                        {"coalesce", o.coalesce},
                        {"light", o.light},
                        {"seconds", result.seconds},
                        {"throughput", result.throughput},
                        {"p50_us", result.p50_us},
                        {"p99_us", result.p99_us},
                        {"raw_throughput", raw},
                        {"ratio", ratio},
                        {"limit_throughput", limit.throughput},
                        {"limit_p50_us", limit.p50_us},
                        {"limit_runs", rates},
                        {"limit_one_core_throughput", shared.throughput},
                        {"limit_one_core_p50_us", shared.p50_us},
                        {"limit_ratio", limit_ratio},
                        {"lost", result.lost},
                        {"rss_per_connection_kib", result.rss_per_connection_kib}};
    if (o.sender) {
      j["sender_throughput"] = sent.throughput;
      j["sender_p50_us"] = sent.p50_us;
      j["sender_p99_us"] = sent.p99_us;
      j["sender_limit_ratio"] = sender_ratio;
      j["sender_lost"] = sent.lost;
    }
    if (!o.gateway.empty()) j["gateway"] = o.gateway;
    std::fprintf(out, "%s\n", j.dump().c_str());
  }
  return complete ? 0 : 1;
}

}  // namespace kestrix::tool
