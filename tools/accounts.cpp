/*
 * Loads simulator accounts from a text file and computes the MD5 digests that prove a shared
 * secret at login. Both authenticators pass their joined bytes to md5, which returns 16 raw bytes,
 * not hex. authenticates recomputes the client's digest and compares it with the one received.
 */
#include "tools/accounts.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "protocol/md5.h"

namespace kestrix::tool {

namespace {

std::string md5(const std::string& input) {
  MD5 digest;
  digest.update(reinterpret_cast<const unsigned char*>(input.data()), static_cast<uint32_t>(input.size()));
  digest.finalize();
  unsigned char out[16];
  digest.raw_digest(out);
  return std::string(reinterpret_cast<char*>(out), 16);
}

bool printable_token(const std::string& s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (unsigned char c : s)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

}  // namespace

bool load_accounts(const std::string& path, std::vector<Account>& accounts, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = path + ": cannot be read";
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    size_t hash = line.find('#');
    // The cut comes before the fields are split, so no field can contain '#'.
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    Account a;
    std::string extra;
    if (!(fields >> a.sp_id)) continue;  // blank or comment
    // A fourth field is an error too. Accounts read before the bad line stay in `accounts`.
    if (!(fields >> a.secret >> a.service_code) || (fields >> extra) || !printable_token(a.sp_id, 6) ||
        !printable_token(a.secret, 20) || !printable_token(a.service_code, 21)) {
      error = path + ":" + std::to_string(number) +
              ": expected SP_ID (at most 6 characters) SECRET (at most 20) SERVICE_CODE (at most 21)";
      return false;
    }
    accounts.push_back(a);
  }
  return true;
}

std::string authenticator_source(const std::string& source, const std::string& secret, uint32_t timestamp) {
  char digits[16];
  // The zero padding is part of the digest: 102030405 is hashed as "0102030405".
  std::snprintf(digits, sizeof digits, "%010u", timestamp);
  return md5(source + std::string(9, '\0') + secret + digits);
}

std::string authenticator_ismg(uint32_t status, const std::string& source_digest, const std::string& secret) {
  std::string input(4, '\0');
  // The shifts are 24, 16, 8 and 0, so status 3 becomes 00 00 00 03 on a host of either byte
  // order.
  for (int i = 0; i < 4; ++i) input[static_cast<size_t>(i)] = static_cast<char>(status >> (24 - 8 * i));
  return md5(input + source_digest + secret);
}

bool authenticates(const std::string& sp_id, const std::string& secret, uint32_t timestamp,
                   const std::string& digest) {
  if (authenticator_source(sp_id, secret, timestamp) == digest) return true;
  // "1234" is tried again with two zeros added, so eleven zeros then stand before the secret. A
  // code of six characters has no second form.
  if (sp_id.size() < 6) {
    std::string field = sp_id;
    field.resize(6, '\0');
    return authenticator_source(field, secret, timestamp) == digest;
  }
  return false;
}

}  // namespace kestrix::tool
