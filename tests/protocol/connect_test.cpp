#include <gtest/gtest.h>

#include <cstring>

#include "support/fixtures.h"

namespace {

using kt::Bytes;
using kt::Probe;

// MD5 of the bytes, as 16 raw bytes.
Bytes digest_of(const std::string& input) {
  MD5 md5;
  md5.update(reinterpret_cast<const unsigned char*>(input.data()),
             static_cast<uint32_t>(input.size()));
  md5.finalize();
  Bytes out(16);
  md5.raw_digest(out.data());
  return out;
}

TEST(ConnectPacket, AuthenticatorAndTimestamp) {
  kt::FixedClock clock;
  struct Case {
    const char* source;
    const char* secret;
    const char* wire_source;  // the 6 bytes of Source_Addr
  } cases[] = {
      {"901234", "secret", "901234"},
      {"90123", "secret", "90123\0"},    // shorter: not filled up
      {"90123456", "secret", "901234"},  // longer: all 8 enter the digest
      {"901234", "", "901234"},          // empty secret
  };
  for (const Case& c : cases) {
    Probe p;
    cmpp_connect record;
    std::memset(&record, 0x77, sizeof record);
    p.m_SetConnPkg(&record, c.source, c.secret, 0x30);

    std::string input = std::string(c.source) + std::string(9, '\0') + c.secret + "1210130509";
    Bytes expected = digest_of(input);
    EXPECT_EQ(0, std::memcmp(record.AuthenticatorSource, expected.data(), 16)) << c.source;
    EXPECT_EQ(0, std::memcmp(record.Source_Addr, c.wire_source, 6)) << c.source;
    EXPECT_EQ(0x30, +record.Version);
    const unsigned char ts[4] = {0x48, 0x21, 0x20, 0x4D};
    EXPECT_EQ(0, std::memcmp(&record.Timestamp, ts, 4));
  }
}

TEST(ConnectPacket, LongInputIsNeverCut) {
  kt::FixedClock clock;
  Probe p;
  std::string source(200, 's'), secret(300, 'k');
  cmpp_connect record{};
  p.m_SetConnPkg(&record, source.c_str(), secret.c_str(), 0x30);
  Bytes expected = digest_of(source + std::string(9, '\0') + secret + "1210130509");
  EXPECT_EQ(0, std::memcmp(record.AuthenticatorSource, expected.data(), 16));
}

TEST(ConnectPacket, OnTheWire) {
  kt::FixedClock clock;
  kt::SocketPair pair;
  Probe p;
  ASSERT_EQ(0, p.SendConnect(&pair.a, 7, "90123", "pw", 0x30));
  Bytes got = kt::read_exact(pair.fd_b(), 39);
  cmpp_connect body{};
  p.m_SetConnPkg(&body, "90123", "pw", 0x30);
  Bytes expected = kt::PacketBuilder(CMPP_CONNECT, 7).raw(&body, sizeof body).finish();
  EXPECT_EQ(expected, got);
  EXPECT_EQ(39u, kt::be32(got.data()));
}

TEST(ConnectPacket, ResponseOnTheWire) {
  kt::SocketPair pair;
  Probe p;
  unsigned char auth[16];
  for (int i = 0; i < 16; ++i) auth[i] = static_cast<unsigned char>(i);
  ASSERT_EQ(0, p.SendConnectResp(&pair.a, 9, 3, auth, 0x30));
  Bytes expected = kt::PacketBuilder(CMPP_CONNECT_RESP, 9).u32(3).raw(auth, 16).u8(0x30).finish();
  EXPECT_EQ(expected, kt::read_exact(pair.fd_b(), 33));
  // A null authenticator leaves its 16 bytes zero.
  ASSERT_EQ(0, p.SendConnectResp(&pair.a, 10, 0, nullptr, 0x30));
  expected = kt::PacketBuilder(CMPP_CONNECT_RESP, 10).u32(0).zeros(16).u8(0x30).finish();
  EXPECT_EQ(expected, kt::read_exact(pair.fd_b(), 33));
}

}  // namespace
