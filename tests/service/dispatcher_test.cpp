// The service against the in-process gateway simulator: long messages and
// their reports, MO messages joined and stored once when sent again,
// refusals, CMPP_CANCEL for DELETE, and webhook events given up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "service/service.h"
#include "simulator/gateway_sim.h"
#include "support/fixtures.h"
#include "support/headless_browser.h"
#include "support/http_fixture.h"

using namespace kestrix::service;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Runs a real Service and a GatewaySim inside the test process, joined over a port the system
// picks, and checks results through the HTTP API or a browser. A test first calls start() with the
// simulator behaviour it wants; post() then hands in a message, the service submits it to the
// simulator, and message() reads back the state the answers led to. All of this is asynchronous,
// so tests poll with wait_for() before they assert.
const std::string kKey = "dispatcher-key";

// A TCP relay between the service and the gateway that loses the first
// `drop` CMPP_DELIVER_RESPs the service writes, as if the service had died
// after storing those DELIVERs and before answering them, and, when asked,
// the gateway's SUBMIT_RESPs after a number of them, as if the service had
// died before reading those. It keeps the Pk_number of every SUBMIT the
// service writes. Everything else passes unchanged.
class AnswerLoser {
 public:
  AnswerLoser(int upstream_port, int drop) : m_upstream(upstream_port), m_drop(drop) {
    m_listen = kt::listen_loopback(8, m_port);
    m_accept = std::thread([this] { accept_loop(); });
  }
  ~AnswerLoser() {
    shutdown(m_listen, SHUT_RDWR);
    m_accept.join();
    {
      std::lock_guard<std::mutex> guard(m_lock);
      for (int fd : m_sockets) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : m_pumps) t.join();
    close(m_listen);
    for (int fd : m_sockets) close(fd);
  }
  int port() const { return m_port; }
  int dropped() const { return std::min(m_answers.load(), m_drop); }
  int passed() const { return std::max(m_answers.load() - m_drop, 0); }
  // SUBMIT_RESPs from now on: `count` pass, the rest are lost (-1: all pass).
  void pass_submit_answers(int count) { m_submit_answers_left = count; }
  // The Pk_number of each SUBMIT written so far, and forgets them.
  std::vector<int> take_submitted() {
    std::lock_guard<std::mutex> guard(m_lock);
    return std::exchange(m_submitted, {});
  }

 private:
  static constexpr uint32_t kSubmit = 0x00000004;
  static constexpr uint32_t kSubmitResp = 0x80000004;
  static constexpr uint32_t kDeliverResp = 0x80000005;
  static constexpr size_t kPkNumberAt = 12 + 8 + 1;  // header, Msg_Id, Pk_total

