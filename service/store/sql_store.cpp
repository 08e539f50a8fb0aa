// SqlStore's group-commit writer and its reads: the queue of write requests,
// the transaction each group of them runs in, the feed lock, and the pool
// of reader connections.
#include "service/store/sql_store.h"

#include "base/internal/thread_name.h"
#include "service/store/sql_rows.h"

namespace kestrix::service::detail {

namespace {

// Most write requests one transaction takes.
constexpr size_t kMaxGroup = 1024;
// Idle reader connections kept.
constexpr size_t kMaxIdleReaders = 16;

}  // namespace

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
  // Set for a caller that does not wait: called instead of the wake.
  std::function<void(const StoreStatus&)> on_done;
};

std::unique_ptr<SqlStore> SqlStore::open(const SqlDialect& dialect, ConnectionFactory factory,
                                         std::string& error, int writers) {
  std::vector<std::unique_ptr<SqlConnection>> connections;
  connections.push_back(factory(error));
  if (!connections.back()) return nullptr;
  if (!apply_migrations(*connections.back(), dialect, error)) return nullptr;
  while (static_cast<int>(connections.size()) < writers) {
    connections.push_back(factory(error));
    if (!connections.back()) return nullptr;
  }
  return std::unique_ptr<SqlStore>(
      new SqlStore(dialect, std::move(factory), std::move(connections)));
}

SqlStore::SqlStore(const SqlDialect& dialect, ConnectionFactory factory,
                   std::vector<std::unique_ptr<SqlConnection>> writers)
    : m_dialect(dialect), m_factory(std::move(factory)), m_writers(std::move(writers)) {
  for (auto& writer : m_writers)
    m_writer_threads.emplace_back([this, &writer = *writer] { writer_loop(writer); });
}

SqlStore::~SqlStore() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  for (std::thread& thread : m_writer_threads) thread.join();
}

SqlStore::Feed& SqlStore::feed() {
  // A writer thread serves one store: its transaction's state is its own.
  static thread_local Feed state;
  return state;
}

int64_t SqlStore::commits() const {
  std::lock_guard lock(m_mutex);
  return m_commits;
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
  std::unique_lock lock(m_mutex);
  if (m_stopping) return refused("the store is closing");
  m_queue.push_back(request);
  m_wake.notify_one();
  request->committed.wait(lock, [&] { return request->done; });
  return request->status;
}

void SqlStore::write_async(Work work, const std::vector<NewMessage>* plain,
                           std::function<void(std::vector<int64_t>)> plain_done,
                           std::function<void(const StoreStatus&)> done) {
  auto request = std::make_shared<Request>();
  request->work = std::move(work);
  request->plain = plain;
  request->plain_done = std::move(plain_done);
  request->on_done = std::move(done);
  {
    std::lock_guard lock(m_mutex);
    if (!m_stopping) {
      m_queue.push_back(request);
      m_wake.notify_all();
      return;
    }
  }
  request->on_done(refused("the store is closing"));
}

void SqlStore::writer_loop(SqlConnection& writer) {
  name_this_thread("kx-store");
  std::unique_lock lock(m_mutex);
  int64_t losses_seen = m_writer_losses;
  for (;;) {
    m_wake.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
    // Another writer lost its connection: the database went away (or
    // restarted), and this one's is most likely gone too, though it does
    // not know yet. It connects again rather than fail a request first.
    const bool reconnect = losses_seen != m_writer_losses;
    losses_seen = m_writer_losses;
    if (m_queue.empty()) return;  // stopping, nothing left
    std::vector<std::shared_ptr<Request>> owners;
    std::vector<Request*> group;
    while (!m_queue.empty() && group.size() < kMaxGroup) {
      owners.push_back(std::move(m_queue.front()));
      group.push_back(owners.back().get());
      m_queue.pop_front();
    }
    lock.unlock();
    if (reconnect) {
      std::string error;
      writer.reconnect(error);  // on failure, the group is told
    }
    run_group(writer, group);
    const bool lost = !writer.healthy();
    lock.lock();
    if (lost) losses_seen = ++m_writer_losses;
    for (Request* request : group) request->done = true;
    // Each caller is woken alone, once the lock is free, so that the woken
    // do not queue on it.
    lock.unlock();
    for (Request* request : group)
      if (request->on_done)
        request->on_done(request->status);
      else
        request->committed.notify_one();
    owners.clear();
    lock.lock();
  }
}

void SqlStore::run_group(SqlConnection& writer, std::vector<Request*>& group) {
  constexpr int kTries = 5;
  for (int attempt = 1; run_group_once(writer, group, attempt < kTries); ++attempt) {}
}

