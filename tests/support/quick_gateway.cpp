/*
 * Wraps CCmppServer for tests: the constructor only sets pool limits, start hands the server
 * admit_secret as its login check, and the destructor releases it, then polls the connection count
 * down to zero.
 */
#include "support/quick_gateway.h"

#include <cstring>

#include "support/fixtures.h"
#include "support/fake_gateway.h"

namespace kt {

bool admit_secret(char* sp_id, char* source, unsigned int, char*, char* ismg, char* service_code) {
  const Bytes proof = authenticator_ismg(0, reinterpret_cast<unsigned char*>(source), "secret");
  // Copied by length, since a digest may hold zero bytes that would end a string copy.
  std::memcpy(ismg, proof.data(), proof.size());
  std::strcpy(service_code, sp_id);
  return true;
}

void quiet_log(const char*, ...) {}

QuickGateway::QuickGateway(unsigned workers) {
  pool_min_threads = workers;
  pool_max_threads = workers * 2;
}

QuickGateway::~QuickGateway() {
  Release();
  eventually([&] { return connection_count() == 0; });
}

int QuickGateway::start(int port, CmppLogFunc log, CmppServerMessageFunc on_message) {
  return Start("127.0.0.1", port, on_message, log, admit_secret, "12", "LK01", timeout_s);
}

bool QuickGateway::has_receiver(const char* service_code) {
  unsigned int sock = 0;
  return IsLogined(service_code, sock);
}

}  // namespace kt
