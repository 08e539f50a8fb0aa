// split_message and Reassembler in memory: part sizes and headers, what a
// format cannot carry, and joining parts back byte for byte.
#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "client/long_message.h"

namespace {

// The reference encoding of a whole text, straight from iconv.
std::string iconv_encode(const std::string& utf8, const char* to) {
  // The caller's text must be valid UTF-8 that the target charset can hold; a failed open or
  // conversion is recorded by EXPECT, so the test fails but still runs on.
  iconv_t cd = iconv_open(to, "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  // Four output bytes per input byte is more than UCS-2BE or GB18030 needs, so a single iconv call
  // converts the whole text.
  std::string out(utf8.size() * 4, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  EXPECT_NE(iconv(cd, &in, &in_left, &dst, &dst_left), static_cast<size_t>(-1));
  iconv_close(cd);
  // iconv lowers dst_left by what it wrote, so the difference is the encoded length; 600 UTF-8
  // bytes of 200 Chinese characters shrink from a 2400-byte buffer to 400.
  out.resize(out.size() - dst_left);
  return out;
}

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// 200 Chinese characters.
std::string chinese_200() {
  return repeat("长短信测试中文内容好", 20);
}

// Sizes without the 6-byte concatenation header, which only parts with TP_udhi set carry, so the
// expected numbers count text bytes alone.
std::vector<size_t> body_sizes(const std::vector<MessagePart>& parts) {
  std::vector<size_t> sizes;
  for (const auto& p : parts) sizes.push_back(p.content.size() - (p.tp_udhi ? 6 : 0));
  return sizes;
}

TEST(SplitMessage, PartSizesByFormat) {
  struct Case {
    const char* name;
    uint8_t fmt;
    std::string text;
    std::vector<size_t> bodies;
    size_t reserve = 0;  // bytes left free per part
  } cases[] = {
      {"ascii single at 159", kMsgFmtAscii, std::string(159, 'a'), {159}},
      {"ascii parts of 134", kMsgFmtAscii, std::string(160, 'a'), {134, 26}},
      {"ucs2 single at 70", kMsgFmtUcs2, repeat("中", 70), {140}},
      {"ucs2 parts of 67", kMsgFmtUcs2, repeat("中", 71), {134, 8}},
      {"ucs2 200 characters", kMsgFmtUcs2, chinese_200(), {134, 134, 132}},
      // A surrogate pair at characters 67 and 68 moves whole to part 2.
      {"ucs2 surrogate pair kept whole",
       kMsgFmtUcs2,
       repeat("a", 66) + "\xF0\x9F\x98\x80" + "bbbbb",
       {132, 14}},
      {"gbk single at 140 bytes", kMsgFmtGbk, repeat("中", 70), {140}},
      // 'a' + 67 two-byte characters: 134 bytes would cut the 67th in two.
      {"gbk two-byte character kept whole", kMsgFmtGbk, "a" + repeat("中", 70), {133, 8}},
      {"gbk 200 characters", kMsgFmtGbk, chinese_200(), {134, 134, 132}},
      {"empty text", kMsgFmtUcs2, "", {0}},
      // Room for a signature of 6 characters (12 bytes in UCS-2 and GBK).
      {"ucs2 one message with room", kMsgFmtUcs2, repeat("中", 64), {128}, 12},
      {"ucs2 full message overflows the room", kMsgFmtUcs2, repeat("中", 70), {122, 18}, 12},
      {"gbk full message overflows the room", kMsgFmtGbk, repeat("中", 70), {122, 18}, 12},
      {"ascii parts with room", kMsgFmtAscii, std::string(200, 'a'), {124, 76}, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MessagePart> parts;
    ASSERT_EQ(kSplitOk, split_message(c.text, c.fmt, 0x41, parts, nullptr, c.reserve));
    EXPECT_EQ(c.bodies, body_sizes(parts));
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts.size(), parts[i].pk_total);
      EXPECT_EQ(i + 1, parts[i].pk_number);
      EXPECT_EQ(parts.size() > 1 ? 1 : 0, parts[i].tp_udhi);
      EXPECT_LE(parts[i].content.size(), c.fmt == kMsgFmtAscii && parts.size() == 1 ? 159u : 140u);
    }
  }
}

TEST(SplitMessage, PartsCarryTheConcatenationHeaderAndJoinToTheWholeEncoding) {
  const std::string text = chinese_200();
  for (auto [fmt, charset] :
       {std::pair<uint8_t, const char*>{kMsgFmtUcs2, "UCS-2BE"}, {kMsgFmtGbk, "GB18030"}}) {
    SCOPED_TRACE(charset);
    std::vector<MessagePart> parts;
    ASSERT_EQ(kSplitOk, split_message(text, fmt, 0xA7, parts));
    std::string joined;
    for (const auto& p : parts) {
      const unsigned char expected[6] = {
          0x05, 0x00, 0x03, 0xA7, static_cast<unsigned char>(parts.size()), p.pk_number};
      ASSERT_EQ(0, std::memcmp(expected, p.content.data(), 6));
      joined += p.content.substr(6);
    }
    EXPECT_EQ(iconv_encode(text, charset), joined);
  }
}

TEST(SplitMessage, ErrorsNameWhatFailed) {
  struct Case {
    const char* name;
    uint8_t fmt;
    std::string text;
    int result;
    std::string names;  // part of the error text
    size_t reserve = 0;
  } cases[] = {
      {"ascii cannot carry é", kMsgFmtAscii, "caf\xC3\xA9", kSplitNotEncodable,
       "character 3 (U+00E9)"},
      {"gbk cannot carry an emoji", kMsgFmtGbk, "中文\xF0\x9F\x98\x80", kSplitNotEncodable,
       "U+1F600"},
      {"broken utf-8", kMsgFmtUcs2, "ab\xE4\xB8", kSplitBadUtf8, "byte 2"},
      {"utf-8 encoded surrogate", kMsgFmtUcs2, "\xED\xA0\x80", kSplitBadUtf8, "byte 0"},
      {"more than 255 parts", kMsgFmtAscii, std::string(134 * 255 + 1, 'x'), kSplitTooManyParts,
       "256 parts"},
      {"unknown format", 4, "abc", kSplitUnknownFormat, "Msg_Fmt 4"},
      {"room that fills a part", kMsgFmtUcs2, "abc", kSplitNoRoom, "131 bytes", 131},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MessagePart> parts(1);
    std::string error;
    EXPECT_EQ(c.result, split_message(c.text, c.fmt, 0, parts, &error, c.reserve));
    EXPECT_TRUE(parts.empty());
    EXPECT_NE(std::string::npos, error.find(c.names)) << error;
  }
  std::vector<MessagePart> parts;
  EXPECT_EQ(kSplitOk, split_message(std::string(134 * 255, 'x'), kMsgFmtAscii, 0, parts));
  EXPECT_EQ(255u, parts.size());
}

// ------------------------------------------------------------ Reassembler

cmpp_smgtosp deliver(const std::string& content, uint8_t udhi, const char* source = "13900000001",
                     const char* dest = "10658888", uint8_t fmt = kMsgFmtUcs2) {
  // Zeroing the record pads the ids with zero bytes and leaves Registered_Delivery 0, so it is not
  // taken for a status report unless a test sets that field.
  cmpp_smgtosp r{};
  r.Command_Id = CMPP_DELIVER;
  // Records built here share one Sequence_Id, so the tests cannot lean on it to tell parts apart.
  r.Sequence_Id = 7;
  cmpp_deliver& d = r.body.deliver;
  std::memcpy(d.Dest_Id, dest, std::min(std::strlen(dest), sizeof d.Dest_Id));
  std::memcpy(d.Src_terminal_Id, source, std::min(std::strlen(source), sizeof d.Src_terminal_Id));
  d.TP_udhi = udhi;
  d.Msg_Fmt = fmt;
  // The length is a single byte while the copy below takes the whole content, so content must fit
  // both that byte and Msg_Content; split parts stay within 140.
  d.Msg_Length = static_cast<uint8_t>(content.size());
  std::memcpy(d.Msg_Content, content.data(), content.size());
  r.Total_Length = 109 + d.Msg_Length;
  return r;
}

std::string header16(uint16_t ref, uint8_t total, uint8_t n) {
  const char h[7] = {0x06,
                     0x08,
                     0x04,
                     static_cast<char>(ref >> 8),
                     static_cast<char>(ref & 0xFF),
                     static_cast<char>(total),
                     static_cast<char>(n)};
  return std::string(h, 7);
}

struct Joined {
  std::mutex lock;
  std::vector<JoinedMessage> messages;
  std::vector<IncompleteMessage> incomplete;
  std::condition_variable changed;
  std::vector<cmpp_smgtosp> repeats;
  Reassembler reassembler{[this](const JoinedMessage& m) { add(messages, m); },
                          [this](const IncompleteMessage& m) { add(incomplete, m); }};
  Joined() {
    reassembler.on_repeat = [this](const cmpp_smgtosp& r) { add(repeats, r); };
  }

  template <typename T>
  void add(std::vector<T>& to, const T& item) {
    std::lock_guard<std::mutex> guard(lock);
    to.push_back(item);
    changed.notify_all();
  }
  bool wait_incomplete(size_t n) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(10),
                            [&] { return incomplete.size() >= n; });
  }
  size_t message_count() {
    std::lock_guard<std::mutex> guard(lock);
    return messages.size();
  }
};

