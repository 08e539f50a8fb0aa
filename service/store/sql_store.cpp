#include "service/store/sql_store.h"

#include "base/internal/thread_name.h"
#include "protocol/msg_id.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <unordered_map>
#include <map>
#include <set>
#include <tuple>

namespace kestrix::service::detail {

namespace {

// Destinations are kept as one column, numbers joined by this separator.
constexpr char kDestinationSeparator = ',';
// A group submit's Msg_Id range is at most this long (one per destination).
constexpr uint32_t kMaxDestinations = 100;
// Most write requests one transaction takes.
constexpr size_t kMaxGroup = 1024;
// How long an MO's Msg_Id marks a DELIVER sent again rather than a new
// message: a gateway repeats an unanswered DELIVER within minutes, and the
// same Msg_Id comes back only a year later.
constexpr int64_t kMoRepeatMs = 7LL * 24 * 3600 * 1000;
// Idle reader connections kept.
constexpr size_t kMaxIdleReaders = 16;

// events.delivered: pending (0) events are the deliverer's; the others are final.
constexpr int kEventDelivered = 1;
constexpr int kEventGivenUp = 2;

constexpr const char* kWithdrawn = "withdrawn";
constexpr const char* kNoMessage = "no such message";
constexpr const char* kNoPart = "no such part";
constexpr const char* kKeyConflict = "the Idempotency-Key was used with another request";
constexpr const char* kEmptyMessage = "a message needs at least one destination and one part";
constexpr const char* kBadDestination = "a destination contains a separator";

constexpr const char* kMessageColumnList =
    "id, account, batch, destinations, body, msg_fmt, report, src_id, service_id, client_ref, "
    "state, reason, "
    "created_ms, updated_ms";
const std::string kMessageColumns = std::string("SELECT ") + kMessageColumnList + " FROM messages";
constexpr const char* kPartColumns =
    "SELECT message_id, pk_number, tp_udhi, content, state, msg_id, result, tries, submitted_ms, "
    "answered_ms, "
    "reason FROM parts";
constexpr const char* kEventColumns =
    "SELECT id, kind, message_id, payload, created_ms, delivered, attempts, next_attempt_ms, "
    "last_error FROM events";

StoreStatus failed(const SqlResult& result) {
  StoreStatus status;
  status.ok = false;
  // A deadlock broken by the database is worth trying again, as is a lost
  // connection (the writer runs the transaction again itself).
  status.unavailable = result.lost || result.transient;
  status.full = result.full;
  status.error = result.error;
  return status;
}

StoreStatus refused(const std::string& error) {
  StoreStatus status;
  status.ok = false;
  status.error = error;
  return status;
}

StoreStatus unavailable(const std::string& error) {
  StoreStatus status;
  status.ok = false;
  status.unavailable = true;
  status.error = error;
  return status;
}

StoreStatus not_found(const char* error) {
  StoreStatus status = refused(error);
  status.not_found = true;
  return status;
}

// A new part's count of destinations still owed a report.
int64_t reports_due(const NewMessage& m) {
  return m.report ? static_cast<int64_t>(m.destinations.size()) : 0;
}

int64_t as_column(uint64_t msg_id) {
  return static_cast<int64_t>(msg_id);
}
uint64_t from_column(int64_t value) {
  return static_cast<uint64_t>(value);
}

std::string join_destinations(const std::vector<std::string>& destinations) {
  std::string joined;
  for (const std::string& destination : destinations) {
    if (!joined.empty()) joined += kDestinationSeparator;
    joined += destination;
  }
  return joined;
}

std::vector<std::string> split_destinations(const std::string& joined) {
  std::vector<std::string> destinations;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t end = joined.find(kDestinationSeparator, start);
    if (end == std::string::npos) end = joined.size();
    destinations.push_back(joined.substr(start, end - start));
    start = end + 1;
  }
  return destinations;
}

std::string to_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// " AND account IN ($k, ...)" with the accounts appended to `params`.
std::string accounts_clause(const std::vector<std::string>& accounts, SqlParams& params) {
  if (accounts.empty()) return "";
  std::string clause = " AND account IN (";
  for (size_t i = 0; i < accounts.size(); ++i) {
    params.emplace_back(accounts[i]);
    clause += (i ? ", $" : "$") + std::to_string(params.size());
  }
  return clause + ")";
}

std::string placeholder(SqlParams& params, SqlValue value) {
  params.push_back(std::move(value));
  return "$" + std::to_string(params.size());
}

// Ids in one IN list at most.
constexpr size_t kInChunk = 512;

// The size a list of n is padded to: a power of two, so that a connection
// keeps few statement texts prepared.
size_t padded(size_t n) {
  size_t size = 1;
  while (size < n) size *= 2;
  return size;
}

// "$k, ..." for ids[first .. first + kInChunk), appended to `params`; the
// last id repeated up to the padded size.
std::string in_list(const std::vector<int64_t>& ids, size_t first, SqlParams& params) {
  size_t n = std::min(ids.size(), first + kInChunk) - first;
  std::string in;
  for (size_t i = 0; i < padded(n); ++i) {
    params.push_back(ids[first + std::min(i, n - 1)]);
    in += (i ? ", $" : "$") + std::to_string(params.size());
  }
  return in;
}

StoredMessage message_from_row(const SqlRow& row) {
  StoredMessage m;
  m.id = row.integer(0);
  m.account = row.text(1);
  m.batch = row.integer(2);
  m.destinations = split_destinations(row.text(3));
  m.text = row.text(4);
  m.msg_fmt = static_cast<uint8_t>(row.integer(5));
  m.report = row.integer(6) != 0;
  m.src_id = row.text(7);
  m.service_id = row.text(8);
  m.client_ref = row.text(9);
  m.state = static_cast<MessageState>(row.integer(10));
  m.reason = row.text(11);
  m.created_ms = row.integer(12);
  m.updated_ms = row.integer(13);
  return m;
}

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

StoredPart part_from_row(const SqlRow& row) {
  StoredPart p;
  p.message_id = row.integer(0);
  p.pk_number = static_cast<uint8_t>(row.integer(1));
  p.tp_udhi = static_cast<uint8_t>(row.integer(2));
  p.content = row.text(3);
  p.state = static_cast<PartState>(row.integer(4));
  p.msg_id = from_column(row.integer(5));
  p.result = static_cast<uint32_t>(row.integer(6));
  p.tries = static_cast<int>(row.integer(7));
  p.submitted_ms = row.integer(8);
  p.answered_ms = row.integer(9);
  p.reason = row.text(10);
  return p;
}

StoredEvent event_from_row(const SqlRow& row) {
  StoredEvent e;
  e.id = row.integer(0);
  e.type = static_cast<EventType>(row.integer(1));
  e.message_id = row.integer(2);
  e.payload = row.text(3);
  e.created_ms = row.integer(4);
  e.delivered = row.integer(5) == kEventDelivered;
  e.given_up = row.integer(5) == kEventGivenUp;
  e.attempts = static_cast<int>(row.integer(6));
  e.next_attempt_ms = row.integer(7);
  e.last_error = row.text(8);
  return e;
}

StoreStatus load_events(SqlConnection& c, const std::string& sql, const SqlParams& params,
                        std::vector<StoredEvent>& out) {
  SqlResult r = c.run(sql, params);
  if (!r.ok) return failed(r);
  for (const SqlRow& row : r.rows) out.push_back(event_from_row(row));
  return {};
}

// Fills in the parts of `messages` (by pk_number) and, with `with_reports`,
// their reports (by part, then destination): one query for the parts and one
// for the reports of every kInChunk messages, whatever their order, the id
// lists padded as in_list pads them (few statement texts kept prepared).
StoreStatus load_details(SqlConnection& c, std::vector<StoredMessage>& messages,
                         bool with_reports) {
  std::unordered_map<int64_t, StoredMessage*> by_id;
  std::vector<int64_t> ids;
  for (StoredMessage& m : messages) {
    by_id.emplace(m.id, &m);
    ids.push_back(m.id);
  }
  for (size_t first = 0; first < ids.size(); first += kInChunk) {
    SqlParams params;
    const std::string in = in_list(ids, first, params);
    SqlResult r = c.run(std::string(kPartColumns) + " WHERE message_id IN (" + in +
                            ") ORDER BY message_id, pk_number",
                        params);
    if (!r.ok) return failed(r);
    for (const SqlRow& row : r.rows) {
      StoredPart part = part_from_row(row);
      if (auto at = by_id.find(part.message_id); at != by_id.end())
        at->second->parts.push_back(std::move(part));
    }
    if (!with_reports) continue;
    r = c.run(
        "SELECT message_id, pk_number, dest_index, destination, msg_id, "
        "stat, submit_time, done_time, received_ms "
        "FROM reports WHERE message_id IN (" +
            in + ") ORDER BY message_id, pk_number, dest_index",
        params);
    if (!r.ok) return failed(r);
    for (const SqlRow& row : r.rows) {
      StoredReport report;
      report.message_id = row.integer(0);
      report.pk_number = static_cast<uint8_t>(row.integer(1));
      report.dest_index = static_cast<int>(row.integer(2));
      report.destination = row.text(3);
      report.msg_id = from_column(row.integer(4));
      report.stat = row.text(5);
      report.submit_time = row.text(6);
      report.done_time = row.text(7);
      report.received_ms = row.integer(8);
      if (auto at = by_id.find(report.message_id); at != by_id.end())
        at->second->reports.push_back(std::move(report));
    }
  }
  return {};
}

}  // namespace