  static bool read_all(int fd, char* into, size_t size) {
    for (size_t got = 0; got < size;) {
      ssize_t n = recv(fd, into + got, size - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }
  static bool write_all(int fd, const char* from, size_t size) {
    for (size_t sent = 0; sent < size;) {
      ssize_t n = send(fd, from + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  static uint32_t big_endian(const char* at) {
    const auto* b = reinterpret_cast<const unsigned char*>(at);
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  }
  // Whole frames (Total_Length, then Command_Id) from `from` to `to`, those
  // `pass` lets through.
  static void pump(int from, int to,
                   const std::function<bool(uint32_t, const std::vector<char>&)>& pass) {
    std::vector<char> frame(8);
    while (read_all(from, frame.data(), 8)) {
      uint32_t length = big_endian(frame.data());
      if (length < 8 || length > 65536) break;
      frame.resize(length);
      if (!read_all(from, frame.data() + 8, length - 8)) break;
      if (pass(big_endian(frame.data() + 4), frame) && !write_all(to, frame.data(), frame.size()))
        break;
      frame.resize(8);
    }
    shutdown(to, SHUT_RDWR);
  }
  void accept_loop() {
    for (;;) {
      int service = accept(m_listen, nullptr, nullptr);
      if (service < 0) return;
      const int gateway = kt::connect_to(m_upstream);
      if (gateway < 0) {
        close(service);
        continue;
      }
      std::lock_guard<std::mutex> guard(m_lock);
      m_sockets.push_back(service);
      m_sockets.push_back(gateway);
      m_pumps.emplace_back([this, service, gateway] {
        pump(gateway, service, [this](uint32_t command, const std::vector<char>&) {
          if (command != kSubmitResp) return true;
          int left = m_submit_answers_left.load();
          while (left > 0 && !m_submit_answers_left.compare_exchange_weak(left, left - 1)) {}
          return left != 0;
        });
      });
      m_pumps.emplace_back([this, service, gateway] {
        pump(service, gateway, [this](uint32_t command, const std::vector<char>& frame) {
          if (command == kSubmit && frame.size() > kPkNumberAt) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_submitted.push_back(static_cast<unsigned char>(frame[kPkNumberAt]));
          }
          return command != kDeliverResp || m_answers++ >= m_drop;
        });
      });
    }
  }

  const int m_upstream;
  const int m_drop;
  int m_listen = -1;
  int m_port = 0;
  std::atomic<int> m_answers{0};  // DELIVER_RESPs seen
  std::atomic<int> m_submit_answers_left{-1};
  std::mutex m_lock;
  std::vector<int> m_submitted;      // under m_lock
  std::vector<int> m_sockets;        // under m_lock
  std::vector<std::thread> m_pumps;  // under m_lock; joined once accepting has stopped
  std::thread m_accept;
};

// The application's webhook: answers 503 to every outcome event and 204 to
// the others, and keeps the types of the events it accepted.
class PickyReceiver {
 public:
  PickyReceiver() {
    m_server.add("POST", "/events",
                 [this](const kestrix::http::Request& req, kestrix::http::Response& res) {
                   json event = json::parse(req.body, nullptr, false);
                   if (event.is_discarded() || event["type"] == "outcome") {
                     res.status = 503;
                     return;
                   }
                   std::lock_guard<std::mutex> guard(m_lock);
                   m_accepted.push_back(event["type"]);
                   res.status = 204;
                 });
    m_port = m_server.start();
  }
  ~PickyReceiver() { m_server.stop(); }
  int port() const { return m_port; }
  std::vector<std::string> accepted() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_accepted;
  }

 private:
  kt::TestHttpServer m_server;
  int m_port = 0;
  std::mutex m_lock;
  std::vector<std::string> m_accepted;
};

// A gateway that takes connections (the kernel completes them) and never
// answers: a CONNECT to it waits for its whole login time-out.
class SilentGateway {
 public:
  SilentGateway() { m_listen = kt::listen_loopback(64, m_port); }
  ~SilentGateway() { close(m_listen); }
  int port() const { return m_port; }

 private:
  int m_listen = -1;
  int m_port = 0;
};

// While it lives, every SQLite connection this process opens is capped at
// `pages` pages (PRAGMA max_page_count): the store's writer among them.
class SqlitePageCap {
 public:
  explicit SqlitePageCap(int pages) {
    s_pages = pages;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&cap));
  }
  ~SqlitePageCap() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&cap)); }

 private:
  static int cap(sqlite3* db, const char**, const sqlite3_api_routines*) {
    std::string sql = "PRAGMA max_page_count = " + std::to_string(s_pages.load());
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    return SQLITE_OK;
  }
  static inline std::atomic<int> s_pages{0};
};

// Grows a database file to `pages` pages with a table of its own, on a
// connection of its own with no cap, until release() frees them again.
class SqliteFiller {
 public:
  SqliteFiller(const std::string& path, int pages) {
    if (sqlite3_open(path.c_str(), &m_db) != SQLITE_OK) return;
    sqlite3_busy_timeout(m_db, 10000);
    m_ok = exec("PRAGMA max_page_count = 1073741823") && exec("BEGIN IMMEDIATE") &&
           exec("CREATE TABLE filler (b BLOB)");
    while (m_ok && page_count() < pages) m_ok = exec("INSERT INTO filler VALUES (zeroblob(3000))");
    m_ok = m_ok && exec("COMMIT");
  }
  ~SqliteFiller() { sqlite3_close(m_db); }
  bool ok() const { return m_ok; }
  bool release() { return exec("DROP TABLE filler"); }

