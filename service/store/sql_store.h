// SqlStore: the Store written once in SQL for both backends. A backend
// supplies its connections (SqlConnection) and its dialect; this class does
// the rest.
//
// Writes go through a writer thread with its own connection (group
// commit): the thread takes every write request queued at that moment, runs
// them in one transaction, each inside its own savepoint so that a failing
// request is rolled back alone, commits once, and then wakes each caller with
// its own result. An operation thus returns only after the commit that holds
// its change. A backend whose database takes concurrent writers may have
// several writer threads, each with its connection, taking turns at the
// queue: one runs its statements while another waits for its commit. Reads
// run on a pool of further connections, each in a read snapshot of its own.
//
// A lost connection makes the operations on it report `unavailable`; the
// next operation tries to connect again.
//
// Files: sql_store.cpp (the writer and the reads), sql_messages.cpp
// (messages, claims, outcomes), sql_reports.cpp (report matching),
// sql_events.cpp (events and MO), sql_prune.cpp (retention: every DELETE of
// old rows), sql_rows.h (row mapping).
//
// Threads: every public member is thread-safe. The destructor stops the
// writer after the requests already queued.
#pragma once

#include <condition_variable>
#include <deque>
#include <vector>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "service/store/migrations.h"
#include "service/store/sql_connection.h"
#include "service/store/sql_dialect.h"
#include "service/store/store.h"

namespace kestrix::service::detail {

using ConnectionFactory = std::function<std::unique_ptr<SqlConnection>(std::string& error)>;

class SqlStore : public Store {
 public:
  // Opens the `writers` writer connections and applies the migrations;
  // null with `error` on failure. More than one writer only where the
  // database takes concurrent write transactions.
  static std::unique_ptr<SqlStore> open(const SqlDialect& dialect, ConnectionFactory factory,
                                        std::string& error, int writers = 1);
  ~SqlStore() override;

  StoreStatus insert_messages(const std::vector<NewMessage>& messages, bool batch,
                              std::vector<int64_t>& ids, std::vector<bool>& existing,
                              int64_t& batch_id) override;
  void insert_messages_async(std::vector<NewMessage> messages, bool batch,
                             InsertDone done) override;
  StoreStatus get_message(int64_t id, std::optional<StoredMessage>& out) override;
  StoreStatus list_messages(const std::vector<std::string>& accounts, const MessageFilter& filter,
                            std::vector<StoredMessage>& out, int64_t& next) override;
  StoreStatus claim_for_writing(const std::string& account, const std::string& node, int limit,
                                int64_t lease_until_ms, int64_t now_ms,
                                std::vector<StoredMessage>& out, int64_t claim) override;
  StoreStatus claimed_by(const std::string& node, int64_t claim,
                         std::vector<StoredMessage>& out) override;
  StoreStatus renew_leases(const std::string& node, int64_t lease_until_ms) override;
  StoreStatus release_leases(const std::string& node, int64_t now_ms, int64_t& resent) override;
  StoreStatus part_outcome(const PartOutcomeUpdate& update, int64_t now_ms,
                           std::optional<MessageState>& settled) override;
  StoreStatus part_outcomes(const std::vector<PartOutcomeUpdate>& updates, int64_t now_ms,
                            std::vector<OutcomeApplied>& applied) override;
  StoreStatus withdraw_message(int64_t id, const std::vector<std::string>& accounts,
                               bool& withdrawn, bool& final) override;
  StoreStatus cancel_answered(int64_t message_id, uint8_t pk_number, uint32_t success_id,
                              int64_t now_ms) override;
  StoreStatus add_report(const IncomingReport& report, int64_t now_ms, ReportMatch& match) override;
  StoreStatus add_reports(const std::vector<IncomingReport>& reports, int64_t now_ms,
                          std::vector<ReportMatch>& matches) override;
  StoreStatus unmatched_reports(int64_t& count) override;
  StoreStatus reports_awaited(int64_t now_ms, int64_t& count) override;
  StoreStatus add_mo(const IncomingMo& mo, int64_t now_ms, int64_t& id) override;
  StoreStatus list_mo(const std::vector<std::string>& accounts, int64_t after, int limit,
                      std::vector<StoredMo>& out, int64_t& next) override;
  StoreStatus list_events(const std::vector<std::string>& accounts, int64_t after, int limit,
                          std::vector<StoredEvent>& out) override;
  StoreStatus claim_events(int64_t now_ms, int64_t lease_until_ms, int limit,
                           std::vector<StoredEvent>& out) override;
  StoreStatus event_delivered(int64_t id) override;
  StoreStatus settle_events(const std::vector<EventOutcome>& outcomes, int& given_up) override;
  StoreStatus event_failed(int64_t id, int64_t next_attempt_ms, const std::string& error) override;
  StoreStatus event_given_up(int64_t id, const std::string& error) override;
  StoreStatus event_backlog(int64_t& count) override;
  StoreStatus backlog_by_account(std::vector<AccountBacklog>& out) override;
  void set_event_backlog_counted(bool counted) override;
  // How long backlog_by_account's figures are shared (one second; tests
  // shorten it).
  void set_backlog_cache_ms(int64_t ms);
  StoreStatus queue_depth(std::vector<QueueDepth>& out) override;
  StoreStatus prune(const PruneAges& ages, int64_t now_ms, int limit, int64_t budget_ms,
                    Pruned& pruned) override;
  int schema_version() override;

