// Internal to libkestrix: not installed; included by the library's own sources only.
// The worker pool size a client or server session starts with. Pure
// functions; any thread may call them.
#pragma once

#include <thread>

#include "dispatch/worker_pool.h"

namespace kestrix::detail {

// Starts a session's pool: `min_setting` workers, up to `max_setting`; a
// setting of 0 takes the default, 2N + 2 workers up to 2N + 10 for N hardware
// threads (1 when the system does not tell).
inline bool start_session_pool(CWorkerPool& pool, unsigned int min_setting,
                               unsigned int max_setting) {
  unsigned int n = std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  return pool.Start(min_setting ? min_setting : 2 * n + 2, max_setting ? max_setting : 2 * n + 10);
}

}  // namespace kestrix::detail
