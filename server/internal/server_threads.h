// What the server's connection threads and its event loops share: the
// connection records Release joins, a loop and the links it serves, and the
// helpers both read with. Inside the server only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "server/cmpp_server.h"
#include "server/internal/server_link.h"

namespace kestrix::detail {

// The connection whose packets this thread reads: its answers wait for the
// flush after the last whole packet buffered.
extern thread_local ServerLink* t_reading;

// Sets t_reading for a scope.
struct ReadingScope {
  explicit ReadingScope(ServerLink* link) : saved(t_reading) { t_reading = link; }
  ~ReadingScope() { t_reading = saved; }
  ServerLink* saved;
};

// Whether the socket's receive buffer holds a whole packet (by the
// Total_Length of the first), or one whose header the reader will refuse:
// the next read then needs no system call.
bool whole_packet_buffered(const TCPSocket& socket);

inline constexpr const char* kTestsUnanswered = "客户端%d连续%d次链路检测无应答,断开连接.\n";
inline constexpr const char* kStoppedReading = "客户端%d不再读取,断开连接,队列中还有%zu个数据包.\n";

}  // namespace kestrix::detail

// A connection thread and the link it serves, for Release to wake and join.
struct CCmppServer::Connection {
  std::thread thread;
  std::shared_ptr<kestrix::detail::ServerLink> link;
  std::atomic<bool> done{false};
};

// An admitted link on an event loop: the loop thread's alone.
struct CCmppServer::LoopLink {
  std::shared_ptr<kestrix::detail::ServerLink> link;
  cmpp_spentry sender;
  std::chrono::steady_clock::time_point heard;    // last bytes read, or last ACTIVE_TEST sent
  std::chrono::steady_clock::time_point partial;  // since when part of a packet waits
  bool has_partial = false;
  bool blocked = false;  // the socket took not all that was queued: no reading meanwhile
  std::chrono::steady_clock::time_point blocked_since;
};

// One event loop: its thread, its epoll set and the links it serves.
// `lock` guards what other threads hand it (links to adopt, links with
// packets queued); `wake` (an eventfd in the set) tells it they did.
struct CCmppServer::Loop {
  int poll_fd = -1;
  int wake = -1;
  std::thread thread;
  std::mutex lock;
  std::vector<std::shared_ptr<LoopLink>> arriving;  // under lock
  std::vector<kestrix::detail::ServerLink*> woken;  // under lock
  bool ending = false;                              // under lock
  // The loop thread's own.
  std::unordered_map<kestrix::detail::ServerLink*, std::shared_ptr<LoopLink>> links;
  cmpp_sptosmg record{};
  bool clean = false;
  std::chrono::steady_clock::time_point next_check;

  void signal() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  }
  ~Loop() {
    if (poll_fd >= 0) ::close(poll_fd);
    if (wake >= 0) ::close(wake);
  }
};
