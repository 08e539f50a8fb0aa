// The store's schema as a list of migrations, written once for both
// backends. The few places where SQLite and PostgreSQL differ are tokens in
// the text (@ID@, @BLOB@, @REPORTS_DUE_TRIGGER@) that SqlDialect fills in; apply_migrations brings
// a database from the version it records in `schema_version` to the latest.
//
// Threads: called once at open, on the connection that will be the writer.
#pragma once

#include <string>
#include <vector>

#include "service/store/sql_connection.h"

namespace kestrix::service::detail {

// What differs between the backends' SQL.
struct SqlDialect {
  std::string id_column;    // an increasing integer key
  std::string blob_type;    // raw bytes
  std::string begin_write;  // opens a write transaction
  std::string begin_read;   // opens a read snapshot
  std::string for_update;   // locks selected rows ("" where the database has one writer)
  std::string skip_locked;  // ... and passes over rows locked by another node
  // Run at the start of every write transaction, before rows are added to
  // a feed read by cursor (events, MO), so that ids become visible in
  // increasing order; taken first, it never waits behind a row lock.
  std::string feed_lock;
  std::string migration_lock;  // serialises nodes migrating the same database
  // $1 rows, each a message id no message has or will get from elsewhere
  // (run inside the write transaction that uses them).
  std::string reserve_message_ids;
  // Creates the trigger that takes one off parts.reports_due for each row
  // inserted into reports.
  std::string reports_due_trigger;
  // The parts whose Msg_Id lies in v.low .. v.top, for each row of a list
  // `v` it follows (after CROSS JOIN) as `p`; the list comes first. On
  // PostgreSQL a lateral subquery, so that a plan cached while the table was
  // small still looks the parts up by index for each row of the list.
  std::string parts_in_range;
};

const SqlDialect& sqlite_dialect();
const SqlDialect& postgres_dialect();

struct Migration {
  int version;
  const char* sql;
};

const std::vector<Migration>& migrations();
int latest_schema_version();

// The migration's text with the dialect's tokens filled in.
std::string migration_sql(const Migration& migration, const SqlDialect& dialect);

// Creates `schema_version` when missing and applies each migration above the
// recorded version in its own transaction. False with `error` on failure.
bool apply_migrations(SqlConnection& connection, const SqlDialect& dialect, std::string& error);

}  // namespace kestrix::service::detail
