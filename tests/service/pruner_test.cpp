// The pruner: retention run in the background with shortened ages deletes
// what has outlived them, leaves the rest, and counts what it deleted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "service/metrics.h"
#include "service/pruner.h"
#include "service/store/store.h"
#include "support/fixtures.h"

using namespace kestrix::service;
namespace fs = std::filesystem;

namespace {

int64_t wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A message of one part, accepted at `at`.
int64_t settled_at(Store& store, int64_t at) {
  NewMessage m;
  m.account = "cm";
  m.destinations = {"13900000000"};
  m.text = "hi";
  m.src_id = "10658888";
  m.parts.push_back({1, 0, "hi"});
  std::vector<int64_t> ids;
  std::vector<bool> existing;
  int64_t batch = 0;
  EXPECT_TRUE(store.insert_messages({m}, false, ids, existing, batch).ok);
  std::vector<StoredMessage> claimed;
  EXPECT_TRUE(store.claim_for_writing("cm", "a", 10, at + 60000, at, claimed).ok);
  std::optional<MessageState> state;
  EXPECT_TRUE(
      store
          .part_outcome(
              {ids.at(0), 1, PartState::accepted, 0x1234500000000000ull + ids[0], 0, 1, "", {}}, at,
              state)
          .ok);
  EXPECT_EQ(state, MessageState::accepted);
  return ids[0];
}

}  // namespace

TEST(PrunerTest, DeletesWhatOutlivedItsAgeAndCountsIt) {
  const fs::path dir = fs::temp_directory_path() / ("kx_pruner_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string error;
  std::unique_ptr<Store> store = open_store("sqlite:" + (dir / "k.db").string(), error);
  ASSERT_TRUE(store) << error;
  const int64_t now = wall_ms();
  const int64_t old_message = settled_at(*store, now - 120000);
  const int64_t young_message = settled_at(*store, now);
  int64_t mo = 0;
  ASSERT_TRUE(
      store->add_mo({"cm", "13900000009", "10658888", "SVC", 0, "hi", 1}, now - 120000, mo).ok);
  ReportMatch match;
  ASSERT_TRUE(store
                  ->add_report({"cm", 0x77, "13900000000", "DELIVRD", "2601011200", "2601011201"},
                               now - 120000, match)
                  .ok);
  ASSERT_FALSE(match.matched);

  RetentionConfig config;
  config.final_ms = config.inbound_ms = config.unmatched_ms = 60000;
  config.interval_ms = 10;
  Metrics metrics("a");
  Pruner pruner(config, *store, metrics, nullptr);
  pruner.start();
  auto gone = [&] {
    std::optional<StoredMessage> m;
    int64_t unmatched = 1;
    std::vector<StoredMo> left;
    int64_t next = 0;
    return store->get_message(old_message, m).ok && !m && store->unmatched_reports(unmatched).ok &&
           unmatched == 0 && store->list_mo({}, 0, 10, left, next).ok && left.empty();
  };
  EXPECT_TRUE(kt::eventually(gone));
  pruner.stop();
  std::optional<StoredMessage> young;
  ASSERT_TRUE(store->get_message(young_message, young).ok);
  EXPECT_TRUE(young);
  const std::string text = metrics.text();
  for (const char* kind : {"messages", "mo", "unmatched_reports"})
    EXPECT_NE(text.find("kestrix_pruned_total{kind=\"" + std::string(kind) + "\"} 1"),
              std::string::npos)
        << kind << "\n"
        << text;
  store.reset();
  fs::remove_all(dir);
}
