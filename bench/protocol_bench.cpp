// Micro-benchmarks of the protocol core. End-to-end throughput is measured
// by `kestrix bench`.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <vector>

#include "protocol/cmpp.h"
#include "protocol/internal/decode.h"
#include "protocol/internal/wire.h"

namespace {

// Swallows whatever TraceOfASubmit logs, so that its figure leaves out the cost of printing lines.
void sink_log(const char*, ...) {}

class Bench : public CCmpp {
 public:
  using CCmpp::ComposeCmppPkg;
  using CCmpp::m_SetConnPkg;
  using CCmpp::on_log;
  using CCmpp::RecvSpMsg;
  using CCmpp::SendSubmit;
  using CCmpp::timeout;
  using CCmpp::TracePkg;
};

// Writers without a network: each composed packet is kept in `packet`.
class Composer : public CCmpp {
 public:
  using CCmpp::SendDeliver;
  using CCmpp::SendSubmit;
  using CCmpp::SendSubmitResp;
  // Holds the last packet only: the next one composed replaces it.
  std::vector<unsigned char> packet;

 protected:
  // Takes the place of the socket write. assign reuses the vector's storage once it is large
  // enough, so a repeated compose pays for a copy but no new allocation.
  int SendPacket(TCPSocket*, const void* data, int length) override {
    const auto* p = static_cast<const unsigned char*>(data);
    packet.assign(p, p + length);
    return 0;
  }
};

const char kContent[70] = {};
// Only its address is passed, to satisfy the writers' signatures; Composer's SendPacket ignores
// the socket.
TCPSocket g_nowhere;

int compose_submit(Composer& c) {
  return c.SendSubmit(&g_nowhere, 7, 0, 1, 1, 0, 0, "SVC", 0, "", 0, 0, 0, 0, "901234", "01", "0",
                      "", "", "1065", 1, "13800138000", 0, 70, kContent, nullptr);
}

// A status report's 71 content bytes, as the gateway sends them.
std::vector<unsigned char> report_content() {
  // The fields lie back to back: 7 bytes at 8 end at 15, 10 at 15 end at 25, 10 at 25 end at 35,
  // where the number begins. The first 8 bytes and the 25 after the number stay zero.
  std::vector<unsigned char> r(71, 0);
  std::memcpy(&r[8], "DELIVRD", 7);
  std::memcpy(&r[15], "2612181305", 10);
  std::memcpy(&r[25], "2612181306", 10);
  std::memcpy(&r[35], "13800138000", 11);
  return r;
}

int compose_deliver_report(Composer& c, const std::vector<unsigned char>& report) {
  return c.SendDeliver(&g_nowhere, 9, 0x0102030405060708ull, "10658888", "SVC", 0, 0, 15,
                       "13800138000", 0, 1, 71, report.data(), nullptr);
}

// Codec alone, ns per packet: compose (the writer up to the socket) and
// decode (what a reader does after the bytes arrived: header fields and
// body) of the three packets a submit load is made of.
void ComposeSubmit(benchmark::State& state) {
  Composer c;
  for (auto _ : state) benchmark::DoNotOptimize(compose_submit(c));
}
BENCHMARK(ComposeSubmit);

void DecodeSubmit(benchmark::State& state) {
  Composer c;
  compose_submit(c);
  const std::vector<unsigned char> packet = c.packet;
  cmpp_submit out;
  for (auto _ : state) {
    const uint32_t length = kestrix::detail::get_u32(packet.data());
    benchmark::DoNotOptimize(kestrix::detail::get_u32(packet.data() + 8));
    benchmark::DoNotOptimize(
        kestrix::detail::decode_submit(out, packet.data() + 12, length, 100, 1));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(DecodeSubmit);

void ComposeDeliverReport(benchmark::State& state) {
  Composer c;
  const auto report = report_content();
  for (auto _ : state) benchmark::DoNotOptimize(compose_deliver_report(c, report));
}
BENCHMARK(ComposeDeliverReport);

void DecodeDeliverReport(benchmark::State& state) {
  Composer c;
  compose_deliver_report(c, report_content());
  const std::vector<unsigned char> packet = c.packet;
  cmpp_deliver out;
  for (auto _ : state) {
    const uint32_t length = kestrix::detail::get_u32(packet.data());
    benchmark::DoNotOptimize(kestrix::detail::decode_deliver(out, packet.data() + 12, length, 160));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(DecodeDeliverReport);

void ComposeSubmitResp(benchmark::State& state) {
  Composer c;
  for (auto _ : state)
    benchmark::DoNotOptimize(c.SendSubmitResp(&g_nowhere, 7, 0x0102030405060708ull, 0));
}
BENCHMARK(ComposeSubmitResp);

void DecodeSubmitResp(benchmark::State& state) {
  Composer c;
  c.SendSubmitResp(&g_nowhere, 7, 0x0102030405060708ull, 0);
  const std::vector<unsigned char> packet = c.packet;
  cmpp_msg_resp out;
  for (auto _ : state) {
    const uint32_t length = kestrix::detail::get_u32(packet.data());
    benchmark::DoNotOptimize(kestrix::detail::decode_msg_resp(out, packet.data() + 12, length));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(DecodeSubmitResp);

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
    writer.SendSubmit(&a, 1, 0, 1, 1, 0, 0, "SVC", 0, "", 0, 0, 0, 0, "901234", "01", "0", "", "",
                      "1065", 1, "13800138000", 0, 70, content, nullptr);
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
  // The first four bytes are the total length, 1 * 256 + 9 = 265, and the next four the command, 4
  // for SUBMIT.
  unsigned char packet[265] = {0, 0, 1, 9, 0, 0, 0, 4};
  // Byte 140 counts the destinations. With one, its 32-byte number and a type byte follow, which
  // puts the content length at 174; 175 + 70 of content + 20 of link id gives 265.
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
