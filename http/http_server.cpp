#include "http/http_server.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/internal/thread_name.h"

namespace kestrix::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kAddressInUse = "the address is already in use";
// A body's first bytes may take this long whatever its rate.
constexpr auto kBodyGrace = std::chrono::seconds(2);
// How long a connection refused mid-request reads on to let its answer arrive.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// What the server itself answers, in the same problem form as the service's.
std::string problem_json(int status, const std::string& detail) {
  const char* title = status == 408   ? "Request timeout"
                      : status == 413 ? "Body too large"
                      : status == 415 ? "Unsupported media type"
                      : status == 431 ? "Header too large"
                                      : "Bad request";
  std::string escaped;
  for (char c : detail) {
    if (c == '"' || c == '\\') escaped.push_back('\\');
    if (static_cast<unsigned char>(c) >= 0x20) escaped.push_back(c);
  }
  std::string field = status == 415   ? ",\"field\":\"Content-Encoding\""
                      : status == 413 ? ",\"field\":\"body\""
                                      : "";
  return "{\"type\":\"about:blank\",\"title\":\"" + std::string(title) +
         "\",\"status\":" + std::to_string(status) + ",\"detail\":\"" + escaped + "\"" + field +
         "}";
}

}  // namespace

bool HeaderLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::string Request::get_header_value(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::string Request::get_param_value(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

void Response::set_header(std::string name, std::string value) {
  for (auto& h : headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) {
      h.second = std::move(value);
      return;
    }
  headers.emplace_back(std::move(name), std::move(value));
}

void Response::set_content(std::string content, std::string content_type) {
  body = std::move(content);
  set_header("Content-Type", std::move(content_type));
}

std::string Response::get_header_value(const std::string& name) const {
  for (const auto& h : headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
  return {};
}

std::string url_decode(std::string_view text, bool query) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else if (c == '+' && query) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// ---- Router

struct Router::Route {
  std::string pattern;
  bool exact;
  std::regex regex;
  std::vector<std::pair<std::string, Handler>> methods;
};

void Router::add(std::string method, std::string pattern, Handler handler) {
  for (auto& r : m_routes)
    if (r->pattern == pattern) {
      r->methods.emplace_back(std::move(method), std::move(handler));
      return;
    }
  auto route = std::make_shared<Route>();
  route->exact = pattern.find_first_of("()[]*+?\\|^$.{}") == std::string::npos;
  if (!route->exact) route->regex = std::regex(pattern);
  route->pattern = std::move(pattern);
  route->methods.emplace_back(std::move(method), std::move(handler));
  m_routes.push_back(std::move(route));
}

void Router::dispatch(Request& request, Reply reply) const {
  for (const auto& r : m_routes) {
    request.matches.clear();
    if (r->exact) {
      if (request.path != r->pattern) continue;
      request.matches.push_back(request.path);
    } else {
      std::smatch m;
      if (!std::regex_match(request.path, m, r->regex)) continue;
      for (const auto& group : m) request.matches.push_back(group.str());
    }
    // HEAD is answered as GET would be (the body is not sent).
    const std::string method = request.method == "HEAD" ? "GET" : request.method;
    for (const auto& [name, handler] : r->methods)
      if (name == method) return handler(request, std::move(reply));
    std::string allow;
    for (const auto& [name, handler] : r->methods) allow += (allow.empty() ? "" : ", ") + name;
    Response res;
    if (not_allowed) {
      res = not_allowed(request);
    } else {
      res.status = 405;
      res.set_content("method not allowed\n", "text/plain");
    }
    res.set_header("Allow", allow);
    return reply(std::move(res));
  }
  Response res;
  if (not_found) {
    res = not_found(request);
  } else {
    res.status = 404;
    res.set_content("not found\n", "text/plain");
  }
  reply(std::move(res));
}

// ---- Server state

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  HttpSettings settings;
  Handler handler;
  // One context per I/O thread, each run by its thread alone: a
  // connection stays on the context it was given, so that the threads do
  // not contend for one queue. `ioc` (the first) also runs the acceptor.
  asio::io_context ioc{1};
  std::vector<std::unique_ptr<asio::io_context>> more;
  std::atomic<size_t> next{0};
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::optional<asio::ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> threads;
  std::atomic<bool> stopped{false};
  int port = 0;

  mutable std::mutex lock;
  size_t open = 0;                                           // under lock
  std::unordered_map<std::string, int> per_ip;               // under lock
  std::map<std::string, uint64_t> refused;                   // under lock
  std::set<std::shared_ptr<std::function<void()>>> closers;  // under lock

  void count(const char* reason) {
    {
      std::lock_guard<std::mutex> hold(lock);
      ++refused[reason];
    }
    if (settings.on_refused) settings.on_refused(reason);
  }
  bool admit(const std::string& ip) {
    const char* reason = nullptr;
    {
      std::lock_guard<std::mutex> hold(lock);
      int& from_ip = per_ip[ip];
      if (open >= static_cast<size_t>(settings.max_connections))
        reason = "max_connections";
      else if (from_ip >= settings.max_connections_per_ip)
        reason = "max_connections_per_ip";
      if (!reason) {
        ++open;
        ++from_ip;
        return true;
      }
      if (from_ip == 0) per_ip.erase(ip);
    }
    count(reason);
    return false;
  }
  void release(const std::string& ip) {
    std::lock_guard<std::mutex> hold(lock);
    --open;
    auto it = per_ip.find(ip);
    if (it != per_ip.end() && --it->second <= 0) per_ip.erase(it);
  }
  asio::io_context& pick() {
    const size_t i = next++ % (more.size() + 1);
    return i == 0 ? ioc : *more[i - 1];
  }
  void accept();
};

namespace {

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(std::shared_ptr<HttpServer::State> state, Stream stream, std::string ip)
      : m_state(std::move(state)), m_stream(std::move(stream)), m_ip(std::move(ip)) {}

  ~Session() {
    {
      std::lock_guard<std::mutex> hold(m_state->lock);
      m_state->closers.erase(m_closer);
    }
    m_state->release(m_ip);
  }

  void run() {
    // The server's stop closes the socket on the session's strand.
    std::weak_ptr<Session> weak = this->shared_from_this();
    m_closer = std::make_shared<std::function<void()>>([weak] {
      if (auto self = weak.lock())
        asio::post(self->m_stream.get_executor(), [self] { self->close_now(); });
    });
    {
      std::lock_guard<std::mutex> hold(m_state->lock);
      m_state->closers.insert(m_closer);
    }
    asio::dispatch(m_stream.get_executor(), [self = this->shared_from_this()] { self->begin(); });
  }

 private:
  const HttpSettings& settings() const { return m_state->settings; }
  auto& lowest() { return beast::get_lowest_layer(m_stream); }

  void begin() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      lowest().expires_after(std::chrono::milliseconds(settings().header_timeout_ms));
      m_stream.async_handshake(asio::ssl::stream_base::server,
                               [self = this->shared_from_this()](beast::error_code ec) {
                                 if (ec) {
                                   if (ec == beast::error::timeout)
                                     self->m_state->count("header_timeout");
                                   return self->close_now();
                                 }
                                 self->wait_request();
                               });
    } else {
      wait_request();
    }
  }

  // Between requests: the idle deadline runs until a first byte arrives.
  void wait_request() {
    if (m_state->stopped) return close_now();
    if (m_buffer.size() > 0) return read_header();
    lowest().expires_after(std::chrono::milliseconds(settings().idle_timeout_ms));
    m_stream.async_read_some(m_buffer.prepare(4096), [self = this->shared_from_this()](
                                                         beast::error_code ec, std::size_t n) {
      if (ec) return self->close_now();
      self->m_buffer.commit(n);
      self->read_header();
    });
  }

  void read_header() {
    m_parser.emplace();
    m_parser->header_limit(
        static_cast<std::uint32_t>(std::min<size_t>(settings().max_header_bytes, UINT32_MAX)));
    m_parser->body_limit(settings().max_body_bytes);
    lowest().expires_after(std::chrono::milliseconds(settings().header_timeout_ms));
    bhttp::async_read_header(m_stream, m_buffer, *m_parser,
                             [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                               self->on_header(ec);
                             });
  }

  void on_header(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) {
      m_state->count("header_too_large");
      return answer_and_close(431, "the request's header is larger than " +
                                       std::to_string(settings().max_header_bytes) + " bytes");
    }
    if (ec == beast::error::timeout) {
      m_state->count("header_timeout");
      return close_now();
    }
    // A Content-Length past the limit is refused with the header, before
    // any of the body is read.
    if (ec == bhttp::error::body_limit) {
      m_state->count("body_too_large");
      return answer_and_close(
          413, "the body is larger than " + std::to_string(settings().max_body_bytes) + " bytes");
    }
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
      return close_now();
    }
    if (ec) {
      m_state->count("bad_request");
      return answer_and_close(400, "the request is not valid HTTP/1.1: " + ec.message());
    }
    const auto& head = m_parser->get();
    auto encoding = head.find(bhttp::field::content_encoding);
    if (encoding != head.end() && !beast::iequals(encoding->value(), "identity")) {
      m_state->count("content_encoding");
      return answer_and_close(
          415, "Content-Encoding: a compressed body is not accepted; send it as it stands");
    }
    auto te = head.find(bhttp::field::transfer_encoding);
    if (te != head.end() && !m_parser->chunked()) {
      m_state->count("bad_request");
      return answer_and_close(400, "Transfer-Encoding: only chunked is accepted");
    }
    if (auto length = m_parser->content_length(); length && *length > settings().max_body_bytes) {
      m_state->count("body_too_large");
      return answer_and_close(
          413, "the body is larger than " + std::to_string(settings().max_body_bytes) + " bytes");
    }
    if (m_parser->is_done()) return handle();
    m_body_start = Clock::now();
    auto expect = head.find(bhttp::field::expect);
    if (expect != head.end() && beast::iequals(expect->value(), "100-continue")) {
      lowest().expires_after(std::chrono::milliseconds(settings().idle_timeout_ms));
      asio::async_write(m_stream, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                          if (ec) return self->close_now();
                          self->m_body_start = Clock::now();
                          self->read_body();
                        });
      return;
    }
    read_body();
  }

  // The next bytes are due by the body's deadline, and early enough to keep
  // the rate: after the grace, at least min_body_rate bytes a second.
  void read_body() {
    const size_t received = m_parser->get().body().size();
    auto by_rate =
        m_body_start + kBodyGrace +
        std::chrono::milliseconds(static_cast<int64_t>(
            received * 1000 / static_cast<size_t>(std::max(1, settings().min_body_rate))));
    auto by_total = m_body_start + std::chrono::milliseconds(settings().body_timeout_ms);
    lowest().expires_at(std::min(by_rate, by_total));
    bhttp::async_read_some(m_stream, m_buffer, *m_parser,
                           [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                             self->on_body(ec);
                           });
  }

  void on_body(beast::error_code ec) {
    if (ec == beast::error::timeout) {
      m_state->count("body_timeout");
      return answer_and_close(408, "the body did not arrive in time");
    }
    if (ec == bhttp::error::body_limit) {
      m_state->count("body_too_large");
      return answer_and_close(
          413, "the body is larger than " + std::to_string(settings().max_body_bytes) + " bytes");
    }
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset)
      return close_now();
    if (ec) {
      m_state->count("bad_request");
      return answer_and_close(400, "the request is not valid HTTP/1.1: " + ec.message());
    }
    if (m_parser->is_done()) return handle();
    read_body();
  }

  void handle() {
    auto message = m_parser->release();
    m_parser.reset();
    m_keep_alive = message.keep_alive();
    m_head = message.method() == bhttp::verb::head;
    m_version = message.version();
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    const size_t q = request.target.find('?');
    request.path = url_decode(std::string_view(request.target).substr(0, q), false);
    if (q != std::string::npos) {
      std::string_view query = std::string_view(request.target).substr(q + 1);
      while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        size_t eq = pair.find('=');
        if (!pair.empty())
          request.params.emplace(
              url_decode(pair.substr(0, eq), true),
              eq == std::string_view::npos ? "" : url_decode(pair.substr(eq + 1), true));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
      }
    }
    for (const auto& field : message)
      request.headers.emplace(std::string(field.name_string()), std::string(field.value()));
    request.body = std::move(message.body());
    request.remote_ip = m_ip;
    // No deadline while the handler works; the client may have half-closed.
    lowest().expires_never();
    std::weak_ptr<HttpServer::State> weak_state = m_state;
    Reply reply = [self = this->shared_from_this()](Response response) {
      if (self->m_state->stopped) return;
      asio::post(self->m_stream.get_executor(), [self, response = std::move(response)]() mutable {
        self->write(std::move(response));
      });
    };
    try {
      m_state->handler(request, std::move(reply));
    } catch (const std::exception&) {
      // A handler that threw has not answered: the answer below is the only one.
      Response r;
      r.status = 500;
      r.set_content("the request could not be completed\n", "text/plain");
      write(std::move(r));
    }
  }

  void write(Response response) {
    if (m_state->stopped) return close_now();
    m_response.emplace();
    auto& res = *m_response;
    res.version(m_version);
    res.result(static_cast<unsigned>(response.status));
    for (auto& [name, value] : response.headers) res.set(name, value);
    res.body() = std::move(response.body);
    res.keep_alive(m_keep_alive && !response.close);
    res.prepare_payload();
    if (m_head) res.body().clear();
    lowest().expires_after(std::chrono::milliseconds(settings().idle_timeout_ms));
    if (m_head) {
      m_serializer.emplace(res);
      bhttp::async_write_header(m_stream, *m_serializer,
                                [self = this->shared_from_this()](
                                    beast::error_code ec, std::size_t) { self->on_written(ec); });
      return;
    }
    bhttp::async_write(m_stream, res,
                       [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                         self->on_written(ec);
                       });
  }

  void on_written(beast::error_code ec) {
    m_serializer.reset();
    const bool keep = m_response && m_response->keep_alive();
    m_response.reset();
    if (!ec && m_linger) return linger();
    if (ec || !keep) return close_now();
    wait_request();
  }

  // After an answer to a request whose body was not read: the client may
  // still be sending it. Closing at once would reset the connection and
  // could drop the answer before the client reads it, so the send side is
  // shut and what still comes is read and thrown away, for a short while.
  void linger() {
    if (!m_linger_until) {
      beast::error_code ignored;
      lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
      m_linger_until = Clock::now() + kLinger;
    }
    lowest().expires_at(*m_linger_until);
    m_buffer.clear();
    m_stream.async_read_some(m_buffer.prepare(64 * 1024),
                             [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                               if (ec) return self->close_now();
                               self->linger();
                             });
  }

  // An answer to a request that cannot go on (its body is not read): the
  // connection closes after it.
  void answer_and_close(int status, std::string detail) {
    m_parser.reset();
    m_keep_alive = false;
    m_head = false;
    m_version = 11;
    Response r;
    r.status = status;
    r.set_content(problem_json(status, detail), "application/problem+json");
    r.close = true;
    m_linger = true;
    write(std::move(r));
  }

  void close_now() {
    if (m_closed) return;
    m_closed = true;
    beast::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close();
  }

  std::shared_ptr<HttpServer::State> m_state;
  Stream m_stream;
  std::string m_ip;
  beast::flat_buffer m_buffer;
  std::optional<bhttp::request_parser<bhttp::string_body>> m_parser;
  std::optional<bhttp::response<bhttp::string_body>> m_response;
  std::optional<bhttp::response_serializer<bhttp::string_body>> m_serializer;
  std::shared_ptr<std::function<void()>> m_closer;
  Clock::time_point m_body_start;
  unsigned m_version = 11;
  bool m_keep_alive = true;
  bool m_head = false;
  bool m_closed = false;
  bool m_linger = false;
  std::optional<Clock::time_point> m_linger_until;
};

}  // namespace

