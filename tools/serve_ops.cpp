#include "tools/serve_ops.h"

#ifdef KESTRIX_WITH_SERVICE
#include <sys/random.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "service/config.h"
#include "service/store/sqlite_store.h"
#include "service/store/store.h"
#endif

namespace kestrix::tool {

#ifndef KESTRIX_WITH_SERVICE
namespace {
constexpr const char* kNoService =
    "kestrix: this build has no service (KESTRIX_BUILD_SERVICE off)\n";
}
int run_new_key(const std::string&, FILE*) {
  std::fputs(kNoService, stderr);
  return 1;
}
int run_check(const std::string&, FILE*) {
  std::fputs(kNoService, stderr);
  return 1;
}
int run_backup(const std::string&, const std::string&, FILE*) {
  std::fputs(kNoService, stderr);
  return 1;
}
#else
namespace {

constexpr size_t kKeyBytes = 32;
constexpr const char* kSqlitePrefix = "sqlite:";
constexpr const char* kNoRandom = "kestrix: serve --new-key: no random bytes from the system: %s\n";
constexpr const char* kKeyTable =
    "[[api_key]]\n"
    "sha256 = \"%s\"  # SHA-256 of the key above; the key itself stays out of this file\n"
    "accounts = [%s]  # the [[account]] names this key may send for\n";
constexpr const char* kCheckOk = "%s: ok\n";
constexpr const char* kBackupDone = "%s: copy of %s complete\n";
constexpr const char* kBackupPostgres =
    "store: only an SQLite store is copied this way; copy a PostgreSQL store with pg_dump (see "
    "docs/service.md)";

// base64url without padding: a key that goes into a header and a shell
// unquoted.
std::string base64url(const unsigned char* data, size_t size) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = 0; i < size; ++i) {
    bits = (bits << 8) | data[i];
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 63];
    }
  }
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
  return out;
}

bool random_bytes(unsigned char* data, size_t size, std::string& error) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = getrandom(data + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

void problem(const service::ServiceConfig& config, int line, const std::string& reason) {
  std::fprintf(stderr, "%s:%d: %s\n", config.path.c_str(), line, reason.c_str());
}

// Whether the SQLite file can be opened, or created where it is missing,
// without creating it here.
bool sqlite_openable(const std::string& file, std::string& why) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::is_directory(file, ec)) {
    why = file + " is a directory";
    return false;
  }
  if (fs::exists(file, ec)) {
    if (access(file.c_str(), R_OK | W_OK) != 0) {
      why = "cannot read and write " + file + " (" + std::strerror(errno) + ")";
      return false;
    }
    return true;
  }
  fs::path folder = fs::path(file).parent_path();
  if (folder.empty()) folder = ".";
  if (!fs::is_directory(folder, ec)) {
    why = "cannot create " + file + ": no folder " + folder.string();
    return false;
  }
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    why = "cannot create " + file + " in " + folder.string() + " (" + std::strerror(errno) + ")";
    return false;
  }
  return true;
}

}  // namespace

int run_new_key(const std::string& config_path, FILE* out) {
  unsigned char bytes[kKeyBytes];
  std::string error;
  if (!random_bytes(bytes, sizeof bytes, error)) {
    std::fprintf(stderr, kNoRandom, error.c_str());
    return 1;
  }
  std::string key = base64url(bytes, sizeof bytes);
  std::string accounts = "\"ACCOUNT\"";
  if (!config_path.empty()) {
    service::ServiceConfig config;
    if (!service::load_config(config_path, config, error)) {
      std::fprintf(stderr, "kestrix: %s\n", error.c_str());
      return 1;
    }
    accounts.clear();
    for (const service::AccountConfig& account : config.accounts)
      accounts += (accounts.empty() ? "\"" : ", \"") + account.name + "\"";
  }
  std::fprintf(out, "%s\n", key.c_str());
  std::fprintf(out, kKeyTable, service::sha256_hex(key).c_str(), accounts.c_str());
  return 0;
}

int run_check(const std::string& config_path, FILE* out) {
  service::ServiceConfig config;
  std::string error;
  if (!service::load_config(config_path, config, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  for (const std::string& warning : service::config_warnings(config))
    std::fprintf(stderr, "%s\n", warning.c_str());
  bool good = true;
  for (const service::AccountConfig& account : config.accounts)
    if (account.gateway_port == 0 || account.gateway_ip == "0.0.0.0") {
      problem(config, account.gateway_line,
              "gateway: " + account.gateway_ip + ":" + std::to_string(account.gateway_port) +
                  " is no address to connect to");
      good = false;
    }
  const int store_line = config.store_line > 0 ? config.store_line : 1;
  if (config.store.rfind(kSqlitePrefix, 0) == 0) {
    std::string why;
    std::string file = config.store.substr(std::strlen(kSqlitePrefix));
    if (file != ":memory:" && !sqlite_openable(file, why)) {
      problem(config, store_line, "store: " + why);
      good = false;
    }
  } else if (!service::open_store(config.store, error)) {
    problem(config, store_line, "store: " + error);
    good = false;
  }
  if (!good) return 1;
  std::fprintf(out, kCheckOk, config.path.c_str());
  return 0;
}

int run_backup(const std::string& config_path, const std::string& target, FILE* out) {
  service::ServiceConfig config;
  std::string error;
  if (!service::load_config(config_path, config, error)) {
    std::fprintf(stderr, "kestrix: %s\n", error.c_str());
    return 1;
  }
  if (config.store.rfind(kSqlitePrefix, 0) != 0) {
    problem(config, config.store_line > 0 ? config.store_line : 1, kBackupPostgres);
    return 1;
  }
  std::string file = config.store.substr(std::strlen(kSqlitePrefix));
  if (!service::backup_sqlite_store(file, target, error)) {
    std::fprintf(stderr, "kestrix: serve --backup: %s\n", error.c_str());
    return 1;
  }
  std::fprintf(out, kBackupDone, target.c_str(), file.c_str());
  return 0;
}

#endif

}  // namespace kestrix::tool
