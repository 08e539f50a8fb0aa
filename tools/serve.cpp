#include "tools/serve.h"

#include <signal.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "tools/hooks.h"

#ifdef KESTRIX_WITH_SERVICE
#include <systemd/sd-daemon.h>

#include "base/internal/strings.h"
#include "base/log.h"
#include "service/service.h"
#include "tools/stop_signals.h"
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
    "draining: new requests get 503, waiting up to %d ms for answers in flight";
constexpr const char* kStopped = "stopped";
constexpr const char* kDrainCut = "stopped with requests still in flight after %d ms";

// Keeps lines whole: log_line is handed out as a callback to the log sink and to the Service,
// besides being called here.
std::mutex g_log_lock;

// One line to standard error, stamped with the UTC time.
void log_line(const std::string& text) {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The remainder of the milliseconds since the epoch: 5123 % 1000 gives 123, printed as .123.
  int millis = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm utc{};
  // Fills our own struct, so the stamp can be built before the lock is taken.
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
  // Before the service starts a thread: SIGTERM and SIGINT stay blocked in
  // all of them, for the wait below.
  StopSignals stop_signals;
  signal(SIGPIPE, SIG_IGN);

  int drain_ms = config.drain_ms;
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
  stop_signals.wait();
  sd_notify(0, "STOPPING=1\nSTATUS=draining");
  log_line(format(kDraining, drain_ms));
  bool clean = service.shutdown();
  log_line(clean ? kStopped : format(kDrainCut, drain_ms));
  return 0;
}

#endif

}  // namespace kestrix::tool
