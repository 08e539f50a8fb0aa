// HttpServer over real loopback sockets: framing, bounds and deadlines, the
// exclusive port. Clients here speak raw bytes, so a test sees the wire.
#include "http/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"

namespace {

using kestrix::http::HttpServer;
using kestrix::http::HttpSettings;
using kestrix::http::Reply;
using kestrix::http::Request;
using kestrix::http::Response;
using kestrix::http::Router;
using kt::connect_to;

void send_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Everything the peer sends until it closes, or until `limit` passes.
std::string read_to_end(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[65536];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// True when the peer closed the connection within `limit`.
bool closed_by_peer(int fd, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
  }
  return false;
}

std::vector<int> statuses(const std::string& wire) {
  std::vector<int> out;
  static const std::regex status_line("HTTP/1\\.1 (\\d{3}) ");
  for (auto it = std::sregex_iterator(wire.begin(), wire.end(), status_line);
       it != std::sregex_iterator(); ++it)
    out.push_back(std::stoi((*it)[1]));
  return out;
}

// A server with /a and /b (GET) and /echo (POST, answered from another
// thread, as a handler that waits for a store would).
class HttpServerTest : public ::testing::Test {
 protected:
  void start(HttpSettings settings = {}) {
    m_router.add("GET", "/a", [](Request&, Reply reply) {
      Response r;
      r.set_content("a", "text/plain");
      reply(std::move(r));
    });
    m_router.add("GET", "/b", [](Request&, Reply reply) {
      Response r;
      r.set_content("b", "text/plain");
      reply(std::move(r));
    });
    m_router.add("POST", "/echo", [this](Request& req, Reply reply) {
      std::lock_guard<std::mutex> hold(m_lock);
      m_later.emplace_back([body = req.body, reply = std::move(reply)] {
        Response r;
        r.set_content("echo:" + body, "text/plain");
        reply(std::move(r));
      });
    });
    m_server = std::make_unique<HttpServer>(
        settings, [this](Request& req, Reply reply) { m_router.dispatch(req, std::move(reply)); });
    std::string error;
    ASSERT_TRUE(m_server->start("127.0.0.1", 0, error)) << error;
  }
  void TearDown() override {
    if (m_server) m_server->stop();
    std::lock_guard<std::mutex> hold(m_lock);
    for (auto& t : m_later) t.join();
  }
  uint64_t refused(const std::string& reason) const {
    for (const auto& [name, count] : m_server->refused())
      if (name == reason) return count;
    return 0;
  }

  Router m_router;
  std::unique_ptr<HttpServer> m_server;
  std::mutex m_lock;
  std::vector<std::thread> m_later;  // under m_lock
};

TEST_F(HttpServerTest, FramesAreReadExactlyAndAnsweredInOrder) {
  HttpSettings settings;
  settings.max_body_bytes = 1000;
  start(settings);
  const std::string big_header = "X-Filler: " + std::string(17 * 1024, 'x') + "\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    bool half_close;  // the client shuts its sending side after the bytes
    std::vector<int> want;
    const char* want_text;  // in the answers
  } cases[] = {
      {"three pipelined requests",
       "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n"
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi",
       false,
       {200, 200, 200},
       "echo:hi"},
      {"a post and a half-close",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
       true,
       {200},
       "echo:abc"},
      {"a chunked body",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       true,
       {200},
       "echo:ok"},
      {"two differing lengths",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
       true,
       {400},
       ""},
      {"a length and chunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nok\r\n0\r\n\r\n",
       true,
       {400},
       ""},
      {"an encoding other than chunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       true,
       {400},
       ""},
      {"a known path, another method",
       "PUT /a HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
       true,
       {405},
       "Allow: GET"},
      {"an unknown path", "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n", true, {404}, ""},
      {"a compressed body",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\nxxxx",
       false,
       {415},
       "Content-Encoding"},
      {"a length over the limit, refused before its body",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n",
       false,
       {413},
       "1000"},
      {"a chunked body over the limit",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" +
           std::string(1001, 'x') + "\r\n0\r\n\r\n",
       false,
       {413},
       ""},
      {"a header over 16 KB",
       "GET /a HTTP/1.1\r\nHost: x\r\n" + big_header + "\r\n",
       false,
       {431},
       ""},
      {"not HTTP", "HELLO\r\n\r\n", false, {400}, ""},
  };
  for (const Case& c : cases) {
    int fd = connect_to(m_server->port());
    ASSERT_GE(fd, 0);
    send_all(fd, c.bytes);
    if (c.half_close) shutdown(fd, SHUT_WR);
    std::string wire = read_to_end(fd);
    close(fd);
    EXPECT_EQ(statuses(wire), c.want) << c.name << ":\n" << wire;
    EXPECT_NE(wire.find(c.want_text), std::string::npos) << c.name << ":\n" << wire;
  }
  EXPECT_EQ(refused("content_encoding"), 1u);
  EXPECT_EQ(refused("body_too_large"), 2u);
  EXPECT_EQ(refused("header_too_large"), 1u);
}

