// HttpApi: the service's HTTP JSON API (on http/HttpServer) in front of the store.
//
// Every request but /healthz, /readyz, /metrics, /v1/openapi.json (the
// document of this API, docs/openapi.yaml) and the live page's files
// ("/", "/service.js", "/service.css") carries
// "Authorization: Bearer KEY"; the key's SHA-256 is compared in constant
// time with every configured hash, and the key then sees only its own
// accounts. Bad input is answered 400 with an application/problem+json body
// naming the field, and nothing is stored. A message is answered 202 only
// once the store has committed it. GET /v1/stats answers what the live page
// shows (docs/service-stats.md), limited to the key's accounts. No CORS headers are sent: browsers
// on other origins cannot call it.
//
// Draining (SIGTERM): begin_drain makes every new request 503; drain waits
// for the requests in flight to be answered, up to a time limit.
//
// Threads: start, drain and stop from the owner's thread. The server's I/O
// threads read and write every connection and answer what needs no store
// (/healthz, /metrics, the page) at once; a request that waits for the store
// goes to a pool of `http_threads` workers, and the worker hands the answer
// back to the connection when the store is done, so that no connection and
// no slow client ever holds a thread. A POST of messages holds none at all:
// it is checked on the I/O thread (a large body on a worker), handed to the
// store, and answered from the store's writer thread once the commit that
// holds it is done, so that every request waiting for the same group
// commit shares it. The store, dispatcher and metrics are
// not owned and outlive the API.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "http/http_server.h"
#include "service/config.h"
#include "service/dispatcher.h"
#include "service/metrics.h"
#include "service/store/store.h"
#include "service/webhooks.h"

namespace kestrix::service {

class HttpApi {
 public:
  // `dispatcher` may be null (nothing is sent; readiness then needs only the
  // store), and `webhooks` null when no webhook is configured.
  // `log` (may be empty) hears of the store's trouble once per change of state.
  HttpApi(const ServiceConfig& config, Store& store, Dispatcher* dispatcher, Metrics& metrics,
          const WebhookDeliverer* webhooks = nullptr, LineFunc log = nullptr);
  ~HttpApi();
  HttpApi(const HttpApi&) = delete;
  HttpApi& operator=(const HttpApi&) = delete;

  // Binds `listen_ip`:`port` (0: any free port) and serves. False with
  // `error` when it cannot ("IP:PORT: the address is already in use").
  bool start(const std::string& listen_ip, int port, std::string& error);
  int port() const { return m_port; }
  void begin_drain() { m_draining = true; }
  // Waits until no request is in flight or `ms` have passed; true when none is.
  bool drain(int ms);
  void stop();

 private:
  struct Caller;
  using Handler = void (HttpApi::*)(const Caller&, const http::Request&, http::Response&);

  void route(const char* method, const char* pattern, const char* name, Handler handler,
             bool authenticated);
  // A route that writes to the store answers when the commit is done,
  // through `Answer`, from the store's writer thread: no thread waits for it.
  using Answer = std::function<void(http::Response)>;
  using StoreHandler = void (HttpApi::*)(const Caller&, const http::Request&, Answer);
  void route_store(const char* method, const char* pattern, const char* name, StoreHandler handler);
  bool authenticate(const http::Request& request, Caller& caller) const;

  // Keeps the state of the last write (0 fine, 1 full, 2 unavailable; a
  // plain failure changes nothing) and logs a change.
  void note_write(const StoreStatus& status);
  // Stores a request's messages without waiting and, once committed, counts
  // them queued and calls `then` (on the store's writer thread) with
  // `fresh` true when they are new, false when they are a request with the
  // same Idempotency-Key and body sent again. A key used with another body,
  // or a store that failed, is answered through `answer` instead.
  using Stored = std::function<void(const InsertResult&, bool fresh, const Answer&)>;
  void store_messages(const AccountConfig& account, std::vector<NewMessage> messages, bool batch,
                      Answer answer, Stored then);
  void post_message(const Caller&, const http::Request&, Answer);
  void post_batch(const Caller&, const http::Request&, Answer);
  void get_message(const Caller&, const http::Request&, http::Response&);
  void list_messages(const Caller&, const http::Request&, http::Response&);
  void delete_message(const Caller&, const http::Request&, http::Response&);
  void list_inbound(const Caller&, const http::Request&, http::Response&);
  void list_events(const Caller&, const http::Request&, http::Response&);
  void healthz(const Caller&, const http::Request&, http::Response&);
  void openapi(const Caller&, const http::Request&, http::Response&);
  void readyz(const Caller&, const http::Request&, http::Response&);
  void metrics(const Caller&, const http::Request&, http::Response&);
  void page(const Caller&, const http::Request&, http::Response&);
  void stats(const Caller&, const http::Request&, http::Response&);

  const ServiceConfig& m_config;
  Store& m_store;
  Dispatcher* m_dispatcher;
  Metrics& m_metrics;
  const WebhookDeliverer* m_webhooks;
  LineFunc m_log;
  std::atomic<int> m_write_state{0};
  struct Workers;
  http::Router m_router;
  std::unique_ptr<Workers> m_workers;
  std::unique_ptr<http::HttpServer> m_server;
  int m_port = 0;
  std::atomic<bool> m_draining{false};
  std::atomic<int> m_in_flight{0};
  std::atomic<int> m_store_waits{0};  // writes handed to the store, not yet called back
  std::atomic<uint32_t> m_reference{0};
};

}  // namespace kestrix::service
