// SqlStore's events and MO messages: the event rows written with the
// changes they tell of, their delivery state, and the MO messages.
#include "service/store/sql_store.h"

#include "service/store/sql_rows.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <unordered_set>

namespace kestrix::service::detail {

namespace {

// How long an MO's Msg_Id marks a DELIVER sent again rather than a new
// message: a gateway repeats an unanswered DELIVER within minutes, and the
// same Msg_Id comes back only a year later.
constexpr int64_t kMoRepeatMs = 7LL * 24 * 3600 * 1000;

}  // namespace

StoreStatus SqlStore::add_events(SqlConnection&, std::vector<NewEvent> events, int64_t now_ms) {
  if (!events.empty()) feed().events.emplace_back(now_ms, std::move(events));
  return {};
}

StoreStatus SqlStore::insert_events(SqlConnection& c, const std::vector<NewEvent>& events,
                                    int64_t now_ms) {
  if (events.empty()) return {};
  // Each row is flagged `head` as it is added: an MO event always, a
  // message's first event when the message has no pending event yet (the
  // later ones follow it). Looked up first, under the feed lock, as the
  // settlements that move a head are.
  std::vector<int64_t> ids;
  for (const NewEvent& e : events)
    if (e.message_id != 0) ids.push_back(e.message_id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::unordered_set<int64_t> pending;
  for (size_t first = 0; first < ids.size(); first += kInChunk) {
    SqlParams params;
    SqlResult r = c.run("SELECT DISTINCT message_id FROM events WHERE delivered = " + kPending +
                            " AND message_id IN (" + in_list(ids, first, params) + ")",
                        params);
    if (!r.ok) return failed(r);
    for (const SqlRow& row : r.rows) pending.insert(row.integer(0));
  }
  // In order, several rows a statement: the ids keep the order of the list.
  // Chunks of a power of two rows, so that few statement texts are prepared.
  for (size_t first = 0, rows = 0; first < events.size(); first += rows) {
    rows = next_chunk(events.size() - first);
    SqlParams params{now_ms};
    std::string sql =
        "INSERT INTO events (kind, message_id, account, payload, created_ms, next_attempt_ms, "
        "head) VALUES ";
    for (size_t i = first; i < first + rows; ++i) {
      const NewEvent& e = events[i];
      const bool head = e.message_id == 0 || pending.insert(e.message_id).second;
      sql += (i == first ? "(" : ", (") + placeholder(params, static_cast<int>(e.type)) + ", " +
             placeholder(params, e.message_id) + ", " + placeholder(params, e.account) + ", " +
             placeholder(params, e.payload) + ", $1, $1, " + placeholder(params, head ? 1 : 0) +
             ")";
    }
    SqlResult r = c.send(sql, params);
    if (!r.ok) return failed(r);
  }
  for (const NewEvent& e : events) count_backlog(e.account, 1);
  return {};
}

StoreStatus SqlStore::promote_heads(SqlConnection& c, std::vector<int64_t> message_ids) {
  std::sort(message_ids.begin(), message_ids.end());
  message_ids.erase(std::unique(message_ids.begin(), message_ids.end()), message_ids.end());
  for (size_t first = 0, n = 0; first < message_ids.size(); first += n) {
    n = next_chunk(message_ids.size() - first);
    SqlParams params;
    std::string list;
    for (size_t i = first; i < first + n; ++i)
      list += (i == first ? "" : ", ") + placeholder(params, message_ids[i]);
    SqlResult r = c.send(
        "UPDATE events SET head = 1 WHERE head = 0 AND id IN (SELECT MIN(id) FROM events WHERE "
        "delivered = " +
            kPending + " AND message_id IN (" + list + ") GROUP BY message_id)",
        params);
    if (!r.ok) return failed(r);
  }
  return {};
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
  std::string sql = mo_list_sql(after, params);
  return read([&](SqlConnection& c) -> StoreStatus {
    SqlResult r = run_page(c, sql, params, accounts, false, limit + 1);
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
  std::string sql = events_list_sql(after, params);
  return read([&](SqlConnection& c) -> StoreStatus {
    SqlResult r = run_page(c, sql, params, accounts, false, std::max(1, limit));
    if (!r.ok) return failed(r);
    for (const SqlRow& row : r.rows) out.push_back(event_from_row(row));
    return complete_payloads(c, out);
  });
}

std::string due_events_query(const SqlDialect& dialect, bool lock) {
  // Only the first undelivered event of each message is flagged `head`
  // (MO events, message 0, always are), so the due index lists just the
  // events that may go now, in the order they are taken.
  return std::string(kEventColumns) + " WHERE delivered = " + kPending +
         " AND head = 1 AND next_attempt_ms <= $1 ORDER BY next_attempt_ms, id LIMIT $2" +
         (lock && !dialect.skip_locked.empty() ? " " + dialect.skip_locked : "");
}

std::string SqlStore::due_events_sql(bool lock) const {
  return due_events_query(m_dialect, lock);
}

void SqlStore::promote_after(std::vector<int64_t> message_ids) {
  // Under the feed lock, as the inserts are: a node adding a message's
  // next event and one settling its head take turns, so the new head is
  // flagged by whichever of them commits second.
  if (message_ids.empty()) return;
  under_feed_lock(
      [this, ids = std::move(message_ids)](SqlConnection& c) { return promote_heads(c, ids); });
}

StoreStatus SqlStore::claim_events(int64_t now_ms, int64_t lease_until_ms, int limit,
                                   std::vector<StoredEvent>& out) {
  StoreStatus status = write([&](SqlConnection& c) -> StoreStatus {
    out.clear();
    StoreStatus status = load_events(c, due_events_sql(true), {now_ms, std::max(1, limit)}, out);
    if (!status.ok) return status;
    std::vector<int64_t> ids;
    ids.reserve(out.size());
    for (const StoredEvent& event : out) ids.push_back(event.id);
    for (size_t first = 0; first < ids.size(); first += kInChunk) {
      SqlParams params{lease_until_ms};
      const std::string in = in_list(ids, first, params);
      SqlResult r =
          c.send("UPDATE events SET next_attempt_ms = $1 WHERE id IN (" + in + ")", params);
      if (!r.ok) return failed(r);
    }
    return {};
  });
  // The bodies are made outside the writer (the report rows they come from
  // never change once stored). Events claimed whose bodies could not be
  // read are taken again when their lease runs out.
  if (status.ok) status = read([&](SqlConnection& c) { return complete_payloads(c, out); });
  if (!status.ok) out.clear();
  return status;
}

StoreStatus SqlStore::event_delivered(int64_t id) {
  return write([&](SqlConnection& c) -> StoreStatus {
    SqlResult r = c.run(
        "UPDATE events SET delivered = $2, attempts = attempts + 1 WHERE id = $1 AND delivered = " +
            kPending + " RETURNING message_id, account",
        {id, kEventDelivered});
    if (!r.ok) return failed(r);
    if (r.rows.empty()) {
      // Settled already (posted again after its lease ran out): counted
      // once, when it left the backlog.
      r = c.run(
          "UPDATE events SET delivered = $2, attempts = attempts + 1 WHERE id = $1 RETURNING id",
          {id, kEventDelivered});
      if (!r.ok) return failed(r);
      return r.rows.empty() ? not_found("no such event") : StoreStatus{};
    }
    count_backlog(r.rows[0].text(1), -1);
    if (r.rows[0].integer(0) != 0) promote_after({r.rows[0].integer(0)});
    return StoreStatus{};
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
        "AND delivered = " +
            kPending + " RETURNING message_id, account",
        {id, kEventGivenUp, error});
    if (!r.ok) return failed(r);
    if (r.rows.empty()) return not_found("no such pending event");
    count_backlog(r.rows[0].text(1), -1);
    if (r.rows[0].integer(0) != 0) promote_after({r.rows[0].integer(0)});
    return StoreStatus{};
  });
}

StoreStatus SqlStore::settle_events(const std::vector<EventOutcome>& outcomes, int& given_up) {
  // Outcomes alike share a statement: the delivered ones, those given up
  // for the same error, those failed with the same next try and error.
  // An event settled already is passed over; one delivered wins over any
  // other outcome of it in the same call.
  std::vector<int64_t> delivered;
  std::map<std::string, std::vector<int64_t>> gave_up;
  std::map<std::pair<int64_t, std::string>, std::vector<int64_t>> retried;
  for (const EventOutcome& o : outcomes) switch (o.kind) {
      case EventOutcome::Kind::delivered:
        delivered.push_back(o.id);
        break;
      case EventOutcome::Kind::given_up:
        gave_up[o.error].push_back(o.id);
        break;
      case EventOutcome::Kind::failed:
        retried[{o.next_attempt_ms, o.error}].push_back(o.id);
        break;
    }
  return write([&](SqlConnection& c) -> StoreStatus {
    given_up = 0;
    std::vector<int64_t> settled;
    // `set` with its parameters from $1, for the ids; the pending rows
    // changed leave the backlog when `settles`.
    auto update = [&](const std::string& set, const SqlParams& values,
                      const std::vector<int64_t>& ids, bool settles, int* count) -> StoreStatus {
      for (size_t first = 0; first < ids.size(); first += kInChunk) {
        SqlParams params = values;
        const std::string in = in_list(ids, first, params);
        const std::string sql = "UPDATE events SET " + set + " WHERE delivered = " + kPending +
                                " AND id IN (" + in + ")" +
                                (settles ? " RETURNING message_id, account" : "");
        SqlResult r = settles ? c.run(sql, params) : c.send(sql, params);
        if (!r.ok) return failed(r);
        if (count) *count += static_cast<int>(r.rows.size());
        for (const SqlRow& row : r.rows) {
          count_backlog(row.text(1), -1);
          if (row.integer(0) != 0) settled.push_back(row.integer(0));
        }
      }
      return {};
    };
    StoreStatus status = update("delivered = $1, attempts = attempts + 1", {kEventDelivered},
                                delivered, true, nullptr);
    for (const auto& [error, ids] : gave_up)
      if (status.ok)
        status = update("delivered = $1, attempts = attempts + 1, last_error = $2",
                        {kEventGivenUp, error}, ids, true, &given_up);
    for (const auto& [retry, ids] : retried)
      if (status.ok)
        status = update("attempts = attempts + 1, next_attempt_ms = $1, last_error = $2",
                        {retry.first, retry.second}, ids, false, nullptr);
    if (!status.ok) return status;
    promote_after(std::move(settled));
    return {};
  });
}

void SqlStore::count_backlog(const std::string& account, int64_t delta) {
  feed().backlog[account] += delta;
}

StoreStatus SqlStore::write_backlog(SqlConnection& c) {
  Feed& pending = feed();
  std::vector<std::pair<std::string, int64_t>> changes;
  for (const auto& [account, delta] : pending.backlog)
    if (delta != 0) changes.emplace_back(account, delta);
  pending.backlog.clear();
  if (changes.empty()) return {};
  // Under the feed lock, as every other write of these rows: nodes take
  // turns at them and never wait on each other's row locks.
  StoreStatus status = lock_feed(c);
  if (!status.ok) return status;
  for (size_t first = 0, rows = 0; first < changes.size(); first += rows) {
    rows = next_chunk(changes.size() - first);
    SqlParams params;
    std::string sql = "INSERT INTO event_backlog (account, pending) VALUES ";
    for (size_t i = first; i < first + rows; ++i)
      sql += (i == first ? "(" : ", (") + placeholder(params, changes[i].first) + ", " +
             placeholder(params, changes[i].second) + ")";
    sql +=
        " ON CONFLICT (account) DO UPDATE SET pending = event_backlog.pending + excluded.pending";
    SqlResult r = c.send(sql, params);
    if (!r.ok) return failed(r);
  }
  return {};
}

namespace {

// The figures' queries: counters and indexes alone, never a count over
// the events.
constexpr const char* kBacklogTotalSql = "SELECT COALESCE(SUM(pending), 0) FROM event_backlog";
constexpr const char* kBacklogByAccountSql =
    "SELECT account, pending FROM event_backlog WHERE pending <> 0";
constexpr const char* kUnmatchedByAccountSql =
    "SELECT account, COUNT(*) FROM unmatched_reports GROUP BY account";

std::string awaited_by_account_sql() {
  // The terms of the parts_reports_due index's condition, as written there.
  return "SELECT m.account, SUM(p.reports_due) FROM parts p JOIN messages m ON m.id = "
         "p.message_id WHERE p.state = " +
         kAccepted + " AND p.reports_due > 0 AND p.answered_ms > $1 GROUP BY m.account";
}

}  // namespace

std::vector<std::string> figure_queries(const SqlDialect&) {
  return {kBacklogTotalSql, kBacklogByAccountSql, kUnmatchedByAccountSql, awaited_by_account_sql()};
}

StoreStatus SqlStore::event_backlog(int64_t& count) {
  return read([&](SqlConnection& c) -> StoreStatus {
    SqlResult r = c.run(kBacklogTotalSql, {});
    if (!r.ok) return failed(r);
    count = r.rows.at(0).integer(0);
    return {};
  });
}

void SqlStore::set_backlog_cache_ms(int64_t ms) {
  std::lock_guard lock(m_backlog_mutex);
  m_backlog_cache_ms = ms;
}

void SqlStore::set_event_backlog_counted(bool counted) {
  std::lock_guard lock(m_backlog_mutex);
  m_event_backlog_counted = counted;
  m_backlog_known = false;
}

StoreStatus SqlStore::backlog_by_account(std::vector<AccountBacklog>& out) {
  // Held while counting: callers that come meanwhile wait for these figures
  // rather than count again.
  std::lock_guard lock(m_backlog_mutex);
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  if (m_backlog_known && now - m_backlog_at_ms < m_backlog_cache_ms) {
    out = m_backlog;
    return {};
  }
  std::map<std::string, AccountBacklog> by_account;
  StoreStatus status = read([&](SqlConnection& c) -> StoreStatus {
    SqlResult r;
    if (m_event_backlog_counted) {
      r = c.run(kBacklogByAccountSql, {});
      if (!r.ok) return failed(r);
      for (const SqlRow& row : r.rows) by_account[row.text(0)].events = row.integer(1);
    }
    r = c.run(kUnmatchedByAccountSql, {});
    if (!r.ok) return failed(r);
    for (const SqlRow& row : r.rows) by_account[row.text(0)].unmatched = row.integer(1);
    const int64_t wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    r = c.run(awaited_by_account_sql(), {wall - kReportsAwaitedForMs});
    if (!r.ok) return failed(r);
    for (const SqlRow& row : r.rows) by_account[row.text(0)].awaited = row.integer(1);
    return {};
  });
  if (!status.ok) return status;
  m_backlog.clear();
  for (auto& [account, figures] : by_account) {
    figures.account = account;
    m_backlog.push_back(figures);
  }
  m_backlog_at_ms = now;
  m_backlog_known = true;
  out = m_backlog;
  return {};
}

}  // namespace kestrix::service::detail
