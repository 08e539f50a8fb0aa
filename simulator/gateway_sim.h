// GatewaySim: the runnable gateway simulator of `kestrix gateway` and of the
// demo. A CCmppServer that admits SPs by their accounts (the CMPP 3.0
// authenticator rule), answers with AuthenticatorISMG, prints one line per
// event, and on request sends status reports and echoes back what it was
// sent. With an MO port it also serves the double-port mode: a connection
// there carries traffic only after a CONNECT of its own that authenticates
// the SP, and only that SP's. Reports and echoes go back over the connection
// that submitted the message (the SP's MO link when it has one), and to
// another receiving link of the same SP only when that one is gone.
//
// On request it also misbehaves like a real gateway (GatewayBehaviour): a
// rate limit per SP, submits refused with a Result or left unanswered,
// reports that come late or carry a failing state, links dropped after a
// number of packets. It keeps per-SP counts for CMPP_QUERY and the messages
// still pending for CMPP_CANCEL (SpStats); a scheduler thread sends the
// reports that are due later. The parts of long submits (TP_udhi) are
// joined and logged as one message; long MO texts go out in parts.
// The misbehaviour settings may be replaced while it runs (set_behaviour,
// for the web console); the last 200 event lines are kept for it too.
//
// A submit to n numbers takes n Msg_Ids at once (group_msgid_range): its
// answer carries the first, the report for the i-th number carries the
// first's plus(i), it counts as n submits for the rate limit and n messages
// in QUERY, and a CANCEL of the first withdraws the whole group. Msg_Ids
// print as MsgId's text.
//
// Several GatewaySims may run in one process, each on ports of its own (a
// gateway code of its own keeps their Msg_Ids apart); the library's trace
// lines go to the first one started. Event lines go to `out`, buffered (flushed at least every
// second and at stop), with control characters from peers escaped; the
// library's diagnostics stay on standard output.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/long_message.h"
#include "server/cmpp_server.h"
#include "simulator/accounts.h"
#include "simulator/gateway_behaviour.h"
#include "simulator/sp_stats.h"

namespace kestrix::simulator {

struct GatewayOptions {
  std::string listen_ip = "127.0.0.1";
  int listen_port = 7890;
  std::vector<Account> accounts;
  bool accept_any = false;
  std::string gateway_code = "0";
  std::string linkid_prefix;
  int timeout = 60;
  bool trace = false;
  bool report = false;
  bool echo = false;
  std::string mo_ip;  // with mo_port >= 0: the MO port of the double-port mode
  int mo_port = -1;
  bool quiet = false;    // no event lines, counters only
  int clock_skew = 900;  // seconds a CONNECT Timestamp may differ from the clock; 0: any valid time
  bool msgid_network_order = true;  // generated Msg_Ids most significant byte first
  // A submit to n numbers takes n Msg_Ids, one per destination (its answer
  // carries the first; each report its own); false: one Msg_Id for all.
  bool group_msgid_range = true;
  unsigned int pool_threads = 0;
  int max_links_per_sp = 16;
  int max_links = CCmppServer::kMaxEntries;  // links admitted at a time in all
  int max_pending_logins = 256;              // connections logging in at a time
  int max_pending_logins_per_address = 16;   // of them from one client address
  int login_timeout = 0;                     // seconds for a whole CONNECT; 0: timeout
  int event_loops = -1;  // loops serving the admitted links; -1: one per core, 0: a thread per link
  // The highest CMPP version admitted: 0x30 (3.0 and 2.0 logins) or 0x20
  // (a 2.0-only gateway, refusing 0x30 with Status 4).
  uint8_t max_version = 0x30;
  BehaviourOptions behaviour;       // all off by default
  unsigned int stats_every_ms = 0;  // a line of counters at this interval; 0: none
  // A DELIVER (report or MO) that no DELIVER_RESP answered is sent again,
  // with its Msg_Id, on whichever link of its SP receives then, after this
  // long; at most `deliver_resends` times, after which it is given up.
  // The newest `max_unanswered_delivers` per SP are kept. 0: never again.
  unsigned int deliver_resend_ms = 5000;
  int deliver_resends = 3;
  size_t max_unanswered_delivers = 10000;
};

class GatewaySim : public CCmppServer {
 public:
  explicit GatewaySim(GatewayOptions options, FILE* out = stdout);
  // Stops both ports (Release): no thread of the simulator runs after it.
  ~GatewaySim() override;

