// stored_bench: `kestrix serve` (a process of its own) over a store that
// already holds many messages (e.g. one retention_bench filled:
// `retention_bench 5000000 0 PATH`), against this process's gateway
// simulator. Measures the serving process's RSS on start, while DRAIN more messages go out as
// batches of 1000 (each settled and its report stored) and after, and the reads' latencies before
// and after: GET /v1/messages?limit=100, /v1/stats, /readyz (p50 and p99 of 200 each, one
// kept-alive connection). Prints one line of JSON.
//
//   stored_bench PATH [DRAIN=200000] [webhook]
//
// PATH is an SQLite file, or a postgresql://... URL of a database to serve.
// `writer_cpu_us_per_message` is the store writer threads' CPU (kx-store,
// from /proc) over the drain, per message drained. KESTRIX_TOOL names
// another `kestrix` to serve with (one built from another commit, say).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "bench_service.h"
#include "http/http_client.h"
#include "http/http_server.h"
#include "service/config.h"
#include "simulator/gateway_sim.h"

using namespace kestrix::service;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kKey = "bench-key";

pid_t g_child = -1;

double rss_mb() {
  std::ifstream in("/proc/" + std::to_string(g_child) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// CPU seconds of the serving process's store writer threads so far.
double writer_cpu_seconds() {
  double ticks = 0;
  std::error_code ignored;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(g_child) + "/task", ignored)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("kx-store", 0) != 0) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the ")" that ends the name: state is the 3rd field,
    // utime and stime the 14th and 15th.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 15 && rest >> field; ++i)
      if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double metric(kestrix::http::HttpClient& client, const std::string& pattern) {
  auto res = client.Get("/metrics");
  std::smatch match;
  if (!res || !std::regex_search(res->body, match, std::regex(pattern + " ([0-9.e+]+)"))) return 0;
  return std::stod(match[1]);
}

// p50 and p99 in ms of `n` GETs of `path`.
json read_latency(kestrix::http::HttpClient& client, const std::string& path, int n = 200) {
  std::vector<double> ms;
  int failed = 0;
  for (int i = 0; i < n; ++i) {
    auto begin = Clock::now();
    auto res = client.Get(path.c_str());
    double took = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    if (!res || (res->status != 200 && res->status != 503)) {
      ++failed;
      continue;
    }
    ms.push_back(took);
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms.empty() ? 0 : ms[static_cast<size_t>(ms.size() * q)]; };
  return {{"p50_ms", at(0.5)}, {"p99_ms", at(0.99)}, {"failed", failed}};
}

json reads(kestrix::http::HttpClient& client) {
  return {{"messages_limit_100", read_latency(client, "/v1/messages?limit=100")},
          {"stats", read_latency(client, "/v1/stats")},
          {"readyz", read_latency(client, "/readyz")}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: stored_bench PATH [DRAIN=200000] [webhook]\n");
    return 2;
  }
  const int drain = argc > 2 ? std::atoi(argv[2]) : 200000;
  const bool webhook = argc > 3 && std::string(argv[3]) == "webhook";
  std::atomic<int64_t> hook_posts{0};
  kestrix::http::HttpServer receiver(kestrix::http::HttpSettings{},
                                     [&](kestrix::http::Request&, kestrix::http::Reply reply) {
                                       ++hook_posts;
                                       kestrix::http::Response res;
                                       res.status = 204;
                                       reply(std::move(res));
                                     });
  std::string receiver_error;
  if (webhook && !receiver.start("127.0.0.1", 0, receiver_error)) return 1;
  FILE* sink = std::fopen("/dev/null", "w");
  kestrix::simulator::GatewaySim sim(kestrix::bench::gateway_options(), sink);
  if (sim.start() != 0) return 1;

  char pattern[] = "/tmp/kestrix-stored-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::string dir = pattern;
  std::ofstream(dir + "/pw.txt") << "bench-pw\n";
  std::ofstream(dir + "/serve.toml")
      << "[service]\nlisten = \"127.0.0.1:0\"\nstore = \""
      << (std::string(argv[1]).find("://") == std::string::npos ? "sqlite:" : "") << argv[1]
      << "\"\n\n[[account]]\nname = \"cm\"\ngateway = \"127.0.0.1:" << sim.port()
      << "\"\nsp_id = \"901234\"\npassword_file = \"pw.txt\"\nsrc_id = \"10658888\"\nlinks = "
         "4\nwindow = 64\n\n[[api_key]]\nsha256 = \""
      << sha256_hex(kKey) << "\"\naccounts = [\"cm\"]\n";
  if (webhook) {
    std::ofstream(dir + "/hook.txt") << "bench-hook\n";
    std::ofstream(dir + "/serve.toml", std::ios::app)
        << "\n[webhook]\nurl = \"http://127.0.0.1:" << receiver.port()
        << "/hook\"\nsecret_file = \"hook.txt\"\n";
  }
  const std::string log = dir + "/serve.log";
  g_child = fork();
  if (g_child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the bench
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    const std::string config = dir + "/serve.toml";
    const char* tool = std::getenv("KESTRIX_TOOL");
    if (!tool || !*tool) tool = KESTRIX_TOOL_PATH;
    execl(tool, tool, "serve", "--config", config.c_str(), nullptr);
    _exit(127);
  }
  int port = 0;
  for (int i = 0; i < 6000 && port == 0; ++i) {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    std::smatch match;
    const std::string all = text.str();
    if (std::regex_search(all, match, std::regex("listening on 127\\.0\\.0\\.1:(\\d+)")))
      port = std::stoi(match[1]);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (port == 0) {
    std::fprintf(stderr, "stored_bench: kestrix serve did not start (%s)\n", log.c_str());
    return 1;
  }
  kestrix::http::HttpClient probe("127.0.0.1", port);
  probe.set_timeout(std::chrono::seconds(60));
  probe.set_default_headers({{"Authorization", "Bearer " + kKey}});
  for (int i = 0; i < 1000 && !(probe.Get("/readyz") && probe.Get("/readyz")->status == 200); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const double rss_start = rss_mb();
  json reads_before = reads(probe);

  std::atomic<bool> sampling{true};
  std::atomic<double> rss_max{rss_mb()};
  std::thread sampler([&] {
    while (sampling) {
      rss_max = std::max(rss_max.load(), rss_mb());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  json batch = {{"text", "Your code is 482913. It is valid for 5 minutes."},
                {"messages", json::array()}};
  for (int i = 0; i < 1000; ++i)
    batch["messages"].push_back({{"to", std::to_string(13900000000LL + i)}});
  const std::string body = batch.dump();
  const double reports_before = metric(probe, "kestrix_report_seconds_count");
  const double writer_before = writer_cpu_seconds();
  auto start = Clock::now();
  std::atomic<int> next{0}, stored{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t)
    posters.emplace_back([&] {
      kestrix::http::HttpClient client("127.0.0.1", port);
      client.set_timeout(std::chrono::seconds(60));
      client.set_default_headers({{"Authorization", "Bearer " + kKey}});
      while (next++ < drain / 1000) {
        auto res = client.Post("/v1/batches", body, "application/json");
        if (res && res->status == 202) stored += 1000;
      }
    });
  for (auto& t : posters) t.join();
  for (auto until = Clock::now() + std::chrono::seconds(900); Clock::now() < until;) {
    if (metric(probe, "kestrix_report_seconds_count") - reports_before >= stored) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double drain_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double writer_seconds = writer_cpu_seconds() - writer_before;
  const double reports = metric(probe, "kestrix_report_seconds_count") - reports_before;
  json reads_after = reads(probe);

  // Single POSTs from 64 connections.
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> latencies(64);
  std::vector<std::thread> clients;
  const auto single_start = Clock::now();
  for (int t = 0; t < 64; ++t)
    clients.emplace_back([&, t] {
      kestrix::http::HttpClient client("127.0.0.1", port);
      client.set_default_headers({{"Authorization", "Bearer " + kKey}});
      const std::string one = R"({"to":["13900001111"],"text":"single bench"})";
      while (!stop) {
        auto begin = Clock::now();
        auto res = client.Post("/v1/messages", one, "application/json");
        if (res && res->status == 202)
          latencies[static_cast<size_t>(t)].push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
      }
    });
  std::this_thread::sleep_for(std::chrono::seconds(10));
  stop = true;
  for (auto& t : clients) t.join();
  const double single_seconds = std::chrono::duration<double>(Clock::now() - single_start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  const double p99 = all.empty() ? 0 : all[static_cast<size_t>(all.size() * 0.99)];
  sampling = false;
  sampler.join();
  json out = {
      {"rss_mb", {{"start", rss_start}, {"max_while_draining", rss_max.load()}, {"end", rss_mb()}}},
      {"drain",
       {{"messages", stored.load()},
        {"reports", reports},
        {"seconds", drain_seconds},
        {"writer_cpu_us_per_message", stored ? writer_seconds * 1e6 / stored : 0.0}}},
      {"webhook", webhook ? json(hook_posts.load()) : json("no webhook")},
      {"single",
       {{"connections", 64}, {"per_second", all.size() / single_seconds}, {"p99_ms", p99}}},
      {"reads_before", reads_before},
      {"reads_after", reads_after}};
  std::printf("%s\n", out.dump().c_str());
  kill(g_child, SIGTERM);
  waitpid(g_child, nullptr, 0);
  std::filesystem::remove_all(dir);
  sim.stop();
  if (webhook) receiver.stop();
  std::fclose(sink);
  return 0;
}
