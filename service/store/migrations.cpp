#include "service/store/migrations.h"

namespace kestrix::service::detail {

namespace {

// State columns hold MessageState / PartState as integers:
// 0 queued, 1 sending, 2 accepted, 3 refused, 4 failed (and, from schema 4,
// 5 cancelled for a message).
constexpr const char* kSchemaV1 = R"SQL(
CREATE TABLE batches (
  id @ID@,
  created_ms BIGINT NOT NULL
);

CREATE TABLE messages (
  id @ID@,
  account TEXT NOT NULL,
  batch BIGINT NOT NULL DEFAULT 0,
  destinations TEXT NOT NULL,
  body TEXT NOT NULL,
  msg_fmt INTEGER NOT NULL,
  report INTEGER NOT NULL,
  src_id TEXT NOT NULL,
  service_id TEXT NOT NULL,
  client_ref TEXT NOT NULL,
  state INTEGER NOT NULL,
  reason TEXT NOT NULL DEFAULT '',
  created_ms BIGINT NOT NULL,
  updated_ms BIGINT NOT NULL,
  lease_node TEXT,
  lease_until BIGINT,
  idempotency_key TEXT,
  request_hash TEXT
);
CREATE UNIQUE INDEX messages_idempotency ON messages (account, idempotency_key)
  WHERE idempotency_key IS NOT NULL;
CREATE INDEX messages_queue ON messages (account, state, id);
CREATE INDEX messages_state ON messages (state, id);
CREATE INDEX messages_lease ON messages (lease_node, lease_until) WHERE state = 1;
CREATE INDEX messages_batch ON messages (batch, id) WHERE batch <> 0;

CREATE TABLE parts (
  message_id BIGINT NOT NULL,
  pk_number INTEGER NOT NULL,
  tp_udhi INTEGER NOT NULL,
  dest_count INTEGER NOT NULL,
  content @BLOB@ NOT NULL,
  state INTEGER NOT NULL,
  msg_id BIGINT NOT NULL DEFAULT 0,
  result BIGINT NOT NULL DEFAULT 0,
  tries INTEGER NOT NULL DEFAULT 0,
  tries_before_run INTEGER NOT NULL DEFAULT 0,
  submitted_ms BIGINT NOT NULL DEFAULT 0,
  answered_ms BIGINT NOT NULL DEFAULT 0,
  reason TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (message_id, pk_number)
);
CREATE INDEX parts_msg_id ON parts (msg_id) WHERE msg_id <> 0;

CREATE TABLE reports (
  message_id BIGINT NOT NULL,
  pk_number INTEGER NOT NULL,
  dest_index INTEGER NOT NULL,
  destination TEXT NOT NULL,
  msg_id BIGINT NOT NULL,
  stat TEXT NOT NULL,
  submit_time TEXT NOT NULL,
  done_time TEXT NOT NULL,
  received_ms BIGINT NOT NULL,
  PRIMARY KEY (message_id, pk_number, dest_index)
);

CREATE TABLE unmatched_reports (
  id @ID@,
  account TEXT NOT NULL,
  msg_id BIGINT NOT NULL,
  destination TEXT NOT NULL,
  stat TEXT NOT NULL,
  submit_time TEXT NOT NULL,
  done_time TEXT NOT NULL,
  received_ms BIGINT NOT NULL
);
CREATE INDEX unmatched_reports_msg_id ON unmatched_reports (account, msg_id);

CREATE TABLE mo (
  id @ID@,
  account TEXT NOT NULL,
  src_terminal_id TEXT NOT NULL,
  dest_id TEXT NOT NULL,
  service_id TEXT NOT NULL,
  msg_fmt INTEGER NOT NULL,
  body TEXT NOT NULL,
  parts INTEGER NOT NULL,
  received_ms BIGINT NOT NULL
);
CREATE INDEX mo_account ON mo (account, id);

CREATE TABLE events (
  id @ID@,
  kind INTEGER NOT NULL,
  message_id BIGINT NOT NULL,
  account TEXT NOT NULL,
  payload TEXT NOT NULL,
  created_ms BIGINT NOT NULL,
  delivered INTEGER NOT NULL DEFAULT 0,
  attempts INTEGER NOT NULL DEFAULT 0,
  next_attempt_ms BIGINT NOT NULL,
  last_error TEXT NOT NULL DEFAULT ''
);
CREATE INDEX events_due ON events (next_attempt_ms, id) WHERE delivered = 0;
CREATE INDEX events_message ON events (message_id, id) WHERE delivered = 0;
CREATE INDEX events_account ON events (account, id);
)SQL";

// MO messages keep the gateway's Msg_Id of their DELIVER, so that one sent
// again after its answer was lost is known; 0 for rows stored before (never
// taken for a repeat). Events: `delivered` becomes 0 pending, 1 delivered,
// 2 given up; events given up before were left pending with no next try
// (the largest time), holding back the later events of their message.
constexpr const char* kSchemaV2 = R"SQL(
ALTER TABLE mo ADD COLUMN msg_id BIGINT NOT NULL DEFAULT 0;
CREATE UNIQUE INDEX mo_msg_id ON mo (account, msg_id) WHERE msg_id <> 0;
UPDATE events SET delivered = 2 WHERE delivered = 0 AND next_attempt_ms = 9223372036854775807;
)SQL";

