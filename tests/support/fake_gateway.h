// A scripted gateway for client tests: raw bytes on loopback listeners.
// Every accepted connection gets a reader thread that splits the stream
// into packets, answers CMPP_CONNECT with the listener's status (unless told
// not to) and keeps every packet for the test to inspect. Tests send what
// they like with Peer::send.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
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
  // True when the stream stopped framing: a Total_Length no packet has.
  bool garbled();
  // While set, nothing is read: the client's writes back up.
  std::atomic<bool> hold_reading{false};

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
  bool m_garbled = false;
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
  // The CONNECT_RESP carries AuthenticatorISMG from this secret (the test
  // clients' "secret"); prove_secret false: sixteen zero bytes instead.
  std::string secret = "secret";
  std::atomic<bool> prove_secret{true};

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

// A raw CMPP_DELIVER (3.0's layout) from `from` to 10658888, Service_Id
// "SVC": `msg_id` its 8 Msg_Id bytes; `registered` 1 for a status report
// (`content` then the report's body, Msg_Fmt 0), 0 for a message (Msg_Fmt
// 15).
Bytes deliver_packet(uint32_t sequence, const void* msg_id, const std::string& from,
                     uint8_t registered, const Bytes& content);
// A status report as a raw CMPP_DELIVER: the report's Msg_Id `wire` (its
// bytes as the records hold them), state and destination number.
Bytes report_packet(uint32_t sequence, uint64_t wire, const std::string& number, const char* stat);
// A CMPP_SUBMIT_RESP answering the submit `sequence`.
Bytes submit_resp_packet(uint32_t sequence, uint64_t wire, uint32_t result = 0);

// A queue of records that message callbacks fill and tests take in order.
template <typename Record>
class Mailbox {
 public:
  void put(const Record& r) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_items.push_back(r);
    m_threads.push_back(std::this_thread::get_id());
    m_changed.notify_all();
  }
  // The next record, or false after `seconds`.
  bool take(Record& out, int seconds = 5) {
    std::unique_lock<std::mutex> guard(m_lock);
    if (!m_changed.wait_for(guard, std::chrono::seconds(seconds),
                            [&] { return m_next < m_items.size(); }))
      return false;
    out = m_items[m_next++];
    return true;
  }
  // The next record with `command`, skipping others, or false after `seconds`.
  bool take(uint32_t command, Record& out, int seconds = 5) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
      if (!m_changed.wait_until(guard, end, [&] { return m_next < m_items.size(); })) return false;
      out = m_items[m_next++];
      if (out.Command_Id == command) return true;
    }
  }
  size_t size() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_items.size();
  }
  std::vector<Record> all() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_items;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_threads;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_items.clear();
    m_threads.clear();
    m_next = 0;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<Record> m_items;
  std::vector<std::thread::id> m_threads;
  size_t m_next = 0;
};

// What the clients' and the servers' on_message received.
Mailbox<cmpp_smgtosp>& sp_mailbox();
Mailbox<cmpp_sptosmg>& gateway_mailbox();
void record_message(cmpp_smgtosp message);     // a client's on_message
void record_sp_message(cmpp_sptosmg message);  // a server's on_message
bool wait_message(cmpp_smgtosp& out, int seconds = 5);
void clear_messages();
std::vector<std::thread::id> message_threads();

}  // namespace kt
