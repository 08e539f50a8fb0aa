// The packet trace, compared byte for byte.
#include <gtest/gtest.h>

#include <cstring>

#include "support/fixtures.h"

namespace {

using kt::Bytes;
using kt::PacketBuilder;
using kt::Probe;

// The frame around a record looks like a C comment: a slash and 94 stars open it, 94 stars and a
// slash close it. The closing line ends with an extra bare newline, which is part of the compared
// bytes.
const std::string kOpen = "\r\n/" + std::string(94, '*') + "\r\n";
const std::string kClose = std::string(94, '*') + "/\r\n\n";

// Gives the opening frame and the header line without the closing frame, so that a test can put
// the body's fields between this and kClose.
std::string header(uint32_t length, const char* name, uint32_t sequence) {
  return kOpen + "\tTotal_Length: <" + std::to_string(length) + ">, Command_Id: <" + name +
         ">, Sequence_Id: <" + std::to_string(sequence) + ">.\r\n";
}

// Tests reach the trace by two routes: trace_received goes through a socket and yields the hex
// dump as well, while record_of decodes the bytes directly and yields the record text alone. Both
// read the same captured log.
class Trace : public ::testing::Test {
 protected:
  // The captured log lives outside the fixture, so texts from an earlier test would be counted
  // here if it were not cleared.
  void SetUp() override {
    probe.on_log = kt::capture_log;
    kt::clear_captured_log();
  }
  // Traces `packet` as a reader on the SP side would, through a socket pair.
  std::vector<std::string> trace_received(const Bytes& packet) {
    kt::SocketPair pair;
    // The whole packet is written before the read begins, which works in a single thread because
    // these packets are small enough for the socket's buffer.
    kt::write_all(pair.fd_b(), packet);
    cmpp_smgtosp record{};
    uint32_t check = 0;
    probe.RecvSmgMsg(&pair.a, &record, check);
    return kt::captured_log();
  }
  // The record text alone for `packet`.
  std::string record_of(const Bytes& packet) {
    // Zeroed first, so fields that a failed decode leaves alone print as 0 or empty. The result of
    // ComposeCmppPkg is ignored on purpose: SubmitFailingTheTraceDecoding needs the record that is
    // traced after a failure.
    cmpp_pkg record{};
    probe.ComposeCmppPkg(&record, packet.data(), static_cast<int>(packet.size()));
    // Drops whatever decoding logged, so the count below covers TracePkg alone.
    kt::clear_captured_log();
    probe.TracePkg(&record);
    auto log = kt::captured_log();
    // Any count but one comes back as a text such as "<0 texts>", which makes the caller's
    // comparison fail and shows the count.
    return log.size() == 1 ? log[0] : "<" + std::to_string(log.size()) + " texts>";
  }
  Probe probe;
};

TEST_F(Trace, ActiveTestSentByTheClient) {
  kt::SocketPair pair;
  ASSERT_EQ(0, probe.SendActiveTest(&pair.a, 5));
  // Sending logs two texts: the raw bytes, then the decoded record. The 12 bytes are the bare
  // header, holding length 12, command 8 and sequence 5.
  std::vector<std::string> expected = {
      "SP<->SMG:\r\n\t00 00 00 0c 00 00 00 08 00 00 00 05 ",
      header(12, "CMPP_ACTIVE_TEST(0x00000008)", 5) + kClose,
  };
  EXPECT_EQ(expected, kt::captured_log());
}

TEST_F(Trace, ConnectExactText) {
  // The Timestamp is taken from the clock and printed in the record, so the clock must stand still
  // for an exact comparison.
  kt::FixedClock clock;
  kt::SocketPair pair;
  ASSERT_EQ(0, probe.SendConnect(&pair.a, 0, "901234", "secret", 0x30));
  // 39 bytes are 12 of header, 6 of Source_Addr, 16 of digest, 1 of version and 4 of timestamp.
  Bytes wire = kt::read_exact(pair.fd_b(), 39);
  auto log = kt::captured_log();
  ASSERT_EQ(2u, log.size());

  std::string hex = "SP->SMG:\r\n\t";
  std::string auth;
  // The expected dump is built from the bytes actually sent, so the digest need not be computed
  // here. It starts at 12 + 6 = 18 and ends before 34. The break after each 16th byte matches the
  // dump because 39 is not a multiple of 16; with 32 bytes this loop would leave a break at the
  // end.
  for (size_t i = 0; i < wire.size(); ++i) {
    char group[4];
    std::snprintf(group, sizeof group, "%02x ", wire[i]);
    hex += group;
    if (i % 16 == 15) hex += "\r\n\t";
    if (i >= 18 && i < 34) auth += group;
  }
  EXPECT_EQ(hex, log[0]);
  EXPECT_EQ(header(39, "CMPP_CONNECT(0x00000001)", 0) + "\tSource_Addr:\t\t<901234>\r\n" +
                "\tAuthenticationSource:\t<" + auth + ">\r\n" + "\tVersion:\t\t<48>\r\n" +
                "\tTimestamp:\t\t<1210130509>\r\n" + kClose,
            log[1]);
}

Bytes submit_to_three(uint8_t msg_fmt, const std::string& content) {
  PacketBuilder b(CMPP_SUBMIT, 3);
  b.zeros(8)
      .u8(1)
      .u8(1)
      .u8(0)
      .u8(1)
      .text("SVC", 10)
      .u8(2)
      .text("13800000000", 32)
      .u8(0)
      .u8(0)
      .u8(0);
  b.u8(msg_fmt)
      .text("901234", 6)
      .text("01", 2)
      .text("000010", 6)
      .zeros(34)
      .text("10658888", 21)
      .u8(3);
  b.text("13900000001", 32).text("13900000002", 32).text("13900000003", 32).u8(0);
  b.u8(static_cast<uint8_t>(content.size())).raw(content.data(), content.size());
  b.text("LK01", 4).text("091210130509", 12).u32(7);
  return b.finish();
}

// The content "5%d" must come out unchanged, which shows that it is not taken as a printf format.
// The uneven separators in the number list, " , " and then ", ", are part of the exact text.
TEST_F(Trace, SubmitToThreeNumbers) {
  EXPECT_EQ(header(262, "CMPP_SUBMIT(0x00000004)", 3) +
                "\tMsg_Id:\t\t\t<0>\r\n"
                "\tPk_total:\t\t<1>\r\n"
                "\tPk_number:\t\t<1>\r\n"
                "\tRegistered_Deliverey:\t<0>\r\n"
                "\tMsg_Level:\t\t<1>\r\n"
                "\tService_Id:\t\t<SVC>\r\n"
                "\tFee_UserType:\t\t<2>\r\n"
                "\tFee_terminal_Id:\t<13800000000>\r\n"
                "\tFee_terminal_type:\t<0>\r\n"
                "\tTP_pid:\t\t\t<0>\r\n"
                "\tTP_udhi:\t\t<0>\r\n"
                "\tMsg_Fmt:\t\t<15>\r\n"
                "\tMsg_Src:\t\t<901234>\r\n"
                "\tFeeType:\t\t<01>\r\n"
                "\tFeeCode:\t\t<000010>\r\n"
                "\tValid_Time:\t\t<>\r\n"
                "\tAt_Time:\t\t<>\r\n"
                "\tSrc_Id:\t\t\t<10658888>\r\n"
                "\tDestUsr_tl:\t\t<3>\r\n"
                "\tDest_terminal_Id:\t<13900000001 , 13900000002, 13900000003>\r\n"
                "\tDest_terminal_type:\t<0>\r\n"
                "\tMsg_Length:\t\t<3>\r\n"
                "\tMsg_Content:\t\t<5%d>\r\n"
                "\tLinkID:\t\t\t<LK01 091210130509 7>\r\n" +
                kClose,
            record_of(submit_to_three(15, "5%d")));
}

// Msg_Fmt decides how content is shown: 15 is converted from GBK, 0 is printed as it stands and 8
// becomes hex. The format 8 row has a zero byte inside, so its length is given explicitly.
TEST_F(Trace, ContentByFormat) {
  struct Case {
    uint8_t fmt;
    std::string content;
    std::string shown;
  } cases[] = {
      {15, "MO\xB2\xE2\xCA\xD4", "MO测试"},  // GBK shown as UTF-8
      {15, "A\xFF", "A\xEF\xBF\xBD"},        // invalid GBK replaced
      {0, "100%", "100%"},
      {8, std::string("\x4F\x60\x00\x41", 4), "4f 60 00 41 "},
  };
  for (const Case& c : cases) {
    std::string text = record_of(submit_to_three(c.fmt, c.content));
    EXPECT_NE(std::string::npos, text.find("\tMsg_Content:\t\t<" + c.shown + ">\r\n")) << text;
  }
}

TEST_F(Trace, SubmitFailingTheTraceDecoding) {
  // 100 numbers decode for the gateway's reader but not for the trace
  // (code 5): the record shows the header and empty fields.
  PacketBuilder b(CMPP_SUBMIT, 1);
  // 128 zeros after the 12-byte header put the count of 100 at offset 140, where DestUsr_tl lies.
  // The 3200 zeros are its 100 numbers of 32 bytes, so the packet itself is complete.
  b.zeros(128).u8(100).zeros(3200).u8(0).u8(0).zeros(20);
  Bytes packet = b.finish();
  cmpp_pkg record{};
  EXPECT_EQ(5, probe.ComposeCmppPkg(&record, packet.data(), static_cast<int>(packet.size())));
  // The unary plus hands the assertion a plain value instead of a reference to the record's field.
  EXPECT_EQ(0, +record.body.submit.DestUsr_tl);
  // With one number and no content a SUBMIT takes 12 + 128 + 1 + 32 + 1 + 1 + 20 = 195 bytes. One
  // byte less gives code 4, ahead of the complaint about the count.
  EXPECT_EQ(4, probe.ComposeCmppPkg(&record, packet.data(), 194));
  EXPECT_NE(std::string::npos, record_of(packet).find("\tDestUsr_tl:\t\t<0>\r\n"));
}

Bytes status_report() {
  PacketBuilder b(CMPP_DELIVER, 8);
  b.zeros(8)
      .text("901234", 21)
      .text("SVC", 10)
      .u8(0)
      .u8(0)
      .u8(0)
      .text("13900000001", 32)
      .u8(0)
      .u8(1)
      .u8(71);
  b.raw("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8)
      .text("DELIVRD", 7)
      .text("0912101305", 10)
      .text("0912101306", 10);
  b.text("13900000001", 32).u32(42).zeros(20);
  return b.finish();
}

TEST_F(Trace, StatusReport) {
  EXPECT_EQ(header(180, "CMPP_DELIVER(0x00000005)", 8) +
                "\tMsg_Id:\t\t\t<0>\r\n"
                "\tDest_Id:\t\t<901234>\r\n"
                "\tService_Id:\t\t<SVC>\r\n"
                "\tTP_pid:\t\t\t<0>\r\n"
                "\tTP_udhi:\t\t<0>\r\n"
                "\tMsg_Fmt:\t\t<0>\r\n"
                "\tSrc_terminal_Id:\t<13900000001>\r\n"
                "\tSrc_terminal_type:\t<0>\r\n"
                "\tRegistered_Deliverey:\t<1>\r\n"
                "\tMsg_Len:\t\t<71>\r\n"
                "\tStatusReport:-->\r\n"
                "\tMsg_Id:\t\t\t<18446744073709551615>\r\n"
                "\tStat:\t\t\t<DELIVRD>\r\n"
                "\tSubmit_time:\t\t<0912101305>\r\n"
                "\tDone_time:\t\t<0912101306>\r\n"
                "\tDest_terminal_Id:\t<13900000001>\r\n"
                "\tSMSC_sequence:\t\t<42>\r\n"
                "\tLinkID:\t\t\t<  0>\r\n" +
                kClose,
            record_of(status_report()));
}

TEST_F(Trace, DeliverContentBlocks) {
  auto deliver = [](uint8_t registered, const std::string& content) {
    PacketBuilder b(CMPP_DELIVER, 8);
    b.zeros(8)
        .text("901234", 21)
        .text("SVC", 10)
        .u8(0)
        .u8(0)
        .u8(0)
        .text("139", 32)
        .u8(0)
        .u8(registered);
    b.u8(static_cast<uint8_t>(content.size())).raw(content.data(), content.size()).zeros(20);
    return b.finish();
  };
  std::string ordinary = record_of(deliver(0, std::string(200, 'z')));
  EXPECT_NE(std::string::npos, ordinary.find("\tMsgContent:\t\t" + std::string(200, 'z') + "\r\n"));
  std::string other = record_of(deliver(2, "x"));
  EXPECT_EQ(std::string::npos, other.find("MsgContent"));
  EXPECT_EQ(std::string::npos, other.find("StatusReport"));
  EXPECT_NE(std::string::npos, other.find("\tMsg_Len:\t\t<1>\r\n\tLinkID:"));
}

TEST_F(Trace, OtherRecords) {
  struct Case {
    Bytes packet;
    std::string body;
  } cases[] = {
      {PacketBuilder(CMPP_TERMINATE, 1).finish(), ""},
      {PacketBuilder(CMPP_SUBMIT_RESP, 1).raw("\1\0\0\0\0\0\0\0", 8).u32(0).finish(),
       "\tMsg_Id:\t<1>\r\n\tResult:\t<0>\r\n"},
      {PacketBuilder(CMPP_CANCEL, 1).raw("\2\0\0\0\0\0\0\0", 8).finish(), "\tMsg_Id:\t\t<2>\r\n"},
      {PacketBuilder(CMPP_CANCEL_RESP, 1).u32(1).finish(), "\tSuccess_Id:\t\t<1>\r\n"},
      {PacketBuilder(CMPP_ACTIVE_TEST_RESP, 1).u8(0).finish(), "\tReserved:\t<0>\r\n"},
      {PacketBuilder(CMPP_QUERY, 1).text("20091210", 8).u8(1).text("CODE", 10).zeros(8).finish(),
       "\tTime:\t\t<20091210>\r\n\tQuery_Type:\t<1>\r\n\tQuery_Code:\t<CODE>\r\n\tReserve:\t<>"
       "\r\n"},
      {PacketBuilder(CMPP_QUERY_RESP, 1).zeros(19).query_counts().finish(),
       "\tTime:\t\t<>\r\n\tQuery_Type:\t<0>\r\n\tQuery_Code:\t<>\r\n\tMT_TLMsg:\t<1>\r\n\tMT_Tlusr:"
       "\t<2>\r\n"
       "\tMT_Scs:\t\t<5>\r\n\tMT_WT:\t\t<4>\r\n\tMT_FL:\t\t<3>\r\n\tMO_Scs:\t\t<9>\r\n\tMO_WT:\t\t<"
       "7>\r\n"
       "\tMO_FL:\t\t<8>\r\n"},
      {PacketBuilder(CMPP_CONNECT_RESP, 1).u32(0).zeros(16).u8(0x30).finish(),
       "\tStatus:\t\t\t<0>\r\n\tAuthenticationISMG:\t<00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
       "00 >\r\n"
       "\tVersion:\t\t<48>\r\n"},
  };
  for (const Case& c : cases) {
    std::string text = record_of(c.packet);
    ASSERT_GT(text.size(), kOpen.size());
    size_t body_at = text.find(".\r\n", kOpen.size()) + 3;
    EXPECT_EQ(c.body + kClose, text.substr(body_at)) << text;
  }
}

TEST_F(Trace, UnknownCommand) {
  // This goes through the socket because the complaint comes from the receiving path, after the
  // raw bytes have been logged.
  auto log = trace_received(PacketBuilder(0x00000003, 1).finish());
  ASSERT_EQ(2u, log.size());  // the hex dump, then the complaint
  EXPECT_EQ("Command_Id Wrong: <3>.\n", log[1]);
}

TEST_F(Trace, HexRendering) {
  Bytes bytes(1500);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
  // Each byte takes three characters, so 16 give 48. A line break comes only when another byte
  // follows, as the 17th, 0x10, shows.
  std::string sixteen = probe.ConvertToHex("", bytes.data(), 16);
  EXPECT_EQ(48u, sixteen.size());
  EXPECT_EQ(std::string::npos, sixteen.find('\r'));
  EXPECT_EQ(sixteen + "\r\n\t10 ", probe.ConvertToHex("", bytes.data(), 17));
  std::string thousand = probe.ConvertToHex("P", bytes.data(), 1500);
  EXPECT_EQ(probe.ConvertToHex("P", bytes.data(), 1000), thousand);
  // Input beyond 1000 bytes is cut. The sum is one character of prefix, 3000 of hex and 62 breaks
  // of three characters each, since 999 / 16 is 62.
  EXPECT_EQ(1 + 1000 * 3 + 62 * 3, thousand.size());
  EXPECT_EQ("P", probe.ConvertToHex("P", bytes.data(), 0));

  kt::capture_lines();
  // Null data gives an empty string without even the prefix, whereas zero bytes of valid data give
  // the prefix alone. The complaint goes to the separately captured lines, not to the log.
  EXPECT_EQ("", probe.ConvertToHex("P", nullptr, 3));
  EXPECT_EQ("输入参数无效(LogHex)\n", kt::captured_lines());
}

// Unlike ConvertToHex, LogHex does not break after 16 bytes. The title and the bytes arrive as two
// texts, and the newline is on the second.
TEST_F(Trace, LogHexOnOneLine) {
  const unsigned char bytes[20] = {0xAB};
  probe.LogHex("title:", bytes, 20);
  std::string line;
  for (int i = 0; i < 20; ++i) line += i == 0 ? "ab " : "00 ";
  EXPECT_EQ((std::vector<std::string>{"title:", line + "\n"}), kt::captured_log());
}

TEST_F(Trace, ComposeWithoutLogOrWithTooFewBytes) {
  Bytes packet = PacketBuilder(CMPP_ACTIVE_TEST, 1).finish();
  cmpp_pkg record;
  // The 0x55 pattern shows whether the record was written to: without a log the call reports
  // success but leaves the record untouched, so a caller must not take 0 as proof that it was
  // filled.
  std::memset(&record, 0x55, sizeof record);
  probe.on_log = nullptr;
  EXPECT_EQ(0, probe.ComposeCmppPkg(&record, packet.data(), 12));
  EXPECT_EQ(0x55555555u, +record.Total_Length);
  EXPECT_EQ(0, probe.TracePkg(&record));

  probe.on_log = kt::capture_log;
  kt::capture_lines();
  // 11 bytes are one short of the 12-byte header. The log is set again first, since without it
  // nothing is decoded.
  EXPECT_EQ(1, probe.ComposeCmppPkg(&record, packet.data(), 11));
  EXPECT_EQ("输入参数无效(ComposeCmppPkg).\n", kt::captured_lines());
}

// A full status report is still read from the socket with the hook null, so each step that would
// log has to cope with its absence.
TEST_F(Trace, NothingRenderedWithoutLog) {
  probe.on_log = nullptr;
  auto log = trace_received(status_report());
  EXPECT_TRUE(log.empty());
}

}  // namespace
