// The set-up the service benches share: the in-process gateway simulator's
// options (quiet, a report for every submit, one SP account) and that
// account in a service configuration (4 links, window 64) with the bench's
// API key, a quiet service started on a configuration, and the end of a
// bench's run. Plain functions; the bench's main thread calls them.
//
// A gateway numbers its Msg_Ids in a 16-bit sequence per second, so one
// simulator gives at most 65 536 a second (about half that many submits
// with their reports, each report's DELIVER taking one too). Benches that
// measure more start one simulator per link (start_simulators), each with
// a gateway code of its own, and an account on each (add_accounts).
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "http/http_client.h"
#include "service/service.h"
#include "simulator/gateway_sim.h"

namespace kestrix::bench {

inline kestrix::simulator::GatewayOptions gateway_options(int gateway_code = 0) {
  kestrix::simulator::GatewayOptions options;
  options.gateway_code = std::to_string(gateway_code);
  options.listen_port = 0;
  options.quiet = true;
  options.report = true;
  options.accounts = {{"901234", "bench-pw", "10658888"}};
  return options;
}

// An account of the bench's SP on the gateway at `gateway_port`, window 64.
inline kestrix::service::AccountConfig bench_account(const std::string& name, int gateway_port,
                                                     int links) {
  kestrix::service::AccountConfig account;
  account.name = name;
  account.gateway_port = gateway_port;
  account.sp_id = "901234";
  account.password = "bench-pw";
  account.src_id = "10658888";
  account.links = links;
  account.window = 64;
  return account;
}

// Adds the account "cm" (4 links) on the gateway at `gateway_port`, and
// `key` with access to it.
inline void add_account(kestrix::service::ServiceConfig& config, int gateway_port,
                        const std::string& key) {
  config.accounts.push_back(bench_account("cm", gateway_port, 4));
  config.api_keys.push_back(
      kestrix::service::ApiKeyConfig{kestrix::service::sha256_hex(key), {"cm"}});
}

// `count` simulators (gateway_options, gateway codes 1, 2, ...), started;
// empty, with the error on stderr, where one does not start. `Sim` is
// GatewaySim or a class made from it with the same constructor.
template <typename Sim = kestrix::simulator::GatewaySim>
std::vector<std::unique_ptr<Sim>> start_simulators(int count, FILE* sink) {
  std::vector<std::unique_ptr<Sim>> sims;
  for (int i = 0; i < count; ++i) {
    sims.push_back(std::make_unique<Sim>(gateway_options(i + 1), sink));
    if (int r = sims.back()->start(); r != 0) {
      std::fprintf(stderr, "simulator %d did not start: %d\n", i + 1, r);
      return {};
    }
  }
  return sims;
}

// The name of the account add_accounts gives the simulator `i`.
inline std::string account_name(size_t i) {
  return "cm" + std::to_string(i);
}

// One account of one link (window 64) on each of the gateways at `ports`
// (the one at ports[i] named account_name(i)), or only on every `step`-th
// from `first`, and `key` with access to them.
inline void add_accounts(kestrix::service::ServiceConfig& config, const std::vector<int>& ports,
                         const std::string& key, size_t first = 0, size_t step = 1) {
  std::vector<std::string> names;
  for (size_t i = first; i < ports.size(); i += step) {
    config.accounts.push_back(bench_account(account_name(i), ports[i], 1));
    names.push_back(config.accounts.back().name);
  }
  config.api_keys.push_back(
      kestrix::service::ApiKeyConfig{kestrix::service::sha256_hex(key), names});
}

// The body of a POST /v1/batches of 1000 messages for each of the first
// `accounts` accounts add_accounts gives (account_name(i)).
inline std::vector<std::string> account_batches(size_t accounts) {
  std::vector<std::string> bodies;
  for (size_t a = 0; a < accounts; ++a) {
    nlohmann::json batch = {
        {"account", account_name(a)}, {"text", "bench"}, {"messages", nlohmann::json::array()}};
    for (int i = 0; i < 1000; ++i)
      batch["messages"].push_back({{"to", std::to_string(13900000000LL + i)}});
    bodies.push_back(batch.dump());
  }
  return bodies;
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

// The same for a bench of several simulators (start_simulators), all
// stopped after the service.
template <typename Sim>
int finish(const std::string& result, std::unique_ptr<kestrix::service::Service>& service,
           std::vector<std::unique_ptr<Sim>>& sims, FILE* sink, const std::string& dir) {
  std::printf("%s\n", result.c_str());
  service.reset();
  for (auto& sim : sims) sim->stop();
  std::fclose(sink);
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace kestrix::bench
