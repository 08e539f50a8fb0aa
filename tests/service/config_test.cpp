// The service's configuration: what a good file gives, and every way a bad
// one is refused with FILE:LINE and the reason.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/config.h"
#include "support/fixtures.h"

using namespace kestrix::service;

namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = kt::make_temp_dir(
        "config", {{"secret.txt", "s3cret\n"}, {"hook.txt", "hook-key\n"}, {"empty.txt", ""}});
    ASSERT_FALSE(m_dir.empty());
    std::filesystem::create_directory(m_dir + "/folder");
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }
  std::string path() const { return m_dir + "/serve.toml"; }

  std::string m_dir;
};

// Must stay above kGood, which is built from it: namespace-scope objects of one file are
// initialized in order of definition.
const std::string kHash(64, 'a');

const std::string kGood = R"([service]
listen = "127.0.0.1:8181"
store = "sqlite:k.db"
node = "n1"

[[account]]
name = "cm"
gateway = "127.0.0.1:7890"
sp_id = "901234"
password_file = "secret.txt"
src_id = "10658888"
links = 2
window = 32
rate = 200.5

[[api_key]]
sha256 = ")" + kHash + R"("
accounts = ["cm"]

[webhook]
url = "http://127.0.0.1:9000/events"
secret_file = "hook.txt"
)";

// Each of `fields` of `got` as in `want`; a failure names the field by its
// place in the list, counted from 1.
template <class T, class... Field>
void expect_same_fields(const T& got, const T& want, Field T::*... fields) {
  int place = 0;
  auto same = [&](auto field) {
    ++place;
    EXPECT_EQ(got.*field, want.*field) << "field " << place;
  };
  (same(fields), ...);
}

}  // namespace

TEST_F(ConfigTest, GoodFileReadsEveryPart) {
  ServiceConfig config;
  std::string error;
  ASSERT_TRUE(parse_config(kGood, path(), config, error)) << error;
  EXPECT_EQ(config.listen_port, 8181);
  EXPECT_EQ(config.node, "n1");
  ASSERT_EQ(config.accounts.size(), 1u);
  EXPECT_EQ(config.accounts[0].password, "s3cret");  // from the file, relative to the configuration
  EXPECT_EQ(config.accounts[0].links, 2);
  EXPECT_DOUBLE_EQ(config.accounts[0].rate, 200.5);
  EXPECT_EQ(config.accounts[0].version, "3.0");  // unless it says "2.0" or "auto"
  ASSERT_EQ(config.api_keys.size(), 1u);
  EXPECT_EQ(config.api_keys[0].accounts, std::vector<std::string>{"cm"});
  EXPECT_EQ(config.webhook.secret, "hook-key");
  EXPECT_EQ(config.retention.final_ms,
            30 * RetentionConfig::kDayMs);  // no [retention]: the defaults
  // Relative paths are taken from the configuration's folder, the default store's too.
  EXPECT_EQ(config.store, "sqlite:" + m_dir + "/k.db");
  std::string text = kGood;
  text.erase(text.find("store = "), std::string("store = \"sqlite:k.db\"\n").size());
  ASSERT_TRUE(parse_config(text, path(), config, error)) << error;
  EXPECT_EQ(config.store, "sqlite:" + m_dir + "/kestrix.db");
  // Retention in days; 0 keeps that kind for good.
  text += "[retention]\nfinal_days = 2\ninbound_days = 0\n";
  ASSERT_TRUE(parse_config(text, path(), config, error)) << error;
  EXPECT_EQ(config.retention.final_ms, 2 * RetentionConfig::kDayMs);
  EXPECT_EQ(config.retention.inbound_ms, 0);
  EXPECT_EQ(config.retention.unmatched_ms, 7 * RetentionConfig::kDayMs);
}

