// A gateway under a plain client that writes one packet per send(), the
// way many SP programs do: CONNECT, then SUBMITs with at most `window`
// unanswered, each written by its own send(); SUBMIT_RESPs read as they
// come, every DELIVER (a report) answered with its DELIVER_RESP, also one
// per send(). Prints one line of JSON: SUBMIT_RESPs a second (and of them
// those with Result 0: a gateway that runs out of the 65 536 Msg_Ids of a
// second answers the rest with Result 8), p50/p99 from a SUBMIT's send to
// its SUBMIT_RESP, and the gateway's CPU per message (user + system time
// of the gateway process from /proc/PID/stat).
//
//   raw_client_bench --kestrix build/default/tools/kestrix [--report] ...
//     starts `kestrix gateway --accept-any --quiet` on a free port itself;
//   raw_client_bench --port P --pid PID ...
//     drives a gateway that is already running (PID for its CPU time).
// Further options: --window N (16), --messages N (300000), --no-nodelay
// (the client's socket keeps Nagle on), --report (SUBMITs ask for reports;
// with --kestrix the gateway is started with --report), --runs N (1);
// after "--", further options of `kestrix gateway` (e.g. --event-loops 0).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "protocol/authenticator.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kConnect = 0x00000001, kConnectResp = 0x80000001;
constexpr uint32_t kSubmit = 0x00000004, kSubmitResp = 0x80000004;
constexpr uint32_t kDeliver = 0x00000005, kDeliverResp = 0x80000005;
constexpr uint32_t kActiveTest = 0x00000008, kActiveTestResp = 0x80000008;
constexpr size_t kContentBytes = 70;

struct Options {
  std::string kestrix;
  int port = 0;
  pid_t pid = 0;
  int window = 16;
  long messages = 300000;
  bool nodelay = true;
  bool report = false;
  int runs = 1;
  std::vector<std::string> gateway_args;  // after "--": more options for `kestrix gateway`
};