// Reports still awaited, counted without reading every part: each part keeps
// how many of its destinations have no report yet (from the start for a
// message that asks for reports, 0 for one that does not), a trigger takes
// one off for each report row stored, and an index holds only the accepted
// parts that still await one, by the time of their answer.
constexpr const char* kSchemaV3 = R"SQL(
ALTER TABLE parts ADD COLUMN reports_due INTEGER NOT NULL DEFAULT 0;
UPDATE parts SET reports_due = dest_count - (
    SELECT COUNT(*) FROM reports r WHERE r.message_id = parts.message_id AND r.pk_number = parts.pk_number)
  WHERE message_id IN (SELECT id FROM messages WHERE report <> 0);
CREATE INDEX parts_reports_due ON parts (answered_ms, reports_due, state) WHERE state = 2 AND reports_due > 0;
@REPORTS_DUE_TRIGGER@
)SQL";

// A claim is named by a number as well as by its lease (node and link
// slot): an answer of an earlier send of a message the same lease claimed
// again is told from the answer of the latest. 0: a row claimed before.
// A cancel the gateway answered is kept on its message: state 5
// (cancelled) with the time it was confirmed, or why it was refused.
constexpr const char* kSchemaV4 = R"SQL(
ALTER TABLE messages ADD COLUMN lease_claim BIGINT NOT NULL DEFAULT 0;
ALTER TABLE messages ADD COLUMN cancelled_ms BIGINT NOT NULL DEFAULT 0;
ALTER TABLE messages ADD COLUMN cancel_refused TEXT NOT NULL DEFAULT '';
)SQL";

// A batch's messages share its Idempotency-Key and are told apart by their
// index in a column of their own, so that no key a client can send names
// one of them. They were stored as KEY#INDEX: split into key and index.
constexpr const char* kSchemaV5 = R"SQL(
ALTER TABLE messages ADD COLUMN key_index INTEGER NOT NULL DEFAULT -1;
DROP INDEX messages_idempotency;
UPDATE messages SET
    key_index = CAST(substr(idempotency_key, length(rtrim(idempotency_key, '0123456789')) + 1) AS INTEGER),
    idempotency_key = substr(idempotency_key, 1, length(rtrim(idempotency_key, '0123456789')) - 1)
  WHERE batch <> 0 AND idempotency_key IS NOT NULL
    AND rtrim(idempotency_key, '0123456789') LIKE '%#'
    AND length(rtrim(idempotency_key, '0123456789')) < length(idempotency_key);
