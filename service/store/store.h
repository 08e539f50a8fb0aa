// Store: everything `kestrix serve` must not lose — the messages the API
// accepted and their parts, the outcomes, status reports and MO messages,
// and the events that tell the application about them.
//
// One interface, two backends behind it: SQLite (one node, the embedded
// default) and PostgreSQL (several nodes sharing one database). open_store
// picks one by the configuration's `store` text. Both apply the same schema
// migrations at open and keep the schema's version in the database.
//
// Every operation that changes something runs in one transaction and returns
// only once that transaction has committed durably; an operation that
// reports what it changed (an outcome, a report, an MO message) writes the
// matching event row in the same transaction. Concurrent callers may share
// a commit (group commit), so the cost of an fsync is spread over them.
//
// Values: Msg_Ids are the identifier's value with the wire bytes read most
// significant byte first (the order in which its text, 16 hex digits, is
// written). Times are milliseconds since the Unix epoch. Texts are UTF-8;
// part contents are the bytes of Msg_Content, user-data header included.
//
// Failures: operations return a StoreStatus; `ok` false with `error` set
// means nothing was changed (the transaction was rolled back). A store that
// has lost its database reports `unavailable` until it reconnects, so the
// API can answer 503 rather than accept what it cannot keep.
//
// Threads: a Store is used from many threads at once (HTTP workers, the
// dispatcher, the deliverer); every member is thread-safe. The caller owns
// the Store; it is destroyed after every thread using it has stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrix::service {

// `cancelled`: accepted, then withdrawn at the gateway by a CMPP_CANCEL it confirmed.
enum class MessageState { queued, sending, accepted, refused, failed, cancelled };
enum class PartState { queued, sending, accepted, refused, failed };

// "queued", "sending", ... as the API and the metrics name them.
const char* state_name(MessageState state);
const char* state_name(PartState state);
bool parse_state(const std::string& text, MessageState& state);

struct StoreStatus {
  bool ok = true;
  bool unavailable = false;  // the database is away; try again later
  bool full = false;         // the disk is full: nothing more can be written until room is made
  bool conflict = false;     // e.g. an Idempotency-Key reused with another body
  bool not_found = false;    // the message (or part, event) named does not exist
  std::string error;
  explicit operator bool() const { return ok; }
};

// One part of a message to store, already split and encoded.
struct NewPart {
  uint8_t pk_number = 1;
  uint8_t tp_udhi = 0;
  std::string content;
};

// A message the API accepted, ready to be stored.
struct NewMessage {
  std::string account;
  std::vector<std::string> destinations;  // 1..100
  std::string text;                       // as the application sent it
  uint8_t msg_fmt = 0;                    // 0, 8 or 15
  bool report = true;
  std::string src_id;
  std::string service_id;
  std::string client_ref;
  std::vector<NewPart> parts;
  // With a key: a second insert with the same (account, key) returns the
  // stored message; `request_hash` tells an identical body from another one.
  std::string idempotency_key;
  std::string request_hash;
  // A batch's messages share the request's key and differ in this, their
  // index in the batch; -1 for a message sent alone.
  int key_index = -1;
};

struct StoredPart {
  int64_t message_id = 0;
  uint8_t pk_number = 1;
  uint8_t tp_udhi = 0;
  std::string content;
  PartState state = PartState::queued;
  uint64_t msg_id = 0;       // from the SUBMIT_RESP, 0 before
  uint32_t result = 0;       // the SUBMIT_RESP's Result
  int tries = 0;             // writes to a link, restarts included
  int64_t submitted_ms = 0;  // last write
  int64_t answered_ms = 0;   // SUBMIT_RESP
  std::string reason;        // why it failed
};

