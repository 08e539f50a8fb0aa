// `kestrix bench`, the light client: many links served by event loops.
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

// Composes packets with the library's own writers into a buffer instead of
// writing them to a socket; one per thread.
class Composer : public CCmpp {
 public:
  std::vector<unsigned char> bytes;

  void connect(uint32_t sequence, const std::string& sp, const std::string& secret) {
    SendConnect(nullptr, sequence, sp.c_str(), secret.c_str(), 0x30);
  }
  void submit(uint32_t sequence, const std::string& content) {
    SendSubmit(nullptr, sequence, 0, 1, 1, 0, 0, kMessageServiceId, 0, "", 0, 0, 0, 0, kMessageSrc,
               kMessageFeeType, kMessageFeeCode, "", "", kMessageSrcId, 1, kMessageNumber, 0,
               static_cast<uint8_t>(content.size()), content.data(), nullptr);
  }
  void active_test_resp(uint32_t sequence) { SendActiveTestResp(nullptr, sequence); }

 protected:
  int SendPacket(TCPSocket*, const void* data, int length) override {
    const auto* p = static_cast<const unsigned char*>(data);
    bytes.insert(bytes.end(), p, p + length);
    return length;
  }
};

using kestrix::detail::get_u32;

// One link of the light client, served by one event loop.
struct LightLink {
  int fd = -1;
  long to_send = 0;  // submits not yet composed
  long in_flight = 0;
  std::vector<unsigned char> in = std::vector<unsigned char>(1 << 14);
  size_t filled = 0;
  std::vector<unsigned char> out;  // composed, not yet written
  size_t written = 0;
  bool watching_out = false;  // EPOLLOUT registered
  uint32_t sequence = 1;
};

// Connection i comes from 127.0.0.(2 + i / 1000), its port picked at
// connect: every source address has its own ports, so many links do not
// run the loopback's ephemeral ports out, and an abortive close (linger 0)
// leaves no TIME_WAIT behind.
int light_connect(int i, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  linger abort_close{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
  no_delay(fd);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7f000002u + static_cast<uint32_t>(i / 1000));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// CONNECT and its answer, blocking; true when the gateway admitted it.
bool light_login(int fd, Composer& composer, int i) {
  const std::string sp = std::to_string(kFirstSpId + i);
  composer.bytes.clear();
  composer.connect(1, sp, kBenchSecret);
  if (!write_n(fd, composer.bytes.data(), composer.bytes.size())) return false;
  unsigned char answer[33];
  if (!read_n(fd, answer, 12)) return false;
  const uint32_t length = get_u32(answer);
  if (get_u32(answer + 4) != CMPP_CONNECT_RESP || length != sizeof answer ||
      !read_n(fd, answer + 12, length - 12))
    return false;
  return get_u32(answer + 12) == 0;
}

// Writes what `link` has composed; false when the link failed.
bool light_flush(LightLink& link) {
  while (link.written < link.out.size()) {
    ssize_t r =
        send(link.fd, link.out.data() + link.written, link.out.size() - link.written, MSG_NOSIGNAL);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (r <= 0) return false;
    link.written += static_cast<size_t>(r);
  }
  link.out.clear();
  link.written = 0;
  return true;
}

// Composes submits into the window's free places.
void light_top_up(LightLink& link, Composer& composer, long window, const std::string& content) {
  composer.bytes.swap(link.out);
  while (link.to_send > 0 && link.in_flight < window) {
    composer.submit(link.sequence++, content);
    --link.to_send;
    ++link.in_flight;
  }
  composer.bytes.swap(link.out);
}

}  // namespace

