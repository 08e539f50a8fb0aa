#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "protocol/md5.h"

namespace {

// Expects a finalized md5. The high half of a byte comes first, so 0xd4 becomes "d4".
std::string hex_digest(MD5& md5) {
  unsigned char digest[16];
  md5.raw_digest(digest);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string md5_of(const std::string& s) {
  MD5 md5;
  md5.update(reinterpret_cast<const unsigned char*>(s.data()), static_cast<uint32_t>(s.size()));
  md5.finalize();
  return hex_digest(md5);
}

TEST(Md5, Rfc1321TestSuite) {
  struct Case {
    const char* input;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // The 62-character input leaves no room in its 64-byte block for the padding byte and the 8
  // length bytes, so a second block is needed; the 80 digits span two blocks by themselves.
  for (const Case& c : cases) EXPECT_EQ(c.digest, md5_of(c.input)) << '"' << c.input << '"';
}

TEST(Md5, SplitUpdatesGiveTheSameDigest) {
  std::string input(1000, '\0');
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7 + 3);
  const std::string whole = md5_of(input);
  for (size_t split : {1u, 55u, 56u, 63u, 64u, 65u, 500u}) {
    MD5 md5;
    size_t at = 0;
    while (at < input.size()) {
      size_t n = std::min(split, input.size() - at);
      md5.update(reinterpret_cast<const unsigned char*>(input.data() + at),
                 static_cast<uint32_t>(n));
      at += n;
    }
    md5.finalize();
    EXPECT_EQ(whole, hex_digest(md5)) << "pieces of " << split;
  }
}

TEST(Md5, NothingChangesAfterFinalize) {
  MD5 md5;
  md5.update(reinterpret_cast<const unsigned char*>("abc"), 3);
  md5.finalize();
  md5.update(reinterpret_cast<const unsigned char*>("more"), 4);
  md5.finalize();
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", hex_digest(md5));

  MD5 copy;
  copy = md5;
  // The copy was not finalized itself; assignment carries the finished digest over.
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", hex_digest(copy));
}

}  // namespace