 private:
  bool exec(const char* sql) {
    return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  int page_count() {
    int count = 0;
    sqlite3_exec(
        m_db, "PRAGMA page_count",
        [](void* out, int, char** values, char**) {
          *static_cast<int*>(out) = std::atoi(values[0]);
          return 0;
        },
        &count, nullptr);
    return count;
  }
  sqlite3* m_db = nullptr;
  bool m_ok = false;
};

class DispatcherTest : public ::testing::Test {
 protected:
  // `adjust` changes the service's configuration before it starts; with
  // `lose_answers` or `relay` the links go through an AnswerLoser.
  void start(kestrix::simulator::GatewayOptions options,
             const std::function<void(ServiceConfig&)>& adjust = nullptr, int lose_answers = 0,
             bool relay = false) {
    m_dir = kt::make_temp_dir("dispatch");
    ASSERT_FALSE(m_dir.empty());
    options.listen_port = 0;
    options.quiet = true;
    options.accounts = {{"901234", "pw-d", "10658888"}};
    m_sim_out = std::fopen("/dev/null", "w");
    m_sim = std::make_unique<kestrix::simulator::GatewaySim>(options, m_sim_out);
    ASSERT_EQ(m_sim->start(), 0);
    if (lose_answers || relay) m_relay = std::make_unique<AnswerLoser>(m_sim->port(), lose_answers);

    ServiceConfig config;
    config.listen_port = 0;
    config.store = "sqlite:" + m_dir + "/k.db";
    config.report_wait_ms = 300;
    AccountConfig account;
    account.name = "cm";
    account.gateway_port = m_relay ? m_relay->port() : m_sim->port();
    account.sp_id = "901234";
    account.password = "pw-d";
    account.src_id = "10658888";
    account.links = 2;
    account.reconnect_ms = 100;
    config.accounts.push_back(account);
    config.api_keys.push_back(ApiKeyConfig{sha256_hex(kKey), {"cm"}});
    if (adjust) adjust(config);
    m_config = config;
    run_service();
  }
  // A service on the configuration and store of start().
  void run_service() {
    m_service = std::make_unique<Service>(m_config, [this](const std::string& line) {
      std::lock_guard<std::mutex> guard(m_log_lock);
      m_log_lines.push_back(line);
    });
    std::string error;
    ASSERT_TRUE(m_service->start(error)) << error;
    m_client = std::make_unique<kestrix::http::HttpClient>("127.0.0.1", m_service->port());
    m_client->set_default_headers({{"Authorization", "Bearer " + kKey}});
    if (!m_wait_ready) return;
    ASSERT_TRUE(wait_for([&] {
      auto res = m_client->Get("/readyz");
      return res && res->status == 200;
    }));
  }
  void TearDown() override {
    m_client.reset();
    m_service.reset();
    m_relay.reset();
    m_sim.reset();
    if (m_sim_out) std::fclose(m_sim_out);
    std::filesystem::remove_all(m_dir);
  }

