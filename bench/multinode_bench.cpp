// Several nodes on one PostgreSQL beside one node on SQLite, end to end:
// N messages posted in batches of 1000 (spread over the nodes), until every
// report is stored. The nodes run in this process as `kestrix serve` would
// run them, against in-process gateway simulators sending a report for
// every submit: 4 links for all nodes together, window 64, one simulator
// per link (each with a gateway code of its own: one gateway's Msg_Ids
// would cap the links at 65 536 a second) and an account of one link on
// each. A node holds at most one slot of an account per try, so the first
// node started would take the one slot of every account: each node is
// given its share of the accounts instead (the account i to node i mod N),
// and an equal share of the batches, posted to it for its accounts in turn.
// The PostgreSQL database is the one of KESTRIX_TEST_POSTGRES (scripts/pg-cluster
// starts one). Prints one line of JSON per setup: messages a second, and
// how many parts each node submitted beside the slots it held.
//   multinode_bench [MESSAGES] [NODES]
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "http/http_client.h"
#include "bench_service.h"
#include "service/metrics.h"
#include "service/service.h"
#include "simulator/gateway_sim.h"

using namespace kestrix::service;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kKey = "bench-key";

double metric_sum(int port, const std::string& name) {
  kestrix::http::HttpClient client("127.0.0.1", port);
  auto res = client.Get("/metrics");
  return res ? kestrix::service::metric_sum(res->body, name) : 0;
}

json run(const std::string& store, int nodes, int messages, const std::vector<int>& ports) {
  std::vector<std::unique_ptr<Service>> services;
  for (int n = 0; n < nodes; ++n) {
    ServiceConfig config;
    config.listen_port = 0;
    config.store = store;
    config.node = std::string(1, static_cast<char>('a' + n));
    config.http_threads = 16;
    config.slot_takeover_ms = 1000;
    kestrix::bench::add_accounts(config, ports, kKey, static_cast<size_t>(n),
                                 static_cast<size_t>(nodes));
    services.push_back(std::make_unique<Service>(config, [](const std::string&) {}));
    std::string error;
    if (!services.back()->start(error)) return {{"error", error}};
  }
  // Every slot held by some node.
  for (auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until;) {
    double up = 0;
    for (auto& s : services) up += metric_sum(s->port(), "kestrix_link_up");
    if (up >= static_cast<double>(ports.size())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::vector<std::string> bodies =
      kestrix::bench::account_batches(ports.size());  // one per account, posted in turn
  std::atomic<int> next{0};
  auto start = Clock::now();
  std::vector<std::thread> posters;
  for (int t = 0; t < 4 * nodes; ++t)
    posters.emplace_back([&] {
      std::vector<std::unique_ptr<kestrix::http::HttpClient>> clients;  // one per node
      for (auto& s : services) {
        clients.push_back(std::make_unique<kestrix::http::HttpClient>("127.0.0.1", s->port()));
        clients.back()->set_timeout(std::chrono::seconds(60));
        clients.back()->set_default_headers({{"Authorization", "Bearer " + kKey}});
      }
      for (int n; (n = next++) < messages / 1000;) {
        const size_t serving = std::min(clients.size(), bodies.size());  // nodes with accounts
        const size_t node = static_cast<size_t>(n) % serving;
        const size_t of_node = (bodies.size() - node + clients.size() - 1) / clients.size();
        const size_t turn = static_cast<size_t>(n) / serving % of_node;
        clients[node]->Post("/v1/batches", bodies[node + turn * clients.size()],
                            "application/json");
      }
    });
  for (auto& t : posters) t.join();
  double reports = 0;
  for (auto until = Clock::now() + std::chrono::seconds(600);
       Clock::now() < until && reports < messages;) {
    reports = 0;
    for (auto& s : services) reports += metric_sum(s->port(), "kestrix_report_seconds_count");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  json per_node = json::array();
  for (auto& s : services)
    per_node.push_back(
        {{"slots", metric_sum(s->port(), "kestrix_link_up")},
         {"parts_submitted", metric_sum(s->port(), "kestrix_parts_submitted_total")}});
  for (auto& s : services) s->shutdown();
  return {{"store", store.substr(0, store.find(':'))},
          {"nodes", nodes},
          {"messages", messages},
          {"reports", reports},
          {"seconds", seconds},
          {"per_second", reports / seconds},
          {"per_node", per_node}};
}

}  // namespace

int main(int argc, char** argv) {
  int messages = argc > 1 ? std::atoi(argv[1]) : 20000;
  int nodes = argc > 2 ? std::atoi(argv[2]) : 3;
  const char* pg = std::getenv("KESTRIX_TEST_POSTGRES");
  if (!pg || !*pg) {
    std::fprintf(
        stderr, "KESTRIX_TEST_POSTGRES is not set (source scripts/pg-cluster; kestrix_pg_start)\n");
    return 2;
  }
  char pattern[] = "/tmp/kestrix-multinode-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  std::string dir = pattern;

  FILE* sink = std::fopen("/dev/null", "w");
  auto sims = kestrix::bench::start_simulators(4, sink);
  if (sims.empty()) return 1;
  std::vector<int> ports;
  for (auto& sim : sims) ports.push_back(sim->port());

  std::printf("%s\n", run("sqlite:" + dir + "/bench.db", 1, messages, ports).dump().c_str());
  std::fflush(stdout);
  std::printf("%s\n", run(pg, nodes, messages, ports).dump().c_str());
  for (auto& sim : sims) sim->stop();
  std::fclose(sink);
  std::filesystem::remove_all(dir);
  return 0;
}