// The bench's load over raw CMPP packets: the links logged in one by one,
// then served by one epoll loop per core, each writing every free place of
// a link's window at once and reading every answer that arrived.
bool run_light(const BenchOptions& o, Result& result) {
  Child child;
  if (!start_child(child, o.connections, o.event_loops)) {
    stop_child(child);
    result.failure = kCannotStartSimulator;
    return false;
  }
  const long base_rss = rss_kib(child.pid);
  const std::string content(kContentBytes, 'k');
  const long per_client = (o.messages + o.connections - 1) / o.connections;
  std::vector<LightLink> links(static_cast<size_t>(o.connections));
  Composer composer;
  bool logged_in = true;
  for (int i = 0; i < o.connections && logged_in; ++i) {
    LightLink& link = links[static_cast<size_t>(i)];
    link.fd = light_connect(i, child.port);
    logged_in = link.fd >= 0 && light_login(link.fd, composer, i);
    link.to_send = std::max(0L, std::min(per_client, o.messages - per_client * i));
    link.sequence = 2;
  }
  if (!logged_in) result.failure = kCannotLogIn;
  if (logged_in) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    result.rss_per_connection_kib = (rss_kib(child.pid) - base_rss) / o.connections;
    const int loops = std::max(
        1, std::min<int>(o.connections, static_cast<int>(std::thread::hardware_concurrency())));
    std::atomic<long> received{0};
    std::atomic<int64_t> last{0};
    std::atomic<bool> failed{false};
    const int64_t begun = now_ns();
    std::vector<std::thread> threads;
    for (int l = 0; l < loops; ++l)
      threads.emplace_back([&, l] {
        Composer mine;
        const int ep = epoll_create1(EPOLL_CLOEXEC);
        long left = 0;  // answers this loop still waits for
        for (size_t k = static_cast<size_t>(l); k < links.size(); k += static_cast<size_t>(loops)) {
          LightLink& link = links[k];
          fcntl(link.fd, F_SETFL, fcntl(link.fd, F_GETFL) | O_NONBLOCK);
          left += link.to_send;
          epoll_event e{};
          e.events = EPOLLIN;
          e.data.ptr = &link;
          epoll_ctl(ep, EPOLL_CTL_ADD, link.fd, &e);
          light_top_up(link, mine, o.window, content);
          if (!light_flush(link)) failed = true;
          if (!link.out.empty()) {
            link.watching_out = true;
            e.events = EPOLLIN | EPOLLOUT;
            epoll_ctl(ep, EPOLL_CTL_MOD, link.fd, &e);
          }
        }
        std::vector<epoll_event> events(256);
        while (left > 0 && !failed) {
          const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1000);
          for (int k = 0; k < n; ++k) {
            LightLink& link = *static_cast<LightLink*>(events[static_cast<size_t>(k)].data.ptr);
            if (events[static_cast<size_t>(k)].events & EPOLLIN) {
              ssize_t r =
                  recv(link.fd, link.in.data() + link.filled, link.in.size() - link.filled, 0);
              if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                failed = true;
                break;
              }
              if (r > 0) link.filled += static_cast<size_t>(r);
              long answered = 0;
              frame(link.in, link.filled, [&](const unsigned char* p) {
                const uint32_t command = get_u32(p + 4);
                if (command == CMPP_SUBMIT_RESP) {
                  ++answered;
                } else if (command == CMPP_ACTIVE_TEST) {
                  mine.bytes.swap(link.out);
                  mine.active_test_resp(get_u32(p + 8));
                  mine.bytes.swap(link.out);
                }
              });
              if (answered) {
                link.in_flight -= answered;
                left -= answered;
                received.fetch_add(answered);
                light_top_up(link, mine, o.window, content);
              }
            }
            if (!link.out.empty() && !light_flush(link)) failed = true;
            if (link.out.empty() == link.watching_out) {
              link.watching_out = !link.out.empty();
              epoll_event e{};
              e.events = link.watching_out ? EPOLLIN | EPOLLOUT : EPOLLIN;
              e.data.ptr = &link;
              epoll_ctl(ep, EPOLL_CTL_MOD, link.fd, &e);
            }
          }
        }
        const int64_t end = now_ns();
        int64_t seen = last.load();
        while (end > seen && !last.compare_exchange_weak(seen, end)) {}
        close(ep);
      });
    for (auto& t : threads) t.join();
    if (failed) result.failure = child_ended(child) ? kSimulatorDied : kSubmitFailed;
    result.lost = std::max(0L, o.messages - received.load());
    result.seconds = static_cast<double>(last - begun) / 1e9;
    result.throughput = result.seconds > 0 ? static_cast<double>(received) / result.seconds : 0;
  }
  for (LightLink& link : links)
    if (link.fd >= 0) close(link.fd);
  stop_child(child);
  return logged_in;
}

}  // namespace kestrix::tool::bench