  // Transactions committed by the writer so far.
  int64_t commits() const;

 private:
  using Work = std::function<StoreStatus(SqlConnection&)>;
  struct Request;
  using Read = std::function<StoreStatus(SqlConnection&)>;

  SqlStore(const SqlDialect& dialect, ConnectionFactory factory,
           std::vector<std::unique_ptr<SqlConnection>> writers);

  StoreStatus write(Work work);
  // An insert of `plain` messages (no keys, no batch) that may share its
  // statements with other such requests; `work` stores it alone.
  StoreStatus write(Work work, const std::vector<NewMessage>* plain,
                    std::function<void(std::vector<int64_t>)> plain_done);
  // The same without waiting: `done` gets the request's status after its
  // commit, on the writer thread.
  void write_async(Work work, const std::vector<NewMessage>* plain,
                   std::function<void(std::vector<int64_t>)> plain_done,
                   std::function<void(const StoreStatus&)> done);
  StoreStatus read(const Read& work);
  void writer_loop(SqlConnection& writer);
  void run_group(SqlConnection& writer, std::vector<Request*>& group);
  // One try of the group's transaction; true when it was rolled back for a
  // failure worth trying again (and `may_retry`), the requests not told.
  bool run_group_once(SqlConnection& writer, std::vector<Request*>& group, bool may_retry);

