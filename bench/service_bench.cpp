// The service's throughput on this machine: `kestrix serve` in process, its
// store an SQLite file, against in-process gateway simulators sending a
// report for every submit, one simulator per link (each with a gateway code
// of its own, so that no link is held to one gateway's 65 536 Msg_Ids a
// second) and an account of one link on each. Four figures, printed as one
// line of JSON:
//   library     the same messages straight through the library first: a
//               CCmppSender on each of 4 links, window 64, against the same
//               simulators (what `kestrix bench --sender` measures), to the
//               last SUBMIT_RESP and to the last report
//   batches     POST /v1/batches of 1000 from 4 clients: messages stored a second
//   end_to_end  from the first POST to the last report stored, 4 links, window 64,
//               and its ratio to the library's figure to the last report
//   writer      the store writer thread's CPU (kx-store, from
//               /proc/self/task/TID/stat) over the batches and their drain:
//               microseconds per message
//   latency     single POSTs paced at half the end-to-end rate, each to a
//               number of its own: p50 and p99 from the POST to its SUBMIT
//               reaching the simulator and from the POST to its report stored
//               (the report's received_ms)
//   single      POST /v1/messages from 64 keep-alive connections: accepted a second, p99 ms
// (bench/wrk_post.lua drives the single-POST case with wrk against a
// running `kestrix serve`.)
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "http/http_client.h"
#include "bench_service.h"
#include "client/cmpp_sender.h"
#include "service/service.h"
#include "simulator/gateway_sim.h"

using namespace kestrix::service;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kKey = "bench-key";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double metric(kestrix::http::HttpClient& client, const std::string& pattern) {
  auto res = client.Get("/metrics");
  std::smatch match;
  if (!res || !std::regex_search(res->body, match, std::regex(pattern + " ([0-9.e+]+)"))) return 0;
  return std::stod(match[1]);
}

// The process's thread named `name` (its id), or 0.
long thread_named(const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string text;
    if (std::getline(comm, text) && text == name) return std::stol(entry.path().filename());
  }
  return 0;
}

// A thread's user and system CPU in seconds so far.
double thread_cpu_seconds(long tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');  // the name may hold spaces
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields from the state on (the third): utime is the 14th, stime the 15th.
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int64_t wall_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(values.size() * p))];
}

// The simulator, noting when each SUBMIT to a watched number arrives.
class StampingSim : public kestrix::simulator::GatewaySim {
 public:
  using GatewaySim::GatewaySim;
  std::atomic<bool> watching{false};
  std::mutex mutex;
  std::unordered_map<std::string, int64_t> arrived_us;  // destination -> wall time

 protected:
  bool answer_submit(const cmpp_spentry& sender, const cmpp_submit& submit,
                     uint32_t& result) override {
    if (watching && submit.DestUsr_tl > 0) {
      const int64_t at = wall_us();
      std::string to(submit.Dest_terminal_Id[0],
                     strnlen(submit.Dest_terminal_Id[0], sizeof submit.Dest_terminal_Id[0]));
      std::lock_guard lock(mutex);
      arrived_us.emplace(std::move(to), at);
    }
    return GatewaySim::answer_submit(sender, submit, result);
  }
};

struct LibraryRun {
  double outcomes_seconds = 0;  // to the last SUBMIT_RESP
  double reports_seconds = 0;   // to the last report
  long accepted = 0;
  long reports = 0;
};

