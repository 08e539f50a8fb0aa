// What the server's two sources share: one connection's socket, outgoing
// queue and writer (ServerLink), and the connection a thread is writing to.
// Inside the server only.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result_codes.h"
#include "transport/tcp_socket.h"

namespace kestrix::detail {

inline constexpr int kQueueFull = CMPP_RESULT_TIMED_OUT;  // the queue stayed full for one time-out

// Packets waiting to be written, back to back in one buffer: queueing one
// allocates nothing once the buffer has grown to the usual batch.
struct PacketQueue {
  std::vector<unsigned char> bytes;
  std::vector<size_t> ends;  // where each packet ends in `bytes`

  size_t size() const { return ends.size(); }
  bool empty() const { return ends.empty(); }
  void push(const unsigned char* data, size_t length) {
    bytes.insert(bytes.end(), data, data + length);
    ends.push_back(bytes.size());
  }
  // Packet `i`: its first byte and its length.
  const unsigned char* packet(size_t i, size_t& length) const {
    const size_t begin = i == 0 ? 0 : ends[i - 1];
    length = ends[i] - begin;
    return bytes.data() + begin;
  }
  // Empties it, keeping up to `keep` bytes of room for the next batch.
  void clear(size_t keep) {
    if (bytes.capacity() > keep) {
      std::vector<unsigned char>().swap(bytes);
      std::vector<size_t>().swap(ends);
    }
    bytes.clear();
    ends.clear();
  }
};

// One connection: its socket, its outgoing queue and the writer thread (or
// the event loop) that empties it. Shared by its connection thread and its registry entry, so a
// Deliver never writes to a closed (and perhaps reused) descriptor.
//
// Wake-ups: the writer thread is woken only while it waits and has work
// (`changed`); a thread waiting for room in the queue only when room came
// (`room`). The connection's own thread, which writes its answers itself,
// so wakes nobody in the usual case.
struct ServerLink {
  TCPSocket socket;
  std::mutex lock;
  std::condition_variable changed;  // the writer thread waits here
  std::condition_variable room;     // threads waiting for room in the queue
  PacketQueue queue;                // under lock
  PacketQueue spare;                // the sending thread's: the batch in the write
  bool closed = false;              // under lock: nothing more is written
  bool draining = false;            // under lock: the writer ends once the queue is empty
  bool writing = false;             // under lock: the writer thread runs
  bool sending = false;             // under lock: a thread is writing queued packets
  bool writer_waits = false;        // under lock: the writer thread sleeps on `changed`
  int room_waiters = 0;             // under lock: threads sleeping on `room`
  bool stalled = false;             // under lock: closed because the peer stopped reading
  std::thread writer;
  // With an event loop serving the link in place of a writer thread: asks
  // that loop (under `lock`, once until its next flush) to write what is
  // queued. Set before `writing`.
  std::function<void(ServerLink*)> wake_loop;
  bool loop_woken = false;  // under lock
  // With an event loop: the batch being written without waiting, of which
  // the socket has taken `tail_at` bytes (the loop thread's, under lock).
  PacketQueue tail;
  size_t tail_at = 0;
  std::atomic<bool> adopted{false};  // served by an event loop since its login
  std::atomic<int> unanswered{0};    // ACTIVE_TESTs sent since the last packet read
  std::string sp_id;                 // set once by the login, before the link is registered
  // The version whose layout the link's packets take: set by the login
  // before its answer, read by every writer and reader of the link.
  std::atomic<uint8_t> version{CMPP_VERSION_30};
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