const std::string& SqlRow::text(size_t i) const {
  static const std::string empty;
  return columns[i] ? *columns[i] : empty;
}

int64_t SqlRow::integer(size_t i) const {
  return columns[i] ? std::strtoll(columns[i]->c_str(), nullptr, 10) : 0;
}

struct SqlStore::Request {
  Work work;
  // Set for an insert of messages without keys outside a batch: the writer
  // may store those of several requests in the same statements, then hands
  // each its ids through `plain_done`.
  const std::vector<NewMessage>* plain = nullptr;
  std::function<void(std::vector<int64_t>)> plain_done;
  StoreStatus status;
  bool done = false;
  std::condition_variable committed;  // the caller waits on its own, not on everyone's
};

std::unique_ptr<SqlStore> SqlStore::open(const SqlDialect& dialect, ConnectionFactory factory,
                                         std::string& error) {
  std::unique_ptr<SqlConnection> writer = factory(error);
  if (!writer) return nullptr;
  if (!apply_migrations(*writer, dialect, error)) return nullptr;
  return std::unique_ptr<SqlStore>(new SqlStore(dialect, std::move(factory), std::move(writer)));
}

SqlStore::SqlStore(const SqlDialect& dialect, ConnectionFactory factory,
                   std::unique_ptr<SqlConnection> writer)
    : dialect_(dialect), factory_(std::move(factory)), writer_(std::move(writer)) {
  writer_thread_ = std::thread([this] { writer_loop(); });
}

SqlStore::~SqlStore() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  writer_thread_.join();
}

int64_t SqlStore::commits() const {
  std::lock_guard lock(mutex_);
  return commits_;
}

void SqlStore::hold_writes(bool hold) {
  {
    std::lock_guard lock(mutex_);
    held_ = hold;
  }
  wake_.notify_all();
}

size_t SqlStore::queued_writes() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

StoreStatus SqlStore::write(Work work) {
  return write(std::move(work), nullptr, nullptr);
}

StoreStatus SqlStore::write(Work work, const std::vector<NewMessage>* plain,
                            std::function<void(std::vector<int64_t>)> plain_done) {
  // Shared with the writer, which wakes the caller after letting go of the
  // lock; the request outlives that wake even when the caller has returned.
  auto request = std::make_shared<Request>();
  request->work = std::move(work);
  request->plain = plain;
  request->plain_done = std::move(plain_done);
  std::unique_lock lock(mutex_);
  if (stopping_) return refused("the store is closing");
  queue_.push_back(request);
  wake_.notify_all();
  request->committed.wait(lock, [&] { return request->done; });
  return request->status;
}

void SqlStore::writer_loop() {
  name_this_thread("kx-store");
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || (!held_ && !queue_.empty()); });
    if (queue_.empty()) return;  // stopping, nothing left
    std::vector<std::shared_ptr<Request>> owners;
    std::vector<Request*> group;
    while (!queue_.empty() && group.size() < kMaxGroup) {
      owners.push_back(std::move(queue_.front()));
      group.push_back(owners.back().get());
      queue_.pop_front();
    }
    lock.unlock();
    run_group(group);
    lock.lock();
    for (Request* request : group) request->done = true;
    // Each caller is woken alone, once the lock is free, so that the woken
    // do not queue on it.
    lock.unlock();
    for (Request* request : group) request->committed.notify_one();
    owners.clear();
    lock.lock();
  }
}

void SqlStore::run_group(std::vector<Request*>& group) {
  constexpr int kTries = 5;
  for (int attempt = 1; run_group_once(group, attempt < kTries); ++attempt) {}
}

bool SqlStore::run_group_once(std::vector<Request*>& group, bool may_retry) {
  auto fail_all = [&](const StoreStatus& status) {
    for (Request* request : group) request->status = status;
    return false;
  };
  // After a failure that left the connection working (a deadlock the
  // database broke by failing this transaction): rolled back, run again.
  auto rolled_back = [&](const StoreStatus& status) {
    writer_->script("ROLLBACK");
    if (may_retry && writer_->healthy()) return true;
    return fail_all(status);
  };
  if (!writer_->healthy()) {
    std::string error;
    if (!writer_->reconnect(error)) return fail_all(unavailable(error));
  }
  // First without savepoints (a round trip less per request on a database
  // server); when a request fails, the whole group runs again, each request
  // inside a savepoint of its own so that only the failing one is undone.
  // Requests start by resetting their results, so running one again is safe.
  for (bool savepoints : {group.size() == 1, true}) {
    SqlResult r = writer_->script(dialect_.begin_write);
    if (!r.ok) return fail_all(failed(r));
    feed_locked_ = false;
    pending_events_.clear();
    under_feed_.clear();
    bool again = false;
    std::vector<Request*> plain;
    if (!savepoints)
      for (Request* request : group)
        if (request->plain) plain.push_back(request);
    if (plain.size() > 1) {
      std::vector<const NewMessage*> messages;
      for (Request* request : plain)
        for (const NewMessage& m : *request->plain) messages.push_back(&m);
      std::vector<int64_t> ids(messages.size());
      StoreStatus status = insert_many(*writer_, messages, 0, now_ms(), ids);
      if (status.unavailable) return rolled_back(status);
      again = !status.ok;
      for (size_t i = 0, at = 0; status.ok && i < plain.size(); ++i) {
        size_t n = plain[i]->plain->size();
        plain[i]->plain_done(std::vector<int64_t>(ids.begin() + at, ids.begin() + at + n));
        plain[i]->status = StoreStatus{};
        at += n;
      }
    } else {
      plain.clear();
    }
    for (Request* request : group) {
      if (again) break;
      if (!plain.empty() && request->plain) continue;  // stored above
      if (savepoints && !(r = writer_->script("SAVEPOINT request")).ok) {
        writer_->script("ROLLBACK");
        return fail_all(failed(r));
      }
      bool feed_locked = feed_locked_;
      request->status = request->work(*writer_);
      // With savepoints, each request's part under the feed lock runs
      // inside its own savepoint, right after the rest of it.
      if (request->status.ok && savepoints) request->status = run_under_feed(*writer_);
      if (request->status.unavailable) return rolled_back(request->status);
      if (!savepoints) {
        if (request->status.ok) continue;
        again = true;
        break;
      }
      if (!request->status.ok) {
        feed_locked_ = feed_locked;
        pending_events_.clear();
        under_feed_.clear();
        if (!(r = writer_->script("ROLLBACK TO SAVEPOINT request")).ok) {
          // The whole transaction is gone: nothing of this group holds.
          StoreStatus own = request->status;
          writer_->script("ROLLBACK");
          fail_all(failed(r));
          request->status = own;
          return false;
        }
      }
      writer_->script("RELEASE SAVEPOINT request");
    }
    if (!again && !savepoints) {
      // Without savepoints: every request's part under the feed lock at the
      // end, in the order of the requests.
      StoreStatus status = run_under_feed(*writer_);
      if (status.unavailable) return rolled_back(status);
      again = !status.ok;
    }
    if (again) {
      writer_->script("ROLLBACK");
      continue;
    }
    if (!(r = writer_->script("COMMIT")).ok) {
      writer_->script("ROLLBACK");
      for (Request* request : group)
        if (request->status.ok) request->status = failed(r);
      return false;
    }
    std::lock_guard lock(mutex_);
    ++commits_;
    return false;
  }
  return false;
}

StoreStatus SqlStore::read(const Read& work) {
  std::unique_ptr<SqlConnection> c;
  {
    std::lock_guard lock(readers_mutex_);
    if (!readers_.empty()) {
      c = std::move(readers_.back());
      readers_.pop_back();
    }
  }
  std::string error;
  if (!c && !(c = factory_(error))) return unavailable(error);
  if (!c->healthy() && !c->reconnect(error)) return unavailable(error);
  SqlResult r = c->script(dialect_.begin_read);
  if (!r.ok) return failed(r);
  StoreStatus status = work(*c);
  c->script(status.ok ? "COMMIT" : "ROLLBACK");
  if (c->healthy()) {
    std::lock_guard lock(readers_mutex_);
    if (readers_.size() < kMaxIdleReaders) readers_.push_back(std::move(c));
  }
  return status;
}

StoreStatus SqlStore::lock_feed(SqlConnection& c) {
  if (feed_locked_ || dialect_.feed_lock.empty()) return {};
  SqlResult r = c.script(dialect_.feed_lock);
  if (!r.ok) return failed(r);
  feed_locked_ = true;
  return {};
}

void SqlStore::under_feed_lock(Work work) {
  under_feed_.push_back(std::move(work));
}