  static bool wait_for(const std::function<bool()>& done) {
    for (auto until = Clock::now() + std::chrono::seconds(20); Clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  int64_t post(const json& body) {
    auto res = m_client->Post("/v1/messages", body.dump(), "application/json");
    EXPECT_TRUE(res && res->status == 202) << (res ? res->body : "no answer");
    return res && res->status == 202 ? json::parse(res->body)["id"].get<int64_t>() : 0;
  }
  json get(const std::string& path) {
    auto res = m_client->Get(path.c_str());
    return res && res->status == 200 ? json::parse(res->body) : json();
  }
  // A sample of /metrics, 0 when absent; `series` as it is printed, labels included.
  double metric(const std::string& series) {
    auto res = m_client->Get("/metrics");
    if (!res) return -1;
    size_t at = res->body.find("\n" + series + " ");
    return at == std::string::npos ? 0 : std::stod(res->body.substr(at + series.size() + 2));
  }
  json message(int64_t id) {
    auto res = m_client->Get(("/v1/messages/" + std::to_string(id)).c_str());
    return res && res->status == 200 ? json::parse(res->body) : json();
  }
  // Reads message `id` into `m` until `done(m)` holds; false when it does
  // not within wait_for's bound (`m` then the last one read).
  bool message_reaches(int64_t id, json& m, const std::function<bool(json&)>& done) {
    return wait_for([&] {
      m = message(id);
      return m.is_object() && done(m);
    });
  }

  // The lines the service logged, containing `part`.
  size_t logged(const std::string& part) {
    std::lock_guard<std::mutex> guard(m_log_lock);
    size_t n = 0;
    for (const std::string& line : m_log_lines) n += line.find(part) != std::string::npos;
    return n;
  }

  std::mutex m_log_lock;
  std::vector<std::string> m_log_lines;
  std::string m_dir;
  bool m_wait_ready = true;  // run_service waits for /readyz (every account logged in)
  ServiceConfig m_config;
  FILE* m_sim_out = nullptr;
  std::unique_ptr<kestrix::simulator::GatewaySim> m_sim;
  std::unique_ptr<AnswerLoser> m_relay;
  std::unique_ptr<Service> m_service;
  std::unique_ptr<kestrix::http::HttpClient> m_client;
};

}  // namespace

TEST_F(DispatcherTest, LongMessageReportsAndItsEchoJoined) {
  kestrix::simulator::GatewayOptions options;
  options.report = true;
  options.echo = true;
  start(options);
  std::string text;
  for (int i = 0; i < 150; ++i) text += "\xe4\xbd\xa0";  // 你: UCS-2, 67 a part, three parts
  int64_t id = post({{"to", {"13900001111", "13900002222"}}, {"text", text}});
  json m;
  ASSERT_TRUE(message_reaches(id, m, [](json& x) { return x["reports"].size() == 6; })) << m.dump();
  EXPECT_EQ(m["state"], "accepted");
  ASSERT_EQ(m["parts"].size(), 3u);
  for (const json& p : m["parts"]) {
    EXPECT_EQ(p["result"], 0);
    EXPECT_EQ(p["msg_id"].get<std::string>().size(), 16u);
  }
  // The live page counts the six reports by state, with the meaning.
  EXPECT_EQ(json::parse(m_client->Get("/v1/stats")->body)["reports"]["states"],
            json({{{"stat", "DELIVRD"}, {"meaning", "delivered"}, {"count", 6}}}));
  // Parts stored as each was answered are counted once, not again with the outcome.
  EXPECT_EQ(metric(R"(kestrix_parts_submitted_total{account="cm",result="0"})"), 3);
  EXPECT_EQ(metric(R"(kestrix_messages_total{account="cm",state="accepted"})"), 1);
  EXPECT_EQ(metric("kestrix_report_seconds_count"), 6);  // every destination of every part
  json inbound;
  ASSERT_TRUE(wait_for([&] {
    inbound = json::parse(m_client->Get("/v1/inbound")->body)["inbound"];
    return inbound.size() == 2;
  })) << inbound.dump();
  for (const json& mo : inbound) {
    EXPECT_EQ(mo["text"], text);
    EXPECT_EQ(mo["parts"], 3);
  }
}

// An account at a 2.0-only gateway: its links log in as 0x20 (one says
// "auto" and finds it), the long message goes out and its reports and the
// echoes come back in 2.0's layout; the stats name each link's version.
TEST_F(DispatcherTest, AccountAtA20Gateway) {
  kestrix::simulator::GatewayOptions options;
  options.report = true;
  options.echo = true;
  options.max_version = 0x20;
  start(options, [](ServiceConfig& c) {
    c.accounts[0].version = "2.0";
    AccountConfig found = c.accounts[0];
    found.name = "cm-auto";
    found.version = "auto";
    found.links = 1;
    c.accounts.push_back(found);
    c.api_keys[0].accounts.push_back("cm-auto");
  });
  std::string text;
  for (int i = 0; i < 100; ++i) text += "\xe4\xbd\xa0";  // 你: two UCS-2 parts
  for (const char* account : {"cm", "cm-auto"}) {
    SCOPED_TRACE(account);
    int64_t id = post({{"account", account}, {"to", {"13900001111"}}, {"text", text}});
    json m;
    ASSERT_TRUE(message_reaches(id, m, [](json& x) { return x["reports"].size() == 2; }))
        << m.dump();
    EXPECT_EQ(m["state"], "accepted");
    for (const json& r : m["reports"]) EXPECT_EQ(r["stat"], "DELIVRD") << r.dump();
  }
  json inbound;
  ASSERT_TRUE(wait_for([&] {
    inbound = json::parse(m_client->Get("/v1/inbound")->body)["inbound"];
    return inbound.size() == 2;
  })) << inbound.dump();
  for (const json& mo : inbound) EXPECT_EQ(mo["text"], text);
  json stats;
  EXPECT_TRUE(wait_for([&] {  // every link up, each in 2.0
    stats = get("/v1/stats");
    bool all = stats.is_object() && stats["links"].size() == 3;
    for (const json& link : stats["links"]) all = all && link["version"] == "2.0";
    return all;
  })) << stats.dump();
}

// The first answers to an MO message and to a long one (three parts) never
// reach the gateway, which sends each DELIVER again with its Msg_Id: the
// service stores each message once, with one event, and answers again.
TEST_F(DispatcherTest, MoSentAgainAfterItsAnswerWasLostIsStoredOnce) {
  kestrix::simulator::GatewayOptions options;
  options.deliver_resend_ms = 200;
  const int kAnswers = 4;
  start(options, nullptr, kAnswers);
  std::string long_text;
  for (int i = 0; i < 150; ++i) long_text += "\xe5\xa5\xbd";  // 好: UCS-2, three parts
  std::string error;
  ASSERT_EQ(m_sim->deliver_mo_text("10658888", "13900003333", "short one", error), 0) << error;
  ASSERT_EQ(m_sim->deliver_mo_text("10658888", "13900004444", long_text, error), 0) << error;
  ASSERT_TRUE(wait_for([&] {
    return m_relay->dropped() == kAnswers && m_relay->passed() >= kAnswers;
  })) << "dropped "
      << m_relay->dropped() << ", passed " << m_relay->passed();
  json inbound = get("/v1/inbound")["inbound"];
  ASSERT_EQ(inbound.size(), 2u) << inbound.dump();
  EXPECT_EQ(inbound[0]["text"], "short one");
  EXPECT_EQ(inbound[1]["text"], long_text);
  EXPECT_EQ(inbound[1]["parts"], 3);
  const json events = get("/v1/events")["events"];
  int mo_events = 0;
  for (const json& e : events) mo_events += e["type"] == "mo";
  EXPECT_EQ(mo_events, 2);
}

// A message's outcome event that the webhook refuses until its retries run
// out is given up: it stays listed for polling, is counted, and the report
// after it is delivered.
TEST_F(DispatcherTest, GivenUpEventLetsTheMessagesLaterEventsThrough) {
  PickyReceiver receiver;
  kestrix::simulator::GatewayOptions options;
  options.report = true;
  start(options, [&](ServiceConfig& config) {
    config.webhook.url = "http://127.0.0.1:" + std::to_string(receiver.port()) + "/events";
    config.webhook.secret = "hook";
    config.webhook.first_retry_ms = 20;
    config.webhook.max_retry_ms = 50;
    config.webhook.give_up_ms = 300;
  });
  int64_t id = post({{"to", {"13900001111"}}, {"text", "hi"}});
  // The receiver has the report before the service has stored its answer.
  const std::map<std::string, std::string> expected{{"outcome", "given_up"},
                                                    {"report", "delivered"}};
  std::map<std::string, std::string> delivery;
  ASSERT_TRUE(wait_for([&] {
    const json events = get("/v1/events")["events"];
    delivery.clear();
    for (const json& e : events)
      if (e["message_id"] == id) delivery[e["type"]] = e["delivery"];
    return delivery == expected;
  })) << json(delivery).dump();
  EXPECT_EQ(receiver.accepted(), std::vector<std::string>{"report"});
  auto metrics = m_client->Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("kestrix_webhook_given_up_total 1"), std::string::npos);
}

// Part 1 of a long message is answered and part 2 is not: part 1 is stored
// accepted at once (its report matched), and after a stop and a start only
// part 2 is written again, counted once as written again after the restart.
TEST_F(DispatcherTest, PartAcceptedBeforeAStopIsNotWrittenAgain) {
  kestrix::simulator::GatewayOptions options;
  options.report = true;
  start(
      options, [](ServiceConfig& c) { c.accounts[0].links = 1; }, 0, true);
  m_relay->pass_submit_answers(1);
  int64_t id = post({{"to", {"13900001111"}}, {"text", std::string(200, 'x')}});  // two parts
  json m;
  ASSERT_TRUE(message_reaches(id, m, [](json& x) {
    return x["parts"].size() == 2 && x["parts"][0]["state"] == "accepted" &&
           x["reports"].size() == 1;
  })) << m.dump();
  EXPECT_EQ(m["state"], "sending");
  EXPECT_EQ(m["parts"][1]["state"], "sending");
  const json first = m["parts"][0];
  EXPECT_EQ(first["msg_id"].get<std::string>().size(), 16u);
  EXPECT_EQ(m["reports"][0]["pk_number"], 1);
  EXPECT_EQ(m["reports"][0]["msg_id"], first["msg_id"]);
  EXPECT_EQ(metric(R"(kestrix_parts_submitted_total{account="cm",result="0"})"), 1);
  EXPECT_EQ(m_relay->take_submitted(), (std::vector<int>{1, 2}));

  m_client.reset();
  m_service.reset();
  m_relay->pass_submit_answers(-1);
  run_service();
  ASSERT_TRUE(message_reaches(id, m, [](json& x) {
    return x["state"] == "accepted" && x["reports"].size() == 2;
  })) << m.dump();
  EXPECT_EQ(m["parts"][0], first);
  EXPECT_EQ(m["parts"][1]["tries"], 2);
  EXPECT_NE(m["parts"][1]["msg_id"], first["msg_id"]);
  EXPECT_EQ(m_relay->take_submitted(), std::vector<int>{2});
  EXPECT_EQ(metric("kestrix_resent_after_restart_total"), 1);
  EXPECT_EQ(metric(R"(kestrix_parts_submitted_total{account="cm",result="0"})"), 1);
  EXPECT_EQ(metric(R"(kestrix_messages_total{account="cm",state="accepted"})"), 1);
}

// The gateway away for a while: /readyz and the links' errors say that the
// account's messages wait, the messages posted meanwhile are not failed
// for want of a link, and once the gateway is back every one is accepted.
TEST_F(DispatcherTest, MessagesWaitThroughAGatewayOutageAndNoneFails) {
  kestrix::simulator::GatewayOptions options;
  start(options);
  const int port = m_sim->port();
  m_sim.reset();
  json ready;
  ASSERT_TRUE(wait_for([&] {
    auto res = m_client->Get("/readyz");
    if (!res || res->status != 503) return false;
    ready = json::parse(res->body);
    return true;
  }));
  EXPECT_EQ(ready["waiting"], json::array({"cm"})) << ready.dump();
  EXPECT_EQ(ready["queue"], "messages wait as queued until their account has a link");
  std::vector<int64_t> ids;
  for (int i = 0; i < 3; ++i)
    ids.push_back(
        post({{"to", {"1390000111" + std::to_string(i)}}, {"text", "through the outage"}}));
  // Both links tried to log in again and failed, the messages still wait.
  json stats;
  ASSERT_TRUE(wait_for([&] {
    stats = get("/v1/stats");
    size_t failed = 0, told = 0;
    for (const json& link : stats["links"]) {
      const std::string error = link["last_error"].get<std::string>();
      failed += error.find("failed") != std::string::npos;
      told += error.find("(while no link of cm is up, its messages wait as queued)") !=
              std::string::npos;
    }
    return failed == 2 && told >= 1;
  })) << stats.dump();
  // Long enough for every write the sender tries to have failed a few times.
  const size_t failed_logins = logged("login failed");
  ASSERT_TRUE(wait_for([&] { return logged("login failed") >= failed_logins + 8; }));
  for (int64_t id : ids) EXPECT_EQ(message(id)["state"], "queued");

  options.listen_port = port;
  options.quiet = true;
  options.accounts = {{"901234", "pw-d", "10658888"}};
  m_sim = std::make_unique<kestrix::simulator::GatewaySim>(options, m_sim_out);
  ASSERT_EQ(m_sim->start(), 0);
  for (int64_t id : ids) {
    json m;
    ASSERT_TRUE(message_reaches(id, m, [](json& x) { return x["state"] == "accepted"; }))
        << m.dump();
    EXPECT_EQ(m["parts"][0]["tries"], 1);
  }
  EXPECT_EQ(metric(R"(kestrix_messages_total{account="cm",state="failed"})"), 0);
  ASSERT_TRUE(wait_for([&] { return m_client->Get("/readyz")->status == 200; }));
  EXPECT_FALSE(json::parse(m_client->Get("/readyz")->body).contains("waiting"));
}

TEST_F(DispatcherTest, RefusedPartsRefuseTheMessage) {
  kestrix::simulator::GatewayOptions options;
  options.behaviour.failures.push_back({13, 1.0});
  start(options);
  int64_t id = post({{"to", {"13900001111"}}, {"text", "no"}});
  json m;
  ASSERT_TRUE(message_reaches(id, m, [](json& x) { return x["state"] == "refused"; })) << m.dump();
  EXPECT_EQ(m["parts"][0]["result"], 13);
  EXPECT_EQ(m_client->Delete(("/v1/messages/" + std::to_string(id)).c_str())->status, 409);
}

TEST_F(DispatcherTest, DeleteCancelsWhatIsSubmittedAndNotReported) {
  kestrix::simulator::GatewayOptions options;
  options.report = true;
  options.behaviour.report_delay = std::chrono::milliseconds(60000);
  start(options);
  int64_t id = post({{"to", {"13900001111"}}, {"text", "withdraw me"}});
  ASSERT_TRUE(wait_for([&] { return message(id)["state"] == "accepted"; }));
  const std::string path = "/v1/messages/" + std::to_string(id);
  auto res = m_client->Delete(path.c_str());
  ASSERT_EQ(res->status, 202) << res->body;
  EXPECT_EQ(json::parse(res->body)["cancel_sent"], 1);
  // The gateway's answer is stored on the message, with an event: confirmed
  // the first time, refused the second (the message is withdrawn there).
  auto cancel_events = [&] {
    json out = json::array();
    const json all = get("/v1/events");
    for (const json& e : all["events"])
      if (e["payload"]["type"] == "cancel") out.push_back(e["payload"]);
    return out;
  };
  json m;
  ASSERT_TRUE(message_reaches(id, m, [](json& x) { return x["state"] == "cancelled"; }))
      << m.dump();
  json events = cancel_events();
  ASSERT_EQ(events.size(), 1u) << events.dump();
  EXPECT_EQ(events[0]["cancelled"], true);
  EXPECT_EQ(events[0]["state"], "cancelled");
  res = m_client->Delete(path.c_str());
  ASSERT_EQ(res->status, 202) << res->body;
  ASSERT_TRUE(wait_for([&] { return (events = cancel_events()).size() == 2; })) << events.dump();
  EXPECT_EQ(events[1]["cancelled"], false);
  EXPECT_EQ(events[1]["reason"], "the gateway refused the cancel (Success_Id 1)");
  EXPECT_EQ(message(id)["state"], "cancelled");
}

// The live page and what it reads: the page needs no key, its data does,
// and the data shows the logged-in links and a refusal as they happen.
TEST_F(DispatcherTest, StatsShowTheLinksAndARefusal) {
  kestrix::simulator::GatewayOptions options;
  options.behaviour.failures.push_back({13, 1.0});
  start(options);
  kestrix::http::HttpClient anonymous("127.0.0.1", m_service->port());
  auto page = anonymous.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"),
            std::string::npos);
  EXPECT_EQ(anonymous.Get("/service.js")->status, 200);
  EXPECT_EQ(anonymous.Get("/v1/stats")->status, 401);

