// A program outside the tree that uses the installed library.
#include <cstdio>

#include <kestrix/protocol/cmpp.h>

int main() {
  MD5 md5;
  md5.update(reinterpret_cast<const unsigned char*>("abc"), 3);
  md5.finalize();
  unsigned char digest[16];
  md5.raw_digest(digest);
  for (unsigned char b : digest) std::printf("%02x", b);
  std::printf("\n%s\n", GetSubStr("SP\0", 3).c_str());
  return 0;
}
