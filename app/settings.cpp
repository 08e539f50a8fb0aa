#include "app/settings.h"

#include <algorithm>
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
}  // namespace

std::string CGatewaySettings::GetString(const std::string& section, const std::string& key,
                                        const std::string& fallback) {
  std::string value = tolvane::ReadProfileString(path, section, key, fallback);
  if (value.size() > kStringBuffer - 1) value.resize(kStringBuffer - 1);
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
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
  return static_cast<int>(std::strtol(value.c_str(), nullptr, 10));  // leading digits; none: 0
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
  servip = GetString(kSection, kServip, kSettingNotFound);
  servport = GetInt(kSection, kServport, 0);
  smgtype = GetInt(kSection, kSmgtype, 0);
  icpid = GetString(kSection, kIcpid, kSettingNotFound);
  std::string stored = GetString(kSection, kPwd, kSettingNotFound);
  std::optional<std::string> opened = tolvane::OpenSecret(stored);
  pwd_unreadable = !opened;
  pwd_stored = opened ? std::string() : stored;
  pwd = opened.value_or("");
  spid = GetString(kSection, kSpid, kSettingNotFound);
  sockettimeout = GetInt(kSection, kSockettimeout, 10);
  moport = GetInt(kSection, kMoport, 0);
  mtport = GetInt(kSection, kMtport, 0);
  verifygateway = GetInt(kSection, kVerifyGateway, 1) != 0;
  mologin = GetInt(kSection, kMoLogin, 0) != 0;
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
  return ok;
}
