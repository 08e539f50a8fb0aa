#include "service/config.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <fstream>
#include <set>
#include <sstream>
#include <toml++/toml.h>

#include "base/internal/strings.h"

namespace kestrix::service {

namespace {

constexpr const char* kNoSecretInFile =
    "a secret is never written in the configuration: use %s_file or %s_env";
constexpr const char* kUnknownKey = "unknown key '%s'";
constexpr const char* kSqlitePrefix = "sqlite:";
constexpr const char* kNoKey =
    "no [[api_key]] that a request can match: every request will be answered 401 (make a key "
    "with kestrix serve --new-key)";
constexpr const char* kZeroKey =
    "api_key: sha256 is all zeros, the sample's placeholder: no key matches it (make one with "
    "kestrix serve --new-key)";
constexpr const char* kOldName = "%s is now %s, in milliseconds: read as %s = %lld";
constexpr const char* kSharedKey =
    "api_key: the same key as the [[api_key]] at line %s; only this later entry's accounts apply";

using kestrix::detail::format;

// The first line of the file at `path`, without its line end. False with
// `why` when it is missing, a directory, unreadable or empty.
bool first_line(const std::string& path, std::string& value, std::string& why) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    why = path + " is a directory";
    return false;
  }
  if (!kestrix::detail::read_first_line(path, value)) {
    why = "cannot read " + path + " (" + std::strerror(errno) + ")";
    return false;
  }
  if (value.empty()) {
    why = path + " is empty";
    return false;
  }
  return true;
}

// Not derived from std::exception, so a handler for that type does not stop it; parse_config has
// to catch it by name.
struct ConfigError {
  int line = 0;
  std::string reason;
};

// Reads the keys of one table, remembering which were seen so that the rest
// can be refused as unknown.
class TableReader {
 public:
  // Keeps a reference, not a copy: the table must outlive the reader. In parse_config the parsed
  // root does, for the whole try block.
  TableReader(const toml::table& table, const std::string& name) : m_table(table), m_name(name) {}

  int line() const { return static_cast<int>(m_table.source().begin.line); }
  int line_of(const char* key) const {
    const toml::node* node = m_table.get(key);
    return static_cast<int>((node ? node->source() : m_table.source()).begin.line);
  }

