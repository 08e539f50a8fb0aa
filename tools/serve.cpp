#include "tools/serve.h"

#include <signal.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

#ifdef KESTRIX_WITH_SERVICE
#include <openssl/crypto.h>
#include <systemd/sd-daemon.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/internal/strings.h"
#include "base/log.h"
#include "http/http_server.h"
#include "service/service.h"
#endif

namespace kestrix::tool {

#ifndef KESTRIX_WITH_SERVICE
constexpr const char* kNoService =
    "kestrix: this build has no service (KESTRIX_BUILD_SERVICE off)\n";
int run_serve(const std::string&) {
  std::fputs(kNoService, stderr);
  return 1;
}
int run_hooks(const std::string&, const std::string&, int, FILE*) {
  std::fputs(kNoService, stderr);
  return 1;
}
#else
namespace {

constexpr const char* kListening = "listening on %s:%d, store %s, node %s";
constexpr const char* kDraining =
    "draining: new requests get 503, waiting up to %d s for answers in flight";
constexpr const char* kStopped = "stopped";
constexpr const char* kDrainCut = "stopped with requests still in flight after %d s";

std::mutex g_log_lock;

// One line to standard error, stamped with the UTC time.
void log_line(const std::string& text) {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  int millis = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  std::lock_guard<std::mutex> guard(g_log_lock);
  std::fprintf(stderr, "%s.%03dZ kestrix serve: %s\n", stamp, millis, text.c_str());
  std::fflush(stderr);
}

using kestrix::detail::format;

// The store's address without a password it may carry (user:password@host).
std::string without_password(std::string url) {
  size_t scheme = url.find("://"), at = url.find('@');
  if (scheme == std::string::npos || at == std::string::npos) return url;
  size_t colon = url.find(':', scheme + 3);
  if (colon != std::string::npos && colon < at) url.erase(colon, at - colon);
  return url;
}

}  // namespace

int run_serve(const std::string& config_path) {
  service::ServiceConfig config;
  std::string error;
  if (!service::load_config(config_path, config, error)) {
    std::fprintf(stderr, "kestrix: %s\n", error.c_str());
    return 1;
  }
  // The library's warnings and errors join the service's log; its line per
  // packet (debug) and its info lines stay out.
  SetLogSink([](LogLevel level, const std::string& line) {
    if (level == LogLevel::warning || level == LogLevel::error) log_line(line);
  });
  // SIGTERM and SIGINT are taken by sigwait below, in no thread's handler.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  int drain_seconds = config.drain_seconds;
  std::string listen_ip = config.listen_ip, store = without_password(config.store),
              node = config.node;
  for (const std::string& warning : service::config_warnings(config)) log_line(warning);
  service::Service service(std::move(config), log_line);
  if (!service.start(error)) {
    std::fprintf(stderr, "kestrix: serve: %s\n", error.c_str());
    return 1;
  }
  std::string listening =
      format(kListening, listen_ip.c_str(), service.port(), store.c_str(), node.c_str());
  log_line(listening);
  // Under systemd (Type=notify): ready once it listens, stopping at the
  // signal; without NOTIFY_SOCKET these do nothing.
  sd_notifyf(0, "READY=1\nSTATUS=%s", listening.c_str());
  int received = 0;
  sigwait(&signals, &received);
  sd_notify(0, "STOPPING=1\nSTATUS=draining");
  log_line(format(kDraining, drain_seconds));
  bool clean = service.shutdown();
  log_line(clean ? kStopped : format(kDrainCut, drain_seconds));
  return 0;
}

int run_hooks(const std::string& listen, const std::string& secret_file, int count, FILE* out) {
  std::string ip, secret;
  int port = 0;
  if (!service::parse_listen(listen, ip, port)) {
    std::fprintf(stderr, "kestrix: --listen: expected IP:PORT, got %s\n", listen.c_str());
    return 2;
  }
  if (!kestrix::detail::read_first_line(secret_file, secret) || secret.empty()) {
    std::fprintf(stderr, "kestrix: --secret-file: cannot read %s\n", secret_file.c_str());
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::mutex lock;
  std::set<int64_t> seen;
  std::atomic<bool> done{false};
  std::mutex done_lock;
  std::condition_variable done_wake;
  const auto receive = [&](const http::Request& req, http::Response& res) {
    const std::string given = req.get_header_value("X-Kestrix-Signature");
    const std::string expected = service::event_signature(secret, req.body);
    const bool signed_ok = given.size() == expected.size() &&
                           CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
    nlohmann::json event = nlohmann::json::parse(req.body, nullptr, false);
    res.status = signed_ok && !event.is_discarded() ? 204 : 400;
    if (event.is_discarded()) return;
    std::lock_guard<std::mutex> guard(lock);
    int64_t id = event.value("id", int64_t{0});
    // A repeat (delivered at least once) is printed once; a forged event
    // never stands in for the real one that may follow.
    if (signed_ok && !seen.insert(id).second) return;
    const nlohmann::json& data = event["data"];
    std::string what;
    if (data.is_object() && event.value("type", "") == "outcome")
      what = data.value("state", "") + ", " +
             std::to_string(data.value("parts", nlohmann::json::array()).size()) + " part(s)";
    else if (data.is_object() && event.value("type", "") == "report")
      what = "part " + std::to_string(data.value("pk_number", 0)) + " to " +
             data.value("destination", "") + " " + data.value("stat", "");
    else
      what = data.dump();
    std::fprintf(out, "event %lld %s message %lld: %s (%s)\n", static_cast<long long>(id),
                 event.value("type", "").c_str(),
                 static_cast<long long>(event.value("message_id", int64_t{0})), what.c_str(),
                 signed_ok ? "signature ok" : "BAD SIGNATURE");
    std::fflush(out);
    if (count > 0 && seen.size() >= static_cast<size_t>(count)) {
      std::lock_guard<std::mutex> hold(done_lock);
      done = true;
      done_wake.notify_all();
    }
  };
  // Every POST, whatever its path; the handler is quick and runs on the I/O thread.
  http::Router router;
  router.add("POST", ".*", [&](http::Request& req, http::Reply reply) {
    http::Response res;
    receive(req, res);
    reply(std::move(res));
  });
  http::HttpServer server(http::HttpSettings{}, [&](http::Request& req, http::Reply reply) {
    router.dispatch(req, std::move(reply));
  });
  std::string error;
  if (!server.start(ip, port, error)) {
    std::fprintf(stderr, "kestrix: hooks: %s\n", error.c_str());
    return 1;
  }
  std::fprintf(out, "hooks listening on %s:%d\n", ip.c_str(), server.port());
  std::fflush(out);
  // Ends on a signal, or once `count` events have come.
  std::thread waiter([&] {
    int received = 0;
    sigwait(&signals, &received);
    std::lock_guard<std::mutex> hold(done_lock);
    done = true;
    done_wake.notify_all();
  });
  {
    std::unique_lock<std::mutex> hold(done_lock);
    done_wake.wait(hold, [&] { return done.load(); });
  }
  server.stop();
  if (waiter.joinable()) {
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
  }
  return 0;
}

#endif

}  // namespace kestrix::tool