StoreStatus SqlStore::run_under_feed(SqlConnection& c) {
  if (under_feed_.empty() && pending_events_.empty()) return {};
  StoreStatus status = lock_feed(c);
  // The work may add events (and, in turn, work of its own).
  for (size_t i = 0; status.ok && i < under_feed_.size(); ++i) {
    Work work = std::move(under_feed_[i]);
    status = work(c);
  }
  under_feed_.clear();
  for (size_t i = 0; status.ok && i < pending_events_.size(); ++i)
    status = insert_events(c, pending_events_[i].second, pending_events_[i].first);
  pending_events_.clear();
  return status;
}

StoreStatus SqlStore::load_message(SqlConnection& c, int64_t id, std::optional<StoredMessage>& out,
                                   bool with_reports) {
  out.reset();
  SqlResult r = c.run(kMessageColumns + " WHERE id = $1", {id});
  if (!r.ok) return failed(r);
  if (r.rows.empty()) return {};
  std::vector<StoredMessage> one{message_from_row(r.rows[0])};
  StoreStatus status = load_details(c, one, with_reports);
  if (status.ok) out = std::move(one[0]);
  return status;
}

StoreStatus SqlStore::insert_messages(const std::vector<NewMessage>& messages, bool batch,
                                      std::vector<int64_t>& ids, std::vector<bool>& existing,
                                      int64_t& batch_id) {
  for (const NewMessage& m : messages) {
    if (m.destinations.empty() || m.parts.empty()) return refused(kEmptyMessage);
    for (const std::string& destination : m.destinations)
      if (destination.empty() || destination.find(kDestinationSeparator) != std::string::npos)
        return refused(kBadDestination);
  }
  int64_t now = now_ms();
  bool keyed = std::any_of(messages.begin(), messages.end(),
                           [](const NewMessage& m) { return !m.idempotency_key.empty(); });
  auto plain_done = [&](std::vector<int64_t> stored) {
    ids = std::move(stored);
    existing.assign(messages.size(), false);
    batch_id = 0;
  };
  return write(
      [&](SqlConnection& c) -> StoreStatus {
        ids.assign(messages.size(), 0);
        existing.assign(messages.size(), false);
        batch_id = 0;
        SqlResult r;
        // A keyed batch's row is added once its first message is stored (that
        // message then joins it), so that a batch sent again whole leaves no
        // empty batch behind.
        int64_t new_batch = 0;
        auto open_batch = [&]() -> StoreStatus {
          if (!batch || new_batch) return {};
          if (!(r = c.run("INSERT INTO batches (created_ms) VALUES ($1) RETURNING id", {now})).ok)
            return failed(r);
          new_batch = r.rows.at(0).integer(0);
          return {};
        };
        if (messages.size() > 1 && !keyed) {
          StoreStatus status = open_batch();
          if (!status.ok) return status;
          batch_id = new_batch;
          std::vector<const NewMessage*> all;
          for (const NewMessage& m : messages) all.push_back(&m);
          return insert_many(c, all, batch_id, now, ids);
        }
        int64_t stored_batch = 0;  // the batch of the first message stored already
        for (size_t i = 0; i < messages.size(); ++i) {
          const NewMessage& m = messages[i];
          SqlValue key, hash;
          if (!m.idempotency_key.empty()) {
            key = SqlValue(m.idempotency_key);
            hash = SqlValue(m.request_hash);
            // The insert below adds nothing for a key stored already (by this
            // transaction, an earlier one, or another node's at the same moment:
            // it then waits for that one) and the stored message is read instead.
          }
          r = c.run(
              "INSERT INTO messages (account, batch, destinations, body, msg_fmt, report, src_id, "
              "service_id, "
              "client_ref, state, created_ms, updated_ms, idempotency_key, request_hash, "
              "key_index) "
              "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, 0, $10, $10, $11, $12, $13) "
              "ON CONFLICT (account, idempotency_key, key_index) WHERE idempotency_key IS NOT NULL "
              "DO NOTHING RETURNING id",
              {m.account, new_batch, join_destinations(m.destinations), m.text, m.msg_fmt,
               m.report ? 1 : 0, m.src_id, m.service_id, m.client_ref, now, key, hash,
               m.key_index});
          if (!r.ok) return failed(r);
          if (r.rows.empty()) {
            r = c.run(
                "SELECT id, request_hash, batch FROM messages WHERE account = $1 AND "
                "idempotency_key = $2 AND key_index = $3",
                {m.account, m.idempotency_key, m.key_index});
            if (!r.ok) return failed(r);
            if (r.rows.empty()) return refused(kKeyConflict);
            ids[i] = r.rows[0].integer(0);
            existing[i] = true;
            if (r.rows[0].text(1) != m.request_hash) {
              StoreStatus conflict = refused(kKeyConflict);
              conflict.conflict = true;
              return conflict;
            }
            if (i == 0) stored_batch = r.rows[0].integer(2);
            continue;
          }
          ids[i] = r.rows.at(0).integer(0);
          if (batch && !new_batch) {
            StoreStatus status = open_batch();
            if (!status.ok) return status;
            if (!(r = c.run("UPDATE messages SET batch = $2 WHERE id = $1", {ids[i], new_batch}))
                     .ok)
              return failed(r);
          }
          for (const NewPart& part : m.parts) {
            r = c.run(
                "INSERT INTO parts (message_id, pk_number, tp_udhi, dest_count, content, state, "
                "reports_due) "
                "VALUES ($1, $2, $3, $4, $5, 0, $6)",
                {ids[i], part.pk_number, part.tp_udhi, static_cast<int64_t>(m.destinations.size()),
                 SqlValue::blob(part.content), reports_due(m)});
            if (!r.ok) return failed(r);
          }
        }
        batch_id = new_batch ? new_batch : stored_batch;
        return {};
      },
      batch || keyed ? nullptr : &messages, plain_done);
}

StoreStatus SqlStore::insert_many(SqlConnection& c, const std::vector<const NewMessage*>& messages,
                                  int64_t batch_id, int64_t now, std::vector<int64_t>& ids) {
  SqlResult r = c.run(dialect_.reserve_message_ids, {static_cast<int64_t>(messages.size())});
  if (!r.ok) return failed(r);
  if (r.rows.size() != messages.size()) return refused("no message ids");
  for (size_t i = 0; i < messages.size(); ++i) ids[i] = r.rows[i].integer(0);
  std::sort(ids.begin(), ids.end());

  // Several rows per statement: one round trip (or one step) for each chunk.
  // Each row: `columns` parameters, then `tail`.
  auto insert_rows = [&](const std::string& head, size_t columns, const std::string& tail,
                         const SqlParams& params) -> StoreStatus {
    std::string sql = head + " VALUES ";
    for (size_t row = 0; row * columns < params.size(); ++row) {
      sql += row ? ", (" : "(";
      for (size_t col = 0; col < columns; ++col)
        sql += (col ? ", $" : "$") + std::to_string(row * columns + col + 1);
      sql += tail + ")";
    }
    SqlResult done = c.run(sql, params);
    return done.ok ? StoreStatus{} : failed(done);
  };
  constexpr size_t kMessageRows = 64;
  constexpr size_t kPartRows = 256;
  for (size_t first = 0; first < messages.size(); first += kMessageRows) {
    SqlParams params;
    for (size_t i = first; i < std::min(messages.size(), first + kMessageRows); ++i) {
      const NewMessage& m = *messages[i];
      SqlValue values[] = {ids[i],
                           m.account,
                           batch_id,
                           join_destinations(m.destinations),
                           m.text,
                           m.msg_fmt,
                           m.report ? 1 : 0,
                           m.src_id,
                           m.service_id,
                           m.client_ref,
                           now,
                           now};
      for (SqlValue& value : values) params.push_back(std::move(value));
    }
    StoreStatus status = insert_rows(
        "INSERT INTO messages (id, account, batch, destinations, body, msg_fmt, report, src_id, "
        "service_id, "
        "client_ref, created_ms, updated_ms, state)",
        12, ", 0", params);
    if (!status.ok) return status;
  }
  SqlParams params;
  auto flush_parts = [&]() -> StoreStatus {
    if (params.empty()) return {};
    StoreStatus status = insert_rows(
        "INSERT INTO parts (message_id, pk_number, tp_udhi, dest_count, reports_due, content, "
        "state)",
        6, ", 0", params);
    params.clear();
    return status;
  };
  for (size_t i = 0; i < messages.size(); ++i)
    for (const NewPart& part : messages[i]->parts) {
      params.insert(params.end(), {ids[i], part.pk_number, part.tp_udhi,
                                   static_cast<int64_t>(messages[i]->destinations.size()),
                                   reports_due(*messages[i]), SqlValue::blob(part.content)});
      if (params.size() >= kPartRows * 6) {
        StoreStatus status = flush_parts();
        if (!status.ok) return status;
      }
    }
  return flush_parts();
}

StoreStatus SqlStore::get_message(int64_t id, std::optional<StoredMessage>& out) {
  return read([&](SqlConnection& c) { return load_message(c, id, out); });
}