void HttpServer::State::accept() {
  acceptor.async_accept(pick(), [self = shared_from_this()](beast::error_code ec,
                                                            tcp::socket socket) {
    if (self->stopped) return;
    if (!ec) {
      beast::error_code ignored;
      auto remote = socket.remote_endpoint(ignored);
      std::string ip = ignored ? std::string() : remote.address().to_string();
      if (!self->admit(ip)) {
        socket.close(ignored);
      } else {
        socket.set_option(tcp::no_delay(true), ignored);
        if (self->tls)
          std::make_shared<Session<TlsStream>>(
              self, TlsStream(beast::tcp_stream(std::move(socket)), *self->tls), ip)
              ->run();
        else
          std::make_shared<Session<PlainStream>>(self, PlainStream(std::move(socket)), ip)->run();
      }
    } else if (ec == asio::error::no_descriptors) {
      // Out of descriptors: wait for some to be freed rather than spin.
      auto timer = std::make_shared<asio::steady_timer>(self->ioc, std::chrono::milliseconds(50));
      timer->async_wait([self, timer](beast::error_code) { self->accept(); });
      return;
    }
    self->accept();
  });
}

HttpServer::HttpServer(HttpSettings settings, Handler handler)
    : m_state(std::make_shared<State>()) {
  m_state->settings = std::move(settings);
  m_state->handler = std::move(handler);
}