  int64_t id = post({{"to", {"13900001111"}}, {"text", "no"}});
  ASSERT_TRUE(wait_for([&] { return message(id)["state"] == "refused"; }));
  json stats;
  uint64_t submits = 0, answers = 0;
  ASSERT_TRUE(wait_for([&] {
    auto res = m_client->Get("/v1/stats");
    if (!res || res->status != 200) return false;
    stats = json::parse(res->body);
    submits = answers = 0;
    for (const json& n : stats["rates"]["submits"]) submits += n.get<uint64_t>();
    for (const json& n : stats["rates"]["answers"]) answers += n.get<uint64_t>();
    bool all_up = stats["links"].size() == 2;  // the second link may still be logging in
    for (const json& link : stats["links"]) all_up = all_up && link["state"] == "logged_in";
    return answers > 0 && all_up;  // the second of the answer is over
  })) << stats.dump();
  EXPECT_EQ(submits, 1u);
  EXPECT_EQ(answers, 1u);
  EXPECT_EQ(stats["queue"], json({{"queued", 0}, {"sending", 0}}));
  ASSERT_EQ(stats["links"].size(), 2u);
  for (const json& link : stats["links"]) {
    EXPECT_EQ(link["account"], "cm");
    EXPECT_EQ(link["state"], "logged_in") << link.dump();
    EXPECT_EQ(link["window_in_use"], 0);
  }
  ASSERT_EQ(stats["failed"].size(), 1u);
  EXPECT_EQ(stats["failed"][0]["id"], id);
  EXPECT_EQ(stats["failed"][0]["state"], "refused");
  EXPECT_EQ(stats["failed"][0]["to"], json({"13900001111"}));
  EXPECT_EQ(stats["results"],
            json({{{"code", 13}, {"meaning", "wrong Dest_terminal_Id"}, {"count", 1}}}));
  EXPECT_EQ(stats["reports"]["waiting"], 0);

