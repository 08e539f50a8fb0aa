// SqlDialect: what differs between the SQL of the two backends, as named
// texts. The shared store code and the migrations use them; each backend
// fills in its own values (sqlite_store.cpp, postgres_store.cpp).
//
// Threads: the dialects are constants, read from any thread.
#pragma once

#include <string>

namespace kestrix::service::detail {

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
  // "" where the database has one writer.
  std::string feed_lock;
  // Serialises nodes migrating the same database ("": one writer).
  std::string migration_lock;
  // $1 rows, each a message id no message has or will get from elsewhere
  // (run inside the write transaction that uses them).
  std::string reserve_message_ids;
  // Creates the trigger that takes one off parts.reports_due for each row
  // inserted into reports.
  std::string reports_due_trigger;
  // The parts whose Msg_Id lies in v.low .. v.top, for each row of a list
  // `v` it follows (after CROSS JOIN) as `p`; the list comes first. It may
  // leave out the parts of one destination below v.top, whose range cannot
  // reach it. On PostgreSQL a lateral subquery, so that a plan cached while
  // the table was small still looks the parts up by index for each row of
  // the list.
  std::string parts_in_range;
};

const SqlDialect& sqlite_dialect();
const SqlDialect& postgres_dialect();

}  // namespace kestrix::service::detail
