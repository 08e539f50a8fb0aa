// Service: `kestrix serve` put together — the metrics, the store, the
// dispatcher, the webhook deliverer (with a webhook url), the pruner and the
// HTTP API of one configuration, started in that order. shutdown stops them
// in this one: the HTTP API first (new requests answered 503 while those in
// flight finish, up to drain_ms, then it stops listening), then the
// dispatcher (its feeders, the links, then its store writer), then the
// webhook deliverer, which so goes on delivering until the dispatcher has
// stopped (events it has not delivered stay in the store for the next
// start), then the pruner; the store is closed last.
//
// Threads: start, shutdown from one owner thread. The parts run their own
// threads (see each one's header).
#pragma once

#include <memory>
#include <string>

#include "service/config.h"
#include "service/dispatcher.h"
#include "service/http_api.h"
#include "service/metrics.h"
#include "service/pruner.h"
#include "service/store/store.h"
#include "service/webhooks.h"

namespace kestrix::service {

class Service {
 public:
  Service(ServiceConfig config, LineFunc log);
  ~Service();

  // Opens the store, logs the links in (in the background) and listens.
  bool start(std::string& error);
  int port() const { return m_api ? m_api->port() : 0; }
  // Answers new requests 503, waits up to drain_ms for those in
  // flight, then stops everything. True when nothing was cut short.
  bool shutdown();

  Store& store() { return *m_store; }

 private:
  ServiceConfig m_config;
  LineFunc m_log;
  std::unique_ptr<Metrics> m_metrics;
  std::unique_ptr<Store> m_store;
  std::unique_ptr<Dispatcher> m_dispatcher;
  std::unique_ptr<WebhookDeliverer> m_webhooks;
  std::unique_ptr<Pruner> m_pruner;
  std::unique_ptr<HttpApi> m_api;
};

}  // namespace kestrix::service
