// The service's live page in headless chromium, served over real HTTP beside
// a GET /v1/stats that answers a fixture to the right key only.
#include "service/console/service_page.h"
#include "service/console/service_stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <numeric>
#include <sstream>
#include <thread>

#include "support/headless_browser.h"
#include "support/http_fixture.h"

namespace {

// The stub /v1/stats handler accepts this key alone; the browser test types it into the page and
// later looks for the same text in sessionStorage.
constexpr const char* kKey = "page-test-key-0123456789";

// A file that cannot be opened gives an empty string, not an error. SetUp below checks for that;
// in the JSON test the parse throws on empty text.
std::string read_file(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ServicePage, ServesItsThreeFilesOnly) {
  for (const char* path : {"/", "/service.js", "/service.css"}) {
    const kestrix::service::PageFile* file = kestrix::service::service_page_file(path);
    ASSERT_NE(nullptr, file) << path;
    EXPECT_GT(std::string(file->body).size(), 100u) << path;
  }
  EXPECT_NE(
      std::string::npos,
      std::string(kestrix::service::service_page_file("/")->body).find("/v1/stats") +
          std::string(kestrix::service::service_page_file("/service.js")->body).find("/v1/stats"));
  for (const char* path : {"", "/index.html", "/service.js/", "/../service.js", "/v1/stats"})
    EXPECT_EQ(nullptr, kestrix::service::service_page_file(path)) << path;
}

// Times are passed in to add and last_minute, so the test moves the clock by hand and never
// sleeps. Index 59 is the last whole second before the given time and index 0 the one 60 seconds
// back.
TEST(RateWindow, CountsWholeSecondsOfTheLastMinute) {
  using namespace std::chrono_literals;
  kestrix::service::RateWindow w;
  // 1000 s after the clock's epoch lies exactly on a second, so +300ms stays in second 1000 and
  // +1500ms falls in second 1001.
  const auto t0 = kestrix::service::RateWindow::Clock::time_point{} + 1000s;
  w.add(t0);
  // The call before it gave no count and adds 1, so second 1000 holds 1 + 2 = 3.
  w.add(t0 + 300ms, 2);
  w.add(t0 + 1500ms, 4);
  // At 1001.9 the window is seconds 941 to 1000, so the 3 is at the end and second 999 before it
  // is empty.
  auto last = w.last_minute(t0 + 1900ms);  // second 1001 is not over yet
  ASSERT_EQ(60u, last.size());
  EXPECT_EQ(3u, last[59]);
  EXPECT_EQ(0u, last[58]);
  // At 1002.0 second 1001 is complete: its 4 takes the last place and the 3 moves down one.
  last = w.last_minute(t0 + 2s);
  EXPECT_EQ(3u, last[58]);
  EXPECT_EQ(4u, last[59]);
  w.add(t0 + 61s, 8);  // t0's bucket again, a minute later: t0's count goes
  // The window is now seconds 1001 to 1060. The 4 is its oldest entry, and the 8 just added to
  // second 1061 is not shown yet, so the sum stays 4.
  last = w.last_minute(t0 + 61s);
  EXPECT_EQ(4u, last[0]);
  EXPECT_EQ(4u, std::accumulate(last.begin(), last.end(), uint64_t{0}));
  // One second later the window is 1002 to 1061: the 4 has dropped out and the 8 is in.
  last = w.last_minute(t0 + 62s);
  EXPECT_EQ(8u, last[59]);
  EXPECT_EQ(8u, std::accumulate(last.begin(), last.end(), uint64_t{0}));
  // Nothing was added in the hour between, so the old counts are still in their buckets. They must
  // read as zero because of their age, not because something overwrote them.
  EXPECT_EQ(std::vector<uint64_t>(60, 0), w.last_minute(t0 + 1h));
}

TEST(ServiceStats, JsonOfTheFixturesState) {
  using kestrix::service::ServiceStats;
  const auto at = [](const char* iso) {
    std::tm tm{};
    strptime(iso, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::chrono::system_clock::from_time_t(timegm(&tm));
  };
  const nlohmann::json fixture = nlohmann::json::parse(read_file(KESTRIX_STATS_FIXTURE));
  ServiceStats s;
  s.node = "node-a";
  s.time = at("2026-12-18T20:30:00Z");
  s.links = {
      {"cm", 0, "node-a", "logged_in", at("2026-12-18T20:10:00Z"), 5, 16, "link lost", "2.0",
       at("2026-12-18T20:09:30Z")},
      {"cm", 1, "node-a", "reconnecting", at("2026-12-18T20:29:55Z"), 0, 16,
       "login failed: 3, authentication failed", ""},
      {"ads", 0, "node-b", "down", at("2026-12-18T19:00:00Z"), 0, 8, "<b>not markup</b>", ""}};
  s.submits_per_second = fixture["rates"]["submits"].get<std::vector<uint64_t>>();
  s.answers_per_second = fixture["rates"]["answers"].get<std::vector<uint64_t>>();
  s.results = {{0, 1520}, {8, 37}, {13, 2}};
  s.queue = {{"queued", 120}, {"sending", 5}, {"accepted", 1490}, {"refused", 2}, {"failed", 1}};
  s.links[1].last_error_at = at("2026-12-18T20:29:55Z");
  s.links[2].last_error_at = {};  // an error from before this run's clock: no time
  s.report_states = {{"DELIVRD", 1400}, {"EXPIRED", 3}, {"UNDELIV", 12}};
  s.reports_waiting = 33;
  s.reports_unmatched = 1;
  s.webhook_backlog = 4;
  s.webhook_last_failure =
      ServiceStats::WebhookFailure{at("2026-12-18T20:29:40Z"), "HTTP 503 from the webhook"};
  s.failed = {{1042, "cm", {"13900000002"}, "refused", "Result 13", at("2026-12-18T20:29:00Z")},
              {1017,
               "cm",
               {"13900000001", "13900000003"},
               "failed",
               "no answer after 3 tries",
               at("2026-12-18T20:20:00Z")},
              {999, "ads", {"13900000009"}, "refused", "Result 13", at("2026-12-18T20:01:00Z")}};
  EXPECT_EQ(fixture, kestrix::service::stats_json(s));

  // No failure yet: null; more failed messages than shown: the newest 50.
  s.webhook_last_failure.reset();
  s.failed.assign(70, s.failed[0]);
  const nlohmann::json j = kestrix::service::stats_json(s);
  EXPECT_TRUE(j["webhook"]["last_failure"].is_null());
  EXPECT_EQ(50u, j["failed"].size());
}

class ServicePageInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string stats = read_file(KESTRIX_STATS_FIXTURE);
    ASSERT_FALSE(stats.empty());
    for (const auto& header : kestrix::service::kServicePageHeaders)
      server.add_header(header[0], header[1]);
    for (const char* path : {"/", "/service.js", "/service.css"}) {
      server.add("GET", path, [](const kestrix::http::Request& req, kestrix::http::Response& res) {
        const kestrix::service::PageFile* file = kestrix::service::service_page_file(req.path);
        res.set_content(file->body, file->content_type);
      });
    }
    server.add("GET", "/v1/stats",
               [this, stats](const kestrix::http::Request& req, kestrix::http::Response& res) {
                 {
                   // A frozen service: the request waits until it thaws (or the test ends).
                   std::unique_lock<std::mutex> guard(freeze_lock);
                   thawed.wait(guard, [this] { return !frozen; });
                 }
                 if (req.get_header_value("Authorization") != std::string("Bearer ") + kKey) {
                   ++refused;
                   res.status = 401;
                   res.set_content(R"({"title": "a valid API key is required"})",
                                   "application/problem+json");
                   return;
                 }
                 ++answered;
                 res.set_content(stats, "application/json");
               });
    port = server.start();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(browser.ready()) << browser.error();
    ASSERT_TRUE(browser.open("http://127.0.0.1:" + std::to_string(port) + "/")) << browser.error();
  }
  void TearDown() override {
    freeze(false);
    server.stop();
  }
  void enter_key(const std::string& key) {
    ASSERT_TRUE(
        browser.wait_for("document.readyState === 'complete' && "
                         "!document.getElementById('key-form').hidden"));
    ASSERT_EQ(nlohmann::json(true),
              browser.evaluate(
                  "(() => { document.getElementById('key').value = " + nlohmann::json(key).dump() +
                  "; document.getElementById('key-use').click(); return true; })()"))
        << browser.error();
  }
  std::string text_of(const std::string& id) {
    const nlohmann::json t = browser.evaluate("document.getElementById('" + id + "').innerText");
    return t.is_string() ? t.get<std::string>() : std::string();
  }