  // False means the key is absent, and out then keeps its value; this is how the defaults in the
  // config structs survive. A key of the wrong type throws instead of returning false.
  template <typename T>
  bool get(const char* key, T& out) {
    // Noted even when the key is absent.
    m_known.insert(key);
    const toml::node* node = m_table.get(key);
    if (!node) return false;
    if constexpr (std::is_same_v<T, std::string>) {
      if (!node->is_string()) fail(*node, std::string(key) + ": expected a string");
      out = *node->value<std::string>();
    } else if constexpr (std::is_same_v<T, double>) {
      // An integer counts as a number too, so rate = 5 is accepted and read as 5.0.
      if (!node->is_number()) fail(*node, std::string(key) + ": expected a number");
      out = *node->value<double>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!node->is_boolean()) fail(*node, std::string(key) + ": expected true or false");
      out = *node->value<bool>();
    } else {
      if (!node->is_integer()) fail(*node, std::string(key) + ": expected an integer");
      out = static_cast<T>(*node->value<int64_t>());
    }
    return true;
  }

  void get_int(const char* key, int& out, int64_t low, int64_t high) {
    int64_t value = out;
    if (!get(key, value)) return;
    if (value < low || value > high)
      fail(*m_table.get(key),
           std::string(key) + ": expected " + std::to_string(low) + " to " + std::to_string(high));
    out = static_cast<int>(value);
  }

  // An interval in milliseconds, `low` to `high`, under `key` or under
  // `old_key`, its earlier name in units of `old_unit_ms` (converted, and
  // noted in `old_names` for a warning that names `key`).
  template <typename T>
  void get_ms(const char* key, const char* old_key, int64_t old_unit_ms, T& out, int64_t low,
              int64_t high, std::vector<std::pair<int, std::string>>& old_names) {
    int64_t value = 0;
    const bool given = get(key, value);
    int64_t old_value = 0;
    if (!get(old_key, old_value)) {
      if (!given) return;
    } else {
      if (given)
        fail_at(old_key, std::string(old_key) + " and " + key + ": give " + key + " alone");
      const int64_t old_low = (low + old_unit_ms - 1) / old_unit_ms, old_high = high / old_unit_ms;
      if (old_value < old_low || old_value > old_high)
        fail_at(old_key, std::string(old_key) + ": expected " + std::to_string(old_low) + " to " +
                             std::to_string(old_high));
      value = old_value * old_unit_ms;
      old_names.emplace_back(line_of(old_key),
                             format(kOldName, old_key, key, key, static_cast<long long>(value)));
    }
    if (value < low || value > high)
      fail_at(key, std::string(key) + ": expected " + std::to_string(low) + " to " +
                       std::to_string(high));
    out = static_cast<T>(value);
  }

  std::vector<std::string> get_strings(const char* key) {
    m_known.insert(key);
    // An absent key and an empty list both give an empty vector; a caller that needs entries tests
    // for empty.
    std::vector<std::string> out;
    const toml::node* node = m_table.get(key);
    if (!node) return out;
    const toml::array* array = node->as_array();
    if (!array) fail(*node, std::string(key) + ": expected a list of strings");
    for (const toml::node& item : *array) {
      if (!item.is_string()) fail(item, std::string(key) + ": expected a list of strings");
      out.push_back(*item.value<std::string>());
    }
    return out;
  }

  // A secret: from KEY_file or KEY_env, never KEY itself.
  std::string secret(const char* key, const ServiceConfig& config, bool required) {
    m_known.insert(key);
    if (const toml::node* node = m_table.get(key)) fail(*node, format(kNoSecretInFile, key, key));
    std::string file, env;
    std::string file_key = std::string(key) + "_file", env_key = std::string(key) + "_env";
    bool has_file = get(file_key.c_str(), file);
    bool has_env = get(env_key.c_str(), env);
    if (has_file && has_env)
      fail(*m_table.get(file_key), file_key + " and " + env_key + ": give one of them");
    if (has_file) {
      std::string path = config.resolve(file), value, why;
      if (!first_line(path, value, why)) fail(*m_table.get(file_key), file_key + ": " + why);
      return value;
    }
    if (has_env) {
      const char* value = std::getenv(env.c_str());
      if (!value || !*value)
        fail(*m_table.get(env_key), env_key + ": the variable " + env + " is not set");
      return value;
    }
    if (required) fail(m_table, m_name + ": " + file_key + " or " + env_key + " is required");
    return {};
  }

  // For keys the caller looks up in the table itself, as parse_config does with the sections;
  // without it refuse_unknown would reject them.
  void known(const char* key) { m_known.insert(key); }

  void refuse_unknown() {
    for (const auto& [key, node] : m_table)
      if (!m_known.count(std::string(key.str())))
        fail(node, format(kUnknownKey, std::string(key.str()).c_str()));
  }

  // Fails at the key's line when it is there, else at the table's.
  [[noreturn]] void fail_at(const char* key, std::string reason) const {
    // Lets one check cover both a missing and a bad value: a missing sp_id is reported at its
    // table's line, a too long one at its own.
    const toml::node* node = m_table.get(key);
    fail(node ? *node : static_cast<const toml::node&>(m_table), std::move(reason));
  }

  [[noreturn]] static void fail(const toml::node& node, std::string reason) {
    throw ConfigError{static_cast<int>(node.source().begin.line), std::move(reason)};
  }

 private:
  const toml::table& m_table;
  std::string m_name;
  std::set<std::string> m_known;
};

