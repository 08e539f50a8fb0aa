// SqlStore's status reports: matching a report to the part and destination
// it belongs to, storing it with its event or keeping it as unmatched, and
// matching the unmatched again once a part's answer is stored.
#include "service/store/sql_store.h"

#include "client/cmpp_sender.h"
#include "protocol/limits.h"
#include "protocol/msg_id.h"
#include "service/store/sql_rows.h"

#include <algorithm>
#include <set>
#include <tuple>

namespace kestrix::service::detail {

namespace {

// A group submit's Msg_Id range is at most this long (one per destination).

// A part a report may belong to.
struct Candidate {
  int64_t message_id;
  int pk_number;
  uint32_t step;
  std::vector<std::string> destinations;
  std::string client_ref;
  int64_t answered_ms;
};

// A destination of a part: message, part, place in the destinations.
using Place = std::tuple<int64_t, int, int>;
using NamedPlace = std::pair<const Candidate*, int>;

// The places of the parts whose range reaches the report's Msg_Id (nearest
// first) that the report names. The destination decides between the two
// forms: every destination's report carries the part's own Msg_Id (then the
// number picks the destination), or destination i's report carries
// Msg_Id + i. A report naming none of the candidates' numbers belongs to
// none of them.
std::vector<NamedPlace> named_places(const IncomingReport& report,
                                     const std::vector<Candidate>& candidates) {
  std::vector<NamedPlace> out;
  for (const Candidate& candidate : candidates) {
    if (candidate.step == 0) {
      for (size_t i = 0; i < candidate.destinations.size(); ++i)
        if (same_terminal_number(candidate.destinations[i], report.destination))
          out.emplace_back(&candidate, static_cast<int>(i));
    } else if (same_terminal_number(candidate.destinations[candidate.step], report.destination)) {
      out.emplace_back(&candidate, static_cast<int>(candidate.step));
    }
  }
  return out;
}

// Of the places a report names, the one it belongs to: the first without a
// report (a gateway reusing a Msg_Id for a later message to the same
// number), else the first (the report is a copy).
void choose_place(const std::vector<NamedPlace>& named, std::set<Place>& reported,
                  ReportMatch& match, std::string& destination, std::string& client_ref,
                  bool& single) {
  if (named.empty()) return;
  const NamedPlace* chosen = &named.front();
  for (const NamedPlace& p : named)
    if (!reported.count({p.first->message_id, p.first->pk_number, p.second})) {
      chosen = &p;
      break;
    }
  const Candidate& part = *chosen->first;
  reported.emplace(part.message_id, part.pk_number, chosen->second);
  match.matched = true;
  match.message_id = part.message_id;
  match.pk_number = static_cast<uint8_t>(part.pk_number);
  match.dest_index = chosen->second;
  match.answered_ms = part.answered_ms;
  destination = part.destinations[static_cast<size_t>(chosen->second)];
  client_ref = part.client_ref;
  single = part.destinations.size() == 1;
}

}  // namespace

StoreStatus SqlStore::find_matches(SqlConnection& c, const std::vector<IncomingReport>& reports,
                                   std::vector<MatchFound>& found) {
  found.assign(reports.size(), MatchFound{});
  // Parts whose Msg_Id is the report's or one of the kMaxDestinations - 1
  // before it in the sequence field (a group submit's range), within the
  // account. A part of one destination reaches no Msg_Id but its own, and
  // the identifiers just before a report's belong to other messages (a
  // gateway numbers its submits in turn), so the look-up runs twice: the
  // parts of the report's own Msg_Id, then only the parts of several
  // destinations whose Msg_Id lies before it (an index of their own), one
  // row per range, split where the sequence field comes round.
  struct Range {
    int64_t report;
    uint64_t low, top;
  };
  std::vector<Range> exact, before;
  for (size_t i = 0; i < reports.size(); ++i) {
    uint64_t msg_id = reports[i].msg_id;
    uint32_t sequence = msg_id & 0xFFFF;
    uint64_t high = msg_id & ~uint64_t{0xFFFF};
    uint32_t back = kMaxDestinations - 1;
    auto k = static_cast<int64_t>(i);
    exact.push_back({k, msg_id, msg_id});
    if (sequence >= back) {
      before.push_back({k, high | (sequence - back), msg_id - 1});
    } else {
      if (sequence > 0) before.push_back({k, high, msg_id - 1});
      before.push_back({k, high | (0x10000 - (back - sequence)), high | 0xFFFF});
    }
  }
  std::vector<std::vector<Candidate>> candidates(reports.size());
  // The parts first, through their Msg_Id index (the ranges lead: CROSS
  // JOIN keeps SQLite from starting at the parts, the dialect's lateral
  // subquery PostgreSQL), and only those whose range (one identifier per
  // destination) reaches the report's, then each one's message, looked up
  // per part (a join could start from the account's messages and read them
  // all). Chunks of a power of two ranges, so that few statement texts are
  // prepared.
  auto look_up = [&](const std::vector<Range>& ranges, const char* groups) -> StoreStatus {
    for (size_t first = 0, rows = 0; first < ranges.size(); first += rows) {
      rows = next_chunk(ranges.size() - first);
      SqlParams params;
      std::string values;
      for (size_t j = first; j < first + rows; ++j) {
        const Range& range = ranges[j];
        const IncomingReport& report = reports[static_cast<size_t>(range.report)];
        values += std::string(j == first ? "" : " UNION ALL ") + "SELECT CAST(" +
                  placeholder(params, range.report) + " AS BIGINT) AS k, CAST(" +
                  placeholder(params, as_column(range.low)) + " AS BIGINT) AS low, CAST(" +
                  placeholder(params, as_column(range.top)) + " AS BIGINT) AS top, CAST(" +
                  placeholder(params, static_cast<int64_t>(report.msg_id & 0xFFFF)) +
                  " AS BIGINT) AS seq, CAST(" + placeholder(params, report.account) +
                  " AS TEXT) AS account";
      }
      SqlResult r = c.run(
          "SELECT v.k, p.message_id, p.pk_number, p.msg_id, "
          "(SELECT m.destinations FROM messages m WHERE m.id = p.message_id AND m.account = "
          "v.account), "
          "(SELECT m.client_ref FROM messages m WHERE m.id = p.message_id), p.answered_ms "
          "FROM (" +
              values + ") AS v CROSS JOIN " + m_dialect.parts_in_range +
              " WHERE p.msg_id <> 0 AND p.msg_id BETWEEN v.low AND v.top " + groups +
              "AND (v.seq - (p.msg_id & 65535) + 65536) % 65536 < p.dest_count",
          params);
      if (!r.ok) return failed(r);
      for (const SqlRow& row : r.rows) {
        if (row.is_null(4)) continue;  // another account's
        auto k = static_cast<size_t>(row.integer(0));
        if (k >= reports.size()) continue;
        std::vector<std::string> destinations = split_destinations(row.text(4));
        uint32_t step = 0;
        if (MsgId::from_value(reports[k].msg_id)
                .in_range(MsgId::from_value(from_column(row.integer(3))),
                          static_cast<uint32_t>(destinations.size()), step))
          candidates[k].push_back({row.integer(1), static_cast<int>(row.integer(2)), step,
                                   std::move(destinations), row.text(5), row.integer(6)});
      }
    }
    return {};
  };
  // The terms of the parts_group_msg_id index's condition, as written there.
  if (StoreStatus status = look_up(exact, ""); !status.ok) return status;
  if (StoreStatus status = look_up(before, "AND p.dest_count > 1 "); !status.ok) return status;
  std::vector<std::vector<NamedPlace>> named(reports.size());
  std::vector<int64_t> contested;  // messages of reports that name several places
  for (size_t k = 0; k < reports.size(); ++k) {
    // Nearest first; among equals, the oldest message first whatever the plan.
    std::sort(candidates[k].begin(), candidates[k].end(),
              [](const Candidate& a, const Candidate& b) {
                return std::tie(a.step, a.message_id, a.pk_number) <
                       std::tie(b.step, b.message_id, b.pk_number);
              });
    named[k] = named_places(reports[k], candidates[k]);
    if (named[k].size() > 1)
      for (const NamedPlace& p : named[k]) contested.push_back(p.first->message_id);
  }
  // Which of those places have their report already; the reports of this
  // list are added as they are placed.
  std::set<Place> reported;
  std::sort(contested.begin(), contested.end());
  contested.erase(std::unique(contested.begin(), contested.end()), contested.end());
  if (StoreStatus status = run_in_chunks(
          c, "SELECT message_id, pk_number, dest_index FROM stored_reports WHERE message_id IN ",
          contested, "", {},
          [&](const SqlRow& row) {
            reported.emplace(row.integer(0), static_cast<int>(row.integer(1)),
                             static_cast<int>(row.integer(2)));
          });
      !status.ok)
    return status;
  for (size_t k = 0; k < reports.size(); ++k)
    choose_place(named[k], reported, found[k].match, found[k].destination, found[k].client_ref,
                 found[k].single);
  return {};
}

StoreStatus SqlStore::store_matched(SqlConnection& c, const std::vector<IncomingReport>& reports,
                                    std::vector<MatchFound>& found, int64_t now_ms,
                                    std::vector<NewEvent>& events) {
  // A destination keeps its first report; a later one is a duplicate, of a
  // stored report or of an earlier one of this list.
  std::vector<size_t> rows;
  std::set<std::tuple<int64_t, int, int>> taken;
  for (size_t i = 0; i < found.size(); ++i) {
    ReportMatch& match = found[i].match;
    if (!match.matched) continue;
    if (taken.emplace(match.message_id, match.pk_number, match.dest_index).second)
      rows.push_back(i);
    else
      match.duplicate = true;
  }
  std::set<std::tuple<int64_t, int, int>> inserted;
  std::vector<size_t> in_parts, in_reports;
  for (size_t i : rows) (found[i].single ? in_parts : in_reports).push_back(i);
  // Several rows a statement, chunks of a power of two rows. A part of one
  // destination takes its report into its own row, once; the others' are
  // rows of reports.
  for (size_t first = 0, n = 0; first < in_parts.size(); first += n) {
    n = next_chunk(in_parts.size() - first);
    SqlParams params{now_ms};
    std::string values;
    for (size_t j = first; j < first + n; ++j) {
      const IncomingReport& report = reports[in_parts[j]];
      const MatchFound& f = found[in_parts[j]];
      values += std::string(j == first ? "" : " UNION ALL ") + "SELECT CAST(" +
                placeholder(params, f.match.message_id) + " AS BIGINT) AS message_id, CAST(" +
                placeholder(params, f.match.pk_number) + " AS INTEGER) AS pk_number, CAST(" +
                placeholder(params, report.stat) + " AS TEXT) AS stat, CAST(" +
                placeholder(params, report.submit_time) + " AS TEXT) AS submit_time, CAST(" +
                placeholder(params, report.done_time) + " AS TEXT) AS done_time";
    }
    SqlResult r = c.run(
        "UPDATE parts SET report_stat = v.stat, report_submit_time = v.submit_time, "
        "report_done_time = v.done_time, report_received_ms = $1, reports_due = 0 FROM (" +
            values +
            ") AS v WHERE parts.message_id = v.message_id AND parts.pk_number = v.pk_number "
            "AND parts.report_received_ms = 0 RETURNING parts.message_id, parts.pk_number",
        params);
    if (!r.ok) return failed(r);
    for (const SqlRow& row : r.rows)
      inserted.emplace(row.integer(0), static_cast<int>(row.integer(1)), 0);
  }
  for (size_t first = 0, n = 0; first < in_reports.size(); first += n) {
    n = next_chunk(in_reports.size() - first);
    SqlParams params;
    std::string values;
    for (size_t j = first; j < first + n; ++j) {
      const IncomingReport& report = reports[in_reports[j]];
      const MatchFound& f = found[in_reports[j]];
      SqlValue row[] = {f.match.message_id, f.match.pk_number,        f.match.dest_index,
                        f.destination,      as_column(report.msg_id), report.stat,
                        report.submit_time, report.done_time,         now_ms};
      values += j == first ? "(" : ", (";
      for (size_t col = 0; col < std::size(row); ++col)
        values += (col ? ", " : "") + placeholder(params, std::move(row[col]));
      values += ")";
    }
    SqlResult r = c.run(
        "INSERT INTO reports (message_id, pk_number, dest_index, destination, msg_id, stat, "
        "submit_time, done_time, "
        "received_ms) VALUES " +
            values +
            " ON CONFLICT (message_id, pk_number, dest_index) DO NOTHING RETURNING message_id, "
            "pk_number, dest_index",
        params);
    if (!r.ok) return failed(r);
    for (const SqlRow& row : r.rows)
      inserted.emplace(row.integer(0), static_cast<int>(row.integer(1)),
                       static_cast<int>(row.integer(2)));
  }
  for (size_t i : rows) {
    const IncomingReport& report = reports[i];
    ReportMatch& match = found[i].match;
    if (!inserted.count({match.message_id, match.pk_number, match.dest_index})) {
      match.duplicate = true;
      continue;
    }
    // The body is made from the report's row when the event is read.
    events.push_back({EventType::report, match.message_id, report.account,
                      report_event_ref(match.pk_number, match.dest_index)});
  }
  return {};
}

StoreStatus SqlStore::match_waiting_reports(SqlConnection& c, const std::string& account,
                                            const std::vector<std::pair<uint64_t, size_t>>& parts,
                                            int64_t now_ms) {
  // Each part's range, split where the sequence field comes round.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (auto [msg_id, count] : parts) {
    if (count == 0) continue;
    uint64_t last = MsgId::from_value(msg_id).plus(static_cast<uint32_t>(count - 1)).value();
    if ((last & 0xFFFF) >= (msg_id & 0xFFFF)) {
      ranges.emplace_back(msg_id, last);
    } else {
      ranges.emplace_back(msg_id, msg_id | 0xFFFF);
      ranges.emplace_back(last & ~uint64_t{0xFFFF}, last);
    }
  }
  constexpr size_t kRanges = 64;
  std::vector<IncomingReport> reports;
  std::vector<int64_t> ids;
  for (size_t first = 0; first < ranges.size(); first += kRanges) {
    SqlParams params{account};
    std::string any;
    size_t n = std::min(ranges.size(), first + kRanges) - first;
    for (size_t k = 0; k < padded(n); ++k) {
      auto [low, top] = ranges[first + std::min(k, n - 1)];
      any += (k ? " OR msg_id BETWEEN " : "msg_id BETWEEN ") + placeholder(params, as_column(low));
      any += " AND " + placeholder(params, as_column(top));
    }
    SqlResult r = c.run(
        "SELECT id, msg_id, destination, stat, submit_time, done_time FROM unmatched_reports "
        "WHERE account = $1 AND (" +
            any + ") ORDER BY id",
        params);
    if (!r.ok) return failed(r);
    for (const SqlRow& row : r.rows) {
      reports.push_back({account, from_column(row.integer(1)), row.text(2), row.text(3),
                         row.text(4), row.text(5)});
      ids.push_back(row.integer(0));
    }
  }
  if (reports.empty()) return {};
  std::vector<MatchFound> found;
  std::vector<NewEvent> events;
  StoreStatus status = find_matches(c, reports, found);
  if (!status.ok || !(status = store_matched(c, reports, found, now_ms, events)).ok) return status;
  std::vector<int64_t> matched;
  for (size_t i = 0; i < reports.size(); ++i)
    if (found[i].match.matched) matched.push_back(ids[i]);
  std::sort(matched.begin(), matched.end());
  if (StoreStatus deleted =
          run_in_chunks(c, "DELETE FROM unmatched_reports WHERE id IN ", matched, "", {});
      !deleted.ok)
    return deleted;
  return add_events(c, events, now_ms);
}