  // Bytes of room a batch buffer keeps between batches.
  static constexpr size_t kKeptRoom = 32 * 1024;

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
      if (r != 0)
        break_locked();
      else
        ++packets_out;
      return r;
    }
    if (queue.size() >= limit) {
      if (hold && wake_loop) {
        // An event loop's own answers: they wait beyond the limit (the loop
        // reads no more from a link whose writes are held up).
      } else if (hold && !sending) {
        write_queued(guard, timeout);  // what this thread held makes room
      }
      if (queue.size() >= limit && !(hold && wake_loop)) {
        ++room_waiters;
        const bool got = room.wait_for(guard, std::chrono::seconds(timeout),
                                       [&] { return closed || queue.size() < limit; });
        --room_waiters;
        if (!got) {
          if (!closed) stalled = true;
          break_locked();
          return kQueueFull;
        }
      }
    }
    if (closed) return CMPP_SOCK_ENOTCONN;
    queue.push(static_cast<const unsigned char*>(data), static_cast<size_t>(length));
    ++packets_out;
    if (!hold) wake_writer_locked();
    return 0;
  }

  // The connection's own thread, when it has no further whole packet to
  // read: writes what it holds (and whatever else is queued) itself, unless
  // the writer thread is sending, which then takes it next.
  void flush(int timeout) {
    std::unique_lock<std::mutex> guard(lock);
    loop_woken = false;
    if (wake_loop) {
      write_without_waiting(guard);
      return;
    }
    if (closed || queue.empty()) return;
    if (sending)
      wake_writer_locked();
    else
      write_queued(guard, timeout);
  }

  // Takes every queued packet and writes them with one send, `guard`
  // released meanwhile; one thread at a time (`sending`). A send that does
  // not complete closes the link; the packets not sent whole go back to
  // the front of the queue.
  void write_queued(std::unique_lock<std::mutex>& guard, int timeout) {
    std::swap(queue, spare);  // `spare` was left empty by the last batch
    sending = true;
    if (room_waiters) room.notify_all();
    guard.unlock();
    const TCPSocket::Piece piece{spare.bytes.data(), spare.bytes.size()};
    size_t written = 0;
    int r = socket.SendGather(&piece, 1, timeout, &written);
    guard.lock();
    sending = false;
    if (r != 0) {
      requeue_unwritten_locked(spare, written);
      if (r == CMPP_RESULT_TIMED_OUT && !closed) stalled = true;  // the peer's window stayed shut
      break_locked();
    }
    spare.clear(kKeptRoom);
    if (!queue.empty()) wake_writer_locked();
  }

  // An event loop's write: what is queued goes out as far as the socket
  // takes it without waiting. True when nothing is left to write (or the
  // link is closed); false when the rest waits for the socket.
  bool write_without_waiting(std::unique_lock<std::mutex>& guard) {
    for (;;) {
      if (closed) return true;
      if (tail_at == tail.bytes.size()) {
        tail.clear(kKeptRoom);
        tail_at = 0;
        if (queue.empty()) return true;
        std::swap(queue, tail);
        if (room_waiters) room.notify_all();
      }
      sending = true;
      const int fd = static_cast<int>(static_cast<unsigned int>(socket));
      guard.unlock();
      const ssize_t n = ::send(fd, tail.bytes.data() + tail_at, tail.bytes.size() - tail_at,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      const int error = errno;
      guard.lock();
      sending = false;
      if (n > 0) {
        tail_at += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && error == EINTR) continue;
      if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) return false;
      requeue_tail_locked();
      break_locked();
      return true;
    }
  }
  bool flush_without_waiting() {
    std::unique_lock<std::mutex> guard(lock);
    loop_woken = false;
    return write_without_waiting(guard);
  }
  // Puts the packets of `batch` not written whole (its first `written`
  // bytes went out) back in front of the queue.
  void requeue_unwritten_locked(const PacketQueue& batch, size_t written) {
    size_t whole = 0;
    while (whole < batch.size() && batch.ends[whole] <= written) ++whole;
    PacketQueue back;
    for (size_t i = whole; i < batch.size(); ++i) {
      size_t n = 0;
      const unsigned char* p = batch.packet(i, n);
      back.push(p, n);
    }
    for (size_t i = 0; i < queue.size(); ++i) {
      size_t n = 0;
      const unsigned char* p = queue.packet(i, n);
      back.push(p, n);
    }
    std::swap(queue, back);
  }
  // Puts the packets of the loop's batch not written whole back in front
  // of the queue.
  void requeue_tail_locked() {
    if (tail_at == tail.bytes.size()) return;
    requeue_unwritten_locked(tail, tail_at);
    tail.clear(kKeptRoom);
    tail_at = 0;
  }
  // An event loop's link whose peer took nothing for one time-out.
  void close_stalled() {
    std::lock_guard<std::mutex> guard(lock);
    if (!closed) stalled = true;
    requeue_tail_locked();
    break_locked();
  }

  // The writer thread's body: writes what other threads queue.
  void write_loop(int timeout) {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
      writer_waits = true;
      changed.wait(guard, [&] { return closed || (!sending && (draining || !queue.empty())); });
      writer_waits = false;
      if (closed || queue.empty()) break;
      write_queued(guard, timeout);
    }
    writing = false;
    changed.notify_all();
  }

  void wake_writer_locked() {
    if (wake_loop) {
      if (!loop_woken) {
        loop_woken = true;
        wake_loop(this);
      }
    } else if (writer_waits) {
      changed.notify_one();
    }
  }

  // The acknowledgements of what the reading thread takes in: by default
  // the kernel sends one for nearly every read, a packet of its own that
  // costs both ends about as much as a write, though the answers written
  // right after the read would carry it. Delayed, they ride on the answers;
  // a read that needs no answer (a DELIVER_RESP, the first part of a
  // packet) is acknowledged at once after it, since no write carries its
  // acknowledgement and a peer that leaves Nagle on holds its next packets
  // until it comes (the delayed one, up to 40 ms later). Both last until the
  // kernel's next change of mode, so they are set at every read. The
  // reading thread's.
  void delay_acknowledgements() { set_quick_ack(0); }
  void acknowledge_now() { set_quick_ack(1); }
  void set_quick_ack(int on) {
    setsockopt(static_cast<int>(static_cast<unsigned int>(socket)), IPPROTO_TCP, TCP_QUICKACK, &on,
               sizeof on);
  }

  // Closes for writing and wakes every thread blocked on the socket.
  void break_locked() {
    closed = true;
    socket.shutdown();
    changed.notify_all();
    room.notify_all();
  }
  void abort() {
    std::lock_guard<std::mutex> guard(lock);
    break_locked();
  }
  // Whether the link was closed because its peer stopped reading, and the
  // packets then left unwritten.
  bool stopped_reading(size_t& unsent) {
    std::lock_guard<std::mutex> guard(lock);
    unsent = queue.size();
    return stalled;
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
