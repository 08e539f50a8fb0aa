#include "service/webhooks.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/internal/strings.h"
#include "base/internal/thread_name.h"

namespace kestrix::service {

namespace {

constexpr const char* kSignatureHeader = "X-Kestrix-Signature";
constexpr const char* kEventHeader = "X-Kestrix-Event";
constexpr const char* kWebhookGaveUp = "webhook: event %lld given up after %d attempts: %s";
constexpr int64_t kLeaseMarginMs = 5000;
// Events claimed per poster and post: enough queued that a poster never
// waits for the next claim, which comes once half of them are settled.
constexpr size_t kPostsAhead = 32;
// At most this many events claimed in one write, so that a claim never holds
// the store's writer for long.
constexpr size_t kMaxClaim = 512;

using kestrix::detail::format;
using kestrix::detail::now_ms;

}  // namespace

std::string event_body(const StoredEvent& event) {
  nlohmann::json payload = nlohmann::json::parse(event.payload, nullptr, false);
  nlohmann::json body = {
      {"id", event.id},
      {"type", event_type_name(event.type)},
      {"created_ms", event.created_ms},
      {"data", payload.is_discarded() ? nlohmann::json(event.payload) : payload}};
  if (event.message_id) body["message_id"] = event.message_id;
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string events_body(const std::vector<StoredEvent>& events) {
  std::string out = "[";
  for (const StoredEvent& event : events) {
    if (out.size() > 1) out += ',';
    out += event_body(event);
  }
  return out + "]";
}

std::string post_error_words(const std::string& error, int timeout_ms) {
  if (error.find("timeout") != std::string::npos)
    return "timed out after " + std::to_string(timeout_ms) + " ms";
  // "connect: Connection refused": the step is left out, the rest in lower case.
  size_t colon = error.find(": ");
  std::string words = colon == std::string::npos ? error : error.substr(colon + 2);
  std::transform(words.begin(), words.end(), words.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return words;
}

std::string event_signature(const std::string& secret, const std::string& body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest, &length);
  static const char* kHex = "0123456789abcdef";
  std::string out = "sha256=";
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

WebhookDeliverer::WebhookDeliverer(const WebhookConfig& config, Store& store, Metrics& metrics,
                                   LineFunc log)
    : m_config(config), m_store(store), m_metrics(metrics), m_log(std::move(log)) {}

WebhookDeliverer::~WebhookDeliverer() {
  stop();
}

size_t WebhookDeliverer::capacity() const {
  return static_cast<size_t>(std::max(1, m_config.concurrency)) *
         static_cast<size_t>(std::max(1, m_config.batch)) * kPostsAhead;
}

bool WebhookDeliverer::start(std::string& error) {
  const std::string& url = m_config.url;
  size_t scheme = url.find("://");
  size_t path = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
  if (scheme == std::string::npos) {
    error = "webhook: bad url " + url;
    return false;
  }
  m_origin = path == std::string::npos ? url : url.substr(0, path);
  m_path = path == std::string::npos ? "/" : url.substr(path);
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stop = false;
    m_posters_done = false;
    m_pending = true;
  }
  m_posters.clear();
  for (int i = 0; i < std::max(1, m_config.concurrency); ++i)
    m_posters.push_back(std::make_unique<Poster>());
  for (size_t i = 0; i < m_posters.size(); ++i)
    m_posters[i]->thread = std::thread([this, i] { post_loop(i); });
  m_marker = std::thread([this] { mark_loop(); });
  m_claimer = std::thread([this] { claim_loop(); });
  return true;
}

void WebhookDeliverer::stop() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stop = true;
    m_wake.notify_all();
    m_post_wake.notify_all();
  }
  if (m_claimer.joinable()) m_claimer.join();
  for (auto& poster : m_posters)
    if (poster->thread.joinable()) poster->thread.join();
  {
    // What the posters did is still written before the marker ends.
    std::lock_guard<std::mutex> guard(m_lock);
    m_posters_done = true;
    m_mark_wake.notify_all();
  }
  if (m_marker.joinable()) m_marker.join();
}