CREATE UNIQUE INDEX messages_idempotency ON messages (account, idempotency_key, key_index)
  WHERE idempotency_key IS NOT NULL;
)SQL";

// Events: the first undelivered one of each message (and every MO event)
// is flagged `head`, kept so by the writes that add and settle events; the
// due index holds the heads alone, so taking due events reads no more rows
// than it takes, whatever the backlog. Messages are listed per account in
// id order from an index of their own.
constexpr const char* kSchemaV6 = R"SQL(
ALTER TABLE events ADD COLUMN head INTEGER NOT NULL DEFAULT 0;
UPDATE events SET head = 1 WHERE delivered = 0 AND (message_id = 0 OR id = (
    SELECT MIN(f.id) FROM events f WHERE f.message_id = events.message_id AND f.delivered = 0));
DROP INDEX events_due;
CREATE INDEX events_due ON events (next_attempt_ms, id) WHERE delivered = 0 AND head = 1;
CREATE INDEX messages_account ON messages (account, id);
)SQL";

// Parts of several destinations by Msg_Id: a report is looked for among the
// parts of its own Msg_Id (parts_msg_id) and among these alone for the
// group ranges before it, rather than among every part numbered just
// before it.
constexpr const char* kSchemaV7 = R"SQL(
CREATE INDEX parts_group_msg_id ON parts (msg_id) WHERE msg_id <> 0 AND dest_count > 1;
)SQL";

// Retention: messages in a final state by the time of their last change,
// so that the oldest are found without reading the rest; every event of a
// message by message id, delivered ones too, so that they go with it (MO
// events, message 0, in id order).
constexpr const char* kSchemaV8 = R"SQL(
CREATE INDEX messages_ended ON messages (updated_ms, id) WHERE state >= 2;
DROP INDEX events_message;
CREATE INDEX events_message ON events (message_id, id);
)SQL";

// Indexes only where a read uses them, and as few entries moved per state
// change as the reads allow. Each state has its messages by account in id
// order, from an index of its own: the queued ones (what a claim reads),
// the sending ones (a window or two per link; the lease queries read them
// all and keep those of their node, and a renewal moves nothing) and those
// of each final state. A claim thus moves a message from the first to the
// second, a settlement from the second to its final state's, and none
// holds the rows of the other states. A list of every account's messages
// in one state goes through the accounts one after another.
//
// A part of one destination keeps its report in its own row (its Msg_Id
// is the report's, its destination the message's): one row changed per
// report rather than a row added and the part's changed by the trigger.
// The parts of several destinations keep theirs in reports. The view
// stored_reports reads both as rows of reports.
constexpr const char* kSchemaV9 = R"SQL(
DROP INDEX messages_lease;
DROP INDEX messages_state;
DROP INDEX messages_queue;
CREATE INDEX messages_queue ON messages (account, id) WHERE state = 0;
CREATE INDEX messages_sending ON messages (account, id) WHERE state = 1;
CREATE INDEX messages_accepted ON messages (account, id) WHERE state = 2;
CREATE INDEX messages_refused ON messages (account, id) WHERE state = 3;
CREATE INDEX messages_failed ON messages (account, id) WHERE state = 4;
CREATE INDEX messages_cancelled ON messages (account, id) WHERE state = 5;
ALTER TABLE parts ADD COLUMN report_stat TEXT NOT NULL DEFAULT '';
ALTER TABLE parts ADD COLUMN report_submit_time TEXT NOT NULL DEFAULT '';
ALTER TABLE parts ADD COLUMN report_done_time TEXT NOT NULL DEFAULT '';
ALTER TABLE parts ADD COLUMN report_received_ms BIGINT NOT NULL DEFAULT 0;
UPDATE parts SET report_stat = r.stat, report_submit_time = r.submit_time,
    report_done_time = r.done_time, report_received_ms = r.received_ms
  FROM reports r
  WHERE r.message_id = parts.message_id AND r.pk_number = parts.pk_number AND parts.dest_count = 1;