StoreStatus SqlStore::list_messages(const std::vector<std::string>& accounts,
                                    const MessageFilter& filter, std::vector<StoredMessage>& out,
                                    int64_t& next) {
  out.clear();
  next = 0;
  int limit = std::max(1, filter.limit);
  SqlParams params;
  std::string sql = kMessageColumns + " WHERE id > " + placeholder(params, filter.after);
  if (filter.state) sql += " AND state = " + placeholder(params, static_cast<int>(*filter.state));
  if (filter.batch) sql += " AND batch = " + placeholder(params, filter.batch);
  sql += accounts_clause(accounts, params);
  sql += std::string(filter.newest_first ? " ORDER BY id DESC" : " ORDER BY id") + " LIMIT " +
         placeholder(params, limit + 1);
  return read([&](SqlConnection& c) -> StoreStatus {
    SqlResult r = c.run(sql, params);
    if (!r.ok) return failed(r);
    for (size_t i = 0; i < r.rows.size() && i < static_cast<size_t>(limit); ++i)
      out.push_back(message_from_row(r.rows[i]));
    StoreStatus status = load_details(c, out, true);
    if (!status.ok) return status;
    if (!filter.newest_first && r.rows.size() > static_cast<size_t>(limit)) next = out.back().id;
    return {};
  });
}

StoreStatus SqlStore::claim(SqlConnection& c, const std::string& account, const std::string& node,
                            int limit, int64_t lease_until_ms, int64_t now_ms, bool writing,
                            std::vector<StoredMessage>& out) {
  out.clear();
  SqlResult r = c.run(
      "UPDATE messages SET state = 1, lease_node = $2, lease_until = $3, updated_ms = $4 WHERE id "
      "IN ("
      "SELECT id FROM messages WHERE account = $1 AND state = 0 ORDER BY id LIMIT $5 " +
          dialect_.skip_locked + ") RETURNING " + kMessageColumnList,
      {account, node, lease_until_ms, now_ms, limit});
  if (!r.ok) return failed(r);
  if (r.rows.empty()) return {};
  for (const SqlRow& row : r.rows) out.push_back(message_from_row(row));
  std::sort(out.begin(), out.end(),
            [](const StoredMessage& a, const StoredMessage& b) { return a.id < b.id; });
  std::vector<int64_t> ids;
  for (const StoredMessage& m : out) ids.push_back(m.id);
  if (writing)
    for (size_t first = 0; first < ids.size(); first += kInChunk) {
      SqlParams params{now_ms};
      r = c.run(
          "UPDATE parts SET state = 1, tries_before_run = tries, tries = tries + 1, submitted_ms = "
          "$1"
          " WHERE message_id IN (" +
              in_list(ids, first, params) + ") AND state <> 2",
          params);
      if (!r.ok) return failed(r);
    }
  return load_details(c, out, false);  // a claim has no reports worth sending
}

StoreStatus SqlStore::claim_messages(const std::string& account, const std::string& node, int limit,
                                     int64_t lease_until_ms, std::vector<StoredMessage>& out) {
  int64_t now = now_ms();
  StoreStatus status = write([&](SqlConnection& c) {
    return claim(c, account, node, limit, lease_until_ms, now, false, out);
  });
  if (!status.ok) out.clear();  // rolled back: nothing was claimed
  return status;
}

StoreStatus SqlStore::claim_for_writing(const std::string& account, const std::string& node,
                                        int limit, int64_t lease_until_ms, int64_t now_ms,
                                        std::vector<StoredMessage>& out) {
  StoreStatus status = write([&](SqlConnection& c) {
    return claim(c, account, node, limit, lease_until_ms, now_ms, true, out);
  });
  if (!status.ok) out.clear();  // rolled back: nothing was claimed
  return status;
}

StoreStatus SqlStore::renew_leases(const std::string& node, int64_t lease_until_ms) {
  return write([&](SqlConnection& c) -> StoreStatus {
    SqlResult r = c.run("UPDATE messages SET lease_until = $2 WHERE state = 1 AND lease_node = $1",
                        {node, lease_until_ms});
    return r.ok ? StoreStatus{} : failed(r);
  });
}

StoreStatus SqlStore::release_leases(const std::string& node, int64_t now_ms, int64_t& resent) {
  return write([&](SqlConnection& c) -> StoreStatus {
    resent = 0;
    SqlResult r = node.empty()
                      ? c.run("SELECT id FROM messages WHERE state = 1 AND lease_until < $1 " +
                                  dialect_.skip_locked,
                              {now_ms})
                      : c.run("SELECT id FROM messages WHERE state = 1 AND lease_node = $1 " +
                                  dialect_.skip_locked,
                              {node});
    if (!r.ok) return failed(r);
    for (const SqlRow& row : r.rows) {
      int64_t id = row.integer(0);
      SqlResult parts = c.run(
          "UPDATE parts SET state = 0 WHERE message_id = $1 AND state = 1 RETURNING pk_number",
          {id});
      if (!parts.ok) return failed(parts);
      resent += static_cast<int64_t>(parts.rows.size());
      SqlResult m = c.run(
          "UPDATE messages SET state = 0, lease_node = NULL, lease_until = NULL, updated_ms = $2 "
          "WHERE id = $1",
          {id, now_ms});
      if (!m.ok) return failed(m);
    }
    return {};
  });
}

StoreStatus SqlStore::part_writing(int64_t message_id, uint8_t pk_number, int64_t now_ms) {
  return write([&](SqlConnection& c) -> StoreStatus {
    SqlResult r = c.run(
        "UPDATE parts SET state = 1, tries_before_run = tries, tries = tries + 1, submitted_ms = "
        "$3 "
        "WHERE message_id = $1 AND pk_number = $2 RETURNING pk_number",
        {message_id, pk_number, now_ms});
    if (!r.ok) return failed(r);
    return r.rows.empty() ? not_found(kNoPart) : StoreStatus{};
  });
}

StoreStatus SqlStore::settle(SqlConnection& c, int64_t message_id, MessageState state,
                             const std::string& reason, int64_t now_ms) {
  return settle_many(c, {Settlement{message_id, state, reason}}, now_ms);
}

StoreStatus SqlStore::settle_many(SqlConnection& c, const std::vector<Settlement>& settled,
                                  int64_t now_ms) {
  if (settled.empty()) return {};
  // The lease is kept: it names the sender that settled the message, so
  // that a late answer of another sender is told from its own.
  std::map<std::pair<int, std::string>, std::vector<int64_t>> by_outcome;
  for (const Settlement& s : settled)
    by_outcome[{static_cast<int>(s.state), s.reason}].push_back(s.message_id);
  for (const auto& [outcome, ids] : by_outcome)
    for (size_t first = 0; first < ids.size(); first += kInChunk) {
      SqlParams params{outcome.first, outcome.second, now_ms};
      SqlResult r =
          c.run("UPDATE messages SET state = $1, reason = $2, updated_ms = $3 WHERE id IN (" +
                    in_list(ids, first, params) + ")",
                params);
      if (!r.ok) return failed(r);
    }
  std::vector<int64_t> ids;
  for (const Settlement& s : settled) ids.push_back(s.message_id);
  std::map<int64_t, std::pair<std::string, std::string>> owners;  // id -> account, client_ref
  std::map<int64_t, std::vector<StoredPart>> parts;
  for (size_t first = 0; first < ids.size(); first += kInChunk) {
    SqlParams params;
    std::string in = in_list(ids, first, params);
    SqlResult r =
        c.run("SELECT id, account, client_ref FROM messages WHERE id IN (" + in + ")", params);
    if (!r.ok) return failed(r);
    for (const SqlRow& row : r.rows) owners[row.integer(0)] = {row.text(1), row.text(2)};
    r = c.run(std::string(kPartColumns) + " WHERE message_id IN (" + in +
                  ") ORDER BY message_id, pk_number",
              params);
    if (!r.ok) return failed(r);
    for (const SqlRow& row : r.rows) {
      StoredPart p = part_from_row(row);
      parts[p.message_id].push_back(std::move(p));
    }
  }
  std::vector<NewEvent> events;
  for (const Settlement& s : settled) {
    auto owner = owners.find(s.message_id);
    if (owner == owners.end()) return not_found(kNoMessage);
    nlohmann::json list = nlohmann::json::array();
    for (const StoredPart& p : parts[s.message_id])
      list.push_back({{"pk_number", p.pk_number},
                      {"state", state_name(p.state)},
                      {"msg_id", MsgId::from_value(p.msg_id).text()},
                      {"result", p.result},
                      {"tries", p.tries}});
    nlohmann::json payload = {{"type", event_type_name(EventType::outcome)},
                              {"message", s.message_id},
                              {"account", owner->second.first},
                              {"client_ref", owner->second.second},
                              {"state", state_name(s.state)},
                              {"reason", s.reason},
                              {"parts", list}};
    events.push_back({EventType::outcome, s.message_id, owner->second.first, to_json(payload)});
  }
  return add_events(c, events, now_ms);
}

