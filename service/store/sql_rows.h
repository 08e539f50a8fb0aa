// Row mapping for SqlStore: the columns each kind of row is read with, rows
// to the Store's values and back (Msg_Ids, destination lists, states), the
// pieces statements are built from (placeholders, padded IN lists) and the
// statuses made from a statement's result. Shared by the files that make up
// SqlStore (sql_store.cpp: the writer; sql_messages.cpp, sql_reports.cpp,
// sql_events.cpp: the operations).
//
// Threads: free functions and constants; each call uses only the
// connection it is given.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/internal/strings.h"
#include "service/store/sql_connection.h"
#include "service/store/store.h"

namespace kestrix::service::detail {

// The state columns hold MessageState and PartState as these integers.
// Statements keep them in their text, as the partial indexes' conditions are
// written with them (a bound value would not match those conditions).
static_assert(static_cast<int>(MessageState::queued) == 0 &&
              static_cast<int>(MessageState::sending) == 1 &&
              static_cast<int>(MessageState::accepted) == 2 &&
              static_cast<int>(MessageState::refused) == 3 &&
              static_cast<int>(MessageState::failed) == 4 &&
              static_cast<int>(MessageState::cancelled) == 5);
static_assert(static_cast<int>(PartState::queued) == 0 &&
              static_cast<int>(PartState::sending) == 1 &&
              static_cast<int>(PartState::accepted) == 2 &&
              static_cast<int>(PartState::refused) == 3 &&
              static_cast<int>(PartState::failed) == 4);
inline const std::string kQueued = "0";
inline const std::string kSending = "1";
inline const std::string kAccepted = "2";
inline const std::string kFailed = "4";
inline const std::string kCancelled = "5";

// events.delivered: pending events are the deliverer's; the others are final.
constexpr int kEventPending = 0;
constexpr int kEventDelivered = 1;
constexpr int kEventGivenUp = 2;
inline const std::string kPending = std::to_string(kEventPending);

// Destinations are kept as one column, numbers joined by this separator.
constexpr char kDestinationSeparator = ',';

constexpr const char* kMessageColumnList =
    "id, account, batch, destinations, body, msg_fmt, report, src_id, service_id, client_ref, "
    "state, reason, created_ms, updated_ms, cancelled_ms, cancel_refused";
inline const std::string kMessageColumns =
    std::string("SELECT ") + kMessageColumnList + " FROM messages";
constexpr const char* kPartColumnList =
    "message_id, pk_number, tp_udhi, content, state, msg_id, result, tries, submitted_ms, "
    "answered_ms, reason";
inline const std::string kPartColumns = std::string("SELECT ") + kPartColumnList + " FROM parts";
constexpr const char* kEventColumns =
    "SELECT id, kind, message_id, payload, created_ms, delivered, attempts, next_attempt_ms, "
    "last_error FROM events";

// Statuses: the failure of a statement (a deadlock broken by the database
// or a lost connection is `unavailable`: worth trying again), a refusal, an
// unreachable database, a missing row.
StoreStatus failed(const SqlResult& result);
StoreStatus refused(const std::string& error);
StoreStatus unavailable(const std::string& error);
StoreStatus not_found(const char* error);

// A new part's count of destinations still owed a report.
int64_t reports_due(const NewMessage& m);

// Msg_Ids are kept in signed 64-bit columns, bit for bit.
inline int64_t as_column(uint64_t msg_id) {
  return static_cast<int64_t>(msg_id);
}
inline uint64_t from_column(int64_t value) {
  return static_cast<uint64_t>(value);
}

std::string join_destinations(const std::vector<std::string>& destinations);
std::vector<std::string> split_destinations(const std::string& joined);

// An event's payload text (invalid UTF-8 replaced).
std::string to_json(const nlohmann::json& value);

using kestrix::detail::now_ms;

// " AND account IN ($k, ...)" with the accounts appended to `params`.
std::string accounts_clause(const std::vector<std::string>& accounts, SqlParams& params);
// A page of a list in id order: `sql` (a SELECT whose first column is the
// id, its WHERE clause open) run once per account with "AND account = ...",
// each served from an index in id order, the rows merged and cut to `rows`;
// with no accounts, once for every account.
SqlResult run_page(SqlConnection& c, const std::string& sql, const SqlParams& params,
                   const std::vector<std::string>& accounts, bool newest_first, int64_t rows);
// One of run_page's queries: `sql` for `account` (null: every account).
std::string page_sql(const std::string& sql, SqlParams& params, const std::string* account,
                     bool newest_first, int64_t rows);
// Every account that has messages, in order, each found in the
// messages_account index (a look-up per account, whatever the rows).
extern const char* const kStoredAccountsQuery;
StoreStatus stored_accounts(SqlConnection& c, std::vector<std::string>& out);
// The lists' open SELECTs, as run_page takes them.
std::string messages_list_sql(const MessageFilter& filter, SqlParams& params);
std::string mo_list_sql(int64_t after, SqlParams& params);
std::string events_list_sql(int64_t after, SqlParams& params);
// "$k" for `value`, appended to `params`.
std::string placeholder(SqlParams& params, SqlValue value);

// Ids in one IN list at most.
constexpr size_t kInChunk = 512;
// The size a list of n is padded to: a power of two, so that a connection
// keeps few statement texts prepared.
size_t padded(size_t n);
// Rows in one multi-row statement at most.
constexpr size_t kRowChunk = 64;
// How many of the `left` (> 0) rows the next multi-row statement takes: the
// largest power of two up to kRowChunk that is no more than `left`, so that
// few statement texts are prepared.
size_t next_chunk(size_t left);
// "$k, ..." for ids[first .. first + kInChunk), appended to `params`; the
// last id repeated up to the padded size.
std::string in_list(const std::vector<int64_t>& ids, size_t first, SqlParams& params);

// Runs `head` + "(" + an IN list + ")" + `tail` for each kInChunk of `ids`
// (padded as in_list pads them), `params` leading each statement's own, and
// hands every row to `row` (none: the rows are not wanted).
StoreStatus run_in_chunks(SqlConnection& c, const std::string& head,
                          const std::vector<int64_t>& ids, const std::string& tail,
                          const SqlParams& params,
                          const std::function<void(const SqlRow&)>& row = {});

// Rows read with kMessageColumnList, kPartColumns, kEventColumns.
StoredMessage message_from_row(const SqlRow& row);
StoredPart part_from_row(const SqlRow& row);
StoredEvent event_from_row(const SqlRow& row);

StoreStatus load_events(SqlConnection& c, const std::string& sql, const SqlParams& params,
                        std::vector<StoredEvent>& out);
// A report event's row holds only which report it tells of (this text, not
// JSON); its body is made from the report's row when the event is read,
// off the writer. Rows stored before hold the whole body.
std::string report_event_ref(int pk_number, int dest_index);
// The same for an outcome event: the state it tells of (the message may
// change later, by a cancel), its body made from the message and its parts.
std::string outcome_event_ref(MessageState state);
// Replaces each such reference in `events` by the body it names.
StoreStatus complete_payloads(SqlConnection& c, std::vector<StoredEvent>& events);
// Fills in the parts of `messages` (by pk_number) and, with `with_reports`,
// their reports (by part, then destination): one query for the parts and one
// for the reports of every kInChunk messages, whatever their order, the id
// lists padded as in_list pads them (few statement texts kept prepared).
StoreStatus load_details(SqlConnection& c, std::vector<StoredMessage>& messages, bool with_reports);

}  // namespace kestrix::service::detail
