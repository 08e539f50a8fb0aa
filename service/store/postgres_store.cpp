#include "service/store/postgres_store.h"

#include <libpq-fe.h>

#include <cstring>
#include <mutex>
#include <set>
#include <unordered_map>

#include "service/store/sql_store.h"

namespace kestrix::service {

namespace {

using detail::SqlParams;
using detail::SqlResult;
using detail::SqlRow;
using detail::SqlValue;

constexpr const char* kDefaultConnectTimeout = "5";
constexpr const char* kUniqueViolation = "23505";
constexpr const char* kDeadlock = "40P01";
constexpr const char* kSerialization = "40001";
constexpr const char* kDiskFull = "53100";
constexpr Oid kByteaOid = 17;
// Writer connections of a node: while one waits for the server (its
// statements, the feed lock, the flush of its commit) the other runs
// its own. The feed lock still takes the transactions' events in turn, so
// more writers only make the groups smaller (three nodes measured no faster
// with three or four).
constexpr int kWriters = 2;

std::string trimmed(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Without a processor of its own, libpq prints server notices to stderr.
void ignore_notice(void*, const char*) {}

class PgConnection : public detail::SqlConnection {
 public:
  static std::unique_ptr<PgConnection> open(const std::string& url, std::string& error) {
    auto connection = std::unique_ptr<PgConnection>(new PgConnection(url));
    if (!connection->connect(error)) return nullptr;
    return connection;
  }

  ~PgConnection() override {
    if (m_conn) PQfinish(m_conn);
  }

  SqlResult run(const std::string& sql, const SqlParams& params) override {
    if (!m_held.empty()) return run_pipelined(&sql, &params);
    SqlResult result;
    if (!m_conn) return lost(result, "not connected");
    const std::string* name = prepared(sql, params.size(), result);
    if (!name) return result;
    Bound bound(params);
    PGresult* res = PQexecPrepared(m_conn, name->c_str(), bound.count(), bound.values.data(),
                                   bound.lengths.data(), bound.formats.data(), 0);
    take(res, result);
    return result;
  }

  // Held back until the next statement, and sent with it in one pipeline:
  // one round trip for both.
  SqlResult send(const std::string& sql, const SqlParams& params) override {
    SqlResult result;
    if (!m_conn) return lost(result, "not connected");
    if (!params.empty() && !prepared(sql, params.size(), result)) return result;
    m_held.push_back({sql, params});
    return result;
  }

  SqlResult script(const std::string& sql) override {
    if (!m_held.empty()) {
      // What was held is undone with the rest of the transaction unsent.
      if (sql == "ROLLBACK") m_held.clear();
      // One statement goes in the same pipeline; a script after it.
      else if (sql.find(';') == std::string::npos)
        return run_pipelined(&sql, nullptr);
      else if (SqlResult held = run_pipelined(nullptr, nullptr); !held.ok)
        return held;
    }
    SqlResult result;
    if (!m_conn) return lost(result, "not connected");
    PGresult* res = PQexec(m_conn, sql.c_str());
    ExecStatusType status = PQresultStatus(res);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fill_error(result, res);
    PQclear(res);
    return result;
  }

  bool healthy() override { return m_conn && PQstatus(m_conn) == CONNECTION_OK; }

  bool reconnect(std::string& error) override {
    m_held.clear();
    if (m_conn) {
      PQfinish(m_conn);
      m_conn = nullptr;
    }
    return connect(error);
  }

 private:
  explicit PgConnection(std::string url) : m_url(std::move(url)) {}

  bool connect(std::string& error) {
    m_prepared.clear();
    // Later keywords win: the URL's own connect_timeout overrides the default.
    const char* keywords[] = {"connect_timeout", "dbname", nullptr};
    const char* values[] = {kDefaultConnectTimeout, m_url.c_str(), nullptr};
    m_conn = PQconnectdbParams(keywords, values, 1);
    if (!m_conn || PQstatus(m_conn) != CONNECTION_OK) {
      error = m_conn ? trimmed(PQerrorMessage(m_conn)) : "out of memory";
      if (m_conn) PQfinish(m_conn);
      m_conn = nullptr;
      return false;
    }
    PQsetNoticeProcessor(m_conn, ignore_notice, nullptr);
    // The store's statements each touch a few rows by their indexes, but
    // the planner costs them far higher while a table has no statistics yet
    // (a fresh or fast-growing one, before autovacuum analyses it) and then
    // compiles them: some 30 ms of JIT for a statement that runs in 1 ms.
    PGresult* res = PQexec(m_conn, "SET jit = off");
    const bool set = PQresultStatus(res) == PGRES_COMMAND_OK;
    if (!set) error = trimmed(PQresultErrorMessage(res));
    PQclear(res);
    if (!set) {
      PQfinish(m_conn);
      m_conn = nullptr;
      return false;
    }
    return true;
  }

  // A statement's parameters as libpq takes them (integers as text, blobs
  // binary), kept while the call that sends them runs.
  struct Bound {
    explicit Bound(const SqlParams& params)
        : numbers(params.size()),
          values(params.size()),
          lengths(params.size()),
          formats(params.size()) {
      for (size_t i = 0; i < params.size(); ++i) {
        const SqlValue& value = params[i];
        switch (value.kind) {
          case SqlValue::Kind::null:
            values[i] = nullptr;
            break;
          case SqlValue::Kind::integer:
            numbers[i] = std::to_string(value.integer);
            values[i] = numbers[i].c_str();
            break;
          case SqlValue::Kind::text:
            values[i] = value.text.c_str();
            break;
          case SqlValue::Kind::blob:
            values[i] = value.text.data();
            lengths[i] = static_cast<int>(value.text.size());
            formats[i] = 1;
            break;
        }
      }
    }
    int count() const { return static_cast<int>(values.size()); }
    std::vector<std::string> numbers;
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
  };

  struct Held {
    std::string sql;
    SqlParams params;
  };

  // The name of the statement prepared for `sql` (prepared now the first
  // time); null with `result` failed.
  const std::string* prepared(const std::string& sql, size_t count, SqlResult& result) {
    auto found = m_prepared.find(sql);
    if (found != m_prepared.end()) return &found->second;
    std::string name = "k" + std::to_string(m_prepared.size() + 1);
    PGresult* res = PQprepare(m_conn, name.c_str(), sql.c_str(), static_cast<int>(count), nullptr);
    bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    if (!ok) fill_error(result, res);
    PQclear(res);
    if (!ok) return nullptr;
    return &m_prepared.emplace(sql, name).first->second;
  }

  // The result of a statement into `result`: its rows, or its error. Frees `res`.
  void take(PGresult* res, SqlResult& result) {
    ExecStatusType status = PQresultStatus(res);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      fill_error(result, res);
      PQclear(res);
      return;
    }
    int rows = PQntuples(res);
    int columns = PQnfields(res);
    result.rows.resize(rows);
    for (int r = 0; r < rows; ++r) {
      SqlRow& row = result.rows[r];
      row.columns.resize(columns);
      for (int c = 0; c < columns; ++c) {
        if (PQgetisnull(res, r, c)) continue;
        const char* text = PQgetvalue(res, r, c);
        if (PQftype(res, c) == kByteaOid) {
          size_t size = 0;
          unsigned char* bytes =
              PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &size);
          row.columns[c] = std::string(reinterpret_cast<const char*>(bytes), size);
          PQfreemem(bytes);
        } else if (PQftype(res, c) == 16) {  // bool: "t" / "f"
          row.columns[c] = text[0] == 't' ? "1" : "0";
        } else {
          row.columns[c] = std::string(text, PQgetlength(res, r, c));
        }
      }
    }
    PQclear(res);
  }

