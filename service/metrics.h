// Metrics: the service's Prometheus registry (prometheus-cpp) and the names
// its dashboards read. Every part of the service counts through one Metrics
// object; /metrics serialises it in the text format.
//
// Threads: every member may be called from any thread at once (the
// registry's families and metrics are thread-safe). The service owns it and
// destroys it after every thread that counts.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace prometheus {
class Registry;
template <typename T>
class Family;
class Counter;
class Gauge;
class Histogram;
}  // namespace prometheus

namespace kestrix::service {

class Metrics {
 public:
  explicit Metrics(std::string node);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The names of every metric family, in the order registered. /metrics
  // shows a family with labels only once it has its first series.
  const std::vector<std::string>& families() const { return m_families; }

  void message_state(const std::string& account, const char* state, double count = 1);
  void part_submitted(const std::string& account, uint32_t result);
  void queue_depth(const std::string& account, const char* state, double count);
  void link_up(const std::string& account, int slot, bool up);
  void window_in_use(const std::string& account, int slot, double count);
  void submit_seconds(double seconds);
  void report_seconds(double seconds);
  void report_unmatched();
  void flow_control();
  void webhook_failure();
  void webhook_given_up();
  void webhook_seconds(double seconds);
  // Events stored and not yet delivered to the webhook, as last counted.
  void webhook_backlog(double events);
  void resent_after_restart(double parts);
  // Rows retention deleted: "messages", "mo", "unmatched_reports".
  void pruned(const char* kind, double rows);
  // A packet from the gateway that a link's client or sender ignored.
  void ignored(const std::string& reason);
  void http_request(const std::string& route, int code);
  void http_refused(const std::string& reason);

  // The registry in the Prometheus text format.
  std::string text() const;

 private:
  std::string m_node;
  std::shared_ptr<prometheus::Registry> m_registry;
  prometheus::Family<prometheus::Counter>* m_messages;
  prometheus::Family<prometheus::Counter>* m_parts;
  prometheus::Family<prometheus::Gauge>* m_queue;
  prometheus::Family<prometheus::Gauge>* m_link_up;
  prometheus::Family<prometheus::Gauge>* m_window;
  prometheus::Histogram* m_submit_seconds;
  prometheus::Histogram* m_report_seconds;
  prometheus::Counter* m_unmatched;
  prometheus::Counter* m_flow;
  prometheus::Counter* m_webhook_failures;
  prometheus::Counter* m_webhook_given_up;
  prometheus::Histogram* m_webhook_seconds;
  prometheus::Gauge* m_webhook_backlog;
  std::vector<std::string> m_families;
  prometheus::Counter* m_resent;
  prometheus::Family<prometheus::Counter>* m_ignored;
  prometheus::Family<prometheus::Counter>* m_http;
  prometheus::Family<prometheus::Counter>* m_http_refused;
  prometheus::Family<prometheus::Counter>* m_pruned;
};

// The sum of every sample of metric `name` in `text` (what /metrics
// serves), whatever its labels; 0 when there is none.
double metric_sum(const std::string& text, const std::string& name);

}  // namespace kestrix::service