StoreStatus SqlStore::add_events(SqlConnection&, std::vector<NewEvent> events, int64_t now_ms) {
  if (!events.empty()) pending_events_.emplace_back(now_ms, std::move(events));
  return {};
}

StoreStatus SqlStore::insert_events(SqlConnection& c, const std::vector<NewEvent>& events,
                                    int64_t now_ms) {
  if (events.empty()) return {};
  // In order, several rows a statement: the ids keep the order of the list.
  // Chunks of a power of two rows, so that few statement texts are prepared.
  constexpr size_t kRows = 64;
  for (size_t first = 0, rows = 0; first < events.size(); first += rows) {
    rows = kRows;
    while (rows > events.size() - first) rows /= 2;
    SqlParams params{now_ms};
    std::string sql =
        "INSERT INTO events (kind, message_id, account, payload, created_ms, next_attempt_ms) "
        "VALUES ";
    for (size_t i = first; i < first + rows; ++i) {
      const NewEvent& e = events[i];
      sql += (i == first ? "(" : ", (") + placeholder(params, static_cast<int>(e.type)) + ", " +
             placeholder(params, e.message_id) + ", " + placeholder(params, e.account) + ", " +
             placeholder(params, e.payload) + ", $1, $1)";
    }
    SqlResult r = c.run(sql, params);
    if (!r.ok) return failed(r);
  }
  return {};
}