void put_u32(unsigned char* p, uint32_t v) {
  const uint32_t n = htonl(v);
  std::memcpy(p, &n, 4);
}
uint32_t get_u32(const unsigned char* p) {
  uint32_t n;
  std::memcpy(&n, p, 4);
  return ntohl(n);
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

bool write_all(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool read_all(int fd, unsigned char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// User + system time of process `pid` in microseconds; -1 when unreadable.
double cpu_us(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {  // fields 14 and 15: utime, stime
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int connect_to(int port, bool nodelay) {
  const int fd = kestrix::bench::connect_loopback(port);
  if (fd < 0) return -1;
  const int on = nodelay ? 1 : 0;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  timeval limit{10, 0};  // a gateway that stops answering or reading ends the run
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

// CONNECT as SP 901234 (any secret: the gateway admits any login) and its answer.
bool log_in(int fd) {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%m%d%H%M%S", &local);
  unsigned char packet[39] = {};
  put_u32(packet, sizeof packet);
  put_u32(packet + 4, kConnect);
  put_u32(packet + 8, 1);
  std::memcpy(packet + 12, "901234", 6);
  kestrix::authenticator_source("901234", "secret", stamp, packet + 18);
  packet[34] = 0x30;
  put_u32(packet + 35, static_cast<uint32_t>(std::strtoul(stamp, nullptr, 10)));
  if (!write_all(fd, packet, sizeof packet)) return false;
  unsigned char answer[33];
  if (!read_all(fd, answer, 12) || get_u32(answer + 4) != kConnectResp) return false;
  const uint32_t total = get_u32(answer);
  if (total != sizeof answer || !read_all(fd, answer + 12, total - 12)) return false;
  return get_u32(answer + 12) == 0;
}

// A CMPP 3.0 SUBMIT to one number with 70 bytes of ASCII text.
std::vector<unsigned char> submit_packet(bool report) {
  std::vector<unsigned char> p(163 + 32 + kContentBytes, 0);
  put_u32(&p[0], static_cast<uint32_t>(p.size()));
  put_u32(&p[4], kSubmit);
  p[20] = 1;  // Pk_total
  p[21] = 1;  // Pk_number
  p[22] = report ? 1 : 0;
  std::memcpy(&p[71], "901234", 6);     // Msg_src
  std::memcpy(&p[119], "10690001", 8);  // Src_Id
  p[140] = 1;                           // DestUsr_tl
  std::memcpy(&p[141], "13800138000", 11);
  p[174] = kContentBytes;
  std::memset(&p[175], 'x', kContentBytes);
  return p;
}

struct Result {
  double rate = 0;
  double p50_us = 0, p99_us = 0;
  double cpu_us_per_message = -1;
  long reports = 0;
  long refused = 0;          // SUBMIT_RESPs with a Result other than 0
  double accepted_rate = 0;  // SUBMIT_RESPs with Result 0 a second
  bool ok = false;
};

Result run_once(const Options& o) {
  Result result;
  const int fd = connect_to(o.port, o.nodelay);
  if (fd < 0 || !log_in(fd)) {
    std::fprintf(stderr, "raw_client_bench: no login on port %d\n", o.port);
    if (fd >= 0) close(fd);
    return result;
  }
  std::vector<std::atomic<int64_t>> sent(static_cast<size_t>(o.messages) + 1);  // by Sequence_Id
  std::vector<int32_t> latency_us;
  latency_us.reserve(static_cast<size_t>(o.messages));
  // The writer thread writes SUBMITs while fewer than `window` are
  // unanswered; the reader writes its answers (DELIVER_RESPs,
  // ACTIVE_TEST_RESPs) itself, each packet with a send of its own. Only the
  // holder of `wire` writes, and it writes what is `queued` first. The
  // reader never waits for `wire` nor for the socket's room: what it cannot
  // write at once stays queued for the writer. A gateway that stops reading
  // while its own writes wait so cannot stall both sides.
  std::mutex lock, wire;
  std::condition_variable changed;
  long outstanding = 0;               // under lock
  std::vector<unsigned char> queued;  // under lock: answer bytes not yet written
  bool done = false;                  // under lock: the reader has finished
  std::atomic<bool> failed{false};
  long reports = 0;
  // Writes what is queued (with `wire` held), waiting for room or not; true
  // when nothing is left.
  auto write_queued = [&](bool wait) {
    std::vector<unsigned char> bytes;
    {
      std::lock_guard<std::mutex> guard(lock);
      bytes.swap(queued);
    }
    size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t w = ::send(fd, bytes.data() + at, bytes.size() - at,
                               MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && !wait && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (w <= 0) {
        failed = true;
        return true;
      }
      at += static_cast<size_t>(w);
    }
    if (at == bytes.size()) return true;
    std::lock_guard<std::mutex> guard(lock);  // the rest goes before what came meanwhile
    queued.insert(queued.begin(), bytes.begin() + static_cast<ptrdiff_t>(at), bytes.end());
    return false;
  };
  const double cpu_before = o.pid ? cpu_us(o.pid) : -1;
  const int64_t begun = now_ns();
  int64_t ended = begun;

  std::thread writer([&] {
    std::vector<unsigned char> packet = submit_packet(o.report);
    long k = 1;
    std::unique_lock<std::mutex> guard(lock);
    while (!failed) {
      changed.wait(guard, [&] {
        return done || !queued.empty() || (k <= o.messages && outstanding < o.window);
      });
      if (done) break;
      const bool submit = k <= o.messages && outstanding < o.window;
      if (submit) ++outstanding;
      guard.unlock();
      {
        std::lock_guard<std::mutex> writing(wire);
        write_queued(true);
        if (submit) {
          put_u32(&packet[8], static_cast<uint32_t>(k));
          sent[static_cast<size_t>(k)].store(now_ns(), std::memory_order_relaxed);
          if (!write_all(fd, packet.data(), packet.size())) failed = true;
          ++k;
        }
      }
      guard.lock();
    }
  });

  // The reader: whatever has arrived, split into packets.
  std::vector<unsigned char> in(1 << 16);
  size_t have = 0;
  long answered = 0;
  long refused = 0;  // answered with a Result other than 0: no report follows
  // With reports asked for, the run lasts until every accepted submit's report came too.
  while ((answered < o.messages || (o.report && reports < answered - refused)) && !failed) {
    const ssize_t r = ::recv(fd, in.data() + have, in.size() - have, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      failed = true;
      break;
    }
    have += static_cast<size_t>(r);
    size_t at = 0;
    while (have - at >= 12) {
      const uint32_t total = get_u32(&in[at]);
      if (total < 12 || total > in.size()) {
        failed = true;
        break;
      }
      if (have - at < total) break;
      const unsigned char* p = &in[at];
      const uint32_t command = get_u32(p + 4), sequence = get_u32(p + 8);
      if (command == kSubmitResp) {
        const int64_t t = now_ns();
        if (sequence >= 1 && sequence <= static_cast<uint32_t>(o.messages))
          latency_us.push_back(
              static_cast<int32_t>((t - sent[sequence].load(std::memory_order_relaxed)) / 1000));
        ++answered;
        if (get_u32(p + 20) != 0) ++refused;
        ended = t;
        std::lock_guard<std::mutex> guard(lock);
        --outstanding;
        changed.notify_one();
      } else if (command == kDeliver || command == kActiveTest) {
        unsigned char answer[24] = {};
        size_t length = 12;
        put_u32(&answer[8], sequence);
        if (command == kDeliver) {
          ++reports;
          std::memcpy(&answer[12], p + 12, 8);  // its Msg_Id; Result 0
          length = 24;
          put_u32(&answer[4], kDeliverResp);
        } else {
          put_u32(&answer[4], kActiveTestResp);
        }
        put_u32(&answer[0], static_cast<uint32_t>(length));
        {
          std::lock_guard<std::mutex> guard(lock);
          queued.insert(queued.end(), answer, answer + length);
        }
        std::unique_lock<std::mutex> writing(wire, std::try_to_lock);
        if (!writing.owns_lock() || !write_queued(false)) {
          std::lock_guard<std::mutex> guard(lock);
          changed.notify_one();  // the writer takes it
        }
      }
      at += total;
    }
    std::memmove(in.data(), in.data() + at, have - at);
    have -= at;
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    done = true;
    changed.notify_one();
  }
  writer.join();
  const double cpu_after = o.pid ? cpu_us(o.pid) : -1;
  close(fd);
  if (failed) {
    std::fprintf(stderr, "raw_client_bench: the link failed after %ld answers\n", answered);
    return result;
  }
  const double seconds = static_cast<double>(ended - begun) / 1e9;
  result.rate = seconds > 0 ? static_cast<double>(answered) / seconds : 0;
  std::sort(latency_us.begin(), latency_us.end());
  if (!latency_us.empty()) {
    result.p50_us = latency_us[latency_us.size() / 2];
    result.p99_us = latency_us[latency_us.size() * 99 / 100];
  }
  if (cpu_before >= 0 && cpu_after >= 0)
    result.cpu_us_per_message = (cpu_after - cpu_before) / static_cast<double>(answered);
  result.reports = reports;
  result.refused = refused;
  result.accepted_rate = seconds > 0 ? static_cast<double>(answered - refused) / seconds : 0;
  result.ok = true;
  return result;
}

// A free port on 127.0.0.1 (bound and let go: the gateway takes it next).
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof sa;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &size) == 0)
    port = ntohs(sa.sin_port);
  close(fd);
  return port;
}

// Starts `kestrix gateway` on a free port; its PID, or 0.
pid_t start_gateway(Options& o) {
  o.port = free_port();
  const std::string listen = "127.0.0.1:" + std::to_string(o.port);
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<const char*> args = {o.kestrix.c_str(), "gateway",  "--accept-any",
                                     "--quiet",         "--listen", listen.c_str()};
    if (o.report) args.push_back("--report");
    for (const std::string& a : o.gateway_args) args.push_back(a.c_str());
    args.push_back(nullptr);
    execv(o.kestrix.c_str(), const_cast<char* const*>(args.data()));
    _exit(127);
  }
  for (int i = 0; i < 200; ++i) {  // up to 10 s for it to listen
    const int fd = connect_to(o.port, true);
    if (fd >= 0) {
      close(fd);
      return pid;
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return 0;
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--") {
      o.gateway_args.assign(argv + i + 1, argv + argc);
      break;
    }
    if (a == "--report") {
      o.report = true;
    } else if (a == "--no-nodelay") {
      o.nodelay = false;
    } else if ((a == "--kestrix") && (v = value())) {
      o.kestrix = v;
    } else if (a == "--port" && (v = value())) {
      o.port = std::atoi(v);
    } else if (a == "--pid" && (v = value())) {
      o.pid = static_cast<pid_t>(std::atoi(v));
    } else if (a == "--window" && (v = value())) {
      o.window = std::max(1, std::atoi(v));
    } else if (a == "--messages" && (v = value())) {
      o.messages = std::max(1L, std::atol(v));
    } else if (a == "--runs" && (v = value())) {
      o.runs = std::max(1, std::atoi(v));
    } else {
      return false;
    }
  }
  return !o.kestrix.empty() || o.port > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: raw_client_bench (--kestrix PATH | --port P [--pid PID]) [--window N] "
                 "[--messages N] [--report] [--no-nodelay] [--runs N] [-- GATEWAY_OPTIONS]\n");
    return 2;
  }
  pid_t started = 0;
  if (!o.kestrix.empty()) {
    started = start_gateway(o);
    if (started == 0) {
      std::fprintf(stderr, "raw_client_bench: %s gateway did not start\n", o.kestrix.c_str());
      return 1;
    }
    o.pid = started;
  }
  int status = 0;
  for (int run = 0; run < o.runs; ++run) {
    const Result r = run_once(o);
    if (!r.ok) {
      status = 1;
      break;
    }
    nlohmann::json line = {
        {"window", o.window},          {"messages", o.messages},
        {"nodelay", o.nodelay},        {"report", o.report},
        {"rate", std::lround(r.rate)}, {"p50_us", r.p50_us},
        {"p99_us", r.p99_us},          {"accepted_rate", std::lround(r.accepted_rate)},
        {"refused", r.refused},        {"reports", r.reports}};
    if (r.cpu_us_per_message >= 0)
      line["gateway_cpu_us_per_message"] = std::round(r.cpu_us_per_message * 100) / 100;
    std::printf("%s\n", line.dump().c_str());
    std::fflush(stdout);
  }
  if (started) {
    kill(started, SIGTERM);
    waitpid(started, nullptr, 0);
  }
  return status;
}