TEST(SplitMessage, SignatureRoomIsItsLengthInTheFormat) {
  // The odd start value shows that the result is written, not added to: six characters give 12
  // bytes, and four Chinese characters plus "TD" give 4 * 2 + 2 = 10.
  size_t bytes = 99;
  EXPECT_EQ(kSplitOk, signature_room("【示例公司】", kMsgFmtUcs2, bytes));
  EXPECT_EQ(12u, bytes);
  EXPECT_EQ(kSplitOk, signature_room("回复TD退订", kMsgFmtGbk, bytes));
  EXPECT_EQ(10u, bytes);
  std::string error;
  EXPECT_EQ(kSplitNotEncodable, signature_room("【示例公司】", kMsgFmtAscii, bytes, &error));
  EXPECT_NE(std::string::npos, error.find("U+3010")) << error;
}

TEST(Reassembler, PartsOutOfOrderAndTwiceAreJoinedOnce) {
  const std::string text = chinese_200();
  for (uint8_t fmt : {kMsgFmtUcs2, kMsgFmtGbk}) {
    std::vector<MessagePart> parts;
    ASSERT_EQ(kSplitOk, split_message(text, fmt, 9, parts));
    ASSERT_EQ(3u, parts.size());
    Joined j;
    for (size_t i : {2, 0, 2, 0, 1})
      j.reassembler.feed(deliver(parts[i].content, 1, "13900000001", "1065", fmt));
    ASSERT_EQ(1u, j.message_count());
    const JoinedMessage& m = j.messages[0];
    EXPECT_EQ(iconv_encode(text, fmt == kMsgFmtUcs2 ? "UCS-2BE" : "GB18030"), m.content);
    EXPECT_EQ(3, m.parts);
    EXPECT_EQ(fmt, m.record.body.deliver.Msg_Fmt);
    // The part that completed it, sent again: a repeat for its answer, no
    // new set (which would end incomplete later).
    j.reassembler.feed(deliver(parts[1].content, 1, "13900000001", "1065", fmt));
    EXPECT_EQ(1u, j.message_count());
    EXPECT_EQ(0u, j.reassembler.open_sets());
    ASSERT_EQ(1u, j.repeats.size());
    EXPECT_EQ(parts[1].content.size(), j.repeats[0].body.deliver.Msg_Length);
    // The set is gone once joined: a late copy of another of its parts
    // opens a set of its own, which is never handed on as a message...
    j.reassembler.feed(deliver(parts[0].content, 1, "13900000001", "1065", fmt));
    EXPECT_EQ(1u, j.reassembler.open_sets());
    EXPECT_EQ(1u, j.message_count());
    // ...unless the gateway sends every part again: then it is joined again.
    for (size_t i : {1, 2})
      j.reassembler.feed(deliver(parts[i].content, 1, "13900000001", "1065", fmt));
    EXPECT_EQ(2u, j.message_count());
    EXPECT_EQ(0u, j.reassembler.open_sets());
    EXPECT_EQ(1u, j.repeats.size());
  }
}

