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
#include "service/store/sql_dialect.h"

namespace kestrix::service::detail {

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
