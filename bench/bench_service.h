// The set-up the service benches share: the in-process gateway simulator's
// options (quiet, a report for every submit, one SP account) and that
// account in a service configuration (4 links, window 64) with the bench's
// API key, a quiet service started on a configuration, and the end of a
// bench's run. Plain functions; the bench's main thread calls them.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "http/http_client.h"
#include "service/service.h"
#include "simulator/gateway_sim.h"

namespace kestrix::bench {

inline kestrix::simulator::GatewayOptions gateway_options() {
  kestrix::simulator::GatewayOptions options;
  options.listen_port = 0;
  options.quiet = true;
  options.report = true;
  options.accounts = {{"901234", "bench-pw", "10658888"}};
  return options;
}

// Adds the account "cm" on the gateway at `gateway_port`, and `key` with
// access to it.
inline void add_account(kestrix::service::ServiceConfig& config, int gateway_port,
                        const std::string& key) {
  kestrix::service::AccountConfig account;
  account.name = "cm";
  account.gateway_port = gateway_port;
  account.sp_id = "901234";
  account.password = "bench-pw";
  account.src_id = "10658888";
  account.links = 4;
  account.window = 64;
  config.accounts.push_back(account);
  config.api_keys.push_back(
      kestrix::service::ApiKeyConfig{kestrix::service::sha256_hex(key), {"cm"}});
}

// A service on `config` with its log discarded, started and ready (its
// /readyz answered 200, or 5 s gone by); null, with the error on stderr,
// where it does not start.
inline std::unique_ptr<kestrix::service::Service> start_service(
    const kestrix::service::ServiceConfig& config) {
  auto service = std::make_unique<kestrix::service::Service>(config, [](const std::string&) {});
  std::string error;
  if (!service->start(error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return nullptr;
  }
  kestrix::http::HttpClient probe("127.0.0.1", service->port());
  for (int i = 0; i < 500 && !(probe.Get("/readyz") && probe.Get("/readyz")->status == 200); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return service;
}

// Prints the bench's result line `result`, then takes down what its main
// set up, in that order: the service, the simulator, the simulator's log
// sink and the scratch folder `dir`. The bench's exit code.
inline int finish(const std::string& result, std::unique_ptr<kestrix::service::Service>& service,
                  kestrix::simulator::GatewaySim& sim, FILE* sink, const std::string& dir) {
  std::printf("%s\n", result.c_str());
  service.reset();
  sim.stop();
  std::fclose(sink);
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace kestrix::bench
