// `kestrix serve` run as an operator runs it: making a key, checking a
// configuration before starting it, and copying the SQLite store of a
// running service. Real processes: the tool, `kestrix serve`, the
// `kestrix gateway --report` simulator.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "service/config.h"
#include "service/metrics.h"
#include "service/webhooks.h"
#include "support/fixtures.h"
#include "support/service_process.h"
#include "tools/tool_process.h"

using kestrix::service::sha256_hex;
using nlohmann::json;

namespace {

constexpr int kMessages = 10000;
constexpr int kBatch = 100;

// One integer from the SQLite file at `path` (-1 when the query fails).
int64_t sqlite_number(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
      n = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return n;
}

// What a service manager listening on a notification socket receives.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : m_path(path) {
    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      ADD_FAILURE() << "bind " << path;
  }
  ~NotifySocket() { close(m_fd); }
  // The next message, empty when none comes within 30 s.
  std::string next() {
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) return {};
    char buffer[4096];
    ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }

 private:
  std::string m_path;
  int m_fd = -1;
};

std::string sqlite_text(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return out;
}

class OpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = kt::make_temp_dir("ops", {{"secret.txt", "ops-pw\n"},
                                      {"empty.txt", ""},
                                      {"accounts.txt", "901234 ops-pw 10658888\n"}});
    ASSERT_FALSE(m_dir.empty());
    std::filesystem::create_directory(m_dir + "/folder");
    m_gateway.start({KESTRIX_TOOL_PATH, "gateway", "--listen", "127.0.0.1:0", "--accounts",
                     m_dir + "/accounts.txt", "--report", "--quiet"},
                    m_dir + "/gateway.log");
    m_gateway_port = m_gateway.port("gateway listening");
    ASSERT_GT(m_gateway_port, 0);
  }
  void TearDown() override {
    m_serve.kill_now();
    m_gateway.kill_now();
    if (!HasFailure()) std::filesystem::remove_all(m_dir);
  }

  // A configuration in the test's folder; `store` relative to it.
  std::string write_config(const std::string& name, const std::string& store,
                           const std::string& key_table) {
    std::string path = m_dir + "/" + name;
    std::ofstream(path) << "[service]\nlisten = \"127.0.0.1:0\"\nstore = \"sqlite:" << store
                        << "\"\nreport_wait_ms = 300\n"
                           "[[account]]\nname = \"cm\"\ngateway = \"127.0.0.1:"
                        << m_gateway_port
                        << "\"\nsp_id = \"901234\"\npassword_file = \"secret.txt\"\n"
                           "src_id = \"10658888\"\nlinks = 2\nwindow = 64\n"
                           "response_timeout_ms = 2000\nreconnect_ms = 200\n"
                        << key_table;
    return path;
  }
  std::string key_table(const std::string& key) const {
    return "[[api_key]]\nsha256 = \"" + sha256_hex(key) + "\"\naccounts = [\"cm\"]\n";
  }
  int start_serve(const std::string& config) {
    size_t from = m_serve.log.empty() ? 0 : m_serve.log_size();
    m_serve.start({KESTRIX_TOOL_PATH, "serve", "--config", config}, m_dir + "/serve.log");
    return m_serve.port("listening", from);
  }
  // Until nothing in the service's store is queued or sending.
  bool settled(int port, const std::string& key) {
    return kt::eventually(
        [&] {
          auto c = kt::api_client(port, key);
          auto a = c->Get("/v1/messages?state=queued&limit=1");
          auto b = c->Get("/v1/messages?state=sending&limit=1");
          return a && b && a->status == 200 && b->status == 200 &&
                 json::parse(a->body)["messages"].empty() &&
                 json::parse(b->body)["messages"].empty();
        },
        std::chrono::seconds(120));
  }

  std::string m_dir;
  kt::ChildProcess m_gateway, m_serve;
  int m_gateway_port = 0;
};

