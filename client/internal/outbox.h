// Outbox: the bytes on their way to one of a client's links, gathered so
// that concurrent writers share one write.
//
// Every writer appends its packet whole (briefly, under the outbox's own
// lock) and then completes it: the thread that finds nobody writing takes
// the link's write lock and sends everything appended so far in one
// gathered write; the others wait until their bytes are sent and read
// their own outcome. A write that stops inside the stream shuts the socket
// down (a torn packet may not be followed by anything on that connection).
//
// Threads: any number of writers at once. Lock order: the outbox's lock is
// dropped before the write lock is taken, and taken again under it.
// Owned by the link's connection (see cmpp_client.h), which outlives every
// writer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "transport/tcp_socket.h"

namespace kestrix::detail {

class Outbox {
 public:
  // Appends one packet whole; returns the stream offset its last byte
  // ends at, the `end` to complete it with.
  uint64_t append(const void* data, int length);
  // Until the bytes up to `end` have been written on `socket` (under
  // `write_lock`, each write within `timeout`): writes everything appended
  // when nobody else is writing, else waits for the writer. 0, or the
  // result of the write that failed to carry this packet whole.
  int complete(uint64_t end, std::mutex& write_lock, TCPSocket& socket, int timeout);

 private:
  // Bytes [from, to) of a write that failed with `result`: a packet
  // ending in it was not sent whole.
  struct Failure {
    uint64_t from, to;
    int result;
  };

  std::mutex m_lock;
  std::condition_variable m_sent;
  std::vector<unsigned char> m_pending;  // bytes [completed or taken, appended)
  std::vector<unsigned char> m_out;      // the writer's batch
  uint64_t m_appended = 0;               // stream offsets of all bytes ever appended
  uint64_t m_completed = 0;              // ... whose write has ended
  bool m_writing = false;
  int m_waiting = 0;                // threads asleep on m_sent
  int m_inflight = 0;               // packets appended whose outcome is not yet read
  std::vector<Failure> m_failures;  // cleared when nothing is in flight
};

}  // namespace kestrix::detail
