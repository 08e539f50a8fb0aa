#include "service/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <regex>
#include <sstream>

namespace kestrix::service {

using namespace prometheus;

Metrics::Metrics(std::string node)
    : m_node(std::move(node)), m_registry(std::make_shared<Registry>()) {
  Registry& r = *m_registry;
  auto named = [this](const char* name) {
    m_families.push_back(name);
    return name;
  };
  m_messages = &BuildCounter()
                    .Name(named("kestrix_messages_total"))
                    .Help("Messages by account and state reached")
                    .Register(r);
  m_parts = &BuildCounter()
                 .Name(named("kestrix_parts_submitted_total"))
                 .Help("Parts answered by SUBMIT_RESP Result")
                 .Register(r);
  m_queue = &BuildGauge()
                 .Name(named("kestrix_queue_depth"))
                 .Help("Messages in the store by account and state")
                 .Register(r);
  m_link_up = &BuildGauge()
                   .Name(named("kestrix_link_up"))
                   .Help("1 while the CMPP link is logged in")
                   .Register(r);
  m_window = &BuildGauge()
                  .Name(named("kestrix_window_in_use"))
                  .Help("Messages handed to a link's sender, unanswered")
                  .Register(r);
  const Histogram::BucketBoundaries submit_buckets{0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2,
                                                   0.5,   1,     2,     5,    10,   30,   60};
  m_submit_seconds = &BuildHistogram()
                          .Name(named("kestrix_submit_seconds"))
                          .Help("From a message's hand-over to its link to its last SUBMIT_RESP")
                          .Register(r)
                          .Add({}, submit_buckets);
  const Histogram::BucketBoundaries report_buckets{0.01, 0.1, 0.5,  1,    5,     10,    30,
                                                   60,   300, 1800, 3600, 21600, 86400, 172800};
  m_report_seconds = &BuildHistogram()
                          .Name(named("kestrix_report_seconds"))
                          .Help("From a part's SUBMIT_RESP to its status report")
                          .Register(r)
                          .Add({}, report_buckets);
  m_unmatched = &BuildCounter()
                     .Name(named("kestrix_reports_unmatched_total"))
                     .Help("Status reports matching no part")
                     .Register(r)
                     .Add({});
  m_flow = &BuildCounter()
                .Name(named("kestrix_flow_control_total"))
                .Help("SUBMIT_RESPs with Result 8")
                .Register(r)
                .Add({});
  m_webhook_failures = &BuildCounter()
                            .Name(named("kestrix_webhook_failures_total"))
                            .Help("Webhook posts that failed")
                            .Register(r)
                            .Add({});
  m_webhook_given_up = &BuildCounter()
                            .Name(named("kestrix_webhook_given_up_total"))
                            .Help("Events no longer posted once their retries ran out")
                            .Register(r)
                            .Add({});
  m_webhook_seconds = &BuildHistogram()
                           .Name(named("kestrix_webhook_seconds"))
                           .Help("From a webhook post's start to its answer or failure")
                           .Register(r)
                           .Add({}, submit_buckets);
  m_webhook_backlog = &BuildGauge()
                           .Name(named("kestrix_webhook_backlog"))
                           .Help("Events not yet delivered to the webhook nor given up")
                           .Register(r)
                           .Add({});
  m_resent = &BuildCounter()
                  .Name(named("kestrix_resent_after_restart_total"))
                  .Help("Parts written again because a restart found them sending")
                  .Register(r)
                  .Add({});
  m_ignored = &BuildCounter()
                   .Name(named("kestrix_ignored_total"))
                   .Help("Packets from the gateways that the links ignored, by reason")
                   .Register(r);
  m_http = &BuildCounter()
                .Name(named("kestrix_http_requests_total"))
                .Help("HTTP requests by route and code")
                .Register(r);
  m_http_refused = &BuildCounter()
                        .Name(named("kestrix_http_refused_total"))
                        .Help("HTTP connections closed for a bound or a deadline, by reason")
                        .Register(r);
  m_pruned = &BuildCounter()
                  .Name(named("kestrix_pruned_total"))
                  .Help("Rows deleted by retention, by kind")
                  .Register(r);
}

Metrics::~Metrics() = default;

void Metrics::pruned(const char* kind, double rows) {
  m_pruned->Add({{"kind", kind}}).Increment(rows);
}

void Metrics::message_state(const std::string& account, const char* state, double count) {
  m_messages->Add({{"account", account}, {"state", state}}).Increment(count);
}

// Result 8 is counted twice on purpose of the two metrics: under its own label and in m_flow. As
// flow_control() bumps m_flow too, a caller must not report the same response through both.
void Metrics::part_submitted(const std::string& account, uint32_t result) {
  m_parts->Add({{"account", account}, {"result", std::to_string(result)}}).Increment();
  if (result == 8) m_flow->Increment();
}

// Set replaces the value, and a series keeps its last one until set again, so a state that has
// emptied must be reported as 0.
void Metrics::queue_depth(const std::string& account, const char* state, double count) {
  m_queue->Add({{"account", account}, {"state", state}}).Set(count);
}

void Metrics::link_up(const std::string& account, int slot, bool up) {
  m_link_up->Add({{"account", account}, {"slot", std::to_string(slot)}, {"node", m_node}})
      .Set(up ? 1 : 0);
}

void Metrics::window_in_use(const std::string& account, int slot, double count) {
  m_window->Add({{"account", account}, {"slot", std::to_string(slot)}}).Set(count);
}

void Metrics::submit_seconds(double seconds) {
  m_submit_seconds->Observe(seconds);
}
void Metrics::report_seconds(double seconds) {
  m_report_seconds->Observe(seconds);
}
void Metrics::report_unmatched() {
  m_unmatched->Increment();
}
void Metrics::flow_control() {
  m_flow->Increment();
}
void Metrics::webhook_failure() {
  m_webhook_failures->Increment();
}
void Metrics::webhook_given_up() {
  m_webhook_given_up->Increment();
}
void Metrics::webhook_seconds(double seconds) {
  m_webhook_seconds->Observe(seconds);
}
void Metrics::webhook_backlog(double events) {
  m_webhook_backlog->Set(events);
}
void Metrics::resent_after_restart(double parts) {
  m_resent->Increment(parts);
}

void Metrics::http_refused(const std::string& reason) {
  m_http_refused->Add({{"reason", reason}}).Increment();
}

void Metrics::ignored(const std::string& reason) {
  m_ignored->Add({{"reason", reason}}).Increment();
}

// Each new pair of route and code makes a series that stays in the registry, so `route` should be
// a fixed name; paths with ids in them would add one per id.
void Metrics::http_request(const std::string& route, int code) {
  m_http->Add({{"route", route}, {"code", std::to_string(code)}}).Increment();
}

std::string Metrics::text() const {
  std::ostringstream out;
  TextSerializer().Serialize(out, m_registry->Collect());
  return out.str();
}

double metric_sum(const std::string& text, const std::string& name) {
  const std::regex sample("\\n" + name + "(\\{[^}]*\\})? ([0-9.e+]+)");
  double sum = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), sample);
       it != std::sregex_iterator(); ++it)
    sum += std::stod((*it)[2]);
  return sum;
}

}  // namespace kestrix::service
