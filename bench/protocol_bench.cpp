// Micro-benchmarks of the protocol core. End-to-end throughput is measured
// by `kestrix bench`.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "protocol/cmpp.h"

namespace {

void sink_log(const char*, ...) {}

class Bench : public CCmpp {
 public:
  using CCmpp::ComposeCmppPkg;
  using CCmpp::m_SetConnPkg;
  using CCmpp::RecvSpMsg;
  using CCmpp::SendSubmit;
  using CCmpp::on_log;
  using CCmpp::timeout;
  using CCmpp::TracePkg;
};

void Authenticator(benchmark::State& state) {
  Bench b;
  cmpp_connect record{};
  for (auto _ : state) {
    b.m_SetConnPkg(&record, "901234", "secret", 0x30);
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(Authenticator);

void MessageId(benchmark::State& state) {
  Bench b;
  for (auto _ : state) benchmark::DoNotOptimize(b.GetMsgid());
}
BENCHMARK(MessageId);

// One 70-byte submit written and read back over a socket pair.
void SubmitRoundTrip(benchmark::State& state) {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  TCPSocket a(static_cast<unsigned int>(fds[0])), b(static_cast<unsigned int>(fds[1]));
  Bench writer, reader;
  writer.timeout = reader.timeout = 5;
  const char content[70] = {};
  cmpp_sptosmg record{};
  uint32_t check = 0;
  unsigned char answer[24];
  for (auto _ : state) {
    writer.SendSubmit(&a, 1, 0, 1, 1, 0, 0, "SVC", 0, "", 0, 0, 0, 0, "901234", "01", "0", "", "", "1065", 1,
                      "13800138000", 0, 70, content, nullptr);
    reader.RecvSpMsg(&b, &record, check);
    a.Receive(answer, 24, 5);  // the reader's SUBMIT_RESP
  }
  close(fds[0]);
  close(fds[1]);
}
BENCHMARK(SubmitRoundTrip);

void TraceOfASubmit(benchmark::State& state) {
  Bench b;
  b.on_log = sink_log;
  unsigned char packet[265] = {0, 0, 1, 9, 0, 0, 0, 4};
  packet[140] = 1;
  packet[174] = 70;
  for (auto _ : state) {
    cmpp_pkg record{};
    b.ComposeCmppPkg(&record, packet, sizeof packet);
    b.TracePkg(&record);
  }
}
BENCHMARK(TraceOfASubmit);

}  // namespace

BENCHMARK_MAIN();
