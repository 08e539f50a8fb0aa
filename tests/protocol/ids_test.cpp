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
  // From the top bit down the fields are month 4 bits, day 5, hour 5, minute 6, second 6, gateway
  // 22 and sequence 16. Month 12, day 10, 13:05:09, gateway 12 and sequence 1 give
  // 0xC5345240000C0001; these are its bytes in little-endian memory.
  const unsigned char expected[8] = {0x01, 0x00, 0x0C, 0x00, 0x40, 0x52, 0x34, 0xC5};
  EXPECT_EQ(0, std::memcmp(&id, expected, 8));

  std::string time, code;
  int sequence = -1;
  ParseMsgid(id, time, code, sequence);
  EXPECT_EQ("1210130509", time);
  EXPECT_EQ("000012", code);
  EXPECT_EQ(1, sequence);
}

// A local time that tests move by hand: 10 December 2009 13:05, at the
// second in g_second.
std::atomic<int> g_second{9};
std::tm settable_time() {
  std::tm t = kt::fixed_time();
  t.tm_sec = g_second;
  return t;
}

std::string time_of(uint64_t id) {
  std::string time, code;
  int sequence = 0;
  ParseMsgid(id, time, code, sequence);
  return time;
}

// 65 536 identifiers a second, stamped with that second and never a later
// one: once they are spent nothing more is drawn until the local time moves
// on, and a local time that goes back keeps the latest second reached.
TEST(MessageId, AtMostTheSecondsSequencesAndNeverAheadOfTheClock) {
  g_second = 9;
  kestrix::set_local_time_source(&settable_time);
  Probe p;
  p.msgid_seq = 65530;  // the 16-bit counter wraps inside the first second
  std::set<uint64_t> seen;
  auto draw = [&](int n, const char* expected_time) {
    for (int i = 0; i < n; ++i) {
      uint64_t id = 0;
      ASSERT_TRUE(p.TryMsgidRange(1, id)) << "at " << seen.size();
      ASSERT_TRUE(seen.insert(id).second) << "repeated after " << seen.size();
      ASSERT_EQ(expected_time, time_of(id)) << "at " << seen.size();
    }
  };
  auto spent = [&] {
    uint64_t id = 7;
    EXPECT_FALSE(p.TryMsgidRange(1, id));
    EXPECT_EQ(7u, id);
  };
  draw(65536, "1210130509");
  spent();
  spent();  // a refusal takes no sequence
  g_second = 10;
  draw(65536, "1210130510");
  spent();
  g_second = 9;  // the local time went back: the second reached stays spent
  spent();
  g_second = 30;
  draw(1, "1210130530");
  g_second = 29;
  draw(1, "1210130530");
  kestrix::set_local_time_source(nullptr);
}

// A range of identifiers for a group submit: consecutive sequences under
// one time, wrapping 65535 to 0; the next identifier follows the range, and
// a range that does not fit in what is left of the second is not drawn.
TEST(MessageId, RangeDrawnAtOnce) {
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
  uint64_t id = 0;
  EXPECT_FALSE(p.TryMsgidRange(65533, id));  // one more than is left
  ASSERT_TRUE(p.TryMsgidRange(65532, id));   // sequences 2 .. 65533: the second's last room
  EXPECT_EQ("1210130509", time_of(id));
  EXPECT_EQ(2u, id & 0xFFFF);
  EXPECT_FALSE(p.TryMsgidRange(1, id));
  g_second = 10;
  ASSERT_TRUE(p.TryMsgidRange(65535, id));  // 65534 .. 65532
  EXPECT_EQ("1210130510", time_of(id));
  EXPECT_EQ(65534u, id & 0xFFFF);
  EXPECT_EQ("1210130510", time_of(p.GetMsgid()));  // 65533, the last of it
  EXPECT_FALSE(p.TryMsgidRange(1, id));
  kestrix::set_local_time_source(nullptr);
}

// The waiting form: a draw in a spent second returns once the local time
// has moved on, with an identifier of the new second.
TEST(MessageId, DrawInASpentSecondWaitsForTheNext) {
  g_second = 9;
  kestrix::set_local_time_source(&settable_time);
  Probe p;
  const uint64_t first = p.GetMsgidRange(65535);
  uint64_t id = 0;
  ASSERT_TRUE(p.TryMsgidRange(1, id));
  uint64_t waited = 0;
  std::thread drawer([&] { waited = p.GetMsgid(); });
  g_second = 10;
  drawer.join();
  kestrix::set_local_time_source(nullptr);
  EXPECT_EQ("1210130509", time_of(first));
  EXPECT_EQ("1210130510", time_of(waited));
}

TEST(MessageId, UniqueAcrossThreads) {
  g_second = 9;
  kestrix::set_local_time_source(&settable_time);
  Probe p;
  constexpr int kThreads = 4, kEach = 16384;  // the whole second's sequences
  std::vector<std::vector<uint64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&p, &drawn, t] {
      drawn[t].reserve(kEach);
      for (int i = 0; i < kEach; ++i) drawn[t].push_back(p.GetMsgid());
    });
  for (auto& t : threads) t.join();
  uint64_t more = 0;
  EXPECT_FALSE(p.TryMsgidRange(1, more));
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
  // The month fills the top four bits, so months from 8 on set bit 63; December is 1100 in binary.
  // Held in a signed type, such an identifier would be negative.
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
  // The copy takes over the count of 1 and then steps its own. With a shared counter the second of
  // these calls would return 2.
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
  // The filler shows that the two prefix bytes after AB are written as zeros, not left as they
  // were.
  std::memset(&first, 0x55, sizeof first);
  p.GetLinkId(&first);
  p.GetLinkId(&second);
  EXPECT_EQ(0, std::memcmp(first.prefix, "AB\0\0", 4));
  EXPECT_EQ(0, std::memcmp(first.datetime, "091210130509", 12));
  // The unary plus makes a temporary, so EXPECT_EQ's reference parameters do not bind to the
  // record's field.
  EXPECT_EQ(first.seq + 1u, +second.seq);
}

TEST(Helpers, Hton64) {
  EXPECT_EQ(0x0807060504030201ull, hton64(0x0102030405060708ull));
  EXPECT_EQ(0x0102030405060708ull, hton64(hton64(0x0102030405060708ull)));
}

TEST(Helpers, GetSubStr) {
  // The length is an upper limit: copying ends at the first zero byte, here before CD.
  EXPECT_EQ("AB", GetSubStr("AB\0CD", 5));
  EXPECT_EQ("AB", GetSubStr("ABC", 2));
  EXPECT_EQ("", GetSubStr(nullptr, 5));
  EXPECT_EQ("", GetSubStr("ABC", 0));
  std::string wide(2000, 'x');
  EXPECT_EQ(wide, GetSubStr(wide.c_str(), 2000));
}

}  // namespace
