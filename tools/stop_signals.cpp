#include "tools/stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kestrix::tool {

namespace {

sigset_t stop_set() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

}  // namespace

StopSignals::StopSignals() {
  const sigset_t signals = stop_set();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  m_signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
  m_stop_fd = eventfd(0, EFD_CLOEXEC);
}

StopSignals::~StopSignals() {
  if (m_signal_fd >= 0) close(m_signal_fd);
  if (m_stop_fd >= 0) close(m_stop_fd);
}

int StopSignals::wait() {
  if (m_signal_fd < 0 || m_stop_fd < 0) {
    // Without the descriptors (out of them at start) only a signal ends it.
    const sigset_t signals = stop_set();
    int received = 0;
    return sigwait(&signals, &received) == 0 ? received : -1;
  }
  pollfd fds[2] = {{m_signal_fd, POLLIN, 0}, {m_stop_fd, POLLIN, 0}};
  for (;;) {
    const int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(m_signal_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return -1;
      return static_cast<int>(info.ssi_signo);
    }
    if (fds[1].revents & POLLIN) return 0;
    return -1;  // an error on a descriptor
  }
}

void StopSignals::stop() {
  const uint64_t one = 1;
  if (m_stop_fd >= 0 && write(m_stop_fd, &one, sizeof one) < 0) {
    // Only a counter at its limit refuses, and then a wait wakes already.
  }
}

}  // namespace kestrix::tool
