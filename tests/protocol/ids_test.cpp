#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "support/fixtures.h"

namespace {

using kt::Probe;

TEST(MessageId, VectorOnTenthOfDecember) {
  kt::FixedClock clock;
  Probe p;
  std::strcpy(p.gateway_code, "12");
  p.msgid_seq = 1;
  uint64_t id = p.GetMsgid();
  const unsigned char expected[8] = {0x01, 0x00, 0x0C, 0x00, 0x40, 0x52, 0x34, 0xC5};
  EXPECT_EQ(0, std::memcmp(&id, expected, 8));

  std::string time, code;
  int sequence = -1;
  ParseMsgid(id, time, code, sequence);
  EXPECT_EQ("1210130509", time);
  EXPECT_EQ("000012", code);
  EXPECT_EQ(1, sequence);
}

// A local time that tests move by hand: 10 December 2009 13:05, or the
// last second of 2009, at the second in g_second.
std::atomic<int> g_second{9};
std::atomic<bool> g_year_end{false};
std::tm settable_time() {
  std::tm t = kt::fixed_time();
  if (g_year_end) {
    t.tm_mon = 11;
    t.tm_mday = 31;
    t.tm_hour = 23;
    t.tm_min = 59;
  }
  t.tm_sec = g_second;
  return t;
}

std::string time_of(uint64_t id) {
  std::string time, code;
  int sequence = 0;
  ParseMsgid(id, time, code, sequence);
  return time;
}

TEST(MessageId, NeverRepeatsWhenTheSequenceComesRoundWithinASecond) {
  g_year_end = false;
  g_second = 9;
  kestrix::set_local_time_source(&settable_time);
  Probe p;
  p.msgid_seq = 65530;  // the 16-bit counter wraps inside the first second
  std::set<uint64_t> seen;
  auto draw = [&](int n, const char* expected_time) {
    for (int i = 0; i < n; ++i) {
      uint64_t id = p.GetMsgid();
      ASSERT_TRUE(seen.insert(id).second) << "repeated after " << seen.size();
      ASSERT_EQ(expected_time, time_of(id)) << "at " << seen.size();
    }
  };
  draw(65536, "1210130509");
  draw(65536, "1210130510");  // ahead of the local time
  draw(1, "1210130511");
  g_second = 10;  // the local time lags behind: keep counting ahead
  draw(100, "1210130511");
  g_second = 30;  // the local time has passed the ids' clock
  draw(1, "1210130530");
  kestrix::set_local_time_source(nullptr);
}

// A range of identifiers for a group submit: consecutive sequences under
// one time, wrapping 65535 to 0; the next identifier follows the range, and
// one that would come round into the second's identifiers moves on a second.
TEST(MessageId, RangeDrawnAtOnce) {
  g_year_end = false;
  g_second = 9;
  kestrix::set_local_time_source(&settable_time);
  Probe p;
  p.msgid_seq = 65534;
  const uint64_t first = p.GetMsgidRange(3);
  const uint64_t next = p.GetMsgid();
  EXPECT_EQ(65534u, first & 0xFFFF);
  EXPECT_EQ(1u, next & 0xFFFF);
  EXPECT_EQ("1210130509", time_of(first));
  EXPECT_EQ("1210130509", time_of(next));
  const uint64_t wide = p.GetMsgidRange(65532);  // sequences 2 .. 65533: the second's last room
  EXPECT_EQ("1210130509", time_of(wide));
  EXPECT_EQ("1210130510", time_of(p.GetMsgid()));  // 65534 again
  EXPECT_EQ("1210130510",
            time_of(p.GetMsgidRange(65535)));  // 65535 .. 65533: the rest of that second
  EXPECT_EQ("1210130511", time_of(p.GetMsgid()));
  kestrix::set_local_time_source(nullptr);
}

TEST(MessageId, RunningAheadCrossesTheYearEnd) {
  g_year_end = true;
  g_second = 59;
  kestrix::set_local_time_source(&settable_time);
  Probe p;
  uint64_t first = p.GetMsgid();
  for (int i = 0; i < 65535; ++i) p.GetMsgid();
  uint64_t next = p.GetMsgid();
  kestrix::set_local_time_source(nullptr);
  g_year_end = false;
  EXPECT_EQ("1231235959", time_of(first));
  EXPECT_EQ("0101000000", time_of(next));
  EXPECT_EQ(first & 0xFFFF, next & 0xFFFF);
}

TEST(MessageId, UniqueAcrossThreads) {
  g_year_end = false;
  g_second = 9;
  kestrix::set_local_time_source(&settable_time);
  Probe p;
  constexpr int kThreads = 4, kEach = 50000;
  std::vector<std::vector<uint64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&p, &drawn, t] {
      drawn[t].reserve(kEach);
      for (int i = 0; i < kEach; ++i) drawn[t].push_back(p.GetMsgid());
    });
  for (auto& t : threads) t.join();
  kestrix::set_local_time_source(nullptr);
  std::set<uint64_t> all;
  for (const auto& ids : drawn) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(size_t{kThreads} * kEach, all.size());
}

