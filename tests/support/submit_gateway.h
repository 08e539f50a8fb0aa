// A gateway for sender tests that speaks raw bytes on a loopback listener:
// it admits every login, answers active tests, and answers each CMPP_SUBMIT
// as the test's policy says (a Result, no answer at all, or the connection
// closed). Every submit it saw is kept with the connection it came on and
// the answer it got, so a test can count deliveries on the wire.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kt {

struct SeenSubmit {
  size_t connection = 0;  // 0-based, in order of acceptance
  uint32_t sequence = 0;
  uint8_t pk_total = 0;
  uint8_t pk_number = 0;
  uint8_t tp_udhi = 0;
  uint8_t msg_fmt = 0;
  std::string content;
  std::chrono::steady_clock::time_point arrived;
  // What the gateway did: answered with `result` (and `msg_id` when 0), or not.
  bool answered = false;
  uint32_t result = 0;
  uint64_t msg_id = 0;
};

class SubmitGateway {
 public:
  // hold: answered later, by the next answer_held_then_reset of its
  // connection, which answers the held submits and itself, each followed by
  // a DELIVRD status report, in one write, and then resets the connection
  // (RST). terminate: the gateway sends CMPP_TERMINATE instead of an answer
  // and answers nothing more on that connection.
  enum class Action { answer, ignore, close, hold, answer_held_then_reset, terminate };
  struct Decision {
    Action action = Action::answer;
    uint32_t result = 0;
    int delay_ms = 0;  // before answering; the connection reads nothing meanwhile
  };
  // Called for the n-th submit of all connections (0-based), in arrival order.
  using Policy = std::function<Decision(const SeenSubmit& submit, size_t n)>;

  explicit SubmitGateway(Policy policy);
  ~SubmitGateway();

  uint16_t port() const { return m_port; }
  std::vector<SeenSubmit> submits();
  size_t connections();
  // Waits until `condition(submits())` holds, or 10 s: false.
  bool wait(const std::function<bool(const std::vector<SeenSubmit>&)>& condition);

 private:
  struct Connection {
    int fd = -1;
    std::thread reader;
  };
  void accept_loop();
  void read_loop(size_t index, int fd);

  Policy m_policy;
  int m_listen_fd = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_acceptor;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::unique_ptr<Connection>> m_connections;
  std::vector<SeenSubmit> m_submits;
  uint64_t m_next_msg_id = 0x1000;
};

}  // namespace kt
