#include "service/console/service_stats.h"

#include <cstdio>
#include <ctime>

#include "base/internal/strings.h"
#include "base/result_codes.h"

namespace kestrix::service {

namespace {

int64_t whole_second(RateWindow::Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

using kestrix::detail::utc_text;

}  // namespace

void RateWindow::add(Clock::time_point now, uint64_t count) {
  const int64_t second = whole_second(now);
  std::lock_guard<std::mutex> guard(m_lock);
  // One bucket more than the window, so the running second does not overwrite the oldest one still
  // shown: at second 100 it uses bucket 39, while seconds 40 to 99 use the other 60.
  Bucket& b = m_buckets[static_cast<uint64_t>(second) % (kSeconds + 1)];
  // The bucket still holds an earlier second that shares its index, such as 39 when 100 arrives,
  // so its count starts again.
  if (b.second != second) b = {second, 0};
  b.count += count;
}

std::vector<uint64_t> RateWindow::last_minute(Clock::time_point now) const {
  const int64_t current = whole_second(now);
  std::vector<uint64_t> out(kSeconds, 0);
  std::lock_guard<std::mutex> guard(m_lock);
  for (size_t i = 0; i < kSeconds; ++i) {
    // At second 100 this runs from 40 to 99, leaving out the running one.
    const int64_t second = current - static_cast<int64_t>(kSeconds) + static_cast<int64_t>(i);
    const Bucket& b = m_buckets[static_cast<uint64_t>(second) % (kSeconds + 1)];
    // Buckets are not cleared when time passes without events; a stale one is recognised by its
    // second and shown as 0.
    if (b.second == second) out[i] = b.count;
  }
  return out;
}

std::string report_state_meaning(const std::string& stat) {
  static const std::pair<const char*, const char*> kMeanings[] = {
      {"DELIVRD", "delivered"},
      {"EXPIRED", "not delivered within its validity"},
      {"DELETED", "deleted before delivery"},
      {"UNDELIV", "undeliverable"},
      {"ACCEPTD", "accepted, not yet delivered"},
      {"UNKNOWN", "state unknown"},
      {"REJECTD", "rejected"},
  };
  for (const auto& [name, meaning] : kMeanings)
    if (stat == name) return meaning;
  if (stat.size() > 3 && stat[2] == ':') return "the gateway's own error code";
  return "not a known state";
}

nlohmann::json stats_json(const ServiceStats& s) {
  using nlohmann::json;
  json links = json::array();
  for (const ServiceStats::Link& l : s.links)
    links.push_back(
        {{"account", l.account},
         {"slot", l.slot},
         {"node", l.node},
         {"state", l.state},
         {"since", utc_text(l.since)},
         {"window_in_use", l.window_in_use},
         {"window", l.window},
         {"last_error", l.last_error},
         {"version", l.version},
         {"last_error_at", l.last_error.empty() || l.last_error_at == ServiceStats::Time{}
                               ? json(nullptr)
                               : json(utc_text(l.last_error_at))}});
  json report_states = json::array();
  for (const auto& [stat, count] : s.report_states)
    report_states.push_back(
        {{"stat", stat}, {"meaning", report_state_meaning(stat)}, {"count", count}});
  json results = json::array();
  for (const auto& [code, count] : s.results)
    results.push_back(
        {{"code", code}, {"meaning", cmpp_submit_result_text(code)}, {"count", count}});
  json queue = json::object();
  for (const auto& [state, count] : s.queue) queue[state] = count;
  json failed = json::array();
  for (size_t i = 0; i < s.failed.size() && i < ServiceStats::kMaxFailed; ++i) {
    const ServiceStats::Failed& f = s.failed[i];
    json entry = {{"id", f.id},       {"account", f.account}, {"to", f.to},
                  {"state", f.state}, {"reason", f.reason},   {"at", utc_text(f.at)}};
    // A refusal names its Result; its meaning goes with it.
    unsigned result = 0;
    char rest = 0;
    if (std::sscanf(f.reason.c_str(), "Result %u%c", &result, &rest) == 1)
      entry["meaning"] = cmpp_submit_result_text(result);
    failed.push_back(std::move(entry));
  }
  json last_failure = nullptr;
  if (s.webhook_last_failure)
    last_failure = {{"at", utc_text(s.webhook_last_failure->at)},
                    {"error", s.webhook_last_failure->error}};
  return {{"node", s.node},
          {"time", utc_text(s.time)},
          {"links", links},
          {"rates",
           {{"interval_seconds", 1},
            {"submits", s.submits_per_second},
            {"answers", s.answers_per_second}}},
          {"results", results},
          {"queue", queue},
          {"reports",
           {{"waiting", s.reports_waiting},
            {"unmatched", s.reports_unmatched},
            {"states", report_states}}},
          {"webhook",
           {{"state", s.webhook_on ? "on" : "no webhook"},
            {"backlog", s.webhook_backlog},
            {"last_failure", last_failure}}},
          {"failed", failed}};
}

}  // namespace kestrix::service