  // A list's name=value pairs joined by '|'.
  std::string pairs_of(const std::string& id) {
    const nlohmann::json t = browser.evaluate("[...document.querySelectorAll('#" + id +
                                              " dt')].map(dt => dt.textContent + '=' + "
                                              "dt.nextElementSibling.textContent).join('|')");
    return t.is_string() ? t.get<std::string>() : std::string();
  }

  void freeze(bool on) {
    {
      std::lock_guard<std::mutex> guard(freeze_lock);
      frozen = on;
    }
    thawed.notify_all();
  }
  int ticks() {
    const nlohmann::json t = browser.evaluate("Number(document.body.dataset.ticks || 0)");
    return t.is_number() ? t.get<int>() : -1;
  }

  std::mutex freeze_lock;
  std::condition_variable thawed;
  bool frozen = false;
  kt::TestHttpServer server;
  int port = 0;
  // Raised on the server's threads and read by the test's thread, hence atomic.
  std::atomic<int> answered{0}, refused{0};
  kt::HeadlessBrowser browser;
};

TEST_F(ServicePageInBrowser, AsksForTheKeyThenDrawsTheStats) {
  // Without a key the page asks for one and reads nothing.
  ASSERT_TRUE(browser.wait_for(
      "!document.getElementById('key-form').hidden && "
      "document.getElementById('stats').hidden && document.readyState === 'complete'"));
  EXPECT_EQ(0, answered + refused);

  enter_key("not-the-key");
  ASSERT_TRUE(browser.wait_for(
      "document.getElementById('key-status').textContent === 'The service refused that key.'"));
  EXPECT_EQ(0, answered.load());
  // It stays said while the page goes on without a key.
  const int seen = ticks();
  ASSERT_TRUE(
      browser.wait_for("Number(document.body.dataset.ticks) >= " + std::to_string(seen + 2)));
  EXPECT_EQ("The service refused that key.", text_of("key-status"));

  enter_key(kKey);
  ASSERT_TRUE(browser.wait_for("Number(document.body.dataset.refreshed || 0) >= 2"))
      << browser.error();
  EXPECT_EQ(nlohmann::json(true), browser.evaluate("document.getElementById('key-form').hidden"));

  // Links: one row per account and slot, their states in words, texts as text.
  EXPECT_EQ(
      nlohmann::json("cm 0 logged in|cm 1 reconnecting|ads 0 down"),
      browser.evaluate(
          "[...document.querySelectorAll('#links tbody tr')].map(r => r.cells[0].textContent + ' ' "
          "+ r.cells[1].textContent + ' ' + r.cells[3].textContent).join('|')"));
  EXPECT_EQ(nlohmann::json(0), browser.evaluate("document.querySelectorAll('#links b').length"));
  EXPECT_NE(std::string::npos, text_of("links").find("<b>not markup</b>"));
  EXPECT_NE(std::string::npos, text_of("links").find("5 of 16"));
  // The chart: both series over the minute.
  EXPECT_EQ(
      nlohmann::json("submits 60|answers 60"),
      browser.evaluate(
          "[...document.querySelectorAll('#chart polyline')].map(p => p.getAttribute('class') + "
          "' ' + p.getAttribute('points').split(' ').length).join('|')"));
  EXPECT_NE(std::string::npos, text_of("results").find("flow control (too many submits)"));
  EXPECT_EQ("queued=120|sending=5|accepted=1490|refused=2|failed=1", pairs_of("queue"));
  EXPECT_EQ("waiting=33|unmatched=1", pairs_of("reports"));
  EXPECT_EQ(nlohmann::json("DELIVRD delivered 1400|EXPIRED not delivered within its validity 3|"
                           "UNDELIV undeliverable 12"),
            browser.evaluate("[...document.querySelectorAll('#report-states tbody tr')].map(r => "
                             "[...r.cells].map(c => c.textContent).join(' ')).join('|')"));
  // Last error with its time; the one from before a link's login marked so.
  EXPECT_EQ(
      nlohmann::json(true),
      browser.evaluate("(() => { const c = document.querySelector('#links tbody tr').cells[6];"
                       " return c.className === 'old' && /^before the last login: .*\\d.*: "
                       "link lost$/.test(c.textContent); })()"));
  EXPECT_NE(std::string::npos, text_of("links").find(": login failed: 3, authentication failed"));
  EXPECT_NE(std::string::npos, text_of("failed").find("Result 13 (wrong Dest_terminal_Id)"));
  EXPECT_NE(std::string::npos, pairs_of("webhook").find("backlog=4|"));
  EXPECT_NE(std::string::npos, pairs_of("webhook").find("|error=HTTP 503 from the webhook"));
  EXPECT_EQ(
      nlohmann::json("1042|1017|999"),
      browser.evaluate(
          "[...document.querySelectorAll('#failed tbody tr')].map(r => r.cells[1].textContent)"
          ".join('|')"));
  EXPECT_NE(std::string::npos, text_of("failed").find("13900000001, 13900000003"));

  // The key lives in this tab only, and nothing came from elsewhere.
  EXPECT_EQ(nlohmann::json(kKey),
            browser.evaluate("sessionStorage.getItem('kestrix-service-key')"));
  EXPECT_EQ(nlohmann::json(0), browser.evaluate("localStorage.length"));
  EXPECT_EQ(nlohmann::json(true),
            browser.evaluate("performance.getEntriesByType('resource').every(e => "
                             "e.name.startsWith(location.origin + '/'))"));

  if (const char* dir = std::getenv("KESTRIX_SCREENSHOT_DIR")) {
    EXPECT_TRUE(browser.screenshot(std::string(dir) + "/service-page.png")) << browser.error();
  }

  // Forgetting the key stops the reading.
  ASSERT_EQ(nlohmann::json(true),
            browser.evaluate(
                "(() => { document.getElementById('forget-key').click(); return true; })()"));
  EXPECT_EQ(nlohmann::json(nullptr),
            browser.evaluate("sessionStorage.getItem('kestrix-service-key')"));
  EXPECT_TRUE(browser.wait_for("document.getElementById('stats').hidden"));
}

