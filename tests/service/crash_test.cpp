// Crash safety with real processes: `kestrix serve` on an SQLite file, the
// `kestrix gateway --report` simulator, and a webhook receiver in this
// process. Messages are posted over HTTP while the service, or the
// simulator, is killed with SIGKILL and started again, or while the
// receiver refuses every post; afterwards every message the API accepted
// has exactly one final outcome, its reports and its events, in order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "service/config.h"
#include "service/store/store.h"
#include "support/fixtures.h"
#include "support/http_fixture.h"
#include "support/service_process.h"

using namespace kestrix::service;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kKey = "crash-test-key";
const std::string kHookSecret = "hook-secret";
constexpr int kMessages = 5000;
constexpr int kBatch = 100;

using Process = kt::ChildProcess;

std::string hmac_hex(const std::string& body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), kHookSecret.data(), static_cast<int>(kHookSecret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest, &length);
  std::string out = "sha256=";
  char hex[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  return out;
}

// The application's webhook: checks each signature and keeps what arrived.
class Receiver {
 public:
  Receiver() {
    m_server.add("POST", "/events",
                 [this](const kestrix::http::Request& req, kestrix::http::Response& res) {
                   if (m_down) {
                     res.status = 503;
                     return;
                   }
                   json event = json::parse(req.body, nullptr, false);
                   std::lock_guard<std::mutex> guard(m_lock);
                   if (req.get_header_value("X-Kestrix-Signature") != hmac_hex(req.body) ||
                       event.is_discarded()) {
                     ++m_bad;
                     res.status = 400;
                     return;
                   }
                   int64_t id = event["id"];
                   if (m_seen.insert(id).second)
                     m_first_arrivals[event.value("message_id", int64_t{0})].push_back(id);
                   if (event["type"] == "report")
                     ++m_reports[event.value("message_id", int64_t{0})];
                   res.status = 204;
                 });
    m_port = m_server.start();
  }
  ~Receiver() { m_server.stop(); }
  int port() const { return m_port; }
  void set_down(bool down) { m_down = down; }
  size_t distinct() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_seen.size();
  }
  int bad() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_bad;
  }
  // The first arrivals of each message's events, in arrival order.
  std::map<int64_t, std::vector<int64_t>> arrivals() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_first_arrivals;
  }
  std::set<int64_t> seen() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_seen;
  }

 private:
  kt::TestHttpServer m_server;
  int m_port = 0;
  std::atomic<bool> m_down{false};
  std::mutex m_lock;
  std::set<int64_t> m_seen;
  std::map<int64_t, std::vector<int64_t>> m_first_arrivals;
  std::map<int64_t, int> m_reports;
  int m_bad = 0;
};

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = kt::make_temp_dir("crash", {{"secret.txt", "crash-pw\n"},
                                        {"hook.txt", kHookSecret + "\n"},
                                        {"accounts.txt", "901234 crash-pw 10658888\n"}});
    ASSERT_FALSE(m_dir.empty());
    start_gateway(0);
  }
  void TearDown() override {
    m_serve.kill_now();
    m_gateway.kill_now();
    if (!HasFailure()) std::filesystem::remove_all(m_dir);
  }

  void start_gateway(int port) {
    size_t from = m_gateway.log.empty() ? 0 : m_gateway.log_size();
    m_gateway.start({KESTRIX_TOOL_PATH, "gateway", "--listen", "127.0.0.1:" + std::to_string(port),
                     "--accounts", m_dir + "/accounts.txt", "--report", "--quiet"},
                    m_dir + "/gateway.log");
    m_gateway_port = m_gateway.port("gateway listening", from);
    ASSERT_GT(m_gateway_port, 0);
  }

  void start_serve() {
    if (!std::filesystem::exists(m_dir + "/serve.toml")) {
      std::ofstream(m_dir + "/serve.toml")
          << "[service]\nlisten = \"127.0.0.1:0\"\nstore = \"sqlite:" << m_dir
          << "/k.db\"\nreport_wait_ms = 300\n"
             "[[account]]\nname = \"cm\"\ngateway = \"127.0.0.1:"
          << m_gateway_port
          << "\"\nsp_id = \"901234\"\npassword_file = \"secret.txt\"\n"
             "src_id = \"10658888\"\nlinks = 2\nwindow = 16\n"
             "response_timeout_ms = 2000\nreconnect_ms = 200\n"
             "[[api_key]]\nsha256 = \""
          << sha256_hex(kKey) << "\"\naccounts = [\"cm\"]\n"
          << "[webhook]\nurl = \"http://127.0.0.1:" << m_receiver.port()
          << "/events\"\nsecret_file = \"hook.txt\"\nfirst_retry_ms = 50\n"
             "max_retry_ms = 400\n";
    }
    size_t from = m_serve.log.empty() ? 0 : m_serve.log_size();
    m_serve.start({KESTRIX_TOOL_PATH, "serve", "--config", m_dir + "/serve.toml"},
                  m_dir + "/serve.log");
    int port = m_serve.port("listening", from);
    ASSERT_GT(port, 0);
    std::lock_guard<std::mutex> guard(m_client_lock);
    m_port = port;
  }

  std::unique_ptr<kestrix::http::HttpClient> client() {
    std::lock_guard<std::mutex> guard(m_client_lock);
    return kt::api_client(m_port, kKey);
  }

  // Posts kMessages in batches, each retried with its Idempotency-Key until
  // answered (through kills and restarts); the ids the API answered.
  void post_all() {
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    kt::post_all(
        kMessages, kBatch, "crash test",
        [&](int, size_t, const std::string& key, const std::string& body) {
          return client()->Post("/v1/batches", {{"Idempotency-Key", key}}, body,
                                "application/json");
        },
        [&](size_t) { return Clock::now() < deadline; },
        [&](const json& answer) {
          std::lock_guard<std::mutex> guard(m_ids_lock);
          for (int64_t id : answer["ids"]) m_ids.insert(id);
        });
    m_posted = true;
  }

  double metric(const std::string& name) {
    auto res = client()->Get("/metrics");
    if (!res) return -1;
    std::regex pattern("\\n" + name + " ([0-9.e+]+)");
    std::smatch match;
    return std::regex_search(res->body, match, pattern) ? std::stod(match[1]) : 0;
  }
  // Parts the store holds as written to a link and not yet answered, read
  // beside the running service (WAL lets a reader in while it writes).
  int64_t parts_sending() {
    sqlite3* db = nullptr;
    int64_t n = -1;
    if (sqlite3_open_v2((m_dir + "/k.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
      sqlite3_busy_timeout(db, 1000);
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT count(*) FROM parts WHERE state = 1", -1, &statement,
                             nullptr) == SQLITE_OK &&
          sqlite3_step(statement) == SQLITE_ROW)
        n = sqlite3_column_int64(statement, 0);
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return n;
  }
  int64_t accepted_count() {
    auto res = client()->Get("/metrics");
    if (!res) return 0;
    std::smatch match;
    std::regex pattern(R"(kestrix_messages_total\{account="cm",state="accepted"\} ([0-9.e+]+))");
    return std::regex_search(res->body, match, pattern) ? static_cast<int64_t>(std::stod(match[1]))
                                                        : 0;
  }

  // Waits until nothing is queued or sending and the receiver has every
  // event the store holds.
  // Until nothing is queued or sending, at least `want_events` events are
  // stored and the receiver has had every stored event.
  void wait_settled(size_t want_events = 1) {
    size_t stored_events = 0;
    int64_t after = 0;
    for (auto until = Clock::now() + std::chrono::seconds(120); Clock::now() < until;) {
      auto c = client();
      for (;;) {
        auto res = c->Get(("/v1/events?limit=1000&after=" + std::to_string(after)).c_str());
        if (!res || res->status != 200) break;
        json page = json::parse(res->body);
        stored_events += page["events"].size();
        if (!page["events"].empty()) after = page["events"].back()["id"];
        if (page["next"].is_null()) break;
      }
      auto a = c->Get("/v1/messages?state=queued&limit=1");
      auto b = c->Get("/v1/messages?state=sending&limit=1");
      if (a && b && a->status == 200 && b->status == 200 &&
          json::parse(a->body)["messages"].empty() && json::parse(b->body)["messages"].empty() &&
          m_receiver.distinct() >= stored_events && stored_events >= want_events)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "not settled: " << m_receiver.distinct() << " of " << stored_events
                  << " events";
  }

  // Hands each item of the list /v1/`kind` to `each`, page by page; false,
  // with a test failure, when a page cannot be read.
  static bool each_listed(kestrix::http::HttpClient& c, const std::string& kind,
                          const std::function<void(const json&)>& each) {
    for (int64_t after = 0;;) {
      auto res = c.Get(("/v1/" + kind + "?limit=1000&after=" + std::to_string(after)).c_str());
      if (!res || res->status != 200) {
        ADD_FAILURE() << "cannot list " << kind;
        return false;
      }
      json page = json::parse(res->body);
      for (const json& item : page[kind]) each(item);
      if (page["next"].is_null()) return true;
      after = page["next"];
    }
  }

  // Every answered message is in the store with one final state, its
  // report and its events; each message's events arrived in order.
  // Returns the number of accepted messages without their report.
  int check_all(std::map<int64_t, StoredMessage>& out) {
    int missing = 0;
    auto c = client();
    const bool listed = each_listed(*c, "messages", [&](const json& m) {
      StoredMessage s;
      s.id = m["id"];
      parse_state(m["state"], s.state);
      for (const json& p : m["parts"]) {
        StoredPart part;
        part.pk_number = p["pk_number"];
        part.tries = p["tries"];
        s.parts.push_back(part);
      }
      for (const json& r : m["reports"]) {
        StoredReport report;
        report.stat = r["stat"];
        s.reports.push_back(report);
      }
      out[s.id] = s;
    });
    if (!listed) return -1;
    for (int64_t id : m_ids) {
      EXPECT_TRUE(out.count(id)) << "message " << id << " answered 202 is not in the store";
      EXPECT_EQ(out[id].state, MessageState::accepted) << id;
    }
    // Events: one outcome per message, then its report; first arrivals in order.
    std::map<int64_t, std::vector<std::string>> types;
    if (!each_listed(*c, "events",
                     [&](const json& e) { types[e["message_id"]].push_back(e["type"]); }))
      return -1;
    auto arrivals = m_receiver.arrivals();
    for (const auto& [id, m] : out) {
      EXPECT_LE(m.reports.size(), 1u) << id;
      bool reported = m.reports.size() == 1;
      missing += !reported;
      std::vector<std::string> expected = {"outcome", "report"};
      if (!reported) expected.pop_back();
      EXPECT_EQ(types[id], expected) << "events of " << id;
      const std::vector<int64_t>& got = arrivals[id];
      EXPECT_EQ(got.size(), expected.size()) << "webhook events of " << id;
      EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << "events of " << id << " out of order";
    }
    EXPECT_EQ(m_receiver.bad(), 0);
    return missing;
  }

  std::string m_dir;
  Receiver m_receiver;
  Process m_gateway, m_serve;
  int m_gateway_port = 0;
  std::mutex m_client_lock;
  int m_port = 0;
  std::mutex m_ids_lock;
  std::set<int64_t> m_ids;
  std::atomic<bool> m_posted{false};
};

}  // namespace

