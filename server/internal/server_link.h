// What the server's two sources share: one connection's socket, outgoing
// queue and writer (ServerLink), and the connection a thread is writing to.
// Inside the server only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result_codes.h"
#include "transport/tcp_socket.h"

namespace kestrix::detail {

inline constexpr int kQueueFull = CMPP_RESULT_TIMED_OUT;  // the queue stayed full for one time-out

// One connection: its socket, its outgoing queue and the writer thread that
// empties it. Shared by its connection thread and its registry entry, so a
// Deliver never writes to a closed (and perhaps reused) descriptor.
struct ServerLink {
  using Packet = std::vector<unsigned char>;

  TCPSocket socket;
  std::mutex lock;
  std::condition_variable changed;
  std::deque<Packet> queue;  // under lock
  bool closed = false;       // under lock: nothing more is written
  bool draining = false;     // under lock: the writer ends once the queue is empty
  bool writing = false;      // under lock: the writer thread runs
  bool sending = false;      // under lock: a thread is writing queued packets
  std::thread writer;
  std::atomic<int> unanswered{0};  // ACTIVE_TESTs sent since the last packet read
  std::string sp_id;               // set once by the login, before the link is registered
  // Under the server's registry lock: for a link that only submits (Version
  // 0), the receiving link of its SP it was paired with when it logged in;
  // for a receiving link, whether such a link has claimed it.
  std::weak_ptr<ServerLink> receiver;
  bool claimed = false;
  // For links(): set by the login before the link is registered, then counted.
  std::string peer;
  std::chrono::system_clock::time_point since;
  std::atomic<uint64_t> packets_in{0};
  std::atomic<uint64_t> packets_out{0};

  // Queues one packet. Waits up to `timeout` seconds for room; a queue that
  // stays full closes the link. Without a writer the packet goes out at once.
  // With `hold` (the connection's own thread, answering what it read) the
  // writer is not woken: the packet waits for flush(), so that everything
  // answered from one read goes out in one write.
  int send(const void* data, int length, int timeout, size_t limit, bool hold = false) {
    std::unique_lock<std::mutex> guard(lock);
    if (closed || draining) return CMPP_SOCK_ENOTCONN;
    if (!writing) {
      int r = socket.Send(data, length, timeout);
      if (r != 0) break_locked();
      else ++packets_out;
      return r;
    }
    if (queue.size() >= limit) {
      if (hold && !sending) write_queued(guard, timeout);  // what this thread held makes room
      if (queue.size() >= limit &&
          !changed.wait_for(guard, std::chrono::seconds(timeout), [&] { return closed || queue.size() < limit; })) {
        break_locked();
        return kQueueFull;
      }
    }
    if (closed) return CMPP_SOCK_ENOTCONN;
    const auto* bytes = static_cast<const unsigned char*>(data);
    queue.emplace_back(bytes, bytes + length);
    ++packets_out;
    if (!hold) changed.notify_all();
    return 0;
  }

  // The connection's own thread, when it has no further whole packet to
  // read: writes what it holds (and whatever else is queued) itself, unless
  // the writer thread is sending, which then takes it next.
  void flush(int timeout) {
    std::unique_lock<std::mutex> guard(lock);
    if (closed || queue.empty()) return;
    if (sending)
      changed.notify_all();
    else
      write_queued(guard, timeout);
  }

  // Takes every queued packet and writes them with one gathered send,
  // `guard` released meanwhile; one thread at a time (`sending`). A send
  // that does not complete closes the link; the packets not sent whole go
  // back to the front of the queue.
  void write_queued(std::unique_lock<std::mutex>& guard, int timeout) {
    std::vector<Packet> batch;
    batch.reserve(queue.size());
    for (Packet& p : queue) batch.push_back(std::move(p));
    queue.clear();
    sending = true;
    changed.notify_all();  // room in the queue
    guard.unlock();
    std::vector<TCPSocket::Piece> pieces;
    pieces.reserve(batch.size());
    for (const Packet& p : batch) pieces.push_back({p.data(), p.size()});
    size_t written = 0;
    int r = socket.SendGather(pieces.data(), static_cast<int>(pieces.size()), timeout, &written);
    guard.lock();
    sending = false;
    if (r != 0) {
      size_t whole = 0, at = 0;
      while (whole < batch.size() && at + batch[whole].size() <= written) at += batch[whole++].size();
      for (size_t i = batch.size(); i > whole; --i) queue.push_front(std::move(batch[i - 1]));
      break_locked();
    }
    changed.notify_all();
  }

  // The writer thread's body: writes what other threads queue.
  void write_loop(int timeout) {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
      changed.wait(guard, [&] { return closed || (!sending && (draining || !queue.empty())); });
      if (closed || queue.empty()) break;
      write_queued(guard, timeout);
    }
    writing = false;
    changed.notify_all();
  }

  // Closes for writing and wakes every thread blocked on the socket.
  void break_locked() {
    closed = true;
    socket.shutdown();
    changed.notify_all();
  }
  void abort() {
    std::lock_guard<std::mutex> guard(lock);
    break_locked();
  }
};

// The connection this thread is writing to, so SendPacket can queue on it.
extern thread_local ServerLink* t_link;

// Sets t_link for a scope.
struct LinkScope {
  explicit LinkScope(ServerLink* link) : saved(t_link) { t_link = link; }
  ~LinkScope() { t_link = saved; }
  ServerLink* saved;
};

}  // namespace kestrix::detail
