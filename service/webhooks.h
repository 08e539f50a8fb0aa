// WebhookDeliverer: posts the store's events to the application's webhook.
//
// It takes the due events from the store (at most one per message at a
// time, so that each message's events arrive in order) and posts each as a
// JSON body carrying the event's id, signed with
// "X-Kestrix-Signature: sha256=HEX", the HMAC-SHA256 of the body under the
// configured secret. A 2xx answer marks the event delivered; anything else
// is retried after 1 s, doubling up to 10 min, until 48 h after the event
// was written (all three set in the configuration). Then the event is given
// up: final, counted, kept for polling, and the message's later events go
// on. Delivery is at least once: an application tells repeats apart by the
// event id.
//
// Threads: start and stop from the owner's thread; one delivery thread of
// its own. The store and metrics are not owned and outlive it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "http/http_client.h"
#include "service/config.h"
#include "service/console/service_stats.h"
#include "service/dispatcher.h"
#include "service/metrics.h"
#include "service/store/store.h"

namespace kestrix::service {

// The webhook body of an event.
std::string event_body(const StoredEvent& event);
// "sha256=" and the lowercase hex HMAC-SHA256 of `body` under `secret`.
std::string event_signature(const std::string& secret, const std::string& body);

class WebhookDeliverer {
 public:
  WebhookDeliverer(const WebhookConfig& config, Store& store, Metrics& metrics, LineFunc log);
  ~WebhookDeliverer();
  WebhookDeliverer(const WebhookDeliverer&) = delete;
  WebhookDeliverer& operator=(const WebhookDeliverer&) = delete;

  // False with `error` when the URL is not one it can post to.
  bool start(std::string& error);
  void stop();
  // Events were written: look for due ones now.
  void wake();
  // The last post that failed (when and why), if any; any thread.
  std::optional<ServiceStats::WebhookFailure> last_failure() const;

 private:
  void run();
  // Posts one event; true on a 2xx answer, else `error` says why.
  bool post(const StoredEvent& event, std::string& error);

  const WebhookConfig& m_config;
  Store& m_store;
  Metrics& m_metrics;
  LineFunc m_log;
  std::string m_origin;  // scheme://host:port
  std::string m_path;
  std::unique_ptr<http::HttpClient> m_client;  // the deliverer thread's, kept alive between posts
  mutable std::mutex m_lock;
  std::condition_variable m_wake;
  std::optional<ServiceStats::WebhookFailure> m_last_failure;  // under m_lock
  bool m_stop = false;
  bool m_pending = true;
  std::thread m_thread;
};

}  // namespace kestrix::service
