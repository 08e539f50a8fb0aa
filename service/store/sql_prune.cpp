// SqlStore's retention: every DELETE of rows that grew too old, in one
// short write at a time through the writer's queue (so it never races the
// writer's other transactions and never holds them for long).
#include <algorithm>
#include <chrono>
#include <functional>

#include "service/store/sql_rows.h"
#include "service/store/sql_store.h"

namespace kestrix::service::detail {

namespace {

// Rows looked up and deleted per statement.
constexpr int64_t kPruneChunk = 64;

// The ids of `rows` (id, time) from the first up to the first whose time is
// `cutoff` or later: rows kept in id order whose times grow with their ids.
std::vector<int64_t> older_prefix(const SqlResult& rows, int64_t cutoff) {
  std::vector<int64_t> ids;
  for (const SqlRow& row : rows.rows) {
    if (row.integer(1) >= cutoff) break;
    ids.push_back(row.integer(0));
  }
  return ids;
}

// DELETE FROM `table` WHERE `column` IN (ids), each deleted row's
// `returning` columns (if any) handed to `deleted`.
StoreStatus delete_where_in(SqlConnection& c, const char* table, const char* column,
                            const std::vector<int64_t>& ids, const char* returning = nullptr,
                            const std::function<void(const SqlRow&)>& deleted = {}) {
  for (size_t first = 0; first < ids.size(); first += kInChunk) {
    SqlParams params;
    const std::string in = in_list(ids, first, params);
    SqlResult r = c.run(std::string("DELETE FROM ") + table + " WHERE " + column + " IN (" + in +
                            ")" + (returning ? std::string(" RETURNING ") + returning : ""),
                        params);
    if (!r.ok) return failed(r);
    if (deleted)
      for (const SqlRow& row : r.rows) deleted(row);
  }
  return {};
}

}  // namespace

std::string ended_messages_query(const SqlDialect& dialect) {
  // The messages_ended index lists the final states by their last change;
  // its condition is written out here as it stands there. The rows are
  // locked, so that a node answering a cancel of one meanwhile is not
  // undone (another node's pruner passes over them).
  return "SELECT id FROM messages WHERE state >= 2 AND updated_ms < $1 ORDER BY updated_ms, id "
         "LIMIT $2 " +
         dialect.skip_locked;
}

StoreStatus SqlStore::prune(const PruneAges& ages, int64_t now_ms, int limit, int64_t budget_ms,
                            Pruned& pruned) {
  limit = std::max(1, limit);
  return write([&](SqlConnection& c) -> StoreStatus {
    pruned = Pruned{};
    const auto start = std::chrono::steady_clock::now();
    // Events go with their rows; the pending ones leave the backlog.
    auto delete_events = [&c](const char* column, const std::vector<int64_t>& ids) {
      return delete_where_in(c, "events", column, ids, "account, delivered", [](const SqlRow& row) {
        if (row.integer(1) == kEventPending) count_backlog(row.text(0), -1);
      });
    };
    auto spent = [&] {
      return std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(budget_ms);
    };
    // Each kind takes rows chunk by chunk: its first chunk always (so that
    // no kind waits for another to run dry), further ones while the budget
    // lasts. `select` gives the ids of the chunk's rows due, and whether
    // the chunk was full (rows may remain).
    auto drain =
        [&](int64_t& count,
            const std::function<StoreStatus(int64_t, std::vector<int64_t>&, bool&)>& select,
            const std::function<StoreStatus(const std::vector<int64_t>&)>& remove) -> StoreStatus {
      for (bool first = true;; first = false) {
        if (count >= limit || (!first && spent())) {
          pruned.more = true;
          return {};
        }
        std::vector<int64_t> ids;
        bool full = false;
        StoreStatus status = select(std::min<int64_t>(kPruneChunk, limit - count), ids, full);
        if (status.ok && !ids.empty()) status = remove(ids);
        if (!status.ok) return status;
        count += static_cast<int64_t>(ids.size());
        if (!full) return {};
      }
    };
    // Taken in id order up to the first row too young: `sql` selects
    // (id, time) in id order with $1 rows.
    auto by_id = [&](const std::string& sql, int64_t age) {
      return [&c, sql, cutoff = now_ms - age](int64_t n, std::vector<int64_t>& ids,
                                              bool& full) -> StoreStatus {
        SqlResult r = c.run(sql, {n});
        if (!r.ok) return failed(r);
        ids = older_prefix(r, cutoff);
        full = ids.size() == static_cast<size_t>(n);
        return {};
      };
    };

    if (ages.unmatched_ms > 0) {
      StoreStatus status =
          drain(pruned.unmatched,
                by_id("SELECT id, received_ms FROM unmatched_reports ORDER BY id LIMIT $1",
                      ages.unmatched_ms),
                [&](const std::vector<int64_t>& ids) {
                  return delete_where_in(c, "unmatched_reports", "id", ids);
                });
      if (!status.ok) return status;
    }

    if (ages.inbound_ms > 0) {
      StoreStatus status = drain(
          pruned.mo, by_id("SELECT id, received_ms FROM mo ORDER BY id LIMIT $1", ages.inbound_ms),
          [&](const std::vector<int64_t>& ids) { return delete_where_in(c, "mo", "id", ids); });
      if (!status.ok) return status;
      // An MO's event is written with it, at the same time: the events of
      // message 0 older than the same age are those of the MO deleted.
      int64_t events = 0;
      status =
          drain(events,
                by_id("SELECT id, created_ms FROM events WHERE message_id = 0 ORDER BY id LIMIT $1",
                      ages.inbound_ms),
                [&](const std::vector<int64_t>& ids) { return delete_events("id", ids); });
      if (!status.ok) return status;
    }

    if (ages.final_ms > 0) {
      const std::string sql = ended_messages_query(m_dialect);
      StoreStatus status = drain(
          pruned.messages,
          [&](int64_t n, std::vector<int64_t>& ids, bool& full) -> StoreStatus {
            SqlResult r = c.run(sql, {now_ms - ages.final_ms, n});
            if (!r.ok) return failed(r);
            for (const SqlRow& row : r.rows) ids.push_back(row.integer(0));
            full = ids.size() == static_cast<size_t>(n);
            return {};
          },
          [&](const std::vector<int64_t>& ids) -> StoreStatus {
            StoreStatus deleted = delete_events("message_id", ids);
            if (!deleted.ok) return deleted;
            for (const auto& [table, column] :
                 {std::pair{"reports", "message_id"}, std::pair{"parts", "message_id"},
                  std::pair{"messages", "id"}}) {
              StoreStatus status = delete_where_in(c, table, column, ids);
              if (!status.ok) return status;
            }
            return {};
          });
      if (!status.ok) return status;
    }
    return {};
  });
}

}  // namespace kestrix::service::detail
