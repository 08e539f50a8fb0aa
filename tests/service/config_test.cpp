// The service's configuration: what a good file gives, and every way a bad
// one is refused with FILE:LINE and the reason.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "service/config.h"

using namespace kestrix::service;

namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrix-config-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    std::ofstream(m_dir + "/secret.txt") << "s3cret\n";
    std::ofstream(m_dir + "/hook.txt") << "hook-key\n";
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }
  std::string path() const { return m_dir + "/serve.toml"; }

  std::string m_dir;
};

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
      {"links = 2", "links = 0", 12, "links: expected 1 to 64"},
      {"window = 32", "windw = 32", 13, "unknown key 'windw'"},
      {"window = 32", "window = 32\nversion = \"2.1\"", 14, "version: expected \"3.0\", \"2.0\""},
      {"accounts = [\"cm\"]", "accounts = [\"other\"]", 18, "no [[account]] named other"},
      {"sha256 = \"" + kHash + "\"", "sha256 = \"abc\"", 17, "sha256: expected 64 hex digits"},
      {"sha256 = \"" + kHash + "\"", "key = \"plain-key\"", 17, "never the key"},
      {"secret_file = \"hook.txt\"", "", 20, "secret_file or secret_env is required"},
      {"rate = 200.5", "rate = \"unterminated", 14, ""},  // TOML syntax: toml++'s own reason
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
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