HttpServer::~HttpServer() {
  stop();
}

bool HttpServer::start(const std::string& ip, int port, std::string& error) {
  State& s = *m_state;
  const std::string where = ip + ":" + std::to_string(port);
  if (!s.settings.tls_cert_file.empty() || !s.settings.tls_key_file.empty()) {
    if (s.settings.tls_cert_file.empty() || s.settings.tls_key_file.empty()) {
      error = "TLS needs both a certificate file and a key file";
      return false;
    }
    s.tls.emplace(asio::ssl::context::tls_server);
    beast::error_code ec;
    s.tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
    s.tls->use_certificate_chain_file(s.settings.tls_cert_file, ec);
    if (ec) {
      error = s.settings.tls_cert_file + ": " + ec.message();
      return false;
    }
    s.tls->use_private_key_file(s.settings.tls_key_file, asio::ssl::context::pem, ec);
    if (ec) {
      error = s.settings.tls_key_file + ": " + ec.message();
      return false;
    }
  }
  beast::error_code ec;
  auto address = asio::ip::make_address(ip, ec);
  if (ec) {
    error = where + ": not an IP address";
    return false;
  }
  tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  s.acceptor.open(endpoint.protocol(), ec);
  // SO_REUSEADDR lets a restart bind past connections in TIME_WAIT; it never
  // lets two listeners share the address on Linux. SO_REUSEPORT would.
  if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = where + ": " + (ec == asio::error::address_in_use ? kAddressInUse : ec.message());
    beast::error_code ignored;
    s.acceptor.close(ignored);
    return false;
  }
  s.port = s.acceptor.local_endpoint().port();
  int threads = s.settings.threads;
  if (threads <= 0)
    threads = static_cast<int>(std::min(8u, std::max(1u, std::thread::hardware_concurrency())));
  for (int i = 1; i < threads; ++i) s.more.push_back(std::make_unique<asio::io_context>(1));
  s.guards.push_back(asio::make_work_guard(s.ioc));
  for (auto& context : s.more) s.guards.push_back(asio::make_work_guard(*context));
  s.accept();
  for (int i = 0; i < threads; ++i)
    s.threads.emplace_back([context = i == 0 ? &s.ioc : s.more[i - 1].get()] {
      name_this_thread("kx-http");
      context->run();
    });
  return true;
}

int HttpServer::port() const {
  return m_state->port;
}

void HttpServer::stop() {
  State& s = *m_state;
  if (s.threads.empty()) return;
  s.stopped = true;
  asio::post(s.ioc, [state = m_state.get()] {
    beast::error_code ignored;
    state->acceptor.close(ignored);
  });
  std::vector<std::shared_ptr<std::function<void()>>> closers;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    closers.assign(s.closers.begin(), s.closers.end());
  }
  for (auto& close : closers) (*close)();
  s.guards.clear();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
}

std::vector<std::pair<std::string, uint64_t>> HttpServer::refused() const {
  std::lock_guard<std::mutex> hold(m_state->lock);
  return {m_state->refused.begin(), m_state->refused.end()};
}

size_t HttpServer::connections() const {
  std::lock_guard<std::mutex> hold(m_state->lock);
  return m_state->open;
}

}  // namespace kestrix::http