// Both bounds are inclusive. Only ASCII 0 to 9 pass, so a sign or a space is refused.
bool digits(const std::string& text, size_t low, size_t high) {
  if (text.size() < low || text.size() > high) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

void read_service(TableReader& reader, ServiceConfig& out) {
  std::string listen;
  if (reader.get("listen", listen) && !parse_listen(listen, out.listen_ip, out.listen_port))
    reader.fail_at("listen", "listen: expected IP:PORT (dotted IPv4), got '" + listen + "'");
  if (reader.get("store", out.store)) out.store_line = reader.line_of("store");
  if (out.store == kSqlitePrefix) {
    reader.fail_at("store", "store: expected sqlite:PATH");
  } else if (out.store.rfind(kSqlitePrefix, 0) != 0 && out.store.rfind("postgresql://", 0) != 0 &&
             out.store.rfind("postgres://", 0) != 0) {
    reader.fail_at("store", "store: expected sqlite:PATH or postgresql://...");
  }
  reader.get("node", out.node);
  if (out.node.empty() || out.node.size() > 64)
    reader.fail_at("node", "node: expected a name of 1 to 64 characters");
  reader.get_ms("drain_ms", "drain_seconds", 1000, out.drain_ms, 0, 3600000, out.old_names);
  int max_body_mb = static_cast<int>(out.max_body_bytes / (1024 * 1024));
  reader.get_int("max_body_mb", max_body_mb, 1, 1024);
  out.max_body_bytes = static_cast<size_t>(max_body_mb) * 1024 * 1024;
  reader.get_int("http_threads", out.http_threads, 1, 1024);
  reader.get_int("io_threads", out.io_threads, 0, 64);
  reader.get_int("max_connections", out.max_connections, 1, 1000000);
  reader.get_int("max_connections_per_ip", out.max_connections_per_ip, 1, 1000000);
  reader.get_int("header_timeout_ms", out.header_timeout_ms, 1, 3600000);
  reader.get_int("body_timeout_ms", out.body_timeout_ms, 1, 3600000);
  reader.get_int("idle_timeout_ms", out.idle_timeout_ms, 1, 86400000);
  reader.get("tls_cert_file", out.tls_cert_file);
  reader.get("tls_key_file", out.tls_key_file);
  if (out.tls_cert_file.empty() != out.tls_key_file.empty())
    reader.fail_at(out.tls_cert_file.empty() ? "tls_key_file" : "tls_cert_file",
                   "tls_cert_file and tls_key_file: give both or neither");
  for (std::string* file : {&out.tls_cert_file, &out.tls_key_file})
    if (!file->empty()) *file = out.resolve(*file);
  reader.get_ms("lease_ms", "lease_seconds", 1000, out.lease_ms, 1000, 86400000, out.old_names);
  reader.get_int("report_wait_ms", out.report_wait_ms, 1, 3600000);
  reader.get_ms("slot_takeover_ms", "slot_takeover_seconds", 1000, out.slot_takeover_ms, 1000,
                3600000, out.old_names);
  reader.refuse_unknown();
}

void read_account(TableReader& reader, AccountConfig& account, const ServiceConfig& config,
                  const toml::node& node) {
  if (!reader.get("name", account.name) || account.name.empty())
    TableReader::fail(node, "account: name is required");
  std::string gateway;
  if (!reader.get("gateway", gateway))
    TableReader::fail(node, "account " + account.name + ": gateway is required");
  account.gateway_line = reader.line_of("gateway");
  if (!parse_listen(gateway, account.gateway_ip, account.gateway_port))
    reader.fail_at("gateway", "gateway: expected IP:PORT (dotted IPv4), got '" + gateway + "'");
  if (!reader.get("sp_id", account.sp_id) || account.sp_id.empty() || account.sp_id.size() > 6)
    reader.fail_at("sp_id", "account " + account.name + ": sp_id of 1 to 6 characters is required");
  account.password = reader.secret("password", config, true);
  if (account.password.size() > 20)
    reader.fail_at("password_file", "password: at most 20 characters");
  account.src_id = account.sp_id;
  reader.get("src_id", account.src_id);
  if (!digits(account.src_id, 1, 21)) reader.fail_at("src_id", "src_id: expected 1 to 21 digits");
  reader.get("service_id", account.service_id);
  if (account.service_id.size() > 10)
    reader.fail_at("service_id", "service_id: at most 10 characters");
  reader.get_int("links", account.links, 1, 64);
  reader.get_int("window", account.window, 1, 65536);
  if (reader.get("rate", account.rate) && account.rate < 0)
    reader.fail_at("rate", "rate: expected 0 or more");
  reader.get("signature", account.signature);
  reader.get_int("response_timeout_ms", account.response_timeout_ms, 100, 3600000);
  reader.get_int("reconnect_ms", account.reconnect_ms, 10, 3600000);
  reader.get("version", account.version);
  if (account.version != "3.0" && account.version != "2.0" && account.version != "auto")
    reader.fail_at("version",
                   "version: expected \"3.0\", \"2.0\" or \"auto\", got '" + account.version + "'");
  reader.refuse_unknown();
}

void read_webhook(TableReader& reader, WebhookConfig& hook, ServiceConfig& config,
                  const toml::node& node) {
  reader.get("url", hook.url);
  if (!hook.url.empty() && hook.url.rfind("http://", 0) != 0 && hook.url.rfind("https://", 0) != 0)
    reader.fail_at("url", "url: expected http://HOST[:PORT]/PATH or https://...");
  hook.secret = reader.secret("secret", config, !hook.url.empty());
  reader.get("first_retry_ms", hook.first_retry_ms);
  reader.get("max_retry_ms", hook.max_retry_ms);
  reader.get_ms("give_up_ms", "give_up_hours", 3600 * 1000, hook.give_up_ms, 0,
                std::numeric_limits<int64_t>::max(), config.old_names);
  reader.get_int("timeout_ms", hook.timeout_ms, 100, 600000);
  reader.get_int("concurrency", hook.concurrency, 1, 1024);
  reader.get_int("batch", hook.batch, 1, 1000);
  if (hook.first_retry_ms < 1 || hook.max_retry_ms < hook.first_retry_ms || hook.give_up_ms < 0)
    TableReader::fail(
        node, "webhook: retry times must be positive, max_retry_ms at least first_retry_ms");
  reader.refuse_unknown();
}

void read_retention(TableReader& reader, RetentionConfig& retention) {
  auto days = [&](const char* key, int64_t& ms) {
    int value = static_cast<int>(ms / RetentionConfig::kDayMs);
    reader.get_int(key, value, 0, 36500);
    ms = value * RetentionConfig::kDayMs;
  };
  days("final_days", retention.final_ms);
  days("inbound_days", retention.inbound_ms);
  days("unmatched_days", retention.unmatched_ms);
  reader.refuse_unknown();
}

// The result points into node and lives only as long as the parsed document.
const toml::table& table_of(const toml::node& node, const char* what) {
  const toml::table* table = node.as_table();
  if (!table) TableReader::fail(node, std::string(what) + ": expected a table");
  return *table;
}

}  // namespace