// A service that stops answering: within a few seconds the whole page greys
// out, says since when, and shows no link green; an answer brings it back.
TEST_F(ServicePageInBrowser, GreysOutWithoutAnAnswer) {
  enter_key(kKey);
  ASSERT_TRUE(browser.wait_for("Number(document.body.dataset.refreshed || 0) >= 1"));
  const std::string stale =
      "document.body.classList.contains('stale') && /^no answer from the service since "
      "\\d\\d:\\d\\d:\\d\\d$/.test(document.getElementById('stale').textContent) && "
      "getComputedStyle(document.querySelector('#links td.logged_in')).color !== "
      "'rgb(27, 127, 59)' && getComputedStyle(document.getElementById('stats')).filter.includes("
      "'grayscale')";
  freeze(true);  // the request has no answer: the page's own time limit ends it
  ASSERT_TRUE(browser.wait_for(stale, std::chrono::seconds(10))) << browser.error();
  if (const char* dir = std::getenv("KESTRIX_SCREENSHOT_DIR")) {
    EXPECT_TRUE(browser.screenshot(std::string(dir) + "/service-page-stale.png"));
  }
  freeze(false);
  ASSERT_TRUE(
      browser.wait_for("!document.body.classList.contains('stale') && "
                       "document.getElementById('stale').hidden"));
  server.stop();  // no service at all
  ASSERT_TRUE(browser.wait_for(stale, std::chrono::seconds(10))) << browser.error();
}