// One destination's status report for one part.
struct StoredReport {
  int64_t message_id = 0;
  uint8_t pk_number = 1;
  int dest_index = 0;  // index in the message's destinations
  std::string destination;
  uint64_t msg_id = 0;      // the report's Msg_Id
  std::string stat;         // "DELIVRD", ...
  std::string submit_time;  // YYMMDDHHMM as reported
  std::string done_time;
  int64_t received_ms = 0;
};

struct StoredMessage {
  int64_t id = 0;
  std::string account;
  int64_t batch = 0;  // 0: none
  std::vector<std::string> destinations;
  std::string text;
  uint8_t msg_fmt = 0;
  bool report = true;
  std::string src_id;
  std::string service_id;
  std::string client_ref;
  MessageState state = MessageState::queued;
  std::string reason;  // why it was refused or failed
  int64_t created_ms = 0;
  int64_t updated_ms = 0;
  int64_t cancelled_ms = 0;           // when the gateway confirmed a cancel (0: never)
  std::string cancel_refused;         // why the gateway refused the last cancel ("": it did not)
  std::vector<StoredPart> parts;      // by pk_number
  std::vector<StoredReport> reports;  // by part, then destination
};

// What a sender reports for one part: its SUBMIT_RESP or its failure.
struct PartOutcomeUpdate {
  int64_t message_id = 0;
  uint8_t pk_number = 1;
  PartState state = PartState::accepted;  // accepted, refused or failed
  uint64_t msg_id = 0;
  uint32_t result = 0;
  int tries = 0;  // writes made by this run of the sender (0: keep the count the claim made)
  std::string reason;
  // The lease the part was written under (claim_for_writing's `node`). When
  // set, the update applies only while the message is still held under that
  // lease: one that ran out and went to another sender leaves it stale.
  std::string lease_node;
  // ... and, when not 0, under that claim (claim_for_writing's `claim`): the
  // answer of an earlier send of a message the same lease claimed again is
  // stale too.
  int64_t lease_claim = 0;
};

// What part_outcomes did with one update.
struct OutcomeApplied {
  std::optional<MessageState> settled;  // the final state it gave the message
  bool stale = false;  // the message is no longer held under the update's lease: nothing changed
};

// A status report as it arrived on some link.
struct IncomingReport {
  std::string account;
  uint64_t msg_id = 0;
  std::string destination;  // Dest_terminal_Id of the report
  std::string stat;
  std::string submit_time;
  std::string done_time;
};

// What became of a report: matched to a message's part and destination, or
// kept as unmatched.
struct ReportMatch {
  bool matched = false;
  int64_t message_id = 0;
  uint8_t pk_number = 0;
  int dest_index = 0;
  int64_t answered_ms = 0;  // when the part's SUBMIT_RESP was stored (matched)
  bool duplicate = false;   // that destination already had a final report, or (unmatched) the same
                            // report was kept already
};

// An MO message, long ones already joined.
struct IncomingMo {
  std::string account;
  std::string src_terminal_id;  // the handset
  std::string dest_id;          // the SP's number it was sent to
  std::string service_id;
  uint8_t msg_fmt = 0;
  std::string text;  // UTF-8
  int parts = 1;
  // The gateway's Msg_Id of the DELIVER (of the first part for a joined one):
  // what tells a DELIVER sent again, because its answer never reached the
  // gateway, from a new message. 0: none known, never taken for a repeat.
  uint64_t msg_id = 0;
};

struct StoredMo {
  int64_t id = 0;
  IncomingMo mo;
  int64_t received_ms = 0;
};

enum class EventType { outcome, report, mo, cancel };
const char* event_type_name(EventType type);

// What one post did to an event, for settle_events.
struct EventOutcome {
  enum class Kind { delivered, failed, given_up };
  int64_t id = 0;
  Kind kind = Kind::delivered;
  int64_t next_attempt_ms = 0;  // failed: when it is due again
  std::string error;            // failed, given_up
};