// `messages` single-part messages over a link of window 64 to each of the
// gateways at `ports`, each link's share queued on its sender at once, as
// the service's feeder hands them over.
bool run_library(const std::vector<int>& ports, long messages, LibraryRun& out) {
  const int kLinks = static_cast<int>(ports.size());
  std::atomic<long> settled{0}, accepted{0}, reports{0};
  std::atomic<int64_t> last_outcome{0}, last_report{0};
  auto stamp = [](std::atomic<int64_t>& at) { at = Clock::now().time_since_epoch().count(); };
  std::vector<std::unique_ptr<CCmppClient>> clients;
  std::vector<std::unique_ptr<CCmppSender>> senders;
  for (int i = 0; i < kLinks; ++i) {
    clients.push_back(std::make_unique<CCmppClient>());
    clients.back()->log_sink = [](LogLevel, const std::string&) {
    };  // quiet, as the service's links
    senders.push_back(std::make_unique<CCmppSender>(
        *clients.back(),
        [&](const SendOutcome& outcome) {
          if (outcome.state == SendState::accepted) ++accepted;
          ++settled;
          stamp(last_outcome);
        },
        [&](const SenderReport&) {
          ++reports;
          stamp(last_report);
        }));
    senders.back()->window = 64;
    senders.back()->Start();
    if (clients.back()->Start("127.0.0.1", ports[static_cast<size_t>(i)], "901234", "bench-pw",
                              0x30, 10, nullptr, 0, nullptr) != 0)
      return false;
  }
  SubmitFields fields;
  fields.registered_delivery = 1;
  fields.service_id = "SVC";
  fields.src_id = "10658888";
  fields.msg_src = "901234";
  const std::string text = "bench";
  auto start = Clock::now();
  for (long k = 0; k < messages; ++k) {
    fields.destinations = {std::to_string(13900000000LL + k % 1000)};
    uint64_t ticket = 0;
    if (senders[static_cast<size_t>(k % kLinks)]->Send(fields, text, 0, &ticket) != 0) return false;
  }
  for (auto until = Clock::now() + std::chrono::seconds(120);
       Clock::now() < until && (settled < messages || reports < accepted.load());)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto since_start = [&](int64_t at) {
    return std::chrono::duration<double>(Clock::time_point(Clock::duration(at)) - start).count();
  };
  out.outcomes_seconds = since_start(last_outcome);
  out.reports_seconds = since_start(last_report);
  out.accepted = accepted;
  out.reports = reports;
  for (int i = 0; i < kLinks; ++i) {
    clients[static_cast<size_t>(i)]->Release();
    senders[static_cast<size_t>(i)]->Stop();
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int batches = argc > 1 ? std::atoi(argv[1]) : 100;
  double single_seconds = argc > 2 ? std::atof(argv[2]) : 5;
  double latency_seconds = argc > 3 ? std::atof(argv[3]) : 5;
  char pattern[] = "/tmp/kestrix-service-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  std::string dir = pattern;

  constexpr int kLinks = 4;
  FILE* sink = std::fopen("/dev/null", "w");
  auto sims = kestrix::bench::start_simulators<StampingSim>(kLinks, sink);
  if (sims.empty()) return 1;
  std::vector<int> ports;
  for (auto& sim : sims) ports.push_back(sim->port());
  LibraryRun library;
  if (!run_library(ports, batches * 1000L, library)) {
    std::fprintf(stderr, "the library run could not log in to the simulator\n");
    return 1;
  }

  ServiceConfig config;
  config.listen_port = 0;
  config.store = "sqlite:" + dir + "/bench.db";
  config.http_threads = 64;
  kestrix::bench::add_accounts(config, ports, kKey);
  auto service = kestrix::bench::start_service(config);
  if (!service) return 1;
  kestrix::http::HttpClient probe("127.0.0.1", service->port());

  const long writer_tid = thread_named("kx-store");
  const double writer_cpu_before = writer_tid ? thread_cpu_seconds(writer_tid) : 0;

  // Batches of 1000 from 4 clients, to the accounts in turn.
  const std::vector<std::string> bodies = kestrix::bench::account_batches(ports.size());
  std::atomic<int> next{0}, stored{0};
  auto start = Clock::now();
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t)
    posters.emplace_back([&] {
      kestrix::http::HttpClient client("127.0.0.1", service->port());
      client.set_timeout(std::chrono::seconds(60));
      client.set_default_headers({{"Authorization", "Bearer " + kKey}});
      for (int n; (n = next++) < batches;) {
        auto res = client.Post("/v1/batches", bodies[static_cast<size_t>(n) % bodies.size()],
                               "application/json");
        if (res && res->status == 202) stored += 1000;
      }
    });
  for (auto& t : posters) t.join();
  double batch_seconds = seconds_since(start);

  // End to end: every message settled and its report stored.
  const double total = stored.load();
  for (auto until = Clock::now() + std::chrono::seconds(600); Clock::now() < until;) {
    if (metric(probe, "kestrix_report_seconds_count") >= total) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  double e2e_seconds = seconds_since(start);
  double reports = metric(probe, "kestrix_report_seconds_count");
  const double writer_cpu = writer_tid ? thread_cpu_seconds(writer_tid) - writer_cpu_before : 0;
  const double e2e_rate = reports / e2e_seconds;

  // Single POSTs at half the end-to-end rate, each to a number of its own,
  // from 64 connections on a shared schedule.
  constexpr int kPacers = 64;
  const double paced_rate = std::max(1.0, e2e_rate / 2);
  const long paced = std::max(1L, static_cast<long>(paced_rate * latency_seconds));
  std::vector<int64_t> posted_us(static_cast<size_t>(paced), 0);
  std::atomic<long> paced_next{0};
  for (auto& sim : sims) sim->watching = true;
  const auto paced_start = Clock::now();
  std::vector<std::thread> pacers;
  for (int t = 0; t < kPacers; ++t)
    pacers.emplace_back([&] {
      kestrix::http::HttpClient client("127.0.0.1", service->port());
      client.set_timeout(std::chrono::seconds(60));
      client.set_default_headers({{"Authorization", "Bearer " + kKey}});
      for (long k; (k = paced_next++) < paced;) {
        std::this_thread::sleep_until(
            paced_start + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(static_cast<double>(k) / paced_rate)));
        const std::string one =
            R"({"account":")" +
            kestrix::bench::account_name(static_cast<size_t>(k) % ports.size()) + R"(","to":[")" +
            std::to_string(13500000000LL + k) + R"("],"text":"latency bench"})";
        const int64_t at = wall_us();
        auto res = client.Post("/v1/messages", one, "application/json");
        if (res && res->status == 202) posted_us[static_cast<size_t>(k)] = at;
      }
    });
  for (auto& t : pacers) t.join();
  const double paced_elapsed = seconds_since(paced_start);
  for (auto until = Clock::now() + std::chrono::seconds(120); Clock::now() < until;) {
    if (metric(probe, "kestrix_report_seconds_count") >= total + static_cast<double>(paced)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (auto& sim : sims) sim->watching = false;
  std::vector<double> to_submit_ms, to_report_ms;
  {
    for (long k = 0; k < paced; ++k) {
      StampingSim& sim = *sims[static_cast<size_t>(k) % sims.size()];
      std::lock_guard lock(sim.mutex);
      auto found = sim.arrived_us.find(std::to_string(13500000000LL + k));
      if (posted_us[static_cast<size_t>(k)] && found != sim.arrived_us.end())
        to_submit_ms.push_back(
            static_cast<double>(found->second - posted_us[static_cast<size_t>(k)]) / 1000);
    }
  }
  {
    kestrix::http::HttpClient reader("127.0.0.1", service->port());
    reader.set_timeout(std::chrono::seconds(60));
    reader.set_default_headers({{"Authorization", "Bearer " + kKey}});
    int64_t after = static_cast<int64_t>(total);  // the batches' ids come first
    for (;;) {
      auto res = reader.Get("/v1/messages?limit=1000&after=" + std::to_string(after));
      if (!res || res->status != 200) break;
      json page = json::parse(res->body, nullptr, false);
      if (!page.is_object() || !page.contains("messages") || page["messages"].empty()) break;
      for (const json& m : page["messages"]) {
        after = std::max(after, m.value("id", int64_t{0}));
        for (const json& r : m["reports"]) {
          long k = std::stol(r.value("to", std::string("0"))) - 13500000000LL;
          if (k < 0 || k >= paced || !posted_us[static_cast<size_t>(k)]) continue;
          to_report_ms.push_back(static_cast<double>(r.value("received_ms", int64_t{0}) * 1000 -
                                                     posted_us[static_cast<size_t>(k)]) /
                                 1000);
        }
      }
      if (!page.contains("next") || page["next"].is_null()) break;
    }
  }

  // Single POSTs from 64 connections.
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> latencies(64);
  std::vector<std::thread> clients;
  auto single_start = Clock::now();
  for (int t = 0; t < 64; ++t)
    clients.emplace_back([&, t] {
      kestrix::http::HttpClient client("127.0.0.1", service->port());
      client.set_default_headers({{"Authorization", "Bearer " + kKey}});
      const std::string one = R"({"account":")" +
                              kestrix::bench::account_name(static_cast<size_t>(t) % ports.size()) +
                              R"(","to":["13900001111"],"text":"single bench"})";
      while (!stop) {
        auto begin = Clock::now();
        auto res = client.Post("/v1/messages", one, "application/json");
        if (res && res->status == 202) latencies[t].push_back(seconds_since(begin) * 1000);
      }
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(single_seconds));
  stop = true;
  for (auto& t : clients) t.join();
  double single_elapsed = seconds_since(single_start);
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  double p99 = all.empty() ? 0 : all[static_cast<size_t>(all.size() * 0.99)];

  const double library_per_second = library.reports / library.reports_seconds;
  json out = {{"library",
               {{"messages", batches * 1000L},
                {"accepted", library.accepted},
                {"reports", library.reports},
                {"submit_per_second", library.accepted / library.outcomes_seconds},
                {"per_second", library_per_second},
                {"links", kLinks},
                {"simulators", sims.size()},
                {"window", 64}}},
              {"batches",
               {{"messages", total},
                {"seconds", batch_seconds},
                {"stored_per_second", total / batch_seconds}}},
              {"end_to_end",
               {{"messages", total},
                {"reports", reports},
                {"seconds", e2e_seconds},
                {"per_second", reports / e2e_seconds},
                {"of_library", reports / e2e_seconds / library_per_second},
                {"links", kLinks},
                {"window", 64}}},
              {"writer",
               {{"thread", writer_tid},
                {"cpu_seconds", writer_cpu},
                {"us_per_message", total > 0 ? writer_cpu * 1e6 / total : 0}}},
              {"latency",
               {{"per_second", static_cast<double>(paced) / paced_elapsed},
                {"of_end_to_end", static_cast<double>(paced) / paced_elapsed / e2e_rate},
                {"messages", paced},
                {"submits_seen", to_submit_ms.size()},
                {"reports_seen", to_report_ms.size()},
                {"post_to_submit_p50_ms", percentile(to_submit_ms, 0.5)},
                {"post_to_submit_p99_ms", percentile(to_submit_ms, 0.99)},
                {"post_to_report_p50_ms", percentile(to_report_ms, 0.5)},
                {"post_to_report_p99_ms", percentile(to_report_ms, 0.99)}}},
              {"single",
               {{"connections", 64},
                {"accepted", all.size()},
                {"per_second", all.size() / single_elapsed},
                {"p99_ms", p99}}}};
  return kestrix::bench::finish(out.dump(), service, sims, sink, dir);
}
