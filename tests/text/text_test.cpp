// The text library's conversions and its policy for what does not convert.
#include <gtest/gtest.h>

#include "text/text.h"

namespace {

using kestrix::text::Invalid;

TEST(Text, EachPolicyTreatsABadByteAsItSays) {
  struct Case {
    const char* name;
    std::string in;
    const char* from;
    const char* to;
    Invalid policy;
    std::string out;
    bool complete;
  };
  const Case cases[] = {
      {"gbk to utf-8", "MO\xB2\xE2\xCA\xD4", kestrix::text::kGbk, kestrix::text::kUtf8,
       Invalid::kSkip, "MO测试", true},
      {"bad gbk byte skipped",
       "A\xFF"
       "B",
       kestrix::text::kGbk, kestrix::text::kUtf8, Invalid::kSkip, "AB", false},
      {"bad gbk byte replaced",
       "A\xFF"
       "B",
       kestrix::text::kGbk, kestrix::text::kUtf8, Invalid::kReplace,
       "A\xEF\xBF\xBD"
       "B",
       false},
      {"cut gbk character at the end", "A\xB2", kestrix::text::kGbk, kestrix::text::kUtf8,
       Invalid::kReplace, "A\xEF\xBF\xBD", false},
      {"bad utf-8 byte skipped", "a\xC3(b", kestrix::text::kUtf8, kestrix::text::kGbk,
       Invalid::kSkip, "a(b", false},
      {"utf-8 to ucs-2", "a中", kestrix::text::kUtf8, kestrix::text::kUcs2, Invalid::kSkip,
       std::string("\x00"
                   "a"
                   "\x4E\x2D",
                   4),
       true},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(kestrix::text::convert(c.in, c.from, c.to, c.policy, out), c.complete) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
  }
  EXPECT_EQ(kestrix::text::gbk_for_display("A\xFF"), "A\xEF\xBF\xBD");
}

TEST(Text, ContentInEachFormat) {
  struct Case {
    int fmt;
    std::string text;
    bool ok;
    std::string bytes;
  };
  // The output is checked on failure too: text that is not ASCII comes back unchanged for format
  // 0, while format 4 leaves nothing. A caller must therefore go by the return value and not by
  // whether there are bytes.
  const Case cases[] = {
      {15, "你好", true, "\xC4\xE3\xBA\xC3"},
      {8, "你好", true, "\x4F\x60\x59\x7D"},
      {0, "hello", true, "hello"},
      {0, "h\xC3\xA9", false, "h\xC3\xA9"},  // not ASCII
      {4, "hello", false, ""},               // not a text format
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(kestrix::text::encode_content(c.text, c.fmt, out), c.ok) << c.fmt << " " << c.text;
    EXPECT_EQ(out, c.bytes) << c.fmt << " " << c.text;
    // Only a successful encoding has to survive the way back.
    if (c.ok) {
      EXPECT_EQ(kestrix::text::decode_content(out, c.fmt), c.text) << c.fmt;
    }
  }
}

TEST(Text, StrictGbkHasNoFourByteForms) {
  // One encoder and one output string serve all three calls; what a failed call leaves in the
  // string is not checked.
  kestrix::text::GbkCharEncoder gbk;
  std::string out;
  ASSERT_TRUE(gbk.encode("中", out));
  EXPECT_EQ(out, "\xD6\xD0");
  EXPECT_FALSE(gbk.encode("\xF0\x9F\x98\x80", out));  // U+1F600: GB18030 only, in four bytes
  EXPECT_FALSE(gbk.encode("\xC3", out));              // a cut UTF-8 sequence
}

}  // namespace