  // 0, or the failing Start's result (the MO port's socket error when only it fails).
  int start();
  void stop();
  uint16_t port() const { return bound_port(); }
  uint16_t mo_port() const;

  // Delivers an MO message from `from` to the SP with `service_code`.
  int deliver_mo(const std::string& service_code, const std::string& from, uint8_t msg_fmt,
                 const std::string& content);
  // Delivers the UTF-8 `text` as an MO message: in GBK when it fits one
  // message, else in parts with a user-data header (ASCII when the text is,
  // else UCS-2). -1 with `error` set when the text cannot be sent, else the
  // first failing deliver_mo result or 0.
  int deliver_mo_text(const std::string& service_code, const std::string& from,
                      const std::string& text, std::string& error);

  const GatewayBehaviour& behaviour() const { return m_behaviour; }
  // Replaces the misbehaviour options (all but the seed) for the submits
  // and packets that come next; a report delay or report states turn
  // reports on. False with `error` set when they fail check_behaviour.
  bool set_behaviour(const BehaviourOptions& options, std::string& error);
  // The links of the MO port (double-port mode); those of the MT port are links().
  std::vector<LinkView> mo_links() const;

  // The last kEventsKept event lines, oldest first, each with its number
  // (counting from 1 since the start) and its time.
  static constexpr size_t kEventsKept = 200;
  struct EventLine {
    uint64_t number = 0;
    std::chrono::system_clock::time_point at;
    std::string text;  // escaped as written, without the newline
  };
  std::vector<EventLine> recent_events() const;
  const GatewayOptions& options() const { return m_options; }
  const SpStats& stats() const { return m_stats; }

  struct Counters {
    std::atomic<uint64_t> logins{0};
    std::atomic<uint64_t> refusals{0};
    std::atomic<uint64_t> logouts{0};
    std::atomic<uint64_t> submits{0};
    std::atomic<uint64_t> delivers{0};
    std::atomic<uint64_t> failures{0};
  };
  Counters counters;
  std::string counters_line() const;

 protected:
  void on_packet(const cmpp_spentry& sender, const cmpp_sptosmg& record) override;
  uint32_t CheckConnect(const cmpp_connect& connect, const char* peer_address) override;
  void on_login_refused(const std::string& sp_id, const std::string& address,
                        uint32_t status) override;
  bool accept_packet(const cmpp_spentry& sender, const cmpp_sptosmg& record) override;
  void on_link_closed(const cmpp_spentry& sender) override;
  bool answer_submit(const cmpp_spentry& sender, const cmpp_submit& submit,
                     uint32_t& result) override;
  void answer_query(const cmpp_spentry& sender, const cmpp_query& query,
                    cmpp_query_resp& answer) override;
  uint32_t answer_cancel(const cmpp_spentry& sender, const cmpp_cancel& cancel) override;

