#include "service/store/sql_rows.h"

#include <nlohmann/json.hpp>

#include "protocol/msg_id.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <tuple>
#include <unordered_map>

namespace kestrix::service::detail {

const std::string& SqlRow::text(size_t i) const {
  static const std::string empty;
  return columns[i] ? *columns[i] : empty;
}

int64_t SqlRow::integer(size_t i) const {
  if (!columns[i]) return 0;
  const std::string& text = *columns[i];
  int64_t value = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc{})
    return value;
  return std::strtoll(text.c_str(), nullptr, 10);
}

StoreStatus failed(const SqlResult& result) {
  StoreStatus status;
  status.ok = false;
  // A deadlock broken by the database is worth trying again, as is a lost
  // connection (the writer runs the transaction again itself).
  status.unavailable = result.lost || result.transient;
  status.full = result.full;
  status.error = result.error;
  return status;
}

StoreStatus refused(const std::string& error) {
  StoreStatus status;
  status.ok = false;
  status.error = error;
  return status;
}

StoreStatus unavailable(const std::string& error) {
  StoreStatus status;
  status.ok = false;
  status.unavailable = true;
  status.error = error;
  return status;
}

StoreStatus not_found(const char* error) {
  StoreStatus status = refused(error);
  status.not_found = true;
  return status;
}

int64_t reports_due(const NewMessage& m) {
  return m.report ? static_cast<int64_t>(m.destinations.size()) : 0;
}

std::string join_destinations(const std::vector<std::string>& destinations) {
  std::string joined;
  for (const std::string& destination : destinations) {
    if (!joined.empty()) joined += kDestinationSeparator;
    joined += destination;
  }
  return joined;
}

std::vector<std::string> split_destinations(const std::string& joined) {
  std::vector<std::string> destinations;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t end = joined.find(kDestinationSeparator, start);
    if (end == std::string::npos) end = joined.size();
    destinations.push_back(joined.substr(start, end - start));
    start = end + 1;
  }
  return destinations;
}

std::string to_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string accounts_clause(const std::vector<std::string>& accounts, SqlParams& params) {
  if (accounts.empty()) return "";
  std::string clause = " AND account IN (";
  for (size_t i = 0; i < accounts.size(); ++i) {
    params.emplace_back(accounts[i]);
    clause += (i ? ", $" : "$") + std::to_string(params.size());
  }
  return clause + ")";
}

std::string page_sql(const std::string& sql, SqlParams& params, const std::string* account,
                     bool newest_first, int64_t rows) {
  std::string query = sql;
  if (account) query += " AND account = " + placeholder(params, *account);
  return query + (newest_first ? " ORDER BY id DESC LIMIT " : " ORDER BY id LIMIT ") +
         placeholder(params, rows);
}

const char* const kStoredAccountsQuery =
    "WITH RECURSIVE a(account) AS (SELECT MIN(account) FROM messages UNION ALL "
    "SELECT (SELECT MIN(m.account) FROM messages m WHERE m.account > a.account) FROM a "
    "WHERE a.account IS NOT NULL) "
    "SELECT account FROM a WHERE account IS NOT NULL";

StoreStatus stored_accounts(SqlConnection& c, std::vector<std::string>& out) {
  out.clear();
  SqlResult r = c.run(kStoredAccountsQuery, {});
  if (!r.ok) return failed(r);
  for (const SqlRow& row : r.rows) out.push_back(row.text(0));
  return {};
}

SqlResult run_page(SqlConnection& c, const std::string& sql, const SqlParams& params,
                   const std::vector<std::string>& accounts, bool newest_first, int64_t rows) {
  // One account at a time: an index on (account, id) gives each its rows in
  // order, where an IN list over several would be read whole and sorted.
  std::vector<std::string> each = accounts;
  std::sort(each.begin(), each.end());
  each.erase(std::unique(each.begin(), each.end()), each.end());
  SqlResult page;
  for (size_t i = 0; i < std::max<size_t>(each.size(), 1); ++i) {
    SqlParams p = params;
    std::string query = page_sql(sql, p, each.empty() ? nullptr : &each[i], newest_first, rows);
    SqlResult r = c.run(query, p);
    if (!r.ok) return r;
    for (SqlRow& row : r.rows) page.rows.push_back(std::move(row));
  }
  if (each.size() > 1) {
    std::sort(page.rows.begin(), page.rows.end(), [&](const SqlRow& a, const SqlRow& b) {
      return newest_first ? a.integer(0) > b.integer(0) : a.integer(0) < b.integer(0);
    });
    if (page.rows.size() > static_cast<size_t>(rows)) page.rows.resize(static_cast<size_t>(rows));
  }
  return page;
}

