// Both readers: wire bytes to record fields, check results, and the
// answers they send by themselves, seen on the other end of a socket pair.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "support/fixtures.h"

namespace {

using kt::Bytes;
using kt::PacketBuilder;
using kt::Probe;

// The byte is the letter U, which the contents built here do not use, so a byte copied from them
// cannot pass for an untouched one.
constexpr unsigned char kSentinel = 0x55;

// A socket pair with a reader on end `a`; the test plays the peer on `b`.
class Readers : public ::testing::Test {
 protected:
  kt::SocketPair pair;
  Probe probe;
  // 99 is none of the expected results, so a reader that leaves check alone is noticed on the
  // first read.
  uint32_t check = 99;

  void peer_sends(const Bytes& packet) { kt::write_all(pair.fd_b(), packet); }
  Bytes peer_receives() { return kt::read_available(pair.fd_b(), 20); }

  // The return value tells whether the read and any answer worked, and check tells what the reader
  // thought of the packet. Tests look at the two separately, as a refused packet still returns 0.
  int read_smg(cmpp_smgtosp& record) { return probe.RecvSmgMsg(&pair.a, &record, check); }
  int read_sp(cmpp_sptosmg& record) { return probe.RecvSpMsg(&pair.a, &record, check); }
};

// Gives a record with every byte set to the sentinel, so that untouched can later tell which parts
// a reader wrote. Record must be a plain type that may be filled with memset.
template <typename Record>
Record filled() {
  Record r;
  std::memset(&r, kSentinel, sizeof r);
  return r;
}

bool untouched(const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i] != kSentinel) return false;
  return true;
}

// A CMPP_DELIVER; `extra` bytes beyond its fields make it too long.
Bytes deliver(uint8_t registered, const Bytes& content, size_t extra = 0) {
  PacketBuilder b(CMPP_DELIVER, 40);
  b.raw("\x11\x22\x33\x44\x55\x66\x77\x88", 8)
      .text("10658888", 21)
      .text("SVC", 10)
      .u8(1)
      .u8(0)
      .u8(15);
  b.text("13900000001", 32).u8(0).u8(registered).u8(static_cast<uint8_t>(content.size()));
  b.raw(content.data(), content.size()).text("LK01", 4).text("091210130509", 12).u32(77);
  return b.zeros(extra).finish();
}

Bytes report_content() {
  PacketBuilder b(0, 0);  // only the body part is used
  b.raw("\x01\x02\x03\x04\x05\x06\x07\x08", 8).text("DELIVRD", 7).text("0912101305", 10);
  b.text("0912101306", 10).text("13900000001", 32).u32(0x00010203);
  Bytes all = b.finish();
  // Drops the 12-byte header of length, command and sequence. What remains is 8 + 7 + 10 + 10 + 32
  // + 4 = 71 bytes, the length a status report must have.
  return Bytes(all.begin() + 12, all.end());
}

// ---------------------------------------------------------------- SP side

TEST_F(Readers, SmgConnectRespAndTerminate) {
  unsigned char auth[16];
  std::memset(auth, 0xA5, 16);
  peer_sends(PacketBuilder(CMPP_CONNECT_RESP, 1).u32(3).raw(auth, 16).u8(0x30).finish());
  auto r = filled<cmpp_smgtosp>();
  ASSERT_EQ(0, read_smg(r));
  EXPECT_EQ(0u, check);
  EXPECT_EQ(33u, +r.Total_Length);
  EXPECT_EQ(CMPP_CONNECT_RESP, +r.Command_Id);
  EXPECT_EQ(1u, +r.Sequence_Id);
  EXPECT_EQ(3u, +r.body.connect_resp.Status);
  EXPECT_EQ(0, std::memcmp(auth, r.body.connect_resp.AuthenticatorISMG, 16));
  EXPECT_EQ(0x30, +r.body.connect_resp.Version);

  // A CMPP_TERMINATE of 16 bytes is refused and answered all the same.
  peer_sends(PacketBuilder(CMPP_TERMINATE, 2).zeros(4).finish());
  // A refused packet is still a successful read: the result is 0 and the refusal shows in check
  // alone.
  ASSERT_EQ(0, read_smg(r));
  EXPECT_EQ(4u, check);
  EXPECT_EQ(PacketBuilder(CMPP_TERMINATE_RESP, 2).finish(), peer_receives());
}

