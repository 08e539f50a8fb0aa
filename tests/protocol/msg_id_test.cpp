#include <gtest/gtest.h>

#include <cstring>

#include "protocol/msg_id.h"

namespace {

// The wire bytes stand most significant first, so text is the same bytes written as hex digits.
struct Row {
  unsigned char wire[8];
  int month, day, hour, minute, second;
  uint32_t gateway;
  uint16_t sequence;
  const char* text;
};

// 10 December 13:05:09, gateway 12, sequence 1; the last second of a year;
// every field at its widest; all zero.
const Row kRows[] = {
    {{0xC5, 0x34, 0x52, 0x40, 0x00, 0x0C, 0x00, 0x01}, 12, 10, 13, 5, 9, 12, 1, "c5345240000c0001"},
    {{0xCF, 0xDF, 0xBE, 0xC0, 0x00, 0x00, 0xFF, 0xFF},
     12,
     31,
     23,
     59,
     59,
     0,
     65535,
     "cfdfbec00000ffff"},
    {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
     15,
     31,
     31,
     63,
     63,
     0x3FFFFF,
     65535,
     "ffffffffffffffff"},
    {{0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 0, 0, 0, 0, 0, "0000000000000000"},
};

TEST(MsgIdType, FieldsAndTextOfWireBytes) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.text);
    uint64_t stored;
    std::memcpy(&stored, row.wire, sizeof stored);  // as a record's field holds it
    const MsgId id = MsgId::from_wire(stored);
    EXPECT_EQ(id, MsgId::from_wire(static_cast<const void*>(row.wire)));
    EXPECT_EQ(stored, id.wire());
    EXPECT_EQ(row.month, id.month());
    EXPECT_EQ(row.day, id.day());
    EXPECT_EQ(row.hour, id.hour());
    EXPECT_EQ(row.minute, id.minute());
    EXPECT_EQ(row.second, id.second());
    EXPECT_EQ(row.gateway, id.gateway());
    EXPECT_EQ(row.sequence, id.sequence());
    EXPECT_EQ(row.text, id.text());
    EXPECT_EQ(id, MsgId::from_fields(row.month, row.day, row.hour, row.minute, row.second,
                                     row.gateway, row.sequence));
    MsgId parsed;
    ASSERT_TRUE(MsgId::parse(row.text, parsed));
    EXPECT_EQ(id, parsed);
    ASSERT_TRUE(MsgId::parse(std::to_string(id.value()), parsed));  // the decimal value
    EXPECT_EQ(id, parsed);
  }
}

TEST(MsgIdType, PlusWrapsTheSequenceOnly) {
  const MsgId year_end = MsgId::from_fields(12, 31, 23, 59, 59, 12, 65534);
  EXPECT_EQ(MsgId::from_fields(12, 31, 23, 59, 59, 12, 65535), year_end.plus(1));
  // 65534 + 2 is 65536, which wraps to 0. A carry out of the 16 bits would turn gateway 12 into
  // 13.
  EXPECT_EQ(MsgId::from_fields(12, 31, 23, 59, 59, 12, 0), year_end.plus(2));
  EXPECT_EQ(MsgId::from_fields(12, 31, 23, 59, 59, 12, 1), year_end.plus(3));
  EXPECT_EQ("cfdfbec0000cfffe", year_end.text());
  EXPECT_EQ("cfdfbec0000c0000", year_end.plus(2).text());

  uint32_t index = 99;
  EXPECT_TRUE(year_end.plus(2).in_range(year_end, 3, index));
  EXPECT_EQ(2u, index);
  EXPECT_FALSE(year_end.plus(3).in_range(year_end, 3, index));
  // Sequence 65535 alone would be index 1 of the range, but the second differs, so the time has to
  // match too.
  EXPECT_FALSE(MsgId::from_fields(12, 31, 23, 59, 58, 12, 65535).in_range(year_end, 3, index));
}

TEST(MsgIdType, ParseRefusesOtherTexts) {
  MsgId id;
  for (const char* bad : {"", "c5345240000c000", "c5345240000c00011", "g5345240000c0001",
                          "18446744073709551616", "-1", "12 3"})
    EXPECT_FALSE(MsgId::parse(bad, id)) << bad;
  ASSERT_TRUE(MsgId::parse("C5345240000C0001", id));
  EXPECT_EQ("c5345240000c0001", id.text());
}

}  // namespace
