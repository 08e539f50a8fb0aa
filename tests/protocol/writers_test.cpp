// Every writer: the exact bytes it puts on the wire.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "support/fixtures.h"

namespace {

using kt::Bytes;
using kt::PacketBuilder;
using kt::Probe;

using kt::sample_linkid;

// The LinkID as it goes on the wire.
PacketBuilder& linkid_wire(PacketBuilder& b, const cmpp_linkid& id) {
  return b.raw(id.prefix, 4).raw(id.datetime, 12).u32(id.seq);
}

// One submit as the client sends it: one or more numbers, content bytes.
struct SubmitArgs {
  std::string numbers;  // n slots of 32 bytes
  uint8_t dest_count = 1;
  Bytes content;
  const char* service_id = "SVC";
  // Borrowed, so the pointed-to LinkID must outlive the send. Null means 20 zero bytes on the
  // wire.
  const cmpp_linkid* linkid = nullptr;
};

int send_submit(Probe& p, TCPSocket* s, const SubmitArgs& a) {
  return p.SendSubmit(s, 3, 0, 1, 1, 1, 9, a.service_id, 2, "13800000000", 0, 0, 0, 15, "901234",
                      "01", "000010", "", "", "10658888", a.dest_count, a.numbers.data(), 0,
                      static_cast<uint8_t>(a.content.size()), a.content.data(), a.linkid);
}

// Takes the service id as a separate argument and ignores a.service_id, so that a test states for
// itself what a cut or null id should look like. The numbers must hold at least 32 * dest_count
// bytes, since the loop reads that many.
Bytes expected_submit(const SubmitArgs& a, const std::string& service_id_wire) {
  PacketBuilder b(CMPP_SUBMIT, 3);
  b.zeros(8).u8(1).u8(1).u8(1).u8(9).text(service_id_wire, 10).u8(2).text("13800000000", 32);
  b.u8(0).u8(0).u8(0).u8(15).text("901234", 6).text("01", 2).text("000010", 6).zeros(17).zeros(17);
  b.text("10658888", 21).u8(a.dest_count);
  for (int i = 0; i < a.dest_count; ++i) b.raw(a.numbers.data() + 32 * i, 32);
  b.u8(0).u8(static_cast<uint8_t>(a.content.size())).raw(a.content.data(), a.content.size());
  // Both branches add 20 bytes (4 + 12 + 4 with a LinkID), so the total length does not depend on
  // it.
  if (a.linkid)
    linkid_wire(b, *a.linkid);
  else
    b.zeros(20);
  return b.finish();
}

// Cuts or zero-pads each number to 32 bytes: "13900000001" becomes 11 digits and 21 zero bytes,
// while 32 characters leave no room for a terminator.
std::string slots(std::initializer_list<std::string> numbers) {
  std::string out;
  for (const auto& n : numbers) {
    std::string slot = n.substr(0, 32);
    slot.resize(32, '\0');
    out += slot;
  }
  return out;
}

class Writers : public ::testing::Test {
 protected:
  // Runs `write`, expects result 0 and exactly `expected` on the wire.
  void expect_wire(const std::function<int(Probe&, TCPSocket*)>& write, const Bytes& expected) {
    // A new connection and Probe for each call, so cases in a loop cannot see one another's bytes.
    kt::SocketPair pair;
    Probe p;
    // The write returns before anything is read here, so the packet has to fit in the socket
    // buffers. A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(0, write(p, &pair.a));
    Bytes got = kt::read_exact(pair.fd_b(), expected.size());
    EXPECT_EQ(expected, got);
    // The read above asks for no more than the expected size, so surplus bytes would otherwise go
    // unseen.
    EXPECT_TRUE(kt::read_available(pair.fd_b(), 10).empty()) << "more bytes than expected";
  }
};

TEST_F(Writers, SubmitLengths) {
  struct Case {
    std::string numbers;
    uint8_t count;
    size_t content;
    uint32_t total;
  } cases[] = {
      {slots({"13900000001"}), 1, 11, 206},
      {slots({"13900000001", "13900000002"}), 2, 0, 227},
      {"", 0, 5, 168},  // DestUsr_tl 0 is sent without objection
  };
  for (const Case& c : cases) {
    SubmitArgs a;
    a.numbers = c.numbers;
    a.dest_count = c.count;
    a.content.assign(c.content, 'x');
    Bytes expected = expected_submit(a, "SVC");
    // The totals are written out by hand as a check on expected_submit itself: 163 fixed bytes, 32
    // for each number, then the content. Two numbers without content give 163 + 64 + 0 = 227.
    EXPECT_EQ(c.total, expected.size());
    expect_wire([&](Probe& p, TCPSocket* s) { return send_submit(p, s, a); }, expected);
  }
}

TEST_F(Writers, SubmitFieldsByKind) {
  SubmitArgs a;
  // A 32-character number fills its slot without terminator; UCS-2 content
  // keeps its zero bytes; the LinkID's sequence goes in network order.
  a.numbers = slots({std::string(32, '7')});
  a.content = {0x4F, 0x60, 0x00, 0x41, 0x00, 0x00};
  cmpp_linkid id = sample_linkid();
  a.linkid = &id;
  for (auto [service_id, wire] : {std::pair<const char*, std::string>{"SVC", "SVC"},
                                  {"0123456789", "0123456789"},     // exactly the width
                                  {"0123456789ABC", "0123456789"},  // longer: cut
                                  {nullptr, ""}}) {                 // null: zeros
    a.service_id = service_id;
    expect_wire([&](Probe& p, TCPSocket* s) { return send_submit(p, s, a); },
                expected_submit(a, wire));
  }
}

TEST_F(Writers, LongestSubmitGoesOutWhole) {
  SubmitArgs a;
  // The numbers run from 13910000000 to 13910000099, all different, so a repeated or misplaced
  // slot shows up in the comparison.
  for (int i = 0; i < 100; ++i) a.numbers += slots({"139" + std::to_string(10000000 + i)});
  a.dest_count = 100;
  a.content.assign(255, 0xAB);
  Bytes expected = expected_submit(a, "SVC");
  ASSERT_EQ(163u + 3200u + 255u, expected.size());
  kt::SocketPair pair;
  Probe p;
  Bytes got;
  // Reads while the send is under way, so these 3618 bytes need not fit in the socket buffers.
  std::thread reader([&] { got = kt::read_exact(pair.fd_b(), expected.size()); });
  // EXPECT and not ASSERT: leaving the test before the join would destroy a running std::thread,
  // which ends the process.
  EXPECT_EQ(0, send_submit(p, &pair.a, a));
  // The reader thread writes to got, so it may be compared only after the join.
  reader.join();
  EXPECT_EQ(expected, got);
}

TEST_F(Writers, SubmitAndDeliverResponses) {
  const uint64_t id = 0x0102030405060708ull;
  Bytes id_wire = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};  // least significant first
  expect_wire([&](Probe& p, TCPSocket* s) { return p.SendSubmitResp(s, 11, id, 0); },
              PacketBuilder(CMPP_SUBMIT_RESP, 11).raw(id_wire.data(), 8).u32(0).finish());
  // The result goes most significant byte first, unlike the message id above: 4 becomes 00 00 00
  // 04.
  expect_wire([&](Probe& p, TCPSocket* s) { return p.SendDeliverResp(s, 12, 0, 4); },
              PacketBuilder(CMPP_DELIVER_RESP, 12).zeros(8).raw("\0\0\0\4", 4).finish());
}

