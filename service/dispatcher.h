// Dispatcher: the CMPP side of the service. For each configured account it
// holds `links` CCmppClients with a CCmppSender each, and feeds them from the
// store: it claims queued messages in queue order under a lease, records
// each part as being written, hands the parts to the least loaded link that
// is logged in, and writes each part's answer (state, Msg_Id, Result,
// tries) to the store as it comes, the rest of a message (its last answer,
// its failed parts) with its outcome: a part of a long message accepted
// before a crash is not written again after it. Status reports go to the
// store to be matched by Msg_Id whichever link brought them; MO messages
// are joined (Reassembler) and stored.
//
// Links open only for the slots this node holds (SlotHolder): a slot another
// node holds stays closed here, and a slot this node loses has its link
// stopped at once. Messages are claimed per link, under a lease named after
// the node, the account and the slot, so that what a stopped link held goes
// back to the queue (its parts that were `sending` counted as written again)
// while the node's other links keep theirs. Each link sends at the account's
// rate divided by `links`, so a node's share of the rate follows the slots
// it holds.
//
// At start it gives back what this node still held (a crash or a kill left
// those messages `sending`) and counts the parts written again. While it
// runs it renews its leases and returns other nodes' expired ones to the
// queue.
//
// Threads: start and stop from the owner's thread; wake, cancel, ready,
// links_snapshot, submits, answers and results from any thread (HTTP workers). One feeder thread
// per link, which also logs its link in and stops it (so that a gateway slow to answer holds up
// no other link), one housekeeping thread (leases, link states, queue depths), one writer thread
// (outcomes, reports, MO messages to the store); outcomes and reports arrive on the senders'
// threads, MO messages on the clients' pool workers. The store and the metrics are not owned and
// outlive the dispatcher.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/config.h"
#include "service/console/service_stats.h"
#include "service/metrics.h"
#include "service/slot_holder.h"
#include "service/store/store.h"
#include "service/write_behind.h"

struct SendOutcome;
struct SenderPartEvent;
struct SenderReport;
struct JoinedMessage;
struct cmpp_smgtosp;

namespace kestrix::service {

// What the service writes to standard error (one line each, no newline).
using LineFunc = std::function<void(const std::string& line)>;

class Dispatcher {
 public:
  Dispatcher(const ServiceConfig& config, Store& store, Metrics& metrics, LineFunc log);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Releases this node's leases, starts the links and the feeders. False
  // with `error` when the store could not be read.
  bool start(std::string& error);
  // Stops feeding, stops the senders (what is unanswered stays `sending`
  // in the store, to be given back at the next start) and the links.
  void stop();

  // New messages were stored for `account`.
  void wake(const std::string& account);
  // Sends CMPP_CANCEL for each part of `message` that has a Msg_Id and no
  // final report; the number sent.
  int cancel(const StoredMessage& message);
  // True when every account has at least one link logged in.
  bool ready() const;
  // The accounts none of whose links is logged in: their messages wait as
  // queued (the service never gives a message up for want of a link).
  std::vector<std::string> accounts_without_link() const;

  // What the live page shows of one link slot, as the housekeeper last saw it.
  struct LinkSnapshot {
    std::string account;
    int slot = 0;
    std::string state;  // "logged_in", "reconnecting" or "down"
    std::chrono::system_clock::time_point since;
    int window_in_use = 0;
    int window = 0;
    std::string last_error;
    std::string version;  // "3.0" or "2.0" while logged in, else empty
    std::chrono::system_clock::time_point last_error_at{};
  };
  std::vector<LinkSnapshot> links_snapshot() const;
  // Status reports received since the start, by Stat (DELIVRD, UNDELIV, ...).
  std::vector<std::pair<std::string, uint64_t>> report_states() const;
  // The Version byte Start takes for an account's `version` setting.
  static unsigned char login_version(const std::string& version);
  // Parts handed to a link, and parts whose SUBMIT_RESP (or failure) came back.
  const RateWindow& submits() const { return m_submits; }
  const RateWindow& answers() const { return m_answers; }
  // Parts answered since the start, by SUBMIT_RESP Result, lowest first.
  std::vector<std::pair<uint32_t, uint64_t>> results() const;

 private:
  struct Account;
  struct Link;
  struct LinkOpen;

  // The steps of start.
  bool give_back_own_leases(std::string& error);
  std::unique_ptr<Account> make_account(const AccountConfig& config);
  std::unique_ptr<Link> make_link(Account& account, int slot);
  bool start_slots(std::string& error);
  // A sender's outcome of a message, and its answer of one part.
  void on_outcome(Account& account, Link& link, const ::SendOutcome& outcome);
  void on_part(Account& account, Link& link, const ::SenderPartEvent& event);
  void on_cancel_resp(Link& link, const ::cmpp_smgtosp& record);

  void feed(Account& account, Link& link);
  // Logs the link in, or stops it, as the slots this node holds say.
  void tend_link(Account& account, Link& link);
  // Starts the link of a slot just held, or stops the one of a slot lost.
  void open_link(Account& account, Link& link);
  void close_link(Account& account, Link& link);
  void hand_over(Account& account, Link& link, const StoredMessage& message, int64_t claim);
  std::string lease_holder(const Account& account, const Link& link) const;
  void housekeeping();
  void hook_link(const AccountConfig& config, Link& link);
  // Store writes leave the senders' and clients' threads through one
  // write-behind queue (service/write_behind.h): a report is stored after the
  // outcome queued before it, and its DELIVER is answered once it is stored.
  struct QueuedOutcome;
  struct QueuedReport;
  // `part`: one part's deciding answer, queued before its message's outcome.
  void post_outcome(Account& account, Link& link, const LinkOpen& open,
                    const ::SendOutcome& outcome, bool part = false);
  void post_report(Account& account, Link& link, const ::SenderReport& report);
  // The writer thread's two batch writers.
  void write_outcomes(std::vector<QueuedOutcome>& queued);
  void write_reports(std::vector<QueuedReport>& queued);
  // Answers each DELIVER on the link of the account that read it.
  static void answer_delivers(Account& account, const std::vector<::cmpp_smgtosp>& records);
  void on_mo(Account& account, const ::JoinedMessage& joined);
  // Runs a store write until it is stored, the store refuses its data
  // (not_found, conflict), or the dispatcher stops; while the store fails
  // (away, full, locked) it tries again every 100 ms, at most `patience`
  // times (0: until the dispatcher stops). What it returns is the last
  // try's status.
  StoreStatus store_retry(const std::function<StoreStatus()>& write, const char* what,
                          int patience = 0);

  const ServiceConfig& m_config;
  Store& m_store;
  Metrics& m_metrics;
  LineFunc m_log;
  WriteBehind<QueuedOutcome, QueuedReport> m_writes;
  std::vector<std::unique_ptr<Account>> m_accounts;
  std::atomic<bool> m_stop{false};
  std::atomic<int64_t> m_claims{0};  // the last claim number used
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::thread m_housekeeper;
  std::unique_ptr<SlotHolder> m_slots;
  RateWindow m_submits;
  RateWindow m_answers;
  mutable std::mutex m_results_lock;
  std::map<uint32_t, uint64_t> m_results;
  std::map<std::string, uint64_t> m_report_states;  // under m_results_lock
};

}  // namespace kestrix::service