  // The statements held back, then `sql` (with `params`, or none: a
  // statement of the script kind), in one pipeline: sent together, their
  // results read after. The first failure is the result (the server skips
  // what follows it); else `sql`'s rows.
  SqlResult run_pipelined(const std::string* sql, const SqlParams* params) {
    std::vector<Held> held = std::move(m_held);
    m_held.clear();
    SqlResult result;
    if (!m_conn) return lost(result, "not connected");
    const std::string* last = nullptr;
    if (sql && params && !(last = prepared(*sql, params->size(), result))) return result;
    if (!PQenterPipelineMode(m_conn)) {
      fill_error(result, nullptr);
      return result;
    }
    bool sent = true;
    size_t count = 0;
    auto send_one = [&](const std::string& text, const std::string* name, const SqlParams& with) {
      Bound bound(with);
      sent = sent &&
             (name ? PQsendQueryPrepared(m_conn, name->c_str(), bound.count(), bound.values.data(),
                                         bound.lengths.data(), bound.formats.data(), 0)
                   : PQsendQueryParams(m_conn, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr,
                                       0));
      count += sent;
    };
    for (const Held& h : held)
      send_one(h.sql, h.params.empty() ? nullptr : &m_prepared.at(h.sql), h.params);
    if (sql) send_one(*sql, last, params ? *params : SqlParams{});
    sent = sent && PQpipelineSync(m_conn);
    for (size_t i = 0; sent && i < count; ++i) {
      SqlResult one;
      for (PGresult* res; (res = PQgetResult(m_conn));) {
        if (PQresultStatus(res) == PGRES_PIPELINE_ABORTED) {
          PQclear(res);
          continue;  // skipped after a failure already taken
        }
        take(res, one);
      }
      if (result.ok && !one.ok)
        result = std::move(one);
      else if (result.ok && i + 1 == count && sql)
        result.rows = std::move(one.rows);
    }
    bool synced = false;
    for (PGresult* res; sent && !synced && (res = PQgetResult(m_conn));) {
      synced = PQresultStatus(res) == PGRES_PIPELINE_SYNC;
      PQclear(res);
    }
    if (!synced || !PQexitPipelineMode(m_conn)) {
      // The connection is in no known state: dropped, and opened again by
      // the next operation.
      if (result.ok) fill_error(result, nullptr);
      PQfinish(m_conn);
      m_conn = nullptr;
      result.ok = false;
      result.lost = true;
    }
    return result;
  }

