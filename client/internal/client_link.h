// What the client's two sources share about one link: its socket, locks,
// login flag, the CONNECT it sent and its diagnostic texts, and the state of
// the thread that reads it. Inside the client only.
#pragma once

#include "client/cmpp_client.h"

struct CCmppClient::Link {
  TCPSocket& socket;
  std::mutex& write_lock;
  std::mutex& login_lock;
  std::atomic<bool>& flag;
  ConnectSent& sent;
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