  // Several messages without idempotency keys, in multi-row statements.
  StoreStatus insert_many(SqlConnection& c, const std::vector<const NewMessage*>& messages,
                          int64_t batch_id, int64_t now, std::vector<int64_t>& ids);
  // Inside a write: runs the dialect's feed lock once per transaction.
  StoreStatus lock_feed(SqlConnection& c);
  // Inside a write: `work` runs under the feed lock, after the rest of the
  // requests of the transaction (or, with savepoints, of the request).
  // The feed lock is taken as late as that: once a transaction holds it,
  // it adds only the rows that need it (the events, the reports kept
  // unmatched and those that match them) and commits, so nodes' writes
  // take turns for that part alone.
  void under_feed_lock(Work work);
  // Takes the feed lock if work or events are pending, runs the work, then
  // adds the events in the order they were given.
  StoreStatus run_under_feed(SqlConnection& c);
  StoreStatus settle(SqlConnection& c, int64_t message_id, MessageState state,
                     const std::string& reason, int64_t now_ms);
  // Final states with their outcome events, in the order given.
  struct Settlement {
    int64_t message_id = 0;
    MessageState state = MessageState::accepted;
    std::string reason;
    std::string account;  // "" where the caller has not read it
  };
  StoreStatus settle_many(SqlConnection& c, const std::vector<Settlement>& settled, int64_t now_ms);
  struct NewEvent {
    EventType type = EventType::outcome;
    int64_t message_id = 0;
    std::string account;
    std::string payload;
  };
  // Event rows in the order given (their ids increase in that order), added
  // under the feed lock at the end of the transaction (or request).
  StoreStatus add_events(SqlConnection& c, std::vector<NewEvent> events, int64_t now_ms);
  StoreStatus insert_events(SqlConnection& c, const std::vector<NewEvent>& events, int64_t now_ms);
  // The claim of claim_for_writing, inside a write.
  StoreStatus claim(SqlConnection& c, const std::string& account, const std::string& node,
                    int64_t claim_number, int limit, int64_t lease_until_ms, int64_t now_ms,
                    std::vector<StoredMessage>& out);
  // The updates of part_outcome(s), inside a write.
  StoreStatus apply_outcomes(SqlConnection& c, const std::vector<PartOutcomeUpdate>& updates,
                             int64_t now_ms, std::vector<OutcomeApplied>& applied);
  // The reports of add_report(s), inside a write: the matched stored (their
  // events added to `events`), the others kept as unmatched.
  StoreStatus store_reports(SqlConnection& c, const std::vector<IncomingReport>& reports,
                            int64_t now_ms, std::vector<ReportMatch>& matches,
                            std::vector<NewEvent>& events);
  // The part and destination each report belongs to (match.matched false:
  // none), several reports a statement.
  struct MatchFound {
    ReportMatch match;
    std::string destination;
    std::string client_ref;
    bool single = false;  // the part has one destination: its row keeps the report
  };
  StoreStatus find_matches(SqlConnection& c, const std::vector<IncomingReport>& reports,
                           std::vector<MatchFound>& found);
  // Stores the matched of `found`; one whose destination has a report
  // already becomes a duplicate.
  StoreStatus store_matched(SqlConnection& c, const std::vector<IncomingReport>& reports,
                            std::vector<MatchFound>& found, int64_t now_ms,
                            std::vector<NewEvent>& events);
  // Matches the unmatched reports that belong to a part's Msg_Id range
  // (reports that arrived before the part's answer was stored).
  // `parts`: each part's Msg_Id and number of destinations.
  StoreStatus match_waiting_reports(SqlConnection& c, const std::string& account,
                                    const std::vector<std::pair<uint64_t, size_t>>& parts,
                                    int64_t now_ms);
  // One message with its parts and, with `with_reports`, its reports.
  StoreStatus load_message(SqlConnection& c, int64_t id, std::optional<StoredMessage>& out,
                           bool with_reports = true);
  // The due events' query; `lock` passes over rows another node has locked.
  std::string due_events_sql(bool lock) const;
  // Flags the first undelivered event of each of the messages `head`.
  StoreStatus promote_heads(SqlConnection& c, std::vector<int64_t> message_ids);
  // The same, under the feed lock at the end of the write.
  void promote_after(std::vector<int64_t> message_ids);
  // The pending events of `account` change by `delta` in this transaction.
  static void count_backlog(const std::string& account, int64_t delta);
  // Writes the transaction's backlog changes, one row per account, under
  // the feed lock; run last, just before the commit.
  StoreStatus write_backlog(SqlConnection& c);

  const SqlDialect& m_dialect;
  ConnectionFactory m_factory;
  std::vector<std::unique_ptr<SqlConnection>> m_writers;
  // Each writer thread's own, for the transaction it runs: the feed lock
  // held, the work and events pending for it (with the time of each list
  // of events), and how the pending events of each account changed.
  struct Feed {
    bool locked = false;
    std::vector<Work> under;
    std::vector<std::pair<int64_t, std::vector<NewEvent>>> events;
    std::map<std::string, int64_t> backlog;
  };
  static Feed& feed();

  mutable std::mutex m_mutex;
  std::condition_variable m_wake;  // the writers: requests queued, or stop
  std::deque<std::shared_ptr<Request>> m_queue;
  bool m_stopping = false;
  int64_t m_commits = 0;
  int64_t m_writer_losses = 0;  // connections the writers found lost

  std::mutex m_readers_mutex;
  std::vector<std::unique_ptr<SqlConnection>> m_readers;

  // backlog_by_account's figures and when they were counted (steady ms).
  std::mutex m_backlog_mutex;
  std::vector<AccountBacklog> m_backlog;
  int64_t m_backlog_at_ms = 0;
  bool m_backlog_known = false;
  int64_t m_backlog_cache_ms = 1000;
  bool m_event_backlog_counted = true;

  std::vector<std::thread> m_writer_threads;
};

// The due events' query ($1 the time, $2 how many); `lock` passes over rows
// another node has locked.
std::string due_events_query(const SqlDialect& dialect, bool lock);
// Retention's query of the messages ended before $1, oldest first, $2 of them.
std::string ended_messages_query(const SqlDialect& dialect);
// The queries behind the figures read once a second (/v1/stats, the page,
// /metrics, the deliverer's backlog gauge), in the order they run, with
// the parameters they take ($1 a time in ms where there is one).
std::vector<std::string> figure_queries(const SqlDialect& dialect);

}  // namespace kestrix::service::detail
