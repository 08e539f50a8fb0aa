// What the client's two sources share about one link: its connection
// (socket, write lock, outbox, the CONNECT it sent), login lock and flag and
// its diagnostic texts, and the state of the thread that reads it. Inside
// the client only.
#pragma once

#include "client/cmpp_client.h"
#include "client/internal/outbox.h"

struct CCmppClient::Link {
  Connection& connection;
  std::mutex& login_lock;
  std::atomic<bool>& flag;
  bool request_link;
  const char* create_failed;
  const char* connect_failed;
  const char* send_failed;
  const char* reply_failed;
};

namespace kestrix::detail {

inline constexpr int kReleased = CMPP_SOCK_ESHUTDOWN;  // Release has begun, no new link

// The receive thread of this client runs on the current thread, if any.
extern thread_local const void* t_receive_client;

}  // namespace kestrix::detail
