// The two wire layouts, byte for byte: every packet whose layout differs
// between CMPP 3.0 (Version 0x30) and 2.0 (0x20), as a fixed vector of the
// bytes each field takes, written by the writer of a link of that version
// and read back into the same record by its reader.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include <unistd.h>

#include "protocol/authenticator.h"

#include "support/fixtures.h"

namespace {

using kt::Bytes;
using kt::Probe;

// Bytes from hex digits; spaces and '|' (between fields) are skipped.
Bytes hex(const std::string& digits) {
  Bytes out;
  std::string pair;
  for (char c : digits) {
    if (c == ' ' || c == '|') continue;
    pair += c;
    if (pair.size() == 2) {
      out.push_back(static_cast<unsigned char>(std::stoul(pair, nullptr, 16)));
      pair.clear();
    }
  }
  return out;
}

// A text field: its characters, then zeros up to the width.
Bytes text(const std::string& s, size_t width) {
  Bytes out(s.begin(), s.end());
  out.resize(width, 0);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kAuth = hex("11223344 55667788 99aabbcc ddeeff00");
const Bytes kMsgId = hex("0807060504030201");  // 0x0102030405060708, least significant first
const uint64_t kId = 0x0102030405060708ull;
// LinkID "LK01", "091210130509", sequence 0x01020304.
const Bytes kLinkId = cat({text("LK01", 4), text("091210130509", 12), hex("01020304")});

using kt::sample_linkid;

std::string slots(std::initializer_list<std::string> numbers) {
  std::string out;
  for (const auto& n : numbers) {
    std::string slot = n;
    slot.resize(32, '\0');
    out += slot;
  }
  return out;
}

// SUBMIT to two numbers, "hello", Fee_terminal_type and Dest_terminal_type
// 1 and a LinkID (which 2.0 leaves out).
int write_submit(Probe& p, TCPSocket* s) {
  static const std::string numbers = slots({"13900000001", "13900000002"});
  static const cmpp_linkid id = sample_linkid();
  return p.SendSubmit(s, 3, kId, 1, 1, 1, 9, "SVC", 2, "13800000000", 1, 0, 0, 15, "901234", "01",
                      "000010", "", "", "10658888", 2, numbers.data(), 1, 5, "hello", &id);
}

const Bytes kSubmitHead = cat({kMsgId, hex("01|01|01|09"), text("SVC", 10), hex("02")});
const Bytes kSubmitMiddle = cat({text("901234", 6), text("01", 2), text("000010", 6), Bytes(17, 0),
                                 Bytes(17, 0), text("10658888", 21), hex("02")});

const Bytes kSubmit30 =
    cat({hex("000000e8 00000004 00000003"), kSubmitHead, text("13800000000", 32),
         hex("01|00|00|0f"), kSubmitMiddle, text("13900000001", 32), text("13900000002", 32),
         hex("01|05"), text("hello", 5), kLinkId});
const Bytes kSubmit20 =
    cat({hex("000000b9 00000004 00000003"), kSubmitHead, text("13800000000", 21), hex("00|00|0f"),
         kSubmitMiddle, text("13900000001", 21), text("13900000002", 21), hex("05"),
         text("hello", 5), Bytes(8, 0)});

// An MO message "hi" and a status report; Src_terminal_type 1 and a LinkID.
int write_mo(Probe& p, TCPSocket* s) {
  static const cmpp_linkid id = sample_linkid();
  return p.SendDeliver(s, 21, kId, "10658888", "SVC", 0, 0, 15, "13900000001", 1, 0, 2, "hi", &id);
}

// The report as the records hold it: 71 bytes, SMSC_sequence as it travels.
const Bytes kReport71 = cat({kMsgId, text("DELIVRD", 7), text("2701031200", 10),
                             text("2701031201", 10), text("13900000001", 32), hex("0000002a")});
const Bytes kReport60 = cat({kMsgId, text("DELIVRD", 7), text("2701031200", 10),
                             text("2701031201", 10), text("13900000001", 21), hex("0000002a")});

int write_report(Probe& p, TCPSocket* s) {
  static const cmpp_linkid id = sample_linkid();
  return p.SendDeliver(s, 22, kId, "10658888", "SVC", 0, 0, 0, "13900000001", 1, 1, 71,
                       kReport71.data(), &id);
}

const Bytes kDeliverHead = cat({kMsgId, text("10658888", 21), text("SVC", 10), hex("00|00|0f")});
const Bytes kReportHead = cat({kMsgId, text("10658888", 21), text("SVC", 10), hex("00|00|00")});

const Bytes kMo30 = cat({hex("0000006f 00000005 00000015"), kDeliverHead, text("13900000001", 32),
                         hex("01|00|02"), text("hi", 2), kLinkId});
const Bytes kMo20 = cat({hex("00000057 00000005 00000015"), kDeliverHead, text("13900000001", 21),
                         hex("00|02"), text("hi", 2), Bytes(8, 0)});
const Bytes kReport30 = cat({hex("000000b4 00000005 00000016"), kReportHead,
                             text("13900000001", 32), hex("01|01|47"), kReport71, kLinkId});
const Bytes kReport20 = cat({hex("00000091 00000005 00000016"), kReportHead,
                             text("13900000001", 21), hex("01|3c"), kReport60, Bytes(8, 0)});

struct Row {
  const char* packet;
  uint8_t version;
  std::function<int(Probe&, TCPSocket*)> write;
  Bytes wire;
  size_t length;  // Total_Length, from the table of the layouts
};

std::vector<Row> rows() {
  return {
      {"CONNECT_RESP", 0x30,
       [](Probe& p, TCPSocket* s) { return p.SendConnectResp(s, 7, 4, kAuth.data(), 0x30); },
       cat({hex("00000021 80000001 00000007 | 00000004"), kAuth, hex("30")}), 33},
      {"CONNECT_RESP", 0x20,
       [](Probe& p, TCPSocket* s) { return p.SendConnectResp(s, 7, 4, kAuth.data(), 0x20); },
       cat({hex("0000001e 80000001 00000007 | 04"), kAuth, hex("20")}), 30},
      {"CONNECT_RESP", 0x21,
       [](Probe& p, TCPSocket* s) { return p.SendConnectResp(s, 7, 0, kAuth.data(), 0x21); },
       cat({hex("0000001e 80000001 00000007 | 00"), kAuth, hex("21")}), 30},
      {"SUBMIT", 0x30, write_submit, kSubmit30, 232},
      {"SUBMIT", 0x20, write_submit, kSubmit20, 117 + 2 * 21 + 1 + 5 + 8 + 12},
      {"SUBMIT", 0x21, write_submit, kSubmit20, 185},
      {"SUBMIT_RESP", 0x30, [](Probe& p, TCPSocket* s) { return p.SendSubmitResp(s, 11, kId, 9); },
       cat({hex("00000018 80000004 0000000b"), kMsgId, hex("00000009")}), 24},
      {"SUBMIT_RESP", 0x20, [](Probe& p, TCPSocket* s) { return p.SendSubmitResp(s, 11, kId, 9); },
       cat({hex("00000015 80000004 0000000b"), kMsgId, hex("09")}), 21},
      {"DELIVER (MO)", 0x30, write_mo, kMo30, 111},
      {"DELIVER (MO)", 0x20, write_mo, kMo20, 65 + 2 + 8 + 12},
      {"DELIVER (report)", 0x30, write_report, kReport30, 180},
      {"DELIVER (report)", 0x20, write_report, kReport20, 65 + 60 + 8 + 12},
      {"DELIVER_RESP", 0x30,
       [](Probe& p, TCPSocket* s) { return p.SendDeliverResp(s, 12, kId, 3); },
       cat({hex("00000018 80000005 0000000c"), kMsgId, hex("00000003")}), 24},
      {"DELIVER_RESP", 0x20,
       [](Probe& p, TCPSocket* s) { return p.SendDeliverResp(s, 12, kId, 3); },
       cat({hex("00000015 80000005 0000000c"), kMsgId, hex("03")}), 21},
      {"CANCEL_RESP", 0x30, [](Probe& p, TCPSocket* s) { return p.SendCancelResp(s, 13, 1); },
       hex("00000010 80000007 0000000d | 00000001"), 16},
      {"CANCEL_RESP", 0x20, [](Probe& p, TCPSocket* s) { return p.SendCancelResp(s, 13, 1); },
       hex("0000000d 80000007 0000000d | 01"), 13},
  };
}

std::string name(const Row& r) {
  char v[8];
  std::snprintf(v, sizeof v, "0x%02x", r.version);
  return std::string(r.packet) + " on a " + v + " link";
}

TEST(Layouts, WritersPutTheFixedBytesOnTheWire) {
  for (const Row& r : rows()) {
    SCOPED_TRACE(name(r));
    ASSERT_EQ(r.length, r.wire.size());
    kt::SocketPair pair;
    Probe p;
    p.wire_version = r.version;
    ASSERT_EQ(0, r.write(p, &pair.a));
    EXPECT_EQ(r.wire, kt::read_exact(pair.fd_b(), r.wire.size()));
    EXPECT_TRUE(kt::read_available(pair.fd_b(), 10).empty()) << "more bytes than the packet";
  }
}

// The gateway's packets through the SP's reader, the SP's through the
// gateway's: each is read cleanly, and what the record holds is written
// again in the same bytes (the fields 2.0 lacks read as zero).
TEST(Layouts, ReadersTakeTheFixedBytesIntoTheRecords) {
  for (const Row& r : rows()) {
    SCOPED_TRACE(name(r));
    kt::SocketPair pair;
    Probe p;
    p.wire_version = r.version;
    ASSERT_EQ(static_cast<ssize_t>(r.wire.size()),
              ::write(pair.fd_b(), r.wire.data(), r.wire.size()));
    uint32_t check = 99;
    const uint32_t command = kt::be32(r.wire.data() + 4);
    const bool from_sp = command == CMPP_SUBMIT || command == CMPP_DELIVER_RESP;
    if (from_sp) {
      cmpp_sptosmg record{};
      ASSERT_EQ(0, p.ReadSpMsg(&pair.a, &record, check));
      ASSERT_EQ(0u, check);
      EXPECT_EQ(r.length, +record.Total_Length);
      if (command == CMPP_SUBMIT) {
        const cmpp_submit& b = record.body.submit;
        EXPECT_EQ(kId, +b.Msg_Id);
        EXPECT_EQ("13800000000", GetSubStr(b.Fee_terminal_Id, 32));
        EXPECT_EQ("13900000002", GetSubStr(b.Dest_terminal_Id[1], 32));
        EXPECT_EQ("10658888", GetSubStr(b.Src_Id, 21));
        EXPECT_EQ(15, +b.Msg_Fmt);
        EXPECT_EQ("hello", GetSubStr(b.Msg_Content, b.Msg_Length));
        const uint8_t type = cmpp_layout_20(r.version) ? 0 : 1;
        EXPECT_EQ(type, +b.Fee_terminal_type);
        EXPECT_EQ(type, +b.Dest_terminal_type);
        EXPECT_EQ(type ? 0x01020304u : 0u, +b.LinkID.seq);
        kt::SocketPair again;
        ASSERT_EQ(0, p.SendSubmit(&again.a, record.Sequence_Id, b.Msg_Id, b.Pk_total, b.Pk_number,
                                  b.Registered_Delivery, b.Msg_level, "SVC", b.Fee_UserType,
                                  b.Fee_terminal_Id, b.Fee_terminal_type, b.TP_pid, b.TP_udhi,
                                  b.Msg_Fmt, "901234", "01", "000010", "", "", "10658888",
                                  b.DestUsr_tl, b.Dest_terminal_Id[0], b.Dest_terminal_type,
                                  b.Msg_Length, b.Msg_Content, type ? &b.LinkID : nullptr));
        EXPECT_EQ(r.wire, kt::read_exact(again.fd_b(), r.wire.size()));
      } else {
        EXPECT_EQ(kId, +record.body.deliver_resp.Msg_Id);
        EXPECT_EQ(3u, +record.body.deliver_resp.Result);
      }
      continue;
    }
    cmpp_smgtosp record{};
    uint64_t answer_id = 0;
    ASSERT_EQ(0, p.ReadSmgMsg(&pair.a, &record, check, answer_id));
    ASSERT_EQ(0u, check);
    EXPECT_EQ(r.length, +record.Total_Length);
    const auto& b = record.body;
    switch (command) {
      case CMPP_CONNECT_RESP:
        EXPECT_EQ(r.version == 0x21 ? 0u : 4u, +b.connect_resp.Status);
        EXPECT_EQ(0, std::memcmp(kAuth.data(), b.connect_resp.AuthenticatorISMG, 16));
        EXPECT_EQ(r.version, +b.connect_resp.Version);
        break;
      case CMPP_SUBMIT_RESP:
        EXPECT_EQ(kId, +b.submit_resp.Msg_Id);
        EXPECT_EQ(9u, +b.submit_resp.Result);
        break;
      case CMPP_CANCEL_RESP:
        EXPECT_EQ(1u, +b.cancel_resp.Success_Id);
        break;
      case CMPP_DELIVER: {
        const cmpp_deliver& d = b.deliver;
        const uint8_t type = cmpp_layout_20(r.version) ? 0 : 1;
        EXPECT_EQ(kId, +d.Msg_Id);
        EXPECT_EQ("13900000001", GetSubStr(d.Src_terminal_Id, 32));
        EXPECT_EQ(type, +d.Src_terminal_type);
        EXPECT_EQ(type ? 0x01020304u : 0u, +d.LinkID.seq);
        if (d.Registered_Delivery == 1) {
          EXPECT_EQ(kId, +d.Report.Msg_Id);
          EXPECT_EQ("DELIVRD", GetSubStr(d.Report.Stat, 7));
          EXPECT_EQ("2701031201", GetSubStr(d.Report.Done_time, 10));
          EXPECT_EQ(std::string("13900000001") + std::string(21, '\0'),
                    std::string(d.Report.Dest_terminal_Id, 32));
          EXPECT_EQ(42u, +d.Report.SMSC_sequence);
        } else {
          EXPECT_EQ("hi", GetSubStr(d.Msg_Content, d.Msg_Length));
        }
        break;
      }
    }
  }
}

// A 2.0 link refuses what only fits the other layout.
TEST(Layouts, EachLinkRefusesTheOtherLayout) {
  struct Case {
    uint8_t version;
    Bytes wire;
  } cases[] = {{0x20, kMo30}, {0x30, kMo20}, {0x20, kReport30}, {0x30, kReport20}};
  for (const Case& c : cases) {
    kt::SocketPair pair;
    Probe p;
    p.wire_version = c.version;
    ASSERT_EQ(static_cast<ssize_t>(c.wire.size()),
              ::write(pair.fd_b(), c.wire.data(), c.wire.size()));
    cmpp_smgtosp record{};
    uint32_t check = 0;
    uint64_t answer_id = 0;
    ASSERT_EQ(0, p.ReadSmgMsg(&pair.a, &record, check, answer_id));
    EXPECT_EQ(4u, check) << "version 0x" << std::hex << int{c.version};
    EXPECT_EQ(kId, answer_id);  // the answer still names the DELIVER
  }
  // A SUBMIT of 2.0 on a 3.0 link and the other way round.
  for (auto [version, wire] : {std::pair{uint8_t{0x30}, kSubmit20}, {uint8_t{0x20}, kSubmit30}}) {
    kt::SocketPair pair;
    Probe p;
    p.wire_version = version;
    ASSERT_EQ(static_cast<ssize_t>(wire.size()), ::write(pair.fd_b(), wire.data(), wire.size()));
    cmpp_sptosmg record{};
    uint32_t check = 0;
    ASSERT_EQ(0, p.ReadSpMsg(&pair.a, &record, check));
    EXPECT_NE(0u, check);
  }
}

// The trace names a 2.0 link's packets and shows no field 2.0 lacks.
TEST(Layouts, TraceNamesTheVersion) {
  for (auto [version, wire] : {std::pair{uint8_t{0x20}, kSubmit20},
                               {uint8_t{0x30}, kSubmit30},
                               {uint8_t{0x20}, kReport20}}) {
    Probe p;
    p.on_log = kt::capture_log;
    kt::clear_captured_log();
    cmpp_pkg record{};
    EXPECT_EQ(0, p.ComposeCmppPkg(&record, wire.data(), static_cast<int>(wire.size()), version));
    EXPECT_EQ(0, p.TracePkg(&record, version));
    const std::string out = kt::captured_text();
    const bool v20 = cmpp_layout_20(version);
    EXPECT_EQ(v20, out.find("<CMPP 2.0>") != std::string::npos) << out;
    EXPECT_EQ(v20, out.find("LinkID") == std::string::npos) << out;
    EXPECT_NE(std::string::npos, out.find("13900000001")) << out;
  }
  // A 30-byte CONNECT_RESP is 2.0's whatever the link.
  Bytes reply = cat({hex("0000001e 80000001 00000007 | 04"), kAuth, hex("20")});
  Probe p;
  p.on_log = kt::capture_log;
  kt::clear_captured_log();
  cmpp_pkg record{};
  EXPECT_EQ(0, p.ComposeCmppPkg(&record, reply.data(), 30));
  EXPECT_EQ(4u, +record.body.connect_resp.Status);
  p.TracePkg(&record);
  EXPECT_NE(std::string::npos, kt::captured_text().find("<CMPP 2.0>"));
}

// AuthenticatorISMG of a 2.0 link: MD5 of Status as one byte, the
// AuthenticatorSource and the secret.
TEST(Layouts, GatewayProofOfA20Link) {
  const unsigned char* source = kAuth.data();
  Bytes input = cat({hex("00"), kAuth, text("secret", 6)});
  MD5 md5;
  md5.update(input.data(), static_cast<uint32_t>(input.size()));
  md5.finalize();
  unsigned char want[16], got[16];
  md5.raw_digest(want);
  kestrix::authenticator_ismg(0, source, "secret", got, 0x20);
  EXPECT_EQ(0, std::memcmp(want, got, 16));
  kestrix::authenticator_ismg(0, source, "secret", got, 0x30);
  EXPECT_EQ(kt::authenticator_ismg(0, source, "secret"), Bytes(got, got + 16));
}

}  // namespace