std::string messages_list_sql(const MessageFilter& filter, SqlParams& params) {
  std::string sql = kMessageColumns + " WHERE id > " + placeholder(params, filter.after);
  // The state in so many words: each state's rows are in an index of its
  // own, whose condition a bound value would not meet.
  if (filter.state) sql += " AND state = " + std::to_string(static_cast<int>(*filter.state));
  // "batch <> 0" in so many words: the batch index holds only those rows,
  // and a bound value would not tell the planner so.
  if (filter.batch) sql += " AND batch <> 0 AND batch = " + placeholder(params, filter.batch);
  return sql;
}

std::string mo_list_sql(int64_t after, SqlParams& params) {
  return "SELECT id, account, src_terminal_id, dest_id, service_id, msg_fmt, body, parts, "
         "received_ms, msg_id FROM mo WHERE id > " +
         placeholder(params, after);
}

std::string events_list_sql(int64_t after, SqlParams& params) {
  return std::string(kEventColumns) + " WHERE id > " + placeholder(params, after);
}

namespace {

// Appends "$n" to `out`.
void append_placeholder(std::string& out, size_t n) {
  char text[24] = "$";
  out.append(text, std::to_chars(text + 1, text + sizeof text, n).ptr);
}

}  // namespace

std::string placeholder(SqlParams& params, SqlValue value) {
  params.push_back(std::move(value));
  std::string text;
  append_placeholder(text, params.size());
  return text;
}

size_t padded(size_t n) {
  size_t size = 1;
  while (size < n) size *= 2;
  return size;
}

size_t next_chunk(size_t left) {
  size_t n = kRowChunk;
  while (n > left) n /= 2;
  return n;
}

std::string in_list(const std::vector<int64_t>& ids, size_t first, SqlParams& params) {
  size_t n = std::min(ids.size(), first + kInChunk) - first;
  std::string in;
  in.reserve(padded(n) * 6);
  for (size_t i = 0; i < padded(n); ++i) {
    params.push_back(ids[first + std::min(i, n - 1)]);
    if (i) in += ", ";
    append_placeholder(in, params.size());
  }
  return in;
}

StoreStatus run_in_chunks(SqlConnection& c, const std::string& head,
                          const std::vector<int64_t>& ids, const std::string& tail,
                          const SqlParams& params, const std::function<void(const SqlRow&)>& row) {
  for (size_t first = 0; first < ids.size(); first += kInChunk) {
    SqlParams chunk = params;
    const std::string sql = head + "(" + in_list(ids, first, chunk) + ")" + tail;
    SqlResult r = row ? c.run(sql, chunk) : c.send(sql, chunk);
    if (!r.ok) return failed(r);
    if (row)
      for (const SqlRow& one : r.rows) row(one);
  }
  return {};
}

StoredMessage message_from_row(const SqlRow& row) {
  StoredMessage m;
  m.id = row.integer(0);
  m.account = row.text(1);
  m.batch = row.integer(2);
  m.destinations = split_destinations(row.text(3));
  m.text = row.text(4);
  m.msg_fmt = static_cast<uint8_t>(row.integer(5));
  m.report = row.integer(6) != 0;
  m.src_id = row.text(7);
  m.service_id = row.text(8);
  m.client_ref = row.text(9);
  m.state = static_cast<MessageState>(row.integer(10));
  m.reason = row.text(11);
  m.created_ms = row.integer(12);
  m.updated_ms = row.integer(13);
  m.cancelled_ms = row.integer(14);
  m.cancel_refused = row.text(15);
  return m;
}

StoredPart part_from_row(const SqlRow& row) {
  StoredPart p;
  p.message_id = row.integer(0);
  p.pk_number = static_cast<uint8_t>(row.integer(1));
  p.tp_udhi = static_cast<uint8_t>(row.integer(2));
  p.content = row.text(3);
  p.state = static_cast<PartState>(row.integer(4));
  p.msg_id = from_column(row.integer(5));
  p.result = static_cast<uint32_t>(row.integer(6));
  p.tries = static_cast<int>(row.integer(7));
  p.submitted_ms = row.integer(8);
  p.answered_ms = row.integer(9);
  p.reason = row.text(10);
  return p;
}

