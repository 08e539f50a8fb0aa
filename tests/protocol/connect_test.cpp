#include <gtest/gtest.h>

#include <cstring>

#include "support/fixtures.h"

namespace {

using kt::Bytes;
using kt::Probe;

// 16 bytes written as 32 hex digits.
Bytes digest(const char* hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < std::strlen(hex); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  return out;
}

// AuthenticatorSource is MD5(Source_Addr, 9 zero bytes, the secret,
// Timestamp as MMDDHHMMSS); the clock stands at 1210130509. The digests
// below were worked out apart from this code.
TEST(ConnectPacket, AuthenticatorAndTimestamp) {
  kt::FixedClock clock;
  struct Case {
    const char* source;
    const char* secret;
    const char* wire_source;  // the 6 bytes of Source_Addr
    const char* authenticator;
  } cases[] = {
      {"901234", "secret", "901234", "d800b66f9e0e5b23196190177368bc7b"},
      {"90123", "secret", "90123\0", "3a7e18ff088ed6d5de6f474e42d9e324"},  // shorter: not filled up
      {"90123456", "secret", "901234",
       "d39bbad9353f007f51347488cd489fc3"},  // longer: all 8 enter the digest
      {"901234", "", "901234", "074a201f5bcaae6f038d467f08cfd95b"},  // empty secret
  };
  for (const Case& c : cases) {
    Probe p;
    cmpp_connect record;
    std::memset(&record, 0x77, sizeof record);
    p.m_SetConnPkg(&record, c.source, c.secret, 0x30);

    EXPECT_EQ(digest(c.authenticator),
              Bytes(record.AuthenticatorSource, record.AuthenticatorSource + 16))
        << c.source;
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
  EXPECT_EQ(digest("3a154f3363bac0d3d60c05bb576ef2ba"),
            Bytes(record.AuthenticatorSource, record.AuthenticatorSource + 16));
}

TEST(ConnectPacket, OnTheWire) {
  kt::FixedClock clock;
  kt::SocketPair pair;
  Probe p;
  ASSERT_EQ(0, p.SendConnect(&pair.a, 7, "90123", "pw", 0x30));
  Bytes got = kt::read_exact(pair.fd_b(), 39);
  Bytes expected = kt::PacketBuilder(CMPP_CONNECT, 7)
                       .raw("90123\0", 6)
                       .raw(digest("78de1ba146f97bb122f6c4318df241bf").data(), 16)
                       .u8(0x30)
                       .u32(1210130509)
                       .finish();
  EXPECT_EQ(expected, got);
  EXPECT_EQ(39u, kt::be32(got.data()));
}

TEST(ConnectPacket, ResponseOnTheWire) {
  kt::SocketPair pair;
  Probe p;
  unsigned char auth[16];
  // Sixteen different bytes, so a shifted or reordered copy shows up.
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