  SqlResult& lost(SqlResult& result, const std::string& error) {
    result.ok = false;
    result.lost = true;
    result.error = error;
    return result;
  }

  void fill_error(SqlResult& result, PGresult* res) {
    result.ok = false;
    result.error = trimmed(res ? PQresultErrorMessage(res) : PQerrorMessage(m_conn));
    if (result.error.empty()) result.error = trimmed(PQerrorMessage(m_conn));
    const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    result.unique_violation = state && std::strcmp(state, kUniqueViolation) == 0;
    result.transient =
        state && (std::strcmp(state, kDeadlock) == 0 || std::strcmp(state, kSerialization) == 0);
    result.full = state && std::strcmp(state, kDiskFull) == 0;
    result.lost = PQstatus(m_conn) != CONNECTION_OK;
  }

  std::string m_url;
  PGconn* m_conn = nullptr;
  std::unordered_map<std::string, std::string> m_prepared;
  std::vector<Held> m_held;  // sent with the next statement
};

// Stable across nodes and runs: the account's name hashed (FNV-1a) into the
// first half of the two-key advisory lock.
int32_t account_key(const std::string& account) {
  // The arithmetic wraps modulo 2^32 and the cast keeps the bits, so keys may be negative: an
  // empty name gives 2166136261, passed as -2128831035. Nodes that computed this differently would
  // lock different keys and could both hold one slot.
  uint32_t hash = 2166136261u;
  for (unsigned char c : account) hash = (hash ^ c) * 16777619u;
  return static_cast<int32_t>(hash);
}

class PgLinkSlots : public LinkSlots {
 public:
  explicit PgLinkSlots(std::unique_ptr<PgConnection> connection)
      : m_connection(std::move(connection)) {}

