// SqlConnection: one open connection to the database of either backend, as
// the shared store code sees it — run a statement with bound parameters and
// get its rows back as texts, or run a script of several statements.
//
// Statements are written once for both backends with numbered placeholders
// ($1, $2, ...); each backend translates them for its own library and caches
// the prepared statement. Outside values only ever travel as bound
// parameters, never inside the statement text.
//
// Threads: a connection is used by one thread at a time; the store hands
// connections to its threads (one writer, a pool of readers).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrix::service::detail {

struct SqlValue {
  enum class Kind { null, integer, text, blob };
  Kind kind = Kind::null;
  int64_t integer = 0;
  std::string text;  // text or blob bytes

  SqlValue() = default;
  SqlValue(int64_t v) : kind(Kind::integer), integer(v) {}
  SqlValue(int v) : kind(Kind::integer), integer(v) {}
  SqlValue(uint32_t v) : kind(Kind::integer), integer(v) {}
  SqlValue(uint8_t v) : kind(Kind::integer), integer(v) {}
  SqlValue(std::string v) : kind(Kind::text), text(std::move(v)) {}
  SqlValue(const char* v) : kind(Kind::text), text(v) {}
  static SqlValue blob(std::string bytes) {
    SqlValue value;
    value.kind = Kind::blob;
    value.text = std::move(bytes);
    return value;
  }
};

using SqlParams = std::vector<SqlValue>;

struct SqlRow {
  std::vector<std::optional<std::string>> columns;
  bool is_null(size_t i) const { return !columns[i].has_value(); }
  const std::string& text(size_t i) const;
  int64_t integer(size_t i) const;
};

struct SqlResult {
  bool ok = true;
  bool lost = false;              // the connection is gone
  bool unique_violation = false;  // a unique key refused the row
  bool transient = false;  // a deadlock or serialisation failure: the transaction may run again
  bool full = false;       // the disk (or the database's quota) is full
  std::string error;
  std::vector<SqlRow> rows;
};

class SqlConnection {
 public:
  virtual ~SqlConnection() = default;
  virtual SqlResult run(const std::string& sql, const SqlParams& params) = 0;
  // Several statements, no parameters (migrations, transaction control).
  virtual SqlResult script(const std::string& sql) = 0;
  // One statement whose rows are not wanted. A backend may hold it back and
  // send it with the next statement (or statements) in one round trip; its
  // failure is then that statement's result, and a ROLLBACK drops it
  // unsent. By default it runs at once.
  virtual SqlResult send(const std::string& sql, const SqlParams& params) {
    return params.empty() ? script(sql) : run(sql, params);
  }
  // False once the connection is known to be gone.
  virtual bool healthy() = 0;
  // Tries to connect again; true when the connection works.
  virtual bool reconnect(std::string& error) = 0;
};

}  // namespace kestrix::service::detail
