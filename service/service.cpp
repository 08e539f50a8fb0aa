#include "service/service.h"

#include <cstdlib>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace kestrix::service {

Service::Service(ServiceConfig config, LineFunc log)
    : m_config(std::move(config)), m_log(std::move(log)) {}

Service::~Service() {
  shutdown();
}

bool Service::start(std::string& error) {
#ifdef __GLIBC__
  // glibc gives a thread that allocates while others do an arena of its own,
  // up to 8 a core, and each arena keeps what was freed in it: with the
  // service's 200-odd threads that was most of its RSS (about 150 MB while
  // a batch drains, whatever the store holds). 16 arenas halve it with no
  // throughput lost in the benches; MALLOC_ARENA_MAX, when set, decides.
  if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 16);
#endif
  m_metrics = std::make_unique<Metrics>(m_config.node);
  m_store = open_store(m_config.store, error);
  if (!m_store) return false;
  // With no webhook the events wait for polling alone: none is a backlog.
  m_store->set_event_backlog_counted(!m_config.webhook.url.empty());
  m_dispatcher = std::make_unique<Dispatcher>(m_config, *m_store, *m_metrics, m_log);
  if (!m_dispatcher->start(error)) return false;
  if (!m_config.webhook.url.empty()) {
    m_webhooks = std::make_unique<WebhookDeliverer>(m_config.webhook, *m_store, *m_metrics, m_log);
    if (!m_webhooks->start(error)) return false;
  }
  m_pruner = std::make_unique<Pruner>(m_config.retention, *m_store, *m_metrics, m_log);
  m_pruner->start();
  m_api = std::make_unique<HttpApi>(m_config, *m_store, m_dispatcher.get(), *m_metrics,
                                    m_webhooks.get(), m_log);
  return m_api->start(m_config.listen_ip, m_config.listen_port, error);
}

bool Service::shutdown() {
  bool clean = true;
  if (m_api) {
    m_api->begin_drain();
    clean = m_api->drain(m_config.drain_ms);
    m_api->stop();
  }
  if (m_dispatcher) m_dispatcher->stop();
  if (m_webhooks) m_webhooks->stop();
  if (m_pruner) m_pruner->stop();
  m_api.reset();
  m_dispatcher.reset();
  m_webhooks.reset();
  m_pruner.reset();
  m_store.reset();
  return clean;
}

}  // namespace kestrix::service