TEST(Reassembler, SixteenBitReferenceAndSetsKeptApart) {
  Joined j;
  // Same reference and total from two numbers, and a 16-bit reference.
  j.reassembler.feed(deliver(header16(0x1234, 2, 2) + "B2", 1, "139A"));
  // Length 6 is passed because the literal holds a zero byte. The text is appended separately,
  // since "\x01A1" would be read as one long hex escape.
  j.reassembler.feed(deliver(std::string("\x05\x00\x03\x34\x02\x01", 6) + "A1", 1, "139A"));
  j.reassembler.feed(deliver(std::string("\x05\x00\x03\x34\x02\x01", 6) + "C1", 1, "139C"));
  // The low byte of 0x1234 is 0x34, the same as the 8-bit reference from the same sender, so
  // keeping only the low byte would mix B with A. Messages come out in the order their sets fill:
  // B, A, C.
  j.reassembler.feed(deliver(header16(0x1234, 2, 1) + "B1", 1, "139A"));
  j.reassembler.feed(deliver(std::string("\x05\x00\x03\x34\x02\x02", 6) + "A2", 1, "139A"));
  j.reassembler.feed(deliver(std::string("\x05\x00\x03\x34\x02\x02", 6) + "C2", 1, "139C"));
  ASSERT_EQ(3u, j.message_count());
  EXPECT_EQ("B1B2", j.messages[0].content);
  EXPECT_EQ("A1A2", j.messages[1].content);
  EXPECT_EQ("C1C2", j.messages[2].content);
}

