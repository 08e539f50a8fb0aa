// The simulator's web console over real HTTP: who may change what, what
// every field accepts, and the state it shows.
#include "simulator/gateway_console.h"

#include "http/http_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "gateway_options.h"

namespace kestrix::simulator {
namespace {

using nlohmann::json;

TEST(ConsoleToken, MadeReadAndCompared) {
  const std::string a = make_console_token(), b = make_console_token();
  EXPECT_EQ(32u, a.size());
  EXPECT_NE(a, b);
  EXPECT_TRUE(same_token(a, a));
  const struct {
    const char* given;
    bool same;
  } cases[] = {{"0123456789abcdef", true},
               {"0123456789abcdeF", false},
               {"0123456789abcde", false},
               {"0123456789abcdef0", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(c.same, same_token(c.given, "0123456789abcdef")) << c.given;
  EXPECT_FALSE(same_token("", ""));  // no token admits nobody

  const struct {
    const char* content;
    bool ok;
  } files[] = {{"0123456789abcdef\nsecond line\n", true},
               {"0123456789abcdef\r\n", true},
               {"short\n", false},
               {"0123456789 abcdef\n", false},
               {"", false}};
  for (const auto& f : files) {
    char name[] = "/tmp/kestrix-token-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_EQ(static_cast<ssize_t>(strlen(f.content)), write(fd, f.content, strlen(f.content)));
    close(fd);
    std::string token, error;
    EXPECT_EQ(f.ok, read_console_token(name, token, error)) << f.content;
    if (f.ok) {
      EXPECT_EQ("0123456789abcdef", token);
    }
    unlink(name);
  }
  std::string token, error;
  EXPECT_FALSE(read_console_token("/nonexistent/token", token, error));
}

class ConsoleApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, sim.start());
    ASSERT_TRUE(console.start(error)) << error;
    host = "127.0.0.1:" + std::to_string(console.port());
  }
  kestrix::http::ClientResult post(const std::string& path, const std::string& body,
                                   kestrix::http::Headers headers = {}) {
    kestrix::http::HttpClient client("127.0.0.1", console.port());
    return client.Post(path.c_str(), headers, body, "application/json");
  }
  kestrix::http::Headers with_token() { return {{"Authorization", "Bearer " + console.token()}}; }

