#include "simulator/accounts.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <fstream>
#include <sstream>

#include "protocol/authenticator.h"

namespace kestrix::simulator {

namespace {

// Accepts visible ASCII only, without spaces; `unsigned char` keeps bytes above 0x7F from
// comparing as negative.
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
  std::map<std::string, std::pair<std::string, int>> services;  // service code -> SP code, line
  std::map<std::string, int> sp_lines;                          // SP code -> line
  const size_t before = accounts.size();
  while (std::getline(in, line)) {
    ++number;
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    Account a;
    std::string extra;
    if (!(fields >> a.sp_id)) continue;  // blank or comment
    if (!(fields >> a.secret >> a.service_code) || (fields >> extra) ||
        !printable_token(a.sp_id, 6) || !printable_token(a.secret, 20) ||
        !printable_token(a.service_code, 21)) {
      error =
          path + ":" + std::to_string(number) +
          ": expected SP_ID (at most 6 characters) SECRET (at most 20) SERVICE_CODE (at most 21)";
      return false;
    }
    auto [same_sp, first_sp] = sp_lines.emplace(a.sp_id, number);
    if (!first_sp) {
      error = path + ":" + std::to_string(number) + ": SP " + a.sp_id + " is already defined at " +
              path + ":" + std::to_string(same_sp->second);
      return false;
    }
    auto [known, fresh] = services.emplace(a.service_code, std::make_pair(a.sp_id, number));
    if (!fresh && known->second.first != a.sp_id) {
      error = path + ":" + std::to_string(number) + ": service code " + a.service_code + " of SP " +
              a.sp_id + " is already SP " + known->second.first + "'s at " + path + ":" +
              std::to_string(known->second.second);
      return false;
    }
    accounts.push_back(a);
  }
  if (accounts.size() == before) {
    error = path + ": no account in it (lines SP_ID SECRET SERVICE_CODE)";
    return false;
  }
  return true;
}

namespace {

// `month` must be 1 to 12, as it indexes the table. 2000 is a leap year, 1900 is not.
int days_in_month(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::tm calendar_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

bool timestamp_acceptable(uint32_t timestamp, const std::tm& now, int skew_seconds) {
  const int second = static_cast<int>(timestamp % 100),
            minute = static_cast<int>(timestamp / 100 % 100);
  const int hour = static_cast<int>(timestamp / 10000 % 100),
            day = static_cast<int>(timestamp / 1000000 % 100);
  const uint32_t month_value = timestamp / 100000000;
  if (month_value < 1 || month_value > 12 || hour > 23 || minute > 59 || second > 59 || day < 1)
    return false;
  const int month = static_cast<int>(month_value);
  std::tm here = now;
  const int64_t now_seconds = static_cast<int64_t>(timegm(&here));
  const int this_year = now.tm_year + 1900;
  bool valid = false;
  int64_t nearest = -1;
  for (int year = this_year - 1; year <= this_year + 1; ++year) {
    if (day > days_in_month(year, month)) continue;
    valid = true;
    std::tm t = calendar_time(year, month, day, hour, minute, second);
    const int64_t distance = std::llabs(static_cast<int64_t>(timegm(&t)) - now_seconds);
    if (nearest < 0 || distance < nearest) nearest = distance;
  }
  if (!valid) return false;
  return skew_seconds <= 0 || nearest <= skew_seconds;
}

std::string authenticator_source(const std::string& source, const std::string& secret,
                                 uint32_t timestamp) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%010u", timestamp);
  unsigned char out[16];
  kestrix::authenticator_source(source, secret, digits, out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

std::string authenticator_ismg(uint32_t status, const std::string& source_digest,
                               const std::string& secret, uint8_t version) {
  unsigned char source[16] = {};
  source_digest.copy(reinterpret_cast<char*>(source), sizeof source);
  unsigned char out[16];
  kestrix::authenticator_ismg(status, source, secret, out, version);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

bool authenticates(const std::string& sp_id, const std::string& secret, uint32_t timestamp,
                   const std::string& digest) {
  if (authenticator_source(sp_id, secret, timestamp) == digest) return true;
  // A short id has two accepted digests, over the bare id and over the id filled with NULs to six
  // bytes: "901" is also tried as "901" plus three NULs.
  if (sp_id.size() < 6) {
    std::string field = sp_id;
    field.resize(6, '\0');
    return authenticator_source(field, secret, timestamp) == digest;
  }
  return false;
}

}  // namespace kestrix::simulator
