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
                                         std::string& error) {
  std::unique_ptr<SqlConnection> writer = factory(error);
  if (!writer) return nullptr;
  if (!apply_migrations(*writer, dialect, error)) return nullptr;
  return std::unique_ptr<SqlStore>(new SqlStore(dialect, std::move(factory), std::move(writer)));
}

SqlStore::SqlStore(const SqlDialect& dialect, ConnectionFactory factory,
                   std::unique_ptr<SqlConnection> writer)
    : m_dialect(dialect), m_factory(std::move(factory)), m_writer(std::move(writer)) {
  m_writer_thread = std::thread([this] { writer_loop(); });
}

SqlStore::~SqlStore() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  m_writer_thread.join();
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
  m_wake.notify_all();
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

void SqlStore::writer_loop() {
  name_this_thread("kx-store");
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_wake.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
    if (m_queue.empty()) return;  // stopping, nothing left
    std::vector<std::shared_ptr<Request>> owners;
    std::vector<Request*> group;
    while (!m_queue.empty() && group.size() < kMaxGroup) {
      owners.push_back(std::move(m_queue.front()));
      group.push_back(owners.back().get());
      m_queue.pop_front();
    }
    lock.unlock();
    run_group(group);
    lock.lock();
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
    m_writer->script("ROLLBACK");
    if (may_retry && m_writer->healthy()) return true;
    return fail_all(status);
  };
  if (!m_writer->healthy()) {
    std::string error;
    if (!m_writer->reconnect(error)) return fail_all(unavailable(error));
  }
  // First without savepoints (a round trip less per request on a database
  // server); when a request fails, the whole group runs again, each request
  // inside a savepoint of its own so that only the failing one is undone.
  // Requests start by resetting their results, so running one again is safe.
  for (bool savepoints : {group.size() == 1, true}) {
    SqlResult r = m_writer->script(m_dialect.begin_write);
    if (!r.ok) return fail_all(failed(r));
    m_feed_locked = false;
    m_pending_events.clear();
    m_under_feed.clear();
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
      StoreStatus status = insert_many(*m_writer, messages, 0, now_ms(), ids);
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
      if (savepoints && !(r = m_writer->script("SAVEPOINT request")).ok) {
        m_writer->script("ROLLBACK");
        return fail_all(failed(r));
      }
      bool feed_locked = m_feed_locked;
      request->status = request->work(*m_writer);
      // With savepoints, each request's part under the feed lock runs
      // inside its own savepoint, right after the rest of it.
      if (request->status.ok && savepoints) request->status = run_under_feed(*m_writer);
      if (request->status.unavailable) return rolled_back(request->status);
      if (!savepoints) {
        if (request->status.ok) continue;
        again = true;
        break;
      }
      if (!request->status.ok) {
        m_feed_locked = feed_locked;
        m_pending_events.clear();
        m_under_feed.clear();
        if (!(r = m_writer->script("ROLLBACK TO SAVEPOINT request")).ok) {
          // The whole transaction is gone: nothing of this group holds.
          StoreStatus own = request->status;
          m_writer->script("ROLLBACK");
          fail_all(failed(r));
          request->status = own;
          return false;
        }
      }
      m_writer->script("RELEASE SAVEPOINT request");
    }
    if (!again && !savepoints) {
      // Without savepoints: every request's part under the feed lock at the
      // end, in the order of the requests.
      StoreStatus status = run_under_feed(*m_writer);
      if (status.unavailable) return rolled_back(status);
      again = !status.ok;
    }
    if (again) {
      m_writer->script("ROLLBACK");
      continue;
    }
    if (!(r = m_writer->script("COMMIT")).ok) {
      m_writer->script("ROLLBACK");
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
  if (m_feed_locked || m_dialect.feed_lock.empty()) return {};
  SqlResult r = c.script(m_dialect.feed_lock);
  if (!r.ok) return failed(r);
  m_feed_locked = true;
  return {};
}

void SqlStore::under_feed_lock(Work work) {
  m_under_feed.push_back(std::move(work));
}

StoreStatus SqlStore::run_under_feed(SqlConnection& c) {
  if (m_under_feed.empty() && m_pending_events.empty()) return {};
  StoreStatus status = lock_feed(c);
  // The work may add events (and, in turn, work of its own).
  for (size_t i = 0; status.ok && i < m_under_feed.size(); ++i) {
    Work work = std::move(m_under_feed[i]);
    status = work(c);
  }
  m_under_feed.clear();
  for (size_t i = 0; status.ok && i < m_pending_events.size(); ++i)
    status = insert_events(c, m_pending_events[i].second, m_pending_events[i].first);
  m_pending_events.clear();
  return status;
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