  GatewaySim sim{kt::gateway_options()};
  GatewayConsole console{sim, ConsoleOptions{"127.0.0.1", 0, "", "", ""}};
  std::string error, host;
};

TEST_F(ConsoleApi, ChangesNeedTheTokenAndTheConsolesOwnOrigin) {
  const std::string body = R"({"rate": 3})";
  const struct {
    const char* what;
    kestrix::http::Headers headers;
    int status;
  } cases[] = {
      {"no token", {}, 401},
      {"another token", {{"Authorization", "Bearer 0123456789abcdef0123456789abcdef"}}, 401},
      {"not a bearer", {{"Authorization", "Basic " + console.token()}}, 401},
      {"another origin",
       {{"Authorization", "Bearer " + console.token()}, {"Origin", "http://evil.example"}},
       403},
      {"another port",
       {{"Authorization", "Bearer " + console.token()}, {"Origin", "http://" + host + "1"}},
       403},
      {"cross-site",
       {{"Authorization", "Bearer " + console.token()}, {"Sec-Fetch-Site", "cross-site"}},
       403},
      {"same site only",
       {{"Authorization", "Bearer " + console.token()}, {"Sec-Fetch-Site", "same-site"}},
       403},
      {"a rebound name",
       {{"Authorization", "Bearer " + console.token()}, {"Host", "evil.example:80"}},
       403},
  };
  for (const auto& c : cases) {
    auto r = post("/api/behaviour", body, c.headers);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(c.status, r->status) << c.what;
    EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin")) << c.what;
    EXPECT_EQ(0u, sim.behaviour().options()->rate) << c.what;
  }
  auto r = post("/api/behaviour", body,
                {{"Authorization", "Bearer " + console.token()},
                 {"Origin", "http://" + host},
                 {"Sec-Fetch-Site", "same-origin"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(200, r->status) << r->body;
  EXPECT_EQ(3u, sim.behaviour().options()->rate);

  // Reading from another site's page is refused too.
  kestrix::http::HttpClient client("127.0.0.1", console.port());
  auto state = client.Get("/api/state", {{"Sec-Fetch-Site", "cross-site"}});
  ASSERT_TRUE(state);
  EXPECT_EQ(403, state->status);
}

TEST_F(ConsoleApi, BehaviourFieldsAreCheckedAndApplyTogether) {
  const struct {
    const char* body;
    int status;
  } cases[] = {
      {R"(not json)", 400},
      {R"([1, 2])", 400},
      {R"({"rate": -1})", 400},
      {R"({"rate": 1.5})", 400},
      {R"({"rate": "5"})", 400},
      {R"({"rate": 10000001})", 400},
      {R"({"speed": 1})", 400},
      {R"({"fail": "13:0.1"})", 400},
      {R"({"fail": ["13:1.5"]})", 400},
      {R"({"fail": ["0:0.1"]})", 400},
      {R"({"fail": ["13:0.6"], "no_answer": "0.5"})", 400},
      {R"({"fail": ["13:0.1", "13:0.2"]})", 400},
      {R"({"report_stat": ["TOOLONGSTAT:0.1"]})", 400},
      {R"({"no_answer": "x"})", 400},
      {R"({"no_answer": 2})", 400},
      {R"({"report_delay": 86400001})", 400},
      {R"({"drop_after": -3})", 400},
  };
  for (const auto& c : cases) {
    auto r = post("/api/behaviour", c.body, with_token());
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(c.status, r->status) << c.body;
    EXPECT_TRUE(json::parse(r->body).contains("error")) << c.body;
  }
  EXPECT_EQ(0u, sim.behaviour().options()->failures.size());  // nothing of a refused body applied

  auto r = post("/api/behaviour",
                R"({"rate": 7, "fail": ["13:0.25"], "no_answer": 0.5, "report_delay": 1500,
                    "report_stat": ["UNDELIV:0.1"], "drop_after": 40})",
                with_token());
  ASSERT_TRUE(r);
  ASSERT_EQ(200, r->status) << r->body;
  const json b = json::parse(r->body);
  EXPECT_EQ(json({"13:0.25"}), b["fail"]);
  EXPECT_EQ("0.5", b["no_answer"]);
  EXPECT_EQ(true, b["report"]);  // a report delay turns reports on
  const auto o = sim.behaviour().options();
  EXPECT_EQ(7u, o->rate);
  EXPECT_EQ(13u, o->failures.at(0).result);
  EXPECT_EQ(1500, o->report_delay.count());
  EXPECT_EQ(40u, o->drop_after);
  // Fields left out stay as they are.
  r = post("/api/behaviour", R"({"rate": 0})", with_token());
  ASSERT_TRUE(r);
  EXPECT_EQ(200, r->status);
  EXPECT_EQ(0u, sim.behaviour().options()->rate);
  EXPECT_EQ(40u, sim.behaviour().options()->drop_after);
}

TEST_F(ConsoleApi, MoFieldsAreCheckedAndTheStateShowsWhatHappened) {
  const struct {
    std::string body;
    int status;
  } cases[] = {
      {R"({"service_code": "10658888", "from": "139"})", 400},
      {R"({"service_code": "10658888", "from": "139", "text": ""})", 400},
      {R"({"service_code": "1065 8888", "from": "139", "text": "x"})", 400},
      {R"({"service_code": "10658888", "from": "", "text": "x"})", 400},
      {R"({"service_code": "10658888", "from": 139, "text": "x"})", 400},
      {R"({"service_code": "1234567890123456789012", "from": "139", "text": "x"})", 400},
      {R"({"service_code": "10658888", "from": "139", "text": ")" + std::string(16385, 'x') + "\"}",
       400},
      {R"({"service_code": "10658888", "from": "abc", "text": "x"})", 400},
      {R"({"service_code": "10658888", "from": "1390", "text": "x"})", 400},
      {R"({"service_code": "10658888", "from": "13900000001", "text": "nobody is logged in"})",
       409},
  };
  for (const auto& c : cases) {
    auto r = post("/api/mo", c.body, with_token());
    ASSERT_TRUE(r) << c.body.substr(0, 80);
    EXPECT_EQ(c.status, r->status) << c.body.substr(0, 80) << " " << r->body;
  }
  kestrix::http::HttpClient plain("127.0.0.1", console.port());
  auto r = plain.Post("/api/mo", with_token(),
                      R"({"service_code": "10658888", "from": "139", "text": "x"})",
                      "text/plain");  // what a form of another page could send
  ASSERT_TRUE(r);
  EXPECT_EQ(400, r->status);
  EXPECT_EQ(401, post("/api/mo", "{}")->status);

  // The state holds numbers and texts: the token reads it, nothing else does.
  kestrix::http::HttpClient client("127.0.0.1", console.port());
  for (const kestrix::http::Headers& headers :
       {kestrix::http::Headers{}, kestrix::http::Headers{{"Authorization", "Bearer not-the-token"}}}) {
    auto refused = client.Get("/api/state", headers);
    ASSERT_TRUE(refused);
    EXPECT_EQ(401, refused->status);
    EXPECT_EQ(std::string::npos, refused->body.find("sps"));
  }
  auto state = client.Get("/api/state", with_token());
  ASSERT_TRUE(state);
  ASSERT_EQ(200, state->status);
  const json s = json::parse(state->body);
  EXPECT_EQ(json::array(), s["links"]);
  EXPECT_EQ(2u, s["sps"].size());
  EXPECT_EQ(sim.port(), s["gateway"]["port"]);
  EXPECT_GE(s["counters"]["failures"].get<int>(), 1);  // the MO nobody took
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_NE(std::string::npos, page->body.find("<table id=\"links\">"));
  EXPECT_NE(std::string::npos,
            page->get_header_value("Content-Security-Policy").find("default-src 'none'"));
  EXPECT_EQ(404, client.Get("/../etc/passwd")->status);
}

}  // namespace
}  // namespace kestrix::simulator
