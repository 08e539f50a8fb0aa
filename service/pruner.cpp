#include "service/pruner.h"

#include <algorithm>
#include <chrono>

#include "base/internal/strings.h"
#include "base/internal/thread_name.h"

namespace kestrix::service {

Pruner::Pruner(const RetentionConfig& config, Store& store, Metrics& metrics, LineFunc log)
    : m_config(config), m_store(store), m_metrics(metrics), m_log(std::move(log)) {}

Pruner::~Pruner() {
  stop();
}

void Pruner::start() {
  if (m_thread.joinable()) return;
  if (m_config.final_ms <= 0 && m_config.inbound_ms <= 0 && m_config.unmatched_ms <= 0) return;
  m_thread = std::thread([this] { run(); });
}

void Pruner::stop() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void Pruner::run() {
  name_this_thread("kx-prune");
  using namespace std::chrono;
  const PruneAges ages{m_config.final_ms, m_config.inbound_ms, m_config.unmatched_ms};
  bool failing = false;
  std::unique_lock lock(m_mutex);
  while (!m_stopping) {
    lock.unlock();
    const auto start = steady_clock::now();
    const int64_t now = detail::now_ms();
    Pruned pruned;
    StoreStatus status = m_store.prune(ages, now, kPassLimit, kPassBudgetMs, pruned);
    const auto took = steady_clock::now() - start;
    if (status.ok) {
      if (pruned.messages) m_metrics.pruned("messages", static_cast<double>(pruned.messages));
      if (pruned.mo) m_metrics.pruned("mo", static_cast<double>(pruned.mo));
      if (pruned.unmatched)
        m_metrics.pruned("unmatched_reports", static_cast<double>(pruned.unmatched));
      if (failing && m_log) m_log("retention: pruning works again");
      failing = false;
    } else if (!failing) {
      failing = true;
      if (m_log) m_log("retention: pruning failed: " + status.error);
    }
    lock.lock();
    const auto pause = status.ok && pruned.more
                           ? std::max<steady_clock::duration>(took, milliseconds(1))
                           : milliseconds(m_config.interval_ms);
    m_wake.wait_for(lock, pause, [&] { return m_stopping; });
  }
}

}  // namespace kestrix::service
