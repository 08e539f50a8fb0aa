// HttpServer: the event-driven HTTP/1.1 server (Boost.Beast on Asio) behind
// every web endpoint of the tree: the service's API and page, the gateway
// simulator's console and `kestrix hooks`. It sits in its own folder between
// server/ and simulator/ so that both the simulator and the service use it.
//
// A few I/O threads (HttpSettings::threads; 0: the cores, at most 8) run
// every connection; no connection has a thread. Each thread runs a context
// of its own (no queue shared between them); a connection is handed to one
// of them in turn when accepted and stays there. It steps: wait for a
// request (idle deadline), read its
// header (header deadline, HttpSettings::max_header_bytes -> 431), check it
// (Content-Encoding -> 415, a body over max_body_bytes -> 413 before any of
// it is read, a broken or ambiguous frame -> 400 and close), read the body
// (at least min_body_rate bytes a second and within body_timeout_ms), hand
// the request to the handler, write the answer, go on with the next request
// already buffered (pipelined requests are answered in order). A client that
// half-closes after its request still gets the answer.
//
// The handler is called on an I/O thread and must not wait there: it answers
// through the Reply it is given, at once or later from any thread (a worker
// that waits for the store calls it when the commit is done); the answer is
// posted back to the connection's thread. A Reply must be called once.
//
// Connections past max_connections, or past max_connections_per_ip from one
// address, are accepted and closed at once; every connection closed for a
// bound or a deadline is counted by reason (refused()).
//
// The listening socket is exclusive (no SO_REUSEPORT): a second server on
// the same address fails to start with "IP:PORT: the address is already in
// use". With tls_cert_file and tls_key_file set it speaks HTTPS (TLS 1.2 or
// later) instead of plain HTTP.
//
// Threads: start and stop from the owner's thread; the handler runs on the
// I/O threads; refused() and connections() from any thread. The handler is
// owned; stop() waits for the I/O threads, and a Reply called after stop()
// is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrix::http {

struct HttpSettings {
  int threads = 0;  // I/O threads; 0: the cores, at most 8
  int max_connections = 10000;
  int max_connections_per_ip = 512;
  int header_timeout_ms = 10000;  // from the first byte of a request to its last header
  int body_timeout_ms = 30000;    // the whole body
  int min_body_rate = 1024;       // bytes a second, once the body has started
  int idle_timeout_ms = 60000;    // a kept-alive connection waiting for its next request
  size_t max_header_bytes = 16 * 1024;
  size_t max_body_bytes = 8 * 1024 * 1024;
  std::string tls_cert_file;  // PEM; both set: HTTPS
  std::string tls_key_file;
  // Called (on an I/O thread) for every connection closed for a bound or a
  // deadline, with the reason refused() counts it under.
  std::function<void(const std::string&)> on_refused;
};

// Header names compare without regard to case.
struct HeaderLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

struct Request {
  std::string method;                              // as sent: "GET", "POST"...
  std::string target;                              // path and query as sent
  std::string path;                                // decoded, without the query
  std::multimap<std::string, std::string> params;  // the query's, decoded
  std::multimap<std::string, std::string, HeaderLess> headers;
  std::string body;
  std::string remote_ip;
  std::vector<std::string> matches;  // a route's pattern groups; [0] the whole path

  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
  std::string get_header_value(const std::string& name) const;
  bool has_param(const std::string& name) const { return params.count(name) > 0; }
  std::string get_param_value(const std::string& name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool close = false;  // close the connection after this answer

  void set_header(std::string name, std::string value);
  void set_content(std::string content, std::string content_type);
  std::string get_header_value(const std::string& name) const;
};

using Reply = std::function<void(Response)>;
using Handler = std::function<void(Request&, Reply)>;

// A route table: exact paths, or ECMAScript patterns matched against the
// whole path. A known path asked with another method gets 405 with Allow; an
// unknown one gets `not_found`'s answer.
class Router {
 public:
  void add(std::string method, std::string pattern, Handler handler);
  // What the server calls.
  void dispatch(Request& request, Reply reply) const;
  // Answers for an unknown path and for a method not allowed (its Allow
  // header is set by the router). Both default to plain texts.
  std::function<Response(const Request&)> not_found;
  std::function<Response(const Request&)> not_allowed;

 private:
  struct Route;
  std::vector<std::shared_ptr<Route>> m_routes;
};

class HttpServer {
 public:
  HttpServer(HttpSettings settings, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds `ip`:`port` (0: any free port) and starts the I/O threads. False
  // with `error` when it cannot ("IP:PORT: the address is already in use").
  bool start(const std::string& ip, int port, std::string& error);
  int port() const;
  // Closes the listener and every connection, joins the I/O threads.
  void stop();

  // Connections closed by reason ("max_connections", "max_connections_per_ip",
  // "header_timeout", "body_timeout", "idle_timeout" is not a refusal and not
  // counted, "header_too_large", "body_too_large", "content_encoding",
  // "bad_request").
  std::vector<std::pair<std::string, uint64_t>> refused() const;
  size_t connections() const;

  struct State;

 private:
  std::shared_ptr<State> m_state;
};

// Percent-decoding of a path or a query part ('+' is a space only in a query).
std::string url_decode(std::string_view text, bool query);

}  // namespace kestrix::http