StoreStatus SqlStore::apply_outcomes(SqlConnection& c,
                                     const std::vector<PartOutcomeUpdate>& updates, int64_t now_ms,
                                     std::vector<OutcomeApplied>& applied) {
  applied.assign(updates.size(), OutcomeApplied{});
  if (updates.empty()) return {};
  // The messages first, locked until the commit (a release of their lease
  // waits for, or passes over, them).
  struct Held {
    MessageState state = MessageState::queued;
    std::string account;
    size_t destinations = 0;
    std::optional<std::string> lease;
    std::optional<MessageState> outcome;  // settled by this call
    size_t settled_by = 0;                // the update that settles it
    bool all_accepted_maybe = false;      // an accepted part: settled if no part is left open
  };
  std::map<int64_t, Held> held;
  std::vector<int64_t> ids;
  for (const PartOutcomeUpdate& u : updates) ids.push_back(u.message_id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (size_t first = 0; first < ids.size(); first += kInChunk) {
    SqlParams params;
    std::string in = in_list(ids, first, params);
    SqlResult r =
        c.run("SELECT id, state, account, destinations, lease_node FROM messages WHERE id IN (" +
                  in + ") ORDER BY id " + dialect_.for_update,
              params);
    if (!r.ok) return failed(r);
    for (const SqlRow& row : r.rows) {
      Held& h = held[row.integer(0)];
      h.state = static_cast<MessageState>(row.integer(1));
      h.account = row.text(2);
      h.destinations = split_destinations(row.text(3)).size();
      if (!row.is_null(4)) h.lease = row.text(4);
    }
  }
  std::map<std::string, std::vector<std::pair<uint64_t, size_t>>>
      waiting;                                          // account -> Msg_Id, count
  std::map<std::pair<int64_t, uint8_t>, size_t> fresh;  // part -> its last update that is not stale
  for (size_t i = 0; i < updates.size(); ++i) {
    const PartOutcomeUpdate& u = updates[i];
    auto it = held.find(u.message_id);
    if (it == held.end()) return not_found(kNoMessage);
    Held& h = it->second;
    // A sender whose lease ran out learns of its part late: the message went
    // back to the queue (its part counted as written again) and may be held
    // by another sender now, or settled by it. Its answer changes nothing.
    if (!u.lease_node.empty() && h.lease != u.lease_node) {
      applied[i].stale = true;
      continue;
    }
    fresh[{u.message_id, u.pk_number}] = i;  // a part's last update is the one stored
    if ((h.state == MessageState::queued || h.state == MessageState::sending) && !h.outcome) {
      if (u.state == PartState::refused || u.state == PartState::failed) {
        h.outcome = u.state == PartState::refused ? MessageState::refused : MessageState::failed;
        h.settled_by = i;
      } else if (u.state == PartState::accepted) {
        h.all_accepted_maybe = true;
        h.settled_by = i;
      }
    }
    // Reports that came in before this answer was stored wait as unmatched.
    if (u.state == PartState::accepted && u.msg_id != 0)
      waiting[h.account].emplace_back(u.msg_id, h.destinations);
  }
  // The parts, several a statement (chunks of a power of two rows, the last
  // repeated, so that few statement texts are prepared).
  std::vector<size_t> rows;
  for (const auto& [part, i] : fresh) rows.push_back(i);
  constexpr size_t kRows = 64;
  for (size_t first = 0; first < rows.size(); first += kRows) {
    size_t n = std::min(rows.size(), first + kRows) - first;
    SqlParams params{now_ms};
    std::string values;
    for (size_t k = 0; k < padded(n); ++k) {
      const PartOutcomeUpdate& u = updates[rows[first + std::min(k, n - 1)]];
      values += std::string(k ? " UNION ALL " : "") + "SELECT CAST(" +
                placeholder(params, u.message_id) + " AS BIGINT) AS message_id, CAST(" +
                placeholder(params, u.pk_number) + " AS INTEGER) AS pk_number, CAST(" +
                placeholder(params, static_cast<int>(u.state)) + " AS INTEGER) AS state, CAST(" +
                placeholder(params, as_column(u.msg_id)) + " AS BIGINT) AS msg_id, CAST(" +
                placeholder(params, u.result) + " AS BIGINT) AS result, CAST(" +
                placeholder(params, u.tries) + " AS INTEGER) AS tries, CAST(" +
                placeholder(params, u.reason) + " AS TEXT) AS reason";
    }
    SqlResult r = c.run(
        "UPDATE parts SET state = v.state, msg_id = v.msg_id, result = v.result, "
        "tries = CASE WHEN v.tries > 0 THEN parts.tries_before_run + v.tries ELSE parts.tries END, "
        "answered_ms = $1, reason = v.reason FROM (" +
            values +
            ") AS v WHERE parts.message_id = v.message_id AND parts.pk_number = v.pk_number "
            "RETURNING parts.message_id",
        params);
    if (!r.ok) return failed(r);
    if (r.rows.size() != n) return not_found(kNoPart);
  }
  // Every part accepted: the message is.
  std::vector<int64_t> check;
  for (auto& [id, h] : held)
    if (h.all_accepted_maybe && !h.outcome) check.push_back(id);
  std::vector<int64_t> open;
  for (size_t first = 0; first < check.size(); first += kInChunk) {
    SqlParams params;
    SqlResult r = c.run("SELECT DISTINCT message_id FROM parts WHERE message_id IN (" +
                            in_list(check, first, params) + ") AND state <> 2",
                        params);
    if (!r.ok) return failed(r);
    for (const SqlRow& row : r.rows) open.push_back(row.integer(0));
  }
  std::sort(open.begin(), open.end());
  for (int64_t id : check)
    if (!std::binary_search(open.begin(), open.end(), id))
      held[id].outcome = MessageState::accepted;
  // Settled in the order of the updates that settled them.
  std::vector<std::pair<size_t, int64_t>> order;
  for (auto& [id, h] : held)
    if (h.outcome) order.emplace_back(h.settled_by, id);
  std::sort(order.begin(), order.end());
  std::vector<Settlement> settled;
  for (auto [i, id] : order) {
    settled.push_back({id, *held[id].outcome, updates[i].reason});
    applied[i].settled = held[id].outcome;
  }
  StoreStatus status = settle_many(c, settled, now_ms);
  if (!status.ok) return status;
  // Under the feed lock, as add_report(s) keeps a report unmatched: of an
  // answer and its report stored at the same moment on two nodes, one sees
  // the other's.
  if (!waiting.empty())
    under_feed_lock([this, waiting = std::move(waiting), now_ms](SqlConnection& c) -> StoreStatus {
      for (const auto& [account, ranges] : waiting)
        if (StoreStatus status = match_waiting_reports(c, account, ranges, now_ms); !status.ok)
          return status;
      return {};
    });
  return {};
}

StoreStatus SqlStore::part_outcome(const PartOutcomeUpdate& update, int64_t now_ms,
                                   std::optional<MessageState>& settled) {
  return write([&](SqlConnection& c) -> StoreStatus {
    std::vector<OutcomeApplied> applied;
    StoreStatus status = apply_outcomes(c, {update}, now_ms, applied);
    settled = applied.at(0).settled;
    return status;
  });
}

StoreStatus SqlStore::part_outcomes(const std::vector<PartOutcomeUpdate>& updates, int64_t now_ms,
                                    std::vector<OutcomeApplied>& applied) {
  return write([&](SqlConnection& c) { return apply_outcomes(c, updates, now_ms, applied); });
}

StoreStatus SqlStore::withdraw_message(int64_t id, const std::vector<std::string>& accounts,
                                       bool& withdrawn, bool& final) {
  int64_t now = now_ms();
  SqlParams params{id};
  std::string sql = "SELECT state FROM messages WHERE id = $1" + accounts_clause(accounts, params) +
                    " " + dialect_.for_update;
  return write([&](SqlConnection& c) -> StoreStatus {
    withdrawn = false;
    final = false;
    SqlResult r = c.run(sql, params);
    if (!r.ok) return failed(r);
    if (r.rows.empty()) return not_found(kNoMessage);
    auto state = static_cast<MessageState>(r.rows[0].integer(0));
    if (state != MessageState::queued) {
      final = state != MessageState::sending;
      return {};
    }
    // A part accepted before the message came back to the queue keeps its
    // answer: only the parts no link has taken are withdrawn.
    r = c.run("UPDATE parts SET state = 4, reason = $2 WHERE message_id = $1 AND state = 0",
              {id, kWithdrawn});
    if (!r.ok) return failed(r);
    StoreStatus status = settle(c, id, MessageState::failed, kWithdrawn, now);
    if (status.ok) withdrawn = true;
    return status;
  });
}

namespace {

// A part a report may belong to.
struct Candidate {
  int64_t message_id;
  int pk_number;
  uint32_t step;
  std::vector<std::string> destinations;
  std::string client_ref;
  int64_t answered_ms;
};

// Of the parts whose range reaches the report's Msg_Id (nearest first), the
// one it belongs to, if any.
void choose_candidate(const IncomingReport& report, const std::vector<Candidate>& candidates,
                      ReportMatch& match, std::string& destination, std::string& client_ref) {
  // The destination decides between the two forms: every destination's
  // report carries the part's own Msg_Id (then the number picks the
  // destination), or destination i's report carries Msg_Id + i.
  const Candidate* chosen = nullptr;
  int dest_index = 0;
  for (const Candidate& candidate : candidates) {
    if (candidate.step == 0) {
      auto at = std::find(candidate.destinations.begin(), candidate.destinations.end(),
                          report.destination);
      if (at != candidate.destinations.end()) {
        chosen = &candidate;
        dest_index = static_cast<int>(at - candidate.destinations.begin());
        break;
      }
    } else if (candidate.destinations[candidate.step] == report.destination) {
      chosen = &candidate;
      dest_index = static_cast<int>(candidate.step);
      break;
    }
  }
  if (!chosen && !candidates.empty()) {
    // The number is written differently (a prefix, say): trust the range.
    chosen = &candidates.front();
    dest_index = static_cast<int>(chosen->step);
  }
  if (!chosen) return;
  match.matched = true;
  match.message_id = chosen->message_id;
  match.pk_number = static_cast<uint8_t>(chosen->pk_number);
  match.dest_index = dest_index;
  match.answered_ms = chosen->answered_ms;
  destination = chosen->destinations[dest_index];
  client_ref = chosen->client_ref;
}

}  // namespace

StoreStatus SqlStore::find_matches(SqlConnection& c, const std::vector<IncomingReport>& reports,
                                   std::vector<MatchFound>& found) {
  found.assign(reports.size(), MatchFound{});
  // Parts whose Msg_Id is the report's or one of the kMaxDestinations - 1
  // before it in the sequence field (a group submit's range), within the
  // account: one row per range, split where the sequence field comes round.
  struct Range {
    int64_t report;
    uint64_t low, top;
  };
  std::vector<Range> ranges;
  for (size_t i = 0; i < reports.size(); ++i) {
    uint64_t msg_id = reports[i].msg_id;
    uint32_t sequence = msg_id & 0xFFFF;
    uint64_t high = msg_id & ~uint64_t{0xFFFF};
    uint32_t back = kMaxDestinations - 1;
    auto k = static_cast<int64_t>(i);
    if (sequence >= back) {
      ranges.push_back({k, high | (sequence - back), msg_id});
    } else {
      ranges.push_back({k, high, msg_id});
      ranges.push_back({k, high | (0x10000 - (back - sequence)), high | 0xFFFF});
    }
  }
  std::vector<std::vector<Candidate>> candidates(reports.size());
  // The parts first, through their Msg_Id index (the ranges lead: CROSS
  // JOIN keeps SQLite from starting at the parts, the dialect's lateral
  // subquery PostgreSQL), and only those whose
  // range (one identifier per destination) reaches the report's — a gateway
  // numbers its submits in turn, so the identifiers just before belong to
  // other messages — then each one's message, looked up per part (a join
  // could start from the account's messages and read them all). Chunks of
  // a power of two ranges, so that few statement texts are prepared.
  constexpr size_t kRows = 64;
  for (size_t first = 0, rows = 0; first < ranges.size(); first += rows) {
    rows = kRows;
    while (rows > ranges.size() - first) rows /= 2;
    SqlParams params;
    std::string values;
    for (size_t j = first; j < first + rows; ++j) {
      const Range& range = ranges[j];
      const IncomingReport& report = reports[static_cast<size_t>(range.report)];
      values += std::string(j == first ? "" : " UNION ALL ") + "SELECT CAST(" +
                placeholder(params, range.report) + " AS BIGINT) AS k, CAST(" +
                placeholder(params, as_column(range.low)) + " AS BIGINT) AS low, CAST(" +
                placeholder(params, as_column(range.top)) + " AS BIGINT) AS top, CAST(" +
                placeholder(params, static_cast<int64_t>(report.msg_id & 0xFFFF)) +
                " AS BIGINT) AS seq, CAST(" + placeholder(params, report.account) +
                " AS TEXT) AS account";
    }
    SqlResult r = c.run(
        "SELECT v.k, p.message_id, p.pk_number, p.msg_id, "
        "(SELECT m.destinations FROM messages m WHERE m.id = p.message_id AND m.account = "
        "v.account), "
        "(SELECT m.client_ref FROM messages m WHERE m.id = p.message_id), p.answered_ms "
        "FROM (" +
            values + ") AS v CROSS JOIN " + dialect_.parts_in_range +
            " WHERE p.msg_id <> 0 AND p.msg_id BETWEEN v.low AND v.top "
            "AND (v.seq - (p.msg_id & 65535) + 65536) % 65536 < p.dest_count",
        params);
    if (!r.ok) return failed(r);
    for (const SqlRow& row : r.rows) {
      if (row.is_null(4)) continue;  // another account's
      auto k = static_cast<size_t>(row.integer(0));
      if (k >= reports.size()) continue;
      std::vector<std::string> destinations = split_destinations(row.text(4));
      uint32_t step = 0;
      if (MsgId::from_value(reports[k].msg_id)
              .in_range(MsgId::from_value(from_column(row.integer(3))),
                        static_cast<uint32_t>(destinations.size()), step))
        candidates[k].push_back({row.integer(1), static_cast<int>(row.integer(2)), step,
                                 std::move(destinations), row.text(5), row.integer(6)});
    }
  }
  for (size_t k = 0; k < reports.size(); ++k) {
    // Nearest first; among equals, a fixed order whatever the plan.
    std::sort(candidates[k].begin(), candidates[k].end(),
              [](const Candidate& a, const Candidate& b) {
                return std::tie(a.step, a.message_id, a.pk_number) <
                       std::tie(b.step, b.message_id, b.pk_number);
              });
    choose_candidate(reports[k], candidates[k], found[k].match, found[k].destination,
                     found[k].client_ref);
  }
  return {};
}

StoreStatus SqlStore::store_matched(SqlConnection& c, const std::vector<IncomingReport>& reports,
                                    std::vector<MatchFound>& found, int64_t now_ms,
                                    std::vector<NewEvent>& events) {
  // A destination keeps its first report; a later one is a duplicate, of a
  // stored report or of an earlier one of this list.
  std::vector<size_t> rows;
  std::set<std::tuple<int64_t, int, int>> taken;
  for (size_t i = 0; i < found.size(); ++i) {
    ReportMatch& match = found[i].match;
    if (!match.matched) continue;
    if (taken.emplace(match.message_id, match.pk_number, match.dest_index).second)
      rows.push_back(i);
    else
      match.duplicate = true;
  }
  std::set<std::tuple<int64_t, int, int>> inserted;
  // Several rows a statement, chunks of a power of two rows.
  constexpr size_t kRows = 64;
  for (size_t first = 0, n = 0; first < rows.size(); first += n) {
    n = kRows;
    while (n > rows.size() - first) n /= 2;
    SqlParams params;
    std::string values;
    for (size_t j = first; j < first + n; ++j) {
      const IncomingReport& report = reports[rows[j]];
      const MatchFound& f = found[rows[j]];
      SqlValue row[] = {f.match.message_id, f.match.pk_number,        f.match.dest_index,
                        f.destination,      as_column(report.msg_id), report.stat,
                        report.submit_time, report.done_time,         now_ms};
      values += j == first ? "(" : ", (";
      for (size_t col = 0; col < std::size(row); ++col)
        values += (col ? ", " : "") + placeholder(params, std::move(row[col]));
      values += ")";
    }
    SqlResult r = c.run(
        "INSERT INTO reports (message_id, pk_number, dest_index, destination, msg_id, stat, "
        "submit_time, done_time, "
        "received_ms) VALUES " +
            values +
            " ON CONFLICT (message_id, pk_number, dest_index) DO NOTHING RETURNING message_id, "
            "pk_number, dest_index",
        params);
    if (!r.ok) return failed(r);
    for (const SqlRow& row : r.rows)
      inserted.emplace(row.integer(0), static_cast<int>(row.integer(1)),
                       static_cast<int>(row.integer(2)));
  }
  for (size_t i : rows) {
    const IncomingReport& report = reports[i];
    ReportMatch& match = found[i].match;
    if (!inserted.count({match.message_id, match.pk_number, match.dest_index})) {
      match.duplicate = true;
      continue;
    }
    nlohmann::json payload = {{"type", event_type_name(EventType::report)},
                              {"message", match.message_id},
                              {"account", report.account},
                              {"client_ref", found[i].client_ref},
                              {"pk_number", match.pk_number},
                              {"dest_index", match.dest_index},
                              {"destination", found[i].destination},
                              {"msg_id", MsgId::from_value(report.msg_id).text()},
                              {"stat", report.stat},
                              {"submit_time", report.submit_time},
                              {"done_time", report.done_time}};
    events.push_back({EventType::report, match.message_id, report.account, to_json(payload)});
  }
  return {};
}

StoreStatus SqlStore::match_waiting_reports(SqlConnection& c, const std::string& account,
                                            const std::vector<std::pair<uint64_t, size_t>>& parts,
                                            int64_t now_ms) {
  // Each part's range, split where the sequence field comes round.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (auto [msg_id, count] : parts) {
    if (count == 0) continue;
    uint64_t last = MsgId::from_value(msg_id).plus(static_cast<uint32_t>(count - 1)).value();
    if ((last & 0xFFFF) >= (msg_id & 0xFFFF)) {
      ranges.emplace_back(msg_id, last);
    } else {
      ranges.emplace_back(msg_id, msg_id | 0xFFFF);
      ranges.emplace_back(last & ~uint64_t{0xFFFF}, last);
    }
  }
  constexpr size_t kRanges = 64;
  std::vector<IncomingReport> reports;
  std::vector<int64_t> ids;
  for (size_t first = 0; first < ranges.size(); first += kRanges) {
    SqlParams params{account};
    std::string any;
    size_t n = std::min(ranges.size(), first + kRanges) - first;
    for (size_t k = 0; k < padded(n); ++k) {
      auto [low, top] = ranges[first + std::min(k, n - 1)];
      any += (k ? " OR msg_id BETWEEN " : "msg_id BETWEEN ") + placeholder(params, as_column(low));
      any += " AND " + placeholder(params, as_column(top));
    }
    SqlResult r = c.run(
        "SELECT id, msg_id, destination, stat, submit_time, done_time FROM unmatched_reports "
        "WHERE account = $1 AND (" +
            any + ") ORDER BY id",
        params);
    if (!r.ok) return failed(r);
    for (const SqlRow& row : r.rows) {
      reports.push_back({account, from_column(row.integer(1)), row.text(2), row.text(3),
                         row.text(4), row.text(5)});
      ids.push_back(row.integer(0));
    }
  }
  if (reports.empty()) return {};
  std::vector<MatchFound> found;
  std::vector<NewEvent> events;
  StoreStatus status = find_matches(c, reports, found);
  if (!status.ok || !(status = store_matched(c, reports, found, now_ms, events)).ok) return status;
  std::vector<int64_t> matched;
  for (size_t i = 0; i < reports.size(); ++i)
    if (found[i].match.matched) matched.push_back(ids[i]);
  std::sort(matched.begin(), matched.end());
  for (size_t first = 0; first < matched.size(); first += kInChunk) {
    SqlParams params;
    SqlResult d =
        c.run("DELETE FROM unmatched_reports WHERE id IN (" + in_list(matched, first, params) + ")",
              params);
    if (!d.ok) return failed(d);
  }
  return add_events(c, events, now_ms);
}