TEST(MessageId, NetworkOrderOnTheWire) {
  kt::FixedClock clock;
  Probe host, network;
  std::strcpy(host.gateway_code, "12");
  std::strcpy(network.gateway_code, "12");
  host.msgid_seq = 1;
  network.msgid_seq = 1;
  network.msgid_network_order = true;
  const uint64_t h = host.GetWireMsgid(), n = network.GetWireMsgid();
  const unsigned char host_bytes[8] = {0x01, 0x00, 0x0C, 0x00, 0x40, 0x52, 0x34, 0xC5};
  const unsigned char network_bytes[8] = {0xC5, 0x34, 0x52, 0x40, 0x00, 0x0C, 0x00, 0x01};
  EXPECT_EQ(0, std::memcmp(&h, host_bytes, 8));
  EXPECT_EQ(0, std::memcmp(&n, network_bytes, 8));
}

TEST(MessageId, GatewayCodeDigits) {
  kt::FixedClock clock;
  struct Case {
    const char* gateway_code;
    const char* parsed;
  } cases[] = {
      {"", "000000"}, {"12", "000012"}, {"999999", "999999"}, {"12ab", "000012"}, {"x1", "000000"}};
  for (const Case& c : cases) {
    Probe p;
    std::strcpy(p.gateway_code, c.gateway_code);
    std::string time, code;
    int sequence = 0;
    ParseMsgid(p.GetMsgid(), time, code, sequence);
    EXPECT_EQ(c.parsed, code) << c.gateway_code;
  }
}

TEST(MessageId, HighestBitSetForLateMonths) {
  kt::FixedClock clock;
  Probe p;
  EXPECT_NE(0u, p.GetMsgid() >> 63);  // December
}

TEST(Counters, FirstRequestAndWrap) {
  Probe p;
  EXPECT_EQ(0u, p.IncreaseSeqId());
  EXPECT_EQ(1u, p.GetSeqId());

  p.msgid_seq = 65535;
  EXPECT_EQ(65535u, p.IncreaseMsgIdSeq());
  EXPECT_EQ(0u, p.IncreaseMsgIdSeq());
  EXPECT_EQ(0u, p.link_seq.load());

  p.seq_id = 0xFFFFFFFFu;
  EXPECT_EQ(0xFFFFFFFFu, p.IncreaseSeqId());
  EXPECT_EQ(0u, p.GetSeqId());
}

TEST(Counters, CopiesCountIndependently) {
  Probe p;
  p.IncreaseSmscSeqId();
  CCmpp copy(p);
  EXPECT_EQ(1u, copy.IncreaseSmscSeqId());
  EXPECT_EQ(1u, p.IncreaseSmscSeqId());
}

TEST(TimeTexts, DateTimeAndDoneTime) {
  kt::FixedClock clock;
  Probe p;
  EXPECT_EQ("091210130509", GetDateTime());
  EXPECT_EQ("1210130509", p.GetDoneTime());
}

TEST(TimeTexts, LinkIdFromPrefixAndCounter) {
  kt::FixedClock clock;
  Probe p;
  std::strcpy(p.linkid_prefix, "AB");
  cmpp_linkid first{}, second{};
  std::memset(&first, 0x55, sizeof first);
  p.GetLinkId(&first);
  p.GetLinkId(&second);
  EXPECT_EQ(0, std::memcmp(first.prefix, "AB\0\0", 4));
  EXPECT_EQ(0, std::memcmp(first.datetime, "091210130509", 12));
  EXPECT_EQ(first.seq + 1u, +second.seq);
}

TEST(Helpers, Hton64) {
  EXPECT_EQ(0x0807060504030201ull, hton64(0x0102030405060708ull));
  EXPECT_EQ(0x0102030405060708ull, hton64(hton64(0x0102030405060708ull)));
}

TEST(Helpers, GetSubStr) {
  EXPECT_EQ("AB", GetSubStr("AB\0CD", 5));
  EXPECT_EQ("AB", GetSubStr("ABC", 2));
  EXPECT_EQ("", GetSubStr(nullptr, 5));
  EXPECT_EQ("", GetSubStr("ABC", 0));
  std::string wide(2000, 'x');
  EXPECT_EQ(wide, GetSubStr(wide.c_str(), 2000));
}

}  // namespace
