// StopSignals: how a long-running command (`serve`, `hooks`) learns that it
// is to stop. Construction blocks SIGTERM and SIGINT in the calling thread,
// and so in every thread started from it afterwards: construct it before
// starting any. No handler runs; wait() takes the signal from a signal
// descriptor, or wakes when the command itself calls stop() (a receiver
// that has seen all it waited for, say). The signals stay blocked after
// destruction, so a late one cannot kill the process on its way out.
//
// Threads: wait from one thread; stop from any thread, any number of times.
#pragma once

namespace kestrix::tool {

class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Until a stop signal comes or stop() is called: the signal's number, or
  // 0 for stop(); -1 when a descriptor failed. Should the descriptors not
  // have been made, it waits for a signal alone.
  int wait();
  void stop();

 private:
  int m_signal_fd = -1;
  int m_stop_fd = -1;
};

}  // namespace kestrix::tool