StoreStatus SqlStore::store_reports(SqlConnection& c, const std::vector<IncomingReport>& reports,
                                    int64_t now_ms, std::vector<ReportMatch>& matches,
                                    std::vector<NewEvent>& events) {
  matches.assign(reports.size(), ReportMatch{});
  std::vector<MatchFound> found;
  StoreStatus status = find_matches(c, reports, found);
  if (!status.ok || !(status = store_matched(c, reports, found, now_ms, events)).ok) return status;
  std::vector<size_t> unmatched;
  for (size_t i = 0; i < reports.size(); ++i) {
    matches[i] = found[i].match;
    if (!matches[i].matched) unmatched.push_back(i);
  }
  if (unmatched.empty()) return {};
  // The others looked for again, and kept as unmatched, under the feed lock,
  // which part_outcome(s) holds while it looks for the reports kept
  // unmatched before its answer was stored: of an answer and its report
  // stored at the same moment on two nodes, the second sees the first's.
  under_feed_lock(
      [this, &reports, &matches, unmatched = std::move(unmatched), now_ms](SqlConnection& c) {
        std::vector<IncomingReport> again;
        for (size_t i : unmatched) again.push_back(reports[i]);
        std::vector<MatchFound> found;
        std::vector<NewEvent> events;
        StoreStatus status = find_matches(c, again, found);
        if (!status.ok || !(status = store_matched(c, again, found, now_ms, events)).ok)
          return status;
        for (size_t k = 0; k < unmatched.size(); ++k) {
          ReportMatch& match = matches[unmatched[k]];
          match = found[k].match;
          if (match.matched) continue;
          const IncomingReport& report = again[k];
          // A gateway sends a report again when its answer did not come (the
          // node that read it died before storing it had been answered): keep one.
          SqlResult seen = c.run(
              "SELECT 1 FROM unmatched_reports WHERE account = $1 AND msg_id = $2 AND destination "
              "= $3 LIMIT 1",
              {report.account, as_column(report.msg_id), report.destination});
          if (!seen.ok) return failed(seen);
          if (!seen.rows.empty()) {
            match.duplicate = true;
            continue;
          }
          SqlResult r = c.run(
              "INSERT INTO unmatched_reports (account, msg_id, destination, stat, submit_time, "
              "done_time, received_ms) "
              "VALUES ($1, $2, $3, $4, $5, $6, $7)",
              {report.account, as_column(report.msg_id), report.destination, report.stat,
               report.submit_time, report.done_time, now_ms});
          if (!r.ok) return failed(r);
        }
        return add_events(c, std::move(events), now_ms);
      });
  return {};
}

StoreStatus SqlStore::add_report(const IncomingReport& report, int64_t now_ms, ReportMatch& match) {
  std::vector<ReportMatch> matches;
  StoreStatus status = add_reports({report}, now_ms, matches);
  if (status.ok) match = matches.at(0);
  return status;
}

StoreStatus SqlStore::add_reports(const std::vector<IncomingReport>& reports, int64_t now_ms,
                                  std::vector<ReportMatch>& matches) {
  return write([&](SqlConnection& c) -> StoreStatus {
    // Their events after them, several rows a statement, in the same order.
    std::vector<NewEvent> events;
    StoreStatus status = store_reports(c, reports, now_ms, matches, events);
    return status.ok ? add_events(c, std::move(events), now_ms) : status;
  });
}

StoreStatus SqlStore::unmatched_reports(int64_t& count) {
  return read([&](SqlConnection& c) -> StoreStatus {
    SqlResult r = c.run("SELECT COUNT(*) FROM unmatched_reports", {});
    if (!r.ok) return failed(r);
    count = r.rows.at(0).integer(0);
    return {};
  });
}

StoreStatus SqlStore::reports_awaited(int64_t now_ms, int64_t& count) {
  return read([&](SqlConnection& c) -> StoreStatus {
    // The terms of the parts_reports_due index's condition, as written there.
    SqlResult r = c.run(
        "SELECT COALESCE(SUM(reports_due), 0) FROM parts WHERE state = 2 AND reports_due > 0 AND "
        "answered_ms > $1",
        {now_ms - kReportWaitMs});
    if (!r.ok) return failed(r);
    count = r.rows.at(0).integer(0);
    return {};
  });
}