DELETE FROM reports WHERE EXISTS (SELECT 1 FROM parts p WHERE p.message_id = reports.message_id
    AND p.pk_number = reports.pk_number AND p.dest_count = 1);
CREATE VIEW stored_reports AS
  SELECT message_id, pk_number, dest_index, destination, msg_id, stat, submit_time, done_time,
      received_ms FROM reports
  UNION ALL
  SELECT p.message_id, p.pk_number, 0, m.destinations, p.msg_id, p.report_stat,
      p.report_submit_time, p.report_done_time, p.report_received_ms
    FROM parts p JOIN messages m ON m.id = p.message_id WHERE p.report_received_ms <> 0;
)SQL";

// The pending events of each account, kept as a counter that the writes
// adding, settling and pruning events change in the same transaction, so
// that the figures read once a second never count rows. Filled here from
// the rows there are.
constexpr const char* kSchemaV10 = R"SQL(
CREATE TABLE event_backlog (
  account TEXT PRIMARY KEY,
  pending BIGINT NOT NULL
);
INSERT INTO event_backlog (account, pending)
  SELECT account, COUNT(*) FROM events WHERE delivered = 0 GROUP BY account;
)SQL";

void replace_all(std::string& text, const std::string& token, const std::string& with) {
  for (size_t at = text.find(token); at != std::string::npos;
       at = text.find(token, at + with.size()))
    text.replace(at, token.size(), with);
}

}  // namespace

const std::vector<Migration>& migrations() {
  static const std::vector<Migration> list{
      {1, kSchemaV1}, {2, kSchemaV2}, {3, kSchemaV3}, {4, kSchemaV4}, {5, kSchemaV5},
      {6, kSchemaV6}, {7, kSchemaV7}, {8, kSchemaV8}, {9, kSchemaV9}, {10, kSchemaV10}};
  return list;
}

int latest_schema_version() {
  return migrations().back().version;
}

std::string migration_sql(const Migration& migration, const SqlDialect& dialect) {
  std::string sql = migration.sql;
  replace_all(sql, "@ID@", dialect.id_column);
  replace_all(sql, "@BLOB@", dialect.blob_type);
  replace_all(sql, "@REPORTS_DUE_TRIGGER@", dialect.reports_due_trigger);
  return sql;
}

bool apply_migrations(SqlConnection& connection, const SqlDialect& dialect, std::string& error) {
  SqlResult result =
      connection.script("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
  if (!result.ok) {
    error = result.error;
    return false;
  }
  for (const Migration& migration : migrations()) {
    auto fail = [&](const SqlResult& failed) {
      error = "schema migration " + std::to_string(migration.version) + ": " + failed.error;
      connection.script("ROLLBACK");
      return false;
    };
    if (!(result = connection.script(dialect.begin_write)).ok) return fail(result);
    if (!dialect.migration_lock.empty() && !(result = connection.script(dialect.migration_lock)).ok)
      return fail(result);
    // Each by its own number: a migration numbered below one applied
    // already (added to the list after it) is still applied, once.
    result = connection.run("SELECT COUNT(*) FROM schema_version WHERE version = $1",
                            {migration.version});
    if (!result.ok || result.rows.empty()) return fail(result);
    if (result.rows[0].integer(0) > 0) {
      connection.script("ROLLBACK");
      continue;
    }
    if (!(result = connection.script(migration_sql(migration, dialect))).ok) return fail(result);
    if (!(result = connection.run("INSERT INTO schema_version (version) VALUES ($1)",
                                  {migration.version}))
             .ok)
      return fail(result);
    if (!(result = connection.script("COMMIT")).ok) return fail(result);
  }
  return true;
}

}  // namespace kestrix::service::detail
