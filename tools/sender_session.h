// SenderSession: an SpSession with a CCmppSender on it, for the commands
// that send through the sender (`submit`, `send`, the demo). The sender's
// outcomes and matched reports are queued for the command's thread, which
// takes them with next(): it is woken once per run of events the sender
// hands on together, and takes all that queued with one lock.
//
// Threads: the command's thread calls everything; the sender's thread only
// queues events. The destructor stops the sender (every message still open
// ends failed) and then the client, before any member goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <vector>
#include <mutex>
#include <string>

#include "client/cmpp_sender.h"
#include "tools/sp_session.h"

namespace kestrix::tool {

struct SenderEvent {
  bool is_report = false;
  SendOutcome outcome;  // when !is_report
  SenderReport report;  // when is_report
};

class SenderSession {
 public:
  using Clock = std::chrono::steady_clock;

  // `window` submits unanswered at a time, at most `rate` a second (0: no
  // limit); a submit waits options.wait seconds for its answer per try.
  SenderSession(const SpOptions& options, FILE* out, size_t window, double rate);
  SenderSession(const SenderSession&) = delete;
  SenderSession& operator=(const SenderSession&) = delete;
  ~SenderSession();

  // Logs in and starts the sender: 0 or the login's result.
  int start();
  // Stops the sender and logs out.
  void stop();
  // The next outcome or report; false when none came before `until`.
  bool next(SenderEvent& event, Clock::time_point until);

  SpSession session;
  CCmppSender sender;

 private:
  void push(SenderEvent event);
  // After a run of pushes: wakes the command's thread if it waits.
  void pushed();

  std::mutex m_lock;
  std::condition_variable m_arrived;
  std::vector<SenderEvent> m_events;  // pushed, not yet taken
  bool m_waiting = false;             // next() waits for m_events
  // The command's thread's own: the events taken, and how many it read.
  std::vector<SenderEvent> m_taken;
  size_t m_read = 0;
};

// "2/3".
std::string part_of(const PartOutcome& part, size_t total);
// What a message's outcome says in one phrase: "accepted", "refused 8",
// "failed: no answer".
std::string outcome_text(const SendOutcome& outcome);
// "failed: REASON".
std::string failed_text(const std::string& reason);

}  // namespace kestrix::tool