StoreStatus SqlStore::store_reports(SqlConnection& c, const std::vector<IncomingReport>& reports,
                                    int64_t now_ms, std::vector<ReportMatch>& matches,
                                    std::vector<NewEvent>& events) {
  matches.assign(reports.size(), ReportMatch{});
  std::vector<MatchFound> found;
  StoreStatus status = find_matches(c, reports, found);
  if (!status.ok || !(status = store_matched(c, reports, found, now_ms, events)).ok) return status;
  std::vector<size_t> unmatched;
  for (size_t i = 0; i < reports.size(); ++i) {
    matches[i] = found[i].match;
    if (!matches[i].matched) unmatched.push_back(i);
  }
  if (unmatched.empty()) return {};
  // The others looked for again, and kept as unmatched, under the feed lock,
  // which part_outcome(s) holds while it looks for the reports kept
  // unmatched before its answer was stored: of an answer and its report
  // stored at the same moment on two nodes, the second sees the first's.
  under_feed_lock(
      [this, &reports, &matches, unmatched = std::move(unmatched), now_ms](SqlConnection& c) {
        std::vector<IncomingReport> again;
        for (size_t i : unmatched) again.push_back(reports[i]);
        std::vector<MatchFound> found;
        std::vector<NewEvent> events;
        StoreStatus status = find_matches(c, again, found);
        if (!status.ok || !(status = store_matched(c, again, found, now_ms, events)).ok)
          return status;
        for (size_t k = 0; k < unmatched.size(); ++k) {
          ReportMatch& match = matches[unmatched[k]];
          match = found[k].match;
          if (match.matched) continue;
          const IncomingReport& report = again[k];
          // A gateway sends a report again when its answer did not come (the
          // node that read it died before storing it had been answered): keep one.
          SqlResult seen = c.run(
              "SELECT 1 FROM unmatched_reports WHERE account = $1 AND msg_id = $2 AND destination "
              "= $3 LIMIT 1",
              {report.account, as_column(report.msg_id), report.destination});
          if (!seen.ok) return failed(seen);
          if (!seen.rows.empty()) {
            match.duplicate = true;
            continue;
          }
          SqlResult r = c.run(
              "INSERT INTO unmatched_reports (account, msg_id, destination, stat, submit_time, "
              "done_time, received_ms) "
              "VALUES ($1, $2, $3, $4, $5, $6, $7)",
              {report.account, as_column(report.msg_id), report.destination, report.stat,
               report.submit_time, report.done_time, now_ms});
          if (!r.ok) return failed(r);
        }
        return add_events(c, std::move(events), now_ms);
      });
  return {};
}