bool SqlStore::run_group_once(SqlConnection& writer, std::vector<Request*>& group, bool may_retry) {
  Feed& pending = feed();
  auto fail_all = [&](const StoreStatus& status) {
    for (Request* request : group) request->status = status;
    return false;
  };
  // After a failure that left the connection working (a deadlock the
  // database broke by failing this transaction): rolled back, run again.
  auto rolled_back = [&](const StoreStatus& status) {
    writer.script("ROLLBACK");
    if (may_retry && writer.healthy()) return true;
    return fail_all(status);
  };
  if (!writer.healthy()) {
    std::string error;
    if (!writer.reconnect(error)) return fail_all(unavailable(error));
  }
  // First without savepoints (a round trip less per request on a database
  // server); when a request fails, the whole group runs again, each request
  // inside a savepoint of its own so that only the failing one is undone.
  // Requests start by resetting their results, so running one again is safe.
  for (bool savepoints : {group.size() == 1, true}) {
    SqlResult r = writer.send(m_dialect.begin_write, {});
    if (!r.ok) return fail_all(failed(r));
    pending.locked = false;
    pending.events.clear();
    pending.under.clear();
    pending.backlog.clear();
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
      StoreStatus status = insert_many(writer, messages, 0, now_ms(), ids);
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
      if (savepoints && !(r = writer.script("SAVEPOINT request")).ok) {
        writer.script("ROLLBACK");
        return fail_all(failed(r));
      }
      bool feed_locked = pending.locked;
      std::map<std::string, int64_t> backlog_before;
      if (savepoints) backlog_before = pending.backlog;
      request->status = request->work(writer);
      // With savepoints, each request's part under the feed lock runs
      // inside its own savepoint, right after the rest of it.
      if (request->status.ok && savepoints) request->status = run_under_feed(writer);
      // What the connection held back of the request is sent with the
      // RELEASE, and fails there.
      if (request->status.ok && savepoints && !(r = writer.script("RELEASE SAVEPOINT request")).ok)
        request->status = failed(r);
      if (request->status.unavailable) return rolled_back(request->status);
      if (!savepoints) {
        if (request->status.ok) continue;
        again = true;
        break;
      }
      if (!request->status.ok) {
        pending.locked = feed_locked;
        pending.events.clear();
        pending.under.clear();
        pending.backlog = std::move(backlog_before);
        if (!(r = writer.script("ROLLBACK TO SAVEPOINT request")).ok) {
          // The whole transaction is gone: nothing of this group holds.
          StoreStatus own = request->status;
          writer.script("ROLLBACK");
          fail_all(failed(r));
          request->status = own;
          return false;
        }
        writer.script("RELEASE SAVEPOINT request");
      }
    }
    if (!again && !savepoints) {
      // Without savepoints: every request's part under the feed lock at the
      // end, in the order of the requests.
      StoreStatus status = run_under_feed(writer);
      if (status.unavailable) return rolled_back(status);
      again = !status.ok;
    }
    if (!again) {
      // The pending events' counters, each account's change once.
      StoreStatus status = write_backlog(writer);
      if (!status.ok) return rolled_back(status);
    }
    if (again) {
      writer.script("ROLLBACK");
      continue;
    }
    if (!(r = writer.script("COMMIT")).ok) {
      // A statement sent with the COMMIT met a deadlock the database broke:
      // nothing holds, and the group runs again.
      if (r.transient) return rolled_back(failed(r));
      writer.script("ROLLBACK");
      for (Request* request : group)
        if (request->status.ok) request->status = failed(r);
      return false;
    }
    std::lock_guard lock(m_mutex);
    ++m_commits;
    return false;
  }
  return false;
}

StoreStatus SqlStore::read(const Read& work) {
  std::unique_ptr<SqlConnection> c;
  {
    std::lock_guard lock(m_readers_mutex);
    if (!m_readers.empty()) {
      c = std::move(m_readers.back());
      m_readers.pop_back();
    }
  }
  std::string error;
  if (!c && !(c = m_factory(error))) return unavailable(error);
  if (!c->healthy() && !c->reconnect(error)) return unavailable(error);
  SqlResult r = c->script(m_dialect.begin_read);
  if (!r.ok) return failed(r);
  StoreStatus status = work(*c);
  c->script(status.ok ? "COMMIT" : "ROLLBACK");
  if (c->healthy()) {
    std::lock_guard lock(m_readers_mutex);
    if (m_readers.size() < kMaxIdleReaders) m_readers.push_back(std::move(c));
  }
  return status;
}

StoreStatus SqlStore::lock_feed(SqlConnection& c) {
  if (feed().locked || m_dialect.feed_lock.empty()) return {};
  SqlResult r = c.send(m_dialect.feed_lock, {});
  if (!r.ok) return failed(r);
  feed().locked = true;
  return {};
}

void SqlStore::under_feed_lock(Work work) {
  feed().under.push_back(std::move(work));
}

StoreStatus SqlStore::run_under_feed(SqlConnection& c) {
  Feed& pending = feed();
  if (pending.under.empty() && pending.events.empty()) return {};
  StoreStatus status = lock_feed(c);
  // The work may add events (and, in turn, work of its own).
  for (size_t i = 0; status.ok && i < pending.under.size(); ++i) {
    Work work = std::move(pending.under[i]);
    status = work(c);
  }
  pending.under.clear();
  for (size_t i = 0; status.ok && i < pending.events.size(); ++i)
    status = insert_events(c, pending.events[i].second, pending.events[i].first);
  pending.events.clear();
  return status;
}

// A result of 0 means that no migration is recorded or that the read failed; the status is not
// passed on.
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
