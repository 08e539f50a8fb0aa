// SpSession: one CCmppClient driven from the command line, with a mailbox
// of what the gateway sent and the waits the SP commands need.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "client/cmpp_client.h"

namespace kestrix::tool {

struct SpOptions {
  std::string gateway_ip = "127.0.0.1";
  int gateway_port = 7890;
  std::string sp_id;
  std::string password;
  int mode = 0;  // 0 single, 1 double, 2 double-port
  int mo_port = 7890;
  int mt_port = 7910;
  int timeout = 10;
  int wait = 10;
  bool trace = false;
  bool verify_gateway = true;  // check the gateway's AuthenticatorISMG at login
  bool mo_login = true;        // double-port mode: log the MO link in too
  bool coalesce = false;       // let the kernel gather small writes (coalesce_writes)
  // The CMPP version of the logins: 0x30, 0x20, or CCmppClient::kVersionAuto.
  unsigned char version = 0x30;
};

// The SP commands close a link after this many unanswered active tests.
inline constexpr int kDeadAfterUnansweredTests = 3;

// What a result of CCmppClient::Start means.
std::string start_result_text(int result);

// Threads: the commands call it from one thread; the client's threads
// fill the mailbox and report lost links. Its destructor releases the
// client, which joins them, before any of its members go.
class SpSession : public CCmppClient, private CCmppClientObserver {
 public:
  // Trace lines (with SpOptions::trace) go to `out`.
  SpSession(SpOptions options, FILE* out);
  ~SpSession() override;

  int start();
  // Release's result (1 when it was not started).
  int stop();
  int sequence() const { return static_cast<int>(GetSeqId()); }
  // Waits up to the wait time (one deadline) for a message that `match`
  // accepts; with `until_lost`, no longer than until the request link is lost.
  bool wait_for(const std::function<bool(const cmpp_smgtosp&)>& match, cmpp_smgtosp& out,
                bool until_lost = false);
  // The response to a request: false after the wait time, or once the link
  // the request went out on was lost (then link_lost() is true).
  bool wait_response(uint32_t command, uint32_t sequence, cmpp_smgtosp& out);
  bool link_lost();
  // Forgets earlier losses; called just before a request is written.
  void forget_lost_link();
  const SpOptions& options() const { return m_options; }

  // Makes the session the client's observer again and hands every call on
  // to `next` as well (a sender, which installs itself at construction).
  // Before start; `next` must outlive the session's stop().
  void chain_observer(CCmppClientObserver* next);
  // Whether received messages are kept for wait_for (default yes). A bulk
  // send that takes its answers from a sender turns it off, so that its
  // reports do not pile up unread. Before start.
  void keep_messages(bool keep) { m_keep = keep; }
  // The records kept for wait_for at most; beyond it the oldest go (a
  // waiter takes its answer within the wait, long before that many arrive).
  static constexpr size_t kInboxLimit = 1024;
  // CMPP_SUBMIT_RESPs received so far: a gateway that keeps answering,
  // even with Result 8, is not stalled.
  uint64_t answers_seen() const { return m_answers_seen.load(); }

 private:
  void on_record(const cmpp_smgtosp& record) override;
  void on_request_link_lost() override;
  static void on_message_callback(cmpp_smgtosp message);
  static void on_log_callback(const char* format, ...);

  SpOptions m_options;
  FILE* m_out;
  std::mutex m_lock;
  std::condition_variable m_arrived;
  std::deque<cmpp_smgtosp> m_inbox;
  bool m_started = false;
  bool m_link_lost = false;  // under m_lock
  std::atomic<CCmppClientObserver*> m_next{nullptr};
  std::atomic<bool> m_keep{true};
  std::atomic<uint64_t> m_answers_seen{0};
};

}  // namespace kestrix::tool
