// What the service's live page shows, as data, and its JSON answer of
// GET /v1/stats (docs/service-stats.md describes the fields). The HTTP API
// fills a ServiceStats from its store, dispatcher and deliverer and answers
// stats_json of it; the dispatcher feeds two RateWindows (parts written,
// answers received) for the chart.
//
// RateWindow: counts per whole second over the last minute; any thread
// (one mutex inside); time is passed in so tests step it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrix::service {

class RateWindow {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kSeconds = 60;

  // `count` events at `now`.
  void add(Clock::time_point now, uint64_t count = 1);
  // The counts of the kSeconds whole seconds before the one `now` lies in,
  // oldest first (the current second is not over yet).
  std::vector<uint64_t> last_minute(Clock::time_point now) const;

 private:
  struct Bucket {
    int64_t second = -1;
    uint64_t count = 0;
  };
  mutable std::mutex m_lock;
  Bucket m_buckets[kSeconds + 1];
};

// The meaning of a status report's Stat ("DELIVRD": "delivered"), in a few words.
std::string report_state_meaning(const std::string& stat);

struct ServiceStats {
  using Time = std::chrono::system_clock::time_point;
  struct Link {
    std::string account;
    int slot = 0;
    std::string node;   // the node holding the slot; empty when none does
    std::string state;  // "logged_in", "reconnecting" or "down"
    Time since;
    int window_in_use = 0;
    int window = 0;
    std::string last_error;
    std::string version;   // the CMPP version of the login: "3.0", "2.0", or empty
    Time last_error_at{};  // when last_error came (the epoch: no error)
  };
  struct Failed {
    int64_t id = 0;
    std::string account;
    std::vector<std::string> to;
    std::string state;  // "refused" or "failed"
    std::string reason;
    Time at;
  };
  struct WebhookFailure {
    Time at;
    std::string error;
  };

  std::string node;
  Time time;
  std::vector<Link> links;
  std::vector<uint64_t> submits_per_second;  // RateWindow::last_minute
  std::vector<uint64_t> answers_per_second;
  std::vector<std::pair<uint32_t, uint64_t>> results;   // Result, parts; in the order to show
  std::vector<std::pair<std::string, uint64_t>> queue;  // state, messages; in the order to show
  uint64_t reports_waiting = 0;
  uint64_t reports_unmatched = 0;
  std::vector<std::pair<std::string, uint64_t>>
      report_states;       // Stat, reports; in the order to show
  bool webhook_on = true;  // false: no [webhook] (events are kept for polling alone, no backlog)
  uint64_t webhook_backlog = 0;
  std::optional<WebhookFailure> webhook_last_failure;
  std::vector<Failed> failed;  // newest first; at most kMaxFailed are shown
  static constexpr size_t kMaxFailed = 50;
};

// The answer of GET /v1/stats; each Result with its meaning.
nlohmann::json stats_json(const ServiceStats& stats);

}  // namespace kestrix::service
