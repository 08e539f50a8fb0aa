// WriteBehind: the queue through which the dispatcher's store writes leave
// the senders' and clients' threads. Outcomes, reports and other jobs are
// queued in a moment under one lock; one writer thread takes all that is
// queued at once and writes it in a few requests (every outcome through one
// call of the outcome writer, then every report through one call of the
// report writer, then the jobs in turn), so that many share one commit and
// no thread blocks per write. A report is written after the outcome queued
// before it; a job after everything queued before it.
//
// `Outcome` and `Report` are the owner's records; the two writers, given at
// construction, do the writing on the writer thread. Threads: start and
// stop from the owner's thread, the rest from any thread. stop writes what
// is queued and then ends the thread; a queue stopped may be started again.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/internal/thread_name.h"

namespace kestrix::service {

template <typename Outcome, typename Report>
class WriteBehind {
 public:
  struct Writers {
    std::function<void(std::vector<Outcome>&)> outcomes;
    std::function<void(std::vector<Report>&)> reports;
  };

  explicit WriteBehind(Writers writers) : m_writers(std::move(writers)) {}
  ~WriteBehind() { stop(); }
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Starts the writer thread (named `thread_name`).
  void start(const char* thread_name) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_stop = false;
    }
    m_thread = std::thread([this, thread_name] {
      kestrix::name_this_thread(thread_name);
      write_loop();
    });
  }
  // Writes everything queued, then ends the writer thread.
  void stop() {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
  }

  void post_outcome(Outcome outcome) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_outcomes.push_back(std::move(outcome));
    m_wake.notify_one();
  }
  // Queues a report unless `limit` reports and jobs are queued already;
  // false when it was not queued.
  bool post_report(Report report, size_t limit) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_reports.size() + m_jobs.size() >= limit) return false;
    m_reports.push_back(std::move(report));
    m_wake.notify_one();
    return true;
  }
  void post_job(std::function<void()> job) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_jobs.push_back(std::move(job));
    m_wake.notify_one();
  }
  // Returns once everything queued before the call has been written. Not
  // from the writer thread.
  void flush() {
    std::mutex done_lock;
    std::condition_variable done_wake;
    bool done = false;
    post_job([&] {
      std::lock_guard<std::mutex> guard(done_lock);
      done = true;
      done_wake.notify_all();
    });
    std::unique_lock<std::mutex> guard(done_lock);
    done_wake.wait(guard, [&] { return done; });
  }
  // Reports and jobs waiting for the writer thread.
  size_t reports_and_jobs_queued() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_reports.size() + m_jobs.size();
  }

 private:
  void write_loop() {
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
      m_wake.wait(guard, [&] {
        return m_stop || !m_outcomes.empty() || !m_reports.empty() || !m_jobs.empty();
      });
      if (m_outcomes.empty() && m_reports.empty() && m_jobs.empty())
        return;  // stopping, nothing left
      std::vector<Outcome> outcomes;
      std::vector<Report> reports;
      std::vector<std::function<void()>> jobs;
      outcomes.swap(m_outcomes);
      reports.swap(m_reports);
      jobs.swap(m_jobs);
      guard.unlock();
      // The outcomes first: a report queued after its message's outcome is
      // written after it.
      if (!outcomes.empty()) m_writers.outcomes(outcomes);
      if (!reports.empty()) m_writers.reports(reports);
      for (auto& job : jobs) job();
      guard.lock();
    }
  }

  const Writers m_writers;
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::vector<Outcome> m_outcomes;            // under m_lock
  std::vector<Report> m_reports;              // under m_lock
  std::vector<std::function<void()>> m_jobs;  // under m_lock
  bool m_stop = false;                        // under m_lock
  std::thread m_thread;
};

}  // namespace kestrix::service