  // Accepted now, and this gateway sends no reports: both destinations wait for theirs.
  std::string error;
  ASSERT_TRUE(m_sim->set_behaviour({}, error)) << error;
  int64_t accepted = post({{"to", {"13900002222", "13900003333"}}, {"text", "yes"}});
  ASSERT_TRUE(wait_for([&] { return message(accepted)["state"] == "accepted"; }));
  // The store's figures are counted at most once a second.
  json reports;
  EXPECT_TRUE(wait_for([&] {
    auto res = m_client->Get("/v1/stats");
    if (!res || res->status != 200) return false;
    reports = json::parse(res->body)["reports"];
    return reports == json({{"waiting", 2}, {"unmatched", 0}, {"states", json::array()}});
  })) << reports.dump();
}

// The page in a real browser, once, against the real service: it takes the
// key and shows both logged-in links.
TEST_F(DispatcherTest, ServicePageInBrowserShowsTheLinks) {
  start(kestrix::simulator::GatewayOptions{});
  kt::HeadlessBrowser browser;
  ASSERT_TRUE(browser.ready()) << browser.error();
  ASSERT_TRUE(browser.open("http://127.0.0.1:" + std::to_string(m_service->port()) + "/"))
      << browser.error();
  ASSERT_TRUE(browser.wait_for(
      "!document.getElementById('key-form').hidden && document.readyState === 'complete'"));
  ASSERT_EQ(json(true), browser.evaluate(
                            "(() => { document.getElementById('key').value = " + json(kKey).dump() +
                            "; document.getElementById('key-use').click(); return true; })()"))
      << browser.error();
  ASSERT_TRUE(browser.wait_for(
      "[...document.querySelectorAll('#links tbody tr')].map(r => r.cells[0].textContent + "
      "' ' + r.cells[1].textContent + ' ' + r.cells[3].textContent).join('|') === "
      "'cm 0 logged in|cm 1 logged in'"))
      << browser.evaluate("document.getElementById('links').innerText").dump();
}

