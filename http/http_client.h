// HttpClient: a small blocking HTTP/1.1 client (Boost.Beast) that keeps its
// connection alive between requests: what the webhook deliverer posts with,
// and what the tests and benchmarks talk to the servers with.
//
// One request at a time on one connection, opened on the first request and
// again after one failed or was closed by the peer. Every request is bounded
// by the timeout as a whole (connect, write, read). With an https origin it
// speaks TLS 1.2 or later and checks the peer's certificate and name
// against the system's authorities, or against `ca_file` when set.
//
// Threads: a client is used by one thread at a time; it owns its connection
// and its event loop.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/http_server.h"

namespace kestrix::http {

struct ClientResult {
  bool ok = false;  // an answer came (whatever its status)
  int status = 0;
  std::string body;
  std::multimap<std::string, std::string, HeaderLess> headers;
  std::string error;  // when !ok: what failed ("connect: Connection refused", "timeout")

  explicit operator bool() const { return ok; }
  // Reads as a pointer to the answer does: `result->status`.
  const ClientResult* operator->() const { return this; }
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
  std::string get_header_value(const std::string& name) const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class HttpClient {
 public:
  // `origin`: "http://HOST[:PORT]" or "https://HOST[:PORT]". A text that is
  // not one makes every request fail with that error.
  explicit HttpClient(const std::string& origin);
  HttpClient(const std::string& host, int port, bool tls = false);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  void set_timeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }
  void set_ca_file(std::string path) { m_ca_file = std::move(path); }
  // Sent with every request (a request's own headers of the same name win).
  void set_default_headers(Headers headers) { m_default_headers = std::move(headers); }

  ClientResult request(const std::string& method, const std::string& target,
                       const Headers& headers = {}, const std::string& body = {},
                       const std::string& content_type = {});
  ClientResult Get(const std::string& target, const Headers& headers = {}) {
    return request("GET", target, headers);
  }
  ClientResult Post(const std::string& target, const std::string& body,
                    const std::string& content_type, const Headers& headers = {}) {
    return request("POST", target, headers, body, content_type);
  }
  ClientResult Post(const std::string& target, const Headers& headers, const std::string& body,
                    const std::string& content_type) {
    return request("POST", target, headers, body, content_type);
  }
  ClientResult Delete(const std::string& target, const Headers& headers = {}) {
    return request("DELETE", target, headers);
  }
  // Drops the connection; the next request opens a new one.
  void disconnect();

 private:
  struct Impl;
  std::string m_host;
  int m_port = 0;
  bool m_tls = false;
  std::string m_origin_error;
  std::string m_ca_file;
  std::chrono::milliseconds m_timeout{10000};
  Headers m_default_headers;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace kestrix::http
