#include "app/request_worker.h"

namespace tolvane {

// m_thread is the last member declared, so the lock and the queue exist before run starts.
RequestWorker::RequestWorker() : m_thread(&RequestWorker::run, this) {}

RequestWorker::~RequestWorker() {
  Stop();
}

void RequestWorker::Post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_jobs.push_back(std::move(job));
  }
  m_wake.notify_one();
}

bool RequestWorker::Busy() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_running_job || !m_jobs.empty();
}

void RequestWorker::Stop() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stop = true;
  }
  m_wake.notify_one();
  if (m_thread.joinable()) m_thread.join();
}

void RequestWorker::run() {
  std::unique_lock<std::mutex> guard(m_lock);
  for (;;) {
    m_wake.wait(guard, [this] { return m_stop || !m_jobs.empty(); });
    if (m_jobs.empty()) return;  // stopping, nothing left
    std::function<void()> job = std::move(m_jobs.front());
    m_jobs.pop_front();
    m_running_job = true;
    // Unlocked while the job runs, so Post and Busy need not wait for it.
    guard.unlock();
    job();
    guard.lock();
    m_running_job = false;
  }
}

}  // namespace tolvane