StoredEvent event_from_row(const SqlRow& row) {
  StoredEvent e;
  e.id = row.integer(0);
  e.type = static_cast<EventType>(row.integer(1));
  e.message_id = row.integer(2);
  e.payload = row.text(3);
  e.created_ms = row.integer(4);
  e.delivered = row.integer(5) == kEventDelivered;
  e.given_up = row.integer(5) == kEventGivenUp;
  e.attempts = static_cast<int>(row.integer(6));
  e.next_attempt_ms = row.integer(7);
  e.last_error = row.text(8);
  return e;
}

StoreStatus load_events(SqlConnection& c, const std::string& sql, const SqlParams& params,
                        std::vector<StoredEvent>& out) {
  SqlResult r = c.run(sql, params);
  if (!r.ok) return failed(r);
  for (const SqlRow& row : r.rows) out.push_back(event_from_row(row));
  return {};
}

namespace {

constexpr const char* kReportRef = "report ";
constexpr const char* kOutcomeRef = "outcome ";

// The numbers after `prefix` in `payload` (a reference, not a body).
bool read_ref(const std::string& payload, const char* prefix, int& a, int* b) {
  if (payload.rfind(prefix, 0) != 0) return false;
  const char* numbers = payload.c_str() + std::char_traits<char>::length(prefix);
  return b ? std::sscanf(numbers, "%d %d", &a, b) == 2 : std::sscanf(numbers, "%d", &a) == 1;
}

StoreStatus complete_outcomes(SqlConnection& c, std::vector<StoredEvent>& events) {
  std::map<int64_t, std::vector<std::pair<StoredEvent*, int>>> wanted;  // message -> event, state
  std::vector<int64_t> ids;
  for (StoredEvent& e : events) {
    int state = 0;
    if (e.type != EventType::outcome || !read_ref(e.payload, kOutcomeRef, state, nullptr)) continue;
    wanted[e.message_id].emplace_back(&e, state);
    ids.push_back(e.message_id);
  }
  if (wanted.empty()) return {};
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::map<int64_t, std::vector<std::string>> owners;  // id -> account, client_ref, reason
  std::map<int64_t, nlohmann::json> parts;
  for (size_t first = 0; first < ids.size(); first += kInChunk) {
    SqlParams params;
    const std::string in = in_list(ids, first, params);
    SqlResult r = c.run(
        "SELECT id, account, client_ref, reason FROM messages WHERE id IN (" + in + ")", params);
    if (!r.ok) return failed(r);
    for (const SqlRow& row : r.rows)
      owners[row.integer(0)] = {row.text(1), row.text(2), row.text(3)};
    r = c.run(std::string(kPartColumns) + " WHERE message_id IN (" + in +
                  ") ORDER BY message_id, pk_number",
              params);
    if (!r.ok) return failed(r);
    for (const SqlRow& row : r.rows) {
      StoredPart p = part_from_row(row);
      nlohmann::json& list = parts[p.message_id];
      if (list.is_null()) list = nlohmann::json::array();
      list.push_back({{"pk_number", p.pk_number},
                      {"state", state_name(p.state)},
                      {"msg_id", MsgId::from_value(p.msg_id).text()},
                      {"result", p.result},
                      {"tries", p.tries}});
    }
  }
  for (auto& [id, list] : wanted) {
    auto owner = owners.find(id);
    for (auto [e, state] : list) {
      auto told = static_cast<MessageState>(state);
      nlohmann::json payload = {{"type", event_type_name(EventType::outcome)},
                                {"message", id},
                                {"state", state_name(told)}};
      if (owner != owners.end()) {  // else no longer stored: what the event row knows
        payload["account"] = owner->second[0];
        payload["client_ref"] = owner->second[1];
        payload["reason"] = owner->second[2];
        auto found = parts.find(id);
        payload["parts"] = found != parts.end() ? found->second : nlohmann::json::array();
      }
      e->payload = to_json(payload);
    }
  }
  return {};
}

}  // namespace

std::string report_event_ref(int pk_number, int dest_index) {
  return kReportRef + std::to_string(pk_number) + " " + std::to_string(dest_index);
}

std::string outcome_event_ref(MessageState state) {
  return kOutcomeRef + std::to_string(static_cast<int>(state));
}