  bool try_hold_slot(const std::string& account, int slot) override {
    std::lock_guard lock(m_mutex);
    if (m_held.count({account, slot})) return true;
    if (!m_connection->healthy()) {
      m_held.clear();  // the session, and every lock with it, is gone
      std::string error;
      if (!m_connection->reconnect(error)) return false;
    }
    SqlResult r =
        m_connection->run("SELECT pg_try_advisory_lock($1, $2)", {account_key(account), slot});
    if (!r.ok) {
      if (r.lost) m_held.clear();
      return false;
    }
    if (r.rows.empty() || r.rows[0].text(0) != "1") return false;
    m_held.emplace(account, slot);
    return true;
  }

  void release_slot(const std::string& account, int slot) override {
    std::lock_guard lock(m_mutex);
    if (!m_held.erase({account, slot})) return;
    m_connection->run("SELECT pg_advisory_unlock($1, $2)", {account_key(account), slot});
  }

  std::vector<std::pair<std::string, int>> held_slots() override {
    std::lock_guard lock(m_mutex);
    if (!m_held.empty() && !m_connection->run("SELECT 1", {}).ok) m_held.clear();
    return {m_held.begin(), m_held.end()};
  }

 private:
  std::mutex m_mutex;
  std::unique_ptr<PgConnection> m_connection;
  std::set<std::pair<std::string, int>> m_held;
};

}  // namespace

namespace detail {

const SqlDialect& postgres_dialect() {
  // The advisory lock keys are constants of this schema, in the one-key
  // space (link slots use the two-key space, which never overlaps it).
  static const SqlDialect dialect{
      .id_column = "BIGSERIAL PRIMARY KEY",
      .blob_type = "BYTEA",
      .begin_write = "BEGIN",
      .begin_read = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY",
      .for_update = "FOR UPDATE",
      .skip_locked = "FOR UPDATE SKIP LOCKED",
      .feed_lock = "SELECT pg_advisory_xact_lock(4242001)",
      .migration_lock = "SELECT pg_advisory_xact_lock(4242000)",
      .reserve_message_ids =
          "SELECT nextval(pg_get_serial_sequence('messages', 'id')) FROM generate_series(1, $1)",
      .reports_due_trigger =
          "CREATE FUNCTION reports_due_down() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
          "UPDATE parts SET reports_due = reports_due - 1 "
          "WHERE message_id = NEW.message_id AND pk_number = NEW.pk_number "
          "AND reports_due > 0; RETURN NULL; END $$; "
          "CREATE TRIGGER reports_due_down AFTER INSERT ON reports FOR EACH ROW "
          "EXECUTE FUNCTION reports_due_down();",
      // The part numbered v.top itself, and those before it only among the
      // parts of several destinations: a part of one destination covers its
      // own Msg_Id alone, so the parts numbered just before (other messages,
      // one each) are not read row by row. Where v.top is the end of the
      // sequence field (the range split as it comes round), the part there
      // is kept only when its own range reaches the report, as any other.
      .parts_in_range =
          "LATERAL (SELECT message_id, pk_number, msg_id, dest_count, answered_ms FROM parts "
          "WHERE msg_id <> 0 AND msg_id = v.top "
          "UNION ALL SELECT message_id, pk_number, msg_id, dest_count, answered_ms FROM parts "
          "WHERE msg_id <> 0 AND dest_count > 1 AND msg_id >= v.low AND msg_id < v.top) AS p",
  };
  return dialect;
}

std::unique_ptr<SqlConnection> open_postgres_connection(const std::string& url,
                                                        std::string& error) {
  return PgConnection::open(url, error);
}

}  // namespace detail

std::unique_ptr<Store> open_postgres_store(const std::string& url, std::string& error) {
  auto factory = [url](std::string& e) -> std::unique_ptr<detail::SqlConnection> {
    return PgConnection::open(url, e);
  };
  return detail::SqlStore::open(detail::postgres_dialect(), factory, error, kWriters);
}

std::unique_ptr<LinkSlots> open_postgres_link_slots(const std::string& url, std::string& error) {
  std::unique_ptr<PgConnection> connection = PgConnection::open(url, error);
  if (!connection) return nullptr;
  return std::make_unique<PgLinkSlots>(std::move(connection));
}

}  // namespace kestrix::service
