#include "http/http_client.h"

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <optional>

namespace kestrix::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// An answer's body may be this large (pages, lists); more is an error.
constexpr uint64_t kMaxAnswerBody = 256ull * 1024 * 1024;

}  // namespace

std::string ClientResult::get_header_value(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

struct HttpClient::Impl {
  asio::io_context ioc;
  std::optional<asio::ssl::context> tls;
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  beast::flat_buffer buffer;

  beast::tcp_stream& lowest() { return secure ? beast::get_lowest_layer(*secure) : *plain; }
  // Runs the loop until the operation started last has completed.
  void wait() {
    ioc.restart();
    ioc.run();
  }
  void close() {
    if (plain || secure) {
      beast::error_code ignored;
      lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
      lowest().close();
    }
    plain.reset();
    secure.reset();
    buffer.clear();
  }
};

HttpClient::HttpClient(const std::string& origin) : m_impl(std::make_unique<Impl>()) {
  std::string rest;
  if (origin.rfind("http://", 0) == 0) {
    rest = origin.substr(7);
  } else if (origin.rfind("https://", 0) == 0) {
    rest = origin.substr(8);
    m_tls = true;
  } else {
    m_origin_error = "not an http or https origin: " + origin;
    return;
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  m_port = m_tls ? 443 : 80;
  size_t colon = rest.rfind(':');
  if (colon != std::string::npos && rest.find(']', colon) == std::string::npos) {
    try {
      m_port = std::stoi(rest.substr(colon + 1));
    } catch (const std::exception&) {
      m_origin_error = "not a port in " + origin;
    }
    rest.resize(colon);
  }
  if (rest.size() > 2 && rest.front() == '[' && rest.back() == ']')
    rest = rest.substr(1, rest.size() - 2);
  m_host = rest;
  if (m_host.empty()) m_origin_error = "no host in " + origin;
}

HttpClient::HttpClient(const std::string& host, int port, bool tls)
    : m_host(host), m_port(port), m_tls(tls), m_impl(std::make_unique<Impl>()) {}

HttpClient::~HttpClient() {
  disconnect();
}

void HttpClient::disconnect() {
  m_impl->close();
}

ClientResult HttpClient::request(const std::string& method, const std::string& target,
                                 const Headers& headers, const std::string& body,
                                 const std::string& content_type) {
  ClientResult result;
  if (!m_origin_error.empty()) {
    result.error = m_origin_error;
    return result;
  }
  Impl& impl = *m_impl;
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(bhttp::field::host, m_host + ":" + std::to_string(m_port));
  for (const auto& [name, value] : m_default_headers) req.set(name, value);
  for (const auto& [name, value] : headers) req.set(name, value);
  if (!content_type.empty()) req.set(bhttp::field::content_type, content_type);
  req.body() = body;
  req.keep_alive(true);
  req.prepare_payload();

  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool reused = static_cast<bool>(impl.plain || impl.secure);
    beast::error_code ec;
    const char* step = "connect";
    if (!reused) {
      tcp::resolver resolver(impl.ioc);
      auto endpoints = resolver.resolve(m_host, std::to_string(m_port), ec);
      if (ec) {
        result.error = "resolve " + m_host + ": " + ec.message();
        return result;
      }
      if (m_tls) {
        if (!impl.tls) {
          impl.tls.emplace(asio::ssl::context::tls_client);
          impl.tls->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                                asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
          if (m_ca_file.empty())
            impl.tls->set_default_verify_paths(ec);
          else
            impl.tls->load_verify_file(m_ca_file, ec);
          if (ec) {
            result.error = "TLS authorities: " + ec.message();
            impl.tls.reset();
            return result;
          }
          impl.tls->set_verify_mode(asio::ssl::verify_peer);
        }
        impl.secure.emplace(impl.ioc, *impl.tls);
        SSL_set_tlsext_host_name(impl.secure->native_handle(), m_host.c_str());
        impl.secure->set_verify_callback(asio::ssl::host_name_verification(m_host));
      } else {
        impl.plain.emplace(impl.ioc);
      }
      impl.lowest().expires_after(m_timeout);
      impl.lowest().async_connect(endpoints,
                                  [&](beast::error_code e, const tcp::endpoint&) { ec = e; });
      impl.wait();
      if (!ec) impl.lowest().socket().set_option(tcp::no_delay(true), ec);
      if (!ec && impl.secure) {
        step = "TLS handshake";
        impl.lowest().expires_after(m_timeout);
        impl.secure->async_handshake(asio::ssl::stream_base::client,
                                     [&](beast::error_code e) { ec = e; });
        impl.wait();
      }
      if (ec) {
        result.error = std::string(step) + ": " +
                       (ec == beast::error::timeout ? std::string("timeout") : ec.message());
        impl.close();
        return result;
      }
    }
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(kMaxAnswerBody);
    bool any_answer = false;
    impl.lowest().expires_after(m_timeout);
    auto on_write = [&](beast::error_code e, std::size_t) { ec = e; };
    auto on_read = [&](beast::error_code e, std::size_t n) {
      ec = e;
      any_answer = n > 0 || parser.got_some();
    };
    step = "write";
    if (impl.secure)
      bhttp::async_write(*impl.secure, req, on_write);
    else
      bhttp::async_write(*impl.plain, req, on_write);
    impl.wait();
    if (!ec) {
      step = "read";
      if (impl.secure)
        bhttp::async_read(*impl.secure, impl.buffer, parser, on_read);
      else
        bhttp::async_read(*impl.plain, impl.buffer, parser, on_read);
      impl.wait();
    }
    if (ec) {
      impl.close();
      // A kept-alive connection the peer closed meanwhile: once more on a new one.
      if (reused && !any_answer && ec != beast::error::timeout) continue;
      result.error = std::string(step) + ": " +
                     (ec == beast::error::timeout ? std::string("timeout") : ec.message());
      return result;
    }
    auto res = parser.release();
    result.ok = true;
    result.status = static_cast<int>(res.result_int());
    for (const auto& field : res)
      result.headers.emplace(std::string(field.name_string()), std::string(field.value()));
    result.body = std::move(res.body());
    if (!res.keep_alive()) impl.close();
    return result;
  }
  return result;
}

}  // namespace kestrix::http
