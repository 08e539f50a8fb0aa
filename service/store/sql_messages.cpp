// SqlStore's messages and claims: storing messages, reading them, claiming
// them for a link under a lease, their parts' outcomes, settling a message
// with its outcome event, withdrawing one, and the queue's depth.
#include "service/store/sql_store.h"

#include "service/store/sql_rows.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

namespace kestrix::service::detail {

namespace {

constexpr const char* kWithdrawn = "withdrawn";
// A withdrawn message some part of which a link had taken: what the
// handset gets is decided by those parts, so it does not read "withdrawn".
constexpr const char* kPartlySent = "partly sent before the withdrawal";
constexpr const char* kNoAnswerBeforeWithdrawal = "no answer before the withdrawal";
constexpr const char* kNoMessage = "no such message";
constexpr const char* kNoPart = "no such part";
constexpr const char* kKeyConflict = "the Idempotency-Key was used with another request";
constexpr const char* kEmptyMessage = "a message needs at least one destination and one part";
constexpr const char* kBadDestination = "a destination contains a separator";

}  // namespace

StoreStatus SqlStore::load_message(SqlConnection& c, int64_t id, std::optional<StoredMessage>& out,
                                   bool with_reports) {
  out.reset();
  SqlResult r = c.run(kMessageColumns + " WHERE id = $1", {id});
  if (!r.ok) return failed(r);
  if (r.rows.empty()) return {};
  std::vector<StoredMessage> one{message_from_row(r.rows[0])};
  StoreStatus status = load_details(c, one, with_reports);
  if (status.ok) out = std::move(one[0]);
  return status;
}

StoreStatus SqlStore::insert_messages(const std::vector<NewMessage>& messages, bool batch,
                                      std::vector<int64_t>& ids, std::vector<bool>& existing,
                                      int64_t& batch_id) {
  // The caller's own wait on the form that does not wait.
  struct Wait {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<InsertResult> result;
  };
  auto wait = std::make_shared<Wait>();
  insert_messages_async(messages, batch, [wait](InsertResult result) {
    {
      std::lock_guard lock(wait->mutex);
      wait->result = std::move(result);
    }
    wait->done.notify_one();
  });
  std::unique_lock lock(wait->mutex);
  wait->done.wait(lock, [&] { return wait->result.has_value(); });
  ids = std::move(wait->result->ids);
  existing = std::move(wait->result->existing);
  batch_id = wait->result->batch_id;
  return wait->result->status;
}

void SqlStore::insert_messages_async(std::vector<NewMessage> messages_in, bool batch,
                                     InsertDone done) {
  for (const NewMessage& m : messages_in) {
    StoreStatus status;
    if (m.destinations.empty() || m.parts.empty()) status = refused(kEmptyMessage);
    for (const std::string& destination : m.destinations)
      if (destination.empty() || destination.find(kDestinationSeparator) != std::string::npos)
        status = refused(kBadDestination);
    if (!status.ok) return done(InsertResult{status, {}, {}, 0});
  }
  // What the writer fills in, kept until `done` has it.
  struct Call {
    std::vector<NewMessage> messages;
    InsertResult result;
  };
  auto call = std::make_shared<Call>();
  call->messages = std::move(messages_in);
  const std::vector<NewMessage>& messages = call->messages;
  int64_t now = now_ms();
  bool keyed = std::any_of(messages.begin(), messages.end(),
                           [](const NewMessage& m) { return !m.idempotency_key.empty(); });
  auto plain_done = [call](std::vector<int64_t> stored) {
    call->result.ids = std::move(stored);
    call->result.existing.assign(call->messages.size(), false);
    call->result.batch_id = 0;
  };
  auto finished = [call, done = std::move(done)](const StoreStatus& status) {
    call->result.status = status;
    done(std::move(call->result));
  };
  write_async(
      [this, call, batch, now, keyed](SqlConnection& c) -> StoreStatus {
        const std::vector<NewMessage>& messages = call->messages;
        std::vector<int64_t>& ids = call->result.ids;
        std::vector<bool>& existing = call->result.existing;
        int64_t& batch_id = call->result.batch_id;
        ids.assign(messages.size(), 0);
        existing.assign(messages.size(), false);
        batch_id = 0;
        SqlResult r;
        // A keyed batch's row is added once its first message is stored (that
        // message then joins it), so that a batch sent again whole leaves no
        // empty batch behind.
        int64_t new_batch = 0;
        auto open_batch = [&]() -> StoreStatus {
          if (!batch || new_batch) return {};
          if (!(r = c.run("INSERT INTO batches (created_ms) VALUES ($1) RETURNING id", {now})).ok)
            return failed(r);
          new_batch = r.rows.at(0).integer(0);
          return {};
        };
        if (messages.size() > 1 && !keyed) {
          StoreStatus status = open_batch();
          if (!status.ok) return status;
          batch_id = new_batch;
          std::vector<const NewMessage*> all;
          for (const NewMessage& m : messages) all.push_back(&m);
          return insert_many(c, all, batch_id, now, ids);
        }
        int64_t stored_batch = 0;  // the batch of the first message stored already
        for (size_t i = 0; i < messages.size(); ++i) {
          const NewMessage& m = messages[i];
          SqlValue key, hash;
          if (!m.idempotency_key.empty()) {
            key = SqlValue(m.idempotency_key);
            hash = SqlValue(m.request_hash);
            // The insert below adds nothing for a key stored already (by this
            // transaction, an earlier one, or another node's at the same moment:
            // it then waits for that one) and the stored message is read instead.
          }
          r = c.run(
              "INSERT INTO messages (account, batch, destinations, body, msg_fmt, report, src_id, "
              "service_id, "
              "client_ref, state, created_ms, updated_ms, idempotency_key, request_hash, "
              "key_index) "
              "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, " +
                  kQueued +
                  ", $10, $10, $11, $12, $13) "
                  "ON CONFLICT (account, idempotency_key, key_index) WHERE idempotency_key IS NOT "
                  "NULL DO NOTHING "
                  "RETURNING id",
              {m.account, new_batch, join_destinations(m.destinations), m.text, m.msg_fmt,
               m.report ? 1 : 0, m.src_id, m.service_id, m.client_ref, now, key, hash,
               m.key_index});
          if (!r.ok) return failed(r);
          if (r.rows.empty()) {
            r = c.run(
                "SELECT id, request_hash, batch FROM messages WHERE account = $1 AND "
                "idempotency_key = $2 AND key_index = $3",
                {m.account, m.idempotency_key, m.key_index});
            if (!r.ok) return failed(r);
            if (r.rows.empty()) return refused(kKeyConflict);
            ids[i] = r.rows[0].integer(0);
            existing[i] = true;
            if (r.rows[0].text(1) != m.request_hash) {
              StoreStatus conflict = refused(kKeyConflict);
              conflict.conflict = true;
              return conflict;
            }
            if (i == 0) stored_batch = r.rows[0].integer(2);
            continue;
          }
          ids[i] = r.rows.at(0).integer(0);
          if (batch && !new_batch) {
            StoreStatus status = open_batch();
            if (!status.ok) return status;
            if (!(r = c.run("UPDATE messages SET batch = $2 WHERE id = $1", {ids[i], new_batch}))
                     .ok)
              return failed(r);
          }
          for (const NewPart& part : m.parts) {
            r = c.run(
                "INSERT INTO parts (message_id, pk_number, tp_udhi, dest_count, content, state, "
                "reports_due) "
                "VALUES ($1, $2, $3, $4, $5, " +
                    kQueued + ", $6)",
                {ids[i], part.pk_number, part.tp_udhi, static_cast<int64_t>(m.destinations.size()),
                 SqlValue::blob(part.content), reports_due(m)});
            if (!r.ok) return failed(r);
          }
        }
        batch_id = new_batch ? new_batch : stored_batch;
        return {};
      },
      batch || keyed ? nullptr : &messages, plain_done, std::move(finished));
}

StoreStatus SqlStore::insert_many(SqlConnection& c, const std::vector<const NewMessage*>& messages,
                                  int64_t batch_id, int64_t now, std::vector<int64_t>& ids) {
  SqlResult r = c.run(m_dialect.reserve_message_ids, {static_cast<int64_t>(messages.size())});
  if (!r.ok) return failed(r);
  if (r.rows.size() != messages.size()) return refused("no message ids");
  for (size_t i = 0; i < messages.size(); ++i) ids[i] = r.rows[i].integer(0);
  std::sort(ids.begin(), ids.end());

  // Several rows per statement: one round trip (or one step) for each chunk.
  // Each row: `columns` parameters, then `tail`.
  auto insert_rows = [&](const std::string& head, size_t columns, const std::string& tail,
                         const SqlParams& params) -> StoreStatus {
    std::string sql = head + " VALUES ";
    for (size_t row = 0; row * columns < params.size(); ++row) {
      sql += row ? ", (" : "(";
      for (size_t col = 0; col < columns; ++col)
        sql += (col ? ", $" : "$") + std::to_string(row * columns + col + 1);
      sql += tail + ")";
    }
    SqlResult done = c.run(sql, params);
    return done.ok ? StoreStatus{} : failed(done);
  };
  constexpr size_t kMessageRows = 64;
  constexpr size_t kPartRows = 256;
  for (size_t first = 0; first < messages.size(); first += kMessageRows) {
    SqlParams params;
    for (size_t i = first; i < std::min(messages.size(), first + kMessageRows); ++i) {
      const NewMessage& m = *messages[i];
      SqlValue values[] = {ids[i],
                           m.account,
                           batch_id,
                           join_destinations(m.destinations),
                           m.text,
                           m.msg_fmt,
                           m.report ? 1 : 0,
                           m.src_id,
                           m.service_id,
                           m.client_ref,
                           now,
                           now};
      for (SqlValue& value : values) params.push_back(std::move(value));
    }
    StoreStatus status = insert_rows(
        "INSERT INTO messages (id, account, batch, destinations, body, msg_fmt, report, src_id, "
        "service_id, "
        "client_ref, created_ms, updated_ms, state)",
        12, ", " + kQueued, params);
    if (!status.ok) return status;
  }
  SqlParams params;
  auto flush_parts = [&]() -> StoreStatus {
    if (params.empty()) return {};
    StoreStatus status = insert_rows(
        "INSERT INTO parts (message_id, pk_number, tp_udhi, dest_count, reports_due, content, "
        "state)",
        6, ", " + kQueued, params);
    params.clear();
    return status;
  };
  for (size_t i = 0; i < messages.size(); ++i)
    for (const NewPart& part : messages[i]->parts) {
      params.insert(params.end(), {ids[i], part.pk_number, part.tp_udhi,
                                   static_cast<int64_t>(messages[i]->destinations.size()),
                                   reports_due(*messages[i]), SqlValue::blob(part.content)});
      if (params.size() >= kPartRows * 6) {
        StoreStatus status = flush_parts();
        if (!status.ok) return status;
      }
    }
  return flush_parts();
}

StoreStatus SqlStore::get_message(int64_t id, std::optional<StoredMessage>& out) {
  return read([&](SqlConnection& c) { return load_message(c, id, out); });
}

StoreStatus SqlStore::list_messages(const std::vector<std::string>& accounts,
                                    const MessageFilter& filter, std::vector<StoredMessage>& out,
                                    int64_t& next) {
  out.clear();
  next = 0;
  int limit = std::max(1, filter.limit);
  SqlParams params;
  std::string sql = messages_list_sql(filter, params);
  return read([&](SqlConnection& c) -> StoreStatus {
    // The messages in one state come from that state's index, per account:
    // a list of every account's runs over each account in turn.
    std::vector<std::string> each;
    if (accounts.empty() && filter.state)
      if (StoreStatus status = stored_accounts(c, each); !status.ok) return status;
    if (accounts.empty() && filter.state && each.empty()) return {};
    SqlResult r = run_page(c, sql, params, accounts.empty() ? each : accounts, filter.newest_first,
                           limit + 1);
    if (!r.ok) return failed(r);
    for (size_t i = 0; i < r.rows.size() && i < static_cast<size_t>(limit); ++i)
      out.push_back(message_from_row(r.rows[i]));
    StoreStatus status = load_details(c, out, true);
    if (!status.ok) return status;
    if (!filter.newest_first && r.rows.size() > static_cast<size_t>(limit)) next = out.back().id;
    return {};
  });
}

StoreStatus SqlStore::claim(SqlConnection& c, const std::string& account, const std::string& node,
                            int64_t claim_number, int limit, int64_t lease_until_ms, int64_t now_ms,
                            std::vector<StoredMessage>& out) {
  out.clear();
  // The rows read (and, where there are row locks, locked) first, then
  // changed by id: an UPDATE that returned every column of its rows cost
  // more than the two statements, and the second has no rows to send back.
  SqlResult r = c.run(kMessageColumns + " WHERE account = $1 AND state = " + kQueued +
                          " ORDER BY id LIMIT $2 " + m_dialect.skip_locked,
                      {account, limit});
  if (!r.ok) return failed(r);
  if (r.rows.empty()) return {};
  std::vector<int64_t> ids;
  for (const SqlRow& row : r.rows) {
    out.push_back(message_from_row(row));
    out.back().state = MessageState::sending;
    out.back().updated_ms = now_ms;
    ids.push_back(out.back().id);
  }
  StoreStatus status = run_in_chunks(c,
                                     "UPDATE messages SET state = " + kSending +
                                         ", lease_node = $1, lease_until = $2, updated_ms = $3, "
                                         "lease_claim = $4 WHERE id IN ",
                                     ids, "", {node, lease_until_ms, now_ms, claim_number});
  if (status.ok)
    status = run_in_chunks(c,
                           "UPDATE parts SET state = " + kSending +
                               ", tries_before_run = tries, tries = tries + 1, submitted_ms = $1"
                               " WHERE message_id IN ",
                           ids, " AND state <> " + kAccepted, {now_ms});
  if (!status.ok) return status;
  return load_details(c, out, false);  // a claim has no reports worth sending
}

StoreStatus SqlStore::claim_for_writing(const std::string& account, const std::string& node,
                                        int limit, int64_t lease_until_ms, int64_t now_ms,
                                        std::vector<StoredMessage>& out, int64_t claim_number) {
  StoreStatus status = write([&](SqlConnection& c) {
    return claim(c, account, node, claim_number, limit, lease_until_ms, now_ms, out);
  });
  // Rolled back, or (the connection lost at COMMIT) perhaps not: claimed_by tells.
  if (!status.ok) out.clear();
  return status;
}

StoreStatus SqlStore::claimed_by(const std::string& node, int64_t claim_number,
                                 std::vector<StoredMessage>& out) {
  // Through the writer, the rows locked: a transaction of the claim that is
  // still open on the server is waited for.
  return write([&](SqlConnection& c) -> StoreStatus {
    out.clear();
    // A lease is one account's: its rows in id order, as the sending
    // messages' index holds them.
    SqlResult r = c.run(kMessageColumns + " WHERE state = " + kSending +
                            " AND lease_node = $1 AND lease_claim = $2 ORDER BY account, id " +
                            m_dialect.for_update,
                        {node, claim_number});
    if (!r.ok) return failed(r);
    for (const SqlRow& row : r.rows) out.push_back(message_from_row(row));
    return load_details(c, out, false);
  });
}

StoreStatus SqlStore::renew_leases(const std::string& node, int64_t lease_until_ms) {
  return write([&](SqlConnection& c) -> StoreStatus {
    SqlResult r = c.run(
        "UPDATE messages SET lease_until = $2 WHERE state = " + kSending + " AND lease_node = $1",
        {node, lease_until_ms});
    return r.ok ? StoreStatus{} : failed(r);
  });
}

StoreStatus SqlStore::release_leases(const std::string& node, int64_t now_ms, int64_t& resent) {
  return write([&](SqlConnection& c) -> StoreStatus {
    resent = 0;
    SqlResult r = node.empty() ? c.run("SELECT id FROM messages WHERE state = " + kSending +
                                           " AND lease_until < $1 " + m_dialect.skip_locked,
                                       {now_ms})
                               : c.run("SELECT id FROM messages WHERE state = " + kSending +
                                           " AND lease_node = $1 " + m_dialect.skip_locked,
                                       {node});
    if (!r.ok) return failed(r);
    for (const SqlRow& row : r.rows) {
      int64_t id = row.integer(0);
      SqlResult parts =
          c.run("UPDATE parts SET state = " + kQueued +
                    " WHERE message_id = $1 AND state = " + kSending + " RETURNING pk_number",
                {id});
      if (!parts.ok) return failed(parts);
      resent += static_cast<int64_t>(parts.rows.size());
      SqlResult m =
          c.run("UPDATE messages SET state = " + kQueued +
                    ", lease_node = NULL, lease_until = NULL, lease_claim = 0, updated_ms = $2 "
                    "WHERE id = $1",
                {id, now_ms});
      if (!m.ok) return failed(m);
    }
    return {};
  });
}

StoreStatus SqlStore::settle(SqlConnection& c, int64_t message_id, MessageState state,
                             const std::string& reason, int64_t now_ms) {
  return settle_many(c, {Settlement{message_id, state, reason, {}}}, now_ms);
}

StoreStatus SqlStore::settle_many(SqlConnection& c, const std::vector<Settlement>& settled,
                                  int64_t now_ms) {
  if (settled.empty()) return {};
  // The lease is kept: it names the sender that settled the message, so
  // that a late answer of another sender is told from its own.
  std::map<std::pair<int, std::string>, std::vector<int64_t>> by_outcome;
  for (const Settlement& s : settled)
    by_outcome[{static_cast<int>(s.state), s.reason}].push_back(s.message_id);
  for (const auto& [outcome, ids] : by_outcome)
    if (StoreStatus status = run_in_chunks(
            c, "UPDATE messages SET state = $1, reason = $2, updated_ms = $3 WHERE id IN ", ids, "",
            {outcome.first, outcome.second, now_ms});
        !status.ok)
      return status;
  std::vector<int64_t> ids;
  std::map<int64_t, std::string> owners;  // id -> account
  for (const Settlement& s : settled)
    if (s.account.empty())
      ids.push_back(s.message_id);
    else
      owners[s.message_id] = s.account;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (StoreStatus status =
          run_in_chunks(c, "SELECT id, account FROM messages WHERE id IN ", ids, "", {},
                        [&](const SqlRow& row) { owners[row.integer(0)] = row.text(1); });
      !status.ok)
    return status;
  // Each event names the state it tells of; its body is made from the
  // message and its parts when it is read.
  std::vector<NewEvent> events;
  for (const Settlement& s : settled) {
    auto owner = owners.find(s.message_id);
    if (owner == owners.end()) return not_found(kNoMessage);
    events.push_back({EventType::outcome, s.message_id, owner->second, outcome_event_ref(s.state)});
  }
  return add_events(c, events, now_ms);
}

StoreStatus SqlStore::apply_outcomes(SqlConnection& c,
                                     const std::vector<PartOutcomeUpdate>& updates, int64_t now_ms,
                                     std::vector<OutcomeApplied>& applied) {
  applied.assign(updates.size(), OutcomeApplied{});
  if (updates.empty()) return {};
  // The messages first, locked until the commit (a release of their lease
  // waits for, or passes over, them).
  struct Held {
    MessageState state = MessageState::queued;
    std::string account;
    size_t destinations = 0;
    std::optional<std::string> lease;
    int64_t claim = 0;
    std::optional<MessageState> outcome;  // settled by this call
    size_t settled_by = 0;                // the update that settles it
    bool all_accepted_maybe = false;      // an accepted part: settled if no part is left open
  };
  std::map<int64_t, Held> held;
  std::vector<int64_t> ids;
  for (const PartOutcomeUpdate& u : updates) ids.push_back(u.message_id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (size_t first = 0; first < ids.size(); first += kInChunk) {
    SqlParams params;
    std::string in = in_list(ids, first, params);
    SqlResult r = c.run(
        "SELECT id, state, account, destinations, lease_node, lease_claim FROM messages "
        "WHERE id IN (" +
            in + ") ORDER BY id " + m_dialect.for_update,
        params);
    if (!r.ok) return failed(r);
    for (const SqlRow& row : r.rows) {
      Held& h = held[row.integer(0)];
      h.state = static_cast<MessageState>(row.integer(1));
      h.account = row.text(2);
      h.destinations = split_destinations(row.text(3)).size();
      if (!row.is_null(4)) h.lease = row.text(4);
      h.claim = row.integer(5);
    }
  }
  std::map<std::string, std::vector<std::pair<uint64_t, size_t>>>
      waiting;                                          // account -> Msg_Id, count
  std::map<std::pair<int64_t, uint8_t>, size_t> fresh;  // part -> its last update that is not stale
  for (size_t i = 0; i < updates.size(); ++i) {
    const PartOutcomeUpdate& u = updates[i];
    auto it = held.find(u.message_id);
    if (it == held.end()) return not_found(kNoMessage);
    Held& h = it->second;
    // A sender whose lease ran out learns of its part late: the message went
    // back to the queue (its part counted as written again) and may be held
    // by another sender now, or settled by it. Its answer changes nothing.
    if (!u.lease_node.empty() &&
        (h.lease != u.lease_node || (u.lease_claim != 0 && h.claim != u.lease_claim))) {
      applied[i].stale = true;
      continue;
    }
    fresh[{u.message_id, u.pk_number}] = i;  // a part's last update is the one stored
    if ((h.state == MessageState::queued || h.state == MessageState::sending) && !h.outcome) {
      if (u.state == PartState::refused || u.state == PartState::failed) {
        h.outcome = u.state == PartState::refused ? MessageState::refused : MessageState::failed;
        h.settled_by = i;
      } else if (u.state == PartState::accepted) {
        h.all_accepted_maybe = true;
        h.settled_by = i;
      }
    }
    // Reports that came in before this answer was stored wait as unmatched.
    if (u.state == PartState::accepted && u.msg_id != 0)
      waiting[h.account].emplace_back(u.msg_id, h.destinations);
  }
  // The parts, several a statement (chunks of a power of two rows, the last
  // repeated, so that few statement texts are prepared).
  std::vector<size_t> rows;
  for (const auto& [part, i] : fresh) rows.push_back(i);
  constexpr size_t kRows = 64;
  for (size_t first = 0; first < rows.size(); first += kRows) {
    size_t n = std::min(rows.size(), first + kRows) - first;
    SqlParams params{now_ms};
    std::string values;
    for (size_t k = 0; k < padded(n); ++k) {
      const PartOutcomeUpdate& u = updates[rows[first + std::min(k, n - 1)]];
      values += std::string(k ? " UNION ALL " : "") + "SELECT CAST(" +
                placeholder(params, u.message_id) + " AS BIGINT) AS message_id, CAST(" +
                placeholder(params, u.pk_number) + " AS INTEGER) AS pk_number, CAST(" +
                placeholder(params, static_cast<int>(u.state)) + " AS INTEGER) AS state, CAST(" +
                placeholder(params, as_column(u.msg_id)) + " AS BIGINT) AS msg_id, CAST(" +
                placeholder(params, u.result) + " AS BIGINT) AS result, CAST(" +
                placeholder(params, u.tries) + " AS INTEGER) AS tries, CAST(" +
                placeholder(params, u.reason) + " AS TEXT) AS reason";
    }
    SqlResult r = c.run(
        "UPDATE parts SET state = v.state, msg_id = v.msg_id, result = v.result, "
        "tries = CASE WHEN v.tries > 0 THEN parts.tries_before_run + v.tries ELSE parts.tries END, "
        "answered_ms = $1, reason = v.reason FROM (" +
            values +
            ") AS v WHERE parts.message_id = v.message_id AND parts.pk_number = v.pk_number "
            "RETURNING parts.message_id",
        params);
    if (!r.ok) return failed(r);
    if (r.rows.size() != n) return not_found(kNoPart);
  }
  // Every part accepted: the message is.
  std::vector<int64_t> check;
  for (auto& [id, h] : held)
    if (h.all_accepted_maybe && !h.outcome) check.push_back(id);
  std::vector<int64_t> open;
  if (StoreStatus status =
          run_in_chunks(c, "SELECT DISTINCT message_id FROM parts WHERE message_id IN ", check,
                        " AND state <> " + kAccepted, {},
                        [&](const SqlRow& row) { open.push_back(row.integer(0)); });
      !status.ok)
    return status;
  std::sort(open.begin(), open.end());
  for (int64_t id : check)
    if (!std::binary_search(open.begin(), open.end(), id))
      held[id].outcome = MessageState::accepted;
  // Settled in the order of the updates that settled them.
  std::vector<std::pair<size_t, int64_t>> order;
  for (auto& [id, h] : held)
    if (h.outcome) order.emplace_back(h.settled_by, id);
  std::sort(order.begin(), order.end());
  std::vector<Settlement> settled;
  for (auto [i, id] : order) {
    settled.push_back({id, *held[id].outcome, updates[i].reason, held[id].account});
    applied[i].settled = held[id].outcome;
  }
  StoreStatus status = settle_many(c, settled, now_ms);
  if (!status.ok) return status;
  // Under the feed lock, as add_report(s) keeps a report unmatched: of an
  // answer and its report stored at the same moment on two nodes, one sees
  // the other's.
  if (!waiting.empty())
    under_feed_lock([this, waiting = std::move(waiting), now_ms](SqlConnection& c) -> StoreStatus {
      for (const auto& [account, ranges] : waiting)
        if (StoreStatus status = match_waiting_reports(c, account, ranges, now_ms); !status.ok)
          return status;
      return {};
    });
  return {};
}

StoreStatus SqlStore::part_outcome(const PartOutcomeUpdate& update, int64_t now_ms,
                                   std::optional<MessageState>& settled) {
  return write([&](SqlConnection& c) -> StoreStatus {
    std::vector<OutcomeApplied> applied;
    StoreStatus status = apply_outcomes(c, {update}, now_ms, applied);
    settled = applied.at(0).settled;
    return status;
  });
}

StoreStatus SqlStore::part_outcomes(const std::vector<PartOutcomeUpdate>& updates, int64_t now_ms,
                                    std::vector<OutcomeApplied>& applied) {
  return write([&](SqlConnection& c) { return apply_outcomes(c, updates, now_ms, applied); });
}

StoreStatus SqlStore::withdraw_message(int64_t id, const std::vector<std::string>& accounts,
                                       bool& withdrawn, bool& final) {
  int64_t now = now_ms();
  SqlParams params{id};
  std::string sql = "SELECT state FROM messages WHERE id = $1" + accounts_clause(accounts, params) +
                    " " + m_dialect.for_update;
  return write([&](SqlConnection& c) -> StoreStatus {
    withdrawn = false;
    final = false;
    SqlResult r = c.run(sql, params);
    if (!r.ok) return failed(r);
    if (r.rows.empty()) return not_found(kNoMessage);
    auto state = static_cast<MessageState>(r.rows[0].integer(0));
    if (state != MessageState::queued) {
      final = state != MessageState::sending;
      return {};
    }
    // A part accepted before the message came back to the queue keeps its
    // answer; one written to a link whose answer never came has failed (the
    // gateway may have taken it); only a part no link has taken is withdrawn.
    r = c.run("UPDATE parts SET state = " + kFailed +
                  ", reason = CASE WHEN tries > 0 THEN $3 ELSE $2 END WHERE message_id = $1 AND "
                  "state = " +
                  kQueued + " RETURNING tries",
              {id, kWithdrawn, kNoAnswerBeforeWithdrawal});
    if (!r.ok) return failed(r);
    bool sent = false;
    for (const SqlRow& row : r.rows) sent = sent || row.integer(0) > 0;
    if (!sent) {
      r = c.run("SELECT 1 FROM parts WHERE message_id = $1 AND state = " + kAccepted + " LIMIT 1",
                {id});
      if (!r.ok) return failed(r);
      sent = !r.rows.empty();
    }
    StoreStatus status = settle(c, id, MessageState::failed, sent ? kPartlySent : kWithdrawn, now);
    if (status.ok) withdrawn = true;
    return status;
  });
}

StoreStatus SqlStore::cancel_answered(int64_t message_id, uint8_t pk_number, uint32_t success_id,
                                      int64_t now) {
  const bool confirmed = success_id == 0;
  const std::string why =
      confirmed ? ""
                : "the gateway refused the cancel (Success_Id " + std::to_string(success_id) + ")";
  return write([&](SqlConnection& c) -> StoreStatus {
    SqlResult r = c.run(
        "SELECT account, client_ref, state FROM messages WHERE id = $1 " + m_dialect.for_update,
        {message_id});
    if (!r.ok) return failed(r);
    if (r.rows.empty()) return not_found(kNoMessage);
    const std::string account = r.rows[0].text(0), client_ref = r.rows[0].text(1);
    auto state = static_cast<MessageState>(r.rows[0].integer(2));
    // Only what the gateway holds as accepted becomes cancelled: a message
    // refused or failed meanwhile keeps its state.
    const bool cancels = confirmed && state == MessageState::accepted;
    r = cancels
            ? c.run("UPDATE messages SET state = " + kCancelled +
                        ", cancelled_ms = $2, cancel_refused = '', updated_ms = $2 WHERE id = $1",
                    {message_id, now})
            : c.run("UPDATE messages SET cancel_refused = $2, updated_ms = $3 WHERE id = $1",
                    {message_id, why, now});
    if (!r.ok) return failed(r);
    nlohmann::json payload = {{"type", event_type_name(EventType::cancel)},
                              {"message", message_id},
                              {"account", account},
                              {"client_ref", client_ref},
                              {"pk_number", pk_number},
                              {"cancelled", confirmed},
                              {"success_id", success_id},
                              {"state", state_name(cancels ? MessageState::cancelled : state)}};
    if (!confirmed) payload["reason"] = why;
    return add_events(c, {{EventType::cancel, message_id, account, to_json(payload)}}, now);
  });
}

StoreStatus SqlStore::queue_depth(std::vector<QueueDepth>& out) {
  out.clear();
  return read([&](SqlConnection& c) -> StoreStatus {
    // Per account, each from its range of the queued and the sending
    // messages' indexes.
    std::vector<std::string> accounts;
    if (StoreStatus status = stored_accounts(c, accounts); !status.ok) return status;
    for (const std::string& account : accounts) {
      SqlResult r = c.run(
          "SELECT (SELECT COUNT(*) FROM messages WHERE account = $1 AND state = " + kQueued +
              "), (SELECT COUNT(*) FROM messages WHERE account = $1 AND state = " + kSending + ")",
          {account});
      if (!r.ok) return failed(r);
      for (MessageState state : {MessageState::queued, MessageState::sending})
        if (int64_t count = r.rows.at(0).integer(state == MessageState::queued ? 0 : 1); count > 0)
          out.push_back({account, state, count});
    }
    return {};
  });
}

}  // namespace kestrix::service::detail