TEST_F(CrashTest, ServiceKilledMidRunLosesNothing) {
  start_serve();
  std::thread poster([this] { post_all(); });
  // What the kill left `sending`: the only parts that may be written twice.
  // The window may happen to be empty at the moment of the kill (the links
  // drain faster than the poster fills them): then nothing was in flight,
  // nothing is written again, and the service is started and killed anew.
  std::set<std::pair<int64_t, int>> sending;
  for (int attempt = 0; attempt < 5 && sending.empty(); ++attempt) {
    if (attempt > 0) start_serve();
    // A little further on each time, and never so far that nothing is left.
    const int64_t want = std::min<int64_t>(kMessages * 9 / 10, accepted_count() + kMessages / 10);
    for (auto until = Clock::now() + std::chrono::seconds(attempt == 0 ? 60 : 15);
         Clock::now() < until && (accepted_count() < want || parts_sending() <= 0);)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    m_serve.kill_now();
    std::string error;
    auto store = open_store("sqlite:" + m_dir + "/k.db", error);
    ASSERT_TRUE(store) << error;
    MessageFilter filter;
    filter.state = MessageState::sending;
    filter.limit = 100000;
    std::vector<StoredMessage> list;
    int64_t next = 0;
    ASSERT_TRUE(store->list_messages({}, filter, list, next).ok);
    for (const StoredMessage& m : list)
      for (const StoredPart& p : m.parts)
        if (p.state == PartState::sending) sending.insert({m.id, p.pk_number});
  }
  EXPECT_FALSE(sending.empty()) << "no kill came while anything was in flight";

  start_serve();
  poster.join();
  // A report read but not yet stored when the kill came was not answered:
  // the simulator sends it again, and it reaches its message.
  wait_settled(2 * static_cast<size_t>(kMessages));
  std::map<int64_t, StoredMessage> all;
  EXPECT_EQ(check_all(all), 0);
  std::set<std::pair<int64_t, int>> twice;
  for (const auto& [id, m] : all)
    for (const StoredPart& p : m.parts)
      if (p.tries > 1) twice.insert({id, p.pk_number});
  EXPECT_EQ(twice, sending);
  EXPECT_EQ(metric("kestrix_resent_after_restart_total"), static_cast<double>(sending.size()));
  // A part written before the kill whose answer never got stored is written
  // again with a new Msg_Id; the report for its first Msg_Id matches nothing.
  const double unmatched = metric("kestrix_reports_unmatched_total");
  EXPECT_LE(unmatched, static_cast<double>(sending.size()));
  std::printf("in flight at the kill: %zu, reports for their lost answers: %.0f\n", sending.size(),
              unmatched);
  EXPECT_EQ(m_serve.terminate(), 0);
}

