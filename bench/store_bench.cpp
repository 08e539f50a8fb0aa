// Insert throughput of the service's store with group commit: N threads
// each storing one message at a time (as HTTP workers do), on SQLite (a file
// in the temporary directory) and on PostgreSQL (KESTRIX_TEST_POSTGRES, e.g.
// `scripts/pg-cluster run build/default/bench/store_bench`).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "bench_store.h"
#include "service/store/sql_store.h"
#include "service/store/store.h"

namespace {

using namespace kestrix::service;
namespace fs = std::filesystem;

// Shared by all threads of one run. Thread 0 opens it before the loop and closes it after; the
// benchmark library holds the threads together at the loop's start and end, so none uses it too
// early or too late. Null means that it could not be opened.
std::unique_ptr<Store> g_store;
// The store's commit count just after opening, so that commits made by the opening itself are not
// counted.
int64_t g_commits_before = 0;
fs::path g_dir;

NewMessage one_message() {
  return kestrix::bench::bench_message("bench", "13900000000", "benchmark message");
}

// The store a benchmark runs on: the PostgreSQL database of
// KESTRIX_TEST_POSTGRES, or a new SQLite file in a directory of its own
// (named by `tag`; set in `dir` for the caller to remove). Null, with the
// benchmark skipped, when it cannot be opened.
std::unique_ptr<Store> open_bench_store(benchmark::State& state, bool postgres,
                                        const std::string& tag, fs::path& dir) {
  std::string url, error;
  if (postgres) {
    const char* base = std::getenv("KESTRIX_TEST_POSTGRES");
    if (base) url = base;
  } else {
    dir = fs::temp_directory_path() / ("kx_store_bench_" + tag + std::to_string(getpid()));
    fs::create_directories(dir);
    url = "sqlite:" + (dir / "bench.db").string();
  }
  std::unique_ptr<Store> store;
  if (!url.empty()) store = open_store(url, error);
  if (!store) state.SkipWithError(url.empty() ? "KESTRIX_TEST_POSTGRES is not set" : error.c_str());
  return store;
}

void run(benchmark::State& state, bool postgres) {
  if (state.thread_index() == 0) {
    g_store = open_bench_store(state, postgres, "", g_dir);
    if (g_store) g_commits_before = dynamic_cast<detail::SqlStore&>(*g_store).commits();
  }
  const std::vector<NewMessage> messages{one_message()};
  std::vector<int64_t> ids;
  std::vector<bool> existing;
  int64_t batch = 0;
  for (auto _ : state) {
    if (!g_store) break;
    if (!g_store->insert_messages(messages, false, ids, existing, batch).ok) {
      state.SkipWithError("insert failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0 && g_store) {
    auto commits = dynamic_cast<detail::SqlStore&>(*g_store).commits() - g_commits_before;
    state.counters["commits"] =
        benchmark::Counter(static_cast<double>(commits), benchmark::Counter::kIsRate);
    g_store.reset();
    if (!g_dir.empty()) fs::remove_all(g_dir);
  }
}

// One transaction of 1 000 messages, as POST /v1/batches stores them.
void run_batch(benchmark::State& state, bool postgres) {
  fs::path dir;
  std::unique_ptr<Store> store = open_bench_store(state, postgres, "batch_", dir);
  const std::vector<NewMessage> messages(1000, one_message());
  std::vector<int64_t> ids;
  std::vector<bool> existing;
  int64_t batch = 0;
  for (auto _ : state) {
    if (!store) break;
    if (!store->insert_messages(messages, true, ids, existing, batch).ok) {
      state.SkipWithError("insert failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(messages.size()));
  store.reset();
  if (!dir.empty()) fs::remove_all(dir);
}

// A message's life in the store as the dispatcher lives it: claimed for writing (four at
// a time, its part recorded as written in the same commit), answered, and its status report
// matched; 64 threads at once, as many links' callbacks would be. One iteration carries
// kLifeMessages messages through; the counter is messages a second.
constexpr int kLifeThreads = 64;
constexpr int kLifeClaim = 4;
// Keep this a multiple of 1000: the messages are stored in batches of that size, 20 here, and the
// division would drop a remainder.
constexpr int kLifeMessages = 20000;

void run_lifecycle(benchmark::State& state, bool postgres) {
  fs::path dir;
  std::unique_ptr<Store> store = open_bench_store(state, postgres, "life_", dir);
  std::atomic<uint64_t> next_msg_id{0x1234000000000000ull};
  double rate = 0;
  for (auto _ : state) {
    if (!store) break;
    state.PauseTiming();
    const std::vector<NewMessage> messages(1000, one_message());
    std::vector<int64_t> ids;
    std::vector<bool> existing;
    int64_t batch = 0;
    for (int i = 0; i < kLifeMessages / 1000; ++i)
      store->insert_messages(messages, true, ids, existing, batch);
    state.ResumeTiming();
    auto started = std::chrono::steady_clock::now();
    std::atomic<int64_t> done{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kLifeThreads; ++t)
      threads.emplace_back([&, t] {
        std::string node = "node" + std::to_string(t);
        for (;;) {
          std::vector<StoredMessage> claimed;
          int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
          if (!store->claim_for_writing("bench", node, kLifeClaim, now + 600000, now, claimed).ok ||
              claimed.empty())
            return;
          for (const StoredMessage& m : claimed) {
            uint64_t msg_id = next_msg_id++;
            std::optional<MessageState> settled;
            ReportMatch match;
            bool ok = store
                          ->part_outcome({m.id, 1, PartState::accepted, msg_id, 0, 1, "", {}}, now,
                                         settled)
                          .ok &&
                      store
                          ->add_report({"bench", msg_id, m.destinations[0], "DELIVRD", "2601011200",
                                        "2601011201"},
                                       now, match)
                          .ok &&
                      match.matched;
            if (!ok) failed = true;
            ++done;
          }
        }
      });
    for (std::thread& t : threads) t.join();
    if (failed) state.SkipWithError("a step failed");
    rate = static_cast<double>(done) /
           std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
  state.counters["messages_per_second"] = rate;
  store.reset();
  if (!dir.empty()) fs::remove_all(dir);
}

// GET /v1/messages?limit=100 as the store answers it: pages of 100 messages
// of two destinations each, every one accepted and with one of its two
// reports in. The counter is pages a second.
constexpr int kListMessages = 300;
constexpr int kListPage = 100;

void run_list(benchmark::State& state, bool postgres) {
  fs::path dir;
  std::unique_ptr<Store> store = open_bench_store(state, postgres, "list_", dir);
  if (store) {
    NewMessage m = one_message();
    m.destinations = {"13900000000", "13900000001"};
    const std::vector<NewMessage> messages(kListMessages, m);
    std::vector<int64_t> ids;
    std::vector<bool> existing;
    int64_t batch = 0;
    std::vector<StoredMessage> claimed;
    bool ok = store->insert_messages(messages, true, ids, existing, batch).ok &&
              store->claim_for_writing("bench", "a", kListMessages, INT64_MAX / 2, 1, claimed).ok;
    // Sixteen threads, so that the writes share commits.
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{!ok};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
      threads.emplace_back([&] {
        for (size_t i; (i = next++) < claimed.size();) {
          const uint64_t msg_id = 0x1234000000000000ull + 2 * i;
          std::optional<MessageState> settled;
          ReportMatch match;
          if (!store
                   ->part_outcome({claimed[i].id, 1, PartState::accepted, msg_id, 0, 1, "", ""}, 2,
                                  settled)
                   .ok ||
              !store
                   ->add_report(
                       {"bench", msg_id, "13900000000", "DELIVRD", "2601011200", "2601011201"}, 3,
                       match)
                   .ok)
            failed = true;
        }
      });
    for (std::thread& t : threads) t.join();
    if (failed) state.SkipWithError("filling the store failed");
  }
  MessageFilter filter;
  filter.limit = kListPage;
  for (auto _ : state) {
    if (!store) break;
    std::vector<StoredMessage> page;
    int64_t next_page = 0;
    if (!store->list_messages({"bench"}, filter, page, next_page).ok || page.size() != kListPage) {
      state.SkipWithError("list failed");
      break;
    }
    benchmark::DoNotOptimize(page.data());
  }
  state.SetItemsProcessed(state.iterations());
  store.reset();
  if (!dir.empty()) fs::remove_all(dir);
}

void BM_StoreListSqlite(benchmark::State& state) {
  run_list(state, false);
}
void BM_StoreListPostgres(benchmark::State& state) {
  run_list(state, true);
}
void BM_StoreLifecycleSqlite(benchmark::State& state) {
  run_lifecycle(state, false);
}
void BM_StoreLifecyclePostgres(benchmark::State& state) {
  run_lifecycle(state, true);
}
void BM_StoreBatchSqlite(benchmark::State& state) {
  run_batch(state, false);
}
void BM_StoreBatchPostgres(benchmark::State& state) {
  run_batch(state, true);
}
void BM_StoreInsertSqlite(benchmark::State& state) {
  run(state, false);
}
void BM_StoreInsertPostgres(benchmark::State& state) {
  run(state, true);
}

BENCHMARK(BM_StoreInsertSqlite)->Threads(1)->Threads(16)->Threads(64)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_StoreInsertPostgres)
    ->Threads(1)
    ->Threads(16)
    ->Threads(64)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_StoreBatchSqlite)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_StoreLifecycleSqlite)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreLifecyclePostgres)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreBatchPostgres)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_StoreListSqlite)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_StoreListPostgres)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
