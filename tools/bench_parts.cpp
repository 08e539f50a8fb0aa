#include "tools/bench_parts.h"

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
#include "tools/commands.h"

namespace kestrix::tool::bench {

int g_sequence_shift = 24;

void choose_sequence_shift(int connections) {
  int client_bits = 8;
  while ((1L << client_bits) < connections) ++client_bits;
  g_sequence_shift = 32 - client_bits;
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

// The simulator in a child process, knowing the accounts of `connections`
// clients; it stops when `stop_fd` closes.
bool start_child(Child& child, int connections, int event_loops) {
  int ports[2], stop[2];
  if (pipe(ports) != 0 || pipe(stop) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(ports[0]);
    close(stop[1]);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    GatewayOptions options;
    options.listen_port = 0;
    // Accounts, not accept_any: the clients verify the gateway's
    // AuthenticatorISMG, which proves the shared secret.
    for (int i = 0; i < connections; ++i) {
      const std::string sp = std::to_string(kFirstSpId + i);
      options.accounts.push_back({sp, kBenchSecret, sp});
    }
    options.quiet = true;
    options.max_links =
        std::max(CCmppServer::kMaxEntries, 2 * connections);  // double mode: two each
    options.event_loops = event_loops;
    options.mo_ip = "127.0.0.1";
    options.mo_port = 0;
    GatewaySim sim(options, stdout);
    uint16_t bound[2] = {0, 0};
    if (sim.start() == 0) {
      bound[0] = sim.port();
      bound[1] = sim.mo_port();
    }
    if (write(ports[1], bound, sizeof bound) != sizeof bound) _exit(1);
    char byte;
    while (read(stop[0], &byte, 1) > 0) {}
    sim.stop();
    _exit(0);
  }
  close(ports[1]);
  close(stop[0]);
  uint16_t bound[2] = {0, 0};
  bool ok = read(ports[0], bound, sizeof bound) == sizeof bound && bound[0] != 0;
  close(ports[0]);
  child = {pid, bound[0], bound[1], stop[1]};
  return ok;
}

void stop_child(Child& child) {
  if (child.stop_fd >= 0) close(child.stop_fd);
  if (child.pid > 0) waitpid(child.pid, nullptr, 0);
}

void progress(long done, long total) {
  if (isatty(2)) std::fprintf(stderr, "\r  %ld / %ld", done, total);
}

double percentile(std::vector<int64_t>& v, double p) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(std::min<double>(static_cast<double>(v.size() - 1),
                                                  std::floor(p * static_cast<double>(v.size()))));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return static_cast<double>(v[k]) / 1000.0;
}

bool child_ended(const Child& child) {
  if (child.pid <= 0) return false;
  int status = 0;
  return waitpid(child.pid, &status, WNOHANG) == child.pid;
}

bool read_n(int fd, unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool write_n(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void no_delay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A listening socket on 127.0.0.1, any free port (written to `sa`); -1 when
// it cannot be set up.
int loopback_listener(sockaddr_in& sa) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sa = sockaddr_in{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(listener, 256) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    close(listener);
    return -1;
  }
  return listener;
}

// The same CMPP_SUBMIT as the library sends: 163 + 32 + 70 bytes.
std::vector<unsigned char> raw_submit_packet() {
  std::vector<unsigned char> packet(163 + 32 + kContentBytes, 0);
  const uint32_t total = htonl(static_cast<uint32_t>(packet.size())), command = htonl(CMPP_SUBMIT);
  std::memcpy(&packet[0], &total, 4);
  std::memcpy(&packet[4], &command, 4);
  packet[140] = 1;
  packet[142 + 32] = kContentBytes;
  return packet;
}

}  // namespace kestrix::tool::bench