TEST_F(CrashTest, SimulatorKilledAndRestarted) {
  start_serve();
  std::thread poster([this] { post_all(); });
  for (auto until = Clock::now() + std::chrono::seconds(60);
       Clock::now() < until && accepted_count() < kMessages / 3;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  m_gateway.kill_now();
  start_gateway(m_gateway_port);
  poster.join();
  // A report the killed simulator owed is gone with it: those messages
  // stay accepted without a report. Everything else must arrive.
  wait_settled();
  std::map<int64_t, StoredMessage> all;
  auto c = client();
  int final = 0;
  for (int64_t after = 0;;) {
    json page = json::parse(
        c->Get(("/v1/messages?limit=1000&after=" + std::to_string(after)).c_str())->body);
    for (const json& m : page["messages"]) {
      std::string state = m["state"];
      final += state == "accepted" || state == "refused" || state == "failed";
    }
    if (page["next"].is_null()) break;
    after = page["next"];
  }
  EXPECT_EQ(final, static_cast<int>(m_ids.size()));
  EXPECT_EQ(metric("kestrix_reports_unmatched_total"), 0);
  EXPECT_EQ(m_receiver.bad(), 0);
}

TEST_F(CrashTest, WebhookReceiverDownThenBack) {
  m_receiver.set_down(true);
  start_serve();
  post_all();
  ASSERT_EQ(m_ids.size(), static_cast<size_t>(kMessages));
  for (auto until = Clock::now() + std::chrono::seconds(60);
       Clock::now() < until && accepted_count() < kMessages;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GT(metric("kestrix_webhook_failures_total"), 0);
  EXPECT_EQ(m_receiver.distinct(), 0u);
  // The live page's data names the failure and the events waiting.
  auto stats = client()->Get("/v1/stats");
  ASSERT_TRUE(stats && stats->status == 200);
  const nlohmann::json webhook = nlohmann::json::parse(stats->body)["webhook"];
  EXPECT_GT(webhook["backlog"].get<int64_t>(), 0) << webhook.dump();
  EXPECT_EQ(webhook["last_failure"]["error"], "HTTP 503") << webhook.dump();
  m_receiver.set_down(false);
  wait_settled();
  std::map<int64_t, StoredMessage> all;
  EXPECT_EQ(check_all(all), 0);
}