// The key --new-key prints is one the service takes, by the table it prints.
TEST_F(OpsTest, NewKeyOpensTheApi) {
  tool_test::Outcome a = tool_test::run({"serve", "--new-key"});
  tool_test::Outcome b = tool_test::run({"serve", "--new-key"});
  ASSERT_EQ(a.code, 0) << a.err;
  std::smatch match;
  ASSERT_TRUE(std::regex_search(
      a.out, match,
      std::regex(R"re(^([A-Za-z0-9_-]{43})\n\[\[api_key\]\]\nsha256 = "([0-9a-f]{64})")re")))
      << a.out;
  const std::string key = match[1], hash = match[2];
  EXPECT_EQ(hash, sha256_hex(key));
  EXPECT_NE(b.out.substr(0, 43), key);
  // The printed table pasted into a configuration: it checks clean, with its accounts.
  std::string config = write_config("serve.toml", "k.db", "");
  tool_test::Outcome table = tool_test::run({"serve", "--new-key", "--config", config});
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_NE(table.out.find("accounts = [\"cm\"]"), std::string::npos) << table.out;
  std::ofstream(config, std::ios::app) << table.out.substr(table.out.find('\n') + 1);
  tool_test::Outcome check = tool_test::run({"serve", "--check", "--config", config});
  EXPECT_EQ(check.code, 0) << check.err;
  EXPECT_EQ(check.out, config + ": ok\n");
  EXPECT_EQ(check.err, "");
  EXPECT_FALSE(std::filesystem::exists(m_dir + "/k.db"));  // a check creates nothing
  int port = start_serve(config);
  ASSERT_GT(port, 0);
  auto res = kt::api_client(port, table.out.substr(0, 43))->Get("/v1/messages?limit=1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(kt::api_client(port, key)->Get("/v1/messages?limit=1")->status, 401);
  EXPECT_TRUE(std::filesystem::exists(m_dir + "/k.db"));  // beside the configuration
  // --help points to both.
  tool_test::Outcome help = tool_test::run({"serve", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("share/kestrix/kestrix-serve.example.toml"), std::string::npos);
  EXPECT_NE(help.out.find("Make an API key with --new-key"), std::string::npos) << help.out;
}

// Under a service manager (Type=notify) the service says it is ready once it
// answers, and that it is stopping at SIGTERM.
// Its log warns of a key no request can match.
TEST_F(OpsTest, TellsTheServiceManagerReadyAndStopping) {
  const std::string key = "ops-key";
  std::string config = write_config("serve.toml", "k.db",
                                    key_table(key) + "[[api_key]]\nsha256 = \"" +
                                        std::string(64, '0') + "\"\naccounts = [\"cm\"]\n");
  NotifySocket manager(m_dir + "/notify");
  setenv("NOTIFY_SOCKET", (m_dir + "/notify").c_str(), 1);
  m_serve.start({KESTRIX_TOOL_PATH, "serve", "--config", config}, m_dir + "/serve.log");
  unsetenv("NOTIFY_SOCKET");
  std::string ready = manager.next();
  ASSERT_EQ(ready.rfind("READY=1\nSTATUS=listening on 127.0.0.1:", 0), 0u) << ready;
  int port = m_serve.port("listening");
  ASSERT_GT(port, 0);
  EXPECT_NE(ready.find(":" + std::to_string(port) + ","), std::string::npos) << ready;
  EXPECT_EQ(kt::api_client(port, key)->Get("/v1/messages?limit=1")->status, 200);
  EXPECT_NE(m_serve.text().find(config + ":18: warning: api_key: sha256 is all zeros"),
            std::string::npos)
      << m_serve.text();
  kill(m_serve.pid, SIGTERM);
  EXPECT_EQ(manager.next().rfind("STOPPING=1", 0), 0u);
  EXPECT_EQ(m_serve.terminate(), 0);
}

// `kestrix hooks` prints each signed event once (a repeat is not printed
// again) and a forged one as such, answers 204 (400 to a bad signature),
// and ends with 0: by itself after --count distinct signed events, or at
// SIGTERM.
TEST_F(OpsTest, HooksPrintEachEventOnceAndEndAtTheirCountOrAtSigterm) {
  const std::string secret = "hook-pw";
  std::ofstream(m_dir + "/hook.txt") << secret << "\n";
  auto event = [](int id) {
    return json{{"id", id},
                {"type", "outcome"},
                {"message_id", 7},
                {"data", {{"state", "delivered"}, {"parts", json::array({1})}}}}
        .dump();
  };
  auto post = [](kestrix::http::HttpClient& client, const std::string& body,
                 const std::string& signature) {
    auto res = client.Post("/", {{"X-Kestrix-Signature", signature}}, body, "application/json");
    return res ? res->status : -1;
  };
  for (const bool by_count : {true, false}) {
    SCOPED_TRACE(by_count ? "--count 2" : "SIGTERM");
    kt::ChildProcess hooks;
    std::vector<std::string> args = {KESTRIX_TOOL_PATH, "hooks",         "--listen",
                                     "127.0.0.1:0",     "--secret-file", m_dir + "/hook.txt"};
    if (by_count) args.insert(args.end(), {"--count", "2"});
    hooks.start(args, m_dir + (by_count ? "/hooks-count.log" : "/hooks-term.log"));
    const int port = hooks.port("hooks listening");
    ASSERT_GT(port, 0);
    kestrix::http::HttpClient client("127.0.0.1", port);
    client.set_timeout(std::chrono::seconds(10));
    const std::string first = event(1), second = event(2);
    EXPECT_EQ(204, post(client, first, kestrix::service::event_signature(secret, first)));
    EXPECT_EQ(204, post(client, first, kestrix::service::event_signature(secret, first)));
    EXPECT_EQ(400, post(client, second, "forged"));
    const int last = post(client, second, kestrix::service::event_signature(secret, second));
    int code = -1;
    if (by_count) {
      // The answer to the event that completes the count may be cut off.
      int status = 0;
      ASSERT_TRUE(kt::eventually([&] { return waitpid(hooks.pid, &status, WNOHANG) == hooks.pid; },
                                 std::chrono::seconds(30)));
      hooks.pid = -1;
      code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else {
      EXPECT_EQ(204, last);
      code = hooks.terminate();
    }
    EXPECT_EQ(0, code);
    const std::string out = hooks.text();
    const std::string line = "event %d outcome message 7: delivered, 1 part(s) (%s)\n";
    for (const auto& [id, says] : std::vector<std::pair<int, const char*>>{
             {1, "signature ok"}, {2, "BAD SIGNATURE"}, {2, "signature ok"}}) {
      char expected[128];
      std::snprintf(expected, sizeof expected, line.c_str(), id, says);
      const size_t at = out.find(expected);
      EXPECT_NE(at, std::string::npos) << expected << out;
      EXPECT_EQ(out.find(expected, at + 1), std::string::npos) << expected << out;
    }
  }
}

// --check names the line and the reason of what would stop the start, and
// warns of what would make it useless.
TEST_F(OpsTest, CheckNamesTheLineAndTheReason) {
  struct Case {
    std::string store, from, to;  // the store, and a replacement in the file
    int code;
    std::string message;  // begins a line of standard error, after FILE
  };
  const std::string gateway = "127.0.0.1:" + std::to_string(m_gateway_port);
  const std::vector<Case> cases = {
      {"k.db", "", "", 0, ""},
      {"missing/k.db", "", "", 1, ":3: store: cannot create " + m_dir + "/missing/k.db"},
      {"folder", "", "", 1, ":3: store: " + m_dir + "/folder is a directory"},
      {"k.db", gateway, "127.0.0.1:0", 1, ":7: gateway: 127.0.0.1:0 is no address to connect to"},
      {"k.db", "secret.txt", "empty.txt", 1, ":9: password_file: " + m_dir + "/empty.txt is empty"},
      {"k.db", "secret.txt", "folder", 1, ":9: password_file: " + m_dir + "/folder is a directory"},
      {"k.db", "window = 64", "window = \"64", 1, ":12: "},
      {"k.db", key_table("k"), "", 0, ":1: warning: no [[api_key]] that a request can match"},
  };
  for (const Case& c : cases) {
    std::string path = write_config("check.toml", c.store, key_table("k"));
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!c.from.empty()) text.replace(text.find(c.from), c.from.size(), c.to);
    std::ofstream(path) << text;
    tool_test::Outcome o = tool_test::run({"serve", "--check", "--config", path});
    EXPECT_EQ(o.code, c.code) << c.to << c.store << o.err;
    if (!c.message.empty())
      EXPECT_NE(o.err.find(path + c.message), std::string::npos) << o.err;
    else
      EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, c.code == 0 ? path + ": ok\n" : "") << o.out;
  }
  // A PostgreSQL store is checked by connecting to it, and copied with pg_dump.
  std::string shared = write_config("shared.toml", "k.db", key_table("k"));
  {
    std::ifstream in(shared);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    text.replace(text.find("sqlite:k.db"), 11, "postgresql://kestrix@127.0.0.1:1/kestrix");
    std::ofstream(shared) << text;
  }
  tool_test::Outcome unreachable = tool_test::run({"serve", "--check", "--config", shared});
  EXPECT_EQ(unreachable.code, 1);
  EXPECT_EQ(unreachable.err.rfind(shared + ":3: store: ", 0), 0u) << unreachable.err;
  tool_test::Outcome dump =
      tool_test::run({"serve", "--backup", m_dir + "/copy.db", "--config", shared});
  EXPECT_EQ(dump.code, 1);
  EXPECT_NE(dump.err.find(shared + ":3: store: only an SQLite store"), std::string::npos)
      << dump.err;
  EXPECT_NE(dump.err.find("pg_dump"), std::string::npos);
  tool_test::Outcome folder = tool_test::run({"serve", "--check", "--config", m_dir});
  EXPECT_EQ(folder.code, 1);
  EXPECT_EQ(folder.err, m_dir + ": is a directory, not a configuration file\n");
  // The sample, as the README runs it: it would start, and says its key is a placeholder.
  setenv("KESTRIX_CM_PASSWORD", "sample-pw", 1);
  tool_test::Outcome sample =
      tool_test::run({"serve", "--check", "--config", KESTRIX_SAMPLE_CONFIG});
  unsetenv("KESTRIX_CM_PASSWORD");
  EXPECT_EQ(sample.code, 0) << sample.err;
  EXPECT_NE(sample.err.find("warning: api_key: sha256 is all zeros"), std::string::npos);
}

// A copy taken while messages flow is a sound database from which a service
// carries every message on to its end.
TEST_F(OpsTest, BackupWhileMessagesFlow) {
  const std::string key = "ops-key";
  std::string config = write_config("serve.toml", "k.db", key_table(key));
  int port = start_serve(config);
  ASSERT_GT(port, 0);
  std::atomic<int> posted{0};
  std::thread poster([&] {
    auto c = kt::api_client(port, key);
    for (int b = 0; b < kMessages / kBatch; ++b) {
      json batch = {{"text", "backup test"}, {"messages", json::array()}};
      for (int i = 0; i < kBatch; ++i)
        batch["messages"].push_back({{"to", std::to_string(13900000000LL + b * kBatch + i)}});
      auto res = c->Post("/v1/batches", batch.dump(), "application/json");
      if (!res || res->status != 202) {
        ADD_FAILURE() << "batch " << b << ": " << (res ? res->body : "no answer");
        return;
      }
      posted += kBatch;
    }
  });
  ASSERT_TRUE(kt::eventually([&] { return posted >= kMessages / 5; }, std::chrono::seconds(60)));
  const std::string copy = m_dir + "/copy.db";
  const int posted_before = posted;
  tool_test::Outcome backup = tool_test::run({"serve", "--backup", copy, "--config", config});
  const int posted_after = posted;
  poster.join();
  ASSERT_EQ(backup.code, 0) << backup.err;
  EXPECT_EQ(backup.out, copy + ": copy of " + m_dir + "/k.db complete\n");
  // A second copy under the same name is refused, the first one kept.
  EXPECT_EQ(tool_test::run({"serve", "--backup", copy, "--config", config}).code, 1);
  ASSERT_TRUE(settled(port, key));
  EXPECT_EQ(m_serve.terminate(), 0);

  EXPECT_EQ(sqlite_text(copy, "PRAGMA integrity_check"), "ok");
  const int64_t in_copy = sqlite_number(copy, "SELECT count(*) FROM messages");
  EXPECT_GE(in_copy, posted_before) << "messages posted before the copy was taken";
  EXPECT_LE(in_copy, posted_after + kBatch);
  // A service started on the copy takes every message in it to a final state.
  std::string from_copy = write_config("copy.toml", "copy.db", key_table(key));
  port = start_serve(from_copy);
  ASSERT_GT(port, 0);
  EXPECT_TRUE(settled(port, key));
  EXPECT_EQ(m_serve.terminate(), 0);
  EXPECT_EQ(sqlite_number(copy, "SELECT count(*) FROM messages"), in_copy);
  EXPECT_EQ(sqlite_text(copy, "PRAGMA integrity_check"), "ok");
}

// The dashboard plots what /metrics exports: no name it uses is missing
// there, and no family there goes without a panel.
TEST_F(OpsTest, DashboardUsesTheExportedMetrics) {
  const std::string key = "ops-key";
  int port = start_serve(write_config("serve.toml", "k.db", key_table(key)));
  ASSERT_GT(port, 0);
  auto c = kt::api_client(port, key);
  auto posted =
      c->Post("/v1/messages", R"({"to": "13900000001", "text": "dashboard"})", "application/json");
  ASSERT_TRUE(posted && posted->status == 202);
  const std::string path =
      "/v1/messages/" + std::to_string(json::parse(posted->body)["id"].get<int64_t>());
  ASSERT_TRUE(kt::eventually(
      [&] {
        auto res = c->Get(path);
        return res && res->status == 200 && !json::parse(res->body)["reports"].empty();
      },
      std::chrono::seconds(30)));
  std::ifstream in(KESTRIX_DASHBOARD);
  json dashboard = json::parse(in);
  std::string exprs;
  for (const json& panel : dashboard["panels"])
    for (const json& target : panel["targets"]) exprs += target["expr"].get<std::string>() + "\n";
  const std::regex name(R"(kestrix_\w+)");
  std::set<std::string> used;
  for (auto it = std::sregex_iterator(exprs.begin(), exprs.end(), name);
       it != std::sregex_iterator(); ++it)
    used.insert(it->str());
  ASSERT_FALSE(used.empty());
  // Gauges the dispatcher sets on its rounds show from their first round on;
  // families whose series come with rare events (a packet ignored, a
  // connection refused, rows pruned) are checked by name against what the
  // service registers.
  const kestrix::service::Metrics metrics("a");
  const std::set<std::string> registered(metrics.families().begin(), metrics.families().end());
  const std::set<std::string> quiet = {"kestrix_ignored_total", "kestrix_http_refused_total",
                                       "kestrix_pruned_total"};
  for (const std::string& name : quiet) ASSERT_TRUE(registered.count(name)) << name;
  std::set<std::string> families, samples;
  std::string body;
  kt::eventually(
      [&] {
        auto metrics = c->Get("/metrics");
        if (!metrics || metrics->status != 200) return false;
        body = metrics->body;
        families.clear();
        samples.clear();
        std::istringstream lines(body);
        std::smatch match;
        for (std::string line; std::getline(lines, line);) {
          if (std::regex_search(line, match, std::regex(R"(^# TYPE (kestrix_\w+) )")))
            families.insert(match[1]);
          else if (std::regex_search(line, match, std::regex(R"(^(kestrix_\w+))")))
            samples.insert(match[1]);
        }
        for (const std::string& metric : used)
          if (!families.count(metric) && !samples.count(metric) && !quiet.count(metric))
            return false;
        return true;
      },
      std::chrono::seconds(30));
  for (const std::string& metric : used)
    EXPECT_TRUE(families.count(metric) || samples.count(metric) || quiet.count(metric))
        << metric << " is not exported:\n"
        << body;
  ASSERT_FALSE(families.empty()) << body;
  for (const std::string& family : registered) {
    bool plotted = false;
    for (const char* suffix : {"", "_bucket", "_sum", "_count"})
      plotted = plotted || used.count(family + suffix);
    EXPECT_TRUE(plotted) << family << " has no panel";
  }
}

}  // namespace