StoreStatus complete_payloads(SqlConnection& c, std::vector<StoredEvent>& events) {
  if (StoreStatus status = complete_outcomes(c, events); !status.ok) return status;
  using Place = std::tuple<int64_t, int, int>;
  std::map<Place, std::vector<StoredEvent*>> wanted;
  std::vector<int64_t> ids;
  for (StoredEvent& e : events) {
    int pk = 0, dest = 0;
    if (e.type != EventType::report || !read_ref(e.payload, kReportRef, pk, &dest)) continue;
    wanted[{e.message_id, pk, dest}].push_back(&e);
    ids.push_back(e.message_id);
  }
  if (wanted.empty()) return {};
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (size_t first = 0; first < ids.size(); first += kInChunk) {
    SqlParams params;
    SqlResult r = c.run(
        "SELECT r.message_id, r.pk_number, r.dest_index, r.destination, r.msg_id, r.stat, "
        "r.submit_time, r.done_time, m.account, m.client_ref FROM stored_reports r JOIN messages "
        "m ON "
        "m.id = r.message_id WHERE r.message_id IN (" +
            in_list(ids, first, params) + ")",
        params);
    if (!r.ok) return failed(r);
    for (const SqlRow& row : r.rows) {
      auto found = wanted.find(
          {row.integer(0), static_cast<int>(row.integer(1)), static_cast<int>(row.integer(2))});
      if (found == wanted.end()) continue;
      nlohmann::json payload = {{"type", event_type_name(EventType::report)},
                                {"message", row.integer(0)},
                                {"account", row.text(8)},
                                {"client_ref", row.text(9)},
                                {"pk_number", row.integer(1)},
                                {"dest_index", row.integer(2)},
                                {"destination", row.text(3)},
                                {"msg_id", MsgId::from_value(from_column(row.integer(4))).text()},
                                {"stat", row.text(5)},
                                {"submit_time", row.text(6)},
                                {"done_time", row.text(7)}};
      const std::string body = to_json(payload);
      for (StoredEvent* e : found->second) e->payload = body;
      wanted.erase(found);
    }
  }
  // A report no longer stored: what the event row itself knows.
  for (auto& [place, list] : wanted) {
    nlohmann::json payload = {{"type", event_type_name(EventType::report)},
                              {"message", std::get<0>(place)},
                              {"pk_number", std::get<1>(place)},
                              {"dest_index", std::get<2>(place)}};
    for (StoredEvent* e : list) e->payload = to_json(payload);
  }
  return {};
}

StoreStatus load_details(SqlConnection& c, std::vector<StoredMessage>& messages,
                         bool with_reports) {
  std::unordered_map<int64_t, StoredMessage*> by_id;
  std::vector<int64_t> ids;
  for (StoredMessage& m : messages) {
    by_id.emplace(m.id, &m);
    ids.push_back(m.id);
  }
  for (size_t first = 0; first < ids.size(); first += kInChunk) {
    SqlParams params;
    const std::string in = in_list(ids, first, params);
    SqlResult r = c.run(
        kPartColumns + " WHERE message_id IN (" + in + ") ORDER BY message_id, pk_number", params);
    if (!r.ok) return failed(r);
    for (const SqlRow& row : r.rows) {
      StoredPart part = part_from_row(row);
      if (auto at = by_id.find(part.message_id); at != by_id.end())
        at->second->parts.push_back(std::move(part));
    }
    if (!with_reports) continue;
    r = c.run(
        "SELECT message_id, pk_number, dest_index, destination, msg_id, "
        "stat, submit_time, done_time, received_ms "
        "FROM stored_reports WHERE message_id IN (" +
            in + ") ORDER BY message_id, pk_number, dest_index",
        params);
    if (!r.ok) return failed(r);
    for (const SqlRow& row : r.rows) {
      StoredReport report;
      report.message_id = row.integer(0);
      report.pk_number = static_cast<uint8_t>(row.integer(1));
      report.dest_index = static_cast<int>(row.integer(2));
      report.destination = row.text(3);
      report.msg_id = from_column(row.integer(4));
      report.stat = row.text(5);
      report.submit_time = row.text(6);
      report.done_time = row.text(7);
      report.received_ms = row.integer(8);
      if (auto at = by_id.find(report.message_id); at != by_id.end())
        at->second->reports.push_back(std::move(report));
    }
  }
  return {};
}

}  // namespace kestrix::service::detail