// An account whose gateway never answers, listed first with four links,
// holds up no other account: the other logs in and has a message accepted
// while each of the first's links still waits for its first CONNECT_RESP.
TEST_F(DispatcherTest, AGatewayThatNeverAnswersDelaysNoOtherAccount) {
  SilentGateway silent;
  m_wait_ready = false;
  start(kestrix::simulator::GatewayOptions{}, [&](ServiceConfig& config) {
    AccountConfig bad = config.accounts[0];
    bad.name = "bad";
    bad.gateway_port = silent.port();
    bad.links = 4;
    config.accounts.insert(config.accounts.begin(), bad);
    config.api_keys[0].accounts.push_back("bad");
  });
  int64_t id = post({{"account", "cm"}, {"to", {"13900001111"}}, {"text", "side by side"}});
  ASSERT_TRUE(wait_for([&] { return message(id)["state"] == "accepted"; }));
  json stats = get("/v1/stats");
  int bad_links = 0;
  for (const json& link : stats["links"]) {
    if (link["account"] != "bad") continue;
    ++bad_links;
    EXPECT_EQ(link["state"], "down") << link.dump();
    EXPECT_EQ(link["last_error"], "") << link.dump();  // no login has ended yet
  }
  EXPECT_EQ(bad_links, 4) << stats.dump();
}

