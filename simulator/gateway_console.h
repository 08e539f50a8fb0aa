// GatewayConsole: the simulator's web console, a page and a small JSON API
// served over HTTP (or HTTPS) on one address, on http/HttpServer.
//
//   GET  /                the page (HTML, its script and style from /console.js
//                         and /console.css; nothing is fetched from elsewhere)
//   GET  /api/state       links, counters, misbehaviour settings, the last
//                         events and the SPs an MO message can go to
//   POST /api/mo          {"service_code", "from", "text"}: delivers an MO
//                         message (a long text in parts)
//   POST /api/behaviour   any of {"rate", "fail", "no_answer", "report_delay",
//                         "report_stat", "drop_after"}: the misbehaviour
//                         settings for what comes next
//
// Every POST needs "Authorization: Bearer TOKEN", compared in constant time.
// Every request must name the console's own address as its Host; one whose
// Origin is another, or whose Sec-Fetch-Site says another site sent it, is
// refused with 403. No CORS header is ever sent. Bodies are JSON objects of
// at most 64 KB, every field checked; an error is {"error": TEXT}.
//
// Ownership: the console refers to a GatewaySim that outlives it. Threads:
// start and stop from the owner's thread; the server's I/O threads read the
// requests and a small pool of the console's own runs them (an MO message
// waits for its gateway); stop() ends and joins both.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "http/http_server.h"
#include "simulator/gateway_sim.h"

namespace kestrix::simulator {

struct ConsoleOptions {
  std::string ip = "127.0.0.1";  // dotted IPv4: the only address served
  int port = 0;                  // 0: an ephemeral port (see port())
  std::string token;             // what a POST must carry; empty: make_console_token()
  std::string tls_cert_file;     // PEM; both set: the console is served over HTTPS
  std::string tls_key_file;
};

// 32 hex digits from the kernel's random source; empty if none could be read.
std::string make_console_token();
// The first line of `path` as a token: 16 to 256 printable characters
// without blanks. False with `error` set otherwise.
bool read_console_token(const std::string& path, std::string& token, std::string& error);
// Whether `given` equals `token`, in time that depends only on their lengths.
bool same_token(const std::string& given, const std::string& token);

class GatewayConsole {
 public:
  GatewayConsole(GatewaySim& sim, ConsoleOptions options);
  ~GatewayConsole();
  GatewayConsole(const GatewayConsole&) = delete;
  GatewayConsole& operator=(const GatewayConsole&) = delete;

  // Binds and starts serving; false with `error` set when the address
  // cannot be bound or no token could be made.
  bool start(std::string& error);
  void stop();
  uint16_t port() const { return m_port; }
  const std::string& token() const { return m_options.token; }
  // "http://IP:PORT/" (https with TLS)
  std::string url() const;

 private:
  struct Impl;
  GatewaySim& m_sim;
  ConsoleOptions m_options;
  uint16_t m_port = 0;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace kestrix::simulator