// The pointer goes into the accounts vector, so adding or moving accounts can make it dangle.
const AccountConfig* ServiceConfig::account(const std::string& name) const {
  for (const AccountConfig& a : accounts)
    if (a.name == name) return &a;
  return nullptr;
}

std::string ServiceConfig::resolve(const std::string& given) const {
  if (given.empty() || given[0] == '/') return given;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? given : path.substr(0, slash + 1) + given;
}

std::vector<std::string> config_warnings(const ServiceConfig& config) {
  std::vector<std::string> out;
  auto at = [&](int line, const std::string& text) {
    out.push_back(config.path + ":" + std::to_string(line) + ": warning: " + text);
  };
  const std::string zero(64, '0');
  bool usable = false;
  for (size_t i = 0; i < config.api_keys.size(); ++i) {
    const ApiKeyConfig& key = config.api_keys[i];
    if (key.sha256 == zero) {
      at(key.line, kZeroKey);
      continue;
    }
    usable = true;
    for (size_t j = 0; j < i; ++j)
      if (config.api_keys[j].sha256 == key.sha256)
        at(key.line, format(kSharedKey, std::to_string(config.api_keys[j].line).c_str()));
  }
  if (!usable) at(1, kNoKey);
  for (const auto& [line, text] : config.old_names) at(line, text);
  return out;
}

