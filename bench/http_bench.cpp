// The service's HTTP layer under load, on this machine: `kestrix serve` in
// process (SQLite store, 4 links, window 64) against the in-process gateway
// simulator sending a report for every submit, driven by wrk with
// bench/wrk_post.lua. Printed as one line of JSON:
//   wrk_64        wrk -t8 -c64 -d10s --latency: accepted a second, p99 ms
//   wrk_1000      the same with 1000 connections
//   slow          while 2000 slow connections are held (half headers, then a
//                 byte every 2 s): /healthz probes answered within 100 ms, and
//                 wrk_64 run again beside them
// Each wrk run starts once the links have sent what the one before queued
// (drained_after_s: how long that took, -1 when it did not within 180 s).
//   idle          RSS of the process with 10 000 idle connections open
// Usage: http_bench [SECONDS] (wrk's duration, default 10).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench_service.h"
#include "loopback.h"
#include "http/http_client.h"
#include "service/service.h"
#include "simulator/gateway_sim.h"

using namespace kestrix::service;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kKey = "bench-key";

// wrk's figures: requests a second (2xx only) and the 99th percentile in ms.
json run_wrk(int port, int connections, int seconds) {
  const std::string command =
      "KESTRIX_KEY=" + kKey + " wrk -t8 -c" + std::to_string(connections) + " -d" +
      std::to_string(seconds) +
      "s --latency -s " KESTRIX_WRK_SCRIPT " http://127.0.0.1:" + std::to_string(port) +
      "/v1/messages 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  while (pipe && fgets(buffer, sizeof buffer, pipe)) out += buffer;
  if (pipe) pclose(pipe);
  std::smatch m;
  double requests = 0, non2xx = 0, p99 = 0, total_seconds = seconds;
  if (std::regex_search(out, m, std::regex(R"((\d+) requests in ([0-9.]+)(m?s))")))
    requests = std::stod(m[1]), total_seconds = std::stod(m[2]) / (m[3] == "ms" ? 1000 : 1);
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses: (\d+))")))
    non2xx = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))")))
    p99 = std::stod(m[1]) * (m[2] == "us" ? 0.001 : m[2] == "s" ? 1000 : 1);
  return {{"connections", connections},
          {"accepted_per_second", (requests - non2xx) / total_seconds},
          {"non_2xx", non2xx},
          {"p99_ms", p99}};
}

// Waits (at most `limit`) until the links have sent every message queued,
// so that a wrk run does not share the store's writer with the backlog of
// the run before it. The seconds waited, or -1 when the limit passed first.
double wait_for_empty_queue(kestrix::http::HttpClient& client, std::chrono::seconds limit) {
  const auto begin = Clock::now();
  while (Clock::now() - begin < limit) {
    bool empty = true;
    for (const char* state : {"queued", "sending"}) {
      auto res = client.Get(std::string("/v1/messages?limit=1&state=") + state,
                            {{"Authorization", "Bearer " + kKey}});
      empty = empty && res && res->status == 200 && json::parse(res->body)["messages"].empty();
    }
    if (empty) return std::chrono::duration<double>(Clock::now() - begin).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return -1;
}

long rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  // Both ends of 10 000 connections are in this process: raise the hard
  // limit too where allowed (root), else go as far as it lets.
  rlimit wanted{65536, std::max<rlim_t>(files.rlim_max, 65536)};
  if (setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 65536);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  char pattern[] = "/tmp/kestrix-http-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::string dir = pattern;

  FILE* sink = std::fopen("/dev/null", "w");
  kestrix::simulator::GatewaySim sim(kestrix::bench::gateway_options(), sink);
  if (sim.start() != 0) return 1;
  ServiceConfig config;
  config.listen_port = 0;
  config.store = "sqlite:" + dir + "/bench.db";
  config.max_connections = 20000;
  config.max_connections_per_ip = 20000;  // every client here is 127.0.0.1
  kestrix::bench::add_account(config, sim.port(), kKey);
  auto service = kestrix::bench::start_service(config);
  if (!service) return 1;
  const int port = service->port();
  kestrix::http::HttpClient probe("127.0.0.1", port);

  json out;
  constexpr auto kDrainLimit = std::chrono::seconds(180);
  out["wrk_64"] = run_wrk(port, 64, seconds);
  out["wrk_64"]["drained_after_s"] = wait_for_empty_queue(probe, kDrainLimit);
  out["wrk_1000"] = run_wrk(port, 1000, seconds);
  out["wrk_1000"]["drained_after_s"] = wait_for_empty_queue(probe, kDrainLimit);

  // 2000 slow connections: half a request's headers, then a byte every 2 s.
  std::vector<int> slow;
  for (int i = 0; i < 2000; ++i) {
    int fd = kestrix::bench::connect_loopback(port);
    if (fd < 0) continue;
    const char* half = "POST /v1/messages HTTP/1.1\r\nHost: x\r\n";
    if (send(fd, half, strlen(half), MSG_NOSIGNAL) < 0) {
      close(fd);
      continue;
    }
    slow.push_back(fd);
  }
  std::atomic<bool> held{true};
  std::thread dripper([&] {
    while (held) {
      for (int fd : slow) send(fd, "X", 1, MSG_NOSIGNAL);
      for (int i = 0; i < 20 && held; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::atomic<int> probes{0}, quick{0};
  std::thread prober([&] {
    kestrix::http::HttpClient c("127.0.0.1", port);
    c.set_timeout(std::chrono::seconds(5));
    while (held) {
      auto begin = Clock::now();
      auto res = c.Get("/healthz");
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
      ++probes;
      if (res && res->status == 200 && ms <= 100) ++quick;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  json beside = run_wrk(port, 64, seconds);
  held = false;
  prober.join();
  dripper.join();
  for (int fd : slow) close(fd);
  out["slow"] = {{"slow_connections", slow.size()},
                 {"probes", probes.load()},
                 {"probes_within_100ms", quick.load()},
                 {"wrk_64", beside},
                 {"wrk_64_of_unloaded", beside["accepted_per_second"].get<double>() /
                                            out["wrk_64"]["accepted_per_second"].get<double>()}};

  // 10 000 idle connections, opened by a child so that this process holds
  // only the server's ends of them.
  const long before = rss_kb();
  int ready[2], done[2];
  if (pipe(ready) != 0 || pipe(done) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    close(done[1]);
    int opened = 0;
    std::vector<int> idle;
    for (int i = 0; i < 10000; ++i) {
      int fd = kestrix::bench::connect_loopback(port);
      if (fd >= 0) idle.push_back(fd), ++opened;
    }
    if (write(ready[1], &opened, sizeof opened) != sizeof opened) _exit(1);
    char byte;
    while (read(done[0], &byte, 1) > 0) {}
    _exit(0);
  }
  close(ready[1]);
  close(done[0]);
  int opened = 0;
  if (read(ready[0], &opened, sizeof opened) != sizeof opened) opened = 0;
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the server accepts them all
  out["idle"] = {
      {"connections", opened}, {"rss_mb_before", before / 1024.0}, {"rss_mb", rss_kb() / 1024.0}};
  close(done[1]);
  close(ready[0]);
  waitpid(child, nullptr, 0);

  return kestrix::bench::finish(out.dump(), service, sim, sink, dir);
}
