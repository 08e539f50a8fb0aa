// TCPSocket: one blocking IPv4 TCP socket with time-limited whole-buffer
// transfers. Every byte the library puts on or takes from the network passes
// through Send and Receive.
//
// Receive is buffered: each object keeps its own receive buffer (allocated
// at its first read), serves exact-length reads from it, and calls the
// system only when the buffer does not hold the bytes asked for, reading
// then as much as has arrived. So a packet read as header and body costs no
// system call when it came with earlier ones.
//
// Ownership: the object does not own its socket. Copies share the same
// descriptor; only Close() closes it, never the destructor. Bytes buffered
// belong to the object that read them: a copy starts with an empty buffer,
// and Create, Accept (on the peer) and assignment drop what was buffered.
// So one connection is read through one object.
//
// Threads: no lock inside. One thread may read while another writes, and a
// thread may Close() the socket to end another thread's blocked Accept or
// wait (Close shuts the socket down first, which wakes such waiters). The
// receive buffer is touched only by the reading thread.
//
// Results: 0 success, 5 a wait ran out of time, -1 the peer closed (or a
// write took no byte), anything else a socket error code in Winsock
// numbering (never 0, 5 or -1).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/export.h"

class KESTRIX_API TCPSocket {
 public:
  // The handle of a failed Create: all bits set.
  static constexpr unsigned int kInvalid = 0xFFFFFFFFu;

  TCPSocket();
  explicit TCPSocket(unsigned int handle);
  TCPSocket(const TCPSocket& other);
  TCPSocket& operator=(const TCPSocket& other);
  ~TCPSocket();

  operator unsigned int() const;

  // Makes a new IPv4 socket of `type` (1: stream). 0 or an error code.
  int Create(int type);
  // Shuts down and closes the socket if there is one; always 0.
  int Close();
  // Binds to `port` on the dotted IPv4 `address` (null or empty: all
  // interfaces). 0 or an error code; 10049 for a text that is no address.
  int Bind(uint16_t port, const char* address);
  int Listen(int backlog);
  // Blocking connect. 0 or an error code; 10049 for a text that is no
  // dotted IPv4 address (names are never looked up).
  int Connect(const char* address, uint16_t port);
  // The same, bounded by `timeout` seconds (10060 when it passes).
  int Connect(const char* address, uint16_t port, int timeout);
  // Blocking accept into `peer`. An accept ended because another thread
  // closed this listener returns 0 with kInvalid in `peer`.
  int Accept(TCPSocket& peer);
  int Send(const void* data, int length, int timeout);
  // One piece of a gathered write.
  struct Piece {
    const void* data;
    size_t length;
  };
  // Writes `count` pieces in order as one stream of bytes, with as few
  // system calls as the socket takes them in; waits and results as Send.
  // `written`, when given, receives the bytes that went out (all of them
  // on 0), so a caller can tell which pieces were sent whole.
  int SendGather(const Piece* pieces, int count, int timeout, size_t* written = nullptr);
  int Receive(void* buffer, int length, int timeout);
  // Nothing to clean up on this platform; returns 0.
  int Cleanup();

  // Dotted text of the remote end, set by Accept on the accepted object.
  const std::string& peer_address() const { return m_peer_address; }
  // The locally bound port (after Bind or Connect), 0 when unknown.
  uint16_t local_port() const;
  // Shuts both directions down without closing: a thread blocked on the
  // socket wakes with a failure, and the handle stays valid (and unused by
  // anyone else) until Close(). Always 0.
  int shutdown();

  // Sockets start with small packets sent at once (TCP_NODELAY). Off, the
  // kernel holds a small packet while an earlier one is unacknowledged and
  // sends what gathered meanwhile together (Nagle's algorithm). 0 or an
  // error code.
  int set_no_delay(bool on);

  // True when bytes that arrived are waiting in the receive buffer: the
  // next Receive takes them without the descriptor becoming readable, so a
  // wait for readability must not come first. Reading thread only.
  bool has_buffered() const {
    return m_begin < m_end && m_buffered_generation == m_generation.load(std::memory_order_relaxed);
  }

  // The number of bytes in the receive buffer. Reading thread only.
  int buffered() const { return has_buffered() ? m_end - m_begin : 0; }
  // Copies up to `length` of the buffered bytes to `out` without taking
  // them; the number copied. Reading thread only.
  int peek_buffered(void* out, int length) const;
  // Without waiting, moves what has arrived into the receive buffer (as
  // much as fits behind the bytes still unread). 0 with the number of bytes
  // taken in `taken` (0 when nothing had arrived or the buffer is full), -1
  // when the peer closed, else a socket error code. Reading thread only.
  int fill_available(int& taken);

  // The size of the receive buffer: several dozen packets of a window.
  static constexpr int kReceiveBuffer = 16384;

 private:
  // Drops the buffered bytes (a new connection in this object).
  void drop_buffered() { m_generation.fetch_add(1, std::memory_order_relaxed); }

  // Atomic so that one thread may close the socket while another is
  // blocked on it.
  std::atomic<unsigned int> m_sock;
  std::string m_peer_address;
  // Receive buffer: bytes [m_begin, m_end) arrived and are not yet read.
  // They are valid while m_buffered_generation equals m_generation, which
  // any change of connection bumps (from any thread).
  std::unique_ptr<unsigned char[]> m_buffer;
  int m_begin = 0;
  int m_end = 0;
  unsigned m_buffered_generation = 0;
  std::atomic<unsigned> m_generation{0};
};