struct StoredEvent {
  int64_t id = 0;  // increasing; the polling cursor
  EventType type = EventType::outcome;
  int64_t message_id = 0;  // 0 for MO
  std::string payload;     // JSON, as posted to the webhook
  int64_t created_ms = 0;
  bool delivered = false;  // a 2xx answer came
  bool given_up = false;   // the retries ran out: never posted again, still listed for polling
  int attempts = 0;
  int64_t next_attempt_ms = 0;
  std::string last_error;
};

struct MessageFilter {
  std::optional<MessageState> state;
  int64_t batch = 0;  // 0: any
  int64_t after = 0;  // cursor: ids above it
  int limit = 100;
  bool newest_first = false;  // the highest ids first, one page only (`next` stays 0)
};

// How long after a part's acceptance its status reports are waited for
// (the SP side's default of CMPP: 48 hours).
constexpr int64_t kReportsAwaitedForMs = 48LL * 3600 * 1000;

// What insert_messages hands back, for its form that does not wait.
struct InsertResult {
  StoreStatus status;
  std::vector<int64_t> ids;
  std::vector<bool> existing;
  int64_t batch_id = 0;
};
using InsertDone = std::function<void(InsertResult)>;

struct QueueDepth {
  std::string account;
  MessageState state = MessageState::queued;
  int64_t count = 0;
};

// Retention: how old each kind of row may grow before prune deletes it, in
// milliseconds (0: kept for good).
struct PruneAges {
  int64_t final_ms = 0;      // a message in a final state, from its last change (updated_ms)
  int64_t inbound_ms = 0;    // an MO message, from its arrival
  int64_t unmatched_ms = 0;  // an unmatched report, from its arrival
};

// What one prune deleted.
struct Pruned {
  int64_t messages = 0;   // with their parts, reports and events
  int64_t mo = 0;         // with their events
  int64_t unmatched = 0;  // unmatched reports
  bool more = false;      // it stopped at its bounds with rows still due
};

class Store {
 public:
  virtual ~Store() = default;

  // Stores messages (one, or a batch) in one transaction: all or none. With
  // `batch` true they share a new batch number (returned in `batch_id`).
  // `ids` receives the message ids in order. A message whose idempotency
  // key is already stored is not stored again: its id is returned and
  // `existing` says so for that index (with `conflict` when its hash
  // differs; nothing of the call is stored then). A batch whose every
  // message was stored already takes no new number: `batch_id` is then the
  // first message's batch.
  virtual StoreStatus insert_messages(const std::vector<NewMessage>& messages, bool batch,
                                      std::vector<int64_t>& ids, std::vector<bool>& existing,
                                      int64_t& batch_id) = 0;
  // insert_messages without waiting for the commit: `done` gets what it
  // would return, once, after the transaction has committed durably (or
  // failed), so that many callers share a commit while none holds a thread.
  // `done` runs on the store's writer thread (or on the caller's when the
  // call is refused at once): it must be quick and must not wait for the
  // store. This form waits where the backend has no writer of its own.
  virtual void insert_messages_async(std::vector<NewMessage> messages, bool batch, InsertDone done);

  virtual StoreStatus get_message(int64_t id, std::optional<StoredMessage>& out) = 0;
  // Messages of the given accounts (empty: all) matching `filter`, by id;
  // `next` is the cursor of the following page (0: none).
  virtual StoreStatus list_messages(const std::vector<std::string>& accounts,
                                    const MessageFilter& filter, std::vector<StoredMessage>& out,
                                    int64_t& next) = 0;

