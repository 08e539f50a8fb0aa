#include "service/webhooks.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/internal/strings.h"

namespace kestrix::service {

namespace {

constexpr const char* kSignatureHeader = "X-Kestrix-Signature";
constexpr const char* kEventHeader = "X-Kestrix-Event";
constexpr const char* kWebhookFailed =
    "webhook: event %lld (attempt %d) failed: %s; next try in %lld ms";
constexpr const char* kWebhookGaveUp = "webhook: event %lld given up after %d attempts: %s";
constexpr int kClaimBatch = 32;
constexpr int64_t kLeaseMarginMs = 5000;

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
  m_stop = false;
  m_thread = std::thread([this] { run(); });
  return true;
}

void WebhookDeliverer::stop() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stop = true;
    m_wake.notify_all();
  }
  if (m_thread.joinable()) m_thread.join();
}

void WebhookDeliverer::wake() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_pending = true;
  m_wake.notify_all();
}

std::optional<ServiceStats::WebhookFailure> WebhookDeliverer::last_failure() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_last_failure;
}

bool WebhookDeliverer::post(const StoredEvent& event, std::string& error) {
  if (!m_client) {
    // Kept alive between posts; header and body go out at once (no delay).
    m_client = std::make_unique<http::HttpClient>(m_origin);
    m_client->set_timeout(std::chrono::milliseconds(m_config.timeout_ms));
  }
  http::HttpClient& client = *m_client;
  std::string body = event_body(event);
  http::Headers headers = {{kSignatureHeader, event_signature(m_config.secret, body)},
                           {kEventHeader, std::to_string(event.id)}};
  http::ClientResult result = client.Post(m_path, headers, body, "application/json");
  if (!result) {
    error = result.error;
    m_client.reset();  // the next post starts on a fresh connection
    return false;
  }
  if (result.status < 200 || result.status > 299) {
    error = "HTTP " + std::to_string(result.status);
    return false;
  }
  return true;
}

void WebhookDeliverer::run() {
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(m_lock);
      if (m_stop) return;
      if (!m_pending) m_wake.wait_for(guard, std::chrono::milliseconds(200));
      if (m_stop) return;
      m_pending = false;
    }
    std::vector<StoredEvent> due;
    // Claimed, not only read: on several nodes each event is posted by the
    // deliverer that holds it. An event whose post could not begin in time
    // for its lease is left for the next claim (by any node) when the lease
    // ends.
    const int64_t lease_until = now_ms() + m_config.timeout_ms + kLeaseMarginMs;
    if (!m_store.claim_events(now_ms(), lease_until, kClaimBatch, due).ok) continue;
    for (const StoredEvent& event : due) {
      {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_stop) return;
      }
      if (now_ms() + m_config.timeout_ms > lease_until) {
        wake();
        break;
      }
      std::string error;
      if (post(event, error)) {
        m_store.event_delivered(event.id);
        continue;
      }
      m_metrics.webhook_failure();
      {
        std::lock_guard<std::mutex> guard(m_lock);
        m_last_failure = ServiceStats::WebhookFailure{std::chrono::system_clock::now(), error};
      }
      int attempt = event.attempts + 1;
      int64_t delay = m_config.first_retry_ms;
      for (int i = 1; i < attempt && delay < m_config.max_retry_ms; ++i) delay *= 2;
      delay = std::min(delay, m_config.max_retry_ms);
      if (now_ms() + delay - event.created_ms > m_config.give_up_ms) {
        m_log(format(kWebhookGaveUp, static_cast<long long>(event.id), attempt, error.c_str()));
        // Counted once it is final: an event whose write failed is claimed and tried again.
        if (m_store.event_given_up(event.id, error).ok) m_metrics.webhook_given_up();
        continue;
      }
      m_log(format(kWebhookFailed, static_cast<long long>(event.id), attempt, error.c_str(),
                   static_cast<long long>(delay)));
      m_store.event_failed(event.id, now_ms() + delay, error);
    }
    if (due.size() == static_cast<size_t>(kClaimBatch)) wake();
  }
}

}  // namespace kestrix::service