StoreStatus SqlStore::add_report(const IncomingReport& report, int64_t now_ms, ReportMatch& match) {
  std::vector<ReportMatch> matches;
  StoreStatus status = add_reports({report}, now_ms, matches);
  if (status.ok) match = matches.at(0);
  return status;
}

StoreStatus SqlStore::add_reports(const std::vector<IncomingReport>& reports, int64_t now_ms,
                                  std::vector<ReportMatch>& matches) {
  return write([&](SqlConnection& c) -> StoreStatus {
    // Their events after them, several rows a statement, in the same order.
    std::vector<NewEvent> events;
    StoreStatus status = store_reports(c, reports, now_ms, matches, events);
    return status.ok ? add_events(c, std::move(events), now_ms) : status;
  });
}

StoreStatus SqlStore::unmatched_reports(int64_t& count) {
  return read([&](SqlConnection& c) -> StoreStatus {
    SqlResult r = c.run("SELECT COUNT(*) FROM unmatched_reports", {});
    if (!r.ok) return failed(r);
    count = r.rows.at(0).integer(0);
    return {};
  });
}

StoreStatus SqlStore::reports_awaited(int64_t now_ms, int64_t& count) {
  return read([&](SqlConnection& c) -> StoreStatus {
    // The terms of the parts_reports_due index's condition, as written there.
    SqlResult r =
        c.run("SELECT COALESCE(SUM(reports_due), 0) FROM parts WHERE state = " + kAccepted +
                  " AND reports_due > 0 AND answered_ms > $1",
              {now_ms - kReportsAwaitedForMs});
    if (!r.ok) return failed(r);
    count = r.rows.at(0).integer(0);
    return {};
  });
}

}  // namespace kestrix::service::detail