TEST_F(HttpServerTest, SlowAndIdleClientsAreClosedWhileOthersAreAnswered) {
  HttpSettings settings;
  settings.threads = 2;
  settings.header_timeout_ms = 300;
  // Longer than the others: a thread held up past it (a loaded machine, a
  // sanitizer) would take a client that had sent its bytes for idle, and
  // close it uncounted.
  settings.idle_timeout_ms = 1500;
  settings.body_timeout_ms = 600;
  start(settings);
  // Held open at once: idle ones, half headers, a header dripped a byte at a
  // time, and a body far slower than the minimum rate.
  std::vector<int> idle, half, drip, slow_body;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(connect_to(m_server->port()));
    half.push_back(connect_to(m_server->port()));
    send_all(half.back(), "GET /a HTTP/1.1\r\nHost: x\r\n");
    drip.push_back(connect_to(m_server->port()));
    slow_body.push_back(connect_to(m_server->port()));
    send_all(slow_body.back(), "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nx");
  }
  std::atomic<bool> dripping{true};
  std::thread dripper([&] {
    const std::string header = "GET /a HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(1000, 'y');
    for (size_t i = 0; dripping && i < header.size(); ++i) {
      for (int fd : drip) send_all(fd, header.substr(i, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the client's pace
    }
  });
  // Probes meanwhile, each on a fresh connection, each answered.
  for (int i = 0; i < 20; ++i) {
    int fd = connect_to(m_server->port());
    send_all(fd, "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statuses(read_to_end(fd, std::chrono::seconds(2))), std::vector<int>{200})
        << "probe " << i;
    close(fd);
  }
  for (const auto* group : {&idle, &half, &drip, &slow_body})
    for (int fd : *group) EXPECT_TRUE(closed_by_peer(fd, std::chrono::seconds(10)));
  dripping = false;
  dripper.join();
  for (const auto* group : {&idle, &half, &drip, &slow_body})
    for (int fd : *group) close(fd);
  EXPECT_EQ(refused("header_timeout"), 80u);
  EXPECT_EQ(refused("body_timeout"), 40u);
  EXPECT_TRUE(kt::eventually([&] { return m_server->connections() == 0; }));
}

TEST_F(HttpServerTest, ConnectionsPastTheBoundsAreClosedAtOnce) {
  HttpSettings settings;
  settings.max_connections_per_ip = 3;
  start(settings);
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) held.push_back(connect_to(m_server->port()));
  ASSERT_TRUE(kt::eventually([&] { return m_server->connections() == 3; }));
  int extra = connect_to(m_server->port());
  EXPECT_TRUE(closed_by_peer(extra, std::chrono::seconds(5)));
  close(extra);
  EXPECT_EQ(refused("max_connections_per_ip"), 1u);
  // One held connection still works, and one closed makes room again.
  send_all(held[0], "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statuses(read_to_end(held[0])), std::vector<int>{200});
  for (int fd : held) close(fd);
  ASSERT_TRUE(kt::eventually([&] { return m_server->connections() == 0; }));
  int again = connect_to(m_server->port());
  send_all(again, "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statuses(read_to_end(again)), std::vector<int>{200});
  close(again);
}

TEST_F(HttpServerTest, ASecondServerOnTheSameAddressFailsToStart) {
  start();
  HttpServer second(HttpSettings{}, [](Request&, Reply reply) { reply(Response{}); });
  std::string error;
  EXPECT_FALSE(second.start("127.0.0.1", m_server->port(), error));
  EXPECT_EQ(error,
            "127.0.0.1:" + std::to_string(m_server->port()) + ": the address is already in use");
  // The first one still answers.
  int fd = connect_to(m_server->port());
  send_all(fd, "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statuses(read_to_end(fd)), std::vector<int>{200});
  close(fd);
}

}  // namespace
