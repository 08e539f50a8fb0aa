// `kestrix bench`, the baseline: the fewest system calls a blocking implementation needs.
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

double run_raw(const BenchOptions& o) {
  sockaddr_in sa{};
  int listener = loopback_listener(sa);
  if (listener < 0) return 0;
  const std::vector<unsigned char> packet = raw_submit_packet();

  const long per_client = (o.messages + o.connections - 1) / o.connections;
  std::vector<std::thread> threads;
  std::atomic<int64_t> last{0};
  std::vector<int> fds;
  for (int i = 0; i < o.connections; ++i) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    no_delay(c);
    if (connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) break;
    int s = accept(listener, nullptr, nullptr);
    no_delay(s);
    fds.push_back(c);
    fds.push_back(s);
    const long count = std::min(per_client, o.messages - per_client * i);
    // The responder: header, body, the 24-byte answer.
    threads.emplace_back([s, count] {
      unsigned char buffer[4096];
      unsigned char answer[24] = {0, 0, 0, 24, 0x80, 0, 0, 4};
      for (long k = 0; k < count; ++k) {
        if (!read_n(s, buffer, 12)) return;
        uint32_t n;
        std::memcpy(&n, buffer, 4);
        if (!read_n(s, buffer + 12, ntohl(n) - 12)) return;
        std::memcpy(answer + 8, buffer + 8, 4);
        if (!write_n(s, answer, sizeof answer)) return;
      }
    });
  }
  const int64_t begun = now_ns();
  std::vector<std::thread> clients;
  for (size_t i = 0; i < fds.size() / 2; ++i) {
    const int c = fds[2 * i];
    const long count = std::min(per_client, o.messages - per_client * static_cast<long>(i));
    auto window = std::make_shared<std::counting_semaphore<1 << 30>>(o.window);
    clients.emplace_back([c, count, window, &packet] {
      std::vector<unsigned char> mine(packet);
      for (long k = 0; k < count; ++k) {
        window->acquire();
        uint32_t sequence = htonl(static_cast<uint32_t>(k));
        std::memcpy(&mine[8], &sequence, 4);
        if (!write_n(c, mine.data(), mine.size())) return;
      }
    });
    clients.emplace_back([c, count, window, &last] {
      unsigned char buffer[24];
      for (long k = 0; k < count; ++k) {
        if (!read_n(c, buffer, 12) || !read_n(c, buffer + 12, 12)) return;
        window->release();
      }
      last = std::max(last.load(), now_ns());
    });
  }
  for (auto& t : clients) t.join();
  for (auto& t : threads) t.join();
  for (int fd : fds) close(fd);
  close(listener);
  const double seconds = static_cast<double>(last - begun) / 1e9;
  return seconds > 0 ? static_cast<double>(o.messages) / seconds : 0;
}

}  // namespace kestrix::tool::bench
