// Pruner: the store's retention, run in the background. Each pass asks the
// store to delete what has outlived its age ([retention]: final messages
// with their parts, reports and events; MO messages; unmatched reports) in
// one short write of bounded size and time; while rows remain due it comes
// again after a pause as long as the pass took (the writer stays free for
// the other writes at least half the time), then rests `interval_ms`.
// Deleted rows are counted in kestrix_pruned_total{kind}.
//
// Threads: start and stop from the owner's thread; one thread of its own
// ("kx-prune"). The store and metrics are not owned and outlive it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "service/config.h"
#include "service/dispatcher.h"
#include "service/metrics.h"
#include "service/store/store.h"

namespace kestrix::service {

class Pruner {
 public:
  Pruner(const RetentionConfig& config, Store& store, Metrics& metrics, LineFunc log);
  ~Pruner();
  Pruner(const Pruner&) = delete;
  Pruner& operator=(const Pruner&) = delete;

  void start();
  void stop();

  // The most rows of each kind one pass deletes, and how long it may work
  // inside its transaction.
  static constexpr int kPassLimit = 2000;
  static constexpr int64_t kPassBudgetMs = 8;

 private:
  void run();

  RetentionConfig m_config;
  Store& m_store;
  Metrics& m_metrics;
  LineFunc m_log;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stopping = false;
  std::thread m_thread;
};

}  // namespace kestrix::service