TEST_F(Readers, SmgLengthChecks) {
  struct Case {
    Bytes packet;
    uint32_t check;
  } cases[] = {
      {PacketBuilder(CMPP_CONNECT_RESP, 1).zeros(22).finish(), 4},
      {PacketBuilder(CMPP_SUBMIT_RESP, 1).zeros(13).finish(), 4},  // 25 bytes
      {PacketBuilder(CMPP_QUERY_RESP, 1).zeros(50).finish(), 4},
      {PacketBuilder(CMPP_CANCEL_RESP, 1).zeros(5).finish(), 4},
      {PacketBuilder(CMPP_ACTIVE_TEST_RESP, 1).finish(), 4},  // 12 bytes
      {PacketBuilder(CMPP_TERMINATE_RESP, 1).zeros(1).finish(), 4},
      {PacketBuilder(CMPP_SUBMIT, 1).zeros(183).finish(), 2},  // not for this side
      {PacketBuilder(0x00000003, 1).finish(), 2},
      {PacketBuilder(0x80000009, 1).zeros(3).finish(), 2},
  };
  for (const Case& c : cases) {
    peer_sends(c.packet);
    // The packet after it must still be read cleanly: the stream stays in step.
    peer_sends(PacketBuilder(CMPP_ACTIVE_TEST_RESP, 9).u8(0).finish());
    auto r = filled<cmpp_smgtosp>();
    ASSERT_EQ(0, read_smg(r));
    EXPECT_EQ(c.check, check) << std::hex << r.Command_Id;
    EXPECT_EQ(c.packet.size(), +r.Total_Length);
    EXPECT_TRUE(untouched(&r.body, sizeof r.body)) << std::hex << r.Command_Id;
    EXPECT_TRUE(peer_receives().empty());  // nothing answered
    ASSERT_EQ(0, read_smg(r));
    EXPECT_EQ(0u, check);
    EXPECT_EQ(9u, +r.Sequence_Id);
  }
}

TEST_F(Readers, SmgResponsesDecoded) {
  peer_sends(PacketBuilder(CMPP_SUBMIT_RESP, 5)
                 .raw("\x01\x00\x0C\x00\x40\x52\x34\xC5", 8)
                 .u32(8)
                 .finish());
  auto r = filled<cmpp_smgtosp>();
  ASSERT_EQ(0, read_smg(r));
  EXPECT_EQ(0u, check);
  EXPECT_EQ(0, std::memcmp(&r.body.submit_resp.Msg_Id, "\x01\x00\x0C\x00\x40\x52\x34\xC5", 8));
  EXPECT_EQ(8u, +r.body.submit_resp.Result);

  peer_sends(PacketBuilder(CMPP_QUERY_RESP, 6)
                 .text("20091210", 8)
                 .u8(1)
                 .text("ABCDEFGHIJ", 10)
                 .query_counts()
                 .finish());
  ASSERT_EQ(0, read_smg(r));
  EXPECT_EQ(0u, check);
  const cmpp_query_resp& q = r.body.query_resp;
  EXPECT_EQ("20091210", GetSubStr(q.Time, 8));
  EXPECT_EQ(0, std::memcmp(q.Query_Code, "ABCDEFGHIJ", 10));
  EXPECT_EQ(5u, +q.MT_Scs);
  EXPECT_EQ(9u, +q.MO_Scs);
  EXPECT_EQ(8u, +q.MO_FL);

  peer_sends(PacketBuilder(CMPP_CANCEL_RESP, 7).u32(1).finish());
  ASSERT_EQ(0, read_smg(r));
  EXPECT_EQ(1u, +r.body.cancel_resp.Success_Id);

  // A request the SP side answers: ACTIVE_TEST, with its own Sequence_Id.
  peer_sends(PacketBuilder(CMPP_ACTIVE_TEST, 0x01020304).finish());
  ASSERT_EQ(0, read_smg(r));
  EXPECT_EQ(0u, check);
  EXPECT_EQ(PacketBuilder(CMPP_ACTIVE_TEST_RESP, 0x01020304).u8(0).finish(), peer_receives());
}

