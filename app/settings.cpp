#include "app/settings.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "app/app_home.h"
#include "app/profile.h"
#include "app/secret_store.h"
#include "client/cmpp_client.h"

namespace {
constexpr const char* kSection = "setting";
constexpr size_t kStringBuffer = 1000;  // a value is cut to 999 characters
constexpr const char* kServip = "servip";
constexpr const char* kServport = "servport";
constexpr const char* kSmgtype = "smgtype";
constexpr const char* kIcpid = "icpid";
constexpr const char* kPwd = "pwd";
constexpr const char* kSpid = "spid";
constexpr const char* kSockettimeout = "sockettimeout";
constexpr const char* kMoport = "moport";
constexpr const char* kMtport = "mtport";
constexpr const char* kVerifyGateway = "verifygateway";
constexpr const char* kMoLogin = "mologin";
constexpr const char* kCmppVersion = "cmppversion";
constexpr const char* kDeadAfterTests = "deadaftertests";
constexpr const char* kShowTrace = "showtrace";
constexpr const char* kNotANumber =
    "setting.ini: %s = “%s” 不是整数, 已改用 %d; 请在对话框中改正。";
constexpr const char* kUnknownType =
    "setting.ini: smgtype = %d 不是已知的网关类型 (0 单连接, 1 双连接, 2 双端口), 已改为单连接。";

// A text key: empty for a missing key and for the placeholder older
// versions wrote.
std::string text_value(std::string value) {
  return value == kSettingNotFound ? std::string() : value;
}
}  // namespace

std::string CGatewaySettings::GetString(const std::string& section, const std::string& key,
                                        const std::string& fallback) {
  std::string value = tolvane::ReadProfileString(path, section, key, fallback);
  // The cut comes before the unescaping, so the limit counts characters as stored.
  if (value.size() > kStringBuffer - 1) value.resize(kStringBuffer - 1);
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // A backslash and an n in the file become one line feed, so a\nb shrinks from 4 characters to
    // 3. A backslash at the very end has no partner and is kept.
    if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += value[i];
    }
  }
  return out;
}

int CGatewaySettings::GetInt(const std::string& section, const std::string& key, int fallback) {
  bool found = false;
  std::string value = tolvane::ReadProfileString(path, section, key, "", &found);
  if (!found) return fallback;
  const char* begin = value.c_str();
  while (*begin == ' ' || *begin == '\t') ++begin;
  char* end = nullptr;
  errno = 0;
  const long number = std::strtol(begin, &end, 10);
  while (end && (*end == ' ' || *end == '\t' || *end == '\r')) ++end;
  if (end == begin || *end != '\0' || errno == ERANGE || number < INT_MIN || number > INT_MAX) {
    char line[1200];
    std::snprintf(line, sizeof line, kNotANumber, key.c_str(), value.c_str(), fallback);
    load_problems.push_back(line);
    return fallback;
  }
  return static_cast<int>(number);
}

bool CGatewaySettings::WriteString(const std::string& section, const std::string& key,
                                   const std::string& value) {
  return tolvane::WriteProfileString(path, section, key, value);
}

bool CGatewaySettings::WriteInt(const std::string& section, const std::string& key, int value) {
  return WriteString(section, key, std::to_string(value));
}

void CGatewaySettings::Load(const std::string& name) {
  path = tolvane::AppHome() + name;
  load_problems.clear();
  servip = text_value(GetString(kSection, kServip, ""));
  servport = GetInt(kSection, kServport, 0);
  smgtype = GetInt(kSection, kSmgtype, 0);
  if (smgtype < 0 || smgtype > 2) {
    char line[300];
    std::snprintf(line, sizeof line, kUnknownType, smgtype);
    load_problems.push_back(line);
    smgtype = 0;
  }
  icpid = text_value(GetString(kSection, kIcpid, ""));
  std::string stored = text_value(GetString(kSection, kPwd, ""));
  std::optional<std::string> opened = tolvane::OpenSecret(stored);
  pwd_unreadable = !opened;
  pwd_stored = opened ? std::string() : stored;
  pwd = opened.value_or("");
  spid = text_value(GetString(kSection, kSpid, ""));
  sockettimeout = GetInt(kSection, kSockettimeout, 10);
  moport = GetInt(kSection, kMoport, 0);
  mtport = GetInt(kSection, kMtport, 0);
  verifygateway = GetInt(kSection, kVerifyGateway, 1) != 0;
  mologin = GetInt(kSection, kMoLogin, 1) != 0;
  showtrace = GetInt(kSection, kShowTrace, 0) != 0;
  deadaftertests = std::max(0, GetInt(kSection, kDeadAfterTests, 3));
  cmppversion = GetString(kSection, kCmppVersion, "3.0");
  if (cmppversion != "2.0" && cmppversion != "auto") cmppversion = "3.0";
}

unsigned char CGatewaySettings::LoginVersion() const {
  if (cmppversion == "2.0") return CMPP_VERSION_20;
  if (cmppversion == "auto") return CCmppClient::kVersionAuto;
  return CMPP_VERSION_30;
}

bool CGatewaySettings::Save(const std::string& name) {
  path = tolvane::AppHome() + name;
  bool ok = true;
  ok = WriteString(kSection, kServip, servip) && ok;
  ok = WriteInt(kSection, kServport, servport) && ok;
  ok = WriteInt(kSection, kSmgtype, smgtype) && ok;
  ok = WriteString(kSection, kIcpid, icpid) && ok;
  ok = WriteString(kSection, kSpid, spid) && ok;
  if (pwd_unreadable && pwd.empty()) {
    ok = WriteString(kSection, kPwd, pwd_stored) && ok;  // left as it was
  } else {
    std::optional<std::string> sealed = tolvane::SealSecret(pwd);
    ok = sealed && WriteString(kSection, kPwd, *sealed) && ok;  // never in the clear
    if (sealed) {
      pwd_unreadable = false;
      pwd_stored.clear();
    }
  }
  ok = WriteInt(kSection, kSockettimeout, sockettimeout) && ok;
  ok = WriteInt(kSection, kMoport, moport) && ok;
  ok = WriteInt(kSection, kMtport, mtport) && ok;
  ok = WriteInt(kSection, kVerifyGateway, verifygateway ? 1 : 0) && ok;
  ok = WriteInt(kSection, kMoLogin, mologin ? 1 : 0) && ok;
  ok = WriteString(kSection, kCmppVersion, cmppversion) && ok;
  ok = WriteInt(kSection, kDeadAfterTests, deadaftertests) && ok;
  ok = WriteInt(kSection, kShowTrace, showtrace ? 1 : 0) && ok;
  return ok;
}
