// retention_bench: the store's size under retention. Stores MESSAGES messages
// the way a sending service does (each stored, claimed, accepted and given a
// status report: an outcome and a report event), with the pruner deleting
// the final ones FINAL_MS after they ended (0: no pruning). Prints the
// database file's size after the first 100 000 and at
// the end, and the bytes per message stored while none was pruned.
//
//   retention_bench [MESSAGES=2000000] [FINAL_MS=3000] [PATH=a fresh file]
//
// With PATH the store is kept there (e.g. a 5 M store for `kestrix serve`);
// a PATH of postgresql://... fills that database instead (file sizes then
// read 0). Prints one line of JSON.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "bench_store.h"
#include "service/metrics.h"
#include "service/pruner.h"
#include "service/store/store.h"

using namespace kestrix::service;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The database file's size (the write-ahead log apart: it is reused, not grown).
uintmax_t size_of(const fs::path& db, const char* suffix = "") {
  std::error_code ignored;
  uintmax_t n = fs::file_size(db.string() + suffix, ignored);
  return ignored ? 0 : n;
}

// `count` messages through their whole life, as one chunk.
bool one_chunk(Store& store, int count, uint64_t& next_msg_id) {
  std::vector<NewMessage> batch;
  const std::string text = "Your code is 482913. It is valid for 5 minutes.";
  for (int i = 0; i < count; ++i)
    batch.push_back(kestrix::bench::bench_message(
        "cm", "139" + std::to_string(10000000 + (next_msg_id + i) % 90000000), text));
  return kestrix::bench::run_through(
      store, batch, [&](int64_t) { return 0x1000000000ULL + next_msg_id++ * 0x10000; });
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 2000000;
  const int64_t final_ms = argc > 2 ? std::atoll(argv[2]) : 3000;
  fs::path dir;
  fs::path db;
  if (argc > 3) {
    db = argv[3];
  } else {
    dir = fs::temp_directory_path() / ("kx_retention_bench_" + std::to_string(getpid()));
    fs::create_directories(dir);
    db = dir / "k.db";
  }
  std::string error;
  const bool server = db.string().find("://") != std::string::npos;
  std::unique_ptr<Store> store = open_store(server ? db.string() : "sqlite:" + db.string(), error);
  if (!store) {
    std::fprintf(stderr, "retention_bench: %s\n", error.c_str());
    return 1;
  }
  Metrics metrics("a");
  RetentionConfig retention;
  retention.final_ms = final_ms;
  retention.interval_ms = 100;
  Pruner pruner(retention, *store, metrics,
                [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  pruner.start();

  constexpr int kChunk = 500;
  constexpr int kFirst = 100000;
  uint64_t next_msg_id = 0;
  uintmax_t first_size = 0, largest = 0;
  double first_bytes_per_message = 0;
  auto begun = Clock::now();
  for (int done = 0; done < messages;) {
    int count = std::min(kChunk, messages - done);
    if (!one_chunk(*store, count, next_msg_id)) {
      std::fprintf(stderr, "retention_bench: a write failed\n");
      return 1;
    }
    done += count;
    if (done % 20000 == 0) largest = std::max(largest, size_of(db));
    if (done == kFirst) {
      first_size = size_of(db);
      first_bytes_per_message = static_cast<double>(first_size) / kFirst;
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  pruner.stop();
  uintmax_t last = size_of(db);
  largest = std::max(largest, last);
  const std::string text = metrics.text();
  auto pruned = [&](const char* kind) -> long long {
    std::string key = "kestrix_pruned_total{kind=\"" + std::string(kind) + "\"} ";
    size_t at = text.find(key);
    return at == std::string::npos ? 0 : std::atoll(text.c_str() + at + key.size());
  };
  std::printf(
      "{\"messages\": %d, \"final_ms\": %lld, \"seconds\": %.1f, \"messages_per_second\": %.0f, "
      "\"bytes_after_100k\": %ju, \"bytes_per_message_first_100k\": %.0f, \"bytes_at_end\": %ju, "
      "\"largest_bytes\": %ju, \"end_over_100k\": %.2f, \"wal_bytes\": %ju, \"pruned_messages\": "
      "%lld}\n",
      messages, static_cast<long long>(final_ms), seconds, messages / seconds, first_size,
      first_bytes_per_message, last, largest,
      first_size ? static_cast<double>(largest) / static_cast<double>(first_size) : 0.0,
      size_of(db, "-wal"), pruned("messages"));
  store.reset();
  if (!dir.empty()) fs::remove_all(dir);
  return 0;
}
