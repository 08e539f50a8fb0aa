// `kestrix hooks`: a webhook receiver for trying the service out (see
// hooks.h).
#include "tools/hooks.h"

#include <openssl/crypto.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "base/internal/strings.h"
#include "http/http_server.h"
#include "service/config.h"
#include "service/webhooks.h"
#include "tools/stop_signals.h"

namespace kestrix::tool {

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
  // Before the server starts its threads.
  StopSignals stop_signals;

  std::mutex lock;
  std::set<int64_t> seen;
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
    if (count > 0 && seen.size() >= static_cast<size_t>(count)) stop_signals.stop();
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
  stop_signals.wait();
  server.stop();
  return 0;
}

}  // namespace kestrix::tool