void WebhookDeliverer::wake() {
  std::lock_guard<std::mutex> guard(m_lock);
  // Remembers a wake that comes while the thread is posting and nobody waits on m_wake; the next
  // round then skips its wait.
  m_pending = true;
  m_wake.notify_all();
}

std::optional<ServiceStats::WebhookFailure> WebhookDeliverer::last_failure() const {
  std::lock_guard<std::mutex> guard(m_lock);
  // Returned as a copy taken under the lock. A later successful post does not clear it.
  return m_last_failure;
}

bool WebhookDeliverer::post(Poster& poster, const std::vector<StoredEvent>& events,
                            std::string& error) {
  if (!poster.client) {
    poster.client = std::make_unique<http::HttpClient>(m_origin);
    poster.client->set_timeout(std::chrono::milliseconds(m_config.timeout_ms));
  }
  std::string body;
  std::string ids;
  if (m_config.batch > 1) {
    body = events_body(events);
  } else {
    body = event_body(events.front());
  }
  for (const StoredEvent& event : events) {
    if (!ids.empty()) ids += ',';
    ids += std::to_string(event.id);
  }
  http::Headers headers = {{kSignatureHeader, event_signature(m_config.secret, body)},
                           {kEventHeader, ids}};
  auto begun = std::chrono::steady_clock::now();
  http::ClientResult result = poster.client->Post(m_path, headers, body, "application/json");
  m_metrics.webhook_seconds(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
  if (!result) {
    error = post_error_words(result.error, m_config.timeout_ms);
    poster.client.reset();  // the next post starts on a fresh connection
    return false;
  }
  if (result.status < 200 || result.status > 299) {
    error = "HTTP " + std::to_string(result.status);
    return false;
  }
  return true;
}

void WebhookDeliverer::claim_loop() {
  name_this_thread("kx-hook");
  const size_t full = capacity();
  std::vector<StoredEvent> due;
  int64_t next_backlog = 0;
  for (;;) {
    if (now_ms() >= next_backlog) {
      // For kestrix_webhook_backlog, once a second at most.
      int64_t backlog = 0;
      if (m_store.event_backlog(backlog).ok)
        m_metrics.webhook_backlog(static_cast<double>(backlog));
      next_backlog = now_ms() + 1000;
    }
    size_t room = 0;
    {
      std::unique_lock<std::mutex> guard(m_lock);
      // Claims again once half of what is in hand is settled, so that the
      // posters never run dry while the store has due events.
      auto ready = [&] { return m_stop || (m_pending && m_in_flight <= full / 2); };
      if (!ready()) m_wake.wait_for(guard, std::chrono::milliseconds(200), ready);
      if (m_stop) return;
      if (m_in_flight > full / 2) continue;
      m_pending = false;
      room = std::min(kMaxClaim, full - m_in_flight);
    }
    // Claimed, not only read: on several nodes each event is posted by the
    // deliverer that holds it. An event whose post could not begin in time
    // for its lease is left for the next claim (by any node) when the lease
    // ends. The lease covers a post that times out ahead of it on its poster.
    const int64_t lease_until = now_ms() + 2 * int64_t{m_config.timeout_ms} + kLeaseMarginMs;
    if (!m_store.claim_events(now_ms(), lease_until, static_cast<int>(room), due).ok) continue;
    std::lock_guard<std::mutex> guard(m_lock);
    for (StoredEvent& event : due) {
      // A message's events all go to one poster; an MO event stands alone.
      uint64_t key = static_cast<uint64_t>(event.message_id ? event.message_id : event.id);
      m_posters[key % m_posters.size()]->queue.push_back({std::move(event), lease_until});
    }
    m_in_flight += due.size();
    if (due.size() == room) m_pending = true;
    if (!due.empty()) m_post_wake.notify_all();
  }
}

void WebhookDeliverer::post_loop(size_t index) {
  name_this_thread(("kx-hook-" + std::to_string(index)).c_str());
  Poster& poster = *m_posters[index];
  const size_t batch = static_cast<size_t>(std::max(1, m_config.batch));
  std::vector<StoredEvent> events;
  for (;;) {
    events.clear();
    size_t expired = 0;
    {
      std::unique_lock<std::mutex> guard(m_lock);
      m_post_wake.wait(guard, [&] { return m_stop || !poster.queue.empty(); });
      if (m_stop) return;
      const int64_t now = now_ms();
      while (!poster.queue.empty() && events.size() < batch) {
        Claimed& c = poster.queue.front();
        if (now + m_config.timeout_ms > c.lease_until) {
          ++expired;  // left leased; due again for any node when the lease ends
        } else {
          events.push_back(std::move(c.event));
        }
        poster.queue.pop_front();
      }
      if (expired) {
        m_in_flight -= expired;
        m_pending = true;
        m_wake.notify_all();
      }
    }
    if (events.empty()) continue;
    std::string error;
    bool ok = post(poster, events, error);
    note_post(ok, error);
    settle(events, ok, error);
  }
}

void WebhookDeliverer::settle(const std::vector<StoredEvent>& events, bool ok,
                              const std::string& error) {
  std::vector<EventOutcome> outcomes;
  outcomes.reserve(events.size());
  if (!ok) m_metrics.webhook_failure();
  for (const StoredEvent& event : events) {
    if (ok) {
      outcomes.push_back({event.id, EventOutcome::Kind::delivered, 0, {}});
      continue;
    }
    int attempt = event.attempts + 1;
    int64_t delay = m_config.first_retry_ms;
    for (int i = 1; i < attempt && delay < m_config.max_retry_ms; ++i) delay *= 2;
    delay = std::min(delay, m_config.max_retry_ms);
    if (now_ms() + delay - event.created_ms > m_config.give_up_ms) {
      m_log(format(kWebhookGaveUp, static_cast<long long>(event.id), attempt, error.c_str()));
      outcomes.push_back({event.id, EventOutcome::Kind::given_up, 0, error});
    } else {
      outcomes.push_back({event.id, EventOutcome::Kind::failed, now_ms() + delay, error});
    }
  }
  std::lock_guard<std::mutex> guard(m_lock);
  if (!ok) m_last_failure = ServiceStats::WebhookFailure{std::chrono::system_clock::now(), error};
  m_outcomes.insert(m_outcomes.end(), std::make_move_iterator(outcomes.begin()),
                    std::make_move_iterator(outcomes.end()));
  m_mark_wake.notify_all();
}

void WebhookDeliverer::mark_loop() {
  name_this_thread("kx-hook-mark");
  std::vector<EventOutcome> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(m_lock);
      m_mark_wake.wait(guard, [&] { return m_posters_done || !m_outcomes.empty(); });
      if (m_outcomes.empty()) return;  // the posters are done and all is written
      batch.swap(m_outcomes);
    }
    // One transaction for everything settled since the last one. Should it
    // fail, the events stay leased and are posted again once the lease ends.
    int given_up = 0;
    if (m_store.settle_events(batch, given_up).ok)
      for (int i = 0; i < given_up; ++i) m_metrics.webhook_given_up();
    std::lock_guard<std::mutex> guard(m_lock);
    m_in_flight -= std::min(m_in_flight, batch.size());
    m_pending = true;
    m_wake.notify_all();
    batch.clear();
  }
}

void WebhookDeliverer::note_post(bool ok, const std::string& error) {
  const int64_t now = now_ms();
  std::string line;
  {
    std::lock_guard<std::mutex> guard(m_health_lock);
    if (ok) {
      if (m_failing)
        line = "webhook: receiver works again after " +
               std::to_string((now - m_failing_since) / 1000) + " s";
      m_failing = false;
      m_failed_posts = 0;
    } else if (!m_failing) {
      m_failing = true;
      m_failing_since = now;
      m_last_health_line = now;
      m_failed_posts = 0;
      line = "webhook: receiver failing: " + error;
    } else {
      ++m_failed_posts;
      if (now - m_last_health_line >= m_config.failure_log_ms) {
        line = "webhook: receiver still failing: " + std::to_string(m_failed_posts) +
               " more failed posts, the last: " + error;
        m_last_health_line = now;
        m_failed_posts = 0;
      }
    }
  }
  if (!line.empty()) m_log(line);
}

}  // namespace kestrix::service
