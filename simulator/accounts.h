// SP accounts of the gateway simulator, and the CMPP 3.0 authenticators.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace kestrix::simulator {

struct Account {
  std::string sp_id;
  std::string secret;
  std::string service_code;
};

// Reads "SP_ID SECRET SERVICE_CODE" lines ('#' starts a comment). On a
// malformed line, an SP code an earlier line already defined, a service
// code that an earlier line already gave to another SP (deliveries are
// routed by it), or a file without any account, returns false with `error`
// naming the file and line (both lines for a repeated SP or service code).
bool load_accounts(const std::string& path, std::vector<Account>& accounts, std::string& error);

// The time fields of a calendar date and time (month 1 to 12); the rest
// zero.
std::tm calendar_time(int year, int month, int day, int hour, int minute, int second);

// Whether a CONNECT Timestamp (MMDDHHMMSS as a number) is a valid time that
// lies at most `skew_seconds` from `now` (local time fields), in whichever
// year (last, this or next) puts it nearest; skew_seconds 0 checks only
// that it is a valid time.
bool timestamp_acceptable(uint32_t timestamp, const std::tm& now, int skew_seconds);

// MD5(source bytes + 9 zero bytes + secret + Timestamp as ten digits).
std::string authenticator_source(const std::string& source, const std::string& secret,
                                 uint32_t timestamp);
// MD5(Status as 4 bytes big-endian + AuthenticatorSource + secret); on a
// CMPP 2.0 link (`version` 0x20 or 0x21) Status as its one byte.
std::string authenticator_ismg(uint32_t status, const std::string& source_digest,
                               const std::string& secret, uint8_t version = 0x30);
// Whether `digest` proves `secret` for the SP code `sp_id`: the code as it
// stands, or (shorter than six) as the six-byte field padded with zeros.
bool authenticates(const std::string& sp_id, const std::string& secret, uint32_t timestamp,
                   const std::string& digest);

}  // namespace kestrix::simulator