TEST_F(Writers, Deliver) {
  cmpp_linkid id = sample_linkid();
  auto expected = [&](size_t length, uint8_t registered) {
    PacketBuilder b(CMPP_DELIVER, 21);
    // Literals with zero bytes need raw and an explicit length; as a C string this one would end
    // after its first byte.
    b.raw("\x01\0\0\0\0\0\0\0", 8).text("10658888", 21).text("SVC", 10).u8(0).u8(0).u8(15);
    b.text("13900000001", 32).u8(0).u8(registered).u8(static_cast<uint8_t>(length));
    b.raw(Bytes(length, 'm').data(), length);
    return linkid_wire(b, id).finish();
  };
  for (size_t length : {0u, 71u, 160u}) {
    Bytes content(length, 'm');
    // Only the middle length sets the flag, so both of its values are covered.
    uint8_t registered = length == 71 ? 1 : 0;
    Bytes want = expected(length, registered);
    // 89 bytes before the content and 20 of LinkID after it make 109, so the three packets take
    // 109, 180 and 269 bytes.
    EXPECT_EQ(109 + length, want.size());
    expect_wire(
        [&](Probe& p, TCPSocket* s) {
          return p.SendDeliver(s, 21, 1, "10658888", "SVC", 0, 0, 15, "13900000001", 0, registered,
                               static_cast<uint8_t>(length), content.data(), &id);
        },
        want);
  }
}

