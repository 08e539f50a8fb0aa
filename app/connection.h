// The connect logic of Tolvane: the one client and sender of the program
// with its settings, the connect and disconnect sequences, and what the
// library's callbacks turn into lines (outcomes in words, the packet trace
// apart). The main dialog drives it; it touches no widget.
//
// Threads: Connector and the sequences run on the GUI thread, except
// StartCmppClient (the connect thread). The library's callbacks
// (OnCmppMessage, the trace, link states, the sender's outcomes and
// reports) only queue lines and set atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "app/settings.h"
#include "client/cmpp_client.h"
#include "client/cmpp_sender.h"

extern CCmppClient g_CmppClient;
// Every submit of the program goes through it (started while connected).
extern CCmppSender g_Sender;
extern CGatewaySettings g_Settings;
extern bool g_bConnected;

namespace tolvane {
// How long a submit waits for its CMPP_SUBMIT_RESP (tests shorten it).
extern std::atomic<int> g_submit_wait_ms;
}  // namespace tolvane

// The connect sequence in three steps: the event log (GUI thread; false
// with `cause` set when a step failed), the library's start (any thread, one
// at a time; its result), and the failure's end (GUI thread: the box, the
// exit line, the disconnect sequence). StartGatewayService runs all three on
// the calling thread.
bool StartEventLog(std::string& cause);
int StartCmppClient(const CGatewaySettings& settings);
void FinishFailedStart(const std::string& cause, bool show_box = true);
bool StartGatewayService();
bool StopGatewayService();
void OnCmppMessage(cmpp_smgtosp record);

namespace tolvane {

// Whether link 0 (single or MT) or 1 (MO) is down while connected, and its
// name in the lines.
bool LinkDown(int link);
const char* LinkName(int link);

// The active test just written (its Sequence_Id, answered on `links`
// links): its answer gets a line; 0 forgets it. TakeUnansweredTest is true
// (and forgets it) when test `sequence` is still unanswered.
void ExpectActiveTestAnswer(uint32_t sequence, int links);
bool TakeUnansweredTest(uint32_t sequence);
// The cancel of `msg_id` (its text) written with `sequence`.
void ExpectCancelAnswer(uint32_t sequence, const std::string& msg_id);

// One connect at a time, the library's part on a thread of its own so the
// window keeps serving events; GUI thread.
class Connector {
 public:
  Connector() = default;
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;
  // Destroyed during a connect: waits for the library's start and undoes it.
  ~Connector();

  // Starts the event log and then the library's start with `settings`.
  // False when the event log could not start (that failure is finished:
  // box, lines, disconnect).
  bool Begin(const CGatewaySettings& settings);
  // From a timer: passes a cancel on to a start that had not begun yet;
  // true once a start has returned and been finished (g_bConnected set, a
  // failure ended with its box, a cancelled login undone).
  bool Poll();
  // Cancels the connect under way: the library cuts its login short, and
  // the event log stops at once (its lines go nowhere).
  void Cancel();

  // From Begin until the start has returned (also once cancelled).
  bool connecting() const { return m_connecting; }
  bool cancelled() const { return m_abandoned; }

 private:
  void finish(int result);

  std::thread m_thread;
  std::atomic<int> m_result{-1};
  std::atomic<bool> m_done{false};
  bool m_connecting = false;
  bool m_abandoned = false;  // the connect under way was cancelled
};

}  // namespace tolvane
