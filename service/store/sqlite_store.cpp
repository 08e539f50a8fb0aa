#include "service/store/sqlite_store.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <unordered_map>

#include "service/store/sql_store.h"

namespace kestrix::service {

namespace {

using detail::SqlParams;
using detail::SqlResult;
using detail::SqlRow;
using detail::SqlValue;

// How long a statement waits for another connection's lock before it fails as busy: 10000 ms is 10
// seconds.
constexpr int kBusyTimeoutMs = 10000;

// "$12" becomes "?12", SQLite's numbered parameter.
std::string numbered_parameters(const std::string& sql) {
  std::string out = sql;
  // The bound i + 1 < size keeps the look-ahead inside the string, also when it is empty or ends
  // in '$'. Only the marker changes, so "a=$1 AND b=$12" becomes "a=?1 AND b=?12".
  for (size_t i = 0; i + 1 < out.size(); ++i)
    if (out[i] == '$' && std::isdigit(static_cast<unsigned char>(out[i + 1]))) out[i] = '?';
  return out;
}

class SqliteConnection : public detail::SqlConnection {
 public:
  static std::unique_ptr<SqliteConnection> open(const std::string& path, std::string& error) {
    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    auto connection = std::unique_ptr<SqliteConnection>(new SqliteConnection(db));
    if (rc != SQLITE_OK) {
      error = path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
      return nullptr;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    SqlResult r = connection->script(
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=OFF");
    if (!r.ok) {
      error = path + ": " + r.error;
      return nullptr;
    }
    return connection;
  }

  ~SqliteConnection() override {
    for (auto& [sql, statement] : m_statements) sqlite3_finalize(statement);
    sqlite3_close_v2(m_db);
  }

  SqlResult run(const std::string& sql, const SqlParams& params) override {
    SqlResult result;
    sqlite3_stmt* statement = prepare(sql, result);
    if (!statement) return result;
    for (size_t i = 0; i < params.size(); ++i) {
      const SqlValue& value = params[i];
      int index = static_cast<int>(i + 1);
      int rc = SQLITE_OK;
      switch (value.kind) {
        case SqlValue::Kind::null:
          rc = sqlite3_bind_null(statement, index);
          break;
        case SqlValue::Kind::integer:
          rc = sqlite3_bind_int64(statement, index, value.integer);
          break;
        case SqlValue::Kind::text:
          rc = sqlite3_bind_text(statement, index, value.text.data(),
                                 static_cast<int>(value.text.size()), SQLITE_STATIC);
          break;
        case SqlValue::Kind::blob:
          rc = sqlite3_bind_blob(statement, index, value.text.data(),
                                 static_cast<int>(value.text.size()), SQLITE_STATIC);
          break;
      }
      if (rc != SQLITE_OK) return fail(result, statement);
    }
    for (;;) {
      int rc = sqlite3_step(statement);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return fail(result, statement);
      SqlRow row;
      int columns = sqlite3_column_count(statement);
      row.columns.resize(columns);
      for (int c = 0; c < columns; ++c) {
        int type = sqlite3_column_type(statement, c);
        if (type == SQLITE_NULL) continue;
        if (type == SQLITE_INTEGER) {
          // Written here rather than by SQLite, which would keep a text copy
          // of the value in the statement as well.
          char digits[24];
          auto written = std::to_chars(digits, digits + sizeof digits,
                                       static_cast<int64_t>(sqlite3_column_int64(statement, c)));
          row.columns[c] = std::string(digits, written.ptr);
          continue;
        }
        const void* data = type == SQLITE_BLOB
                               ? sqlite3_column_blob(statement, c)
                               : static_cast<const void*>(sqlite3_column_text(statement, c));
        int size = sqlite3_column_bytes(statement, c);
        row.columns[c] = data ? std::string(static_cast<const char*>(data), size) : std::string();
      }
      result.rows.push_back(std::move(row));
    }
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return result;
  }

  SqlResult script(const std::string& sql) override {
    SqlResult result;
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      result.ok = false;
      result.error = message ? message : sqlite3_errmsg(m_db);
      result.full = (sqlite3_errcode(m_db) & 0xff) == SQLITE_FULL;
      sqlite3_free(message);
    }
    return result;
  }

  // The database runs in this process, so there is no server link to lose or restore.
  bool healthy() override { return true; }
  bool reconnect(std::string&) override { return true; }

 private:
  explicit SqliteConnection(sqlite3* db) : m_db(db) {}

  sqlite3_stmt* prepare(const std::string& sql, SqlResult& result) {
    auto found = m_statements.find(sql);
    if (found != m_statements.end()) return found->second;
    sqlite3_stmt* statement = nullptr;
    std::string text = numbered_parameters(sql);
    if (sqlite3_prepare_v3(m_db, text.c_str(), static_cast<int>(text.size()),
                           SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
      result.ok = false;
      result.error = sqlite3_errmsg(m_db);
      return nullptr;
    }
    m_statements.emplace(sql, statement);
    return statement;
  }

  SqlResult& fail(SqlResult& result, sqlite3_stmt* statement) {
    result.ok = false;
    result.error = sqlite3_errmsg(m_db);
    int code = sqlite3_extended_errcode(m_db);
    result.unique_violation =
        code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY;
    result.full = (code & 0xff) == SQLITE_FULL;
    result.rows.clear();
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return result;
  }

  sqlite3* m_db;
  std::unordered_map<std::string, sqlite3_stmt*> m_statements;
};

// Flushes the file at `path` to the disk.
bool sync_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fdatasync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

namespace detail {

const SqlDialect& sqlite_dialect() {
  // One writer at a time: no row locks, no feed or migration lock.
  static const SqlDialect dialect{
      .id_column = "INTEGER PRIMARY KEY AUTOINCREMENT",
      .blob_type = "BLOB",
      .begin_write = "BEGIN IMMEDIATE",
      .begin_read = "BEGIN",
      .for_update = "",
      .skip_locked = "",
      .feed_lock = "",
      .migration_lock = "",
      // One writer: the ids above the highest ever given are free until it commits.
      .reserve_message_ids =
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $1) "
          "SELECT COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'messages'), 0) + i "
          "FROM n",
      .reports_due_trigger =
          "CREATE TRIGGER reports_due_down AFTER INSERT ON reports BEGIN "
          "UPDATE parts SET reports_due = reports_due - 1 "
          "WHERE message_id = NEW.message_id AND pk_number = NEW.pk_number AND reports_due > 0; "
          "END;",
      .parts_in_range = "parts AS p",
  };
  return dialect;
}

}  // namespace detail

std::unique_ptr<Store> open_sqlite_store(const std::string& path, std::string& error) {
  // The path is captured by value because the store keeps the factory and calls it after this
  // function has returned.
  auto factory = [path](std::string& e) -> std::unique_ptr<detail::SqlConnection> {
    return SqliteConnection::open(path, e);
  };
  return detail::SqlStore::open(detail::sqlite_dialect(), factory, error);
}

bool backup_sqlite_store(const std::string& path, const std::string& target, std::string& error,
                         int pages_per_step, int pause_ms) {
  std::error_code ec;
  if (std::filesystem::exists(target, ec)) {
    error = target + ": exists already; give the copy a new name";
    return false;
  }
  if (!std::filesystem::exists(path, ec)) {
    error = path + ": no such store";
    return false;
  }
  const std::string partial = target + ".partial-" + std::to_string(getpid());
  sqlite3* source = nullptr;
  sqlite3* copy = nullptr;
  auto finish = [&](bool ok, const std::string& why) {
    sqlite3_close_v2(copy);
    sqlite3_close_v2(source);
    if (!ok) {
      error = why;
      std::filesystem::remove(partial, ec);
      std::filesystem::remove(partial + "-journal", ec);
    }
    return ok;
  };
  if (sqlite3_open_v2(path.c_str(), &source, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    return finish(false, path + ": " + sqlite3_errmsg(source));
  sqlite3_busy_timeout(source, kBusyTimeoutMs);
  // One read transaction across every step: the copy is the snapshot it
  // began with, and pages the service writes meanwhile do not restart it.
  if (sqlite3_exec(source, "BEGIN; SELECT count(*) FROM sqlite_master", nullptr, nullptr,
                   nullptr) != SQLITE_OK)
    return finish(false, path + ": " + sqlite3_errmsg(source));
  if (sqlite3_open_v2(partial.c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK)
    return finish(false, partial + ": " + sqlite3_errmsg(copy));
  // The partial file is nobody's until renamed: no journal, a small page
  // cache so that each step's pages go to the file, and a flush of them
  // after each step. One flush of the whole copy at the end would make the
  // service's own commits wait behind it.
  sqlite3_exec(copy, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-1024",
               nullptr, nullptr, nullptr);
  sqlite3_backup* backup = sqlite3_backup_init(copy, "main", source, "main");
  if (!backup) return finish(false, partial + ": " + sqlite3_errmsg(copy));
  const int flush_fd = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC);
  int rc = SQLITE_OK;
  do {
    rc = sqlite3_backup_step(backup, pages_per_step);
    if (flush_fd >= 0) ::fdatasync(flush_fd);
    if (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(pause_ms);
  } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
  if (flush_fd >= 0) ::close(flush_fd);
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return finish(false, partial + ": " + sqlite3_errstr(rc));
  sqlite3_exec(source, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close_v2(copy);
  copy = nullptr;
  if (!sync_file(partial)) return finish(false, partial + ": cannot sync the copy");
  std::filesystem::rename(partial, target, ec);
  if (ec) return finish(false, target + ": " + ec.message());
  return finish(true, {});
}

}  // namespace kestrix::service
