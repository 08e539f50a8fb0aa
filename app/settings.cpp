#include "app/settings.h"

#include <cstdlib>

#include "app/app_home.h"
#include "app/profile.h"
#include "app/secret_store.h"

namespace {
constexpr const char* kSection = "setting";
constexpr const char* kNotFound = "Not found";
constexpr size_t kStringBuffer = 1000;  // a value is cut to 999 characters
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

bool CGatewaySettings::WriteString(const std::string& section, const std::string& key, const std::string& value) {
  return tolvane::WriteProfileString(path, section, key, value);
}

bool CGatewaySettings::WriteInt(const std::string& section, const std::string& key, int value) {
  return WriteString(section, key, std::to_string(value));
}

void CGatewaySettings::Load(const std::string& name) {
  path = tolvane::AppHome() + name;
  servip = GetString(kSection, "servip", kNotFound);
  servport = GetInt(kSection, "servport", 0);
  smgtype = GetInt(kSection, "smgtype", 0);
  icpid = GetString(kSection, "icpid", kNotFound);
  std::string stored = GetString(kSection, "pwd", kNotFound);
  pwd = tolvane::OpenSecret(stored).value_or("");
  spid = GetString(kSection, "spid", kNotFound);
  sockettimeout = GetInt(kSection, "sockettimeout", 10);
  moport = GetInt(kSection, "moport", 0);
  mtport = GetInt(kSection, "mtport", 0);
}

bool CGatewaySettings::Save(const std::string& name) {
  path = tolvane::AppHome() + name;
  bool ok = true;
  ok = WriteString(kSection, "servip", servip) && ok;
  ok = WriteInt(kSection, "servport", servport) && ok;
  ok = WriteInt(kSection, "smgtype", smgtype) && ok;
  ok = WriteString(kSection, "icpid", icpid) && ok;
  ok = WriteString(kSection, "spid", spid) && ok;
  std::optional<std::string> sealed = tolvane::SealSecret(pwd);
  ok = sealed && WriteString(kSection, "pwd", *sealed) && ok;  // never in the clear
  ok = WriteInt(kSection, "sockettimeout", sockettimeout) && ok;
  ok = WriteInt(kSection, "moport", moport) && ok;
  ok = WriteInt(kSection, "mtport", mtport) && ok;
  return ok;
}
