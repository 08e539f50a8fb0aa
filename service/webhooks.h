// WebhookDeliverer: posts the store's events to the application's webhook.
//
// It claims the due events from the store (at most one per message at a
// time, so that each message's events arrive in order) and posts each as a
// JSON body carrying the event's id, signed with
// "X-Kestrix-Signature: sha256=HEX", the HMAC-SHA256 of the body under the
// configured secret. With `batch` above 1 a post carries up to that many
// events as a JSON array, one signature over the whole body. A 2xx answer
// marks the event delivered; anything else is retried after 1 s, doubling
// up to 10 min, until 48 h after the event was written (all three set in
// the configuration). Then the event is given up: final, counted, kept for
// polling, and the message's later events go on. Delivery is at least once:
// an application tells repeats apart by the event id.
//
// `concurrency` posters each keep a connection of their own alive; a
// message's events always go to the same poster (chosen by message id), so
// events of different messages are posted side by side. What the posts did
// is written to the store in batches by a marker of its own, so no poster
// waits for the store between posts. A receiver that starts failing is
// logged once, then once per `failure_log_ms` with the count of failed
// posts, and once more when it works again.
//
// Threads: start and stop from the owner's thread; a claimer ("kx-hook"),
// the posters ("kx-hook-N") and the marker ("kx-hook-mark") of its own. The
// store and metrics are not owned and outlive it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/http_client.h"
#include "service/config.h"
#include "service/console/service_stats.h"
#include "service/dispatcher.h"
#include "service/metrics.h"
#include "service/store/store.h"

namespace kestrix::service {

// The webhook body of an event.
std::string event_body(const StoredEvent& event);
// The body of a post of several events: a JSON array of their bodies.
std::string events_body(const std::vector<StoredEvent>& events);
// An HTTP client's error in words: "connection refused", "timed out after 5000 ms".
std::string post_error_words(const std::string& error, int timeout_ms);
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
  struct Claimed {
    StoredEvent event;
    int64_t lease_until = 0;
  };
  struct Poster {
    std::deque<Claimed> queue;  // under m_lock
    std::unique_ptr<http::HttpClient> client;
    std::thread thread;
  };

  void claim_loop();
  void post_loop(size_t index);
  void mark_loop();
  // Posts `events` as one body; true on a 2xx answer, else `error` says why.
  bool post(Poster& poster, const std::vector<StoredEvent>& events, std::string& error);
  // What a post of `events` did, queued for the marker.
  void settle(const std::vector<StoredEvent>& events, bool ok, const std::string& error);
  // The receiver's health for the log: a change is said once, a failing
  // receiver once per failure_log_ms.
  void note_post(bool ok, const std::string& error);
  size_t capacity() const;

  const WebhookConfig& m_config;
  Store& m_store;
  Metrics& m_metrics;
  LineFunc m_log;
  std::string m_origin;  // scheme://host:port
  std::string m_path;
  mutable std::mutex m_lock;
  std::condition_variable m_wake;                              // the claimer
  std::condition_variable m_post_wake;                         // the posters
  std::condition_variable m_mark_wake;                         // the marker
  std::optional<ServiceStats::WebhookFailure> m_last_failure;  // under m_lock
  bool m_stop = false;                                         // under m_lock
  bool m_posters_done = false;                                 // under m_lock
  bool m_pending = true;                                       // under m_lock
  size_t m_in_flight = 0;                // claimed and not yet settled in the store; under m_lock
  std::vector<EventOutcome> m_outcomes;  // for the marker; under m_lock
  std::vector<std::unique_ptr<Poster>> m_posters;
  std::thread m_claimer;
  std::thread m_marker;

  std::mutex m_health_lock;
  bool m_failing = false;          // under m_health_lock
  int64_t m_failed_posts = 0;      // since the last line; under m_health_lock
  int64_t m_failing_since = 0;     // under m_health_lock
  int64_t m_last_health_line = 0;  // under m_health_lock
};

}  // namespace kestrix::service
