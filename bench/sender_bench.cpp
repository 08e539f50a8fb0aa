// Throughput of submits against the in-process gateway over loopback, one
// link in single mode, trace off: bare CCmppClient::Submit (written as fast
// as the link takes them, each SUBMIT_RESP counted in on_message) beside
// CCmppSender with its window of 16 (each outcome counted). One iteration
// is a batch of `kBatch` messages, sent and all answered.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "client/cmpp_sender.h"
#include "server/cmpp_server.h"

namespace {

constexpr int kBatch = 2000;

void quiet_log(const char*, ...) {}
void ignore_sp_message(cmpp_sptosmg) {}
bool admit(char* sp_id, char*, unsigned int, char*, char* ismg, char* service_code) {
  std::memset(ismg, 0x5A, 16);
  std::strcpy(service_code, sp_id);
  return true;
}

class Gateway : public CCmppServer {
 public:
  Gateway() { trace_packets = false; }
  ~Gateway() override {
    Release();
    while (connection_count() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};

// Counted by the client's or the sender's thread, awaited by the
// benchmark's.
struct Counter {
  std::atomic<int> n{0};
  void add() { n.fetch_add(1, std::memory_order_relaxed); }
  void wait_for(int target) {
    while (n.load() < target) std::this_thread::yield();
  }
};

Counter g_responses;
void count_response(cmpp_smgtosp message) {
  if (message.Command_Id == CMPP_SUBMIT_RESP) g_responses.add();
}

// A client of the bench gateway; start() skips the run when it cannot log in.
class BenchClient : public CCmppClient {
 public:
  BenchClient() {
    release_pause_ms = 10;
    verify_gateway = false;  // the bench gateway answers with a fixed AuthenticatorISMG
  }
  bool start(const Gateway& gw, benchmark::State& state, CmppClientMessageFunc on_message) {
    if (Start("127.0.0.1", gw.bound_port(), "901234", "secret", 0x30, 5, on_message, 0, nullptr) ==
        0)
      return true;
    state.SkipWithError("client");
    return false;
  }
};

// The fields of BareSubmit's message, for the sender.
SubmitFields fields() {
  return SubmitFields{.service_id = "SVC",
                      .msg_src = "901234",
                      .fee_type = "01",
                      .fee_code = "0",
                      .src_id = "10658888",
                      .destinations = {"13900000001"}};
}

// Starts the bench gateway on a free port; false (the run skipped) when it
// cannot listen.
bool start_gateway(Gateway& gw, benchmark::State& state) {
  if (gw.Start("127.0.0.1", 0, ignore_sp_message, quiet_log, admit, "12", "LK01", 5) == 0)
    return true;
  state.SkipWithError("gateway");
  return false;
}

void BareSubmit(benchmark::State& state) {
  Gateway gw;
  if (!start_gateway(gw, state)) return;
  BenchClient client;
  if (!client.start(gw, state, count_response)) return;
  const char text[] = "hello from the bench";
  int target = 0;
  for (auto _ : state) {
    target += kBatch;
    for (int i = 0; i < kBatch; ++i)
      client.Submit(0, 1, 1, 0, 0, "SVC", 0, "", 0, 0, 0, 0, "901234", "01", "0", "", "",
                    "10658888", 1, "13900000001", 0, sizeof text - 1, text, nullptr);
    g_responses.wait_for(target);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  client.Release();
}

void SenderWindow(benchmark::State& state) {
  Gateway gw;
  if (!start_gateway(gw, state)) return;
  BenchClient client;
  Counter outcomes;
  CCmppSender sender(client, [&](const SendOutcome&) { outcomes.add(); });
  sender.window = static_cast<size_t>(state.range(0));
  sender.Start();
  if (!client.start(gw, state, nullptr)) return;
  const SubmitFields f = fields();
  int target = 0;
  for (auto _ : state) {
    target += kBatch;
    uint64_t ticket = 0;
    for (int i = 0; i < kBatch; ++i) sender.Send(f, "hello from the bench", kMsgFmtAscii, &ticket);
    outcomes.wait_for(target);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  sender.Stop();
  client.Release();
}

BENCHMARK(BareSubmit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SenderWindow)->Arg(16)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