bool parse_listen(const std::string& text, std::string& ip, int& port) {
  return kestrix::detail::parse_ip_port(text, -1, ip, port);
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xAF gives 10 and 15, so "af". The 32 bytes of a SHA-256 become 64
    // characters.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

bool parse_config(std::string_view text, const std::string& path, ServiceConfig& out,
                  std::string& error) {
  ServiceConfig config;
  config.path = path;
  try {
    toml::table root = toml::parse(text, path);
    TableReader top(root, "");
    if (const toml::node* node = root.get("service")) {
      TableReader reader(table_of(*node, "service"), "service");
      read_service(reader, config);
    }
    top.known("service");
    // The SQLite file, given or the default, lies beside the configuration
    // unless its path is absolute.
    if (config.store.rfind(kSqlitePrefix, 0) == 0) {
      std::string file = config.store.substr(std::strlen(kSqlitePrefix));
      if (file != ":memory:") config.store = kSqlitePrefix + config.resolve(file);
    }
    if (const toml::node* node = root.get("account")) {
      const toml::array* list = node->as_array();
      if (!list) TableReader::fail(*node, "account: expected [[account]] tables");
      for (const toml::node& item : *list) {
        AccountConfig account;
        TableReader reader(table_of(item, "account"), "account");
        read_account(reader, account, config, item);
        if (config.account(account.name))
          TableReader::fail(item, "account " + account.name + ": named twice");
        config.accounts.push_back(std::move(account));
      }
    }
    top.known("account");
    if (config.accounts.empty()) throw ConfigError{1, "at least one [[account]] is required"};
    if (const toml::node* node = root.get("api_key")) {
      const toml::array* list = node->as_array();
      if (!list) TableReader::fail(*node, "api_key: expected [[api_key]] tables");
      for (const toml::node& item : *list) {
        ApiKeyConfig key;
        TableReader reader(table_of(item, "api_key"), "api_key");
        key.line = reader.line();
        if (const toml::node* plain = item.as_table()->get("key"))
          TableReader::fail(*plain,
                            "api_key: give sha256 = the key's SHA-256 in hex, never the key");
        if (!reader.get("sha256", key.sha256))
          TableReader::fail(item, "api_key: sha256 is required");
        for (char& c : key.sha256)
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (key.sha256.size() != 64 ||
            key.sha256.find_first_not_of("0123456789abcdef") != std::string::npos)
          reader.fail_at("sha256", "sha256: expected 64 hex digits");
        key.accounts = reader.get_strings("accounts");
        if (key.accounts.empty()) TableReader::fail(item, "api_key: accounts is required");
        for (const std::string& name : key.accounts)
          if (!config.account(name))
            reader.fail_at("accounts", "accounts: no [[account]] named " + name);
        reader.refuse_unknown();
        config.api_keys.push_back(std::move(key));
      }
    }
    top.known("api_key");
    if (const toml::node* node = root.get("webhook")) {
      TableReader reader(table_of(*node, "webhook"), "webhook");
      read_webhook(reader, config.webhook, config, *node);
    }
    top.known("webhook");
    if (const toml::node* node = root.get("retention")) {
      TableReader reader(table_of(*node, "retention"), "retention");
      read_retention(reader, config.retention);
    }
    top.known("retention");
    top.refuse_unknown();
  } catch (const toml::parse_error& e) {
    error =
        path + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description());
    return false;
  } catch (const ConfigError& e) {
    error = path + ":" + std::to_string(e.line) + ": " + e.reason;
    return false;
  }
  out = std::move(config);
  return true;
}

bool load_config(const std::string& path, ServiceConfig& out, std::string& error) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    error = path + ": is a directory, not a configuration file";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot read the file";
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  return parse_config(text.str(), path, out, error);
}

}  // namespace kestrix::service
