// CGatewaySettings: the gateway parameters kept in setting.ini, section
// "setting", in Tolvane's home directory. The password is stored sealed
// (secret_store.h); plain values of older files are still read.
#pragma once

#include <string>

// What a text key missing from setting.ini reads as (and a new file gets).
inline constexpr const char* kSettingNotFound = "Not found";

class CGatewaySettings {
 public:
  std::string servip;
  int servport = 0;
  int smgtype = 0;
  std::string icpid;
  std::string pwd;
  std::string spid;
  int sockettimeout = 0;
  int moport = 0;
  int mtport = 0;
  // After the nine keys: check the gateway's AuthenticatorISMG at login,
  // and log the MO link in (double port); the library's defaults.
  bool verifygateway = true;
  bool mologin = false;
  // The CMPP version of the logins: "3.0", "2.0" or "auto" (3.0, and 2.0
  // when the gateway refuses 3.0 or answers in 2.0).
  std::string cmppversion = "3.0";
  // The Version byte CCmppClient::Start takes for cmppversion.
  unsigned char LoginVersion() const;
  // Consecutive unanswered active tests after which a link is closed and
  // logged in again (0: kept while the tests can be written).
  int deadaftertests = 3;
  std::string path;
  // Load found a sealed password it cannot open (another user's key, a lost
  // key): pwd is empty, and Save writes the stored value back unchanged as
  // long as pwd stays empty.
  bool pwd_unreadable = false;
  std::string pwd_stored;

  void Load(const std::string& name);
  // True when every key was written (all are tried).
  bool Save(const std::string& name);

  std::string GetString(const std::string& section, const std::string& key,
                        const std::string& fallback);
  int GetInt(const std::string& section, const std::string& key, int fallback);
  bool WriteString(const std::string& section, const std::string& key, const std::string& value);
  bool WriteInt(const std::string& section, const std::string& key, int value);
};
