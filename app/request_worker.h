// RequestWorker: one thread that runs the dialog's requests to the library
// (active tests) in the order they were queued, so the GUI thread never
// waits on the network. Jobs only queue lines for the status area.
//
// Threads: Post from any thread; the jobs run on the worker's thread. The
// destructor (or Stop) runs what is queued and ends the thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tolvane {

class RequestWorker {
 public:
  RequestWorker();
  ~RequestWorker();
  RequestWorker(const RequestWorker&) = delete;
  RequestWorker& operator=(const RequestWorker&) = delete;

  void Post(std::function<void()> job);
  // True while a job runs or waits.
  bool Busy();
  void Stop();

 private:
  void run();

  std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_jobs;
  bool m_running_job = false;
  bool m_stop = false;
  std::thread m_thread;
};

}  // namespace tolvane