StoreStatus SqlStore::add_mo(const IncomingMo& mo, int64_t now_ms, int64_t& id) {
  return write([&](SqlConnection&) -> StoreStatus {
    // Under the feed lock: a node storing the same DELIVER at once has
    // committed it before this one looks.
    under_feed_lock([&](SqlConnection& c) -> StoreStatus {
      if (mo.msg_id != 0) {
        SqlResult seen = c.run("SELECT id, received_ms FROM mo WHERE account = $1 AND msg_id = $2",
                               {mo.account, as_column(mo.msg_id)});
        if (!seen.ok) return failed(seen);
        if (!seen.rows.empty()) {
          if (seen.rows[0].integer(1) > now_ms - kMoRepeatMs) {
            id = seen.rows[0].integer(0);
            return {};
          }
          // A Msg_Id names no year: one seen long ago is another message's.
          // The old row gives up its key to the new one.
          SqlResult r = c.run("UPDATE mo SET msg_id = 0 WHERE id = $1", {seen.rows[0].integer(0)});
          if (!r.ok) return failed(r);
        }
      }
      SqlResult r = c.run(
          "INSERT INTO mo (account, src_terminal_id, dest_id, service_id, msg_fmt, body, parts, "
          "received_ms, msg_id) "
          "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) RETURNING id",
          {mo.account, mo.src_terminal_id, mo.dest_id, mo.service_id, mo.msg_fmt, mo.text, mo.parts,
           now_ms, as_column(mo.msg_id)});
      if (!r.ok) return failed(r);
      id = r.rows.at(0).integer(0);
      nlohmann::json payload = {{"type", event_type_name(EventType::mo)},
                                {"mo", id},
                                {"account", mo.account},
                                {"src_terminal_id", mo.src_terminal_id},
                                {"dest_id", mo.dest_id},
                                {"service_id", mo.service_id},
                                {"msg_fmt", mo.msg_fmt},
                                {"text", mo.text},
                                {"parts", mo.parts}};
      return add_events(c, {{EventType::mo, 0, mo.account, to_json(payload)}}, now_ms);
    });
    return {};
  });
}

StoreStatus SqlStore::list_mo(const std::vector<std::string>& accounts, int64_t after, int limit,
                              std::vector<StoredMo>& out, int64_t& next) {
  out.clear();
  next = 0;
  limit = std::max(1, limit);
  SqlParams params;
  std::string sql =
      "SELECT id, account, src_terminal_id, dest_id, service_id, msg_fmt, body, parts, "
      "received_ms, msg_id FROM mo "
      "WHERE id > " +
      placeholder(params, after) + accounts_clause(accounts, params) + " ORDER BY id LIMIT " +
      placeholder(params, limit + 1);
  return read([&](SqlConnection& c) -> StoreStatus {
    SqlResult r = c.run(sql, params);
    if (!r.ok) return failed(r);
    for (size_t i = 0; i < r.rows.size() && i < static_cast<size_t>(limit); ++i) {
      const SqlRow& row = r.rows[i];
      StoredMo mo;
      mo.id = row.integer(0);
      mo.mo = IncomingMo{row.text(1),
                         row.text(2),
                         row.text(3),
                         row.text(4),
                         static_cast<uint8_t>(row.integer(5)),
                         row.text(6),
                         static_cast<int>(row.integer(7)),
                         from_column(row.integer(9))};
      mo.received_ms = row.integer(8);
      out.push_back(std::move(mo));
    }
    if (r.rows.size() > static_cast<size_t>(limit)) next = out.back().id;
    return {};
  });
}

StoreStatus SqlStore::list_events(const std::vector<std::string>& accounts, int64_t after,
                                  int limit, std::vector<StoredEvent>& out) {
  out.clear();
  SqlParams params;
  std::string sql = std::string(kEventColumns) + " WHERE id > " + placeholder(params, after) +
                    accounts_clause(accounts, params) + " ORDER BY id LIMIT " +
                    placeholder(params, std::max(1, limit));
  return read([&](SqlConnection& c) { return load_events(c, sql, params, out); });
}

std::string SqlStore::due_events_sql(bool lock) const {
  // MO events (message 0) stand alone; a message's event waits for every
  // earlier undelivered one of the same message.
  return std::string(kEventColumns) +
         // The IN list leads SQLite to the due index; the conditions on `e`
         // itself are checked again by PostgreSQL on a row another node
         // changed while this one waited for it.
         " e WHERE e.id IN (SELECT id FROM events WHERE delivered = 0 AND next_attempt_ms <= $1) "
         "AND "
         "e.delivered = 0 AND e.next_attempt_ms <= $1 AND (e.message_id = 0 OR NOT EXISTS ("
         "SELECT 1 FROM events f WHERE f.delivered = 0 AND f.message_id = e.message_id AND f.id < "
         "e.id)) "
         "ORDER BY e.id LIMIT $2" +
         (lock && !dialect_.skip_locked.empty() ? " " + dialect_.skip_locked : "");
}

StoreStatus SqlStore::due_events(int64_t now_ms, int limit, std::vector<StoredEvent>& out) {
  out.clear();
  return read([&](SqlConnection& c) {
    return load_events(c, due_events_sql(false), {now_ms, std::max(1, limit)}, out);
  });
}

StoreStatus SqlStore::claim_events(int64_t now_ms, int64_t lease_until_ms, int limit,
                                   std::vector<StoredEvent>& out) {
  return write([&](SqlConnection& c) -> StoreStatus {
    out.clear();
    StoreStatus status = load_events(c, due_events_sql(true), {now_ms, std::max(1, limit)}, out);
    if (!status.ok) return status;
    for (const StoredEvent& event : out) {
      SqlResult r =
          c.run("UPDATE events SET next_attempt_ms = $2 WHERE id = $1", {event.id, lease_until_ms});
      if (!r.ok) return failed(r);
    }
    return {};
  });
}

StoreStatus SqlStore::event_delivered(int64_t id) {
  return write([&](SqlConnection& c) -> StoreStatus {
    SqlResult r = c.run(
        "UPDATE events SET delivered = $2, attempts = attempts + 1 WHERE id = $1 RETURNING id",
        {id, kEventDelivered});
    if (!r.ok) return failed(r);
    return r.rows.empty() ? not_found("no such event") : StoreStatus{};
  });
}

StoreStatus SqlStore::event_failed(int64_t id, int64_t next_attempt_ms, const std::string& error) {
  return write([&](SqlConnection& c) -> StoreStatus {
    SqlResult r = c.run(
        "UPDATE events SET attempts = attempts + 1, next_attempt_ms = $2, last_error = $3 WHERE id "
        "= $1 "
        "RETURNING id",
        {id, next_attempt_ms, error});
    if (!r.ok) return failed(r);
    return r.rows.empty() ? not_found("no such event") : StoreStatus{};
  });
}

StoreStatus SqlStore::event_given_up(int64_t id, const std::string& error) {
  return write([&](SqlConnection& c) -> StoreStatus {
    SqlResult r = c.run(
        "UPDATE events SET delivered = $2, attempts = attempts + 1, last_error = $3 WHERE id = $1 "
        "AND delivered = 0 "
        "RETURNING id",
        {id, kEventGivenUp, error});
    if (!r.ok) return failed(r);
    return r.rows.empty() ? not_found("no such pending event") : StoreStatus{};
  });
}

StoreStatus SqlStore::settle_events(const std::vector<EventOutcome>& outcomes, int& given_up) {
  return write([&](SqlConnection& c) -> StoreStatus {
    given_up = 0;
    for (const EventOutcome& o : outcomes) {
      SqlResult r;
      switch (o.kind) {
        case EventOutcome::Kind::delivered:
          r = c.run("UPDATE events SET delivered = $2, attempts = attempts + 1 WHERE id = $1",
                    {o.id, kEventDelivered});
          break;
        case EventOutcome::Kind::failed:
          r = c.run(
              "UPDATE events SET attempts = attempts + 1, next_attempt_ms = $2, last_error = $3 "
              "WHERE id = $1 AND delivered = 0",
              {o.id, o.next_attempt_ms, o.error});
          break;
        case EventOutcome::Kind::given_up:
          r = c.run(
              "UPDATE events SET delivered = $2, attempts = attempts + 1, last_error = $3 WHERE "
              "id = $1 AND delivered = 0 RETURNING id",
              {o.id, kEventGivenUp, o.error});
          if (r.ok) given_up += static_cast<int>(r.rows.size());
          break;
      }
      if (!r.ok) return failed(r);
    }
    return {};
  });
}

StoreStatus SqlStore::event_backlog(int64_t& count) {
  return read([&](SqlConnection& c) -> StoreStatus {
    SqlResult r = c.run("SELECT COUNT(*) FROM events WHERE delivered = 0", {});
    if (!r.ok) return failed(r);
    count = r.rows.at(0).integer(0);
    return {};
  });
}

StoreStatus SqlStore::queue_depth(std::vector<QueueDepth>& out) {
  out.clear();
  return read([&](SqlConnection& c) -> StoreStatus {
    SqlResult r = c.run(
        "SELECT account, state, COUNT(*) FROM messages WHERE state IN (0, 1) GROUP BY account, "
        "state "
        "ORDER BY account, state",
        {});
    if (!r.ok) return failed(r);
    for (const SqlRow& row : r.rows)
      out.push_back({row.text(0), static_cast<MessageState>(row.integer(1)), row.integer(2)});
    return {};
  });
}

int SqlStore::schema_version() {
  int version = 0;
  read([&](SqlConnection& c) -> StoreStatus {
    SqlResult r = c.run("SELECT COALESCE(MAX(version), 0) FROM schema_version", {});
    if (!r.ok) return failed(r);
    version = static_cast<int>(r.rows.at(0).integer(0));
    return {};
  });
  return version;
}

}  // namespace kestrix::service::detail
