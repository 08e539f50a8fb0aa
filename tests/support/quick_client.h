// QuickClient: a CCmppClient for tests, with short pauses (reconnect 50 ms,
// release 10 ms), a small worker pool and its login flags in view.
//
// Ownership: the test owns it. The destructor releases a client still
// running before the derived parts are gone (the receive threads call
// virtual members until they end).
//
// Threads: the test's thread calls its members; the callbacks run on the
// client's threads.
#pragma once

#include "client/cmpp_client.h"

namespace kt {

class QuickClient : public CCmppClient {
 public:
  explicit QuickClient(unsigned min_threads = 2, unsigned max_threads = 4) {
    reconnect_pause = 50;
    release_pause_ms = 10;
    pool_min_threads = min_threads;
    pool_max_threads = max_threads;
  }
  ~QuickClient() override {
    if (running) Release();
  }
  using CCmppClient::logined;
  using CCmppClient::mo_linked;
  using CCmppClient::mt_logined;
};

}  // namespace kt
