// What the server's connection threads and its event loops share: the
// connection records Release joins, a loop and the links it serves, and the
// helpers both read with. Inside the server only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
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

// The connections waiting for their CONNECT, oldest first, and how many of
// them came from each client address. Under the server's thread_lock.
struct CCmppServer::PendingLogins {
  struct Waiting {
    std::shared_ptr<kestrix::detail::ServerLink> link;
    std::string address;
  };
  std::list<Waiting> order;
  std::unordered_map<kestrix::detail::ServerLink*, std::list<Waiting>::iterator> where;
  std::unordered_map<std::string, std::deque<kestrix::detail::ServerLink*>> by_address;

  size_t size() const { return order.size(); }
  size_t from(const std::string& address) const {
    auto it = by_address.find(address);
    return it == by_address.end() ? 0 : it->second.size();
  }
  void add(const std::shared_ptr<kestrix::detail::ServerLink>& link, const std::string& address) {
    order.push_back({link, address});
    where[link.get()] = std::prev(order.end());
    by_address[address].push_back(link.get());
  }
  // Takes `link` out; false when it was not waiting.
  bool remove(kestrix::detail::ServerLink* link) {
    auto it = where.find(link);
    if (it == where.end()) return false;
    auto a = by_address.find(it->second->address);
    auto& links = a->second;
    for (auto l = links.begin(); l != links.end(); ++l) {
      if (*l == link) {
        links.erase(l);
        break;
      }
    }
    if (links.empty()) by_address.erase(a);
    order.erase(it->second);
    where.erase(it);
    return true;
  }
  // The oldest waiting link, of `address` when not null; null when none.
  std::shared_ptr<kestrix::detail::ServerLink> oldest(const std::string* address) const {
    if (address == nullptr) return order.empty() ? nullptr : order.front().link;
    auto a = by_address.find(*address);
    if (a == by_address.end() || a->second.empty()) return nullptr;
    return where.at(a->second.front())->link;
  }
};
