// GatewaySim: the runnable gateway simulator of `kestrix gateway` and of the
// demo. A CCmppServer that admits SPs by their accounts (the CMPP 3.0
// authenticator rule), answers with AuthenticatorISMG, prints one line per
// event, and on request sends status reports and echoes back what it was
// sent. With an MO port it also serves the double-port mode: connections
// there carry no login and are tied to the SP that logged in on the MT port
// from the same address.
//
// One GatewaySim may run per process (the library's callbacks are plain
// functions). Event lines go to `out`, buffered (flushed at least every
// second and at stop), with control characters from peers escaped; the
// library's diagnostics stay on standard output.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/cmpp_server.h"
#include "tools/accounts.h"

namespace kestrix::tool {

struct GatewayOptions {
  std::string listen_ip = "127.0.0.1";
  int listen_port = 7890;
  std::vector<Account> accounts;
  bool accept_any = false;
  std::string gateway_code = "0";
  std::string linkid_prefix;
  int timeout = 60;
  bool trace = false;
  bool report = false;
  bool echo = false;
  std::string mo_ip;   // with mo_port >= 0: the MO port of the double-port mode
  int mo_port = -1;
  bool quiet = false;  // no event lines, counters only
  int clock_skew = 900;  // seconds a CONNECT Timestamp may differ from the clock; 0: any valid time
  bool msgid_network_order = true;  // generated Msg_Ids most significant byte first
  unsigned int pool_threads = 0;
};

class GatewaySim : public CCmppServer {
 public:
  explicit GatewaySim(GatewayOptions options, FILE* out = stdout);
  ~GatewaySim() override;

  // 0, or the failing Start's result (the MO port's socket error when only it fails).
  int start();
  void stop();
  uint16_t port() const { return bound_port(); }
  uint16_t mo_port() const { return m_mo_bound; }

  // Delivers an MO message from `from` to the SP with `service_code`.
  int deliver_mo(const std::string& service_code, const std::string& from, uint8_t msg_fmt,
                 const std::string& content);

  struct Counters {
    std::atomic<uint64_t> logins{0};
    std::atomic<uint64_t> refusals{0};
    std::atomic<uint64_t> logouts{0};
    std::atomic<uint64_t> submits{0};
    std::atomic<uint64_t> delivers{0};
    std::atomic<uint64_t> failures{0};
  };
  Counters counters;
  std::string counters_line() const;

 protected:
  void on_packet(const cmpp_spentry& sender, const cmpp_sptosmg& record) override;
  int SendPacket(TCPSocket* socket, const void* data, int length) override;
  uint32_t CheckConnect(const cmpp_connect& connect, const char* peer_address) override;

 private:
  struct MoLink;
  static bool login_callback(char* sp_id, char* authenticator, unsigned int timestamp, char* address,
                             char* authenticator_ismg, char* service_code);
  static void log_callback(const char* format, ...);
  bool judge(const std::string& sp_id, const std::string& digest, unsigned int timestamp,
             const std::string& address, char* ismg_out, char* service_code);
  int deliver(const std::string& service_code, const char* service_id, const std::string& src, uint8_t tp_udhi,
              uint8_t msg_fmt, uint8_t registered, const std::string& content);
  std::shared_ptr<MoLink> mo_link_for(const std::string& service_code);
  void mo_accept_loop();
  void mo_read_loop(std::shared_ptr<MoLink> link);
  void event(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void refuse(const std::string& sp_id, const std::string& address, const char* why);
  void flush_loop();
  void stop_flusher();
  std::string msg_id_text(uint64_t wire_msg_id) const;

  GatewayOptions m_options;
  FILE* m_out;
  std::mutex m_lock;                                // the MO links and the SP addresses
  std::map<std::string, std::string> m_addresses;   // service code -> address of its MT login
  std::vector<std::shared_ptr<MoLink>> m_mo_links;
  TCPSocket m_mo_listener;
  std::thread m_mo_acceptor;
  std::atomic<bool> m_mo_stop{false};
  uint16_t m_mo_bound = 0;
  // Event lines are buffered in m_out and flushed at least once a second
  // by m_flusher, and at stop.
  std::mutex m_flush_lock;
  std::condition_variable m_flush_wake;
  bool m_flush_stop = false;  // under m_flush_lock
  std::thread m_flusher;
};

// `text` with every control character (and the backslash) escaped, so that
// what a peer sent cannot start a line of its own in the event log.
std::string escape_control(const std::string& text);

}  // namespace kestrix::tool
