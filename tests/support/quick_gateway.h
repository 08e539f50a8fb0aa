// QuickGateway: a CCmppServer on 127.0.0.1 for tests that need a real
// gateway rather than raw bytes. It admits every SP whose secret is
// "secret" (proving it back in AuthenticatorISMG, with the SP's id as its
// service code), logs nothing, and runs a small worker pool.
//
// Ownership: the test owns it on its stack. The destructor releases the
// server and waits for its connection threads to end before the base's
// destructor runs (they call virtual members until they end).
//
// Threads: start, has_receiver and the server's members from the test's
// thread; the callbacks run on the server's threads.
#pragma once

#include "server/cmpp_server.h"
#include "support/fake_gateway.h"

namespace kt {

// The login callback: admits an SP with the secret "secret".
bool admit_secret(char* sp_id, char* source, unsigned int timestamp, char* address, char* ismg,
                  char* service_code);
// A log callback that drops everything.
void quiet_log(const char* format, ...);

class QuickGateway : public CCmppServer {
 public:
  // A pool of `workers` to 2 * `workers` threads.
  explicit QuickGateway(unsigned workers = 2);
  ~QuickGateway() override;

  // Starts on `port` (0: a free one, see bound_port), recording the SPs'
  // messages (kt::record_sp_message) unless told otherwise.
  int start(int port = 0, CmppLogFunc log = quiet_log,
            CmppServerMessageFunc on_message = record_sp_message);
  // The server's time-out in seconds (writes, logins, idle links), for Start.
  int timeout_s = 5;
  // Whether an SP that logged in with `service_code` can take a Deliver.
  bool has_receiver(const char* service_code);
};

}  // namespace kt
