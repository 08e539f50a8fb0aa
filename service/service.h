// Service: `kestrix serve` put together — the store, the dispatcher, the
// webhook deliverer, the pruner and the HTTP API of one configuration, started in that
// order and stopped in the reverse one.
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
  // Answers new requests 503, waits up to drain_seconds for those in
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