 private:
  class MoPort;
  static bool login_callback(char* sp_id, char* authenticator, unsigned int timestamp,
                             char* address, char* authenticator_ismg, char* service_code);
  static void log_callback(const char* format, ...);
  bool judge(const std::string& sp_id, const std::string& digest, unsigned int timestamp,
             const std::string& address, char* ismg_out, char* service_code);
  int deliver(const std::string& service_code, const char* service_id, const std::string& src,
              uint8_t tp_udhi, uint8_t msg_fmt, uint8_t registered, const std::string& content);
  // `drawn`: the DELIVER's own Msg_Id when drawn already; 0 draws one
  // (waiting for the next second when this one's are spent).
  int deliver_back(const cmpp_spentry& sender, const char* service_id, const std::string& src,
                   uint8_t tp_udhi, uint8_t msg_fmt, uint8_t registered, const std::string& content,
                   uint64_t msg_id = 0);
  // Sets the tuning members of `server` (this one or the MO port's).
  template <typename Server>
  static void tune(Server& server, const GatewayOptions& options);
  void event(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void refuse(const std::string& sp_id, const std::string& address, const char* why);
  void flush_loop();
  void stop_flusher();
  // The Msg_Id of the destination `index` of a submit answered with `first`.
  uint64_t destination_msg_id(uint64_t first, uint32_t index) const;

  // What a pending message still needs when it falls due.
  struct Pending {
    cmpp_spentry sender;
    std::vector<std::string> numbers;
    std::vector<std::string> stats;  // one per report to send; empty: none asked for
    std::string service_id;
    std::string submit_time;  // YYMMDDHHMM
    // The first of the reports' own Msg_Ids when drawn with the submit's
    // answer (one per report, sequences following one another); 0: each
    // drawn as its report goes out.
    uint64_t report_ids = 0;
  };
  void submitted(const cmpp_spentry& sender, const cmpp_submit& submit,
                 const GatewayBehaviour::Decision& decision);
  // Sends the reports of `message` (taken out of m_stats) and settles it.
  void settle(const SpStats::Message& message, const Pending& pending);
  // The same for a message whose Pending is still in m_pending (taken out
  // here); nothing when it is not.
  void settle(const SpStats::Message& message);
  void log_submit(const std::string& sp_id, const std::string& numbers, uint64_t msg_id, int fmt,
                  const std::string& text, int parts);
  void schedule_loop();
  void stats_loop();
  // A DELIVER written and not yet answered, as far as sending it again needs.
  struct Unanswered {
    std::string sp_id;
    std::string dest_id;  // the service code it went to
    std::string service_id;
    std::string src;
    uint8_t tp_udhi = 0, msg_fmt = 0, registered = 0;
    std::string content;
    std::chrono::steady_clock::time_point due;
    int resends = 0;
    // Its entry in m_unanswered_due (under m_unanswered_lock).
    std::multimap<std::chrono::steady_clock::time_point, uint64_t>::iterator due_at;
  };
  // Kept before the DELIVER goes out (its answer may come at once); forget
  // it again when it could not be written.
  void await_answer(uint64_t msg_id, Unanswered u);
  void forget_unanswered(uint64_t msg_id);
  void answered(const cmpp_sptosmg& record);
  void resend_unanswered(std::chrono::steady_clock::time_point now);
  void stop_threads();
  std::string sp_of_service(const std::string& service_code) const;

  GatewayOptions m_options;
  FILE* m_out;
  std::unique_ptr<MoPort> m_mo;  // the MO port's server, when there is one
  // Event lines are buffered in m_out and flushed at least once a second
  // by m_flusher, and at stop.
  std::mutex m_flush_lock;
  std::condition_variable m_flush_wake;
  bool m_flush_stop = false;  // under m_flush_lock
  std::thread m_flusher;

  GatewayBehaviour m_behaviour;
  std::atomic<bool> m_report;        // --report, or a report delay or states in force
  mutable std::mutex m_events_lock;  // m_events, m_event_count
  std::deque<EventLine> m_events;
  uint64_t m_event_count = 0;
  SpStats m_stats;
  Reassembler m_joiner;                   // the parts of long submits
  std::mutex m_pending_lock;              // m_pending
  std::map<uint64_t, Pending> m_pending;  // by wire Msg_Id, while in m_stats's registry
  std::atomic<uint8_t> m_mo_reference{0};
  std::mutex m_unanswered_lock;
  std::map<uint64_t, Unanswered> m_unanswered;  // by the Msg_Id as written
  // By when each is sent again, soonest first: a resend round takes only
  // what is due.
  std::multimap<std::chrono::steady_clock::time_point, uint64_t> m_unanswered_due;
  // Per SP: the Msg_Ids in the order written (some answered meanwhile,
  // dropped as they reach the front) and how many still wait.
  struct SpUnanswered {
    std::deque<uint64_t> order;
    size_t waiting = 0;
  };
  std::map<std::string, SpUnanswered> m_unanswered_order;
  void erase_unanswered(std::map<uint64_t, Unanswered>::iterator it);  // under the lock
  // The scheduler of pending messages and the stats line's thread.
  std::mutex m_thread_lock;
  std::condition_variable m_thread_wake;
  bool m_threads_stop = false;  // under m_thread_lock
  std::thread m_scheduler;
  std::thread m_stats_thread;
};

// `text` with every control character (and the backslash) escaped, so that
// what a peer sent cannot start a line of its own in the event log, and
// every byte that is no part of well-formed UTF-8 (raw fields of a peer's
// packet) written as \xHH, so the log stays text.
std::string escape_control(const std::string& text);

}  // namespace kestrix::simulator