TEST_F(Readers, SmgDeliverIsAnsweredWithItsOwnMsgIdAndItsFieldsRead) {
  // `deliver()` carries these Msg_Id bytes; one only a gateway sending most
  // significant byte first makes must come back exactly, not converted.
  const Bytes own_id = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  constexpr size_t kFieldsNotRead = SIZE_MAX;  // a row about the answer only
  struct Case {
    const char* name;
    Bytes packet;
    uint32_t check;
    size_t content_written;  // bytes of Msg_Content written from the packet
    Bytes answered_id;
  } cases[] = {
      {"no content", deliver(0, {}), 0, 0, own_id},
      {"140 bytes", deliver(0, Bytes(140, 'c')), 0, 140, own_id},
      {"200 bytes from another gateway", deliver(0, Bytes(200, 'c')), 0, 160, own_id},
      {"status report", deliver(1, report_content()), 0, 71, own_id},
      {"report of 70 bytes", deliver(1, Bytes(70, 'r')), 4, 0, own_id},
      {"Registered_Delivery 2", deliver(2, Bytes(10, 'c')), 7, 0, own_id},
      {"one byte too long", deliver(0, Bytes(10, 'c'), 1), 4, 0, own_id},
      {"message",
       PacketBuilder(CMPP_DELIVER, 3).raw("\xC5\x34\x52\x40\x00\x0C\x00\x01", 8).zeros(89).finish(),
       0,
       kFieldsNotRead,
       {0xC5, 0x34, 0x52, 0x40, 0x00, 0x0C, 0x00, 0x01}},
      {"refused length keeps the id",
       PacketBuilder(CMPP_DELIVER, 4).raw("\x01\x02\x03\x04\x05\x06\x07\x08", 8).zeros(90).finish(),
       4,
       kFieldsNotRead,
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"too short to hold an id", PacketBuilder(CMPP_DELIVER, 5).raw("\x09\x09\x09", 3).finish(), 4,
       kFieldsNotRead, Bytes(8, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_sends(c.packet);
    auto r = filled<cmpp_smgtosp>();
    ASSERT_EQ(0, read_smg(r));
    EXPECT_EQ(c.check, check);
    // Every DELIVER is answered: its own Sequence_Id and Msg_Id bytes,
    // Result the check.
    EXPECT_EQ(PacketBuilder(CMPP_DELIVER_RESP, kt::be32(c.packet.data() + 8))
                  .raw(c.answered_id.data(), 8)
                  .u32(c.check)
                  .finish(),
              peer_receives());
    if (c.content_written == kFieldsNotRead) continue;
    const cmpp_deliver& d = r.body.deliver;
    if (c.check == 4 && c.packet.size() == 120) {
      EXPECT_TRUE(untouched(&r.body, sizeof r.body));
      continue;
    }
    EXPECT_EQ(0, std::memcmp(&d.Msg_Id, own_id.data(), 8));
    EXPECT_EQ("10658888", GetSubStr(d.Dest_Id, 21));
    EXPECT_EQ("13900000001", GetSubStr(d.Src_terminal_Id, 32));
    EXPECT_EQ(c.packet[88], +d.Msg_Length);
    EXPECT_EQ(0, std::memcmp(d.LinkID.prefix, "LK01", 4));
    EXPECT_EQ(77u, +d.LinkID.seq);
    EXPECT_TRUE(untouched(d.Msg_Content + c.content_written, 256 - c.content_written));
    if (c.content_written == 71) {
      EXPECT_EQ("DELIVRD", GetSubStr(d.Report.Stat, 7));
      EXPECT_EQ(0x00010203u, +d.Report.SMSC_sequence);
      EXPECT_EQ(0, std::memcmp(&d.Report.Msg_Id, "\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    } else if (c.content_written > 0) {
      EXPECT_EQ(Bytes(c.content_written, 'c'),
                Bytes(d.Msg_Content, d.Msg_Content + c.content_written));
    }
  }
}

TEST_F(Readers, SmgDeliverWhoseAnswerCannotBeSent) {
  peer_sends(deliver(0, Bytes(5, 'c')));
  // The packet is already queued, so it can be read in full; only the answer fails.
  pair.b.Close();
  auto r = filled<cmpp_smgtosp>();
  // The error belongs to the answer. check is 0 and the record is decoded, so a nonzero result
  // does not mean that no message arrived.
  EXPECT_EQ(10054, read_smg(r));
  EXPECT_EQ(0u, check);
  EXPECT_EQ(5, +r.body.deliver.Msg_Length);
}

// ----------------------------------------------------------- gateway side

Bytes submit(uint8_t count, size_t content, size_t extra = 0, uint32_t sequence = 50) {
  // The packet has 163 bytes plus 32 for each number plus the content, so submit(1, 11) makes 206.
  // The count byte sits at offset 140, behind 128 bytes of fixed fields.
  PacketBuilder b(CMPP_SUBMIT, sequence);
  b.zeros(8).u8(1).u8(1).u8(1).u8(0).text("SVC", 10).u8(0).text("", 32).u8(0).u8(0).u8(0).u8(15);
  b.text("901234", 6).text("01", 2).text("0", 6).zeros(34).text("10658888", 21).u8(count);
  // Starting at 1000 keeps the suffix at four digits even for 101 numbers, so each number has 11.
  for (int i = 0; i < count; ++i) b.text("1390000" + std::to_string(1000 + i), 32);
  b.u8(0).u8(static_cast<uint8_t>(content)).raw(Bytes(content, 'q').data(), content);
  b.text("LK01", 4).text("091210130509", 12).u32(99);
  return b.zeros(extra).finish();
}

TEST_F(Readers, SpSubmitMsgIdInNetworkOrderWhenAsked) {
  kt::FixedClock clock;
  std::strcpy(probe.gateway_code, "12");
  probe.msgid_seq = 1;
  probe.msgid_network_order = true;
  peer_sends(submit(1, 11));
  auto r = filled<cmpp_sptosmg>();
  ASSERT_EQ(0, read_sp(r));
  const unsigned char id[8] = {0xC5, 0x34, 0x52, 0x40, 0x00, 0x0C, 0x00, 0x01};
  EXPECT_EQ(PacketBuilder(CMPP_SUBMIT_RESP, 50).raw(id, 8).u32(0).finish(), peer_receives());
  EXPECT_EQ(
      0, std::memcmp(&r.body.submit.Msg_Id, id, 8));  // the record holds the bytes the SP was given
}

TEST_F(Readers, SpSubmitAcceptedGetsAFreshMsgId) {
  kt::FixedClock clock;
  std::strcpy(probe.gateway_code, "12");
  probe.msgid_seq = 1;
  peer_sends(submit(1, 11));
  auto r = filled<cmpp_sptosmg>();
  ASSERT_EQ(0, read_sp(r));
  EXPECT_EQ(0u, check);
  const unsigned char id[8] = {0x01, 0x00, 0x0C, 0x00, 0x40, 0x52, 0x34, 0xC5};
  EXPECT_EQ(PacketBuilder(CMPP_SUBMIT_RESP, 50).raw(id, 8).u32(0).finish(), peer_receives());
  const cmpp_submit& s = r.body.submit;
  EXPECT_EQ(0, std::memcmp(&s.Msg_Id, id, 8));  // what the SP was given
  EXPECT_EQ("SVC", GetSubStr(s.Service_Id, 10));
  EXPECT_EQ("10658888", GetSubStr(s.Src_Id, 21));
  EXPECT_EQ(1, +s.DestUsr_tl);
  EXPECT_EQ("13900001000", GetSubStr(s.Dest_terminal_Id[0], 32));
  EXPECT_TRUE(untouched(s.Dest_terminal_Id[1], 32));  // unfilled entries keep what they held
  EXPECT_EQ(11, +s.Msg_Length);
  EXPECT_EQ(Bytes(11, 'q'), Bytes(s.Msg_Content, s.Msg_Content + 11));
  EXPECT_TRUE(untouched(s.Msg_Content + 11, 160 - 11));
  EXPECT_EQ(99u, +s.LinkID.seq);
}

TEST_F(Readers, SpSubmitChecks) {
  // DestUsr_tl is judged before the length: a packet of 32 bytes, which ends before that field,
  // gives 1 and not 4. The count may be 1 to 100, and Msg_Length 161 is refused although the
  // packet is as long as its fields say.
  struct Case {
    const char* name;
    Bytes packet;
    uint32_t check;
  } cases[] = {
      {"100 numbers, 160 bytes", submit(100, 160), 0},
      {"140 bytes", submit(1, 140), 0},
      {"DestUsr_tl 0", submit(0, 0), 1},
      {"DestUsr_tl 101", submit(101, 0), 1},
      {"one byte too long", submit(1, 11, 1), 4},
      {"Msg_Length 161", submit(1, 161), 4},
      {"too short to reach DestUsr_tl", PacketBuilder(CMPP_SUBMIT, 50).zeros(20).finish(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_sends(c.packet);
    auto r = filled<cmpp_sptosmg>();
    ASSERT_EQ(0, read_sp(r));
    EXPECT_EQ(c.check, check);
    Bytes answer = peer_receives();
    // The answer is 12 bytes of header, 8 of Msg_Id and 4 of Result, so Result starts at offset
    // 20.
    ASSERT_EQ(24u, answer.size());
    EXPECT_EQ(c.check, kt::be32(answer.data() + 20));
    EXPECT_EQ(0, std::memcmp(answer.data() + 12, &r.body.submit.Msg_Id, 8));
    if (c.check != 0) {
      // A refused submit is given a Msg_Id as well, which takes the first 8 bytes of the body;
      // everything behind it must be unwritten.
      EXPECT_TRUE(untouched(reinterpret_cast<unsigned char*>(&r.body) + 8, sizeof r.body - 8));
    }
  }
}

TEST_F(Readers, SpRequestsAnswered) {
  // CMPP_CONNECT: decoded, not answered.
  peer_sends(PacketBuilder(CMPP_CONNECT, 1)
                 .text("901234", 6)
                 .raw(Bytes(16, 0).data(), 16)
                 .u8(0x30)
                 .u32(1210130509)
                 .finish());
  auto r = filled<cmpp_sptosmg>();
  ASSERT_EQ(0, read_sp(r));
  EXPECT_EQ(0u, check);
  EXPECT_EQ(1210130509u, +r.body.connect.Timestamp);
  EXPECT_EQ(0x30, +r.body.connect.Version);
  EXPECT_TRUE(peer_receives().empty());

  struct Case {
    const char* name;
    Bytes packet;
    uint32_t check;
    Bytes answer;
  } cases[] = {
      {"query",
       PacketBuilder(CMPP_QUERY, 2).text("20091210", 8).u8(1).text("CODE", 10).zeros(8).finish(), 0,
       PacketBuilder(CMPP_QUERY_RESP, 2).zeros(8).u8(1).text("CODE", 10).zeros(32).finish()},
      {"query of 40 bytes", PacketBuilder(CMPP_QUERY, 3).zeros(28).finish(), 4,
       PacketBuilder(CMPP_QUERY_RESP, 3).zeros(51).finish()},
      {"cancel", PacketBuilder(CMPP_CANCEL, 4).zeros(8).finish(), 0,
       PacketBuilder(CMPP_CANCEL_RESP, 4).u32(0).finish()},
      {"cancel of 21 bytes", PacketBuilder(CMPP_CANCEL, 5).zeros(9).finish(), 4,
       PacketBuilder(CMPP_CANCEL_RESP, 5).u32(1).finish()},
      {"active test", PacketBuilder(CMPP_ACTIVE_TEST, 6).finish(), 0,
       PacketBuilder(CMPP_ACTIVE_TEST_RESP, 6).u8(0).finish()},
      {"terminate", PacketBuilder(CMPP_TERMINATE, 7).finish(), 0,
       PacketBuilder(CMPP_TERMINATE_RESP, 7).finish()},
      {"deliver reaching the gateway", deliver(0, {}), 2, {}},
      {"deliver resp", PacketBuilder(CMPP_DELIVER_RESP, 8).zeros(8).u32(0).finish(), 0, {}},
      {"connect of 40 bytes", PacketBuilder(CMPP_CONNECT, 9).zeros(28).finish(), 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_sends(c.packet);
    cmpp_sptosmg cleared{};  // the server clears its record before each read
    ASSERT_EQ(0, read_sp(cleared));
    EXPECT_EQ(c.check, check);
    EXPECT_EQ(c.answer, peer_receives());
  }
}

// -------------------------------------------------------------- transport

TEST_F(Readers, PacketArrivingOneByteAtATime) {
  Bytes packet = deliver(1, report_content());
  // Neither the header nor the body arrives in one piece, so the reader has to go on receiving
  // until each is complete. The 180 bytes take at least 36 milliseconds.
  std::thread trickle([&] {
    for (unsigned char byte : packet) {
      kt::write_all(pair.fd_b(), {byte});
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto r = filled<cmpp_smgtosp>();
  int result = read_smg(r);
  // The join comes before the ASSERT, which would leave the test on failure: destroying a thread
  // that can still be joined ends the program.
  trickle.join();
  ASSERT_EQ(0, result);
  EXPECT_EQ(0u, check);
  EXPECT_EQ(180u, +r.Total_Length);
  EXPECT_EQ("DELIVRD", GetSubStr(r.body.deliver.Report.Stat, 7));
}

TEST_F(Readers, LengthOutOfBoundsIsRefusedBeforeTheBody) {
  // 0 and 11 are less than the header itself, and 4097 is above the upper limit. 0xFFFFFFFF would
  // be -1 in a signed comparison and slip under that limit.
  for (uint32_t length : {0u, 11u, 4097u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(length);
    // The refused body stays in the stream, so each length needs its own pair.
    kt::SocketPair fresh;
    kt::write_all(fresh.fd_b(), PacketBuilder(CMPP_DELIVER, 1).zeros(4).finish(length));
    cmpp_smgtosp r{};
    kt::capture_lines();
    EXPECT_EQ(10040, probe.RecvSmgMsg(&fresh.a, &r, check));
    std::string out = kt::captured_lines();
    EXPECT_NE(std::string::npos, out.find("Errorcode = 10040"));
    // The four body bytes are still unread: the socket's next read gets
    // them, and nothing more.
    unsigned char rest[5] = {};
    EXPECT_EQ(0, fresh.a.Receive(rest, 4, 0));
    // Result 5 is what a receive gives when no byte arrives in time.
    EXPECT_EQ(5, fresh.a.Receive(rest, 1, 0));
  }
}

TEST_F(Readers, GatewaySideReportsFailuresThroughTheLog) {
  probe.on_log = kt::capture_log;
  kt::clear_captured_log();
  peer_sends(PacketBuilder(CMPP_SUBMIT, 1).finish(5000));
  cmpp_sptosmg r{};
  EXPECT_EQ(10040, read_sp(r));
  std::string expected =
      "接收出错与对方断开连接:SOCKET = " + std::to_string(static_cast<unsigned>(pair.a)) +
      ", Errorcode = 10040\n";
  EXPECT_EQ(std::vector<std::string>{expected}, kt::captured_log());
}

TEST_F(Readers, BrokenBodyIsAFailedRead) {
  // The peer closes in the middle of a body.
  Bytes packet = deliver(0, Bytes(20, 'c'));
  // 50 of 129 bytes are sent: the whole header and 38 bytes of the body. The close then ends the
  // stream while the reader waits for the rest.
  peer_sends(Bytes(packet.begin(), packet.begin() + 50));
  pair.b.Close();
  cmpp_smgtosp r{};
  kt::capture_lines();
  EXPECT_EQ(-1, read_smg(r));
  EXPECT_NE(std::string::npos, kt::captured_lines().find("Errorcode = -1"));
}

TEST_F(Readers, BodyThatStopsArrivingTimesOut) {
  Bytes packet = deliver(0, Bytes(20, 'c'));
  peer_sends(Bytes(packet.begin(), packet.begin() + 40));
  // The 40 bytes are already queued, so no waiting time is needed to read them; the timeout
  // affects only the missing part of the body.
  probe.timeout = 0;
  cmpp_smgtosp r{};
  kt::capture_lines();
  // Once the header is in, a timeout counts as a failure and is reported. One during the header
  // returns 5 and prints nothing, as the next test shows.
  EXPECT_EQ(10060, read_smg(r));
  EXPECT_NE(std::string::npos, kt::captured_lines().find("Errorcode = 10060"));
}

TEST_F(Readers, HeaderTimeoutsAndClosedPeer) {
  probe.timeout = 0;
  auto r = filled<cmpp_smgtosp>();
  kt::capture_lines();
  EXPECT_EQ(5, read_smg(r));                   // nothing at all
  peer_sends({0x00, 0x00, 0x00, 0x0C, 0x00});  // a partial header
  EXPECT_EQ(5, read_smg(r));
  EXPECT_EQ("", kt::captured_lines());
  EXPECT_EQ(0x0C, reinterpret_cast<unsigned char*>(&r)[3]);

  kt::SocketPair closed;
  closed.b.Close();
  kt::capture_lines();
  EXPECT_EQ(-1, probe.RecvSmgMsg(&closed.a, &r, check));
  EXPECT_NE(std::string::npos, kt::captured_lines().find("Errorcode = -1"));
}

}  // namespace
