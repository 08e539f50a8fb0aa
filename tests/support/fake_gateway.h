// A scripted gateway for client tests: raw bytes on loopback listeners.
// Every accepted connection gets a reader thread that splits the stream
// into packets, answers CMPP_CONNECT with the listener's status (unless told
// not to) and keeps every packet for the test to inspect. Tests send what
// they like with Peer::send.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/fixtures.h"

namespace kt {

class FakeGateway;

class Peer {
 public:
  Peer(FakeGateway* gateway, int fd, int listener);
  ~Peer();
  int listener() const { return m_listener; }
  int fd() const { return m_fd; }

  void send(const Bytes& packet);
  // Closes our end; the client sees the connection end.
  void close();
  // The next packet with `command` not yet taken, or empty after `seconds`.
  Bytes wait_packet(uint32_t command, int seconds = 5);
  // Every packet received so far, in order.
  std::vector<Bytes> packets();
  // True once the client closed the connection (or `seconds` passed: false).
  bool wait_closed(int seconds = 5);

 private:
  void read_loop();

  FakeGateway* m_gateway;
  int m_fd;
  int m_listener;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<Bytes> m_packets;
  std::vector<bool> m_taken;
  bool m_closed = false;
  std::atomic<bool> m_stop{false};
  std::thread m_reader;
};

class FakeGateway {
 public:
  explicit FakeGateway(int listeners = 1);
  ~FakeGateway();

  uint16_t port(int listener = 0) const { return m_ports[static_cast<size_t>(listener)]; }
  // The n-th accepted connection (0-based, in order of acceptance), of all
  // listeners or of one.
  std::shared_ptr<Peer> wait_peer(size_t n, int seconds = 5, int listener = -1);
  size_t peer_count();
  // Stops accepting and closes every listener (peers stay).
  void close_listeners();

  // Status of the CONNECT_RESP per listener; answer_login false: no answer.
  std::vector<std::atomic<uint32_t>> login_status;
  std::atomic<bool> answer_login{true};

 private:
  friend class Peer;
  void accept_loop(int listener);

  std::vector<int> m_listen_fds;
  std::vector<uint16_t> m_ports;
  std::vector<std::thread> m_acceptors;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::shared_ptr<Peer>> m_peers;
  std::atomic<bool> m_stop{false};
};

// on_message for tests: keeps every record; wait_message takes them in order.
void record_message(cmpp_smgtosp message);
bool wait_message(cmpp_smgtosp& out, int seconds = 5);
void clear_messages();
// The threads on_message ran on.
std::vector<std::thread::id> message_threads();

}  // namespace kt
