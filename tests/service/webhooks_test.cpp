// The webhook deliverer against a real SQLite store and a real HTTP receiver:
// posts in parallel with each message's events in order through a receiver
// that fails, then is slow, then works; batched posts signed as one body;
// failures logged once, then once per interval, then the recovery.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "service/metrics.h"
#include "service/store/store.h"
#include "service/webhooks.h"
#include "support/fixtures.h"
#include "support/http_fixture.h"
#include "support/store_steps.h"

using namespace kestrix::service;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSecret = "hook-secret";

int64_t now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The application: answers 503 to its first `failing` posts, then takes
// `slow_ms` over each of the next `slow` posts, then answers at once. It
// checks every signature and keeps the event ids in the order they came.
class Receiver {
 public:
  Receiver(int failing, int slow, int slow_ms)
      : m_failing(failing), m_slow(slow), m_slow_ms(slow_ms) {
    m_server.add(
        "POST", "/hook", [this](const kestrix::http::Request& req, kestrix::http::Response& res) {
          int n = m_posts++;
          if (n < m_failing) {
            res.status = 503;
            return;
          }
          if (n < m_failing + m_slow)
            std::this_thread::sleep_for(std::chrono::milliseconds(m_slow_ms));
          std::lock_guard<std::mutex> guard(m_lock);
          if (req.get_header_value("X-Kestrix-Signature") != event_signature(kSecret, req.body))
            ++m_bad;
          json body = json::parse(req.body, nullptr, false);
          json events = body.is_array() ? body : json::array({body});
          m_bodies.push_back(body);
          for (const json& e : events)
            m_got.push_back({e.value("message_id", int64_t{0}), e["id"].get<int64_t>()});
          res.status = 204;
        });
    m_port = m_server.start();
  }
  int port() const { return m_port; }
  int posts() const { return m_posts; }
  int bad_signatures() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_bad;
  }
  std::vector<std::pair<int64_t, int64_t>> got() {  // (message id, event id)
    std::lock_guard<std::mutex> guard(m_lock);
    return m_got;
  }
  std::vector<json> bodies() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_bodies;
  }

 private:
  kt::TestHttpServer m_server;
  const int m_failing, m_slow, m_slow_ms;
  int m_port = 0;
  std::atomic<int> m_posts{0};
  std::mutex m_lock;
  int m_bad = 0;
  std::vector<std::pair<int64_t, int64_t>> m_got;
  std::vector<json> m_bodies;
};

class WebhookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    m_dir = fs::temp_directory_path() /
            ("kx_hooks_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
    fs::create_directories(m_dir);
    std::string error;
    m_store = open_store("sqlite:" + (m_dir / "k.db").string(), error);
    ASSERT_TRUE(m_store) << error;
    m_config.secret = kSecret;
    m_config.first_retry_ms = 20;
    m_config.max_retry_ms = 40;
    m_config.timeout_ms = 2000;
  }
  void TearDown() override {
    if (m_hooks) m_hooks->stop();
    m_hooks.reset();
    m_store.reset();
    fs::remove_all(m_dir);
  }

  // `count` messages to three destinations each, sent and reported: an
  // outcome and three report events per message, in that order.
  void add_messages(int count) {
    std::vector<NewMessage> messages;
    for (int i = 0; i < count; ++i) {
      NewMessage m;
      m.account = "cm";
      m.destinations = {"13900000001", "13900000002", "13900000003"};
      m.text = "hi";
      m.src_id = "10658888";
      m.service_id = "SVC";
      m.parts.push_back({1, 0, "hi"});
      messages.push_back(std::move(m));
    }
    std::vector<int64_t> ids;
    std::vector<StoredMessage> claimed;
    ASSERT_NO_FATAL_FAILURE(
        kt::insert_and_claim(*m_store, messages, false, "cm", "a", now(), ids, claimed));
    std::vector<IncomingReport> reports;
    for (size_t i = 0; i < ids.size(); ++i) {
      std::optional<MessageState> settled;
      uint64_t msg_id = 1000 + i;
      PartOutcomeUpdate update{ids[i], 1, PartState::accepted, msg_id, 0, 1, "", {}};
      ASSERT_TRUE(m_store->part_outcome(update, now(), settled).ok);
      for (const std::string& to : messages[i].destinations)
        reports.push_back({"cm", msg_id, to, "DELIVRD", "2601011200", "2601011201"});
    }
    std::vector<ReportMatch> matches;
    ASSERT_TRUE(m_store->add_reports(reports, now(), matches).ok);
  }

  std::vector<StoredEvent> events() {
    std::vector<StoredEvent> out;
    EXPECT_TRUE(m_store->list_events({}, 0, 100000, out).ok);
    return out;
  }

  void start(int port) {
    m_config.url = "http://127.0.0.1:" + std::to_string(port) + "/hook";
    m_hooks = std::make_unique<WebhookDeliverer>(m_config, *m_store, m_metrics,
                                                 [this](const std::string& line) {
                                                   std::lock_guard<std::mutex> guard(m_log_lock);
                                                   m_log.push_back(line);
                                                 });
    std::string error;
    ASSERT_TRUE(m_hooks->start(error)) << error;
  }

  std::vector<std::string> lines_with(const std::string& text) {
    std::lock_guard<std::mutex> guard(m_log_lock);
    std::vector<std::string> out;
    for (const std::string& line : m_log)
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }

  bool backlog_empty() {
    int64_t backlog = -1;
    return m_store->event_backlog(backlog).ok && backlog == 0;
  }

  fs::path m_dir;
  std::unique_ptr<Store> m_store;
  WebhookConfig m_config;
  Metrics m_metrics{"a"};
  std::unique_ptr<WebhookDeliverer> m_hooks;
  std::mutex m_log_lock;
  std::vector<std::string> m_log;
};

