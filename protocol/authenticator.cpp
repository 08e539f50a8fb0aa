#include "protocol/authenticator.h"

#include <string>

#include "protocol/md5.h"
#include "protocol/records.h"

namespace kestrix {

namespace {

void md5(const std::string& input, unsigned char out[16]) {
  MD5 digest;
  digest.update(reinterpret_cast<const unsigned char*>(input.data()),
                static_cast<uint32_t>(input.size()));
  digest.finalize();
  digest.raw_digest(out);
}

}  // namespace

void authenticator_source(std::string_view source, std::string_view secret,
                          std::string_view timestamp, unsigned char out[16]) {
  std::string input(source);
  input.append(9, '\0');
  input.append(secret);
  input.append(timestamp);
  md5(input, out);
}

void authenticator_ismg(uint32_t status, const unsigned char source[16], std::string_view secret,
                        unsigned char out[16]) {
  std::string input(4, '\0');
  // Shifts of 24, 16, 8 and 0 put the high byte first on any host: status 3 becomes 00 00 00 03.
  for (size_t i = 0; i < 4; ++i) input[i] = static_cast<char>(status >> (24 - 8 * i));
  input.append(reinterpret_cast<const char*>(source), 16);
  input.append(secret);
  md5(input, out);
}

void authenticator_ismg(uint32_t status, const unsigned char source[16], std::string_view secret,
                        unsigned char out[16], uint8_t version) {
  if (!cmpp_layout_20(version)) return authenticator_ismg(status, source, secret, out);
  std::string input(1, static_cast<char>(status & 0xFF));
  input.append(reinterpret_cast<const char*>(source), 16);
  input.append(secret);
  md5(input, out);
}

}  // namespace kestrix