TEST_F(ConfigTest, SecretFromTheEnvironment) {
  std::string text = kGood;
  text.replace(text.find("password_file = \"secret.txt\""), 28,
               "password_env = \"KX_TEST_PASSWORD\"");
  setenv("KX_TEST_PASSWORD", "from-env", 1);
  ServiceConfig config;
  std::string error;
  ASSERT_TRUE(parse_config(text, path(), config, error)) << error;
  EXPECT_EQ(config.accounts[0].password, "from-env");
  unsetenv("KX_TEST_PASSWORD");
  EXPECT_FALSE(parse_config(text, path(), config, error));
  EXPECT_NE(error.find(":10: password_env"), std::string::npos) << error;
}

TEST_F(ConfigTest, BadFilesNameTheLineAndTheReason) {
  struct Case {
    std::string from, to;  // replace in the good file
    int line;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"listen = \"127.0.0.1:8181\"", "listen = \"localhost:80\"", 2, "listen: expected IP:PORT"},
      {"node = \"n1\"", "node = 7", 4, "node: expected a string"},
      {"password_file = \"secret.txt\"", "password = \"plain\"", 10, "a secret is never written"},
      {"password_file = \"secret.txt\"", "password_file = \"missing.txt\"", 10, "cannot read"},
      {"password_file = \"secret.txt\"", "password_file = \"empty.txt\"", 10, "empty.txt is empty"},
      {"password_file = \"secret.txt\"", "password_file = \"folder\"", 10, "folder is a directory"},
      {"store = \"sqlite:k.db\"", "store = \"sqlite:\"", 3, "store: expected sqlite:PATH"},
      {"links = 2", "links = 0", 12, "links: expected 1 to 64"},
      {"window = 32", "windw = 32", 13, "unknown key 'windw'"},
      {"window = 32", "window = 32\nversion = \"2.1\"", 14, "version: expected \"3.0\", \"2.0\""},
      {"accounts = [\"cm\"]", "accounts = [\"other\"]", 18, "no [[account]] named other"},
      {"sha256 = \"" + kHash + "\"", "sha256 = \"abc\"", 17, "sha256: expected 64 hex digits"},
      {"sha256 = \"" + kHash + "\"", "key = \"plain-key\"", 17, "never the key"},
      {"secret_file = \"hook.txt\"", "", 20, "secret_file or secret_env is required"},
      {"rate = 200.5", "rate = \"unterminated", 14, ""},  // TOML syntax: toml++'s own reason
      {"secret_file = \"hook.txt\"", "secret_file = \"hook.txt\"\n[retention]\nfinal_days = -1", 24,
       "final_days: expected 0 to 36500"},
      {"secret_file = \"hook.txt\"", "secret_file = \"hook.txt\"\n[retention]\nfinal_hours = 1", 24,
       "unknown key 'final_hours'"},
  };
  for (const Case& c : cases) {
    std::string text = kGood;
    size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    text.replace(at, c.from.size(), c.to);
    ServiceConfig config;
    std::string error;
    EXPECT_FALSE(parse_config(text, path(), config, error)) << c.to;
    std::string where = path() + ":" + std::to_string(c.line) + ":";
    EXPECT_EQ(error.rfind(where, 0), 0u) << c.to << " -> " << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.to << " -> " << error;
  }
}