// At a phone's 390 px nothing is cut: the page is no wider than the screen
// and wide tables scroll inside their box.
TEST_F(ServicePageInBrowser, FitsAPhone) {
  ASSERT_TRUE(browser.set_viewport(390, 844)) << browser.error();
  enter_key(kKey);
  ASSERT_TRUE(browser.wait_for("Number(document.body.dataset.refreshed || 0) >= 1"));
  EXPECT_EQ(
      nlohmann::json(true),
      browser.evaluate("document.documentElement.scrollWidth <= 390 && "
                       "document.querySelector('header').getBoundingClientRect().right <= 390"))
      << browser.evaluate("document.documentElement.scrollWidth").dump();
  EXPECT_EQ(nlohmann::json(true),
            browser.evaluate("[...document.querySelectorAll('section')].every(s => "
                             "s.getBoundingClientRect().right <= 390)"));
  EXPECT_EQ(nlohmann::json(true),
            browser.evaluate("(() => { const box = document.getElementById('failed').parentElement;"
                             " return box.scrollWidth > box.clientWidth && "
                             "getComputedStyle(box).overflowX === 'auto'; })()"));
  if (const char* dir = std::getenv("KESTRIX_SCREENSHOT_DIR")) {
    EXPECT_TRUE(browser.screenshot(std::string(dir) + "/service-page-phone.png"));
  }
}

}  // namespace
