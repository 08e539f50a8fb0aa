// Per-SP statistics for QUERY and the registry behind CANCEL and late reports.
#include "simulator/sp_stats.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

namespace kestrix::simulator {
namespace {

using namespace std::chrono_literals;
using Message = SpStats::Message;
using Clock = SpStats::Clock;

// Every test hands its times to SpStats explicitly, so due moments are exact offsets from this
// fixed point and nothing has to sleep. The hour past the clock's epoch leaves room for times
// before it, such as kT0 - 1ms.
const Clock::time_point kT0 = Clock::time_point{} + 1h;

Message message(uint64_t id, const std::string& sp = "901234", const std::string& service = "HELP",
                uint32_t users = 1, Clock::time_point due = kT0,
                const std::string& day = "20261218") {
  Message m;
  m.msg_id = id;
  m.sp = sp;
  m.day = day;
  m.service_id = service;
  m.users = users;
  m.due = due;
  return m;
}

cmpp_query_resp query(const SpStats& stats, const std::string& sp, const std::string& day,
                      uint8_t type, const std::string& code) {
  cmpp_query_resp answer{};
  stats.query(sp, day, type, code, answer);
  return answer;
}

void expect_counts(const cmpp_query_resp& q, const std::array<uint32_t, 8>& want,
                   const std::string& label) {
  const std::array<uint32_t, 8> got = {q.MT_TLMsg, q.MT_Tlusr, q.MT_Scs, q.MT_WT,
                                       q.MT_FL,    q.MO_Scs,   q.MO_WT,  q.MO_FL};
  EXPECT_EQ(want, got) << label << " (MT_TLMsg MT_Tlusr MT_Scs MT_WT MT_FL MO_Scs MO_WT MO_FL)";
}

TEST(SpStats, QueryCountsPerSpDayAndServiceCode) {
  SpStats stats;
  ASSERT_TRUE(stats.accepted(message(1, "901234", "HELP", 1), false));  // delivered at once
  ASSERT_TRUE(stats.accepted(message(2, "901234", "HELP", 3), true));   // waits for its reports
  ASSERT_TRUE(stats.accepted(message(3, "901234", "NEWS", 2), true));
  ASSERT_TRUE(stats.accepted(message(4, "901234", "NEWS", 1), true));
  ASSERT_TRUE(stats.accepted(message(5, "905555", "HELP", 1), false));  // another SP
  ASSERT_TRUE(
      stats.accepted(message(6, "901234", "HELP", 1, kT0, "20261217"), false));  // another day
  auto two = stats.take(2);
  ASSERT_TRUE(two);
  stats.settle(*two, kStatDelivered, 2);
  stats.settle(*two, "UNDELIV", 1);
  ASSERT_TRUE(stats.cancel("901234", 4));
  stats.mo_delivered("901234", "20261218", "HELP");
  stats.mo_delivered("901234", "20261218", "");
  stats.mo_failed("901234", "20261218", "NEWS");

  expect_counts(query(stats, "901234", "20261218", 0, ""), {4, 7, 3, 2, 2, 2, 0, 1}, "totals");
  expect_counts(query(stats, "901234", "20261218", 1, "HELP"), {2, 4, 3, 0, 1, 1, 0, 0}, "HELP");
  expect_counts(query(stats, "901234", "20261218", 1, "NEWS"), {2, 3, 0, 2, 1, 0, 0, 1}, "NEWS");
  expect_counts(query(stats, "901234", "20261218", 1, "NONE"), {0, 0, 0, 0, 0, 0, 0, 0},
                "unknown code");
  expect_counts(query(stats, "901234", "20261217", 0, ""), {1, 1, 1, 0, 0, 0, 0, 0},
                "the day before");
  expect_counts(query(stats, "905555", "20261218", 0, ""), {1, 1, 1, 0, 0, 0, 0, 0},
                "the other SP");
  expect_counts(query(stats, "90123", "20261218", 0, ""), {0, 0, 0, 0, 0, 0, 0, 0},
                "a prefix of the SP");
  expect_counts(query(stats, "901234", "20261218", 2, ""), {0, 0, 0, 0, 0, 0, 0, 0},
                "unknown query type");
}

TEST(SpStats, CancelOnlyOwnMessageNotYetReported) {
  SpStats stats;
  ASSERT_TRUE(stats.accepted(message(10), true));
  ASSERT_TRUE(stats.accepted(message(11), true));
  ASSERT_TRUE(stats.accepted(message(12), true));
  ASSERT_TRUE(stats.accepted(message(13), false));  // settled at once: nothing left to withdraw
  ASSERT_TRUE(stats.accepted(message(14, "905555"), true));
  ASSERT_TRUE(stats.take(11));                     // reported
  EXPECT_TRUE(stats.take_due(kT0 - 1ms).empty());  // nothing due yet
  const struct {
    const char* sp;
    uint64_t msg_id;
    bool ok;
  } cases[] = {
      {"901234", 10, true},                          // own and pending
      {"901234", 10, false},                         // already withdrawn
      {"901234", 11, false},                         // already reported
      {"905555", 12, false},                         // another SP's message
      {"901234", 12, true},  {"901234", 13, false},  // never pending
      {"901234", 99, false},                         // never existed
      {"901234", 14, false},                         // another SP's
      {"905555", 14, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.ok, stats.cancel(c.sp, c.msg_id)) << c.sp << " " << c.msg_id;
  EXPECT_EQ(0u, stats.pending());
  EXPECT_TRUE(stats.take_due(kT0 + 1h).empty());  // a withdrawn message gets no report
  expect_counts(query(stats, "901234", "20261218", 0, ""), {4, 4, 1, 1, 2, 0, 0, 0},
                "after the cancels");
}

TEST(SpStats, DueMessagesComeOutEarliestFirstAndOnce) {
  SpStats stats;
  ASSERT_TRUE(stats.accepted(message(1, "901234", "HELP", 1, kT0 + 300ms), true));
  ASSERT_TRUE(stats.accepted(message(2, "901234", "HELP", 1, kT0 + 100ms), true));
  ASSERT_TRUE(stats.accepted(message(3, "901234", "HELP", 1, kT0 + 200ms), true));
  ASSERT_TRUE(stats.accepted(message(4, "901234", "HELP", 1, kT0 + 100ms), true));
  // A Msg_Id is unique across SPs, not per SP. This duplicate would be due at kT0, earlier than
  // all the others, so the next_due check below also shows that it never entered the schedule.
  EXPECT_FALSE(stats.accepted(message(3, "905555", "HELP", 1, kT0), true));  // the Msg_Id is taken
  EXPECT_EQ(kT0 + 100ms, stats.next_due());
  EXPECT_TRUE(stats.take_due(kT0 + 99ms).empty());
  std::vector<uint64_t> ids;
  // The limit is inclusive: message 3, due at exactly 200ms, comes out too, after the two due at
  // 100ms.
  for (const Message& m : stats.take_due(kT0 + 200ms)) ids.push_back(m.msg_id);
  EXPECT_EQ((std::vector<uint64_t>{2, 4, 3}), ids);
  EXPECT_TRUE(stats.take_due(kT0 + 200ms).empty());
  EXPECT_FALSE(stats.take(2));
  EXPECT_EQ(kT0 + 300ms, stats.next_due());
  ASSERT_EQ(1u, stats.take_due(kT0 + 1s).size());
  // With nothing pending there is no next due time, and the result is empty.
  EXPECT_FALSE(stats.next_due());
  // The refused duplicate counted nothing.
  expect_counts(query(stats, "905555", "20261218", 0, ""), {0, 0, 0, 0, 0, 0, 0, 0}, "duplicate");
}

// Three threads claim the same pending messages by take, cancel and take_due. Each message must go
// to exactly one of them, so the claims add up to kMessages: a double claim would exceed it, a
// lost message fall short.
TEST(SpStats, TakeAndCancelRaceHasOneWinner) {
  SpStats stats;
  constexpr uint64_t kMessages = 2000;
  for (uint64_t id = 1; id <= kMessages; ++id) ASSERT_TRUE(stats.accepted(message(id), true));
  std::atomic<uint64_t> taken{0}, cancelled{0};
  std::thread reporter([&] {
    for (uint64_t id = 1; id <= kMessages; ++id)
      if (stats.take(id)) ++taken;
  });
  std::thread canceller([&] {
    // Walks down while the reporter walks up, so that the two meet in the middle. Stopping at 1
    // keeps the unsigned id from wrapping below zero.
    for (uint64_t id = kMessages; id >= 1; --id)
      if (stats.cancel("901234", id)) ++cancelled;
  });
  std::thread sweeper([&] { taken += stats.take_due(kT0).size(); });
  reporter.join();
  canceller.join();
  sweeper.join();
  EXPECT_EQ(kMessages, taken + cancelled);
  EXPECT_EQ(0u, stats.pending());
  // Taken messages are never settled here, so the failures counted can come only from successful
  // cancels.
  const uint32_t failed = query(stats, "901234", "20261218", 0, "").MT_FL;
  EXPECT_EQ(cancelled.load(), failed);
}

TEST(AtTime, HowFarAheadTheTextLies) {
  // 2026-12-18 12:00:00 UTC
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1797595200));
  const struct {
    const char* text;
    std::optional<std::chrono::milliseconds> ahead;
  } cases[] = {
      {"261218210000032+", 3600000ms},   // 21:00 at UTC+8 is 13:00 UTC
      {"261218130000000+", 3600000ms},   // nn 00: UTC itself
      {"261218120000020-", 18000000ms},  // 12:00 at UTC-5 (20 quarter hours) is 17:00 UTC
      {"261218115900032+", 0ms},         // passed
      {"261218120000532+", 0ms},         // 12:00:00.5 at UTC+8 is 04:00:00.5 UTC: passed
      {"000000000130000R", 90000ms},     // relative: 1 minute 30 seconds
      {"000001000000000R", 86400000ms},  // relative: one day
      {"000000000000500R", 500ms},        {"", std::nullopt},
      {"261218210000032", std::nullopt},  {"261218210000032*", std::nullopt},
      {"26121821000003X+", std::nullopt}, {"261318210000032+", std::nullopt},  // month 13
      {"261218250000032+", std::nullopt},                                      // hour 25
  };
  for (const auto& c : cases) EXPECT_EQ(c.ahead, at_time_ahead(c.text, now)) << c.text;
}

}  // namespace
}  // namespace kestrix::simulator
