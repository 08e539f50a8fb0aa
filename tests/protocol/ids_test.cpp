#include <gtest/gtest.h>

#include <cstring>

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

TEST(MessageId, GatewayCodeDigits) {
  kt::FixedClock clock;
  struct Case {
    const char* gateway_code;
    const char* parsed;
  } cases[] = {{"", "000000"}, {"12", "000012"}, {"999999", "999999"}, {"12ab", "000012"}, {"x1", "000000"}};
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
