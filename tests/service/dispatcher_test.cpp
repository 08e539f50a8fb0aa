// The service against the in-process gateway simulator: long messages and
// their reports, MO messages joined, refusals, and CMPP_CANCEL for DELETE.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "service/service.h"
#include "simulator/gateway_sim.h"
#include "support/headless_browser.h"

using namespace kestrix::service;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kKey = "dispatcher-key";

class DispatcherTest : public ::testing::Test {
 protected:
  void start(kestrix::tool::GatewayOptions options) {
    char pattern[] = "/tmp/kestrix-dispatch-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    options.listen_port = 0;
    options.quiet = true;
    options.accounts = {{"901234", "pw-d", "10658888"}};
    m_sim_out = std::fopen("/dev/null", "w");
    m_sim = std::make_unique<kestrix::tool::GatewaySim>(options, m_sim_out);
    ASSERT_EQ(m_sim->start(), 0);

    ServiceConfig config;
    config.listen_port = 0;
    config.store = "sqlite:" + m_dir + "/k.db";
    config.report_wait_ms = 300;
    AccountConfig account;
    account.name = "cm";
    account.gateway_port = m_sim->port();
    account.sp_id = "901234";
    account.password = "pw-d";
    account.src_id = "10658888";
    account.links = 2;
    account.reconnect_ms = 100;
    config.accounts.push_back(account);
    config.api_keys.push_back(ApiKeyConfig{sha256_hex(kKey), {"cm"}});
    m_service = std::make_unique<Service>(config, [](const std::string&) {});
    std::string error;
    ASSERT_TRUE(m_service->start(error)) << error;
    m_client = std::make_unique<httplib::Client>("127.0.0.1", m_service->port());
    m_client->set_default_headers({{"Authorization", "Bearer " + kKey}});
    ASSERT_TRUE(wait_for([&] {
      auto res = m_client->Get("/readyz");
      return res && res->status == 200;
    }));
  }
  void TearDown() override {
    m_client.reset();
    m_service.reset();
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
  json message(int64_t id) {
    auto res = m_client->Get(("/v1/messages/" + std::to_string(id)).c_str());
    return res && res->status == 200 ? json::parse(res->body) : json();
  }

  std::string m_dir;
  FILE* m_sim_out = nullptr;
  std::unique_ptr<kestrix::tool::GatewaySim> m_sim;
  std::unique_ptr<Service> m_service;
  std::unique_ptr<httplib::Client> m_client;
};

}  // namespace

TEST_F(DispatcherTest, LongMessageReportsAndItsEchoJoined) {
  kestrix::tool::GatewayOptions options;
  options.report = true;
  options.echo = true;
  start(options);
  std::string text;
  for (int i = 0; i < 150; ++i) text += "\xe4\xbd\xa0";  // 你: UCS-2, 67 a part, three parts
  int64_t id = post({{"to", {"13900001111", "13900002222"}}, {"text", text}});
  json m;
  ASSERT_TRUE(wait_for([&] {
    m = message(id);
    return m.is_object() && m["reports"].size() == 6;
  })) << m.dump();
  EXPECT_EQ(m["state"], "accepted");
  ASSERT_EQ(m["parts"].size(), 3u);
  for (const json& p : m["parts"]) {
    EXPECT_EQ(p["result"], 0);
    EXPECT_EQ(p["msg_id"].get<std::string>().size(), 16u);
  }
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

TEST_F(DispatcherTest, RefusedPartsRefuseTheMessage) {
  kestrix::tool::GatewayOptions options;
  options.behaviour.failures.push_back({13, 1.0});
  start(options);
  int64_t id = post({{"to", {"13900001111"}}, {"text", "no"}});
  json m;
  ASSERT_TRUE(wait_for([&] {
    m = message(id);
    return m.is_object() && m["state"] == "refused";
  })) << m.dump();
  EXPECT_EQ(m["parts"][0]["result"], 13);
  EXPECT_EQ(m_client->Delete(("/v1/messages/" + std::to_string(id)).c_str())->status, 409);
}

TEST_F(DispatcherTest, DeleteCancelsWhatIsSubmittedAndNotReported) {
  kestrix::tool::GatewayOptions options;
  options.report = true;
  options.behaviour.report_delay = std::chrono::milliseconds(60000);
  start(options);
  int64_t id = post({{"to", {"13900001111"}}, {"text", "withdraw me"}});
  ASSERT_TRUE(wait_for([&] { return message(id)["state"] == "accepted"; }));
  auto res = m_client->Delete(("/v1/messages/" + std::to_string(id)).c_str());
  ASSERT_EQ(res->status, 202) << res->body;
  EXPECT_EQ(json::parse(res->body)["cancel_sent"], 1);
}

// The live page and what it reads: the page needs no key, its data does,
// and the data shows the logged-in links and a refusal as they happen.
TEST_F(DispatcherTest, StatsShowTheLinksAndARefusal) {
  kestrix::tool::GatewayOptions options;
  options.behaviour.failures.push_back({13, 1.0});
  start(options);
  httplib::Client anonymous("127.0.0.1", m_service->port());
  auto page = anonymous.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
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
  EXPECT_EQ(stats["results"], json({{{"code", 13}, {"meaning", "wrong Dest_terminal_Id"}, {"count", 1}}}));
  EXPECT_EQ(stats["reports"]["waiting"], 0);

  // Accepted now, and this gateway sends no reports: both destinations wait for theirs.
  std::string error;
  ASSERT_TRUE(m_sim->set_behaviour({}, error)) << error;
  int64_t accepted = post({{"to", {"13900002222", "13900003333"}}, {"text", "yes"}});
  ASSERT_TRUE(wait_for([&] { return message(accepted)["state"] == "accepted"; }));
  auto res = m_client->Get("/v1/stats");
  ASSERT_TRUE(res && res->status == 200);
  EXPECT_EQ(json::parse(res->body)["reports"], json({{"waiting", 2}, {"unmatched", 0}}));
}

// The page in a real browser, once, against the real service: it takes the
// key and shows both logged-in links.
TEST_F(DispatcherTest, ServicePageInBrowserShowsTheLinks) {
  start(kestrix::tool::GatewayOptions{});
  kt::HeadlessBrowser browser;
  ASSERT_TRUE(browser.ready()) << browser.error();
  ASSERT_TRUE(browser.open("http://127.0.0.1:" + std::to_string(m_service->port()) + "/")) << browser.error();
  ASSERT_TRUE(browser.wait_for("!document.getElementById('key-form').hidden && document.readyState === 'complete'"));
  ASSERT_EQ(json(true), browser.evaluate("(() => { document.getElementById('key').value = " + json(kKey).dump() +
                                         "; document.getElementById('key-use').click(); return true; })()"))
      << browser.error();
  ASSERT_TRUE(browser.wait_for("[...document.querySelectorAll('#links tbody tr')].map(r => r.cells[0].textContent + "
                               "' ' + r.cells[1].textContent + ' ' + r.cells[3].textContent).join('|') === "
                               "'cm 0 logged in|cm 1 logged in'"))
      << browser.evaluate("document.getElementById('links').innerText").dump();
}
