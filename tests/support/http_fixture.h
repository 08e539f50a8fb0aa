// TestHttpServer: a small HTTP server for tests (a fake webhook receiver, a
// page's fixture) on 127.0.0.1 and a free port, its handlers plain functions
// answered on the server's I/O threads.
//
// Ownership and threads: the test owns it and calls add/start/stop from its
// own thread; the handlers run on the server's threads until stop().
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/http_server.h"

namespace kt {

class TestHttpServer {
 public:
  using Handler = std::function<void(const kestrix::http::Request&, kestrix::http::Response&)>;

  void add(const std::string& method, const std::string& path, Handler handler) {
    m_router.add(method, path,
                 [this, handler](kestrix::http::Request& req, kestrix::http::Reply reply) {
                   kestrix::http::Response res;
                   for (const auto& [name, value] : m_headers) res.set_header(name, value);
                   handler(req, res);
                   reply(std::move(res));
                 });
  }
  // Sent with every answer of a route (call before start).
  void add_header(std::string name, std::string value) {
    m_headers.emplace_back(std::move(name), std::move(value));
  }
  // The port, 0 when it could not start.
  int start() {
    m_server = std::make_unique<kestrix::http::HttpServer>(
        kestrix::http::HttpSettings{},
        [this](kestrix::http::Request& req, kestrix::http::Reply reply) {
          m_router.dispatch(req, std::move(reply));
        });
    std::string error;
    return m_server->start("127.0.0.1", 0, error) ? m_server->port() : 0;
  }
  void stop() {
    if (m_server) m_server->stop();
  }
  ~TestHttpServer() { stop(); }

 private:
  kestrix::http::Router m_router;
  std::vector<std::pair<std::string, std::string>> m_headers;
  std::unique_ptr<kestrix::http::HttpServer> m_server;
};

}  // namespace kt
