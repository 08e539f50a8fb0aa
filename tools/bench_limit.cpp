// `kestrix bench`, the wire's limit: the same packets with no CMPP logic.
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

namespace kestrix::tool::bench {

namespace {

// A loopback connection pair on an ephemeral port: {SP end, gateway end}.
bool connected_pair(int listener, const sockaddr_in& sa, int& sp, int& gateway) {
  sp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  no_delay(sp);
  if (connect(sp, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    close(sp);
    return false;
  }
  gateway = accept(listener, nullptr, nullptr);
  no_delay(gateway);
  return gateway >= 0;
}

std::vector<int> usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

// Confines the calling thread to `cpus`; does nothing when empty.
void run_on(const std::vector<int>& cpus) {
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// The CPUs of link `link`'s SP end (side 0) or gateway end (side 1).
std::vector<int> cpus_for(const Placement& placement, int link, int side) {
  const std::vector<int> all = usable_cpus();
  if (all.size() < 2) return {};
  if (placement.shared) return {all[static_cast<size_t>(link) % all.size()]};
  std::vector<int> half;
  for (size_t k = static_cast<size_t>(side); k < all.size(); k += 2) half.push_back(all[k]);
  return half;
}

}  // namespace

// What the wire carries with no CMPP logic: the SP side sends every free
// slot of its window in one send; the gateway side receives what arrived,
// frames it and answers all it framed with one send; the SP side counts the
// answers the same way. Same packet sizes and window as the library run.
Limit run_limit(const BenchOptions& o, const Placement& placement) {
  Limit limit;
  sockaddr_in sa{};
  int listener = loopback_listener(sa);
  if (listener < 0) return limit;
  const std::vector<unsigned char> packet = raw_submit_packet();

  const long per_client = (o.messages + o.connections - 1) / o.connections;
  std::vector<int> fds;
  std::vector<std::thread> threads;
  std::atomic<int64_t> last{0};
  std::mutex latency_lock;
  std::vector<int64_t> latencies;
  std::atomic<bool> begin{false};
  int64_t begun = 0;
  for (int i = 0; i < o.connections; ++i) {
    int sp = -1, gw = -1;
    if (!connected_pair(listener, sa, sp, gw)) break;
    fds.push_back(sp);
    fds.push_back(gw);
    const long count = std::max(0L, std::min(per_client, o.messages - per_client * i));
    threads.emplace_back([gw, cpus = cpus_for(placement, i, 1)] {
      run_on(cpus);
      std::vector<unsigned char> in(1 << 16), out;
      size_t filled = 0;
      for (;;) {
        ssize_t r = recv(gw, in.data() + filled, in.size() - filled, 0);
        if (r <= 0) return;
        filled += static_cast<size_t>(r);
        out.clear();
        frame(in, filled, [&](const unsigned char* p) {
          unsigned char answer[24] = {0, 0, 0, 24, 0x80, 0, 0, 4};
          std::memcpy(answer + 8, p + 8, 4);
          out.insert(out.end(), answer, answer + sizeof answer);
        });
        if (!out.empty() && !write_n(gw, out.data(), out.size())) return;
      }
    });
    threads.emplace_back([&, sp, count, cpus = cpus_for(placement, i, 0)] {
      run_on(cpus);
      std::vector<unsigned char> in(1 << 16), out;
      std::vector<int64_t> sent_at(static_cast<size_t>(count / kSampleEvery + 1));
      std::vector<int64_t> mine;
      size_t filled = 0;
      long sent = 0, answered = 0;
      while (!begin) std::this_thread::yield();
      while (answered < count) {
        out.clear();
        const int64_t t = now_ns();
        while (sent < count && sent - answered < o.window) {
          size_t at = out.size();
          out.insert(out.end(), packet.begin(), packet.end());
          uint32_t sequence = htonl(static_cast<uint32_t>(sent));
          std::memcpy(&out[at + 8], &sequence, 4);
          if (sent % kSampleEvery == 0) sent_at[static_cast<size_t>(sent / kSampleEvery)] = t;
          ++sent;
        }
        if (!out.empty() && !write_n(sp, out.data(), out.size())) return;
        ssize_t r = recv(sp, in.data() + filled, in.size() - filled, 0);
        if (r <= 0) return;
        filled += static_cast<size_t>(r);
        const int64_t now = now_ns();
        frame(in, filled, [&](const unsigned char* p) {
          uint32_t sequence;
          std::memcpy(&sequence, p + 8, 4);
          sequence = ntohl(sequence);
          if (sequence % kSampleEvery == 0) mine.push_back(now - sent_at[sequence / kSampleEvery]);
          ++answered;
        });
      }
      int64_t end = now_ns();
      int64_t seen = last.load();
      while (end > seen && !last.compare_exchange_weak(seen, end)) {}
      std::lock_guard<std::mutex> guard(latency_lock);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  begun = now_ns();
  begin = true;
  // Each SP thread ends on its last answer; then the gateway ends meet EOF.
  for (size_t i = 1; i < threads.size(); i += 2) threads[i].join();
  for (size_t i = 0; i < fds.size(); i += 2) shutdown(fds[i], SHUT_WR);
  for (size_t i = 0; i < threads.size(); i += 2) threads[i].join();
  for (int fd : fds) close(fd);
  close(listener);
  const double seconds = static_cast<double>(last - begun) / 1e9;
  limit.throughput = seconds > 0 ? static_cast<double>(o.messages) / seconds : 0;
  limit.p50_us = percentile(latencies, 0.50);
  return limit;
}

}  // namespace kestrix::tool::bench