TEST_F(Writers, DeliverRefusesContentAbove160) {
  kt::SocketPair pair;
  Probe p;
  p.on_log = kt::capture_log;
  kt::clear_captured_log();
  Bytes content(161, 'm');
  EXPECT_EQ(-1, p.SendDeliver(&pair.a, 1, 1, "1065", "SVC", 0, 0, 15, "139", 0, 0, 161,
                              content.data(), nullptr));
  EXPECT_TRUE(kt::read_available(pair.fd_b(), 10).empty());
  EXPECT_TRUE(kt::captured_log().empty());  // nothing sent, nothing traced
}

TEST_F(Writers, QueryCancelAndActiveTest) {
  expect_wire([](Probe& p, TCPSocket* s) { return p.SendQuery(s, 4, "20091210", 1, "ABCDEFGHIJ"); },
              PacketBuilder(CMPP_QUERY, 4)
                  .text("20091210", 8)
                  .u8(1)
                  .text("ABCDEFGHIJ", 10)
                  .zeros(8)
                  .finish());
  expect_wire(
      [](Probe& p, TCPSocket* s) {
        return p.SendQueryResp(s, 4, "20091210", 0, "", 1, 2, 5, 4, 3, 9, 7, 8);
      },
      PacketBuilder(CMPP_QUERY_RESP, 4)
          .text("20091210", 8)
          .u8(0)
          .zeros(10)
          .query_counts()
          .finish());
  const uint64_t id = 0x1122334455667788ull;
  expect_wire([&](Probe& p, TCPSocket* s) { return p.SendCancel(s, 5, id); },
              PacketBuilder(CMPP_CANCEL, 5).raw(&id, 8).finish());
  expect_wire([](Probe& p, TCPSocket* s) { return p.SendCancelResp(s, 5, 1); },
              PacketBuilder(CMPP_CANCEL_RESP, 5).raw("\0\0\0\1", 4).finish());
  expect_wire([](Probe& p, TCPSocket* s) { return p.SendActiveTest(s, 6); },
              PacketBuilder(CMPP_ACTIVE_TEST, 6).finish());
  expect_wire([](Probe& p, TCPSocket* s) { return p.SendActiveTestResp(s, 6); },
              PacketBuilder(CMPP_ACTIVE_TEST_RESP, 6).u8(0).finish());
  expect_wire([](Probe& p, TCPSocket* s) { return p.SendTerminate(s, 7); },
              PacketBuilder(CMPP_TERMINATE, 7).finish());
  expect_wire([](Probe& p, TCPSocket* s) { return p.SendTerminateResp(s, 7); },
              PacketBuilder(CMPP_TERMINATE_RESP, 7).finish());
}

TEST_F(Writers, FailedSendIsReportedAndStillTraced) {
  kt::SocketPair pair;
  // The peer is gone before the send, which is what makes it fail.
  pair.b.Close();
  Probe p;
  p.on_log = kt::capture_log;
  kt::clear_captured_log();
  EXPECT_EQ(10054, p.SendActiveTest(&pair.a, 1));
  // A failed send leaves its traces, whereas content refused for its length leaves none.
  EXPECT_EQ(2u, kt::captured_log().size());  // hex dump and record
}

}  // namespace
