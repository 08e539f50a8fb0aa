// What one part costs the Reassembler with many sets open: N sets hold
// their part 1 of 2, and each iteration feeds a part 1 of a new set and the
// part 2 that completes it (two parts, the open count unchanged).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "client/long_message.h"

namespace {

cmpp_smgtosp part(uint32_t source, uint16_t reference, uint8_t number, uint8_t total = 2) {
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
                                   total,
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

// Resident set size of this process, in MB.
double rss_mb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// Memory of unfinished long messages: 10 000 sets of 254 parts, each left
// one part short, against the reassembler's byte cap (default 64 MB); then
// what stays once the time limit has dropped them all.
void BM_ReassemblerMemoryOfUnfinishedSets(benchmark::State& state) {
  for (auto _ : state) {
    const double before = rss_mb();
    size_t incomplete = 0;
    std::atomic<size_t> expired{0};
    {
      Reassembler r([](const JoinedMessage&) {},
                    [&](const IncompleteMessage&) { ++incomplete, ++expired; });
      r.time_limit_ms = 2000;
      for (uint32_t set = 0; set < 10000; ++set)
        for (uint8_t n = 1; n < 254; ++n) r.feed(part(set, 1, n, 254));
      state.counters["rss_full_mb"] = rss_mb() - before;
      state.counters["open_mb"] = static_cast<double>(r.open_bytes()) / 1048576.0;
      state.counters["open_sets"] = static_cast<double>(r.open_sets());
      while (r.open_sets() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      state.counters["rss_after_expiry_mb"] = rss_mb() - before;
    }
    state.counters["dropped_sets"] = static_cast<double>(incomplete);
  }
}
BENCHMARK(BM_ReassemblerMemoryOfUnfinishedSets)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