TEST_F(ConfigTest, MissingFileAndHash) {
  ServiceConfig config;
  std::string error;
  EXPECT_FALSE(load_config(m_dir + "/none.toml", config, error));
  EXPECT_NE(error.find("none.toml: cannot read"), std::string::npos);
  EXPECT_FALSE(load_config(m_dir + "/folder", config, error));
  EXPECT_EQ(error, m_dir + "/folder: is a directory, not a configuration file");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Keys a request can never match, or that shadow each other, are named at
// start (the configuration still loads: a key may be added later).
TEST_F(ConfigTest, WarningsForUnusableAndSharedKeys) {
  const std::string zero(64, '0'), other(64, 'b');
  const std::string key_table = "[[api_key]]\nsha256 = \"" + kHash + "\"\naccounts = [\"cm\"]\n";
  struct Case {
    std::string keys;  // [[api_key]] tables in place of the good file's
    std::vector<std::string> warnings;
  };
  auto table = [](const std::string& hash) {
    return "[[api_key]]\nsha256 = \"" + hash + "\"\naccounts = [\"cm\"]\n";
  };
  const std::vector<Case> cases = {
      {table(kHash), {}},
      {table(kHash) + table(other), {}},
      {"", {":1: warning: no [[api_key]] that a request can match"}},
      {table(zero), {":16: warning: api_key: sha256 is all zeros", ":1: warning: no [[api_key]]"}},
      {table(zero) + table(kHash), {":16: warning: api_key: sha256 is all zeros"}},
      {table(kHash) + table(kHash),
       {":19: warning: api_key: the same key as the [[api_key]] at line 16"}},
  };
  for (const Case& c : cases) {
    std::string text = kGood;
    text.replace(text.find(key_table), key_table.size(), c.keys);
    ServiceConfig config;
    std::string error;
    ASSERT_TRUE(parse_config(text, path(), config, error)) << error;
    std::vector<std::string> warnings = config_warnings(config);
    ASSERT_EQ(warnings.size(), c.warnings.size()) << c.keys;
    for (size_t i = 0; i < warnings.size(); ++i)
      EXPECT_EQ(warnings[i].rfind(path() + c.warnings[i], 0), 0u) << warnings[i];
  }
}

// An interval under its earlier name (in seconds or hours) is still read,
// converted to milliseconds, with a warning at its line that names the key
// now read; given beside its new name, or out of its range, it is refused.
TEST_F(ConfigTest, OldIntervalNamesAreReadWithAWarning) {
  struct Case {
    std::string service, webhook;  // lines added to [service], to [webhook]
    std::string warning;           // after FILE:LINE: warning: (empty: refused)
    std::string refused;           // the error's reason
  };
  const std::vector<Case> cases = {
      {"drain_seconds = 3", "",
       "drain_seconds is now drain_ms, in milliseconds: read as drain_ms = 3000", ""},
      {"lease_seconds = 20", "",
       "lease_seconds is now lease_ms, in milliseconds: read as lease_ms = 20000", ""},
      {"slot_takeover_seconds = 2", "",
       "slot_takeover_seconds is now slot_takeover_ms, in milliseconds: read as slot_takeover_ms = "
       "2000",
       ""},
      {"", "give_up_hours = 1",
       "give_up_hours is now give_up_ms, in milliseconds: read as give_up_ms = 3600000", ""},
      {"drain_seconds = 3\ndrain_ms = 3000", "", "",
       "drain_seconds and drain_ms: give drain_ms alone"},
      {"lease_seconds = 0", "", "", "lease_seconds: expected 1 to 86400"},
      {"lease_ms = 999", "", "", "lease_ms: expected 1000 to 86400000"},
  };
  for (const Case& c : cases) {
    std::string text = kGood;
    if (!c.service.empty()) text.insert(text.find("[[account]]"), c.service + "\n");  // line 6
    if (!c.webhook.empty()) text += c.webhook + "\n";                                 // line 23
    ServiceConfig config;
    std::string error;
    const bool read = parse_config(text, path(), config, error);
    if (!c.refused.empty()) {
      EXPECT_FALSE(read) << c.service;
      EXPECT_EQ(error, path() + ":6: " + c.refused);
      continue;
    }
    ASSERT_TRUE(read) << error;
    const int line = c.service.empty() ? 23 : 6;
    EXPECT_EQ(
        config_warnings(config),
        std::vector<std::string>{path() + ":" + std::to_string(line) + ": warning: " + c.warning});
  }
  // The values as converted.
  std::string text = kGood;
  text.insert(text.find("[[account]]"),
              "drain_seconds = 3\nlease_seconds = 20\nslot_takeover_seconds = 2\n");
  text += "give_up_hours = 1\n";
  ServiceConfig config;
  std::string error;
  ASSERT_TRUE(parse_config(text, path(), config, error)) << error;
  EXPECT_EQ(config.drain_ms, 3000);
  EXPECT_EQ(config.lease_ms, 20000);
  EXPECT_EQ(config.slot_takeover_ms, 2000);
  EXPECT_EQ(config.webhook.give_up_ms, 3600000);
  EXPECT_EQ(config_warnings(config).size(), 4u);
}

// The sample starts as the README runs it (its password from the
// environment) and every value in it is the default.
TEST_F(ConfigTest, SampleHoldsEveryKeyWithItsDefault) {
  setenv("KESTRIX_CM_PASSWORD", "sample-pw", 1);
  ServiceConfig sample;
  std::string error;
  ASSERT_TRUE(load_config(KESTRIX_SAMPLE_CONFIG, sample, error)) << error;
  unsetenv("KESTRIX_CM_PASSWORD");
  const ServiceConfig defaults;
  std::string folder = KESTRIX_SAMPLE_CONFIG;
  folder.erase(folder.rfind('/') + 1);
  EXPECT_EQ(sample.store, "sqlite:" + folder + "kestrix.db");
  expect_same_fields(sample, defaults, &ServiceConfig::listen_ip, &ServiceConfig::listen_port,
                     &ServiceConfig::node, &ServiceConfig::drain_ms, &ServiceConfig::max_body_bytes,
                     &ServiceConfig::http_threads, &ServiceConfig::lease_ms,
                     &ServiceConfig::report_wait_ms, &ServiceConfig::slot_takeover_ms);
  EXPECT_TRUE(sample.old_names.empty());
  ASSERT_EQ(sample.accounts.size(), 1u);
  const AccountConfig& a = sample.accounts[0];
  EXPECT_EQ(a.password, "sample-pw");
  EXPECT_EQ(a.src_id, a.sp_id);
  expect_same_fields(a, AccountConfig{}, &AccountConfig::service_id, &AccountConfig::links,
                     &AccountConfig::window, &AccountConfig::rate, &AccountConfig::signature,
                     &AccountConfig::response_timeout_ms, &AccountConfig::reconnect_ms,
                     &AccountConfig::version);
  expect_same_fields(sample.webhook, WebhookConfig{}, &WebhookConfig::url,
                     &WebhookConfig::first_retry_ms, &WebhookConfig::max_retry_ms,
                     &WebhookConfig::give_up_ms, &WebhookConfig::timeout_ms);
  expect_same_fields(sample.retention, RetentionConfig{}, &RetentionConfig::final_ms,
                     &RetentionConfig::inbound_ms, &RetentionConfig::unmatched_ms);
  // Every key the reader knows stands in the sample, set or as a commented alternative.
  std::ifstream in(KESTRIX_SAMPLE_CONFIG);
  std::stringstream text;
  text << in.rdbuf();
  for (const char* key : {"listen",
                          "store",
                          "node",
                          "drain_ms",
                          "max_body_mb",
                          "http_threads",
                          "lease_ms",
                          "report_wait_ms",
                          "slot_takeover_ms",
                          "name",
                          "gateway",
                          "sp_id",
                          "password_env",
                          "password_file",
                          "src_id",
                          "service_id",
                          "links",
                          "window",
                          "rate",
                          "signature",
                          "response_timeout_ms",
                          "reconnect_ms",
                          "version",
                          "sha256",
                          "accounts",
                          "url",
                          "secret_file",
                          "secret_env",
                          "first_retry_ms",
                          "max_retry_ms",
                          "give_up_ms",
                          "timeout_ms",
                          "final_days",
                          "inbound_days",
                          "unmatched_days"})
    EXPECT_NE(text.str().find(std::string(key) + " = "), std::string::npos) << key;
}
