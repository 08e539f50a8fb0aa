#include "app/silent_listener.h"

namespace tolvane {

namespace {

constexpr int kStream = 1;
constexpr const char* kLoopback = "127.0.0.1";

}  // namespace

SilentListener::SilentListener() {
  if (m_socket.Create(kStream) != 0) return;
  if (m_socket.Bind(0, kLoopback) != 0 || m_socket.Listen(8) != 0) {
    m_socket.Close();
    return;
  }
  m_port = m_socket.local_port();
}

SilentListener::~SilentListener() {
  m_socket.Close();
}

}  // namespace tolvane