  // The sender side. Claims up to `limit` queued messages of `account` in
  // queue order for `node` until `lease_until_ms`: they become `sending`,
  // with their parts, and in the same transaction each claimed part not yet
  // accepted is recorded as about to be written to a link (state sending,
  // tries + 1), so that the claim's commit is the one write needed before
  // the parts go to a link. Parts already accepted are left as they are.
  // `claim` names this claim among those of `node` (a number the caller
  // never used before for `node`; 0: none): outcomes that name another
  // claim are stale, and claimed_by finds what it claimed.
  virtual StoreStatus claim_for_writing(const std::string& account, const std::string& node,
                                        int limit, int64_t lease_until_ms, int64_t now_ms,
                                        std::vector<StoredMessage>& out, int64_t claim = 0) = 0;
  // The messages still `sending` under `node` and `claim`, with their parts:
  // what a claim whose commit went unanswered (the connection lost at its
  // COMMIT) did claim. It waits for a transaction still holding them.
  virtual StoreStatus claimed_by(const std::string& node, int64_t claim,
                                 std::vector<StoredMessage>& out) = 0;
  // Extends the lease of every message `node` holds.
  virtual StoreStatus renew_leases(const std::string& node, int64_t lease_until_ms) = 0;
  // Gives back messages whose lease ran out (or, with `node` set, every
  // message that node holds: its own restart). Their parts that were
  // `sending` have been written to a link and may be written again: they
  // return to `queued`, their next write counts one more try, and `resent`
  // says how many parts.
  virtual StoreStatus release_leases(const std::string& node, int64_t now_ms, int64_t& resent) = 0;
  // Records a part's SUBMIT_RESP or failure. When it settles the message
  // (every part accepted, or one refused or failed), the message's final
  // state and its outcome event are written in the same transaction.
  virtual StoreStatus part_outcome(const PartOutcomeUpdate& update, int64_t now_ms,
                                   std::optional<MessageState>& settled) = 0;
  // part_outcome for many updates, in order, in one transaction; `applied`
  // gets one entry per update. A part or message that does not exist fails
  // the whole call (not_found), like part_outcome.
  virtual StoreStatus part_outcomes(const std::vector<PartOutcomeUpdate>& updates, int64_t now_ms,
                                    std::vector<OutcomeApplied>& applied) = 0;
  // Withdraws a message not yet written to a link (state failed, reason
  // "withdrawn", with its outcome event). `withdrawn` false when it was
  // claimed already; `final` true when it had settled. Parts accepted before
  // the message came back to the queue keep their answer. A message of none of
  // `accounts` (empty: any) is `not_found`, and left as it is.
  virtual StoreStatus withdraw_message(int64_t id, const std::vector<std::string>& accounts,
                                       bool& withdrawn, bool& final) = 0;
  // The gateway's answer to a CMPP_CANCEL of part `pk_number` of a message:
  // `success_id` 0 confirms it (the message becomes `cancelled`, with the
  // time), any other refuses it (kept on the message with why); either way
  // with a `cancel` event. A message of another final state keeps it.
  virtual StoreStatus cancel_answered(int64_t message_id, uint8_t pk_number, uint32_t success_id,
                                      int64_t now_ms) = 0;

  // Matches a report by Msg_Id — a part's own, or one of the range a group
  // submit stands for (one identifier per destination, in order) — and by
  // destination, and stores it with its event; one that matches nothing is
  // stored as unmatched.
  virtual StoreStatus add_report(const IncomingReport& report, int64_t now_ms,
                                 ReportMatch& match) = 0;
  // add_report for many reports, in order, in one transaction.
  virtual StoreStatus add_reports(const std::vector<IncomingReport>& reports, int64_t now_ms,
                                  std::vector<ReportMatch>& matches) = 0;
  virtual StoreStatus unmatched_reports(int64_t& count) = 0;
  // Reports still awaited at `now_ms`, over all accounts: for each part
  // accepted less than kReportsAwaitedForMs before (its SUBMIT_RESP stored) whose
  // message asked for reports, the destinations that have no report of that
  // part yet. Parts refused or failed, or still queued or sending, await
  // none. Cheap enough to ask once a second: it reads only the parts still
  // awaiting a report, through an index kept by the writes that change them.
  virtual StoreStatus reports_awaited(int64_t now_ms, int64_t& count) = 0;

