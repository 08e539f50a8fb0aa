// CGatewaySettings: the gateway parameters kept in setting.ini, section
// "setting", in Tolvane's home directory. The password is stored sealed
// (secret_store.h); plain values of older files are still read.
#pragma once

#include <string>
#include <vector>

// What older versions wrote for a text key missing from setting.ini; read
// as an empty field.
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
  bool mologin = true;  // new files; a file's own value is kept
  // The status area shows the packet trace.
  bool showtrace = false;
  // What Load could not take from the file, one line each naming the key
  // (a number out of form, an unknown gateway type): the field then holds
  // its default.
  std::vector<std::string> load_problems;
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
  // The key's whole value as a decimal integer; `fallback` when the key is
  // missing, and also (with a line in load_problems) when it is out of form.
  int GetInt(const std::string& section, const std::string& key, int fallback);
  bool WriteString(const std::string& section, const std::string& key, const std::string& value);
  bool WriteInt(const std::string& section, const std::string& key, int value);
};