class WebhookOrderTest : public WebhookTest, public ::testing::WithParamInterface<int> {};

// Every event arrives, each message's in the order they were written,
// whatever the receiver does; the failures are told once and the recovery
// once.
TEST_P(WebhookOrderTest, FailingThenSlowThenWorkingReceiverGetsEachMessageInOrder) {
  m_config.batch = GetParam();
  m_config.concurrency = 8;
  add_messages(60);
  Receiver receiver(/*failing=*/30, /*slow=*/30, /*slow_ms=*/20);
  ASSERT_NE(receiver.port(), 0);
  start(receiver.port());

  ASSERT_TRUE(kt::eventually([&] { return backlog_empty(); }, std::chrono::seconds(30)));
  m_hooks->stop();

  std::map<int64_t, std::vector<int64_t>> written, posted;
  for (const StoredEvent& e : events()) written[e.message_id].push_back(e.id);
  for (const auto& [message, id] : receiver.got()) posted[message].push_back(id);
  EXPECT_EQ(posted, written);  // all of them, once each, in order per message
  EXPECT_EQ(receiver.bad_signatures(), 0);
  for (const json& body : receiver.bodies()) {
    EXPECT_EQ(body.is_array(), GetParam() > 1) << body.dump();
    if (body.is_array()) {
      EXPECT_LE(body.size(), static_cast<size_t>(GetParam()));
    }
  }

  std::vector<std::string> failing = lines_with("receiver failing");
  ASSERT_EQ(failing.size(), 1u);
  EXPECT_NE(failing[0].find("HTTP 503"), std::string::npos) << failing[0];
  EXPECT_TRUE(lines_with("still failing").empty());  // the interval is a minute
  EXPECT_EQ(lines_with("works again").size(), 1u);
  EXPECT_TRUE(lines_with("event ").empty());  // nothing per event
  EXPECT_NE(m_metrics.text().find("kestrix_webhook_seconds_count"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Batch, WebhookOrderTest, ::testing::Values(1, 5));

// A receiver that is not there: the error in words once, then a line with
// the count once per interval while it stays away.
TEST_F(WebhookTest, RefusedConnectionsAreToldOnceThenOncePerInterval) {
  int port = 0;
  {
    kt::TestHttpServer gone;
    port = gone.start();
    ASSERT_NE(port, 0);
  }
  m_config.failure_log_ms = 100;
  add_messages(3);
  start(port);
  ASSERT_TRUE(kt::eventually([&] { return lines_with("still failing").size() >= 2; }));
  std::vector<std::string> failing = lines_with("receiver failing");
  ASSERT_EQ(failing.size(), 1u);
  EXPECT_NE(failing[0].find("connection refused"), std::string::npos) << failing[0];
  EXPECT_NE(lines_with("still failing")[0].find(" more failed posts"), std::string::npos);
  EXPECT_FALSE(backlog_empty());
  EXPECT_NE(m_metrics.text().find("kestrix_webhook_backlog 12"), std::string::npos);
}

TEST(WebhookWords, ClientErrorsReadAsWords) {
  struct Case {
    std::string error, words;
  } cases[] = {{"connect: Connection refused", "connection refused"},
               {"read: timeout", "timed out after 5000 ms"},
               {"connect: timeout", "timed out after 5000 ms"},
               {"read: end of stream", "end of stream"}};
  for (const Case& c : cases) EXPECT_EQ(post_error_words(c.error, 5000), c.words) << c.error;
}

}  // namespace
