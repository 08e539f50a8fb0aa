// SP accounts of the gateway simulator, and the CMPP 3.0 authenticators.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrix::tool {

struct Account {
  std::string sp_id;
  std::string secret;
  std::string service_code;
};

// Reads "SP_ID SECRET SERVICE_CODE" lines ('#' starts a comment). On a
// malformed line returns false with `error` naming the file and line.
bool load_accounts(const std::string& path, std::vector<Account>& accounts, std::string& error);

// MD5(source bytes + 9 zero bytes + secret + Timestamp as ten digits).
std::string authenticator_source(const std::string& source, const std::string& secret, uint32_t timestamp);
// MD5(Status as 4 bytes big-endian + AuthenticatorSource + secret).
std::string authenticator_ismg(uint32_t status, const std::string& source_digest, const std::string& secret);
// Whether `digest` proves `secret` for the SP code `sp_id`: the code as it
// stands, or (shorter than six) as the six-byte field padded with zeros.
bool authenticates(const std::string& sp_id, const std::string& secret, uint32_t timestamp,
                   const std::string& digest);

}  // namespace kestrix::tool
