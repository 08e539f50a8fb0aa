// SilentListener: a TCP listener on 127.0.0.1 (a free port) whose
// connections are accepted by the kernel and never answered: a gateway that
// leaves a login waiting until the client's time limit. It serves the
// connecting picture of `tolvane --screenshot` and the tests.
//
// Ownership: it owns its socket and closes it when destroyed. One thread.
#pragma once

#include <cstdint>

#include "transport/tcp_socket.h"

namespace tolvane {

class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  // 0 when no listener could be opened.
  uint16_t port() const { return m_port; }

 private:
  TCPSocket m_socket;
  uint16_t m_port = 0;
};

}  // namespace tolvane