TEST(Reassembler, LostPartIsReportedIncompleteNeverHandedOn) {
  Joined j;
  // The limit is short so the wait ends soon, and it is set before the first feed so that it
  // covers the set opened there.
  j.reassembler.time_limit_ms = 50;
  std::vector<MessagePart> parts;
  ASSERT_EQ(kSplitOk, split_message(chinese_200(), kMsgFmtUcs2, 3, parts));
  j.reassembler.feed(deliver(parts[0].content, 1, "13900000002", "1065"));
  j.reassembler.feed(deliver(parts[2].content, 1, "13900000002", "1065"));
  ASSERT_TRUE(j.wait_incomplete(1));
  EXPECT_EQ(0u, j.message_count());
  const IncompleteMessage& lost = j.incomplete[0];
  EXPECT_EQ("13900000002", lost.source);
  EXPECT_EQ("1065", lost.destination);
  EXPECT_EQ(3, lost.reference);
  EXPECT_EQ(3, lost.total);
  // Received parts are listed by their numbers from 1, in ascending order, not by vector index.
  EXPECT_EQ((std::vector<uint8_t>{1, 3}), lost.received);
  // The missing part arriving late starts a new set; it does not complete the old one.
  j.reassembler.feed(deliver(parts[1].content, 1, "13900000002", "1065"));
  EXPECT_EQ(0u, j.message_count());
  // The late part 2 sits alone in its set, which then runs out of time as well and gives the
  // second report.
  ASSERT_TRUE(j.wait_incomplete(2));
}

TEST(Reassembler, AReusedReferenceIsANewMessage) {
  const std::string p1 = std::string("\x05\x00\x03\x21\x02\x01", 6);
  const std::string p2 = std::string("\x05\x00\x03\x21\x02\x02", 6);
  Joined j;
  // The same reference, with the same part 1, right after the first message.
  for (const char* second : {"B2", "C2"}) {
    j.reassembler.feed(deliver(p1 + "A1", 1, "139"));
    j.reassembler.feed(deliver(p2 + second, 1, "139"));
  }
  ASSERT_EQ(2u, j.message_count());
  EXPECT_EQ("A1B2", j.messages[0].content);
  EXPECT_EQ("A1C2", j.messages[1].content);
  // Part 1 of another message before the first one's part 2: the first is
  // incomplete, never joined with the other's part 2.
  j.reassembler.feed(deliver(p1 + "D1", 1, "139"));
  // The part number matches D1 but the content differs, which marks a new message; an identical
  // copy, as in the out-of-order test, is simply dropped while its set is open.
  j.reassembler.feed(deliver(p1 + "E1", 1, "139"));
  j.reassembler.feed(deliver(p2 + "E2", 1, "139"));
  ASSERT_EQ(3u, j.message_count());
  EXPECT_EQ("E1E2", j.messages[2].content);
  // Read without waiting, so the report of the displaced set has to come before feed returns.
  ASSERT_EQ(1u, j.incomplete.size());
  EXPECT_EQ((std::vector<uint8_t>{1}), j.incomplete[0].received);
}