  // Stores an MO message with its event. One whose (account, msg_id) is
  // stored already (msg_id not 0) is the same DELIVER again: `id` is the
  // stored message's and nothing is written.
  virtual StoreStatus add_mo(const IncomingMo& mo, int64_t now_ms, int64_t& id) = 0;
  virtual StoreStatus list_mo(const std::vector<std::string>& accounts, int64_t after, int limit,
                              std::vector<StoredMo>& out, int64_t& next) = 0;

  // Events of the given accounts (empty: all) above `after`, for polling.
  virtual StoreStatus list_events(const std::vector<std::string>& accounts, int64_t after,
                                  int limit, std::vector<StoredEvent>& out) = 0;
  // Undelivered events due by `now_ms`, oldest first, at most one per message
  // in flight (the earliest undelivered event of each message), so that a
  // message's events are delivered in order. An event given up is settled
  // like a delivered one: it holds back nothing. The events returned are
  // held until `lease_until_ms` (they are not due for anyone else before,
  // among several nodes), then due again unless event_delivered or
  // event_failed settled them.
  virtual StoreStatus claim_events(int64_t now_ms, int64_t lease_until_ms, int limit,
                                   std::vector<StoredEvent>& out) = 0;
  virtual StoreStatus event_delivered(int64_t id) = 0;
  virtual StoreStatus event_failed(int64_t id, int64_t next_attempt_ms,
                                   const std::string& error) = 0;
  // The last attempt failed and no more are made: the event is final, kept
  // with `error` for polling, and no longer in the backlog.
  virtual StoreStatus event_given_up(int64_t id, const std::string& error) = 0;
  // Writes many outcomes in one transaction, as event_delivered,
  // event_failed and event_given_up would one by one; an event settled
  // already (or gone) is passed over. `given_up`: how many became given up.
  virtual StoreStatus settle_events(const std::vector<EventOutcome>& outcomes, int& given_up) = 0;
  // Undelivered events of all accounts, read from counters the writes
  // that add, settle and prune events keep in the same transactions (no
  // count over the events).
  virtual StoreStatus event_backlog(int64_t& count) = 0;
  // Undelivered events (from the same counters), unmatched reports and
  // reports awaited (as reports_awaited counts them) of each account that
  // has any, read at most once a second: every caller within a second
  // shares the same figures.
  struct AccountBacklog {
    std::string account;
    int64_t events = 0;
    int64_t unmatched = 0;
    int64_t awaited = 0;
  };
  virtual StoreStatus backlog_by_account(std::vector<AccountBacklog>& out) = 0;
  // False: no webhook takes the events (they wait for polling alone), so
  // backlog_by_account counts none of them (0 events each) and reads no
  // event row. True at open.
  virtual void set_event_backlog_counted(bool counted) = 0;

  virtual StoreStatus queue_depth(std::vector<QueueDepth>& out) = 0;

  // Deletes rows past their age at `now_ms`, oldest first, in one short
  // write: messages in a final state with their parts, reports and events
  // (a message's events go with it, delivered or not); MO messages with
  // their events; unmatched reports. At most `limit` rows of each kind, and
  // it stops taking more once it has worked `budget_ms` inside the
  // transaction, so that the writer is never held long; `more` tells the
  // caller to come again. MO messages and unmatched reports go in id order,
  // up to the first one young enough to keep.
  virtual StoreStatus prune(const PruneAges& ages, int64_t now_ms, int limit, int64_t budget_ms,
                            Pruned& pruned) = 0;

  // The schema's version as stored in the database; 0 when it cannot be
  // read (the readiness probe's one small read).
  virtual int schema_version() = 0;
};

// Opens "sqlite:PATH" or "postgresql://..." and applies the migrations.
// On failure returns null and sets `error`.
std::unique_ptr<Store> open_store(const std::string& url, std::string& error);

}  // namespace kestrix::service
