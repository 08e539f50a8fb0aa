// What one part costs the Reassembler with many sets open: N sets hold
// their part 1 of 2, and each iteration feeds a part 1 of a new set and the
// part 2 that completes it (two parts, the open count unchanged).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "client/long_message.h"

namespace {

cmpp_smgtosp part(uint32_t source, uint16_t reference, uint8_t number) {
  cmpp_smgtosp r{};
  r.Command_Id = CMPP_DELIVER;
  cmpp_deliver& d = r.body.deliver;
  const std::string src = std::to_string(13900000000ull + source);
  std::memcpy(d.Src_terminal_Id, src.data(), src.size());
  std::memcpy(d.Dest_Id, "10658888", 8);
  d.TP_udhi = 1;
  const unsigned char content[] = {0x06,
                                   0x08,
                                   0x04,
                                   static_cast<unsigned char>(reference >> 8),
                                   static_cast<unsigned char>(reference),
                                   2,
                                   number,
                                   'a',
                                   'b'};
  d.Msg_Length = sizeof content;
  std::memcpy(d.Msg_Content, content, sizeof content);
  return r;
}

void BM_ReassemblerPartWithOpenSets(benchmark::State& state) {
  const auto open = static_cast<uint32_t>(state.range(0));
  size_t joined = 0, incomplete = 0;
  Reassembler r([&](const JoinedMessage&) { ++joined; },
                [&](const IncompleteMessage&) { ++incomplete; });
  r.max_open_sets = open + 1;
  for (uint32_t i = 0; i < open; ++i) r.feed(part(i, 1, 1));
  uint32_t next = open;
  for (auto _ : state) {
    r.feed(part(next, 1, 1));
    r.feed(part(next, 1, 2));
    ++next;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2);
  state.counters["open_sets"] = static_cast<double>(r.open_sets());
  if (incomplete != 0) state.SkipWithError("sets were dropped");
}
BENCHMARK(BM_ReassemblerPartWithOpenSets)->Arg(1000)->Arg(10000)->Arg(50000);

}  // namespace

BENCHMARK_MAIN();