// Outcomes that come while the store is full are kept and tried again until
// stored: once there is room, every message reads accepted.
TEST_F(DispatcherTest, OutcomesThatFindTheStoreFullAreStoredOnceItHasRoom) {
  constexpr int kPages = 1000;
  SqlitePageCap cap(kPages);
  kestrix::simulator::GatewayOptions options;
  options.behaviour.no_answer = 1.0;  // the first writes go unanswered
  // Enough messages that their outcomes need pages the store no longer has,
  // all written at once.
  start(options, [](ServiceConfig& config) {
    config.accounts[0].response_timeout_ms = 2000;
    config.accounts[0].window = 64;
  });
  constexpr int kMessages = 100;
  std::vector<int64_t> ids;
  for (int i = 0; i < kMessages; ++i)
    ids.push_back(post({{"to", {"1390000" + std::to_string(1000 + i)}}, {"text", "full"}}));
  ASSERT_TRUE(wait_for([&] { return get("/v1/stats")["queue"]["sending"] == kMessages; }));

  SqliteFiller filler(m_dir + "/k.db", kPages);
  ASSERT_TRUE(filler.ok());
  std::string error;
  ASSERT_TRUE(m_sim->set_behaviour({}, error)) << error;  // the writes again are answered
  ASSERT_TRUE(wait_for([&] { return logged("database or disk is full") > 0; }));
  ASSERT_TRUE(filler.release());
  std::string stuck;
  EXPECT_TRUE(wait_for([&] {
    stuck.clear();
    for (int64_t id : ids)
      if (message(id)["state"] != "accepted") stuck += " " + std::to_string(id);
    return stuck.empty();
  })) << "not accepted:"
      << stuck;
}
