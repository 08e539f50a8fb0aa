#include "client/internal/outbox.h"

namespace kestrix::detail {

uint64_t Outbox::append(const void* data, int length) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  const size_t size = length > 0 ? static_cast<size_t>(length) : 0;
  std::lock_guard<std::mutex> guard(m_lock);
  m_pending.insert(m_pending.end(), bytes, bytes + size);
  m_appended += size;
  ++m_inflight;
  return m_appended;
}

int Outbox::complete(uint64_t end, std::mutex& write_lock, TCPSocket& socket, int timeout) {
  std::unique_lock<std::mutex> guard(m_lock);
  while (m_completed < end) {
    if (m_writing) {
      ++m_waiting;
      m_sent.wait(guard);
      --m_waiting;
      continue;
    }
    m_writing = true;
    guard.unlock();
    {
      std::lock_guard<std::mutex> write(write_lock);
      guard.lock();
      m_out.clear();
      m_out.swap(m_pending);
      const uint64_t from = m_completed, to = m_appended;
      guard.unlock();
      const TCPSocket::Piece piece{m_out.data(), m_out.size()};
      size_t written = 0;
      const int r = socket.SendGather(&piece, 1, timeout, &written);
      guard.lock();
      m_completed = to;
      if (r != 0) m_failures.push_back({from + written, to, r});
      // A write that stopped inside the stream leaves a torn packet: nothing
      // more may follow it on this connection. Shut down, the receive thread
      // sees the link fail and logs in again on a new one.
      if (r != 0 && written > 0) socket.shutdown();
    }
    m_writing = false;
    if (m_waiting > 0) m_sent.notify_all();
  }
  int result = 0;
  for (const Failure& f : m_failures)
    if (end > f.from && end <= f.to) result = f.result;
  if (--m_inflight == 0) m_failures.clear();
  return result;
}

}  // namespace kestrix::detail