TEST(Reassembler, OpenSetsAreCappedOldestDroppedFirst) {
  Joined j;
  j.reassembler.max_open_sets = 3;
  auto part = [](uint8_t ref, uint8_t n) {
    return std::string("\x05\x00\x03", 3) + char(ref) + '\x02' + char(n);
  };
  for (uint8_t ref = 1; ref <= 5; ++ref) j.reassembler.feed(deliver(part(ref, 1) + "x", 1, "139"));
  EXPECT_EQ(3u, j.reassembler.open_sets());
  ASSERT_EQ(2u, j.incomplete.size());
  EXPECT_EQ(1, j.incomplete[0].reference);
  EXPECT_EQ(2, j.incomplete[1].reference);
  for (uint8_t ref = 5; ref >= 1; --ref) j.reassembler.feed(deliver(part(ref, 2) + "y", 1, "139"));
  EXPECT_EQ(3u, j.message_count());  // sets 3 to 5; parts 2 of 1 and 2 wait alone
  EXPECT_EQ(2u, j.reassembler.open_sets());
}

// The bytes the open sets hold are capped too: the oldest sets go first,
// never the set the part belongs to, and what is dropped no longer counts.
TEST(Reassembler, OpenBytesAreCappedOldestDroppedFirst) {
  Joined j;
  const size_t part = j.reassembler.open_bytes() + sizeof(cmpp_smgtosp);  // a part costs more
  j.reassembler.max_open_bytes = 3 * part + 3 * 200;  // three parts' worth, not four
  auto piece = [](uint8_t ref, uint8_t total, uint8_t n) {
    return std::string("\x05\x00\x03", 3) + char(ref) + char(total) + char(n) + "x";
  };
  for (uint8_t ref = 1; ref <= 5; ++ref) j.reassembler.feed(deliver(piece(ref, 2, 1), 1, "139"));
  EXPECT_EQ(3u, j.reassembler.open_sets());
  EXPECT_LE(j.reassembler.open_bytes(), j.reassembler.max_open_bytes.load());
  ASSERT_EQ(2u, j.incomplete.size());
  EXPECT_EQ(1, j.incomplete[0].reference);
  EXPECT_EQ(2, j.incomplete[1].reference);
  // A set larger than the cap on its own is still joined: only others make room.
  j.reassembler.max_open_bytes = 1;
  for (uint8_t n = 1; n <= 4; ++n) j.reassembler.feed(deliver(piece(9, 4, n), 1, "138"));
  ASSERT_EQ(1u, j.message_count());
  EXPECT_EQ("xxxx", j.messages[0].content);
  EXPECT_EQ(5u, j.incomplete.size());
  EXPECT_EQ(0u, j.reassembler.open_bytes());
}

TEST(Reassembler, ReportsSingleMessagesAndOtherRecordsPassStraightThrough) {
  Joined j;
  cmpp_smgtosp report = deliver("", 0);
  report.body.deliver.Registered_Delivery = 1;
  report.body.deliver.Report.Msg_Id = 0x1122334455667788ull;
  cmpp_smgtosp resp{};
  resp.Command_Id = CMPP_SUBMIT_RESP;
  // TP_udhi 1 without a concatenation element: a single message as it stands.
  const std::string port_header("\x04\x05\x02\x0B\x84", 5);
  j.reassembler.feed(deliver("hello", 0));
  j.reassembler.feed(report);
  j.reassembler.feed(resp);
  j.reassembler.feed(deliver(port_header + "x", 1));
  ASSERT_EQ(4u, j.message_count());
  EXPECT_EQ("hello", j.messages[0].content);
  // The whole record is compared, so a report must pass through with no field changed.
  EXPECT_EQ(0, std::memcmp(&report, &j.messages[1].record, sizeof report));
  EXPECT_EQ(CMPP_SUBMIT_RESP, j.messages[2].record.Command_Id);
  // The header stays in the content here, whereas joining strips the concatenation header from
  // each part.
  EXPECT_EQ(port_header + "x", j.messages[3].content);
}

}  // namespace
